// The model of a disk after a power cut: what each loss keeps of writes and
// names that were never synced, and what it must keep of those that were.
#include "tests/testing/power_cut.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>

#include "support/platform_file.h"
#include "tests/testing/temp_dir.h"

namespace quiram::testing {
namespace {

// In a directory holding "old" (8 bytes, on the disk): "old" is rewritten
// from offset 4 and synced, then written again without a sync; "new" is
// created, written, synced, and renamed to "moved" without a directory
// sync. Answers the operations counted.
int64_t Work(const std::string& dir) {
  const int old = platform::OpenExisting(dir + "/old", false, false);
  platform::WriteAt(old, "SYNC", 4, 4);
  platform::SyncData(old);
  platform::WriteAt(old, std::string(1200, 'u').data(), 1200, 0);
  platform::CloseDescriptor(old);
  const int created = platform::CreateAlways(dir + "/new");
  platform::WriteAt(created, "fresh", 5, 0);
  platform::SyncData(created);
  platform::CloseDescriptor(created);
  platform::SyncDirectory(dir);
  platform::RenamePath(dir + "/new", dir + "/moved");
  return 8;
}

TEST(PowerCutTest, EachLossKeepsWhatWasSyncedAndItsShareOfTheRest) {
  const std::string synced_old = "oldbSYNC";
  const std::string unsynced_old = std::string(1200, 'u');
  struct Case {
    PowerLoss loss;
    const char* old_file;  // nullptr: either form
    bool moved;            // the rename reached the disk
  };
  const Case cases[] = {
      {PowerLoss::kDropUnsynced, "oldbSYNC", false},
      {PowerLoss::kKeepUnsynced, nullptr, true},
      {PowerLoss::kUndoNames, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(PowerLossName(c.loss));
    TempDir dir;
    WriteFileBytes(dir.File("old"), "oldbytes");
    {
      PowerCut cut(dir.path());
      cut.CutAt(9, c.loss);  // after everything: the power goes at the next change
      const int64_t counted = Work(dir.path());
      EXPECT_EQ(cut.Operations(), counted);
      EXPECT_FALSE(cut.PowerLost());
      EXPECT_EQ(platform::SyncDirectory(dir.path()), -EIO);
      EXPECT_TRUE(cut.PowerLost());
      // A stopped machine changes nothing more, anywhere.
      EXPECT_EQ(platform::RemoveFile(dir.File("old")), -EIO);
      const int fd = platform::OpenExisting(dir.File("old"), false, false);
      EXPECT_EQ(platform::WriteAt(fd, "x", 1, 0), -EIO);
      platform::CloseDescriptor(fd);
      cut.Restore();
    }
    if (c.old_file)
      EXPECT_EQ(ReadFileBytes(dir.File("old")), c.old_file);
    else
      EXPECT_EQ(ReadFileBytes(dir.File("old")), unsynced_old);
    EXPECT_EQ(PathExists(dir.File("moved")), c.moved);
    EXPECT_EQ(PathExists(dir.File("new")), !c.moved);
    // Synced before the directory was: its bytes survive under either name.
    EXPECT_EQ(ReadFileBytes(dir.File(c.moved ? "moved" : "new")), "fresh");
  }
}

// A file of 2048 'o' bytes, and 2000 'n' bytes written into it at offset 30.
const std::string kBefore(2048, 'o');
const std::string kWritten(2000, 'n');
constexpr size_t kWriteAt = 30;
constexpr size_t kWriteEnd = kWriteAt + 2000;

// The power goes, with `loss`, at the sync after the write. Answers the file
// as the disk then holds it.
std::string AfterACutWrite(PowerLoss loss, uint32_t seed) {
  TempDir dir;
  WriteFileBytes(dir.File("f"), kBefore);
  {
    PowerCut cut(dir.path());
    cut.CutAt(2, loss, seed);
    const int fd = platform::OpenExisting(dir.File("f"), false, false);
    EXPECT_EQ(platform::WriteAt(fd, kWritten.data(), kWritten.size(), kWriteAt),
              static_cast<int64_t>(kWritten.size()));
    EXPECT_EQ(platform::SyncData(fd), -EIO);
    platform::CloseDescriptor(fd);
    cut.Restore();
  }
  return ReadFileBytes(dir.File("f"));
}

// Where the new bytes of AfterACutWrite stop.
size_t NewBytesEnd(const std::string& after) {
  return std::min(after.find_first_not_of('n', kWriteAt), kWriteEnd);
}

TEST(PowerCutTest, ATornWriteKeepsNewBytesUpToAPointInTheSectorAfterACut) {
  std::set<size_t> ends;
  for (uint32_t seed = 0; seed < 40; ++seed) {
    SCOPED_TRACE(seed);
    // Old bytes, new ones from offset 30 up to some point, noise to the end
    // of that sector (or of the write), old ones again.
    const std::string after = AfterACutWrite(PowerLoss::kTearSector, seed);
    ASSERT_EQ(after.size(), kBefore.size());
    const size_t end = NewBytesEnd(after);
    const size_t sector_end = std::min(kWriteEnd, (end / 512 + 1) * 512);
    EXPECT_EQ(after.substr(0, kWriteAt), kBefore.substr(0, kWriteAt));
    EXPECT_EQ(after.substr(sector_end), kBefore.substr(sector_end));
    if (end < sector_end) {
      const std::string noise = after.substr(end, sector_end - end);
      EXPECT_NE(noise, kBefore.substr(end, sector_end - end));
    }
    ends.insert(end);
  }
  // Whole writes and writes cut at different points of sectors occur.
  EXPECT_TRUE(ends.contains(kWriteEnd));
  EXPECT_GT(ends.size(), 10u);
  EXPECT_TRUE(std::any_of(ends.begin(), ends.end(), [](size_t e) {
    return e % 512 != 0 && e != kWriteAt && e != kWriteEnd;
  }));
}

TEST(PowerCutTest, AWholeSectorTearStopsAtASectorBoundary) {
  std::set<size_t> ends;
  for (uint32_t seed = 0; seed < 40; ++seed) {
    SCOPED_TRACE(seed);
    const std::string after = AfterACutWrite(PowerLoss::kTearUnsynced, seed);
    const size_t end = NewBytesEnd(after);
    EXPECT_EQ(after, kBefore.substr(0, kWriteAt) + kWritten.substr(0, end - kWriteAt) +
                         kBefore.substr(end));
    ends.insert(end);
  }
  EXPECT_EQ(ends, (std::set<size_t>{kWriteAt, 512, 1024, 1536, kWriteEnd}));
}

TEST(PowerCutTest, TheOperationCutOffMayLandAndACreateWithoutDirectorySyncMayNot) {
  TempDir dir;
  {
    PowerCut cut(dir.path());
    cut.CutAt(3, PowerLoss::kKeepUnsynced);
    const int fd = platform::CreateAlways(dir.File("a"));
    EXPECT_EQ(platform::WriteAt(fd, "one", 3, 0), 3);
    EXPECT_EQ(platform::WriteAt(fd, "two", 3, 3), -EIO);
    platform::CloseDescriptor(fd);
    cut.Restore();
  }
  EXPECT_EQ(ReadFileBytes(dir.File("a")), "onetwo");

  TempDir other;
  {
    PowerCut cut(other.path());
    cut.CutAt(3, PowerLoss::kDropUnsynced);
    const int fd = platform::CreateAlways(other.File("a"));
    platform::WriteAt(fd, "one", 3, 0);
    EXPECT_EQ(platform::SyncData(fd), -EIO);
    platform::CloseDescriptor(fd);
    cut.Restore();
  }
  EXPECT_FALSE(PathExists(other.File("a")));
}

}  // namespace
}  // namespace quiram::testing
