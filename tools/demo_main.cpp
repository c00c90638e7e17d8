// Shows the engine at work on a built-in sample: creates a small table from
// a quiramtool schema, inserts a few rows (one of them refused for its
// duplicate key), dumps them in primary and in secondary index order,
// describes the table, and deletes it again.
//
//   quiram-demo [DIR]     the table lives in DIR (kept) or in a fresh
//                         temporary directory (removed)
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "engine/data_engine.h"
#include "tools/quiramtool/commands.h"

namespace {

const char* kSchema = R"({
  "fields": [
    {"name": "id", "type": "autoinc"},
    {"name": "name", "type": "varchar", "size": 30, "required": true},
    {"name": "born", "type": "date"},
    {"name": "balance", "type": "decimal", "scale": 2, "default": 0},
    {"name": "notes", "type": "memo"}
  ],
  "indexes": [
    {"fields": ["id"], "primary": true},
    {"name": "by_name", "fields": ["name"], "unique": true, "case_insensitive": true,
     "compression": "full"}
  ],
  "description": "Demo customers"
})";

const char* kRows =
    R"({"name": "Oskar Ibsen", "born": "1961-04-12", "balance": "1250.50", "notes": "First customer"}
{"name": "amalie berg", "born": "1990-11-02"}
{"name": "Claes \u00d6berg", "balance": -12.75, "notes": "Pays late"}
{"name": "OSKAR IBSEN", "born": "1970-01-01"}
)";

}  // namespace

int main(int argc, char** argv) {
  using namespace quiram;
  using namespace quiram::tool;

  std::string dir;
  bool temporary = false;
  if (argc > 1) {
    dir = argv[1];
    std::filesystem::create_directories(dir);
  } else {
    char pattern[] = "/tmp/quiram-demo-XXXXXX";
    dir = mkdtemp(pattern);
    temporary = true;
  }
  const std::string schema_path = dir + "/demo-schema.json";
  std::ofstream(schema_path) << kSchema;

  Engine().Start();
  std::printf("QUIRAM engine %s, table version %s, in %s\n\n", kEngineVersion,
              TDataEngine::VersionName(6).c_str(), dir.c_str());
  const TTableArgs table{dir, "customers", std::nullopt};
  int rc = RunCreate(table, schema_path);
  if (rc == 0) {
    std::printf("insert (the last row repeats a name of the unique index by_name):\n");
    std::cout.flush();
    std::istringstream rows(kRows);
    RunInsert(table, rows);
    std::cerr.flush();
    std::printf("\ndump in primary index order:\n");
    std::cout.flush();
    rc = RunDump(table, TDumpOptions{}, std::cout);
    std::printf("\ndump in the order of by_name:\n");
    std::cout.flush();
    if (rc == 0) rc = RunDump(table, TDumpOptions{.index = "by_name"}, std::cout);
    std::printf("\n");
    std::cout.flush();
    if (rc == 0) rc = RunInfo(table, false, std::cout);
    std::cout.flush();
    if (temporary && rc == 0) rc = RunDeleteTable(table);
  }
  Engine().Stop();
  std::filesystem::remove(schema_path);
  if (temporary) std::filesystem::remove_all(dir);
  return rc;
}
