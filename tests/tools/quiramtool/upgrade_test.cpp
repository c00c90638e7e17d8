// quiramtool upgrade, run as a program on tables of earlier versions.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/testing/temp_dir.h"
#include "tests/tools/quiramtool/tool_runner.h"
#include "tools/old_tables/old_table_writer.h"

namespace quiram::tool::testing {
namespace {

using quiram::testing::OldField;
using quiram::testing::OldI32;
using quiram::testing::OldTable;
using quiram::testing::OldText;
using quiram::testing::PathExists;
using quiram::testing::WriteOldTable;

// Adds to the tool fixture a writer of an earlier-version table named "people" in the database
// directory.
class UpgradeCommandTest : public QuiramtoolTest {
 protected:
  // Writes a version 2 table with fields ID, Name and Notes and two records, Ann with a
  // 200-character note and Bob with a null one, plus a primary index on field 1. It returns the
  // layout so a test can patch bytes of the data file; an empty password leaves the table
  // unprotected.
  quiram::testing::OldTableLayout WriteTable(const std::string& password = "") {
    OldTable t;
    t.version = 2;  // "1.04"
    t.blob_block_size = 100;
    t.password = password;
    t.fields = {OldField{"ID", 6}, OldField{"Name", 1, 0, 10}, OldField{"Notes", 3, 22}};
    t.records.push_back({{OldI32(1), OldText("Ann"), std::string(200, 'n')}});
    t.records.push_back({{OldI32(2), OldText("Bob"), std::nullopt}});
    t.indexes = {{"", {1}, true}};
    return WriteOldTable(db_.File("people"), t);
  }
};

// The first upgrade reports "1.04" to "4.00", counts both records, finds nothing lost and leaves
// the .dup, .iup and .bup backups; the dump afterwards shows the data survived.
TEST_F(UpgradeCommandTest, UpgradesOnceAndThenSaysTheTableIsCurrent) {
  WriteTable("pw");
  const ToolResult r = Run({"upgrade", db_.path(), "people", "--password", "pw", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json report = json::parse(r.out);
  EXPECT_EQ(report["table"], "people");
  EXPECT_EQ(report["from_version"], "1.04");
  EXPECT_EQ(report["to_version"], "4.00");
  EXPECT_EQ(report["upgraded"], true);
  EXPECT_EQ(report["records"], 2);
  EXPECT_EQ(report["blob_blocks"], 3);
  EXPECT_EQ(report["log"].front().get<std::string>().rfind("Upgrade of table people", 0), 0u);
  EXPECT_TRUE(report["seconds"].is_number());
  EXPECT_EQ(report["lost_items"], 0);
  EXPECT_TRUE(report["lost_file"].is_null());
  EXPECT_FALSE(PathExists(db_.File("people.lost")));
  EXPECT_TRUE(PathExists(db_.File("people.dup")));
  EXPECT_TRUE(PathExists(db_.File("people.iup")));
  EXPECT_TRUE(PathExists(db_.File("people.bup")));
  EXPECT_EQ(Column(Dump("people", {"--password", "pw"}), "ID"), (std::vector<int>{1, 2}));

  // A second run on the now current table still exits 0, but it only prints that no upgrade is
  // needed.
  const ToolResult again = Run({"upgrade", db_.path(), "people", "--password", "pw"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "people is already at the highest table version of 4.00, upgrade aborted\n");
}

// A directory too long for a session's private directory: the upgrade's
// new files are made where the session keeps them and moved into place.
TEST_F(UpgradeCommandTest, ATableInADirectoryOf267BytesIsUpgraded) {
  // Builds a directory path of exactly 267 bytes under the database directory for the old table.
  const std::string directory = quiram::testing::MakeDirectoryOfLength(db_.path(), 267);
  OldTable t;
  t.version = 2;
  t.fields = {OldField{"ID", 6}, OldField{"Name", 1, 0, 10}};
  t.records.push_back({{OldI32(1), OldText("Ann")}});
  t.indexes = {{"", {1}, true}};
  WriteOldTable(directory + "/people", t);
  const ToolResult r = Run({"upgrade", directory, "people", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["upgraded"], true);
  EXPECT_EQ(json::parse(r.out)["records"], 1);
  // The backups stay, and no settings file is made.
  EXPECT_TRUE(PathExists(directory + "/people.dup"));
  EXPECT_FALSE(PathExists(directory + "/people.brx"));
}

TEST_F(UpgradeCommandTest, WritesTheLogAsItComesAndFailsWithTheEngineError) {
  WriteTable("pw");
  // Without the password the upgrade fails with engine error 10498 and exit code 1 before any
  // backup is written.
  const ToolResult refused = Run({"upgrade", db_.path(), "people"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("QUIRAM Engine Error # 10498"), std::string::npos) << refused.err;
  EXPECT_FALSE(PathExists(db_.File("people.dup")));

  // Without --json the log goes to stdout line by line, including the record count and the
  // completion line.
  const ToolResult r = Run({"upgrade", db_.path(), "people", "--password", "pw"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\n2 records of people upgraded to latest table version 4.00\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Upgrade of table people to version 4.00 completed at "), std::string::npos);
}

// Ann's memo names a block beyond the BLOB file: the upgrade converts the
// table, its final repair empties the value and saves what held it.
// With -q only that line is written.
TEST_F(UpgradeCommandTest, SaysWhatTheFinalRepairSavedToTheLostAndFoundFile) {
  // Each mode rebuilds the directory from nothing, because the previous pass upgraded the table
  // and left backups and a .lost file.
  for (const std::string mode : {"plain", "json", "quiet"}) {
    SCOPED_TRACE(mode);
    const bool as_json = mode == "json";
    std::filesystem::remove_all(db_.path());
    std::filesystem::create_directories(db_.path());
    const quiram::testing::OldTableLayout layout = WriteTable();
    {
      // Opens the data file for writing in place, without truncating it, and writes the block
      // reference into Ann's Notes value; the inner scope closes the stream so the bytes reach the
      // file before the tool runs.
      std::fstream data(db_.File("people.dat"), std::ios::in | std::ios::out | std::ios::binary);
      data.seekp(static_cast<std::streamoff>(layout.records_offset + layout.field_offsets[2] + 1));
      data << OldI32(512 + 100 * 100);
    }
    std::vector<std::string> args{"upgrade", db_.path(), "people"};
    if (as_json) args.push_back("--json");
    if (mode == "quiet") args.push_back("-q");
    const ToolResult r = Run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    if (as_json) {
      const json report = json::parse(r.out);
      EXPECT_EQ(report["lost_items"], 1);
      // The JSON report gives the lost-and-found file's full path, while the text output names
      // only "people.lost".
      EXPECT_EQ(report["lost_file"], db_.File("people.lost"));
    } else if (mode == "quiet") {
      EXPECT_EQ(r.out, "1 item saved to people.lost\n");
    } else {
      EXPECT_TRUE(r.out.ends_with("\n1 item saved to people.lost\n")) << r.out;
    }
    EXPECT_TRUE(PathExists(db_.File("people.lost")));
    // Both records survive the repair; only Ann's memo value was emptied.
    EXPECT_EQ(Column(Dump("people"), "ID"), (std::vector<int>{1, 2}));
  }
}

// Changing the working directory affects the whole test process, so it is restored before the
// ASSERT that could end the test early.
TEST_F(UpgradeCommandTest, ABareDirectoryNameIsADirectoryNotADatabaseName) {
  WriteTable();
  // The tool runs in the directory that holds the database directory.
  const std::filesystem::path dir(db_.path());
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.parent_path());
  const ToolResult r = Run({"upgrade", dir.filename().string(), "people"});
  std::filesystem::current_path(before);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(PathExists(db_.File("people.dup")));
  EXPECT_EQ(Column(Dump("people"), "ID"), (std::vector<int>{1, 2}));
}

// Every command that needs a current table says, for one of an earlier
// version, how to convert it.
TEST_F(UpgradeCommandTest, CommandsOnAnEarlierVersionPointToTheConversion) {
  // Stdin holds one JSON row for the commands that read rows. Every command must exit 1, and
  // rfind(..., 0) == 0 requires stderr to begin with error 12035 followed by the hint to upgrade.
  WriteTable();
  for (const char* command :
       {"count", "dump", "get", "schema", "insert", "update", "delete", "verify", "repair"}) {
    SCOPED_TRACE(command);
    const ToolResult r = Run({command, db_.path(), "people"}, "{\"ID\":5}\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind("QUIRAM Engine Error # 12035 The table 'people' is not the correct "
                          "version\nquiramtool: a table of an earlier version is converted to "
                          "the current one by brannoch-convert or by 'quiramtool upgrade DIR "
                          "TABLE'\n",
                          0),
              0u)
        << r.err;
  }
  // The table is left as it was.
  EXPECT_FALSE(PathExists(db_.File("people.dup")));
}

}  // namespace
}  // namespace quiram::tool::testing
