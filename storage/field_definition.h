// Field definitions of a table: the checks a new table's definitions pass
// before its data file is written, the record layout that follows from them,
// and the structure check of descriptors read back from a file.
//
// Every check raises its engine error through Engine().RaiseError with the
// caller's context (table, database) and, where one field is at fault, the
// field's name.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_error.h"
#include "storage/field_descriptor.h"

namespace quiram {

// Table-level settings that are checked together with the fields.
struct TNewTableSettings {
  uint32_t locale_id = 0;
  bool encrypted = false;
  std::string password;
  uint32_t index_page_size = 4096;
  uint32_t index_count = 0;  // secondary indexes
  uint32_t blob_block_size = 512;
};

// True when a name (already trimmed) may start a field name: a letter A..Z or
// a..z, an underscore, or a character 128..254.
bool ValidFieldNameStart(std::string_view name);

// True for the data type codes a table file may hold.
bool IsKnownFieldType(uint8_t type);

// Checks the definitions of a new table in order and completes them: names
// trimmed and cut to 60 characters, sizes of unsized types 0, scale 0 unless
// BCD, PhysicalSize, PhysicalScale and RecordOffset derived. Raises 10015,
// 15878, 9492, 9487, 9498, 10038, 10000 or 10006.
void CheckNewTableDefinition(const TNewTableSettings& settings,
                             std::vector<TFieldDescriptor>& fields, const ErrorContext& where);

// The record layout of a set of checked descriptors: 25 header bytes, then
// one null flag and PhysicalSize bytes per field, rounded up to a multiple
// of 8. Raises 9498 for a 129th BLOB field and 9477 above 32768 bytes.
struct TRecordLayout {
  uint32_t record_size = 0;
  uint16_t blob_field_count = 0;
};
TRecordLayout LayoutRecord(std::span<const TFieldDescriptor> fields, const ErrorContext& where);

// The structure check of descriptors read from a data file: PhysicalSize and
// PhysicalScale are recomputed in place; names, numbers, types, sizes,
// literals, scales and record offsets must agree, and the rounded record end
// must equal `record_size`. Raises 8961.
void CheckDescriptorStructure(std::vector<TFieldDescriptor>& fields, uint32_t record_size,
                              const ErrorContext& where);

}  // namespace quiram
