// brannoch-convert and quiramtool stopped by a signal, and the password
// question of brannoch-convert on a terminal. The programs run as child
// processes; the signal comes at a chosen point of the work through the
// QUIRAM_SIGNAL_AT hook (tools/common/stop_signals.h), never after a delay.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "maintenance/upgrade_swap.h"
#include "tests/testing/child_process.h"
#include "tests/testing/temp_dir.h"
#include "tools/old_tables/old_table_writer.h"

namespace quiram {
namespace {

namespace fs = std::filesystem;
using testing::OldField;
using testing::OldI32;
using testing::OldTable;
using testing::OldText;
using testing::ProgramRun;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

constexpr int kRecords = 3000;
constexpr const char* kPassword = "secret";

// A table of version 2.00 with a key, a name and a memo of several BLOB
// blocks per record; encrypted when a password is given.
OldTable BigTable(const std::string& password, int records = kRecords) {
  OldTable t;
  t.version = 4;
  t.password = password;
  t.fields = {OldField{"ID", 6}, OldField{"Name", 1, 0, 20}, OldField{"Notes", 3, 22}};
  for (int i = 1; i <= records; ++i)
    t.records.push_back({{OldI32(i), OldText("name " + std::to_string(i)),
                          std::string(1500 + i % 700, static_cast<char>('a' + i % 26))}});
  t.indexes = {testing::OldIndex{"", {1}, true}, testing::OldIndex{"ByName", {2}}};
  return t;
}

void MakeProject(const std::string& dir, const std::string& name, const OldTable& table) {
  fs::create_directories(dir);
  WriteFileBytes(dir + "/" + name + ".brx", "[Program]\r\nTableVersion=1.01\r\n");
  testing::WriteOldTable(dir + "/" + name, table);
}

// Every file of `dir` with its bytes, but the directory's lock file.
std::map<std::string, std::string> Files(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename() != "quiram.lck")
      files[entry.path().filename().string()] = ReadFileBytes(entry.path().string());
  return files;
}

// Runs `program` with QUIRAM_SIGNAL_AT set to `signal_at` (none when empty).
ProgramRun RunWithSignalAt(const std::string& program, const std::vector<std::string>& args,
                           const std::string& signal_at = {}) {
  if (!signal_at.empty()) ::setenv("QUIRAM_SIGNAL_AT", signal_at.c_str(), 1);
  ProgramRun run = testing::RunProgram(program, args);
  ::unsetenv("QUIRAM_SIGNAL_AT");
  return run;
}

// The table as quiramtool reads it: its row count, and whether it verifies.
void ExpectConverted(const std::string& dir, const std::string& table, int records) {
  const ProgramRun count =
      testing::RunProgram(QUIRAMTOOL_PATH, {"count", dir, table, "--password", kPassword});
  EXPECT_EQ(count.exit_code, 0) << count.err;
  EXPECT_EQ(count.out, std::to_string(records) + "\n");
  const ProgramRun verify =
      testing::RunProgram(QUIRAMTOOL_PATH, {"verify", dir, table, "--password", kPassword});
  EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
}

TEST(StopTest, SigintAtEachPointLeavesTheProjectAsItWasOrFinished) {
  const OldTable table = BigTable(kPassword);
  struct Case {
    const char* point;
    bool finished;  // past the last safe point: the project is converted
  };
  const Case cases[] = {
      {"Upgrading field definitions@100", false},
      {"Upgrading records@40", false},
      {"Upgrading index definitions@0", false},
      {"Upgrading BLOB blocks@60", false},
      {"Repairing record, index, and BLOB data@50", false},
      {"Rebuilding indexes@100", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    TempDir site;
    MakeProject(site.File("archive"), "ARCHIVE", table);
    // A second project that the stop never lets start.
    MakeProject(site.File("later"), "LATER", BigTable(kPassword, 10));
    const auto before = Files(site.File("archive"));
    const auto later = Files(site.File("later"));

    const ProgramRun stopped =
        RunWithSignalAt(BRANNOCH_CONVERT_PATH,
                        {"-j", "1", "--password", kPassword, "--recursive", site.path()}, c.point);
    EXPECT_EQ(stopped.exit_code, 130) << stopped.err;
    EXPECT_NE(stopped.err.find("brannoch-convert: stopping at the next safe point"),
              std::string::npos)
        << stopped.err;
    EXPECT_EQ(Files(site.File("later")), later);
    if (c.finished) {
      EXPECT_NE(stopped.out.find("ARCHIVE.brx: converted"), std::string::npos) << stopped.out;
      EXPECT_NE(stopped.err.find("stopped by SIGINT: 1 of 2 projects done, 0 left as they were, "
                                 "1 not started"),
                std::string::npos)
          << stopped.err;
      EXPECT_FALSE(fs::exists(site.File("archive/ARCHIVE.uip")));
      ExpectConverted(site.File("archive"), "ARCHIVE", kRecords);
    } else {
      EXPECT_NE(stopped.err.find("ARCHIVE.brx: stopped by SIGINT before it was done; the table "
                                 "and the settings file are as they were"),
                std::string::npos)
          << stopped.err;
      EXPECT_NE(stopped.err.find("stopped by SIGINT: 0 of 2 projects done, 1 left as they were, "
                                 "1 not started"),
                std::string::npos)
          << stopped.err;
      // Byte for byte as before: no temporary file, no backup, no marker.
      EXPECT_EQ(Files(site.File("archive")), before);
    }

    const ProgramRun again = RunWithSignalAt(BRANNOCH_CONVERT_PATH,
                                             {"--password", kPassword, "--recursive", site.path()});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    ExpectConverted(site.File("archive"), "ARCHIVE", kRecords);
    ExpectConverted(site.File("later"), "LATER", 10);
  }
}

TEST(StopTest, SigtermStopsQuiramtoolUpgradeAndARepairFinishesFirst) {
  TempDir dir;
  testing::WriteOldTable(dir.File("ARCHIVE"), BigTable(kPassword));
  const auto before = Files(dir.path());
  const ProgramRun stopped =
      RunWithSignalAt(QUIRAMTOOL_PATH, {"upgrade", dir.path(), "ARCHIVE", "--password", kPassword},
                      "Upgrading BLOB blocks@30:" + std::to_string(SIGTERM));
  EXPECT_EQ(stopped.exit_code, 143) << stopped.err;
  EXPECT_NE(stopped.err.find("quiramtool: stopped by SIGTERM before the upgrade of the table "
                             "'ARCHIVE' was done; the table is as it was"),
            std::string::npos)
      << stopped.err;
  EXPECT_EQ(Files(dir.path()), before);

  const ProgramRun upgrade = testing::RunProgram(
      QUIRAMTOOL_PATH, {"upgrade", dir.path(), "ARCHIVE", "--password", kPassword});
  ASSERT_EQ(upgrade.exit_code, 0) << upgrade.err;

  // A repair mends in its caches and writes them on closing: it is not cut
  // short, and says that it finished.
  const ProgramRun repair =
      RunWithSignalAt(QUIRAMTOOL_PATH, {"repair", dir.path(), "ARCHIVE", "--password", kPassword},
                      "Repairing record, index, and BLOB data@50");
  EXPECT_EQ(repair.exit_code, 130) << repair.err;
  EXPECT_NE(repair.err.find("quiramtool: stopped by SIGINT after the repair of the table 'ARCHIVE' "
                            "had finished"),
            std::string::npos)
      << repair.err;
  ExpectConverted(dir.path(), "ARCHIVE", kRecords);
}

// The lines of the marker that start with `word`, without it.
std::vector<std::string> MarkerNames(const std::string& marker, const std::string& word) {
  std::vector<std::string> names;
  std::istringstream lines(ReadFileBytes(marker));
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(word)) names.push_back(line.substr(word.size()));
  return names;
}

TEST(StopTest, ATemporaryFileLeftByAKilledRunIsRemovedByTheNextAndNothingElse) {
  TempDir site;
  const std::string dir = site.File("archive");
  MakeProject(dir, "ARCHIVE", BigTable(kPassword));
  const ProgramRun killed =
      RunWithSignalAt(BRANNOCH_CONVERT_PATH, {"--password", kPassword, dir + "/ARCHIVE.brx"},
                      "Upgrading BLOB blocks@50:" + std::to_string(SIGKILL));
  ASSERT_EQ(killed.exit_code, -1);

  // The marker names the temporary file in hand, which is there.
  const std::string marker = dir + "/ARCHIVE.uip";
  const std::vector<std::string> temporaries = MarkerNames(marker, "temp ");
  const std::vector<std::string> placed = MarkerNames(marker, "placed ");
  ASSERT_EQ(temporaries.size(), 3u);
  ASSERT_EQ(placed.size(), 2u);
  const std::string leftover = temporaries.back();
  EXPECT_EQ(fs::path(leftover).extension(), ".blb");
  ASSERT_TRUE(fs::exists(leftover));

  // A table whose name is a number, made since, under the names of the
  // temporary files that were swapped in: its files look like temporary ones
  // and are not.
  const std::string number = fs::path(placed.front()).stem().string();
  OldTable numbered = BigTable("", 5);
  numbered.fields.pop_back();
  for (testing::OldRecord& r : numbered.records) r.values.pop_back();
  testing::WriteOldTable(dir + "/" + number, numbered);
  const std::string numbered_data = ReadFileBytes(dir + "/" + number + ".dat");
  const std::string numbered_index = ReadFileBytes(dir + "/" + number + ".idx");

  // Every command that meets the half-converted table says so.
  const std::string interrupted = kUpgradeInterrupted;
  const ProgramRun list = testing::RunProgram(QUIRAMTOOL_PATH, {"list", dir});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_NE(list.out.find("(" + interrupted + ")"), std::string::npos) << list.out;
  for (const char* command : {"info", "count", "verify", "repair"}) {
    SCOPED_TRACE(command);
    const ProgramRun run =
        testing::RunProgram(QUIRAMTOOL_PATH, {command, dir, "ARCHIVE", "--password", kPassword});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "quiramtool: the table 'ARCHIVE': " + interrupted + "\n");
  }

