// quiramtool on files that are not tables: a file of zeros, of random
// bytes, cut in half, or empty under each of a table's file names. Every
// command that reads or mends a table must end with an engine error (or the
// tool's own clear message) or success (a mended table), never a crash or a
// hang.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_error.h"
#include "tests/testing/child_process.h"
#include "tests/testing/temp_dir.h"
#include "tools/quiramtool/verify_repair.h"

namespace quiram::tool {
namespace {

using quiram::testing::ReadFileBytes;
using quiram::testing::TempDir;
using quiram::testing::WriteFileBytes;

using ToolResult = quiram::testing::ProgramRun;

// Runs quiramtool with `args` and `input` on stdin; a run longer than
// `limit` is killed and reported as hung.
ToolResult RunTool(const std::vector<std::string>& args, const std::string& input,
                   std::chrono::seconds limit = std::chrono::seconds(60)) {
  return quiram::testing::RunProgram(QUIRAMTOOL_PATH, args, input, limit);
}

// The commands that read or mend a table, as far as the tool has them.
std::vector<std::vector<std::string>> TableCommands() {
  std::vector<std::vector<std::string>> commands = {{"info"},
                                                    {"info", "--json"},
                                                    {"dump"},
                                                    {"dump", "--physical"},
                                                    {"dump", "--index", "by_name"}};
  const std::string help = RunTool({"--help"}, "").out;
  for (const char* mending : {"verify", "repair", "upgrade"}) {
    if (help.find(std::string(" ") + mending + " ") != std::string::npos ||
        help.find(std::string(" ") + mending + "\n") != std::string::npos)
      commands.push_back({mending});
  }
  return commands;
}

TEST(QuiramtoolDamagedFiles, EveryCommandEndsWithAnEngineErrorOrSuccess) {
  TempDir io, db;
  const std::string schema = io.File("schema.json");
  WriteFileBytes(schema, R"({
    "fields": [
      {"name": "id", "type": "integer"}, {"name": "name", "type": "varchar", "size": 20},
      {"name": "note", "type": "memo"}, {"name": "data", "type": "blob", "compression": 6}
    ],
    "indexes": [{"fields": ["id"], "primary": true}, {"name": "by_name", "fields": ["name"]}],
    "blob_block_size": 128, "index_page_size": 1024
  })");
  ASSERT_EQ(RunTool({"create", db.path(), "t", "--schema", schema}, "").exit_code, 0);
  std::string rows;
  for (int id = 1; id <= 60; ++id) {
    rows += R"({"id": )" + std::to_string(id) + R"(, "name": "n)" + std::to_string(id % 7) +
            R"(", "note": ")" + std::string(static_cast<size_t>(id * 13), 'x') + "\"}\n";
  }
  const ToolResult inserted = RunTool({"insert", db.path(), "t"}, rows);
  ASSERT_EQ(inserted.exit_code, 0) << inserted.err;

  const std::vector<std::string> names = {"t.dat", "t.idx", "t.blb"};
  std::vector<std::string> pristine;
  for (const std::string& name : names) pristine.push_back(ReadFileBytes(db.File(name)));
  const std::vector<std::vector<std::string>> commands = TableCommands();
  std::mt19937 rng(17);
  for (size_t f = 0; f < names.size(); ++f) {
    const std::string& original = pristine[f];
    std::string random(original.size(), '\0');
    for (char& c : random) c = static_cast<char>(rng());
    const struct {
      const char* what;
      std::string bytes;
    } contents[] = {{"zeros", std::string(original.size(), '\0')},
                    {"random bytes", random},
                    {"cut in half", original.substr(0, original.size() / 2)},
                    {"empty", ""}};
    for (const auto& content : contents) {
      for (const auto& command : commands) {
        // Each command meets the damaged file afresh.
        for (size_t k = 0; k < names.size(); ++k)
          WriteFileBytes(db.File(names[k]), k == f ? content.bytes : pristine[k]);
        std::vector<std::string> args = {command[0], db.path(), "t"};
        args.insert(args.end(), command.begin() + 1, command.end());
        const ToolResult r = RunTool(args, "");
        const std::string what = names[f] + " " + content.what + ": quiramtool " + command[0] +
                                 (command.size() > 1 ? " " + command[1] : std::string());
        EXPECT_FALSE(r.hung) << what;
        EXPECT_NE(r.exit_code, -1) << what << " crashed\n" << r.err;
        // A failure says why: an engine error, or the tool's own finding
        // (such as a version byte no engine version wrote).
        // A verification that found damage answers with its findings.
        if (command[0] == "verify" && r.exit_code == kExitFindings) continue;
        if (r.exit_code != 0) {
          EXPECT_TRUE(r.err.find(kEngineErrorPrefix) != std::string::npos ||
                      r.err.rfind("quiramtool: ", 0) == 0)
              << what << " failed without saying why: " << r.err;
        }
      }
    }
  }
}

}  // namespace
}  // namespace quiram::tool
