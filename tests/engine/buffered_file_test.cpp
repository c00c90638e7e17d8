// The element cache of page-buffered files, over a small element file kind:
// a 16-byte header (change counter, next element number) followed by
// fixed-size elements.

#include "engine/buffered_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/data_engine.h"
#include "support/coding.h"
#include "tests/testing/error_code.h"
#include "tests/testing/file_fault.h"
#include "tests/testing/temp_dir.h"

namespace quiram {
namespace {

using testing::CodeOf;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

// Element n begins at kHeaderSize + (n - 1) * element size. With the default 32-byte elements,
// element 3 begins at 16 + 2 * 32 = 80. The helpers and tests that edit the file image by hand use
// the same formula.
constexpr int64_t kHeaderSize = 16;

// A shared table as far as its files see it.
class FakeTable : public TBufferedFileOwner {
 public:
  std::string TableName() const override { return "items"; }
  std::string DatabaseName() const override { return "/db"; }
  bool InTransaction() const override { return in_transaction; }
  bool Changed() const override { return changed; }
  // Only ever sets the flag; nothing in the file clears it, so tests that need a clean table set
  // `changed` back by hand.
  void MarkChanged() override { changed = true; }
  bool StrictChangeDetection() const override { return strict; }
  bool ForceBufferFlush() const override { return force_flush; }

  // Plain fields that tests flip directly to steer the file between calls. One FakeTable is shared
  // by every file a test opens, so the flags carry over from one file to the next.
  bool in_transaction = false;
  bool changed = false;
  bool strict = false;
  bool force_flush = false;
};

// A cursor that proposes a fixed read-ahead and can report a change by
// another user (dropping the caches as the shared table would).
class ScriptedCursor : public TCacheCursor {
 public:
  // Counts every call, so a test can check that the cache asks only at a miss. When a change is
  // scripted, on_change runs before true is returned, letting the test drop the caches first.
  bool TableChangedByOtherUser() override {
    ++change_checks;
    if (!other_user_changed) return false;
    if (on_change) on_change();
    return true;
  }
  // Ignores the element number and direction and returns the fixed proposal clipped to the limit.
  // For example, a proposal of 400 under a limit of 341 gives 341.
  uint32_t ConsecutiveElements(uint32_t, int, uint32_t limit) override {
    return std::min(proposal, limit);
  }

  // With the default of 1, a cursor asks for the wanted element alone.
  uint32_t proposal = 1;
  bool other_user_changed = false;
  std::function<void()> on_change;
  int change_checks = 0;
};

struct ElementFileShape {
  uint32_t element_size = 32;
  // Cache limits; 0 takes the engine's data-buffer settings.
  uint32_t memory_limit = 0;
  uint32_t count_limit = 0;
  // Freed buffers kept for reuse (0 frees them). The number of buffers scanned among the most
  // recent. How far the limit grows when no buffer can be evicted: a limit of 1 with step 4
  // becomes 5.
  uint32_t pool_capacity = 8;
  uint32_t recent_scan = 4;
  uint32_t grow_step = 4;
  // CheckCanGrow refuses an append once ElementCount() reaches this.
  uint32_t max_elements = 1000000;
  // Largest read in elements; 0: half the cache, as the data file's.
  uint32_t read_ahead_cap = 0;
  // When set, each element is enciphered as one buffer in the file, as
  // records and pages of an encrypted table are.
  uint8_t* cipher = nullptr;
};

// An element enciphered in its file image under the engine's cipher.
class CipheredElement : public TBuffer {
 public:
  // The cipher context is borrowed, not copied, so it must outlive the file and every buffer it
  // creates.
  CipheredElement(TBufferedFile& file, uint8_t* context) : TBuffer(file), context_(context) {}
  // Deciphers a copy of the DataSize() image bytes and hands the plain text to the base class. The
  // caller's image is left as the file holds it.
  void LoadImage(const uint8_t* image) override {
    std::vector<uint8_t> plain(image, image + DataSize());
    Engine().DecryptBuffer(context_, plain.data(), plain.size());
    TBuffer::LoadImage(plain.data());
  }
  // The base class writes the plain bytes into the image, which is then enciphered in place. The
  // file ends up holding cipher text while the cache keeps plain text.
  void StoreImage(uint8_t* image) override {
    TBuffer::StoreImage(image);
    Engine().EncryptBuffer(context_, image, DataSize());
  }

 private:
  uint8_t* context_;
};

// The element file kind of these tests; its read-ahead asks the cursor, as
// the data file does.
class ElementFile : public TBufferedFile {
 public:
  // The shape is copied, so a test can change its own ElementFileShape afterwards without touching
  // the file.
  ElementFile(FakeTable* table, const ElementFileShape& shape) : TBufferedFile(table), s_(shape) {}
  // Closing here lets each test's file close when its unique_ptr or scope ends. Tests reset the
  // file before OpenFile rewrites the same path.
  ~ElementFile() override { Close(); }

  // An empty file has next_element_ 1, that is, zero elements. The header is forced out because
  // header_modified_ is still false at this point.
  void CreateNew() override {
    TBufferedFile::CreateNew();
    change_count_ = 0;
    next_element_ = 1;
    WriteHeader(true);
    ResetStatistics();
  }
  // The header is read after the base Open. The statistics are then reset, so DiskReads and
  // BytesRead start at zero for the test's expectations.
  void Open() override {
    TBufferedFile::Open();
    ReadHeader();
    ResetStatistics();
  }

  // Chooses the ciphered buffer kind only when the shape carries a cipher context.
  std::unique_ptr<TBuffer> NewBuffer() override {
    if (s_.cipher != nullptr) return std::make_unique<CipheredElement>(*this, s_.cipher);
    return std::make_unique<TBuffer>(*this);
  }
  // RaiseTableError attaches the table's name; ErrorsNameTheTable shows this for a read error.
  [[noreturn]] void RaiseCorrupt() override { RaiseTableError(QUIRAM_FILECORRUPT); }
  // With max_elements 3 and three elements, asking for element 4 raises QUIRAM_TABLEFULL instead
  // of appending.
  void CheckCanGrow() override {
    if (ElementCount() >= s_.max_elements) RaiseTableError(QUIRAM_TABLEFULL);
  }
  // An append advances the next element number and marks the header dirty, but leaves the change
  // counter alone.
  void ElementAppended() override {
    ++next_element_;
    header_modified_ = true;
  }
  // A zero limit in the shape falls back to the engine's data-buffer settings, which SetUp
  // restores for each test. For 48-byte elements at 32768 bytes and 8192 buffers, the tests expect
  // 682, which is 32768 / 48 rounded down.
  uint32_t MaxBuffers() override {
    const uint32_t memory = s_.memory_limit ? s_.memory_limit : Engine().MaxTableDataBufferSize();
    const uint32_t count = s_.count_limit ? s_.count_limit : Engine().MaxTableDataBufferCount();
    return CacheLimitFor(memory, count, ElementSize());
  }
  // Half the cache, but never less than one element. A limit of 682 gives 341, and a limit of 1
  // gives max(1, 0) = 1.
  uint32_t ReadAheadCap() override {
    return s_.read_ahead_cap ? s_.read_ahead_cap : std::max<uint32_t>(1, MaxBuffers() / 2);
  }
  uint32_t ElementSize() override { return s_.element_size; }
  // Buffer allocations are rounded up to multiples of 64: 32 bytes take 64, and 100 bytes take
  // 128.
  uint32_t AllocationGranule() override { return 64; }
  int64_t DataOffset() override { return kHeaderSize; }
  // The header stores the next element number, so the count is one less: a stored 21 means 20
  // elements.
  uint32_t ElementCount() override { return next_element_ - 1; }
  int32_t ChangeCount() override { return change_count_; }
  uint32_t PoolCapacity() override { return s_.pool_capacity; }
  uint32_t RecentScan() override { return s_.recent_scan; }
  uint32_t GrowStep() override { return s_.grow_step; }
  // Without a cursor this kind asks for the wanted element only. Otherwise the cursor's answer is
  // clipped again at ReadAheadLimit(), so a cursor returning too much cannot widen the read.
  uint32_t ReadAheadCount(TCacheCursor* cursor, int direction, uint32_t n) override {
    if (cursor == nullptr) return 1;
    return std::min(cursor->ConsecutiveElements(n, direction, ReadAheadLimit()), ReadAheadLimit());
  }
  // Both fields are little-endian 32-bit: the change counter is at byte 0 and the next element
  // number at byte 4. Bytes 8 to 15 are not read. The read is done under the engine file lock.
  void ReadHeader() override {
    uint8_t header[kHeaderSize];
    TEngineFileLock lock(*this);
    Seek(kSeekBegin, 0);
    Read(header, kHeaderSize);
    change_count_ = static_cast<int32_t>(DecodeFixed32LE(header));
    next_element_ = DecodeFixed32LE(header + 4);
    header_modified_ = false;
  }
  // Returns false without touching the file when the header is clean and not forced. Otherwise all
  // 16 bytes are written, the unused upper eight as zeros.
  bool WriteHeader(bool force) override {
    if (!header_modified_ && !force) return false;
    uint8_t header[kHeaderSize] = {};
    EncodeFixed32LE(header, static_cast<uint32_t>(change_count_));
    EncodeFixed32LE(header + 4, next_element_);
    {
      TEngineFileLock lock(*this);
      Seek(kSeekBegin, 0);
      Write(header, kHeaderSize);
    }
    header_modified_ = false;
    // Runs after the lock scope has closed. The table is marked changed only once the header is on
    // disk.
    MarkTableChanged();
    return true;
  }
  // A header change bumps the counter that ChangeCount() reports and marks the table changed
  // immediately, even though the header is written later by WriteHeader.
  void MarkHeaderChanged() override {
    ++change_count_;
    header_modified_ = true;
    MarkTableChanged();
  }
  // These three are stubs: no structure check, every verification passes, and the header never
  // reports a change by another user.
  void CheckStructure() override {}
  bool VerifyElements(TCacheCursor*, bool) override { return true; }
  bool HeaderChanged() override { return false; }

