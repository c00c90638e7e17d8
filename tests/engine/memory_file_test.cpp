// In-memory files: pages of 65,536 bytes, contents that outlive their
// handles, truncation, positions per handle and the region-lock rules.
#include <gtest/gtest.h>

#include <string>

#include "engine/base_file.h"
#include "engine/data_engine.h"
#include "engine/engine_file.h"
#include "engine/file_registry.h"
#include "tests/testing/error_code.h"

namespace quiram {
namespace {

using testing::CodeOf;

// Holds one TEngineFile per test. TearDown closes it and deletes its name because in-memory
// contents outlive their handles and would otherwise be left over for the next test.
class MemoryFileTest : public ::testing::Test {
 protected:
  void TearDown() override {
    file_.Close();
    DeleteFile(file_.FileName, true);
  }
  // InMemory is set before CreateNew, and the default name lies under "Memory/".
  TEngineFile& Created(const std::string& name = "Memory/t.dat") {
    file_.FileName = name;
    file_.InMemory = true;
    file_.CreateNew();
    return file_;
  }
  // Valid only after Created has run: it casts the handle's backing object so the test can read
  // Capacity.
  TMemoryFile& Object() { return static_cast<TMemoryFile&>(*file_.File); }

  TEngineFile file_;
};

// Byte i is (i * 31 + seed) & 0xff, so neighbouring bytes differ and a misplaced or zeroed run
// shows up; for seed 1 the bytes start 1, 32, 63.
std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) & 0xff);
  return s;
}

TEST_F(MemoryFileTest, OpeningANameThatWasNeverCreatedFails) {
  TEngineFile file;
  file.FileName = "Memory/none.dat";
  file.InMemory = true;
  // For a name that was never created, Open, Delete and Rename all fail with QUIRAM_OSENOENT
  // rather than making the file.
  EXPECT_EQ(CodeOf([&] { file.Open(); }), QUIRAM_OSENOENT);
  EXPECT_EQ(CodeOf([&] { file.Delete(); }), QUIRAM_OSENOENT);
  EXPECT_EQ(CodeOf([&] { file.Rename("Memory/x.dat"); }), QUIRAM_OSENOENT);
}

TEST_F(MemoryFileTest, KeepsItsBytesAfterTheLastHandleCloses) {
  TEngineFile& file = Created();
  // 70000 bytes need two 65,536-byte pages, so the reopen must bring back both of them.
  const std::string bytes = Pattern(70000, 1);
  file.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
  file.Close();
  EXPECT_TRUE(file.Exists());
  file.Open();
  std::string back(bytes.size(), '\0');
  file.Read(back.data(), static_cast<int64_t>(back.size()));
  EXPECT_EQ(back, bytes);
}

TEST_F(MemoryFileTest, ReadsAndWritesCrossPageBoundaries) {
  TEngineFile& file = Created();
  const std::string bytes = Pattern(40, 7);
  // Writing 40 bytes from 20 before the page end puts 20 bytes in each page, giving two pages of
  // capacity and a size of kPageSize + 20.
  file.Seek(kSeekBegin, TMemoryFile::kPageSize - 20);
  file.Write(bytes.data(), 40);
  EXPECT_EQ(Object().Capacity(), 2 * TMemoryFile::kPageSize);
  EXPECT_EQ(file.GetSize(), TMemoryFile::kPageSize + 20);
  std::string back(60, '\1');
  file.Seek(kSeekBegin, TMemoryFile::kPageSize - 40);
  // Asking for 100 bytes at kPageSize - 40 returns 60, the count that exists before the end of the
  // file.
  EXPECT_EQ(file.Read(back.data(), 100, true), 60);
  EXPECT_EQ(back, std::string(20, '\0') + bytes);  // the gap before the write reads as zeros
}

