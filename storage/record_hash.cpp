/*
 * Builds the record MD5 over bytes 25 onward, either over the record as it is or, when BLOB fields
 * exist, over a zero-filled copy that holds only the listed non-BLOB slots.
 */
#include "storage/record_hash.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace quiram {

MD5Digest ComputeRecordHash(const uint8_t* record, size_t record_size,
                            std::span<const FieldSlot> non_blob_slots, bool has_blob_fields) {
  // A record of 25 bytes or fewer hashes as empty input.
  if (record_size <= kRecordHashedFrom) return MD5Buffer(nullptr, 0);
  if (!has_blob_fields) {
    return MD5Buffer(record + kRecordHashedFrom, record_size - kRecordHashedFrom);
  }
  std::vector<uint8_t> image(record_size, 0);
  for (const FieldSlot& slot : non_blob_slots) {
    if (slot.offset >= record_size) continue;
    // A slot at offset 30 of length 10 in a 35-byte record copies only 5 bytes.
    const size_t length = std::min<size_t>(slot.length, record_size - slot.offset);
    std::memcpy(image.data() + slot.offset, record + slot.offset, length);
  }
  return MD5Buffer(image.data() + kRecordHashedFrom, record_size - kRecordHashedFrom);
}

}  // namespace quiram
