// quiramtool verify and repair, run as a child process on a table made by
// the engine in a temporary directory: exit codes, the log on stdout, the
// JSON object, the progress line on a terminal, and the refusal of a table
// that another process uses.
#include "tools/quiramtool/verify_repair.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/coding.h"
#include "table/cursor.h"
#include "tests/testing/child_process.h"
#include "tests/testing/cursor_fixture.h"
#include "tests/testing/temp_dir.h"
#include "tests/tools/quiramtool/tool_runner.h"

namespace quiram::testing {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using tool::testing::ToolResult;

// std::getline leaves a final newline without an empty last line, so the line counts below match
// the printed lines.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each test starts from a fresh table "stock" with records whose IDs run from 1 to 30 under a
// unique primary index.
class QuiramtoolVerifyRepair : public ::testing::Test {
 protected:
  void SetUp() override {
    TTableDefinition def = Definition({IntField("ID"), TextField("Name", 20)});
    def.Indexes = {Index("", {"ID"}, true)};
    {
      TDataCursor maker(db_.directory(), "stock");
      maker.CreateTable(def);
    }
    TDataCursor c(db_.directory(), "stock");
    c.Open();
    for (int id = 1; id <= 30; ++id) {
      c.Append();
      Set(c, "ID", I32(id));
      Set(c, "Name", Text("Item " + std::to_string(id)));
      c.Post();
    }
    c.Close();
  }

  // The header's RecordCount, damaged.
  void DamageRecordCount() {
    std::string data = ReadFileBytes(db_.File("stock.dat"));
    // The tests expect the count to read back as 99, which shows this one byte decides the stored
    // value of 30.
    data[41] = 99;
    WriteFileBytes(db_.File("stock.dat"), data);
  }

  // The record in `slot` takes the key `id` of another: a repair drops it.
  void DuplicateKey(size_t slot, int32_t id) {
    std::string data = ReadFileBytes(db_.File("stock.dat"));
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    // The record size is read as a little-endian 16-bit value from bytes 45 and 46 of the file.
    const size_t record_size = DecodeFixed16LE(bytes + 45);
    // Slots count from 1: slot 5 lies four record sizes past the fixed start.
    const size_t at = 512 + 2 * 768 + (slot - 1) * record_size + 26;  // the ID's value
    EncodeInt32LE(reinterpret_cast<uint8_t*>(data.data()) + at, id);
    WriteFileBytes(db_.File("stock.dat"), data);
  }

  // Runs the tool as a child process with stdin from /dev/null and stdout to a file. Stderr goes
  // to a file, or to a pseudo-terminal when the tool should see a terminal.
  ToolResult Run(const std::vector<std::string>& args, bool stderr_on_terminal = false) {
    const std::string out_path = io_.File("stdout");
    std::string err_path = io_.File("stderr");
    int master = -1;
    if (stderr_on_terminal) {
      master = posix_openpt(O_RDWR | O_NOCTTY);
      EXPECT_GE(master, 0);
      EXPECT_EQ(grantpt(master), 0);
      EXPECT_EQ(unlockpt(master), 0);
      // The child opens the pseudo-terminal's slave by name, while this process keeps the master
      // to read what it writes.
      err_path = ptsname(master);
    }
    const pid_t pid = tool::testing::StartTool(args, "/dev/null", out_path, err_path);
    ToolResult r;
    if (master >= 0) {
      char buf[4096];
      // The master is drained until read stops before the child is waited for, so output that
      // fills the terminal buffer cannot stall the child.
      for (;;) {
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        r.err.append(buf, static_cast<size_t>(n));
      }
      close(master);
    }
    r.exit_code = tool::testing::WaitForTool(pid);
    r.out = ReadFileBytes(out_path);
    // Only when stderr was not a terminal is there a stderr file to read.
    if (master < 0) r.err = ReadFileBytes(err_path);
    return r;
  }

