// quiramtool: creates, fills, dumps, describes and deletes tables from the
// command line. Usage errors get the command-line parser's own message and
// exit code; every other failure exits with 1 (see commands.h).
#include <CLI/CLI.hpp>
#include <iostream>

#include "engine/data_engine.h"
#include "tools/quiramtool/commands.h"

int main(int argc, char** argv) {
  using namespace quiram;
  using namespace quiram::tool;

  std::ios::sync_with_stdio(false);

  CLI::App app{"quiramtool: create, fill, dump and inspect tables"};
  app.require_subcommand(1);

  TTableArgs args;
  std::string password;
  auto add_table_args = [&](CLI::App* sub, bool with_password) {
    sub->add_option("DIR", args.directory, "Database directory")->required();
    sub->add_option("TABLE", args.table, "Table name")->required();
    if (with_password) sub->add_option("--password", password, "Table password");
  };

  std::string schema_path;
  CLI::App* create = app.add_subcommand("create", "Create a table from a schema file");
  add_table_args(create, true);
  create->add_option("--schema", schema_path, "Schema file (JSON)")->required();

  CLI::App* insert = app.add_subcommand("insert", "Insert one record per JSON line of stdin");
  add_table_args(insert, true);

  std::string index_name;
  bool physical = false;
  CLI::App* dump = app.add_subcommand("dump", "Write the records as JSON lines");
  add_table_args(dump, true);
  CLI::Option* index_option = dump->add_option("--index", index_name, "Order of an index");
  CLI::Option* physical_option = dump->add_flag("--physical", physical, "Physical (slot) order");
  index_option->excludes(physical_option);

  bool as_json = false;
  CLI::App* info = app.add_subcommand("info", "Describe a table");
  add_table_args(info, true);
  info->add_flag("--json", as_json, "Write the description as JSON");

  CLI::App* delete_table = app.add_subcommand("delete-table", "Delete a table's files");
  add_table_args(delete_table, true);

  CLI11_PARSE(app, argc, argv);

  CLI::App* chosen = app.get_subcommands().front();
  if (chosen->count("--password") > 0) args.password = password;

  Engine().Start();
  int rc = 0;
  if (chosen == create) {
    rc = RunCreate(args, schema_path);
  } else if (chosen == insert) {
    rc = RunInsert(args, std::cin);
  } else if (chosen == dump) {
    const std::optional<std::string> index =
        index_option->count() > 0 ? std::optional<std::string>(index_name) : std::nullopt;
    rc = RunDump(args, index, physical, std::cout);
  } else if (chosen == info) {
    rc = RunInfo(args, as_json, std::cout);
  } else if (chosen == delete_table) {
    rc = RunDeleteTable(args);
  }
  std::cout.flush();
  Engine().Stop();
  return rc;
}