  // Sets the in-memory count only; the file keeps its old header until WriteHeader runs. Tests use
  // it to fake appended elements, or to reset to zero after Empty.
  void SetElementCount(uint32_t count) { next_element_ = count + 1; }

 private:
  ElementFileShape s_;
  int32_t change_count_ = 0;
  uint32_t next_element_ = 1;
  bool header_modified_ = false;
};

// Element i's bytes in the fixtures: every byte is `fill`, the first is i.
std::string ElementBytes(uint32_t i, uint32_t size, uint8_t fill) {
  std::string bytes(size, static_cast<char>(fill));
  // The static_cast keeps only the low byte, so element 300 starts with byte 44 (300 - 256). Tests
  // with more than 255 elements still get distinct neighbours.
  bytes[0] = static_cast<char>(i);
  return bytes;
}

// A header plus `count` elements, element i filled with byte i.
void WriteElementFile(const std::string& path, uint32_t count, uint32_t size) {
  std::string bytes(kHeaderSize, '\0');
  // The change counter stays zero; the next element number goes at offset 4. Twenty elements store
  // 21.
  EncodeFixed32LE(reinterpret_cast<uint8_t*>(bytes.data()) + 4, count + 1);
  for (uint32_t i = 1; i <= count; ++i) bytes += ElementBytes(i, size, static_cast<uint8_t>(i));
  WriteFileBytes(path, bytes);
}

std::string StoredElement(const std::string& path, uint32_t i, uint32_t size) {
  const std::string bytes = ReadFileBytes(path);
  // size_t{i - 1} widens before the multiplication, so large element sizes cannot overflow 32
  // bits.
  const size_t offset = kHeaderSize + size_t{i - 1} * size;
  // An element that starts past the end comes back empty; one cut short by the file end comes back
  // shorter than `size`.
  if (offset >= bytes.size()) return {};
  return bytes.substr(offset, size);
}

std::string Contents(const TBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.DataSize());
}

void Modify(TBuffer& buffer, const std::string& bytes) {
  // ASSERT_EQ inside a void helper returns only from the helper; the calling test carries on.
  ASSERT_EQ(bytes.size(), buffer.DataSize());
  buffer.Modify(reinterpret_cast<const uint8_t*>(bytes.data()));
}

// An element as a caller that names no cursor asks for it.
PinnedElement Pin(ElementFile& file, uint32_t n) {
  // Always passes the fixed arguments of a plain lookup: no cursor, kDirectionNone and false.
  return file.PinElement(nullptr, 0, kDirectionNone, false, n);
}

uint8_t OwnFill(uint32_t n) {
  return static_cast<uint8_t>(n);
}

// Pins elements `first` to `last` one after the other without a cursor, as a
// walk front to back does, and compares each with ElementBytes(n, size,
// fill(n)); the default fill is the one WriteElementFile gives.
::testing::AssertionResult ReadsAsWritten(ElementFile& file, uint32_t first, uint32_t last,
                                          uint8_t (*fill)(uint32_t) = OwnFill) {
  // Each pinned element is released at the end of its own comparison, so the walk leaves nothing
  // pinned and everything evictable. It stops at the first mismatch.
  for (uint32_t n = first; n <= last; ++n) {
    if (Contents(*Pin(file, n)) != ElementBytes(n, file.ElementSize(), fill(n)))
      return ::testing::AssertionFailure() << "element " << n << " reads otherwise";
  }
  return ::testing::AssertionSuccess();
}

class BufferedFileTest : public ::testing::Test {
 protected:
  // Restores the engine's data-buffer limits, which MaxBuffers falls back to when a shape leaves
  // its limits at zero.
  void SetUp() override { Engine().ResetSettings(); }

  // Opens an element file of `count` elements (element i filled with i).
  std::unique_ptr<ElementFile> OpenFile(uint32_t count, const ElementFileShape& shape = {}) {
    // Rewrites path_ on every call, so any earlier file on the same path must already be closed.
    WriteElementFile(path_, count, shape.element_size);
    auto file = std::make_unique<ElementFile>(&table_, shape);
    file->FileName = path_;
    file->Open();
    return file;
  }