  // The output files live in io_, so the table directory holds only the table's files and its
  // snapshot stays comparable.
  CursorSession db_;
  TempDir io_;
};

TEST_F(QuiramtoolVerifyRepair, SoundTableExitsZeroWithItsLog) {
  const ToolResult r = Run({"verify", db_.path(), "stock"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> lines = LinesOf(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_THAT(lines[0], StartsWith("Verification of table stock started at "));
  EXPECT_THAT(lines[1], StartsWith("Verification of table stock completed at "));
  EXPECT_EQ(r.err, "");
}

TEST_F(QuiramtoolVerifyRepair, FindingsExitThreeAndRepairMendsThem) {
  DamageRecordCount();
  const std::string damaged = ReadFileBytes(db_.File("stock.dat"));
  const ToolResult verify = Run({"verify", db_.path(), "stock"});
  EXPECT_EQ(verify.exit_code, tool::kExitFindings) << verify.err;
  EXPECT_THAT(LinesOf(verify.out), ::testing::Contains("Invalid total record count of 99"));
  // Verify must leave the damaged file byte for byte as it was.
  EXPECT_EQ(ReadFileBytes(db_.File("stock.dat")), damaged);

  const ToolResult repair = Run({"repair", db_.path(), "stock"});
  EXPECT_EQ(repair.exit_code, 0) << repair.err;
  EXPECT_THAT(LinesOf(repair.out),
              ::testing::Contains("Invalid total record count of 99, error fixed"));
  // After the repair the table verifies sound again.
  EXPECT_EQ(Run({"verify", db_.path(), "stock"}).exit_code, 0);
}

TEST_F(QuiramtoolVerifyRepair, JsonIsOneObjectAtTheEnd) {
  DamageRecordCount();
  const ToolResult verify = Run({"verify", db_.path(), "stock", "--json"});
  EXPECT_EQ(verify.exit_code, tool::kExitFindings) << verify.err;
  const json object = json::parse(verify.out);
  EXPECT_EQ(object["table"], "stock");
  EXPECT_EQ(object["operation"], "verify");
  EXPECT_EQ(object["sound"], false);
  EXPECT_EQ(object["findings"], json::array({"Invalid total record count of 99"}));
  // In JSON mode the log lines go into "log" rather than to stdout, which holds only the object to
  // parse.
  EXPECT_EQ(object["log"].size(), 3u);
  EXPECT_EQ(object["records"], 99);
  EXPECT_TRUE(object["seconds"].is_number());

  // Forcing an index rebuild still removes no rows and writes no lost file.
  const ToolResult repair = Run({"repair", db_.path(), "stock", "--force-index-rebuild", "--json"});
  EXPECT_EQ(repair.exit_code, 0) << repair.err;
  const json repaired = json::parse(repair.out);
  EXPECT_EQ(repaired["operation"], "repair");
  EXPECT_EQ(repaired["sound"], true);
  EXPECT_EQ(repaired["findings"], json::array({"Invalid total record count of 99, error fixed"}));
  EXPECT_EQ(repaired["records"], 30);
  EXPECT_EQ(repaired["rows_removed"], 0);
  EXPECT_EQ(repaired["lost_items"], 0);
  EXPECT_TRUE(repaired["lost_file"].is_null());
}

TEST_F(QuiramtoolVerifyRepair, ARepairThatRemovesRecordsSaysWhereItSavedThem) {
  // Record 5 now carries ID 4, the key of record 4, so the unique index holds one of them too
  // many.
  DuplicateKey(5, 4);
  const ToolResult repair = Run({"repair", db_.path(), "stock"});
  EXPECT_EQ(repair.exit_code, 0) << repair.err;
  const std::vector<std::string> lines = LinesOf(repair.out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "1 row removed, saved to stock.lost");
  EXPECT_EQ(lines.back(), "1 item saved to stock.lost");
  EXPECT_TRUE(std::filesystem::exists(db_.File("stock.lost")));

  // Slots 6 and 7 both take ID 3, so two records clash with record 3's key.
  DuplicateKey(6, 3);
  DuplicateKey(7, 3);
  const ToolResult as_json = Run({"repair", db_.path(), "stock", "--json"});
  EXPECT_EQ(as_json.exit_code, 0) << as_json.err;
  const json object = json::parse(as_json.out);
  EXPECT_EQ(object["rows_removed"], 2);
  EXPECT_EQ(object["lost_items"], 2);
  EXPECT_TRUE(
      std::filesystem::equivalent(object["lost_file"].get<std::string>(), db_.File("stock.lost")));
}

// -q leaves the log out (and the progress line, even on a terminal); the
// exit code gives the verdict, and what a repair removed is still said.
TEST_F(QuiramtoolVerifyRepair, QuietSaysOnlyWhatWasRemoved) {
  DuplicateKey(5, 4);
  // Stderr is a terminal here, so the empty err shows that quiet mode also drops the progress
  // line.
  const ToolResult verify = Run({"verify", "-q", db_.path(), "stock"}, true);
  EXPECT_EQ(verify.exit_code, tool::kExitFindings);
  EXPECT_EQ(verify.out, "");
  EXPECT_EQ(verify.err, "");
  const ToolResult repair = Run({"repair", "-q", db_.path(), "stock"});
  EXPECT_EQ(repair.exit_code, 0) << repair.err;
  EXPECT_EQ(repair.out, "1 row removed, saved to stock.lost\n1 item saved to stock.lost\n");
  const ToolResult sound = Run({"verify", "--quiet", db_.path(), "stock"});
  EXPECT_EQ(sound.exit_code, 0);
  EXPECT_EQ(sound.out + sound.err, "");
}

TEST_F(QuiramtoolVerifyRepair, ProgressLineOnlyOnATerminal) {
  const ToolResult plain = Run({"verify", db_.path(), "stock"});
  EXPECT_EQ(plain.err, "");
  const ToolResult terminal = Run({"verify", db_.path(), "stock"}, true);
  EXPECT_EQ(terminal.exit_code, 0);
  EXPECT_THAT(terminal.err, HasSubstr("Verifying record, index, and BLOB data ["));
  EXPECT_THAT(terminal.err, HasSubstr("100%"));
}

TEST_F(QuiramtoolVerifyRepair, TableInUseElsewhereIsRefusedAndLeftAlone) {
  DamageRecordCount();
  const auto before = DirectorySnapshot(db_.path());
  // Another process holds the table open while the tool runs.
  quiram::testing::ChildProcess holder([&](quiram::testing::ChildProcess::Pipe& pipe) {
    ForgetInheritedFiles();
    CursorSession other(db_.path());
    TDataCursor c(other.directory(), "stock");
    c.SetMaintenanceOpen(true);
    c.Open();
    pipe.Signal();
    pipe.Wait();
    c.Close();
    return 0;
  });
  // The tool runs only after the holder has signalled that the table is open.
  ASSERT_EQ(holder.pipe().Wait(), '!');
  for (const char* command : {"verify", "repair"}) {
    const ToolResult r = Run({command, db_.path(), "stock"});
    EXPECT_EQ(r.exit_code, 1) << command << r.out;
    EXPECT_THAT(r.err, StartsWith("QUIRAM Engine Error # ")) << command;
  }
  EXPECT_EQ(holder.Join(), 0);
  // The refused commands changed nothing in the table directory, not even the damaged header.
  EXPECT_EQ(DirectorySnapshot(db_.path()), before);
}

TEST_F(QuiramtoolVerifyRepair, MissingTableIsAnEngineError) {
  const ToolResult r = Run({"verify", db_.path(), "nothing"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, StartsWith("QUIRAM Engine Error # "));
}

}  // namespace
}  // namespace quiram::testing
