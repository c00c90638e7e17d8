/*
 * Pins the byte offset and length of every lock area for both the small-file and the large-file
 * layout, and tests the retry loops that take those locks. kLayouts holds the expected values for
 * TLockLayout::For(false) and For(true), and a single test compares every range function against
 * both rows. The retry tests pass a CountingTarget in place of the real lock call, then check how
 * many attempts were made and at which offsets. The last two tests check how widely DrawReadByte
 * spreads its values and that two forked children draw different sequences.
 */
#include "engine/lock_areas.h"

#include <gtest/gtest.h>

#include <set>

#include "engine/lock_retry.h"
#include "tests/testing/child_process.h"
#include "tests/testing/temp_dir.h"

namespace quiram {
namespace {

// Every area at the offset and length peers rely on, for both layouts.
struct LayoutCase {
  bool large;
  uint64_t top;
  TLockArea lock_file_write;
  uint64_t lock_file_read_first, lock_file_read_last;  // r = 1 and r = 65534
  uint64_t transaction_byte_1, transaction_byte_4096;
  TLockArea database_transaction;
  TLockArea table_write_1;
  uint64_t table_read_1_first, table_read_1_last;
  TLockArea table_write_4096;
  TLockArea all_tables;
  uint64_t record_1;
  TLockArea table_lock;
  uint64_t semaphore_1, semaphore_1024;
};

// Worked numbers for the small row, top 4294967295: the lock-file write range starts 65535 below
// top at 4294901760, and table transaction byte n sits at 4294901760 - n. Table 1's write range
// ends where transaction byte 4096 begins, and each later slot lies 65535 lower, so all 4096 slots
// together span 268431360 bytes. Record n sits at top - n, which puts record 200000000 at
// 4094967295, and semaphore n sits at 4094967295 - n. The large row follows the same arithmetic
// from its own top.
const LayoutCase kLayouts[] = {
    {false,
     4294967295ULL,
     {4294901760ULL, 65535},
     4294901760ULL,
     4294967293ULL,
     4294901759ULL,
     4294897664ULL,
     {4294897664ULL, 4096},
     {4294832129ULL, 65535},
     4294832129ULL,
     4294897662ULL,
     {4026466304ULL, 65535},
     {4026466304ULL, 268431360ULL},
     4294967294ULL,
     {4094967295ULL, 200000000ULL},
     4094967294ULL,
     4094966271ULL},
    {true,
     9223372036854775807ULL,
     {9223372036854710272ULL, 65535},
     9223372036854710272ULL,
     9223372036854775805ULL,
     9223372036854710271ULL,
     9223372036854706176ULL,
     {9223372036854706176ULL, 4096},
     {9223372036854640641ULL, 65535},
     9223372036854640641ULL,
     9223372036854706174ULL,
     {9223372036586274816ULL, 65535},
     {9223372036586274816ULL, 268431360ULL},
     9223372036854775806ULL,
     {9223372035854775807ULL, 1000000000ULL},
     9223372035854775806ULL,
     9223372035854774783ULL},
};

TEST(LockAreas, EveryAreaSitsAtItsOffsetInBothLayouts) {
  for (const LayoutCase& c : kLayouts) {
    SCOPED_TRACE(c.large ? "large files" : "small files");
    const TLockLayout l = TLockLayout::For(c.large);
    EXPECT_EQ(l.TopLockOffset, c.top);
    EXPECT_EQ(LockFileWriteRange(l), c.lock_file_write);
    // Read bytes are single bytes at lock_file_read_first + r - 1, so r = 65534 lands at
    // 4294967293 in the small layout.
    EXPECT_EQ(LockFileReadByte(l, 1), (TLockArea{c.lock_file_read_first, 1}));
    EXPECT_EQ(LockFileReadByte(l, kMaxReadByte), (TLockArea{c.lock_file_read_last, 1}));
    EXPECT_EQ(TableTransactionByte(l, 1), (TLockArea{c.transaction_byte_1, 1}));
    EXPECT_EQ(TableTransactionByte(l, 4096), (TLockArea{c.transaction_byte_4096, 1}));
    EXPECT_EQ(DatabaseTransactionRange(l), c.database_transaction);
    EXPECT_EQ(TableWriteRange(l, 1), c.table_write_1);
    EXPECT_EQ(TableReadByte(l, 1, 1), (TLockArea{c.table_read_1_first, 1}));
    EXPECT_EQ(TableReadByte(l, 1, kMaxReadByte), (TLockArea{c.table_read_1_last, 1}));
    EXPECT_EQ(TableWriteRange(l, 4096), c.table_write_4096);
    EXPECT_EQ(AllTableWriteRange(l), c.all_tables);
    EXPECT_EQ(RecordLockByte(l, 1), (TLockArea{c.record_1, 1}));
    // The byte of the last possible record coincides with the first byte of the table-lock range.
    EXPECT_EQ(RecordLockByte(l, l.MaxRecordCount), (TLockArea{c.table_lock.Offset, 1}));
    EXPECT_EQ(TableLockRange(l), c.table_lock);
    EXPECT_EQ(SemaphoreByte(l, 1), (TLockArea{c.semaphore_1, 1}));
    EXPECT_EQ(SemaphoreByte(l, 1024), (TLockArea{c.semaphore_1024, 1}));
    // The top byte itself is never part of an area.
    EXPECT_LT(c.lock_file_read_last, c.top);
  }
}

// ---- Retry loops ------------------------------------------------------------------

// A lock target that refuses the first `refusals` attempts and records them.
struct CountingTarget {
  int refusals;
  std::vector<uint64_t> offsets;
  // Returns a TryLockOnce that logs every offset it is asked for and succeeds only once more calls
  // than refusals have been made; with refusals 3, the fourth call is the first success.
  TryLockOnce Attempt() {
    return [this](uint64_t offset, uint64_t) {
      offsets.push_back(offset);
      return static_cast<int>(offsets.size()) > refusals;
    };
  }
};

TEST(LockRetry, AtMostRetriesPlusOneAttempts) {
  struct Case {
    int refusals;
    uint32_t retries;
    bool locked;
    size_t attempts;
  };
  // Each case gives refusals, retries, the expected result and the attempt count. Retries 3 allows
  // four attempts, so 3 refusals still end locked and 4 do not; with 100 refusals and 5 retries
  // the loop stops after six attempts.
  for (Case c : {Case{0, 0, true, 1}, Case{1, 0, false, 1}, Case{3, 3, true, 4},
                 Case{4, 3, false, 4}, Case{100, 5, false, 6}}) {
    CountingTarget range{c.refusals, {}};
    EXPECT_EQ(TryLockRange(range.Attempt(), 1000, 10, c.retries, 0), c.locked);
    EXPECT_EQ(range.offsets.size(), c.attempts);
    // The range loop retries the same start offset on every attempt.
    for (uint64_t offset : range.offsets) EXPECT_EQ(offset, 1000u);

    CountingTarget bytes{c.refusals, {}};
    uint16_t r = 0;
    EXPECT_EQ(TryLockRandomByte(bytes.Attempt(), 5000, c.retries, 0, r), c.locked);
    EXPECT_EQ(bytes.offsets.size(), c.attempts);
    if (c.locked) {
      // The last offset tried on success is base + r - 1, so r reports the byte that was actually
      // taken.
      EXPECT_EQ(bytes.offsets.back(), 5000u + r - 1);
    }
  }
}

TEST(LockRetry, RandomBytesStayInsideTheRegion) {
  std::set<uint16_t> seen;
  // 20000 draws fall over 65534 possible values; more than 10000 distinct values shows the draws
  // are not stuck on a small set.
  for (int i = 0; i < 20000; ++i) {
    uint16_t r = DrawReadByte();
    ASSERT_GE(r, 1);
    ASSERT_LE(r, kMaxReadByte);
    seen.insert(r);
  }
  // Readers spread over the region rather than colliding on a few bytes.
  EXPECT_GT(seen.size(), 10000u);
}

TEST(LockRetry, ForkedProcessesDrawDifferentBytes) {
  DrawReadByte();  // the parent's generator is seeded before the fork
  testing::TempDir dir;
  auto drawer = [&](const std::string& name) {
    return [&dir, name](testing::ChildProcess::Pipe&) {
      std::string draws;
      for (int i = 0; i < 8; ++i) draws += std::to_string(DrawReadByte()) + " ";
      testing::WriteFileBytes(dir.File(name), draws);
      return 0;
    };
  };
  testing::ChildProcess first(drawer("first"));
  testing::ChildProcess second(drawer("second"));
  ASSERT_EQ(first.Join(), 0);
  ASSERT_EQ(second.Join(), 0);
  // Each child writes its eight draws to its own file, and identical files would mean both
  // children continued the same sequence.
  EXPECT_NE(testing::ReadFileBytes(dir.File("first")), testing::ReadFileBytes(dir.File("second")));
}

}  // namespace
}  // namespace quiram
