// quiramtool's writing commands are durable: when one has exited 0, a power
// cut (in the power-cut layer's model, which loses every write and name
// change that was not synced) loses nothing it reported done; with
// --no-sync the same cut takes it all. The commands run in this process, as
// the program runs them, so that the layer sees their every write.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "engine/data_engine.h"
#include "table/cursor.h"
#include "tests/testing/cursor_fixture.h"
#include "tests/testing/every_row.h"
#include "tests/testing/power_cut.h"
#include "tests/testing/temp_dir.h"
#include "tools/quiramtool/command_line.h"
#include "tools/quiramtool/registration.h"
#include "tools/quiramtool/verify_repair.h"

namespace quiram::tool {
namespace {

using quiram::testing::CursorSession;
using quiram::testing::PowerCut;
using quiram::testing::PowerLoss;
using quiram::testing::TempDir;

constexpr const char* kSchema = R"({
  "fields": [
    {"name": "id", "type": "integer", "required": true},
    {"name": "name", "type": "varchar", "size": 20},
    {"name": "note", "type": "memo"}
  ],
  "indexes": [{"fields": ["id"], "primary": true}, {"name": "by_name", "fields": ["name"]}],
  "blob_block_size": 64
})";

// Runs quiramtool's command line in this process with `input` on stdin;
// answers the exit code.
int RunTool(std::vector<std::string> args, const std::string& input = "") {
  CLI::App app{"quiramtool"};
  TCommandList commands;
  RegisterTableCommands(app, commands);
  RegisterVerifyRepairCommands(app, commands);
  args.insert(args.begin(), "quiramtool");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  std::istringstream in(input);
  std::streambuf* const saved = std::cin.rdbuf(in.rdbuf());
  const int rc = RunCommandLine(app, commands, static_cast<int>(argv.size()), argv.data());
  std::cin.rdbuf(saved);
  return rc;
}

// Rows first to last as JSON lines; `tag` begins each name and fills each
// note, which spans several BLOB blocks.
std::string Rows(int first, int last, const std::string& tag = "n") {
  std::string lines;
  for (int id = first; id <= last; ++id)
    lines += R"({"id": )" + std::to_string(id) + R"(, "name": ")" + tag + std::to_string(id) +
             R"(", "note": ")" + std::string(static_cast<size_t>(id) * 25, tag.front()) + "\"}\n";
  return lines;
}

// Everything a user sees of the table "t" (TableContent), after checking
// that it reads whole; "no table" when its data file is not there.
std::string Content(const std::string& dir) {
  if (!quiram::testing::PathExists(dir + "/t.dat")) return "no table";
  quiram::testing::ExpectEveryRowReads(dir, "t");
  return quiram::testing::TableContent(dir, "t");
}

struct Command {
  const char* name;
  std::vector<std::string> args;  // the command's name, then its arguments after DIR
  std::string input;
  bool table_before;  // a table "t" of rows 1 to 10 exists before the command
};

void PrintTo(const Command& command, std::ostream* out) {
  *out << command.name;
}

class DurableWritesTest : public ::testing::TestWithParam<Command> {
 protected:
  // Makes the table the command starts from in `dir`, then runs the command
  // (with --no-sync when asked); answers its exit code.
  int Prepare(const std::string& dir) {
    const Command& command = GetParam();
    if (!command.table_before) return 0;
    if (RunTool({"create", dir, "t", "--schema", SchemaFile()}) != 0) return -1;
    return RunTool({"insert", dir, "t"}, Rows(1, 10));
  }
  int RunCommand(const std::string& dir, bool no_sync) {
    const Command& command = GetParam();
    std::vector<std::string> args = {command.args.front(), dir};
    args.insert(args.end(), command.args.begin() + 1, command.args.end());
    if (args.front() == "create") args.insert(args.end(), {"--schema", SchemaFile()});
    if (no_sync) args.push_back("--no-sync");
    return RunTool(args, command.input);
  }
  std::string SchemaFile() {
    const std::string path = io_.File("schema.json");
    quiram::testing::WriteFileBytes(path, kSchema);
    return path;
  }
  TempDir io_;
};

