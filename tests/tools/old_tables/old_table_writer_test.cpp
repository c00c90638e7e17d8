// The old-table writer lays out the old formats byte for byte: these checks
// pin the places other tests rely on.
#include "tools/old_tables/old_table_writer.h"

#include <gtest/gtest.h>

#include "support/coding.h"
#include "tests/testing/temp_dir.h"

namespace quiram::testing {
namespace {

// Points at byte `at` of a file's contents so little-endian integers can be decoded in place.
const uint8_t* U8(const std::string& s, size_t at) {
  return reinterpret_cast<const uint8_t*>(s.data()) + at;
}

// The two key bytes start at 39 and 166 and step up and down by one per byte, as scrambling three
// zero bytes shows; scrambling twice restores the zeros.
TEST(OldTableWriter, ScramblingIsItsOwnInverseAndSkipsWholeMultiplesOf65536) {
  uint8_t three[3] = {0, 0, 0};
  OldScramble(three, 3, 39, 166);
  EXPECT_EQ(three[0], 39 ^ 166);
  EXPECT_EQ(three[1], 40 ^ 165);
  EXPECT_EQ(three[2], 41 ^ 164);
  OldScramble(three, 3, 39, 166);
  EXPECT_EQ(three[0] | three[1] | three[2], 0);
  std::string big(65536, '\0');
  OldScramble(reinterpret_cast<uint8_t*>(big.data()), 65536, 39, 166);
  // 65536 zero bytes come out unchanged.
  EXPECT_EQ(big, std::string(65536, '\0'));
  std::string wrap(301, '\0');
  OldScramble(reinterpret_cast<uint8_t*>(wrap.data()), 301, 39, 166);
  // Byte 300 wraps modulo 256: 39+300 is 83 and 166-300 is 122.
  EXPECT_EQ(static_cast<uint8_t>(wrap[300]), 83 ^ 122);
}

// For versions 2 and 4 a reference is a byte offset into the blob file (a 512-byte header, then
// 100-byte blocks); for version 5 it is a block number.
TEST(OldTableWriter, BlobReferencesAreByteOffsetsBefore300AndBlockNumbersIn300) {
  TempDir dir;
  for (uint8_t version : {uint8_t{2}, uint8_t{4}, uint8_t{5}}) {
    OldTable t;
    t.version = version;
    t.blob_block_size = 100;
    t.fields = {OldField{"ID", 6}, OldField{"B", 3}};
    t.records.push_back({{OldI32(1), std::string(200, 'x')}});  // 3 blocks of 82
    t.records.push_back({{OldI32(2), std::string(10, 'y')}});   // block 4
    const OldTableLayout layout = WriteOldTable(dir.File("t"), t);
    const std::string dat = ReadFileBytes(dir.File("t.dat"));
    const std::string blb = ReadFileBytes(dir.File("t.blb"));
    // The second record's blob field: its reference sits one byte past the field's start.
    const size_t second = layout.records_offset + layout.record_size + layout.field_offsets[1];
    const int32_t ref = DecodeInt32LE(U8(dat, second + 1));
    // 200 bytes fill blocks 1 to 3, so the second value starts at block 4, byte offset
    // 512+3*100=812 before version 5.
    EXPECT_EQ(ref, version == 5 ? 4 : 512 + 3 * 100) << int{version};
    // Offset 13 in the blob header holds where the next block goes: after four blocks, 512+400, or
    // block 5.
    EXPECT_EQ(DecodeInt32LE(U8(blb, 13)), version == 5 ? 5 : 512 + 4 * 100);
    EXPECT_EQ(blb.size(), 512u + 4 * 100);
    // Records of versions after 3 are four bytes longer.
    EXPECT_EQ(layout.record_size, 9u + 5 + (version <= 3 ? 5u : 9u));
  }
}

TEST(OldTableWriter, StreamedDeletedRecordsChainInSlotOrderAndBlocksFollowTheirRecords) {
  TempDir dir;
  for (const std::string password : {"", "pw"}) {
    SCOPED_TRACE(password);
    OldTable t;
    t.version = 4;  // 2.00
    t.password = password;
    t.blob_block_size = 100;
    t.fields = {OldField{"ID", 6}, OldField{"B", 3}};
    OldTableStream stream(dir.File("t"), t);
    // Slots 2, 5 and 6 deleted; the value of slot 5 takes two blocks.
    for (int32_t i = 1; i <= 7; ++i) {
      OldRecord r{{OldI32(i), std::string(i == 5 ? 100 : 10, static_cast<char>('a' + i))}};
      r.deleted = i == 2 || i == 5 || i == 6;
      stream.Add(r);
    }
    const OldTableLayout layout = stream.Finish();
    std::string dat = ReadFileBytes(dir.File("t.dat"));
    std::string blb = ReadFileBytes(dir.File("t.blb"));
    ASSERT_EQ(dat.size(), layout.records_offset + 7 * layout.record_size);
    ASSERT_EQ(blb.size(), 512u + 8 * 100);
    // The first 512 bytes of the blob file and each record slot are scrambled separately, each
    // from its own start, so they are unscrambled the same way.
    if (!password.empty()) {
      OldScramble(reinterpret_cast<uint8_t*>(blb.data()), 512, 39, 166);
      for (size_t slot = 0; slot < 7; ++slot) {
        const size_t at = layout.records_offset + slot * layout.record_size;
        OldScramble(reinterpret_cast<uint8_t*>(dat.data()) + at, layout.record_size, 39, 166);
      }
    }
    // Offset 9 of the data file header holds the first deleted slot.
    EXPECT_EQ(DecodeInt32LE(U8(dat, 9)), 2);  // the first deleted slot
    // Link of each slot: the next deleted slot, 0 after the last, its own
    // number for a record in use.
    const int32_t kLinks[] = {1, 5, 3, 4, 6, 0, 7};
    for (uint32_t slot = 1; slot <= 7; ++slot) {
      const size_t at = layout.records_offset + (slot - 1) * layout.record_size;
      EXPECT_EQ(DecodeInt32LE(U8(dat, at + 1)), kLinks[slot - 1]) << slot;
      // The first byte of a slot is 0 for a record in use and 1 for a deleted one.
      EXPECT_EQ(dat[at], kLinks[slot - 1] == static_cast<int32_t>(slot) ? 0 : 1) << slot;
      // Slot 6's value starts after the two blocks of slot 5.
      const int32_t ref = DecodeInt32LE(U8(dat, at + layout.field_offsets[1] + 1));
      // Deleted records still get blocks: slot 5's 100 bytes take two, so slot 6 starts at
      // 512+6*100 and slot 7 at 512+7*100.
      EXPECT_EQ(ref, static_cast<int32_t>(512 + (slot <= 5 ? slot - 1 : slot) * 100)) << slot;
    }
    // Seven values in eight blocks put the next block at 512+800.
    EXPECT_EQ(DecodeInt32LE(U8(blb, 13)), 512 + 8 * 100);  // the next block's offset
  }
}

}  // namespace
}  // namespace quiram::testing
