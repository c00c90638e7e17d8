// TFieldDescriptor: one 768-byte field descriptor of a data file, kept as
// the file's bytes with typed accessors (layout in data_file_format.h).
// The descriptor is a plain value: the data file keeps one per field, a
// cursor keeps private copies. The two system fields (RecordID, RecordHash)
// have fixed descriptors that never appear in a file.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "storage/data_file_format.h"
#include "support/coding.h"

namespace quiram {

class TFieldDescriptor {
 public:
  TFieldDescriptor() { bytes_.fill(0); }

  uint8_t* Data() { return bytes_.data(); }
  const uint8_t* Data() const { return bytes_.data(); }
  static constexpr uint32_t Size() { return kFieldDescriptorSize; }
  void Clear() { bytes_.fill(0); }

  // 1..F for table fields; -1 and -2 for the system fields.
  int FieldNumber() const { return DecodeInt16LE(bytes_.data() + kFdFieldNumber); }
  void SetFieldNumber(int n) {
    EncodeInt16LE(bytes_.data() + kFdFieldNumber, static_cast<int16_t>(n));
  }
  std::string FieldName() const { return Text(kFdFieldName, kFdFieldNameSize); }
  void SetFieldName(std::string_view name) { SetText(kFdFieldName, kFdFieldNameSize, name); }
  std::string FieldDescription() const {
    return Text(kFdFieldDescription, kFdFieldDescriptionSize);
  }
  void SetFieldDescription(std::string_view text) {
    SetText(kFdFieldDescription, kFdFieldDescriptionSize, text);
  }
  uint8_t DataType() const { return bytes_[kFdDataType]; }
  void SetDataType(uint8_t t) { bytes_[kFdDataType] = t; }
  uint8_t SubType() const { return bytes_[kFdSubType]; }
  void SetSubType(uint8_t t) { bytes_[kFdSubType] = t; }
  uint16_t FieldSize() const { return DecodeFixed16LE(bytes_.data() + kFdSize); }
  void SetFieldSize(uint16_t n) { EncodeFixed16LE(bytes_.data() + kFdSize, n); }
  uint8_t Scale() const { return bytes_[kFdScale]; }
  void SetScale(uint8_t s) { bytes_[kFdScale] = s; }
  uint16_t PhysicalSize() const { return DecodeFixed16LE(bytes_.data() + kFdPhysicalSize); }
  void SetPhysicalSize(uint16_t n) { EncodeFixed16LE(bytes_.data() + kFdPhysicalSize, n); }
  uint8_t PhysicalScale() const { return bytes_[kFdPhysicalScale]; }
  void SetPhysicalScale(uint8_t s) { bytes_[kFdPhysicalScale] = s; }
  // Offset of the null-flag byte; the value follows it. System fields have no
  // null flag: their value lies at this offset itself.
  uint16_t RecordOffset() const { return DecodeFixed16LE(bytes_.data() + kFdRecordOffset); }
  void SetRecordOffset(uint16_t n) { EncodeFixed16LE(bytes_.data() + kFdRecordOffset, n); }
  bool Required() const { return bytes_[kFdRequired] != 0; }
  void SetRequired(bool r) { bytes_[kFdRequired] = r ? 1 : 0; }
  uint8_t CharCase() const { return bytes_[kFdCharCase]; }
  void SetCharCase(uint8_t c) { bytes_[kFdCharCase] = c; }
  std::string MinValue() const { return Text(kFdMinValue, kFdValueTextSize); }
  void SetMinValue(std::string_view t) { SetText(kFdMinValue, kFdValueTextSize, t); }
  std::string MaxValue() const { return Text(kFdMaxValue, kFdValueTextSize); }
  void SetMaxValue(std::string_view t) { SetText(kFdMaxValue, kFdValueTextSize, t); }
  std::string DefaultValue() const { return Text(kFdDefaultValue, kFdValueTextSize); }
  void SetDefaultValue(std::string_view t) { SetText(kFdDefaultValue, kFdValueTextSize, t); }
  uint8_t Compression() const { return bytes_[kFdCompression]; }
  void SetCompression(uint8_t level) { bytes_[kFdCompression] = level; }
  bool Computed() const { return bytes_[kFdComputed] != 0; }
  void SetComputed(bool c) { bytes_[kFdComputed] = c ? 1 : 0; }

  // Derived facts.
  bool IsSystemField() const { return FieldNumber() < 0; }
  bool IsBlob() const { return DataType() == kFieldTypeBlob; }
  bool IsAutoInc() const { return DataType() == kFieldTypeInteger && SubType() == kSubTypeAutoInc; }
  // Offset of the value bytes in a record (after the null flag, if any).
  uint32_t ValueOffset() const { return RecordOffset() + (IsSystemField() ? 0u : 1u); }

  // Rewrites the short texts so that every byte after their characters is
  // zero, whatever an older writer left there.
  void NormalizeTexts() {
    SetFieldName(FieldName());
    SetFieldDescription(FieldDescription());
    SetMinValue(MinValue());
    SetMaxValue(MaxValue());
    SetDefaultValue(DefaultValue());
  }
  // Zeroes the reserved area (cursors keep per-cursor values there).
  void ClearReserved() { std::fill(bytes_.begin() + kFdReserved, bytes_.end(), uint8_t{0}); }

  bool operator==(const TFieldDescriptor& other) const { return bytes_ == other.bytes_; }

 private:
  std::string Text(uint32_t offset, uint32_t size) const {
    return GetShortString(bytes_.data() + offset, size);
  }
  void SetText(uint32_t offset, uint32_t size, std::string_view text) {
    PutShortString(bytes_.data() + offset, size, text);
  }

  std::array<uint8_t, kFieldDescriptorSize> bytes_;
};

// The fixed descriptors of the two system fields.
const TFieldDescriptor& RecordIDDescriptor();
const TFieldDescriptor& RecordHashDescriptor();

// A table field's descriptor with the derived parts (PhysicalSize,
// PhysicalScale) filled from type, subtype, size and scale; for building
// definitions in code.
TFieldDescriptor MakeFieldDescriptor(int number, std::string_view name, uint8_t data_type,
                                     uint8_t sub_type = kSubTypeNone, uint16_t size = 0,
                                     uint8_t scale = 0);

}  // namespace quiram
