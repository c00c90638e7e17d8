/*
 * Validates field descriptors and lays them out in a record slot. CheckNewTableDefinition checks a
 * new table's settings and then normalizes each descriptor: it trims the name and sets size,
 * scale, physical size and record offset. LayoutRecord adds up the same physical sizes into a
 * rounded record size and a BLOB field count. CheckDescriptorStructure works out the offsets again
 * for descriptors read from a file and raises QUIRAM_HEADERCORRUPT on any mismatch. Both paths use
 * one offset rule: fields start after the 25-byte slot header, and each field takes one null-flag
 * byte plus its PhysicalSize.
 */
#include "storage/field_definition.h"

#include <set>

#include "engine/data_engine.h"
#include "engine/error_codes.h"
#include "storage/field_literals.h"
#include "support/charcase.h"

namespace quiram {

namespace {

// Copies the context, names the field only when one is given, and raises through the engine; it
// never returns.
[[noreturn]] void Fail(uint16_t code, const ErrorContext& where, std::string_view field = {}) {
  ErrorContext context = where;
  if (!field.empty()) context.field = std::string(field);
  Engine().RaiseError(code, context);
}

// The system field names have no descriptor, so a user field may not take either name, in any
// letter case.
bool IsSystemFieldName(std::string_view name) {
  return SameTextNoCase(name, kRecordIDFieldName) || SameTextNoCase(name, kRecordHashFieldName);
}

bool LiteralsValid(const TFieldDescriptor& f) {
  return IsValidLiteral(f.DataType(), f.DefaultValue()) &&
         IsValidLiteral(f.DataType(), f.MinValue()) && IsValidLiteral(f.DataType(), f.MaxValue());
}

}  // namespace

// Only the first character is checked: an ASCII letter, an underscore, or a byte from 128 to 254.
// A digit, a space or byte 255 is refused.
bool ValidFieldNameStart(std::string_view name) {
  if (name.empty()) return false;
  const uint8_t c = static_cast<uint8_t>(name[0]);
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 128 && c <= 254);
}

// Checks run in a fixed order (password, locale, field count, index limits, BLOB block size, then
// each field), and the first failure raises.
void CheckNewTableDefinition(const TNewTableSettings& settings,
                             std::vector<TFieldDescriptor>& fields, const ErrorContext& where) {
  if (settings.encrypted) {
    // Only an encrypted table needs a password. After trimming it must have 1 to 128 characters.
    const std::string_view password = TrimText(settings.password);
    if (password.empty() || password.size() > kMaxTablePasswordLength) {
      Fail(QUIRAM_INVALIDPASSWORD, where);
    }
  }
  if (settings.locale_id != 0 && !Engine().IsLocaleSupported(settings.locale_id)) {
    Fail(QUIRAM_CANNOTLOADLDDRV, where);
  }
  if (fields.empty() || fields.size() > kMaxFieldCount) Fail(QUIRAM_FLDLIMIT, where);
  if (settings.index_page_size < kMinIndexPageSize ||
      settings.index_page_size > kMaxIndexPageSize || settings.index_count > kMaxIndexCount) {
    Fail(QUIRAM_INDEXLIMIT, where);
  }
  if (settings.blob_block_size < kMinBlobBlockSize ||
      settings.blob_block_size > kMaxBlobBlockSize) {
    Fail(QUIRAM_BLOBLIMIT, where);
  }

  // Names are compared trimmed, so trim them all before the first check.
  std::vector<std::string> names;
  names.reserve(fields.size());
  for (const TFieldDescriptor& f : fields) {
    std::string name(TrimText(f.FieldName()));
    if (name.size() > kMaxFieldNameLength) name.resize(kMaxFieldNameLength);
    names.push_back(UpperCase1252(name));
  }
  // A multiset, so the count shows duplicates. For example, "Name" and " NAME " both become
  // "NAME", giving a count of 2.
  std::multiset<std::string> name_set(names.begin(), names.end());
  std::multiset<int> number_set;
  for (const TFieldDescriptor& f : fields) number_set.insert(f.FieldNumber());

  // The first null-flag byte is at 25. For example, an Integer field gets offset 25 and running
  // becomes 30; a String of Size 10 after it gets offset 30 and running becomes 42.
  uint32_t running = kRecordHeaderSize;
  for (size_t i = 0; i < fields.size(); ++i) {
    TFieldDescriptor& f = fields[i];
    std::string name(TrimText(f.FieldName()));
    if (name.size() > kMaxFieldNameLength) name.resize(kMaxFieldNameLength);
    f.SetFieldName(name);
    const std::string label = name.empty() ? f.FieldName() : name;

    if (name.empty() || IsSystemFieldName(name) || !ValidFieldNameStart(name) ||
        name_set.count(names[i]) > 1) {
      Fail(QUIRAM_INVALIDFIELDNAME, where, label);
    }
    // A number that is not the descriptor's position would give a table
    // that fails its own structure check, so it is refused here.
    if (number_set.count(f.FieldNumber()) > 1 || f.FieldNumber() != static_cast<int>(i + 1) ||
        f.DataType() == kFieldTypeNone || !IsKnownFieldType(f.DataType())) {
      Fail(QUIRAM_INVALIDFLDTYPE, where, label);
    }
    // A sized type needs a Size from 1 to 512, or to 256 for a wide string; any other type has its
    // Size forced to 0.
    if (TypeHasSize(f.DataType())) {
      if (f.FieldSize() < 1 || f.FieldSize() > MaxSizeOf(f.DataType(), f.SubType())) {
        Fail(QUIRAM_INVALIDFLDTYPE, where, label);
      }
    } else {
      f.SetFieldSize(0);
    }
    if (!LiteralsValid(f)) Fail(QUIRAM_INVALIDVCHKSTRUCT, where, label);
    if (f.Compression() != 0 &&
        (f.DataType() != kFieldTypeBlob || f.Compression() > kMaxCompressionLevel)) {
      Fail(QUIRAM_INVALIDFLDTYPE, where, label);
    }
    if (f.Computed()) Fail(QUIRAM_INVALIDFLDTYPE, where, label);
    // Because the scale is cleared here, only a BCD field can reach the next check with a nonzero
    // scale.
    if (f.DataType() != kFieldTypeBCD) f.SetScale(0);
    // Precision 32 leaves no room for more decimals.
    if (f.Scale() > kBcdPrecision) Fail(QUIRAM_INVALIDFLDTYPE, where, label);
    f.SetPhysicalSize(
        static_cast<uint16_t>(PhysicalSizeOf(f.DataType(), f.SubType(), f.FieldSize())));
    f.SetPhysicalScale(f.Scale());
    // The offset is clamped because it is stored in 16 bits; LayoutRecord refuses any total above
    // 32768.
    f.SetRecordOffset(static_cast<uint16_t>(running > 0xFFFF ? 0xFFFF : running));
    running += f.PhysicalSize() + 1u;
  }
}

