// The old-table writer lays out the old formats byte for byte: these checks
// pin the places other tests rely on.
#include "tests/support/old_table_writer.h"

#include <gtest/gtest.h>

#include "support/coding.h"
#include "tests/support/temp_dir.h"

namespace quiram::testing {
namespace {

// Gives the Decode helpers an unsigned view of the string's bytes, starting at `at`.
const uint8_t* U8(const std::string& s, size_t at) {
  return reinterpret_cast<const uint8_t*>(s.data()) + at;
}

// With seeds 39 and 166, byte i is XORed with (39 + i) ^ (166 - i), each taken mod 256. For byte
// 300: 339 mod 256 = 83 and -134 mod 256 = 122, hence 83 ^ 122. The 65536-byte buffer of zeros is
// expected back unchanged.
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
  EXPECT_EQ(big, std::string(65536, '\0'));
  std::string wrap(301, '\0');
  OldScramble(reinterpret_cast<uint8_t*>(wrap.data()), 301, 39, 166);
  EXPECT_EQ(static_cast<uint8_t>(wrap[300]), 83 ^ 122);
}

// Record 1's 200-byte value fills three 100-byte blocks after a 512-byte header, so record 2's
// value starts at byte 512 + 300 = 812. Version 5 stores block number 4 there instead of that
// offset.
TEST(OldTableWriter, BlobReferencesAreByteOffsetsBefore300AndBlockNumbersIn300) {
  TempDir dir;
  for (uint8_t version : {uint8_t{2}, uint8_t{4}, uint8_t{5}}) {
    OldTable t;
    t.version = version;
    t.blob_block_size = 100;
    t.fields = {OldField{"ID", 6}, OldField{"B", 3}};
    t.records.push_back({{OldI32(1), std::string(200, 'x')}});   // 3 blocks of 82
    t.records.push_back({{OldI32(2), std::string(10, 'y')}});    // block 4
    const OldTableLayout layout = WriteOldTable(dir.File("t"), t);
    const std::string dat = ReadFileBytes(dir.File("t.dat"));
    const std::string blb = ReadFileBytes(dir.File("t.blb"));
    const size_t second = layout.records_offset + layout.record_size + layout.field_offsets[1];
    // The reference is read one byte past the field's start.
    const int32_t ref = DecodeInt32LE(U8(dat, second + 1));
    EXPECT_EQ(ref, version == 5 ? 4 : 512 + 3 * 100) << int{version};
    // Byte 13 of the BLOB file points just past the four used blocks: block 5, or byte 912, which
    // is also the file's expected size.
    EXPECT_EQ(DecodeInt32LE(U8(blb, 13)), version == 5 ? 5 : 512 + 4 * 100);
    EXPECT_EQ(blb.size(), 512u + 4 * 100);
    // Only the last part of the record depends on the version. It is 5 bytes for version 2 and 9
    // bytes for versions 4 and 5.
    EXPECT_EQ(layout.record_size, 9u + 5 + (version <= 3 ? 5u : 9u));
  }
}

}  // namespace
}  // namespace quiram::testing
