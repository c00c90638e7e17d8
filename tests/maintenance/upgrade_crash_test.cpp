// An upgrade killed with SIGKILL at any point (every phase, between the
// swaps, during the final repair) and then run again gives the table an
// uninterrupted upgrade gives; no run in between takes the half-done table
// for a finished one.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "engine/session.h"
#include "maintenance/old_table_format.h"
#include "maintenance/table_upgrade.h"
#include "storage/data_file_format.h"
#include "tests/testing/child_process.h"
#include "tests/testing/cursor_fixture.h"
#include "tests/testing/every_row.h"
#include "tests/testing/temp_dir.h"
#include "tools/old_tables/old_table_writer.h"

namespace quiram::testing {
namespace {

constexpr const char* kAlreadyCurrent =
    "t is already at the highest table version of 4.00, upgrade aborted";

OldTable Sample() {
  OldTable t;
  t.version = kOldVersion200;
  t.blob_block_size = 100;
  t.password = "pw";
  t.fields = {OldField{"ID", 6}, OldField{"Name", 1, 0, 12}, OldField{"Notes", 3, 22}};
  for (int i = 1; i <= 12; ++i) {
    OldRecord r{{OldI32(13 - i), OldText("n" + std::to_string(i)),
                 std::string(static_cast<size_t>(i * 37), static_cast<char>('a' + i))}};
    r.deleted = i % 5 == 0;
    t.records.push_back(r);
  }
  t.indexes = {OldIndex{"", {1}, true}, OldIndex{"ByName", {2}}};
  return t;
}

// Runs an upgrade of table "t" in `path` with a fresh session; `on_report`
// sees every log and progress report. Returns the log.
std::vector<std::string> UpgradeIn(const std::string& path,
                                   const std::function<void()>& on_report = {}) {
  CursorSession db(path);
  db.session().SetPrivateDirectory(path);
  db.session().AddPassword("pw");
  std::vector<std::string> log;
  TDataCursor cursor(db.directory(), "t", /*exclusive=*/true);
  cursor.SetLogCallback(
      [&](void*, const std::string& m) {
        log.push_back(m);
        if (on_report) on_report();
      },
      nullptr);
  cursor.SetProgressCallback(
      [&](void*, const std::string&, int) {
        if (on_report) on_report();
      },
      nullptr);
  UpgradeTable(cursor);
  return log;
}

std::string Content(const std::string& path) {
  return testing::TableContent(path, "t", "pw");
}

TEST(UpgradeCrashTest, AnUpgradeKilledAnywhereIsFinishedByTheNextOne) {
  TempDir originals;
  WriteOldTable(originals.File("t"), Sample());

  TempDir reference;
  testing::CopyDirectoryFiles(originals.path(), reference.path());
  int reports = 0;
  UpgradeIn(reference.path(), [&] { ++reports; });
  const std::string expected = Content(reference.path());
  ASSERT_GT(reports, 20);

  for (int kill_at = 1; kill_at <= reports; ++kill_at) {
    SCOPED_TRACE("killed at report " + std::to_string(kill_at));
    TempDir dir;
    testing::CopyDirectoryFiles(originals.path(), dir.path());
    ChildProcess child([&](ChildProcess::Pipe&) {
      ForgetInheritedFiles();
      int seen = 0;
      UpgradeIn(dir.path(), [&] {
        if (++seen == kill_at) ::kill(::getpid(), SIGKILL);
      });
      return 0;  // never reached: the upgrade reports more than kill_at times
    });
    ASSERT_EQ(child.Join(), -1);

    const std::vector<std::string> log = UpgradeIn(dir.path());
    // Only an upgrade killed after its very last report had finished.
    const bool finished_before = kill_at == reports;
    EXPECT_EQ(log == std::vector<std::string>{kAlreadyCurrent}, finished_before);
    EXPECT_EQ(Content(dir.path()), expected);
    EXPECT_FALSE(PathExists(dir.File("t.uip")));
    EXPECT_EQ(ReadFileBytes(dir.File("t.dup")), ReadFileBytes(originals.File("t.dat")));
    EXPECT_EQ(ReadFileBytes(dir.File("t.bup")), ReadFileBytes(originals.File("t.blb")));
    EXPECT_EQ(ReadFileBytes(dir.File("t.iup")), ReadFileBytes(originals.File("t.idx")));
  }
}

}  // namespace
}  // namespace quiram::testing