TEST_P(DurableWritesTest, WhatACommandDidIsOnTheDiskWhenItExitsUnlessNoSync) {
  // What the command leaves with the power on.
  TempDir reference;
  ASSERT_EQ(Prepare(reference.path()), 0);
  const std::string before = Content(reference.path());
  ASSERT_EQ(RunCommand(reference.path(), false), 0);
  const std::string after = Content(reference.path());
  ASSERT_NE(after, before);

  for (const bool no_sync : {false, true}) {
    SCOPED_TRACE(no_sync ? "--no-sync" : "durable");
    TempDir dir;
    ASSERT_EQ(Prepare(dir.path()), 0);
    PowerCut cut(dir.path());
    cut.CutAt(std::numeric_limits<int64_t>::max(), PowerLoss::kDropUnsynced);
    ASSERT_EQ(RunCommand(dir.path(), no_sync), 0);
    // The power goes as soon as the command has exited 0.
    cut.CutNow();
    cut.Restore();
    EXPECT_EQ(Content(dir.path()), no_sync ? before : after);
  }
}

const Command kCommands[] = {
    {"Create", {"create", "t"}, "", false},
    {"Insert", {"insert", "t"}, Rows(11, 13), true},
    {"InsertAtomic", {"insert", "t", "--atomic"}, Rows(11, 40), true},
    {"Update", {"update", "t"}, Rows(2, 4, "updated"), true},
    {"Delete", {"delete", "t"}, "{\"id\": 3}\n{\"id\": 7}\n", true},
    {"DeleteTable", {"delete-table", "t"}, "", true},
};

INSTANTIATE_TEST_SUITE_P(Commands, DurableWritesTest, ::testing::ValuesIn(kCommands),
                         [](const auto& info) { return std::string(info.param.name); });

// Counts the syncs asked of files and directories, without making them.
class SyncCount : public platform::FileObserver {
 public:
  SyncCount() { platform::SetFileObserver(this); }
  ~SyncCount() override { platform::SetFileObserver(nullptr); }
  int Before(const platform::FileEvent& event) override {
    using Kind = platform::FileEvent::Kind;
    if (event.kind != Kind::kSync && event.kind != Kind::kSyncDirectory) return 0;
    ++syncs;
    return kSyncNotNeeded;
  }
  void After(const platform::FileEvent&) override {}
  int syncs = 0;
};

// A repair rewrites the table in place; what it mended must not wait for
// the next user to reach the disk.
TEST(DurableRepairTest, ARepairSyncsWhatItWroteUnlessNoSync) {
  TempDir io;
  TempDir dir;
  const std::string schema = io.File("schema.json");
  quiram::testing::WriteFileBytes(schema, kSchema);
  ASSERT_EQ(RunTool({"create", dir.path(), "t", "--schema", schema}), 0);
  ASSERT_EQ(RunTool({"insert", dir.path(), "t"}, Rows(1, 30)), 0);
  for (const bool no_sync : {false, true}) {
    SCOPED_TRACE(no_sync ? "--no-sync" : "durable");
    std::vector<std::string> args = {"repair", dir.path(), "t", "--force-index-rebuild"};
    if (no_sync) args.push_back("--no-sync");
    SyncCount count;
    ASSERT_EQ(RunTool(args), 0);
    if (no_sync)
      EXPECT_EQ(count.syncs, 0);
    else
      EXPECT_GT(count.syncs, 0);
  }
  EXPECT_NE(Content(dir.path()), "no table");
}

TEST(DurableHelpTest, TheWritingCommandsOfferNoSyncAndSayWhatForTheOthersDoNot) {
  CLI::App app{"quiramtool"};
  TCommandList commands;
  RegisterTableCommands(app, commands);
  RegisterVerifyRepairCommands(app, commands);
  for (const char* name : {"create", "insert", "update", "delete", "repair", "delete-table"}) {
    const std::string help = app.get_subcommand(name)->help();
    EXPECT_NE(help.find("--no-sync"), std::string::npos) << name;
    EXPECT_NE(help.find("bulk loads"), std::string::npos) << name;
  }
  for (const char* name : {"dump", "get", "count", "info", "schema", "list", "verify"})
    EXPECT_EQ(app.get_subcommand(name)->help().find("--no-sync"), std::string::npos) << name;
}

}  // namespace
}  // namespace quiram::tool
