// The engine's file registry: existence, temporary names, and the codes of
// create, open, close, rename and delete for disk and in-memory files.
#include "engine/file_registry.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/base_file.h"
#include "engine/data_engine.h"
#include "support/platform_thread.h"
#include "tests/testing/temp_dir.h"

namespace quiram {
namespace {

using testing::PathExists;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

// Registry calls report failure as a negated QUIRAM_OS code.
constexpr int32_t kNotFound = -static_cast<int32_t>(QUIRAM_OSENOENT);
constexpr int32_t kDenied = -static_cast<int32_t>(QUIRAM_OSEACCES);

// Returns a positive handle number or a negative code. On success, file receives the object.
int32_t Open(const std::string& name, bool in_memory, TBaseFile** file, bool exclusive = false) {
  bool read_only = false, by_attribute = false;
  return OpenFile(name, in_memory, false, false, exclusive, read_only, by_attribute, file);
}

// Lookups trim surrounding spaces and ignore case, so "  mem/table.dat " finds "Mem/Table.DAT".
// Find is called while holding the registry's lock.
TEST(FileRegistryTest, NamesCompareTrimmedAndWithoutRegardToCase) {
  TFileRegistry& memory = FileRegistry(true);
  TBaseFile* file = nullptr;
  ASSERT_GT(CreateFile("Mem/Table.DAT", true, false, false, &file), 0);
  {
    std::lock_guard guard(memory.Lock());
    EXPECT_EQ(memory.Find("  mem/table.dat "), file);
  }
  EXPECT_TRUE(FileExists("MEM/TABLE.dat", true));
  EXPECT_FALSE(FileExists("Mem/Table.DAT", false));  // the other registry
  // Handle 1 is the first handle of a newly created object.
  EXPECT_EQ(CloseFile(file, true, 1), 0);
  EXPECT_EQ(DeleteFile("mem/table.dat", true), 0);
  EXPECT_FALSE(FileExists("Mem/Table.DAT", true));
}

// A directory whose name looks like a file is not reported as existing, and opening it gives
// kDenied. Disk lookup also ignores case.
TEST(FileRegistryTest, DiskExistenceIgnoresDirectories) {
  TempDir dir;
  WriteFileBytes(dir.File("f.dat"), "");
  std::filesystem::create_directory(dir.File("d.dat"));
  EXPECT_TRUE(FileExists(dir.File("f.dat"), false));
  EXPECT_TRUE(FileExists(dir.File("F.DAT"), false));
  EXPECT_FALSE(FileExists(dir.File("d.dat"), false));
  EXPECT_FALSE(FileExists(dir.File("g.dat"), false));
  TBaseFile* file = nullptr;
  EXPECT_EQ(Open(dir.File("d.dat"), false, &file), kDenied);
}

// A temporary name is the directory, "/", the first five digits of the absolute thread id, a
// counter and the extension. For thread id 1234567 that is "123450.dat". The counter starts at 0
// and advances past any name already on disk or registered in memory. Spaces and a trailing slash
// around the directory are trimmed, and an empty directory gives a bare name.
TEST(FileRegistryTest, TemporaryNamesUseThreadDigitsAndSkipExistingNames) {
  TempDir dir;
  const std::string digits = std::to_string(std::llabs(platform::CurrentThreadId())).substr(0, 5);
  const std::string first = dir.path() + "/" + digits + "0.dat";
  EXPECT_EQ(MakeTempFileName(dir.path(), ".dat", false), first);
  EXPECT_EQ(MakeTempFileName(" " + dir.path() + "/ ", ".dat", false), first);
  WriteFileBytes(first, "");
  EXPECT_EQ(MakeTempFileName(dir.path(), ".dat", false), dir.path() + "/" + digits + "1.dat");
  EXPECT_EQ(MakeTempFileName("", ".idx", true), digits + "0.idx");

  TBaseFile* file = nullptr;
  ASSERT_GT(CreateFile("Temp/" + digits + "0.dat", true, false, false, &file), 0);
  EXPECT_EQ(MakeTempFileName("Temp", ".dat", true), "Temp/" + digits + "1.dat");
  CloseFile(file, true, file->Handles.front().Handle);
  DeleteFile("Temp/" + digits + "0.dat", true);
}

// Each failure, including a missing parent directory, gives kNotFound and registers nothing.
TEST(FileRegistryTest, OpenFailuresLeaveNothingRegistered) {
  TempDir dir;
  TBaseFile* file = nullptr;
  EXPECT_EQ(Open(dir.File("missing"), false, &file), kNotFound);
  EXPECT_EQ(Open("never-created", true, &file), kNotFound);
  EXPECT_EQ(CreateFile(dir.File("no/such/dir/x"), false, false, false, &file), kNotFound);
  EXPECT_EQ(FileRegistry(false).Count(), 0u);
}

// Handle numbers are never reused: 1 at creation, then 2 and 3 after reopening the same object.
TEST(FileRegistryTest, HandleNumbersGrowForTheLifeOfTheObject) {
  TBaseFile* file = nullptr;
  ASSERT_EQ(CreateFile("h.dat", true, false, false, &file), 1);
  CloseFile(file, true, 1);
  EXPECT_EQ(Open("h.dat", true, &file), 2);
  EXPECT_EQ(Open("h.dat", true, &file), 3);
  // OpenCount counts the handles currently open, here 2 and 3.
  EXPECT_EQ(file->OpenCount, 2);
  EXPECT_EQ(CloseFile(file, true, 2), 0);
  EXPECT_EQ(CloseFile(file, true, 2), 0);  // not open: nothing happens
  EXPECT_EQ(file->OpenCount, 1);
  EXPECT_EQ(CloseFile(file, true, 3), 0);
  EXPECT_EQ(CloseFile(file, true, 3), kNotFound);  // no handle left
  EXPECT_EQ(DeleteFile("h.dat", true), 0);
  EXPECT_EQ(CloseFile(file, true, 3), kNotFound);  // no longer registered
}

// The codes are the same on disk and in memory. An open file cannot be renamed, deleted or used as
// a rename target, and a name that is gone gives kNotFound.
TEST(FileRegistryTest, RenameAndDeleteCodes) {
  for (bool in_memory : {false, true}) {
    SCOPED_TRACE(in_memory ? "in memory" : "on disk");
    TempDir dir;
    const std::string a = dir.File("a.dat"), b = dir.File("b.dat"), c = dir.File("c.dat");
    TBaseFile* fa = nullptr;
    TBaseFile* fb = nullptr;
    ASSERT_GT(CreateFile(a, in_memory, false, false, &fa), 0);
    ASSERT_GT(CreateFile(b, in_memory, false, false, &fb), 0);
    // Saved so b can be closed at the end of the loop body.
    int32_t hb = fb->Handles.front().Handle;

    EXPECT_EQ(RenameFile(a, in_memory, c), kDenied);  // a is open
    EXPECT_EQ(DeleteFile(a, in_memory), kDenied);
    CloseFile(fa, in_memory, fa->Handles.front().Handle);
    EXPECT_EQ(RenameFile(a, in_memory, b), kDenied);  // b is open
    EXPECT_EQ(RenameFile(a, in_memory, c), 0);
    EXPECT_TRUE(FileExists(c, in_memory));
    EXPECT_FALSE(FileExists(a, in_memory));
    // c is registered in memory; on disk it exists and is never replaced.
    EXPECT_EQ(RenameFile(a, in_memory, c),
              in_memory ? kDenied : -static_cast<int32_t>(QUIRAM_OSUNKNOWN));
    EXPECT_EQ(DeleteFile(c, in_memory), 0);
    EXPECT_FALSE(FileExists(c, in_memory));
    EXPECT_EQ(DeleteFile(c, in_memory), kNotFound);
    EXPECT_EQ(RenameFile(a, in_memory, c), kNotFound);
    CloseFile(fb, in_memory, hb);
    // Closed in-memory files stay registered, so b is deleted by name.
    if (in_memory) DeleteFile(b, true);
  }
}

// Renaming onto an existing file gives QUIRAM_OSUNKNOWN and leaves its contents. Both names are
// matched without regard to case.
TEST(FileRegistryTest, DiskRenameNeverReplacesAnExistingFile) {
  TempDir dir;
  WriteFileBytes(dir.File("old.dat"), "old");
  WriteFileBytes(dir.File("NAME.DUP"), "backup");
  EXPECT_EQ(RenameFile(dir.File("old.dat"), false, dir.File("name.dup")),
            -static_cast<int32_t>(QUIRAM_OSUNKNOWN));
  EXPECT_EQ(ReadFileBytes(dir.File("NAME.DUP")), "backup");
  EXPECT_EQ(DeleteFile(dir.File("name.dup"), false), 0);  // found without regard to case
  EXPECT_EQ(RenameFile(dir.File("OLD.DAT"), false, dir.File("name.dup")), 0);
  EXPECT_EQ(ReadFileBytes(dir.File("name.dup")), "old");
}

// Stop closes every registered file in both registries and deletes t.tmp, created with the third
// argument true, while k.dat stays on disk. Start is called afterwards so later tests get a
// running engine.
TEST(FileRegistryTest, FreeAllClosesEverythingAndDeletesTemporaryFiles) {
  TDataEngine& engine = Engine();
  TempDir dir;
  TBaseFile* file = nullptr;
  ASSERT_GT(CreateFile(dir.File("t.tmp"), false, true, false, &file), 0);
  ASSERT_GT(CreateFile(dir.File("k.dat"), false, false, false, &file), 0);
  ASSERT_GT(CreateFile("mem.dat", true, false, false, &file), 0);
  engine.Stop();
  EXPECT_EQ(FileRegistry(false).Count(), 0u);
  EXPECT_EQ(FileRegistry(true).Count(), 0u);
  EXPECT_FALSE(PathExists(dir.File("t.tmp")));
  EXPECT_TRUE(PathExists(dir.File("k.dat")));
  engine.Start();
}

}  // namespace
}  // namespace quiram
