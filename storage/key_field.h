// TKeyField and TKeyLayout: what the key code needs to know about an index
// and its key fields, taken from the index descriptor and the table's field
// descriptors (or the fixed descriptors of the system fields). The key code
// itself (storage/index_key.h) never looks at descriptors, so the same
// layout serves key building, comparison, padding and the tree.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "storage/data_file_format.h"
#include "storage/field_descriptor.h"

namespace quiram {

// One key field: where its value lies in a record and how it is encoded.
struct TKeyField {
  uint8_t DataType = 0;
  uint8_t SubType = 0;
  // Bytes of the value in a record (the field descriptor's PhysicalSize).
  uint16_t PhysicalSize = 0;
  // Offset in the record of the field's NULL-flag byte; the value follows.
  // For a system field: the offset of the value itself (it has no flag).
  uint16_t RecordOffset = 0;
  bool SystemField = false;  // "RecordID" or "RecordHash"
  bool Descending = false;   // this field sorts descending in the index

  // W: the bytes the field's value takes in a key (after its flag byte).
  uint16_t KeyWidth() const { return DataType == kFieldTypeBCD ? 8 : PhysicalSize; }
  bool IsString() const { return DataType == kFieldTypeString; }

  // The key field of a field descriptor (a table field or one of the two
  // system fields).
  static TKeyField FromDescriptor(const TFieldDescriptor& field, bool descending);
};

// The collation of a locale: the 256 byte values in ascending order under
// the locale's single-character comparison, and for every table position
// the rank of its character (characters that compare equal share a rank).
struct TCollation {
  std::array<uint8_t, 256> Order{};     // Order[0] lowest .. Order[255] highest
  std::array<uint8_t, 256> Position{};  // Position[c]: where byte c sits in Order
  std::array<uint8_t, 256> Rank{};      // Rank[i]: equality class of Order[i]
};

// Everything the key operations need to know about one index.
struct TKeyLayout {
  std::vector<TKeyField> Fields;
  bool Unique = true;
  bool CaseInsensitive = false;
  bool FullText = false;  // slot 31: fixed 68-byte keys compared by their own rule
  uint32_t LocaleId = 0;  // 0: byte order for strings too
  // The table's collation; the identity for locale 0. Never null once the
  // layout is made by MakeKeyLayout.
  const TCollation* Collation = nullptr;

  // K: the key size, flags and record-ID suffix included.
  uint32_t KeySize() const { return key_size_; }
  // Bytes of the key before the record-ID suffix (the key sum).
  uint32_t FieldBytes() const { return field_bytes_; }
  // True when every byte compares as an unsigned ascending byte.
  bool PlainByteOrder() const { return plain_bytes_; }

  // Recomputes the derived values after Fields, Unique, FullText or
  // LocaleId changed. MakeKeyLayout calls it.
  void Finish();

 private:
  uint32_t key_size_ = 0;
  uint32_t field_bytes_ = 0;
  bool plain_bytes_ = true;
};

}  // namespace quiram