  TempDir dir_;
  // dir_ is declared before path_ and so is constructed first, which makes dir_.File usable in
  // this initializer.
  std::string path_ = dir_.File("items.dat");
  // Shared by every file the test opens; flags set by one case stay set for the next.
  FakeTable table_;
};

// ---- The cache examples ----------------------------------------------------------

TEST_F(BufferedFileTest, ReadAheadOfTenRefreshesCleanBuffersAndKeepsModifiedOnes) {
  auto file = OpenFile(20);
  const uint32_t e = file->ElementSize();
  TBuffer* seven = nullptr;
  TBuffer* eight = nullptr;
  {
    // Both pins end with the block, leaving 7 clean and 8 modified but unpinned. The raw pointers
    // are kept to check later that read-ahead reuses the same buffer objects.
    PinnedElement p7 = file->PinElement(nullptr, 0, kDirectionNone, false, 7);
    PinnedElement p8 = file->PinElement(nullptr, 0, kDirectionNone, false, 8);
    seven = p7.get();
    eight = p8.get();
    Modify(*p8, ElementBytes(8, e, 0xEE));
  }
  // Another user rewrites slots 7 and 8 on disk.
  std::string bytes = ReadFileBytes(path_);
  // Slot n lies at kHeaderSize + (n - 1) * e, so slots 7 and 8 sit at offsets 6e and 7e after the
  // header.
  bytes.replace(kHeaderSize + 6 * e, e, ElementBytes(7, e, 0x77));
  bytes.replace(kHeaderSize + 7 * e, e, ElementBytes(8, e, 0x88));
  WriteFileBytes(path_, bytes);

  // Only the cursor pins that follow are counted.
  file->ResetStatistics();
  ScriptedCursor cursor;
  cursor.proposal = 10;
  // A proposal of 10 from element 5 reads 5 to 14 in one disk read, even though 7 and 8 are
  // already cached. The test expects clean 7 to take the new disk bytes and modified 8 to keep its
  // change.
  PinnedElement five = file->PinElement(&cursor, 0, kDirectionForward, true, 5);
  ASSERT_TRUE(five);
  EXPECT_EQ(file->DiskReads(), 1u);
  EXPECT_EQ(file->Misses(), 1u);
  EXPECT_EQ(file->BytesRead(), int64_t{10} * e);
  for (uint32_t i = 5; i <= 14; ++i) EXPECT_TRUE(file->IsCached(i)) << i;
  EXPECT_FALSE(file->IsCached(15));

  PinnedElement p7 = file->PinElement(&cursor, 0, kDirectionForward, true, 7);
  PinnedElement p8 = file->PinElement(&cursor, 0, kDirectionForward, true, 8);
  EXPECT_EQ(p7.get(), seven);
  EXPECT_EQ(p8.get(), eight);
  EXPECT_EQ(Contents(*p7), ElementBytes(7, e, 0x77));  // refreshed
  EXPECT_EQ(Contents(*p8), ElementBytes(8, e, 0xEE));  // kept
  EXPECT_TRUE(p8->Modified());
  for (uint32_t i = 9; i <= 14; ++i) {
    PinnedElement p = file->PinElement(&cursor, 0, kDirectionForward, true, i);
    EXPECT_EQ(Contents(*p), ElementBytes(i, e, static_cast<uint8_t>(i)));
  }
  EXPECT_EQ(file->DiskReads(), 1u);
  // Elements 7 and 8, then 9 to 14: 2 + 6 = 8 hits, with the single miss at element 5.
  EXPECT_EQ(file->Hits(), 8u);
  EXPECT_EQ(cursor.change_checks, 1);  // asked at the one miss only
  EXPECT_EQ(file->CheckCacheInvariants(), "");
}

TEST_F(BufferedFileTest, BackwardReadAheadEndsAtTheWantedElementAndStopsAtElementOne) {
  auto file = OpenFile(20);
  const uint32_t e = file->ElementSize();
  ScriptedCursor cursor;
  cursor.proposal = 5;
  // Backward, the read ends at the wanted element: from 20 with a proposal of 5, elements 16 to
  // 20.
  PinnedElement last = file->PinElement(&cursor, 0, kDirectionBackward, true, 20);
  EXPECT_EQ(file->BytesRead(), int64_t{5} * e);
  for (uint32_t i = 16; i <= 20; ++i) EXPECT_TRUE(file->IsCached(i)) << i;
  EXPECT_FALSE(file->IsCached(15));

  cursor.proposal = 10;
  // A proposal of 10 backward from 3 would reach element -6. The read stops at element 1, so 3
  // elements are read and the total is 5 + 3 = 8 element sizes.
  PinnedElement third = file->PinElement(&cursor, 0, kDirectionBackward, true, 3);
  EXPECT_EQ(file->DiskReads(), 2u);
  EXPECT_EQ(file->BytesRead(), int64_t{8} * e);  // elements 1 to 3, nothing of the header
  EXPECT_EQ(Contents(*third), ElementBytes(3, e, 3));
  // Element 1 came in with the previous read, so no third disk read happens.
  PinnedElement first = file->PinElement(&cursor, 0, kDirectionBackward, true, 1);
  EXPECT_EQ(Contents(*first), ElementBytes(1, e, 1));
  EXPECT_EQ(file->DiskReads(), 2u);
}

TEST_F(BufferedFileTest, FlushWritesEachRunOfConsecutiveElementsOnce) {
  auto file = OpenFile(12);
  const uint32_t e = file->ElementSize();
  // Modified in the order 9, 3, 5, 4. The flush finds two runs, 3 to 5 and 9, whatever the order
  // of changes.
  for (uint32_t i : {9u, 3u, 5u, 4u}) {
    PinnedElement p = file->PinElement(nullptr, 0, kDirectionNone, false, i);
    Modify(*p, ElementBytes(i, e, 0xA0));
  }
  EXPECT_TRUE(file->FlushModified());
  EXPECT_EQ(file->DiskWrites(), 2u);
  EXPECT_TRUE(table_.changed);
  for (uint32_t i = 1; i <= 12; ++i) {
    const uint8_t fill = (i == 3 || i == 4 || i == 5 || i == 9) ? 0xA0 : static_cast<uint8_t>(i);
    EXPECT_EQ(StoredElement(path_, i, e), ElementBytes(i, e, fill)) << i;
  }
  // A second flush with nothing modified returns false and writes nothing.
  EXPECT_FALSE(file->FlushModified());
  EXPECT_EQ(file->DiskWrites(), 2u);
}

TEST_F(BufferedFileTest, FlushLeavesPinnedBuffersModified) {
  auto file = OpenFile(4);
  const uint32_t e = file->ElementSize();
  PinnedElement held = file->PinElement(nullptr, 0, kDirectionNone, false, 2);
  Modify(*held, ElementBytes(2, e, 0xB0));
  // The only modified buffer is pinned, so the flush skips it and reports that nothing was
  // written.
  EXPECT_FALSE(file->FlushModified());
  EXPECT_TRUE(held->Modified());
  held.Release();
  EXPECT_TRUE(file->FlushModified());
  EXPECT_EQ(StoredElement(path_, 2, e), ElementBytes(2, e, 0xB0));
}

TEST_F(BufferedFileTest, FortyEightByteRecordsCache682AndReadAheadAtMost341) {
  ElementFileShape shape;
  shape.element_size = 48;  // engine defaults: 32768 bytes, 8192 buffers
  auto file = OpenFile(800, shape);
  // 32768 / 48 = 682 elements, and half of that, 341, is the largest read.
  EXPECT_EQ(file->CacheLimit(), 682u);
  EXPECT_EQ(file->ReadAheadLimit(), 341u);

  ScriptedCursor cursor;
  cursor.proposal = 400;
  // The cursor's 400 is clipped to 341, giving one read of 341 * 48 bytes.
  PinnedElement first = file->PinElement(&cursor, 0, kDirectionForward, true, 1);
  EXPECT_EQ(file->DiskReads(), 1u);
  EXPECT_EQ(file->BytesRead(), 341 * 48);
  first.Release();

  for (uint32_t i = 1; i <= 800; ++i) {
    PinnedElement p = file->PinElement(&cursor, 0, kDirectionForward, true, i);
    ASSERT_EQ(Contents(*p), ElementBytes(i, 48, static_cast<uint8_t>(i)));
  }
  EXPECT_EQ(file->CachedCount(), 682u);
  EXPECT_EQ(file->CacheLimit(), 682u);
  // Each read stops at 341 elements. Once the cache holds 682, the last read brings in 683 to 800
  // by evicting earlier elements.
  EXPECT_EQ(file->DiskReads(), 3u);  // 1-341, 342-682, 683-800
  EXPECT_EQ(file->CheckCacheInvariants(), "");
}

TEST_F(BufferedFileTest, CacheGrowsByGrowStepWhenTheOnlyBufferIsPinned) {
  ElementFileShape shape;
  shape.count_limit = 1;
  shape.grow_step = 4;
  auto file = OpenFile(5, shape);
  ASSERT_EQ(file->CacheLimit(), 1u);
  PinnedElement one = file->PinElement(nullptr, 0, kDirectionNone, false, 1);
  // Element 1 is pinned and is the only cached buffer, so nothing can be evicted. The limit grows
  // by the grow step, from 1 to 5, instead.
  PinnedElement two = file->PinElement(nullptr, 0, kDirectionNone, false, 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(file->CacheLimit(), 5u);
  EXPECT_EQ(file->CachedCount(), 2u);
  EXPECT_EQ(Contents(*one), ElementBytes(1, 32, 1));
  EXPECT_EQ(Contents(*two), ElementBytes(2, 32, 2));
}

TEST_F(BufferedFileTest, ModifiedBufferIsWrittenBeforeEvictionButKeptInsideATransaction) {
  ElementFileShape shape;
  shape.count_limit = 1;
  shape.grow_step = 4;
  const uint32_t e = shape.element_size;
  auto file = OpenFile(5, shape);

  // The temporary pin ends with the statement, leaving element 1 modified and unpinned.
  Modify(*file->PinElement(nullptr, 0, kDirectionNone, false, 1), ElementBytes(1, e, 0xC1));
  // With a limit of 1, making room for element 2 writes element 1 first and then evicts it. That
  // is the single disk write expected here, and the limit stays at 1.
  file->PinElement(nullptr, 0, kDirectionNone, false, 2);
  EXPECT_EQ(file->DiskWrites(), 1u);
  EXPECT_EQ(StoredElement(path_, 1, e), ElementBytes(1, e, 0xC1));
  EXPECT_FALSE(file->IsCached(1));
  EXPECT_EQ(file->CacheLimit(), 1u);

  // Inside a transaction the changes to 3 and 4 must not reach the file. The cache grows to 5
  // rather than write them.
  table_.in_transaction = true;
  const std::string before = ReadFileBytes(path_);
  Modify(*file->PinElement(nullptr, 0, kDirectionNone, false, 3), ElementBytes(3, e, 0xC3));
  Modify(*file->PinElement(nullptr, 0, kDirectionNone, false, 4), ElementBytes(4, e, 0xC4));
  EXPECT_EQ(file->DiskWrites(), 1u);
  EXPECT_EQ(ReadFileBytes(path_), before);
  EXPECT_TRUE(file->IsCached(3));
  EXPECT_TRUE(file->IsCached(4));
  EXPECT_EQ(file->CacheLimit(), 5u);

  // After the transaction the changes are written and Trim shrinks the cache.
  table_.in_transaction = false;
  EXPECT_TRUE(file->FlushModified());
  // After the flush every buffer is clean and unpinned, so Trim can cut the cache back to the
  // limit of 1.
  file->Trim();
  EXPECT_EQ(file->CachedCount(), 1u);
  EXPECT_EQ(file->CacheLimit(), 1u);
  EXPECT_EQ(StoredElement(path_, 3, e), ElementBytes(3, e, 0xC3));
  EXPECT_EQ(StoredElement(path_, 4, e), ElementBytes(4, e, 0xC4));
  EXPECT_EQ(file->CheckCacheInvariants(), "");
}

TEST_F(BufferedFileTest, TrimNeverEvictsPinnedBuffers) {
  ElementFileShape shape;
  shape.count_limit = 2;
  auto file = OpenFile(6, shape);
  table_.in_transaction = true;
  std::vector<PinnedElement> pins;
  // All four stay pinned in the vector. The cache must grow past its limit of 2 to hold them.
  for (uint32_t i = 1; i <= 4; ++i) pins.push_back(file->PinElement(nullptr, 0, 0, false, i));
  table_.in_transaction = false;
  ASSERT_EQ(file->CachedCount(), 4u);
  // Trim shrinks only as far as the pinned buffers allow: 4 while all are held, back to 2 once the
  // pins are cleared.
  file->Trim();
  EXPECT_EQ(file->CachedCount(), 4u);
  EXPECT_EQ(file->CacheLimit(), 4u);
  pins.clear();
  file->Trim();
  EXPECT_EQ(file->CachedCount(), 2u);
  EXPECT_EQ(file->CacheLimit(), 2u);
}

TEST_F(BufferedFileTest, ReadAheadNeverEvictsTheElementsItIsLoading) {
  ElementFileShape shape;
  // Half of 6 gives a read-ahead of at most 3.
  shape.count_limit = 6;  // reads ahead at most 3
  shape.grow_step = 1;
  const uint32_t e = shape.element_size;
  auto file = OpenFile(12, shape);
  // Inside a transaction the full cache holds only changes it must keep.
  table_.in_transaction = true;
  // Six modified buffers inside a transaction fill the cache with buffers that can be neither
  // written nor evicted.
  for (uint32_t i : {1u, 2u, 3u, 4u, 11u, 12u}) {
    Modify(*file->PinElement(nullptr, 0, kDirectionNone, false, i), ElementBytes(i, e, 0xE0));
  }
  ASSERT_EQ(file->CacheLimit(), 6u);

  ScriptedCursor cursor;
  cursor.proposal = 3;
  // A read of 6 to 8 must not evict its own elements, so the limit grows by step 1 for each
  // element read, 6 + 3 = 9, with no write.
  PinnedElement six = file->PinElement(&cursor, 0, kDirectionForward, true, 6);
  EXPECT_EQ(Contents(*six), ElementBytes(6, e, 6));
  for (uint32_t i : {6u, 7u, 8u}) EXPECT_TRUE(file->IsCached(i)) << i;
  EXPECT_EQ(file->CachedCount(), 9u);
  EXPECT_EQ(file->CacheLimit(), 9u);
  EXPECT_EQ(file->DiskWrites(), 0u);
  EXPECT_EQ(file->CheckCacheInvariants(), "");
}

TEST_F(BufferedFileTest, LeastRecentEvictableBufferMakesRoomWhateverTheNumbers) {
  ElementFileShape shape;
  shape.count_limit = 4;
  const uint32_t e = shape.element_size;
  auto file = OpenFile(60, shape);
  // Touching through ReadsAsWritten both pins and checks each element's contents, and releases it
  // straight away.
  auto touch = [&](uint32_t n) { EXPECT_TRUE(ReadsAsWritten(*file, n, n)); };
  // From least to most recent: 30 (modified), 20 (pinned), 40, 10; then 40
  // is used again.
  Modify(*Pin(*file, 30), ElementBytes(30, e, 0x30));
  PinnedElement held = Pin(*file, 20);
  for (uint32_t n : {40u, 10u, 40u}) touch(n);
  // Pinned 20 cannot be evicted, and the test expects modified 30 to stay without being written.
  // So 10, the least recent clean unpinned buffer, makes room.
  touch(50);  // 10 goes: 30 and 20 are less recent but cannot
  EXPECT_FALSE(file->IsCached(10));
  touch(5);  // then 40
  EXPECT_FALSE(file->IsCached(40));
  for (uint32_t n : {30u, 20u, 50u, 5u}) EXPECT_TRUE(file->IsCached(n)) << n;
  EXPECT_EQ(file->DiskWrites(), 0u);
  EXPECT_EQ(file->CheckCacheInvariants(), "");
}

TEST_F(BufferedFileTest, BuffersThatTurnEvictableKeepTheirPlaceInTheEvictionOrder) {
  ElementFileShape shape;
  shape.count_limit = 5;
  const uint32_t e = shape.element_size;
  auto file = OpenFile(60, shape);
  // Each touch pins and releases at once, so every buffer except 30 is unpinned.
  auto touch = [&](uint32_t n) { file->PinElement(nullptr, 0, kDirectionNone, false, n); };
  // From least to most recent: 10 (modified), 20, 30 (pinned), 40
  // (modified), 50.
  Modify(*file->PinElement(nullptr, 0, kDirectionNone, false, 10), ElementBytes(10, e, 0x10));
  touch(20);
  PinnedElement held = file->PinElement(nullptr, 0, kDirectionNone, false, 30);
  Modify(*file->PinElement(nullptr, 0, kDirectionNone, false, 40), ElementBytes(40, e, 0x40));
  touch(50);
  // Written, 10 and 40 are clean again at their old places: 10 goes first.
  ASSERT_TRUE(file->FlushModified());
  EXPECT_EQ(file->CheckCacheInvariants(), "");
  // (Numbers apart, so that no miss reads ahead.)
  const std::vector<std::pair<uint32_t, uint32_t>> steps = {{1, 10}, {3, 20}, {5, 40}};
  // Each touch evicts the least recent evictable buffer: 10, then 20, then 40, skipping pinned 30
  // each time.
  for (const auto& [n, evicted] : steps) {
    touch(n);
    EXPECT_FALSE(file->IsCached(evicted)) << n;
    EXPECT_EQ(file->CheckCacheInvariants(), "");
  }
  // Let go of, 30 is the least recent: it goes before 50.
  held.Release();
  // The released 30 keeps its old place as least recent, so it goes before 50.
  touch(7);
  EXPECT_FALSE(file->IsCached(30));
  for (uint32_t n : {50u, 1u, 3u, 5u, 7u}) EXPECT_TRUE(file->IsCached(n)) << n;
  EXPECT_EQ(file->CheckCacheInvariants(), "");
}

TEST_F(BufferedFileTest, FlushWritesScatteredChangesAsElementByElementWritesWould) {
  // Small elements fit one group of images; pages of 4 KB take several, so
  // runs are enciphered and written group by group.
  std::vector<uint8_t> key = {1, 2, 3, 4, 5, 6, 7, 8};
  // Every buffer of the ciphered cases shares this context. It outlives each file, which is reset
  // before the loop moves on.
  std::vector<uint8_t> context = Engine().CryptoInit(key.data(), key.size());
  struct Case {
    uint32_t element_size;
    bool ciphered;
  };
  for (const Case c : {Case{16, false}, Case{16, true}, Case{4096, false}, Case{4096, true}}) {
    SCOPED_TRACE(std::to_string(c.element_size) + (c.ciphered ? " ciphered" : " plain"));
    ElementFileShape shape;
    shape.element_size = c.element_size;
    // Room for 400 elements of either size, so all 300 stay cached and nothing is evicted or
    // written before the flush.
    shape.memory_limit = 400 * c.element_size;
    shape.count_limit = 400;
    shape.cipher = c.ciphered ? context.data() : nullptr;
    const uint32_t e = shape.element_size;
    auto file = OpenFile(300, shape);
    std::string expected = ReadFileBytes(path_);
    // A fixed seed makes the shuffle and the fill bytes the same on every run.
    std::mt19937 rng(7);
    std::vector<uint32_t> order(300);
    std::iota(order.begin(), order.end(), 1u);
    std::shuffle(order.begin(), order.end(), rng);
    // The first 120 of the shuffled numbers are changed, in shuffled order. The expected image
    // enciphers each element on its own.
    std::set<uint32_t> changed(order.begin(), order.begin() + 120);
    for (uint32_t n : order) {
      if (!changed.count(n)) continue;
      const std::string bytes = ElementBytes(n, e, static_cast<uint8_t>(rng()));
      Modify(*Pin(*file, n), bytes);
      std::string image = bytes;
      if (c.ciphered)
        Engine().EncryptBuffer(context.data(), reinterpret_cast<uint8_t*>(image.data()), e);
      expected.replace(kHeaderSize + size_t{n - 1} * e, e, image);
    }
    uint32_t runs = 0;
    // A changed element starts a run when the one before it is unchanged; element 1 always starts
    // one. For example, {3, 4, 5, 9} counts 2.
    for (uint32_t n : changed) runs += changed.count(n - 1) ? 0 : 1;
    ASSERT_TRUE(file->FlushModified());
    // One write per run. The bytes must match element-by-element encipherment even though runs are
    // written in groups.
    EXPECT_EQ(file->DiskWrites(), runs);
    EXPECT_EQ(ReadFileBytes(path_), expected);
    EXPECT_EQ(file->CheckCacheInvariants(), "");
    // Closes the file before the next case's OpenFile rewrites the same path.
    file.reset();
  }
}

// ---- Walks front to back that the caller does not announce ---------------------------

TEST_F(BufferedFileTest, MissesThatFollowOneAnotherReadAheadInGrowingSteps) {
  struct Case {
    uint32_t count;
    uint32_t count_limit;
    uint32_t read_ahead_cap;
    uint32_t reads;
  } const kCases[] = {
      {100, 64, 0, 8},    // 1, 2-3, 4-7, 8-15, 16-31, 32-63, 64-95, 96-100
      {100, 16, 0, 15},   // the window stops at half the cache: 8 elements
      {100, 64, 4, 27},   // or at the kind's largest read: 1, 2-3, then 4 at a time
      {100, 64, 1, 100},  // a kind that reads one element at a time keeps to it
      {5, 64, 0, 3},      // 1, 2-3, 4-5: never past the last element
      {100, 1, 0, 100},   // a cache of one reads one at a time
  };
  // Walks with no cursor double each read after consecutive misses: 1, 2, 4, 8 and so on. Reads
  // stop at half the cache, the kind's cap or the last element. With a cache of 16, reads are 1,
  // 2-3, 4-7 and then 8 at a time: 93 elements from 8 take 12 reads, giving 15 in all.
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.count) + " elements, cache " + std::to_string(c.count_limit) +
                 ", largest read " + std::to_string(c.read_ahead_cap));
    ElementFileShape shape;
    shape.count_limit = c.count_limit;
    shape.read_ahead_cap = c.read_ahead_cap;
    const uint32_t e = shape.element_size;
    auto file = OpenFile(c.count, shape);
    ASSERT_TRUE(ReadsAsWritten(*file, 1, c.count));
    EXPECT_EQ(file->DiskReads(), c.reads);
    // Every element's bytes are read exactly once, so no read overlaps an earlier one.
    EXPECT_EQ(file->BytesRead(), int64_t{c.count} * e);  // each element once
    EXPECT_EQ(file->DiskWrites(), 0u);
    EXPECT_EQ(file->CheckCacheInvariants(), "");
  }
}

