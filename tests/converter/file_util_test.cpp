// DeleteMatchingFiles: what matches, what is skipped, where a bare name
// resolves, and the result. DeleteFileByPath: one file, by its exact name
// only.
#include "converter/file_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/platform_file.h"
#include "tests/testing/file_fault.h"
#include "tests/testing/temp_dir.h"

namespace quiram::converter {
namespace {

using platform::FileCall;
using testing::PathExists;
using testing::TempDir;
using testing::WriteFileBytes;

class DeleteMatchingFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override { std::filesystem::current_path(saved_); }

  TempDir dir_;
  std::filesystem::path saved_;
};

TEST_F(DeleteMatchingFilesTest, ABareNameDeletesThatFileInTheWorkingDirectory) {
  WriteFileBytes(dir_.File("NAME.DUP"), "x");  // found without regard to case
  WriteFileBytes(dir_.File("NAME.iup"), "x");
  EXPECT_TRUE(DeleteMatchingFiles("name.dup"));
  EXPECT_FALSE(PathExists(dir_.File("NAME.DUP")));
  EXPECT_TRUE(PathExists(dir_.File("NAME.iup")));
}

TEST_F(DeleteMatchingFilesTest, NothingMatchingGivesFalse) {
  EXPECT_FALSE(DeleteMatchingFiles("NAME.dup"));
  EXPECT_FALSE(DeleteMatchingFiles(dir_.File("nowhere/*.dup")));
}

TEST(DeleteFileByPathTest, DeletesOnlyTheFileOfThatName) {
  struct Case {
    const char* existing;  // "name/" is a directory
    const char* deleted;   // the name asked for
    bool result;
  };
  const Case cases[] = {
      {"A?.dup", "A?.dup", true},       {"AB.dup", "A?.dup", false},  // "?" is no wildcard
      {"x.dup", "*.dup", false},                                      // nor is "*"
      {"A?.DUP", "a?.dup", false},                                    // another project's file
      {"NAME.dup/", "NAME.dup", false}, {"OTHER.dup", "NAME.dup", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deleted);
    TempDir dir;
    std::string existing = c.existing;
    const bool directory = existing.back() == '/';
    if (directory) {
      existing.pop_back();
      std::filesystem::create_directory(dir.File(existing));
    } else {
      WriteFileBytes(dir.File(existing), "x");
    }
    EXPECT_EQ(DeleteFileByPath(dir.File(c.deleted)), c.result);
    EXPECT_EQ(PathExists(dir.File(existing)), !c.result);
  }
}

TEST(DeleteFileByPathTest, ARefusedDeleteGivesFalseAndLeavesTheFile) {
  TempDir dir;
  WriteFileBytes(dir.File("NAME.dup"), "x");
  testing::ScopedFileFault refused(
      [](FileCall call, const std::string&) { return call == FileCall::kUnlink ? EACCES : 0; });
  EXPECT_FALSE(DeleteFileByPath(dir.File("NAME.dup")));
  EXPECT_EQ(refused.Paths(FileCall::kUnlink), std::vector<std::string>{dir.File("NAME.dup")});
  EXPECT_TRUE(PathExists(dir.File("NAME.dup")));
}

TEST_F(DeleteMatchingFilesTest, OnlyDirectoriesMatchingGivesTrueAndDeletesNothing) {
  std::filesystem::create_directory(dir_.File("old.dup"));
  EXPECT_TRUE(DeleteMatchingFiles("*.dup"));
  EXPECT_TRUE(PathExists(dir_.File("old.dup")));
  // "*" also matches the directory's own "." and "..", which are skipped.
  std::filesystem::remove(dir_.File("old.dup"));
  EXPECT_TRUE(DeleteMatchingFiles("*"));
}

TEST_F(DeleteMatchingFilesTest, AWildcardWithADirectoryDeletesEveryFileAndNamesStartingWithADot) {
  std::filesystem::create_directory(dir_.File("sub"));
  for (const char* name : {"a.bak", ".hidden.bak", "b.BAK", "keep.txt"})
    WriteFileBytes(dir_.File(std::string("sub/") + name), "x");
  std::filesystem::current_path("/");
  EXPECT_TRUE(DeleteMatchingFiles(dir_.File("sub/*.bak")));
  EXPECT_FALSE(PathExists(dir_.File("sub/a.bak")));
  EXPECT_FALSE(PathExists(dir_.File("sub/.hidden.bak")));
  EXPECT_FALSE(PathExists(dir_.File("sub/b.BAK")));
  EXPECT_TRUE(PathExists(dir_.File("sub/keep.txt")));
  // A relative directory part resolves against the working directory too.
  std::filesystem::current_path(dir_.path());
  WriteFileBytes(dir_.File("sub/c.bak"), "x");
  EXPECT_TRUE(DeleteMatchingFiles("sub/C.BAK"));
  EXPECT_FALSE(PathExists(dir_.File("sub/c.bak")));
}

TEST_F(DeleteMatchingFilesTest, AFailedDeleteStopsTheRunAndGivesFalse) {
  std::filesystem::create_directory(dir_.File("ro"));
  WriteFileBytes(dir_.File("ro/a.dup"), "x");
  WriteFileBytes(dir_.File("ro/b.dup"), "x");
  WriteFileBytes(dir_.File("ro/c.dup"), "x");
  // The system refuses every delete (as a directory without write
  // permission does for anyone but root).
  testing::ScopedFileFault refused(
      [](FileCall call, const std::string&) { return call == FileCall::kUnlink ? EACCES : 0; });
  EXPECT_FALSE(DeleteMatchingFiles("ro/*.dup"));
  // The first refusal ended the run: no other file was tried.
  EXPECT_EQ(refused.Paths(FileCall::kUnlink).size(), 1u);
  for (const char* name : {"ro/a.dup", "ro/b.dup", "ro/c.dup"})
    EXPECT_TRUE(PathExists(dir_.File(name))) << name;
}

}  // namespace
}  // namespace quiram::converter
