// Fuzzing an earlier-version table (1.00 to 3.00): the three files of one
// table come from the input (table_input.h; an empty index or BLOB file is
// left out, as a table without one). The table is opened as it is (an old
// table is an engine error to the current opener) and described from its
// header as quiramtool's info and list do, then upgraded in place.
// An upgrade may refuse a damaged table with an engine error (or the number
// parser's error for a field's value text), but then every file of the
// directory must be byte for byte as it was; an upgrade that
// completed must leave a table that opens, walks and verifies true, and
// reads whole in every order: every record, every BLOB value, every index
// both ways and the physical order, the counts agreeing.
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/data_engine.h"
#include "engine/session.h"
#include "maintenance/table_upgrade.h"
#include "support/database_error.h"
#include "table/cursor.h"
#include "tests/fuzz/table_checks.h"
#include "tests/fuzz/table_input.h"
#include "tests/testing/cursor_fixture.h"
#include "tests/testing/temp_dir.h"
#include "tools/quiramtool/info.h"
#include "tools/quiramtool/tool_error.h"

namespace quiram::fuzz {
namespace {

constexpr const char* kTable = "fuzzed";

enum class TUpgradeOutcome { kCompleted, kNotNeeded, kRefused };

// Upgrades the table through an exclusive cursor, as the upgrade's callers
// do; completed when the log says so.
TUpgradeOutcome Upgrade(const std::string& dir) {
  testing::CursorSession db(dir);
  db.session().SetPrivateDirectory(dir);
  db.session().AddPassword(kPassword);
  std::vector<std::string> log;
  TDataCursor cursor(db.directory(), kTable, /*exclusive=*/true);
  cursor.SetLogCallback([&](void*, const std::string& m) { log.push_back(m); }, nullptr);
  try {
    UpgradeTable(cursor);
  } catch (const EDatabaseError&) {
    // An engine error, or the number parser's error for a value text that is
    // not a number.
    return TUpgradeOutcome::kRefused;
  }
  const std::string completed =
      std::string("Upgrade of table ").append(kTable).append(" to version");
  for (const std::string& line : log)
    if (line.starts_with(completed) && line.find(" completed at ") != std::string::npos)
      return TUpgradeOutcome::kCompleted;
  return TUpgradeOutcome::kNotNeeded;
}

// What quiramtool's info and list say about the table, read from its
// header; errors are answers.
void Describe(const std::string& dir) {
  testing::CursorSession db(dir);
  db.session().AddPassword(kPassword);
  std::ostringstream out;
  for (const bool as_json : {true, false}) {
    try {
      tool::DescribeTable(db.directory(), kTable, as_json, out);
    } catch (const EQUIRAMEngineError&) {
    } catch (const tool::TToolError&) {
    }
  }
  try {
    tool::ListTables(db.directory(), true, out);
  } catch (const EQUIRAMEngineError&) {
  } catch (const tool::TToolError&) {
  }
}

void Run(const uint8_t* bytes, size_t size) {
  const TableFiles files = SplitTableInput(bytes, size);
  const std::string& dir = FreshWorkDirectory();
  const std::string base = dir + "/" + kTable;
  testing::WriteFileBytes(base + Engine().DataExtension(), files.data);
  if (!files.index.empty()) testing::WriteFileBytes(base + Engine().IndexExtension(), files.index);
  if (!files.blob.empty()) testing::WriteFileBytes(base + Engine().BlobExtension(), files.blob);

  // The current opener must answer an old or damaged header with an error.
  OpenAndWalk(dir, kTable, size);
  Describe(dir);
  const auto before = testing::DirectorySnapshot(dir);
  switch (Upgrade(dir)) {
    case TUpgradeOutcome::kRefused:
      if (testing::DirectorySnapshot(dir) != before)
        Finding("a refused upgrade changed the table's files");
      break;
    case TUpgradeOutcome::kCompleted: {
      std::string refusal;
      if (!OpenAndWalk(dir, kTable, size, &refusal))
        Finding("an upgraded table does not open: " + refusal);
      CheckEveryRowReads(dir, kTable, "a completed upgrade");
      if (VerifyRepair(dir, kTable, true) != true) Finding("an upgraded table does not verify");
      CheckWritesWork(dir, kTable, "a completed upgrade");
      break;
    }
    case TUpgradeOutcome::kNotNeeded:
      if (testing::DirectorySnapshot(dir) != before)
        Finding("an upgrade that was not needed changed the table's files");
      break;
  }
}

}  // namespace
}  // namespace quiram::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    quiram::fuzz::Run(data, size);
  } catch (const quiram::EQUIRAMEngineError&) {
  } catch (const std::exception& e) {
    quiram::fuzz::Finding(std::string("exception other than an engine error: ") + e.what());
  }
  return 0;
}