TEST_F(BufferedFileTest, WalkReadAheadNeitherWritesNorGrowsNorTouchesCachedBuffers) {
  ElementFileShape shape;
  shape.count_limit = 16;
  const uint32_t e = shape.element_size;
  auto file = OpenFile(40, shape);
  for (uint32_t n = 1; n <= 6; ++n) Modify(*Pin(*file, n), ElementBytes(n, e, 0xD0));
  // Element 25 is cached and changed on disk behind the cache's back: the
  // walk's read-ahead leaves the cached copy alone.
  Pin(*file, 25);
  // Element 25 was pinned and released above, so it is cached clean. Its slot is now rewritten on
  // disk behind the cache.
  std::string bytes = ReadFileBytes(path_);
  bytes.replace(kHeaderSize + 24 * e, e, ElementBytes(25, e, 0x99));
  WriteFileBytes(path_, bytes);
  // Unlike the cursor read-ahead of the first test, the walk's read-ahead leaves cached 25 as it
  // was: the walk still sees element 25's original fill.
  EXPECT_TRUE(ReadsAsWritten(*file, 20, 25));
  EXPECT_EQ(file->DiskWrites(), 0u);
  EXPECT_EQ(file->CacheLimit(), 16u);
  for (uint32_t n = 1; n <= 6; ++n) {
    PinnedElement p = Pin(*file, n);
    EXPECT_TRUE(p->Modified()) << n;
    EXPECT_EQ(Contents(*p), ElementBytes(n, e, 0xD0)) << n;
  }
  EXPECT_EQ(file->CheckCacheInvariants(), "");
}

