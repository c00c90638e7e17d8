// Field values inside a record: reading and storing one value by the
// storing rules, the value bytes of literal texts (defaults, minimum and
// maximum), new records with their defaults, and the value constraints.
//
// A field occupies a null-flag byte at its RecordOffset (1 = has a value)
// followed by PhysicalSize value bytes; a null field's value bytes are zero.
// The system fields (RecordID, RecordHash) have no null flag and are never
// null. Value encodings, all little-endian:
//
//   1 string           characters, zero-terminated, zero-filled
//   1 wide (32)        UTF-8 bytes, zero-terminated, cut at a character
//   2 date             int32 day number (0001-01-01 is 1)
//   3 BLOB             int32 first block (negative: an open in-memory value),
//                      uint32 stamp
//   4 boolean          uint16 0 / 1
//   5, 6, 12, 18       int16, int32, uint16, int64
//   7 float, money     double
//   8 BCD              34-byte packed decimal (bcd.h)
//   9, 15 bytes        the bytes as given
//   10 time            int32 milliseconds since midnight
//   11 timestamp       double, day number * 86400000 + milliseconds
//
// A record here is a buffer of the table's record size; callers pass the
// descriptors of their table, which the data file has checked on opening.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_error.h"
#include "storage/field_descriptor.h"

namespace quiram {

// Reads one field. Returns true when the field is null. When `target` is
// given it receives the value bytes: PhysicalSize of them, for a BLOB field
// only its first 4 (the block number or in-memory reference).
bool GetFieldValue(const TFieldDescriptor& field, const uint8_t* record, uint8_t* target);

// Stores one value by the storing rules. `value` null means "none" (the
// field becomes null); otherwise `value_length` bytes are offered:
//  - strings take at most PhysicalSize - 1 bytes up to the first zero byte,
//    drop trailing blanks unless fixed (CHAR), follow CharCase under the
//    table's locale, and become null when nothing is left;
//  - a BLOB field takes the 4-byte reference; it has a value when the
//    reference is positive, and for a negative (in-memory) one unless
//    `empty` says the open value has length 0;
//  - booleans store any non-zero value as 1;
//  - other types take PhysicalSize bytes (missing bytes read as zero).
// System fields are never changed this way.
void SetFieldValue(const TFieldDescriptor& field, uint8_t* record, const uint8_t* value,
                   size_t value_length, bool empty, uint32_t locale_id);

// The value bytes (PhysicalSize of them) that a literal text stands for in
// this field, with CURRENT_DATE, CURRENT_TIME, CURRENT_TIMESTAMP and
// CURRENT_GUID resolved now; nothing for an empty or unconvertible text and
// for BLOB and byte fields, whose literals have no value form.
std::optional<std::vector<uint8_t>> LiteralValue(const TFieldDescriptor& field,
                                                 std::string_view text);

// A new GUID in its 38-character text form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}.
std::string NewGuidText();

// Zero-fills a record of `record_size` bytes and stores every field's
// default value through SetFieldValue.
void InitRecord(std::span<const TFieldDescriptor> fields, uint8_t* record, size_t record_size,
                uint32_t locale_id);

// Compares the values of one field in two value buffers (PhysicalSize bytes
// each, a null value given as zero bytes): -1, 0 or 1. Strings compare
// under the table's locale (byte order for locale 0).
int CompareFieldValues(const TFieldDescriptor& field, const uint8_t* a, const uint8_t* b,
                       uint32_t locale_id);

// Required, minimum and maximum checks, field by field; the first failure
// raises 9732, 9730 or 9731 with `where` and the field's name.
void CheckConstraints(std::span<const TFieldDescriptor> fields, const uint8_t* record,
                      uint32_t locale_id, const ErrorContext& where);

// True when some field is required or has a minimum or maximum.
bool HasConstraints(std::span<const TFieldDescriptor> fields);

}  // namespace quiram
