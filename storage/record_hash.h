// The record hash: an MD5 digest stored in bytes 9 to 24 of every record and
// computed over the bytes after it. It is written whenever a record is written
// and checked by verification.
//
// For a table without BLOB fields the digest covers record bytes 25 to R - 1
// as they stand. For a table with BLOB fields only the slots of the other
// fields count: the digest is that of a zero-filled record image into which
// each non-BLOB slot (null-flag byte and value bytes) is copied at its
// offset, so BLOB slots and padding after the last field hash as zeros and a
// changed BLOB value leaves the hash as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "support/md5.h"

namespace quiram {

inline constexpr size_t kRecordHashOffset = 9;
inline constexpr size_t kRecordHashSize = 16;
// First record byte the hash covers.
inline constexpr size_t kRecordHashedFrom = kRecordHashOffset + kRecordHashSize;  // 25

// The place of one field in a record: its null-flag byte at `offset`, then its
// value bytes; `length` counts both.
struct FieldSlot {
  uint32_t offset = 0;
  uint32_t length = 0;
};

// The hash of a record of `record_size` bytes. `non_blob_slots` is used only
// when `has_blob_fields`; parts of a slot outside the record are ignored.
MD5Digest ComputeRecordHash(const uint8_t* record, size_t record_size,
                            std::span<const FieldSlot> non_blob_slots, bool has_blob_fields);

}  // namespace quiram