TEST_F(BufferedFileTest, WalkReadAheadStopsAtTheFileEndAndAfterATruncation) {
  const uint32_t e = ElementFileShape{}.element_size;
  {
    // Appended elements not written yet lie past the end of the file: the
    // walk reads what the file holds and finds the rest in the cache.
    auto file = OpenFile(10);
    // Each pin asks for count + 1 in turn, so elements 11, 12 and 13 are appended one by one and
    // stay cached, unwritten.
    for (uint32_t n = 11; n <= 13; ++n) Modify(*Pin(*file, n), ElementBytes(n, e, 0xA5));
    ASSERT_TRUE(ReadsAsWritten(*file, 1, 13, [](uint32_t n) -> uint8_t {
      return n <= 10 ? static_cast<uint8_t>(n) : 0xA5;
    }));
    EXPECT_EQ(file->BytesRead(), int64_t{10} * e);
  }
  {
    // Another user cut the file to 12 of its 20 elements: the walk reads up
    // to the cut, and the first element missing there is a read error.
    auto file = OpenFile(20);
    // Keeps the header and the first 12 elements only.
    WriteFileBytes(path_, ReadFileBytes(path_).substr(0, kHeaderSize + 12 * e));
    ASSERT_TRUE(ReadsAsWritten(*file, 1, 12));
    // Element 13 is inside the header's count but past the file's end: the read fails and leaves
    // nothing cached.
    EXPECT_EQ(CodeOf([&] { Pin(*file, 13); }), QUIRAM_READERR);
    EXPECT_FALSE(file->IsCached(13));
    EXPECT_EQ(file->CheckCacheInvariants(), "");
  }
  {
    // After Empty the walk starts over from the new elements.
    auto file = OpenFile(8);
    // These pins end at once, so the cached buffers are clean and unpinned before DropAll.
    for (uint32_t n = 1; n <= 4; ++n) Pin(*file, n);
    file->DropAll();
    file->Empty();
    // Empty truncates the file, but this kind's element count lives in next_element_, so it is
    // reset here by hand.
    file->SetElementCount(0);
    for (uint32_t n = 1; n <= 3; ++n) Modify(*Pin(*file, n), ElementBytes(n, e, 0x3C));
    ASSERT_TRUE(file->FlushModified());
    file->DropAll();
    EXPECT_TRUE(ReadsAsWritten(*file, 1, 3, [](uint32_t) -> uint8_t { return 0x3C; }));
  }
}

