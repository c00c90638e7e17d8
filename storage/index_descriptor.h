// TIndexDescriptor: one 768-byte index descriptor of the index file, kept as
// the file's bytes with typed accessors (layout in index_file_format.h). A
// plain value: the index file keeps 32 of them, callers build new
// definitions in them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/index_file_format.h"
#include "support/coding.h"

namespace quiram {

class TIndexDescriptor {
 public:
  TIndexDescriptor() { bytes_.fill(0); }

  uint8_t* Data() { return bytes_.data(); }
  const uint8_t* Data() const { return bytes_.data(); }
  void Clear() { bytes_.fill(0); }

  std::string Name() const {
    return GetShortString(bytes_.data() + kDescOffsetName, kDescNameFieldSize);
  }
  void SetName(std::string_view name) {
    PutShortString(bytes_.data() + kDescOffsetName, kDescNameFieldSize, name);
  }
  uint16_t KeySize() const { return DecodeFixed16LE(bytes_.data() + kDescOffsetKeySize); }
  void SetKeySize(uint16_t k) { EncodeFixed16LE(bytes_.data() + kDescOffsetKeySize, k); }
  bool Descending() const { return bytes_[kDescOffsetDescending] == 1; }
  void SetDescending(bool v) { bytes_[kDescOffsetDescending] = v ? 1 : 0; }
  bool CaseInsensitive() const { return bytes_[kDescOffsetCaseInsensitive] == 1; }
  void SetCaseInsensitive(bool v) { bytes_[kDescOffsetCaseInsensitive] = v ? 1 : 0; }
  bool Unique() const { return bytes_[kDescOffsetUnique] == 1; }
  void SetUnique(bool v) { bytes_[kDescOffsetUnique] = v ? 1 : 0; }
  uint8_t CompressionByte() const { return bytes_[kDescOffsetCompression]; }
  TIndexCompression Compression() const {
    return static_cast<TIndexCompression>(bytes_[kDescOffsetCompression] & 3);
  }
  void SetCompression(TIndexCompression c) { bytes_[kDescOffsetCompression] = c; }
  uint8_t FieldCount() const { return bytes_[kDescOffsetFieldCount]; }
  void SetFieldCount(uint8_t n) { bytes_[kDescOffsetFieldCount] = n; }
  // i counts from 0 (key order).
  bool DescField(int i) const { return bytes_[kDescOffsetDescFields + i] == 1; }
  void SetDescField(int i, bool v) { bytes_[kDescOffsetDescFields + i] = v ? 1 : 0; }
  uint16_t FieldNumber(int i) const {
    return DecodeFixed16LE(bytes_.data() + kDescOffsetFieldNumbers + 2 * i);
  }
  void SetFieldNumber(int i, uint16_t n) {
    EncodeFixed16LE(bytes_.data() + kDescOffsetFieldNumbers + 2 * i, n);
  }
  bool NoCounts() const { return bytes_[kDescOffsetNoCounts] == 1; }
  void SetNoCounts(bool v) { bytes_[kDescOffsetNoCounts] = v ? 1 : 0; }
  bool RemovalMark() const { return bytes_[kDescOffsetRemovalMark] != 0; }
  void SetRemovalMark(bool v) { bytes_[kDescOffsetRemovalMark] = v ? 1 : 0; }

  // Key fields in key order: field numbers with their descending flags, as
  // far as the list goes (to the first 0 entry, at most 128).
  struct KeyFieldRef {
    uint16_t Number;
    bool Descending;
  };
  std::vector<KeyFieldRef> KeyFields() const;
  // Sets field count, numbers and descending flags; clears the rest of the list.
  void SetKeyFields(const std::vector<KeyFieldRef>& fields);

  // True for the default primary index: one key field "RecordID", unique.
  bool IsDefaultPrimary() const;

  bool operator==(const TIndexDescriptor& other) const { return bytes_ == other.bytes_; }

 private:
  std::array<uint8_t, kIndexDescriptorSize> bytes_;
};

// The default primary index (no primary key defined): unique, on RecordID.
TIndexDescriptor DefaultPrimaryDescriptor();
// The full-text slot "Sys Text" over the given fields (none for a reset slot).
TIndexDescriptor FullTextDescriptor(const std::vector<uint16_t>& fields = {});

}  // namespace quiram