TEST_F(MemoryFileTest, TruncationGivesPagesBackOnlyAtZero) {
  TEngineFile& file = Created();
  const std::string bytes = Pattern(100000, 3);
  file.Write(bytes.data(), 100000);
  file.Seek(kSeekBegin, 10);
  // A zero-length write at position 10 truncates the file to 10 bytes, but the capacity stays at
  // two pages.
  file.Write(nullptr, 0);
  EXPECT_EQ(file.GetSize(), 10);
  EXPECT_EQ(Object().Capacity(), 2 * TMemoryFile::kPageSize);

  // Growing again past the truncated bytes shows zeros, never the old bytes.
  file.Seek(kSeekBegin, 50000);
  file.Write("x", 1);
  std::string back(50001, '\0');
  file.Seek(kSeekBegin, 0);
  file.Read(back.data(), 50001);
  // Bytes 10 to 49999 read as zeros even though they held pattern data before the truncation.
  EXPECT_EQ(back, bytes.substr(0, 10) + std::string(49990, '\0') + "x");

  file.Seek(kSeekBegin, 0);
  // Truncating to zero is the case that gives every page back.
  file.Write(nullptr, 0);
  EXPECT_EQ(file.GetSize(), 0);
  EXPECT_EQ(Object().Capacity(), 0);
}

TEST_F(MemoryFileTest, CreatingAgainEmptiesTheFile) {
  TEngineFile& file = Created();
  file.Write("abc", 3);
  file.Close();
  // CreateNew on a name that already exists empties it and drops its pages.
  file.CreateNew();
  EXPECT_EQ(file.GetSize(), 0);
  EXPECT_EQ(Object().Capacity(), 0);
}

TEST_F(MemoryFileTest, EachHandleHasItsOwnPosition) {
  TEngineFile& file = Created();
  file.Write("abcdef", 6);
  file.Close();
  file.Open();
  TEngineFile other;
  other.FileName = file.FileName;
  other.InMemory = true;
  other.Open();
  char c;
  file.Seek(kSeekBegin, 3);
  // The second handle starts at 0 even though the first handle was moved to 3.
  other.Read(&c, 1);
  EXPECT_EQ(c, 'a');
  file.Read(&c, 1);
  EXPECT_EQ(c, 'd');
  // A seek to before byte 0 returns -1 and leaves the position at 4, where reading 'd' left it.
  EXPECT_EQ(file.Seek(kSeekCurrent, -10), -1);
  EXPECT_EQ(file.Seek(kSeekCurrent, 0), 4);
}

TEST_F(MemoryFileTest, RegionLockRules) {
  TEngineFile& file = Created();
  ASSERT_TRUE(file.LockRegion(true, 100, 10));  // bytes 100..109
  struct Case {
    int64_t offset, length;
    bool granted;
  } cases[] = {
      {109, 1, false}, {90, 11, false}, {0, 1000, false}, {105, 2, false},
      {110, 1, true},  {99, 1, true},   {0, 0, false},    {-1, 2, false},
  };
  for (const Case& c : cases) {
    // Any overlap with bytes 100..109 is refused, while the adjacent bytes 110 and 99 are granted
    // and released at once. A zero length and a negative offset are both refused.
    EXPECT_EQ(file.LockRegion(true, c.offset, c.length), c.granted) << c.offset << "+" << c.length;
    if (c.granted) {
      EXPECT_TRUE(file.LockRegion(false, c.offset, c.length));
    }
  }
  // Unlocking needs the exact range that is held: 100 + 9 is refused and the whole lock stays in
  // place.
  EXPECT_FALSE(file.LockRegion(false, 100, 9));
  EXPECT_FALSE(file.LockRegion(true, 109, 1));  // still held
  EXPECT_TRUE(file.LockRegion(false, 100, 10));
  EXPECT_TRUE(file.LockRegion(true, 109, 1));
}

TEST_F(MemoryFileTest, TemporaryFileIsForgottenAtLastClose) {
  file_.FileName = "Memory/tmp.dat";
  file_.InMemory = true;
  file_.Temporary = true;
  file_.CreateNew();
  file_.Close();
  // A temporary in-memory file ceases to exist when its last handle closes.
  EXPECT_FALSE(file_.Exists());
}

}  // namespace
}  // namespace quiram
