/*
 * Registers the table subcommands on the command-line app and pairs each one with a closure that
 * runs it. Option values are parsed into objects held by shared_ptr, and each closure captures
 * those pointers by copy. That way the values the parser fills in during RunCommandLine stay alive
 * until the closure runs, long after this function has returned. Options that exclude one another
 * are declared through CLI11, so giving both is a usage error rather than a decision left to the
 * Run functions.
 */
#include "tools/quiramtool/registration.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/quiramtool/commands.h"

namespace quiram::tool {

void RegisterTableCommands(CLI::App& app, TCommandList& commands) {
  // The callback keeps a reference to `format`, so the target must outlive parsing. Here it is
  // always a member of a shared options object. The IsMember check rejects anything but json or
  // csv, so any value other than "csv" means kJson.
  auto format_option = [](CLI::App* command, TDataFormat& format) {
    command
        ->add_option_function<std::string>(
            "--format",
            [&format](const std::string& f) {
              format = f == "csv" ? TDataFormat::kCsv : TDataFormat::kJson;
            },
            "json (one object per line, the default) or csv (a header line of field names)")
        ->check(CLI::IsMember({"json", "csv"}));
  };

  {
    CLI::App* create = app.add_subcommand("create", "Create a table from a schema file");
    auto table = AddTableArguments(create);
    AddSyncOption(create, *table);
    // Plain locals would dangle once this function returns. The closure below copies these
    // pointers and reads the parsed values only when the command runs.
    auto schema = std::make_shared<std::string>();
    create->add_option("--schema", *schema, "Schema file (JSON)")->required();
    auto plain = std::make_shared<bool>(false);
    create->add_flag("--no-encryption", *plain,
                     "Make a table that is not encrypted, even from the schema of an encrypted "
                     "table and whatever password is given");
    commands.push_back({create, [=] { return RunCreate(table->Args(), *schema, *plain); }});
  }

  // The three row commands are set up identically and differ only in name, help text and the
  // action passed to RunRows.
  const struct {
    const char* name;
    const char* description;
    TRowAction action;
  } row_commands[] = {
      {"insert", "Insert one row per line of stdin", TRowAction::kInsert},
      {"update", "Change the rows named by the lines of stdin (primary key or _RecordID)",
       TRowAction::kUpdate},
      {"delete", "Delete the rows named by the lines of stdin (primary key or _RecordID)",
       TRowAction::kDelete},
  };
  for (const auto& r : row_commands) {
    CLI::App* command = app.add_subcommand(r.name, r.description);
    auto table = AddTableArguments(command);
    AddSyncOption(command, *table);
    auto options = std::make_shared<TRowOptions>();
    options->action = r.action;
    format_option(command, options->format);
    // --atomic and --continue each set the failure mode, and excludes makes giving both a usage
    // error. With neither, mode keeps the default of TRowOptions.
    CLI::Option* atomic = command->add_flag_callback(
        "--atomic", [options] { options->mode = TFailureMode::kAtomic; },
        "All lines or none: a failing line undoes the lines before it");
    CLI::Option* go_on = command->add_flag_callback(
        "--continue", [options] { options->mode = TFailureMode::kContinue; },
        "Skip failing lines, reporting each with its number");
    atomic->excludes(go_on);
    command->add_flag("--strict", options->strict,
                      "A decimal with more decimal places than its field's scale fails its line "
                      "(without it: rounded half away from zero, with a warning)");
    command->add_flag("--quiet,-q", options->quiet, "No summary on stderr");
    commands.push_back({command, [=] { return RunRows(table->Args(), *options, std::cin); }});
  }

  {
    CLI::App* dump = app.add_subcommand("dump", "Write the rows as JSON lines or CSV");
    auto table = AddTableArguments(dump);
    auto options = std::make_shared<TDumpOptions>();
    // A named index order and physical order cannot both be asked for. Without either, the order
    // is the one RunDump uses by default.
    CLI::Option* index = dump->add_option_function<std::string>(
        "--index", [options](const std::string& name) { options->index = name; },
        "Order of an index (by name)");
    CLI::Option* physical =
        dump->add_flag("--physical", options->physical, "Physical (slot) order");
    index->excludes(physical);
    dump->add_flag(
        "--skip-unreadable", options->skip_unreadable,
        "Go on past each row that cannot be read, naming it on stderr; the exit code is then 1");
    format_option(dump, options->format);
    commands.push_back({dump, [=] { return RunDump(table->Args(), *options, std::cout); }});
  }

  {
    CLI::App* get = app.add_subcommand("get", "Write the rows with the given key values");
    auto table = AddTableArguments(get);
    // This stays empty unless --index is given, which the help text describes as the primary
    // index.
    auto index = std::make_shared<std::optional<std::string>>();
    auto keys = std::make_shared<std::vector<std::string>>();
    auto range = std::make_shared<std::vector<std::string>>();
    get->add_option_function<std::string>(
        "--index", [index](const std::string& name) { *index = name; },
        "The index whose key fields the values are for (default: the primary index)");
    get->add_option("KEY", *keys, "Values of the leading key fields");
    // expected(2) makes --range take exactly two values, LOW then HIGH.
    get->add_option("--range", *range, "LOW HIGH: the next key field from LOW to HIGH")
        ->expected(2);
    commands.push_back(
        {get, [=] { return RunGet(table->Args(), *index, *keys, *range, std::cout); }});
  }

  {
    CLI::App* count = app.add_subcommand("count", "Write the number of rows");
    auto table = AddTableArguments(count);
    commands.push_back({count, [=] { return RunCount(table->Args(), std::cout); }});
  }

  {
    CLI::App* info = app.add_subcommand("info", "Describe a table");
    auto table = AddTableArguments(info);
    auto as_json = std::make_shared<bool>(false);
    info->add_flag("--json", *as_json, "Write the description as JSON");
    commands.push_back({info, [=] { return RunInfo(table->Args(), *as_json, std::cout); }});
  }

  {
    CLI::App* schema =
        app.add_subcommand("schema", "Write the table's definition as a schema for create");
    auto table = AddTableArguments(schema);
    commands.push_back({schema, [=] { return RunSchema(table->Args(), std::cout); }});
  }

  {
    CLI::App* list = app.add_subcommand("list", "List the tables of a directory");
    // list works on a whole directory, so its arguments have no table name.
    auto dir = AddTableArguments(list, /*with_table=*/false);
    auto as_json = std::make_shared<bool>(false);
    list->add_flag("--json", *as_json, "Write the list as JSON");
    commands.push_back({list, [=] { return RunList(dir->Args(), *as_json, std::cout); }});
  }

  {
    CLI::App* delete_table = app.add_subcommand(
        "delete-table", "Delete a table's files (not while it is in use; needs its password)");
    auto table = AddTableArguments(delete_table);
    // Like create and the row commands, delete-table changes files and so takes the sync option.
    // The read-only commands do not.
    AddSyncOption(delete_table, *table);
    commands.push_back({delete_table, [=] { return RunDeleteTable(table->Args()); }});
  }
}

}  // namespace quiram::tool