// Uses the PhysicalSize already set on each descriptor. A running total of 42 rounds up to a
// record size of 48. A 129th BLOB field raises QUIRAM_BLOBLIMIT, naming that field.
TRecordLayout LayoutRecord(std::span<const TFieldDescriptor> fields, const ErrorContext& where) {
  TRecordLayout layout;
  uint32_t running = kRecordHeaderSize;
  for (const TFieldDescriptor& f : fields) {
    if (f.DataType() == kFieldTypeBlob) {
      if (layout.blob_field_count >= kMaxBlobFieldCount) {
        Fail(QUIRAM_BLOBLIMIT, where, f.FieldName());
      }
      ++layout.blob_field_count;
    }
    running += f.PhysicalSize() + 1u;
  }
  const uint32_t size = RoundRecordSize(running);
  if (size > kMaxRecordSize) Fail(QUIRAM_RECTOOBIG, where);
  layout.record_size = size;
  return layout;
}

// Works out PhysicalSize and PhysicalScale again from type, subtype and size, writing over the
// stored values, so the offsets never depend on stored physical sizes.
void CheckDescriptorStructure(std::vector<TFieldDescriptor>& fields, uint32_t record_size,
                              const ErrorContext& where) {
  std::set<std::string> names;
  std::set<int> numbers;
  uint32_t running = kRecordHeaderSize;
  for (size_t i = 0; i < fields.size(); ++i) {
    TFieldDescriptor& f = fields[i];
    f.SetPhysicalSize(
        static_cast<uint16_t>(PhysicalSizeOf(f.DataType(), f.SubType(), f.FieldSize())));
    f.SetPhysicalScale(f.Scale());
    const std::string name = f.FieldName();
    // The raw length byte at offset 2 is checked against 60 on its own, apart from the decoded
    // name.
    const uint8_t stored_length = f.Data()[kFdFieldName];
    auto fail = [&]() { Fail(QUIRAM_HEADERCORRUPT, where, name); };
    if (name.empty() || stored_length > kMaxFieldNameLength || !ValidFieldNameStart(name)) fail();
    // Names are compared trimmed and in upper case, so two names that differ only in case or
    // padding count as corrupt.
    if (!names.insert(UpperCase1252(TrimText(name))).second) fail();
    if (!numbers.insert(f.FieldNumber()).second || f.FieldNumber() != static_cast<int>(i + 1)) {
      fail();
    }
    if (f.DataType() == kFieldTypeNone) fail();
    if (TypeHasSize(f.DataType())) {
      // Unlike a new table, a Size of 0 passes here for a sized type.
      if (f.FieldSize() > MaxSizeOf(f.DataType(), f.SubType())) fail();
    } else if (f.FieldSize() != 0) {
      fail();
    }
    if (!LiteralsValid(f)) fail();
    if (f.DataType() != kFieldTypeBCD && f.Scale() != 0) fail();
    // Each offset must equal the running total exactly; any gap or overlap fails.
    if (f.RecordOffset() != running) fail();
    running += f.PhysicalSize() + 1u;
  }
  // The total, rounded up to a multiple of 8, must equal the header's RecordSize.
  if (RoundRecordSize(running) != record_size) Fail(QUIRAM_HEADERCORRUPT, where);
}

// Accepts 14 types; 0, 13, 14, 16, 17 and anything above 18 are unknown.
bool IsKnownFieldType(uint8_t type) {
  switch (type) {
    case kFieldTypeString:
    case kFieldTypeDate:
    case kFieldTypeBlob:
    case kFieldTypeBoolean:
    case kFieldTypeSmallInt:
    case kFieldTypeInteger:
    case kFieldTypeFloat:
    case kFieldTypeBCD:
    case kFieldTypeBytes:
    case kFieldTypeTime:
    case kFieldTypeTimestamp:
    case kFieldTypeWord:
    case kFieldTypeVarBytes:
    case kFieldTypeLargeInt:
      return true;
    default:
      return false;
  }
}

}  // namespace quiram