// ---- Appending, element numbers and read errors -----------------------------------

TEST_F(BufferedFileTest, AppendingGivesAZeroedUnmodifiedElement) {
  auto file = OpenFile(3);
  {
    // Element 4 is count + 1, so the request appends. No disk read happens, and the append counts
    // as a hit.
    PinnedElement p = file->PinElement(nullptr, 0, kDirectionNone, false, 4);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Number(), 4u);
    EXPECT_EQ(Contents(*p), std::string(32, '\0'));
    EXPECT_FALSE(p->Modified());
    EXPECT_EQ(p->PinCount(), 1);
  }
  EXPECT_EQ(file->ElementCount(), 4u);
  EXPECT_EQ(file->Hits(), 1u);
  EXPECT_EQ(file->DiskReads(), 0u);
  // 16 + 4 * 32 = 144: the appended element already counts toward the end offset.
  EXPECT_EQ(file->EndOffset(), kHeaderSize + 4 * 32);
}

TEST_F(BufferedFileTest, BadElementRequestsRaiseTheirErrors) {
  struct Case {
    const char* what;
    uint32_t n;
    bool exclusive;
    bool changed;
    uint32_t max_elements;
    uint16_t code;
  };
  // With three elements, 4 would be an append, so 5 is the first number that is simply past the
  // end. Only an Exclusive file with a changed table turns that read error into corruption.
  const Case cases[] = {
      {"element 0", 0, false, false, 100, QUIRAM_FILECORRUPT},
      {"two past the end", 5, false, false, 100, QUIRAM_READERR},
      {"two past the end, exclusive but unchanged", 5, true, false, 100, QUIRAM_READERR},
      {"two past the end, short reads allowed", 5, true, true, 100, QUIRAM_FILECORRUPT},
      {"append beyond the table's limit", 4, false, false, 3, QUIRAM_TABLEFULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ElementFileShape shape;
    shape.max_elements = c.max_elements;
    WriteElementFile(path_, 3, shape.element_size);
    ElementFile file(&table_, shape);
    file.FileName = path_;
    file.Exclusive = c.exclusive;
    file.Open();
    // Set after Open, on the table every case shares.
    table_.changed = c.changed;
    TBuffer* buffer = nullptr;
    // Every failure must leave the out-parameter null, the count at 3 and the cache empty.
    uint16_t code =
        CodeOf([&] { file.GetElement(nullptr, 0, kDirectionNone, false, c.n, buffer); });
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(file.ElementCount(), 3u);
    EXPECT_EQ(file.CachedCount(), 0u);
    file.Close();
  }
}

// The header counts six elements, the file holds four (the last two were
// appended and not yet written): a backward read of 3 to 6 comes back short.
TEST_F(BufferedFileTest, ShortBackwardReadKeepsElementsAtTheirOwnNumbers) {
  // The header count is raised to 6 while the file still holds only four elements.
  auto file = OpenFile(4);
  file->SetElementCount(6);
  file->Exclusive = true;
  table_.changed = true;
  ScriptedCursor cursor;
  cursor.proposal = 4;
  // Backward from 6 with a proposal of 4 asks for 3 to 6. The read comes back with only 3 and 4,
  // and the test expects corruption.
  EXPECT_EQ(CodeOf([&] { file->PinElement(&cursor, 0, kDirectionBackward, true, 6); }),
            QUIRAM_FILECORRUPT);
  EXPECT_FALSE(file->IsCached(5));
  EXPECT_FALSE(file->IsCached(6));
  // The short read still cached 3 and 4 under their own numbers: these pins hit, and the disk read
  // count stays at one.
  for (uint32_t i : {3u, 4u}) {
    PinnedElement p = file->PinElement(nullptr, 0, kDirectionNone, false, i);
    EXPECT_EQ(Contents(*p), ElementBytes(i, 32, static_cast<uint8_t>(i)));
  }
  EXPECT_EQ(file->DiskReads(), 1u);
}

TEST_F(BufferedFileTest, ErrorsNameTheTable) {
  auto file = OpenFile(3);
  try {
    file->PinElement(nullptr, 0, kDirectionNone, false, 9);
    FAIL() << "no error";
  } catch (const EQUIRAMEngineError& error) {
    // The table's name comes from FakeTable::TableName and also appears in the message text.
    EXPECT_EQ(error.ErrorCode, QUIRAM_READERR);
    EXPECT_EQ(error.ErrorTableName, "items");
    EXPECT_NE(std::string(error.what()).find("items"), std::string::npos);
  }
}

// ---- Changes by other users ---------------------------------------------------------

TEST_F(BufferedFileTest, ChangeFoundAtACacheMissAnswersStartOver) {
  auto file = OpenFile(6);
  ScriptedCursor cursor;
  // This first miss asks the cursor once; no change is scripted yet.
  file->PinElement(&cursor, 0, kDirectionNone, false, 2);
  cursor.other_user_changed = true;
  cursor.on_change = [&] { file->DropAll(); };

  // A hit does not ask.
  EXPECT_TRUE(file->PinElement(&cursor, 0, kDirectionNone, false, 2));
  EXPECT_EQ(cursor.change_checks, 1);

  // At the miss on 3 the cursor reports a change and drops everything. GetElement returns false
  // with a null buffer, so the caller must start over.
  TBuffer* buffer = nullptr;
  EXPECT_FALSE(file->GetElement(&cursor, 0, kDirectionNone, false, 3, buffer));
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(cursor.change_checks, 2);
  EXPECT_EQ(file->CachedCount(), 0u);

  // With strict change detection the check happens at lock time instead.
  table_.strict = true;
  // Under strict change detection a miss does not ask, so the count stays at 2.
  EXPECT_TRUE(file->PinElement(&cursor, 0, kDirectionNone, false, 3));
  EXPECT_EQ(cursor.change_checks, 2);
}

TEST_F(BufferedFileTest, DropAllForgetsChangesAndKeepsPinnedBuffersAliveUntilReleased) {
  ElementFileShape shape;
  // With a pool capacity of 0, buffers let go by the cache are not kept for reuse.
  shape.pool_capacity = 0;  // dropped buffers are freed, not kept
  const uint32_t e = shape.element_size;
  auto file = OpenFile(4, shape);
  Modify(*file->PinElement(nullptr, 0, kDirectionNone, false, 1), ElementBytes(1, e, 0xD1));
  PinnedElement held = file->PinElement(nullptr, 0, kDirectionNone, false, 2);
  Modify(*held, ElementBytes(2, e, 0xD2));

  // Both changes are discarded without being written. The pinned buffer leaves the cache but stays
  // alive for its holder.
  file->DropAll();
  EXPECT_EQ(file->CachedCount(), 0u);
  EXPECT_EQ(file->CheckCacheInvariants(), "");
  EXPECT_FALSE(file->FlushModified());
  // The holder's buffer is still its own, but no longer the file's element.
  EXPECT_EQ(Contents(*held), ElementBytes(2, e, 0xD2));
  // A new pin gets a different buffer read from disk, not the holder's changed copy.
  PinnedElement again = file->PinElement(nullptr, 0, kDirectionNone, false, 2);
  EXPECT_NE(again.get(), held.get());
  EXPECT_EQ(Contents(*again), ElementBytes(2, e, 2));
  held.Release();
  EXPECT_EQ(Contents(*file->PinElement(nullptr, 0, kDirectionNone, false, 1)),
            ElementBytes(1, e, 1));
  EXPECT_EQ(StoredElement(path_, 1, e), ElementBytes(1, e, 1));
  EXPECT_EQ(file->CheckCacheInvariants(), "");
}

// ---- Failing writes ------------------------------------------------------------------

TEST_F(BufferedFileTest, FailedFlushKeepsTheChangesModified) {
  WriteElementFile(path_, 4, 32);
  ElementFile file(&table_, {});
  file.FileName = path_;
  // Opening read-only makes every write fail, so the flush raises QUIRAM_WRITEERR.
  file.ReadOnly = true;
  file.Open();
  PinnedElement p = file.PinElement(nullptr, 0, kDirectionNone, false, 3);
  Modify(*p, ElementBytes(3, 32, 0xF3));
  p.Release();
  // The failed write leaves element 3 modified with its change, so a later flush can still write
  // it.
  EXPECT_EQ(CodeOf([&] { file.FlushModified(); }), QUIRAM_WRITEERR);
  EXPECT_EQ(file.DiskWrites(), 0u);
  PinnedElement again = file.PinElement(nullptr, 0, kDirectionNone, false, 3);
  EXPECT_TRUE(again->Modified());
  EXPECT_EQ(Contents(*again), ElementBytes(3, 32, 0xF3));
}

TEST_F(BufferedFileTest, AWriteThatFailsMidFlushKeepsItsRunAndTheRestModified) {
  // Runs 2, 5-6, 9 and 12 of 4 KB elements are written in one group; the
  // second write fails, so 2 is on disk and clean, the rest wait.
  std::vector<uint8_t> key = {9, 8, 7};
  // The 4 KB elements and 64-element memory limit make the runs 2, 5-6, 9 and 12. The cipher is
  // used so runs are written group by group.
  std::vector<uint8_t> context = Engine().CryptoInit(key.data(), key.size());
  ElementFileShape shape;
  shape.element_size = 4096;
  shape.memory_limit = 64 * 4096;
  shape.cipher = context.data();
  const uint32_t e = shape.element_size;
  auto file = OpenFile(12, shape);
  const std::string before = ReadFileBytes(path_);
  const std::vector<uint32_t> changed = {2, 5, 6, 9, 12};
  for (uint32_t n : changed) Modify(*Pin(*file, n), ElementBytes(n, e, 0xC0));
  int writes = 0;
  {
    // Fails the second write call with ENOSPC; every other call goes through. The fault ends with
    // the block.
    testing::ScopedFileFault fault([&](platform::FileCall call, const std::string&) {
      return call == platform::FileCall::kWrite && ++writes == 2 ? ENOSPC : 0;
    });
    EXPECT_EQ(CodeOf([&] { file->FlushModified(); }), QUIRAM_WRITEERR);
  }
  EXPECT_EQ(file->DiskWrites(), 1u);
  // Only run 2 made it to disk and is clean; the other four elements stay modified.
  for (uint32_t n : changed) EXPECT_EQ(Pin(*file, n)->Modified(), n != 2) << n;
  // From element 3 on, the file is unchanged: offset kHeaderSize + 2e is where element 3 begins.
  EXPECT_EQ(ReadFileBytes(path_).substr(kHeaderSize + 2 * e), before.substr(kHeaderSize + 2 * e));
  EXPECT_EQ(file->CheckCacheInvariants(), "");

  // The next flush writes the rest, enciphered as one call per element would.
  ASSERT_TRUE(file->FlushModified());
  // Each element is compared with its own encipherment, so group writes must produce the same
  // bytes as per-element ones.
  for (uint32_t n : changed) {
    std::string image = ElementBytes(n, e, 0xC0);
    Engine().EncryptBuffer(context.data(), reinterpret_cast<uint8_t*>(image.data()), e);
    EXPECT_EQ(StoredElement(path_, n, e), image) << n;
  }
  file.reset();
}

TEST_F(BufferedFileTest, EmptyTruncatesAtTheFirstElement) {
  auto file = OpenFile(4);
  // Truncates to the header alone and marks the table changed.
  file->Empty();
  EXPECT_EQ(ReadFileBytes(path_).size(), static_cast<size_t>(kHeaderSize));
  EXPECT_TRUE(table_.changed);
}

// ---- Buffers and the pool -------------------------------------------------------------

TEST_F(BufferedFileTest, PoolRecyclesBuffersUpToItsCapacity) {
  ElementFileShape shape;
  shape.pool_capacity = 2;
  auto file = OpenFile(4, shape);
  TBufferStack& pool = file->Pool();
  // Three buffers are taken, so putting them back exceeds the capacity of 2.
  std::unique_ptr<TBuffer> a = pool.Get(0);
  std::unique_ptr<TBuffer> b = pool.Get(0);
  std::unique_ptr<TBuffer> c = pool.Get(0);
  Modify(*a, std::string(32, 'x'));
  TBuffer* recycled = a.get();
  // The pool keeps the first two put back and frees the third.
  pool.Put(std::move(a));
  pool.Put(std::move(b));
  pool.Put(std::move(c));
  EXPECT_EQ(pool.Count(), 2u);
  // The pool returns buffers last in, first out: d gets b, and e gets a, the first one put back.
  std::unique_ptr<TBuffer> d = pool.Get(0);
  std::unique_ptr<TBuffer> e = pool.Get(0);
  // A recycled buffer comes back zeroed and unmodified, whatever was written into it before.
  EXPECT_EQ(e.get(), recycled);
  EXPECT_EQ(Contents(*e), std::string(32, '\0'));
  EXPECT_FALSE(e->Modified());
}

TEST_F(BufferedFileTest, ResizeKeepsContentsAndAllocatesInGranules) {
  auto file = OpenFile(1);
  TBuffer buffer(*file);
  EXPECT_EQ(buffer.DataSize(), 32u);
  // 32 bytes round up to one 64-byte granule.
  EXPECT_EQ(buffer.Allocated(), 64u);
  Modify(buffer, std::string(32, 'k'));
  // Growing keeps the old bytes and zero-fills the rest: 100 bytes take two granules, 128.
  buffer.Resize(100);
  EXPECT_EQ(buffer.Allocated(), 128u);
  EXPECT_EQ(Contents(buffer), std::string(32, 'k') + std::string(68, '\0'));
  // Shrinking to 10 bytes drops the rest, so growing back to 40 zero-fills bytes 10 to 39 instead
  // of restoring them.
  buffer.Resize(10);
  buffer.Resize(40);
  EXPECT_EQ(Contents(buffer), std::string(10, 'k') + std::string(30, '\0'));
  // A size of 0 frees the storage: Allocated() is 0 and Data() is null.
  buffer.Resize(0);
  EXPECT_EQ(buffer.Allocated(), 0u);
  EXPECT_EQ(buffer.Data(), nullptr);
}

// ---- Random operations against a model of the file ------------------------------------

// What the test knows about one element: the contents a reader must see, and
// the contents the file may hold (an unwritten change may already have been
// written by an eviction).
struct ModelElement {
  // The contents any reader must see through the cache.
  std::string logical;
  // Set when a change may not have reached the file yet.
  bool pending = false;
  // Every content the file may hold while pending. Any version written in between may have reached
  // disk through an eviction.
  std::set<std::string> on_disk;
};

struct Hold {
  PinnedElement pin;
  uint32_t n;
  // Set by Drop. Later changes through this pin reach neither the cache nor the file.
  bool dropped;  // the cache let go of the buffer while it was held
};

class RandomCacheRun {
 public:
  RandomCacheRun(uint32_t seed, const std::string& path, FakeTable& table)
      : rng_(seed), path_(path), table_(table) {}

  // A cache of 6 with grow step 3 and small pool and scan sizes makes the run evict, grow and
  // recycle buffers often.
  void Run(int steps) {
    ElementFileShape shape;
    shape.element_size = kSize;
    shape.count_limit = 6;
    shape.pool_capacity = 3;
    shape.recent_scan = 2;
    shape.grow_step = 3;
    WriteElementFile(path_, 24, kSize);
    for (uint32_t i = 1; i <= 24; ++i) {
      model_.push_back({ElementBytes(i, kSize, static_cast<uint8_t>(i)), false, {}});
      model_.back().on_disk = {model_.back().logical};
    }
    file_ = std::make_unique<ElementFile>(&table_, shape);
    file_->FileName = path_;
    // An Exclusive file with a changed table, as in the short-read cases above.
    file_->Exclusive = true;
    file_->Open();
    table_.changed = true;  // as after the table's first write

    // Stops once a fatal assertion fails, since ASSERT in these helpers returns only from the
    // helper.
    for (int step = 0; step < steps && !::testing::Test::HasFatalFailure(); ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      Step();
      ASSERT_EQ(file_->CheckCacheInvariants(), "");
      CheckPins();
    }
    // Releasing every hold first lets the final flush write all pending changes.
    holds_.clear();
    if (table_.in_transaction) EndTransaction();
    Flush();
    file_.reset();
  }

 private:
  static constexpr uint32_t kSize = 24;

  uint32_t Pick(uint32_t low, uint32_t high) {
    return std::uniform_int_distribution<uint32_t>(low, high)(rng_);
  }

  std::string RandomBytes() {
    std::string bytes(kSize, '\0');
    for (char& c : bytes) c = static_cast<char>(Pick(0, 255));
    return bytes;
  }

  void Step() {
    // Gets 45%, changes to held buffers 20%, releases 17%, flushes 8% (skipped in a transaction),
    // drops 4%, transaction toggles 3%, and changes to dropped buffers 3%.
    const uint32_t op = Pick(0, 99);
    if (op < 45) {
      Get();
    } else if (op < 65) {
      ModifyHeld();
    } else if (op < 82) {
      ReleaseHeld();
    } else if (op < 90) {
      if (!table_.in_transaction) Flush();
    } else if (op < 94) {
      Drop();
    } else if (op < 97) {
      if (table_.in_transaction) {
        EndTransaction();
      } else {
        BeginTransaction();
      }
    } else {
      ModifyDropped();
    }
    // While a transaction is open, nothing may reach the file: it must still match the snapshot
    // byte for byte.
    if (table_.in_transaction) {
      ASSERT_EQ(ReadFileBytes(path_), snapshot_);
    }
  }

  void Get() {
    const uint32_t count = file_->ElementCount();
    // Drawing up to count + 1 means some gets append a new element.
    const uint32_t n = Pick(1, count + 1);
    ScriptedCursor cursor;
    cursor.proposal = Pick(1, 8);
    // Directions are drawn as the integers 0 to 2, with proposals of 1 to 8.
    const int direction = static_cast<int>(Pick(0, 2));
    PinnedElement pin = file_->PinElement(&cursor, 0, direction, Pick(0, 1) == 1, n);
    ASSERT_TRUE(pin);
    ASSERT_EQ(pin->Number(), n);
    if (n == count + 1) {
      ASSERT_EQ(file_->ElementCount(), count + 1);
      ASSERT_EQ(Contents(*pin), std::string(kSize, '\0'));
      // A new element is always filled in by its caller.
      model_.push_back({RandomBytes(), true, {std::string(kSize, '\0')}});
      // Until it is written, the new element reads as zeros in the file, so both zeros and the new
      // bytes are allowed on disk.
      Modify(*pin, model_.back().logical);
      model_.back().on_disk.insert(model_.back().logical);
    } else {
      ASSERT_EQ(Contents(*pin), model_[n - 1].logical);
    }
    // Two draws in three keep the pin held for later steps.
    if (Pick(0, 2) > 0) holds_.push_back({std::move(pin), n, false});
  }

  void ModifyHeld() {
    if (holds_.empty()) return;
    Hold& hold = holds_[Pick(0, static_cast<uint32_t>(holds_.size() - 1))];
    // A dropped hold's buffer no longer belongs to the file, so changing it must not touch the
    // model.
    if (hold.dropped) return;
    ModelElement& element = model_[hold.n - 1];
    element.logical = RandomBytes();
    element.pending = true;
    // Earlier versions stay allowed on disk, since any of them may already have been written by an
    // eviction.
    element.on_disk.insert(element.logical);
    Modify(*hold.pin, element.logical);
  }

  // Changing a buffer the cache has let go of reaches neither readers nor the file.
  void ModifyDropped() {
    // Changes only the first dropped hold found, if any. Later reads and disk checks show that the
    // change went nowhere.
    for (Hold& hold : holds_) {
      if (hold.dropped) {
        Modify(*hold.pin, RandomBytes());
        return;
      }
    }
  }

  void ReleaseHeld() {
    if (holds_.empty()) return;
    holds_.erase(holds_.begin() + Pick(0, static_cast<uint32_t>(holds_.size() - 1)));
  }

  bool Held(uint32_t n) const {
    // Dropped holds do not count: their buffers are no longer the file's.
    return std::any_of(holds_.begin(), holds_.end(),
                       [n](const Hold& h) { return h.n == n && !h.dropped; });
  }

  void Flush() {
    file_->FlushModified();
    for (uint32_t n = 1; n <= model_.size(); ++n) {
      ModelElement& element = model_[n - 1];
      // A held element stays pending, since the flush skips pinned modified buffers.
      if (element.pending && !Held(n)) {
        element.pending = false;
        element.on_disk = {element.logical};
      }
    }
    // Checking right after the flush shows that every unpinned change was written.
    CheckDisk();
  }

  // Every element's stored bytes are what the model allows.
  void CheckDisk() {
    const std::string bytes = ReadFileBytes(path_);
    for (uint32_t n = 1; n <= model_.size(); ++n) {
      const ModelElement& element = model_[n - 1];
      std::string stored = bytes.size() > kHeaderSize + size_t{n - 1} * kSize
                               ? bytes.substr(kHeaderSize + size_t{n - 1} * kSize, kSize)
                               : std::string();
      // Bytes past the end, or in an unwritten gap, are treated as zeros.
      stored.resize(kSize, '\0');  // a hole or the end of the file reads as zeros
      // A pending element may hold any of its allowed versions; a settled one only its logical
      // contents.
      if (element.pending) {
        ASSERT_TRUE(element.on_disk.count(stored)) << "element " << n;
      } else {
        ASSERT_EQ(stored, element.logical) << "element " << n;
      }
    }
  }

  // The cache forgets every change; readers see the file again. Elements
  // appended but never written are gone with the header's count.
  void Drop() {
    // Every change in the cache is discarded, and every hold's buffer is let go.
    file_->DropAll();
    for (Hold& hold : holds_) hold.dropped = true;
    const std::string bytes = ReadFileBytes(path_);
    // Integer division ignores a partial element at the end of the file.
    const uint32_t on_file = bytes.size() <= kHeaderSize
                                 ? 0
                                 : static_cast<uint32_t>((bytes.size() - kHeaderSize) / kSize);
    for (uint32_t n = 1; n <= model_.size(); ++n) {
      ModelElement& element = model_[n - 1];
      std::string stored = n <= on_file ? bytes.substr(kHeaderSize + size_t{n - 1} * kSize, kSize)
                                        : std::string(kSize, '\0');
      // The bytes the file now holds must be one of the versions the model allowed; they become
      // the element's only truth.
      ASSERT_TRUE(element.on_disk.count(stored)) << "element " << n;
      element = {stored, false, {stored}};
    }
    // Elements past the file's end were never written, so they are forgotten along with the
    // header's count.
    if (model_.size() > on_file) model_.resize(on_file);
    file_->SetElementCount(static_cast<uint32_t>(model_.size()));
    // Dropping inside a transaction ends it without a flush, as a rollback would, with the file
    // still matching the snapshot.
    if (table_.in_transaction) table_.in_transaction = false;
  }

  void BeginTransaction() {
    table_.in_transaction = true;
    snapshot_ = ReadFileBytes(path_);
  }

  void EndTransaction() {
    table_.in_transaction = false;
    Flush();
    file_->Trim();
    // After Trim the cache holds at most the larger of its limit and the number of holds.
    ASSERT_LE(file_->CachedCount(), std::max<size_t>(file_->MaxBuffers(), holds_.size()));
  }

  // Every held buffer carries exactly the pins of its holders.
  void CheckPins() {
    std::map<TBuffer*, uint16_t> pins;
    // The map counts how many holds share each buffer, dropped ones included, since their holders
    // still pin them.
    for (const Hold& hold : holds_) ++pins[hold.pin.get()];
    for (const auto& [buffer, count] : pins) ASSERT_EQ(buffer->PinCount(), count);
  }

  std::mt19937 rng_;
  std::string path_;
  FakeTable& table_;
  std::unique_ptr<ElementFile> file_;
  std::vector<ModelElement> model_;
  std::vector<Hold> holds_;
  std::string snapshot_;
};

TEST_F(BufferedFileTest, RandomOperationsMatchAModelOfTheFile) {
  for (uint32_t seed : {1u, 2u, 3u, 20240611u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir dir;
    FakeTable table;
    // Each seed runs on its own directory and table, so no flags or files carry over. The loop
    // stops at the first fatal failure.
    RandomCacheRun(seed, dir.File("random.dat"), table).Run(3000);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace quiram
