/*
 * Builds field descriptors in code rather than reading them from a file. The two system-field
 * descriptors are function-local statics, built once on first use and then shared by reference.
 * MakeFieldDescriptor applies the same completion rules as a table definition: the size is kept
 * only for sized types, the scale only for BCD, and the physical size is derived from type,
 * subtype and the stored size.
 */
#include "storage/field_descriptor.h"

namespace quiram {

namespace {

TFieldDescriptor MakeSystemDescriptor(int number, const char* name, uint8_t type, uint8_t sub_type,
                                      uint16_t size, uint16_t physical_size, uint16_t offset) {
  TFieldDescriptor d;
  d.SetFieldNumber(number);
  d.SetFieldName(name);
  d.SetDataType(type);
  d.SetSubType(sub_type);
  d.SetFieldSize(size);
  d.SetPhysicalSize(physical_size);
  d.SetRecordOffset(offset);
  return d;
}

}  // namespace

const TFieldDescriptor& RecordIDDescriptor() {
  // RecordID is an integer with field size 0 but 4 physical bytes. Both system descriptors leave
  // Scale, PhysicalScale and every literal text zero.
  static const TFieldDescriptor d =
      MakeSystemDescriptor(kRecordIDFieldNumber, kRecordIDFieldName, kFieldTypeInteger,
                           kSubTypeNone, 0, 4, kRecRecordID);
  return d;
}

const TFieldDescriptor& RecordHashDescriptor() {
  static const TFieldDescriptor d = MakeSystemDescriptor(
      kRecordHashFieldNumber, kRecordHashFieldName, kFieldTypeBytes, kSubTypeRecordHash,
      kRecRecordHashSize, kRecRecordHashSize, kRecRecordHash);
  return d;
}

TFieldDescriptor MakeFieldDescriptor(int number, std::string_view name, uint8_t data_type,
                                     uint8_t sub_type, uint16_t size, uint8_t scale) {
  TFieldDescriptor d;
  d.SetFieldNumber(number);
  d.SetFieldName(name);
  d.SetDataType(data_type);
  d.SetSubType(sub_type);
  // FieldSize is set before PhysicalSizeOf runs, so the physical size is derived from the zeroed
  // size for unsized types, not from the caller's `size`.
  d.SetFieldSize(TypeHasSize(data_type) ? size : 0);
  d.SetScale(data_type == kFieldTypeBCD ? scale : 0);
  d.SetPhysicalSize(static_cast<uint16_t>(PhysicalSizeOf(data_type, sub_type, d.FieldSize())));
  // Copies the already-filtered scale, so PhysicalScale is 0 for every type but BCD.
  d.SetPhysicalScale(d.Scale());
  return d;
}

}  // namespace quiram
