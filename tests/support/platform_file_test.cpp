/*
 * Exercises the platform file layer on a real temporary directory. The areas are wildcard
 * matching, case-insensitive name resolution, stat, positioned descriptor I/O, rename, removal,
 * owners and modes, and directory listing. Every call reports failure as a negative errno value.
 * ScopedFileFault makes chosen calls fail with chosen errors and records the paths each call was
 * asked with. ScopedFileOwners records owner changes in place of the system, so owner cases can
 * run without root.
 */
#include "support/platform_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/testing/file_fault.h"
#include "tests/testing/temp_dir.h"

namespace quiram::platform {
namespace {

using quiram::testing::PathExists;
using quiram::testing::ReadFileBytes;
using quiram::testing::TempDir;
using quiram::testing::WriteFileBytes;

// '*' matches any run, including an empty one; '?' matches exactly one character. The whole name
// must match, which is why "proj.brx.bak" and "xxaYYbc" fail.
TEST(WildcardMatchTest, Cases) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.brx", "PROJ.BRX", true},
      {"*.brx", "proj.brx.bak", false},
      {"*", "", true},
      {"?", "", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"*a*b", "xxaYYb", true},
      {"*a*b", "xxaYYbc", false},
      {"NAME.*", "name.dat", true},
      {"*.d?t", "x.DAT", true},
      {"\xe9t\xe9.dat", "\xc9T\xc9.DAT", true},  // windows-1252 letters fold too
      {"**x", "abx", true},
      {"a*", "b", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(WildcardMatch(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
}

TEST(PlatformFileTest, ResolvesNamesThatDifferOnlyInCase) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("Sub"));
  WriteFileBytes(dir.File("Sub/NAME.DAT"), "x");
  // The directory part "sub" also resolves to "Sub", so every path component is matched without
  // regard to case, not just the last one.
  EXPECT_EQ(ResolveExistingName(dir.File("sub/name.dat")), dir.File("Sub/NAME.DAT"));
  EXPECT_EQ(ResolveExistingName(dir.File("Sub/NAME.DAT")), dir.File("Sub/NAME.DAT"));
  // Nothing matches: the name comes back as asked, for creating.
  EXPECT_EQ(ResolveExistingName(dir.File("sub/other.dat")), dir.File("sub/other.dat"));
}

// read_only follows the mode bits rather than an access check, so the 0444 case holds even for a
// user who could still write the file.
TEST(PlatformFileTest, StatReportsReadOnlyFromModeBits) {
  TempDir dir;
  WriteFileBytes(dir.File("a"), "abc");
  EXPECT_FALSE(StatPath(dir.File("a")).read_only);
  ASSERT_EQ(chmod(dir.File("a").c_str(), 0444), 0);
  PathInfo info = StatPath(dir.File("a"));
  EXPECT_TRUE(info.exists);
  EXPECT_TRUE(info.read_only);
  EXPECT_EQ(info.size, 3);
  EXPECT_FALSE(StatPath(dir.File("missing")).exists);
}

TEST(PlatformFileTest, CreateAlwaysRefusesReadOnlyFileAndEmptiesOthers) {
  TempDir dir;
  WriteFileBytes(dir.File("ro"), "keep");
  ASSERT_EQ(chmod(dir.File("ro").c_str(), 0444), 0);
  // A refused create leaves the old bytes in place. Only a writable file is emptied.
  EXPECT_EQ(CreateAlways(dir.File("ro")), -EACCES);
  EXPECT_EQ(ReadFileBytes(dir.File("ro")), "keep");

  WriteFileBytes(dir.File("rw"), "old bytes");
  int fd = CreateAlways(dir.File("rw"));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(DescriptorSize(fd), 0);
  CloseDescriptor(fd);
}

TEST(PlatformFileTest, PositionedTransfersAndTruncate) {
  TempDir dir;
  int fd = CreateAlways(dir.File("f"));
  ASSERT_GE(fd, 0);
  // Writing at offset 10 of an empty file grows it to 15 bytes, and the first 10 read back as
  // zeros.
  EXPECT_EQ(WriteAt(fd, "hello", 5, 10), 5);
  EXPECT_EQ(DescriptorSize(fd), 15);
  char buf[20] = {};
  // Twenty bytes asked at offset 8 of a 15-byte file give 15 - 8 = 7.
  EXPECT_EQ(ReadAt(fd, buf, 20, 8), 7);  // short only at the end
  EXPECT_EQ(std::string(buf, 7), std::string("\0\0hello", 7));
  EXPECT_EQ(Truncate(fd, 12), 0);
  EXPECT_EQ(DescriptorSize(fd), 12);
  EXPECT_EQ(SyncData(fd), 0);
  // A negative offset is refused with -EINVAL instead of being passed on.
  EXPECT_EQ(ReadAt(fd, buf, 1, -1), -EINVAL);
  CloseDescriptor(fd);
}

TEST(PlatformFileTest, RenameNeverReplacesATarget) {
  TempDir dir;
  WriteFileBytes(dir.File("a"), "A");
  WriteFileBytes(dir.File("b"), "B");
  // Unlike a plain POSIX rename, an existing target makes RenamePath fail and leaves both files as
  // they were.
  EXPECT_EQ(RenamePath(dir.File("a"), dir.File("b")), -EEXIST);
  EXPECT_EQ(ReadFileBytes(dir.File("b")), "B");
  EXPECT_EQ(RenamePath(dir.File("a"), dir.File("c")), 0);
  EXPECT_FALSE(PathExists(dir.File("a")));
  EXPECT_EQ(ReadFileBytes(dir.File("c")), "A");
  EXPECT_EQ(RenamePath(dir.File("missing"), dir.File("d")), -ENOENT);
  EXPECT_EQ(RemoveFile(dir.File("c")), 0);
  EXPECT_EQ(RemoveFile(dir.File("c")), -ENOENT);

  // A file in use (shared or exclusive) is not removed.
  for (const bool exclusive : {false, true}) {
    WriteFileBytes(dir.File("used"), "U");
    const int fd = OpenExisting(dir.File("used"), true, exclusive);
    ASSERT_GE(fd, 0);
    // Open under either sharing mode, the file cannot be removed. After the descriptor is closed,
    // the same call succeeds.
    EXPECT_EQ(RemoveFile(dir.File("used")), -EWOULDBLOCK);
    EXPECT_TRUE(PathExists(dir.File("used")));
    CloseDescriptor(fd);
    EXPECT_EQ(RemoveFile(dir.File("used")), 0);
  }
}

TEST(PlatformFileTest, RenameAcrossFileSystemsCopiesThenRemoves) {
  // The system answers the rename as it does between two file systems.
  TempDir dir;
  // Only rename fails, and it fails with EXDEV. RenamePath must then copy the file and remove the
  // source itself.
  quiram::testing::ScopedFileFault cross_device(
      [](FileCall call, const std::string&) { return call == FileCall::kRename ? EXDEV : 0; });
  std::string bytes(200000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  WriteFileBytes(dir.File("moved"), bytes);
  ASSERT_EQ(chmod(dir.File("moved").c_str(), 0640), 0);

  EXPECT_EQ(RenamePath(dir.File("moved"), dir.File("there")), 0);
  EXPECT_EQ(ReadFileBytes(dir.File("there")), bytes);
  EXPECT_FALSE(PathExists(dir.File("moved")));
  // The copy carries the source's permission bits, not the default for a new file.
  EXPECT_EQ(StatPath(dir.File("there")).mode & 0777, 0640u);

  // An existing target is not replaced by the copy.
  WriteFileBytes(dir.File("moved"), "new");
  // The copy path also refuses an existing target with -EEXIST, and both files keep their
  // contents.
  EXPECT_EQ(RenamePath(dir.File("moved"), dir.File("there")), -EEXIST);
  EXPECT_EQ(ReadFileBytes(dir.File("there")), bytes);
  EXPECT_EQ(ReadFileBytes(dir.File("moved")), "new");
}

TEST(PlatformFileTest, ASourceThatCannotBeRemovedAfterTheCopyTakesTheCopyBack) {
  TempDir dir;
  WriteFileBytes(dir.File("moved"), "bytes");
  // Rename gets EXDEV. Any other call on the source path gets EACCES, so the copy succeeds but the
  // source cannot be removed.
  quiram::testing::ScopedFileFault fault([&](FileCall call, const std::string& path) {
    if (call == FileCall::kRename) return EXDEV;
    return path == dir.File("moved") ? EACCES : 0;
  });
  // RenamePath reports the removal error, removes the copy it made, and keeps the source.
  EXPECT_EQ(RenamePath(dir.File("moved"), dir.File("there")), -EACCES);
  EXPECT_EQ(ReadFileBytes(dir.File("moved")), "bytes");
  EXPECT_FALSE(PathExists(dir.File("there")));
}

// A full disk and a directory that takes no new file, made by the faults
// that stand for them: each call answers the error, asked with the file's
// name, and nothing is written.
TEST(PlatformFileTest, FaultsOfCreatingWritingAndFreeSpaceNameTheirFile) {
  TempDir dir;
  WriteFileBytes(dir.File("open"), "before");
  const int fd = OpenExisting(dir.File("open"), false, false);
  ASSERT_GE(fd, 0);
  // Each kind of call gets its own error. All others pass through, so the descriptor opened before
  // the fault still works until its write.
  quiram::testing::ScopedFileFault full([](FileCall call, const std::string&) {
    switch (call) {
      case FileCall::kCreate:
        return EACCES;
      case FileCall::kWrite:
      case FileCall::kFreeSpace:
        return ENOSPC;
      default:
        return 0;
    }
  });
  EXPECT_EQ(CreateAlways(dir.File("new")), -EACCES);
  EXPECT_FALSE(PathExists(dir.File("new")));
  // The failing write leaves the file's earlier bytes unchanged, as the read after close shows.
  EXPECT_EQ(WriteAt(fd, "after", 5, 0), -ENOSPC);
  EXPECT_EQ(FreeSpace(dir.path()), -ENOSPC);
  CloseDescriptor(fd);
  EXPECT_EQ(ReadFileBytes(dir.File("open")), "before");
  // Paths lists, per kind of call, the paths that call was asked with: the file's name for create
  // and write, and the directory for free space.
  EXPECT_EQ(full.Paths(FileCall::kCreate), std::vector<std::string>{dir.File("new")});
  EXPECT_EQ(full.Paths(FileCall::kWrite), std::vector<std::string>{dir.File("open")});
  EXPECT_EQ(full.Paths(FileCall::kFreeSpace), std::vector<std::string>{dir.path()});
}

TEST(PlatformFileTest, AFileTakesAnOwnerAndAMode) {
  TempDir dir;
  WriteFileBytes(dir.File("f"), "x");
  EXPECT_GT(FreeSpace(dir.path()), 0);
  const PathInfo mine = StatPath(dir.File("f"));
  EXPECT_EQ(mine.owner, ::geteuid());
  EXPECT_EQ(SetOwnerAndMode(dir.File("f"), mine.owner, mine.group, 0640), 0);
  // The 07777 mask keeps the set-id and sticky bits too, so none of them may be set.
  EXPECT_EQ(StatPath(dir.File("f")).mode & 07777, 0640u);
  // Giving a file to another user needs root; CI runs as root, where this
  // case must run. The case below makes the same condition for every user.
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  const int fd = OpenExisting(dir.File("f"), false, false);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(SetDescriptorOwnerAndMode(fd, 4321, 4322, 0664), 0);
  CloseDescriptor(fd);
  const PathInfo given = StatPath(dir.File("f"));
  EXPECT_EQ(given.owner, 4321u);
  EXPECT_EQ(given.group, 4322u);
  EXPECT_EQ(given.mode & 07777, 0664u);
}

// An owners record stands in for the system's change of owner: what a path
// or a descriptor is given is what StatPath then answers for the file,
// under any of its names; the mode is set for real.
TEST(PlatformFileTest, AFileTakesARecordedOwnerAndAMode) {
  TempDir dir;
  WriteFileBytes(dir.File("f"), "x");
  WriteFileBytes(dir.File("g"), "y");
  const PathInfo mine = StatPath(dir.File("f"));
  // From here on, owner changes go to the record rather than the system, while modes still change
  // for real.
  quiram::testing::ScopedFileOwners owners;
  const int fd = OpenExisting(dir.File("f"), false, false);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(SetDescriptorOwnerAndMode(fd, 4321, 4322, 0664), 0);
  CloseDescriptor(fd);
  EXPECT_EQ(SetOwnerAndMode(dir.File("g"), 5432, 5433, 0600), 0);
  // The recorded owner follows the file through a rename, so StatPath answers it under the new
  // name.
  ASSERT_EQ(RenamePath(dir.File("f"), dir.File("moved")), 0);
  const PathInfo given = StatPath(dir.File("moved"));
  EXPECT_EQ(given.owner, 4321u);
  EXPECT_EQ(given.group, 4322u);
  EXPECT_EQ(given.mode & 07777, 0664u);
  const PathInfo other = StatPath(dir.File("g"));
  EXPECT_EQ(other.owner, 5432u);
  EXPECT_EQ(other.group, 5433u);
  EXPECT_EQ(other.mode & 07777, 0600u);
  WriteFileBytes(dir.File("new"), "z");
  // A file that was never given an owner reports its real one.
  EXPECT_EQ(StatPath(dir.File("new")).owner, mine.owner);
  EXPECT_EQ(SetOwnerAndMode(dir.File("missing"), 4321, 4322, 0600), -ENOENT);
}

TEST(PlatformFileTest, ListDirectoryMatchesWithoutRegardToCase) {
  TempDir dir;
  WriteFileBytes(dir.File("ONE.BRX"), "1");
  WriteFileBytes(dir.File("two.brx"), "22");
  WriteFileBytes(dir.File("three.dat"), "");
  std::filesystem::create_directory(dir.File("sub.brx"));
  // Matching ignores case and includes directories. Listing order is not assumed, so the entries
  // are sorted by name.
  std::vector<DirEntry> entries = ListDirectory(dir.path(), "*.brx");
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  ASSERT_EQ(entries.size(), 3u);
  // Byte order puts upper case first: "ONE.BRX" < "sub.brx" < "two.brx".
  EXPECT_EQ(entries[0].name, "ONE.BRX");
  EXPECT_EQ(entries[1].name, "sub.brx");
  EXPECT_TRUE(entries[1].directory);
  EXPECT_EQ(entries[2].name, "two.brx");
  EXPECT_EQ(entries[2].size, 2);
  int error = 0;
  // A missing directory gives an empty list and reports -ENOENT through the out-parameter.
  EXPECT_TRUE(ListDirectory(dir.File("missing"), "*", &error).empty());
  EXPECT_EQ(error, -ENOENT);
}

}  // namespace
}  // namespace quiram::platform
