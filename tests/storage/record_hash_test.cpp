#include "storage/record_hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace quiram {
namespace {

constexpr size_t kRecordSize = 64;

// A record with a 5-byte field at 25, a BLOB slot at 30 (11 bytes), a
// 9-byte field at 41 and padding from 50 to the end.
const FieldSlot kNonBlobSlots[] = {{25, 5}, {41, 9}};
constexpr size_t kBlobSlot = 30, kBlobSlotLength = 11, kPadding = 50;

std::vector<uint8_t> SampleRecord() {
  std::vector<uint8_t> record(kRecordSize);
  for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i * 13 + 1);
  return record;
}

MD5Digest Hash(const std::vector<uint8_t>& record, bool has_blob_fields) {
  return ComputeRecordHash(record.data(), record.size(), kNonBlobSlots, has_blob_fields);
}

TEST(RecordHash, WithoutBlobFieldsCoversEveryByteAfterTheHash) {
  const std::vector<uint8_t> record = SampleRecord();
  EXPECT_EQ(Hash(record, false), MD5Buffer(record.data() + 25, kRecordSize - 25));

  // The record header, the hash itself included, does not count ...
  std::vector<uint8_t> changed = record;
  for (size_t i = 0; i < 25; ++i) changed[i] ^= 0xFF;
  EXPECT_EQ(Hash(changed, false), Hash(record, false));
  // ... every byte after it does, BLOB slot and padding too.
  for (size_t at : {size_t{25}, kBlobSlot, kPadding, kRecordSize - 1}) {
    changed = record;
    changed[at] ^= 1;
    EXPECT_NE(Hash(changed, false), Hash(record, false)) << at;
  }
}

TEST(RecordHash, WithBlobFieldsBlobSlotsAndPaddingCountAsZeros) {
  const std::vector<uint8_t> record = SampleRecord();
  std::vector<uint8_t> image(kRecordSize, 0);
  std::memcpy(&image[25], &record[25], 5);
  std::memcpy(&image[41], &record[41], 9);
  EXPECT_EQ(Hash(record, true), MD5Buffer(image.data() + 25, kRecordSize - 25));

  // A new BLOB reference or different padding leaves the hash as it was.
  std::vector<uint8_t> changed = record;
  for (size_t i = 0; i < kBlobSlotLength; ++i) changed[kBlobSlot + i] ^= 0x5A;
  for (size_t i = kPadding; i < kRecordSize; ++i) changed[i] = 0;
  EXPECT_EQ(Hash(changed, true), Hash(record, true));

  // A change in any other field's slot, null flag included, does not.
  for (size_t at : {size_t{25}, size_t{29}, size_t{41}, size_t{49}}) {
    changed = record;
    changed[at] ^= 1;
    EXPECT_NE(Hash(changed, true), Hash(record, true)) << at;
  }
}

TEST(RecordHash, SlotsReachingPastTheRecordAreCut) {
  const std::vector<uint8_t> record = SampleRecord();
  const FieldSlot slots[] = {{60, 100}, {200, 4}};
  std::vector<uint8_t> image(kRecordSize, 0);
  std::memcpy(&image[60], &record[60], 4);
  EXPECT_EQ(ComputeRecordHash(record.data(), record.size(), slots, true),
            MD5Buffer(image.data() + 25, kRecordSize - 25));
}

}  // namespace
}  // namespace quiram