  const ProgramRun again =
      testing::RunProgram(BRANNOCH_CONVERT_PATH, {"--password", kPassword, dir + "/ARCHIVE.brx"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.out.find("converted; removed the temporary file " + leftover +
                           " left by an interrupted upgrade"),
            std::string::npos)
      << again.out;
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(ReadFileBytes(dir + "/" + number + ".dat"), numbered_data);
  EXPECT_EQ(ReadFileBytes(dir + "/" + number + ".idx"), numbered_index);
  ExpectConverted(dir, "ARCHIVE", kRecords);
}

// ---- The password question on a terminal ------------------------------------

// A program run on a pseudo-terminal: everything it writes to it, and its
// exit code. `answer` is typed once the question has come.
struct TerminalRun {
  std::string screen;
  int exit_code = -1;
};

TerminalRun RunOnTerminal(const std::vector<std::string>& args, const std::string& question,
                          const std::string& answer) {
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 100;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    std::vector<char*> argv;
    std::string program = BRANNOCH_CONVERT_PATH;
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  TerminalRun run;
  if (pid < 0) return run;
  bool answered = false;
  for (;;) {
    // Once the question is on the screen, the user takes a moment before
    // answering; whatever the program writes meanwhile shows on the screen.
    // (Nothing may: the outcome does not depend on how long the moment is.)
    if (!answered && run.screen.find(question) != std::string::npos) {
      pollfd polled{master, POLLIN, 0};
      if (::poll(&polled, 1, 300) == 0) {
        const std::string line = answer + "\n";
        EXPECT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        answered = true;
      }
    }
    char buffer[4096];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO: the program has ended
    run.screen.append(buffer, static_cast<size_t>(n));
  }
  ::close(master);
  run.exit_code = testing::WaitForProgram(pid);
  return run;
}

TEST(PromptTest, AtTwoJobsTheQuestionStaysAloneOnTheScreenAndIsAnswered) {
  TempDir site;
  // A plain project first, so that its job draws its progress while the
  // other asks for the password of its table.
  MakeProject(site.File("a_shop"), "SHOP", BigTable(""));
  MakeProject(site.File("b_archive"), "ARCHIVE", BigTable(kPassword));
  const std::string question = "Password for table ARCHIVE (empty to give up): ";

  for (const bool check : {true, false}) {
    SCOPED_TRACE(check ? "--check" : "conversion");
    std::vector<std::string> args = {"-j", "2", "--recursive", site.path()};
    if (check) args.insert(args.begin(), "--check");
    const TerminalRun run = RunOnTerminal(args, question, kPassword);
    EXPECT_EQ(run.exit_code, 0) << run.screen;
    // Asked once, and nothing drawn over the question until it was
    // answered: the next thing on the screen is the end of its line.
    const size_t at = run.screen.find(question);
    ASSERT_NE(at, std::string::npos) << run.screen;
    EXPECT_EQ(run.screen.substr(at + question.size(), 2), "\r\n") << run.screen;
    EXPECT_EQ(run.screen.find(question, at + 1), std::string::npos) << run.screen;
    EXPECT_EQ(run.screen.find(kPassword), std::string::npos) << "the password was echoed";
    const std::string result = check ? ": would be converted" : ": converted";
    EXPECT_NE(run.screen.find("SHOP.brx" + result), std::string::npos) << run.screen;
    EXPECT_NE(run.screen.find("ARCHIVE.brx" + result), std::string::npos) << run.screen;
  }
  ExpectConverted(site.File("b_archive"), "ARCHIVE", kRecords);
}

TEST(PromptTest, ACheckWithoutATerminalSaysItWouldAsk) {
  TempDir site;
  MakeProject(site.File("archive"), "ARCHIVE", BigTable(kPassword, 10));
  const ProgramRun run =
      testing::RunProgram(BRANNOCH_CONVERT_PATH, {"--check", site.File("archive/ARCHIVE.brx")});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("; would ask for the password on a terminal"), std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace quiram
