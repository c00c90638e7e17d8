/*
 * Reads, writes, compares and checks field values inside a record buffer. For a table field, the
 * byte at RecordOffset is its null flag and PhysicalSize value bytes follow; system fields have no
 * flag. InitRecord zeroes a record and then writes each default through LiteralValue and
 * SetFieldValue. CheckConstraints reads each constrained field with GetFieldValue, turns its
 * MinValue and MaxValue texts into value buffers, and orders them with CompareFieldValues, raising
 * engine errors with the field's name.
 */
#include "storage/field_value.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

#include "engine/data_engine.h"
#include "engine/error_codes.h"
#include "storage/bcd.h"
#include "storage/field_literals.h"
#include "support/charcase.h"
#include "support/coding.h"
#include "support/date_time.h"
#include "support/locale_text.h"
#include "support/platform_thread.h"

namespace quiram {

namespace {

// Only the subtype is tested, not the data type.
bool IsFixedString(const TFieldDescriptor& f) {
  return f.SubType() == kSubTypeFixedChar;
}
bool IsWideString(const TFieldDescriptor& f) {
  return f.DataType() == kFieldTypeString && f.SubType() == kSubTypeWideString;
}

// Length of a zero-terminated text inside `limit` bytes.
size_t TextLength(const uint8_t* bytes, size_t limit) {
  // Returns `limit` when no zero byte lies within it.
  const void* zero = std::memchr(bytes, 0, limit);
  return zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - bytes) : limit;
}

// Wide strings are UTF-8; their case follows the ASCII letters only, since
// a single-byte mapping would break multi-byte characters.
std::string CaseOfWide(std::string text, bool upper) {
  // Bytes outside ASCII letters, including every UTF-8 lead and continuation byte, are left
  // unchanged.
  for (char& c : text) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return text;
}

std::string ApplyCharCase(const TFieldDescriptor& field, std::string text, uint32_t locale_id) {
  const bool upper = field.CharCase() == kCharCaseUpper;
  // Any CharCase other than upper or lower leaves the text as it is.
  if (field.CharCase() != kCharCaseUpper && field.CharCase() != kCharCaseLower) return text;
  if (IsWideString(field)) return CaseOfWide(std::move(text), upper);
  return upper ? UpperCaseLocale(locale_id, text) : LowerCaseLocale(locale_id, text);
}

template <typename T>
int Compare3(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

std::string TextOf(const uint8_t* value, size_t physical_size) {
  // The last byte of a string field is kept for its terminator, so at most PhysicalSize - 1
  // characters are read; PhysicalSize 0 gives an empty text.
  const size_t limit = physical_size > 0 ? physical_size - 1 : 0;
  return std::string(reinterpret_cast<const char*>(value), TextLength(value, limit));
}

// The value buffer (PhysicalSize bytes) of a literal, or nothing.
std::optional<std::vector<uint8_t>> LiteralBuffer(const TFieldDescriptor& field,
                                                  std::string_view text) {
  auto value = LiteralValue(field, text);
  if (!value) return std::nullopt;
  // String literals come back at their text length; resizing pads them with zeros or cuts them to
  // PhysicalSize. Forcing the last byte to 0 then terminates them, e.g. PhysicalSize 6 and
  // "ABCDEFG" give "ABCDE" plus a zero.
  value->resize(field.PhysicalSize(), 0);
  if (field.DataType() == kFieldTypeString && !value->empty()) value->back() = 0;
  return value;
}

}  // namespace

bool GetFieldValue(const TFieldDescriptor& field, const uint8_t* record, uint8_t* target) {
  if (field.IsSystemField()) {
    // System fields are read from the offset itself and are never reported null.
    if (target) std::memcpy(target, record + field.RecordOffset(), field.PhysicalSize());
    return false;
  }
  const uint32_t offset = field.RecordOffset();
  // Any flag byte other than kNullFlagHasValue counts as null. The value bytes are still copied,
  // so `target` needs PhysicalSize bytes (4 for a BLOB).
  const bool is_null = record[offset] != kNullFlagHasValue;
  if (target) {
    // A BLOB record slot holds only its 4-byte reference, whatever PhysicalSize says.
    const size_t count = field.IsBlob() ? 4 : field.PhysicalSize();
    std::memcpy(target, record + offset + 1, count);
  }
  return is_null;
}

void SetFieldValue(const TFieldDescriptor& field, uint8_t* record, const uint8_t* value,
                   size_t value_length, bool empty, uint32_t locale_id) {
  // System fields are never written here.
  if (field.IsSystemField()) return;
  const uint32_t offset = field.RecordOffset();
  uint8_t* flag = record + offset;
  uint8_t* bytes = record + offset + 1;
  const size_t physical_size = field.PhysicalSize();

  if (value == nullptr) {
    *flag = kNullFlagNull;
    // A null pointer stores null and zeroes the value bytes.
    std::memset(bytes, 0, field.IsBlob() ? 4 : physical_size);
    return;
  }

  switch (field.DataType()) {
    case kFieldTypeString: {
      // The scan stops at the first zero within value_length, and room is left for the terminator.
      const size_t limit = std::min(value_length, physical_size > 0 ? physical_size - 1 : 0);
      size_t n = TextLength(value, limit);
      // Runs only when the limit cut a longer input. Example: limit 5 and "abcdé" (é at bytes 4
      // and 5): n = 5, value[5] is a continuation byte, so n drops to 4 and "abcd" is kept.
      if (IsWideString(field) && n < value_length && n == limit) {
        // Cut at a character boundary: never keep a partial UTF-8 sequence.
        while (n > 0 && (value[n] & 0xC0) == 0x80) --n;
      }
      std::string text(reinterpret_cast<const char*>(value), n);
      // Trailing blanks are dropped except for fixed-char strings. A text of only blanks therefore
      // ends up empty and is stored as null.
      if (!IsFixedString(field)) {
        while (!text.empty() && text.back() == ' ') text.pop_back();
      }
      text = ApplyCharCase(field, std::move(text), locale_id);
      // Zeroing first leaves the terminator and every unused byte zero.
      std::memset(bytes, 0, physical_size);
      std::memcpy(bytes, text.data(), std::min(text.size(), limit));
      *flag = text.empty() ? kNullFlagNull : kNullFlagHasValue;
      return;
    }
    case kFieldTypeBlob: {
      uint8_t reference[4] = {0, 0, 0, 0};
      // Up to 4 reference bytes are taken and the rest stay zero. A positive block number always
      // means a value, zero always means null, and a negative one is null only when the caller
      // passes `empty`.
      std::memcpy(reference, value, std::min<size_t>(value_length, 4));
      std::memcpy(bytes, reference, 4);
      const int32_t block = DecodeInt32LE(reference);
      if (block > 0) {
        *flag = kNullFlagHasValue;
      } else if (block < 0) {
        *flag = empty ? kNullFlagNull : kNullFlagHasValue;
      } else {
        *flag = kNullFlagNull;
      }
      return;
    }
    case kFieldTypeBoolean: {
      uint8_t raw[2] = {0, 0};
      // Any nonzero 16-bit input is stored as 1, so stored booleans are always 0 or 1.
      std::memcpy(raw, value, std::min<size_t>(value_length, 2));
      EncodeFixed16LE(bytes, DecodeFixed16LE(raw) != 0 ? 1 : 0);
      *flag = kNullFlagHasValue;
      return;
    }
    default: {
      // Other types copy at most PhysicalSize bytes and zero-fill the rest when the input is
      // shorter.
      const size_t n = std::min(value_length, physical_size);
      std::memcpy(bytes, value, n);
      std::memset(bytes + n, 0, physical_size - n);
      *flag = kNullFlagHasValue;
      return;
    }
  }
}

std::string NewGuidText() {
  // Each thread has its own generator, seeded once, so no locking is needed.
  static thread_local std::mt19937_64 generator{platform::RandomSeed()};
  uint8_t g[16];
  // Two 64-bit draws fill the 16 bytes.
  for (int i = 0; i < 16; i += 8) {
    const uint64_t r = generator();
    EncodeFixed64LE(g + i, r);
  }
  g[6] = static_cast<uint8_t>((g[6] & 0x0F) | 0x40);  // version 4
  g[8] = static_cast<uint8_t>((g[8] & 0x3F) | 0x80);  // variant
  // 2 braces, 32 hex digits and 4 hyphens make 38 characters; the 39th byte holds snprintf's
  // terminator.
  char text[39];
  std::snprintf(text, sizeof text,
                "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g[0],
                g[1], g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11], g[12], g[13],
                g[14], g[15]);
  return std::string(text, 38);
}

std::optional<std::vector<uint8_t>> LiteralValue(const TFieldDescriptor& field,
                                                 std::string_view text) {
  // An empty text yields nothing, so InitRecord leaves such a field as zero bytes.
  if (text.empty()) return std::nullopt;
  std::vector<uint8_t> out(field.PhysicalSize(), 0);
  const TCurrentWord word = CurrentWordOf(text);
  switch (field.DataType()) {
    case kFieldTypeString: {
      // CURRENT_GUID gives a new GUID on every call. Any other text is kept untrimmed and at its
      // own length; cutting to the field is left to the caller.
      const std::string value =
          SameTextNoCase(TrimText(text), "CURRENT_GUID") ? NewGuidText() : std::string(text);
      return std::vector<uint8_t>(value.begin(), value.end());
    }
    case kFieldTypeDate: {
      // CURRENT_DATE is read at each call, so a default takes the date on which each record is
      // initialised.
      auto day = word == TCurrentWord::kDate ? std::optional<int32_t>(TodayDayNumber())
                                             : ParseDateLiteral(text);
      if (!day) return std::nullopt;
      EncodeInt32LE(out.data(), *day);
      return out;
    }
    case kFieldTypeBoolean: {
      auto b = ParseBooleanLiteral(text);
      if (!b) return std::nullopt;
      EncodeFixed16LE(out.data(), *b ? 1 : 0);
      return out;
    }
    case kFieldTypeSmallInt: {
      auto v = ParseIntegerLiteral(text, INT16_MIN, INT16_MAX);
      if (!v) return std::nullopt;
      EncodeInt16LE(out.data(), static_cast<int16_t>(*v));
      return out;
    }
    case kFieldTypeInteger: {
      auto v = ParseIntegerLiteral(text, INT32_MIN, INT32_MAX);
      if (!v) return std::nullopt;
      EncodeInt32LE(out.data(), static_cast<int32_t>(*v));
      return out;
    }
    case kFieldTypeWord: {
      auto v = ParseIntegerLiteral(text, 0, UINT16_MAX);
      if (!v) return std::nullopt;
      EncodeFixed16LE(out.data(), static_cast<uint16_t>(*v));
      return out;
    }
    case kFieldTypeLargeInt: {
      auto v = ParseIntegerLiteral(text, INT64_MIN, INT64_MAX);
      if (!v) return std::nullopt;
      EncodeInt64LE(out.data(), *v);
      return out;
    }
    case kFieldTypeFloat: {
      auto v = ParseFloatLiteral(text);
      if (!v) return std::nullopt;
      EncodeDoubleLE(out.data(), *v);
      return out;
    }
    case kFieldTypeBCD: {
      // The field's own scale is passed, and the encoded bytes are copied up to the buffer's size.
      auto bcd = TextToBcd(text, field.Scale());
      if (!bcd) return std::nullopt;
      std::memcpy(out.data(), bcd->data(), std::min<size_t>(out.size(), bcd->size()));
      return out;
    }
    case kFieldTypeTime: {
      auto ms = word == TCurrentWord::kTime ? std::optional<int32_t>(NowMilliseconds())
                                            : ParseTimeLiteral(text);
      if (!ms) return std::nullopt;
      EncodeInt32LE(out.data(), *ms);
      return out;
    }
    case kFieldTypeTimestamp: {
      std::optional<double> v;
      if (word != TCurrentWord::kNone) {
        // One clock reading serves all three words, so day and time agree. CURRENT_DATE gives
        // today at midnight, and CURRENT_TIME gives the current time on the epoch day.
        const TLocalDateTime now = LocalNow();
        const int32_t day = DayNumberOf(now.year, now.month, now.day);
        const int32_t ms = MillisecondsOf(now.hour, now.minute, now.second, now.millisecond);
        if (word == TCurrentWord::kTimestamp) v = TimestampOf(day, ms);
        if (word == TCurrentWord::kDate) v = TimestampOf(day, 0);
        if (word == TCurrentWord::kTime) v = TimestampOf(kDateTimeEpochDay, ms);
      } else {
        v = ParseTimestampLiteral(text);
      }
      if (!v) return std::nullopt;
      EncodeDoubleLE(out.data(), *v);
      return out;
    }
    default:
      // BLOB and byte fields: no value form of a literal. A BLOB field must
      // never receive a reference that names no stored value.
      return std::nullopt;
  }
}

void InitRecord(std::span<const TFieldDescriptor> fields, uint8_t* record, size_t record_size,
                uint32_t locale_id) {
  // The whole record is zeroed first. System-field areas, and fields whose default is empty or
  // does not parse, keep zero bytes.
  std::memset(record, 0, record_size);
  for (const TFieldDescriptor& field : fields) {
    if (field.IsSystemField()) continue;
    const std::string text = field.DefaultValue();
    if (text.empty()) continue;
    auto value = LiteralValue(field, text);
    if (value) SetFieldValue(field, record, value->data(), value->size(), false, locale_id);
  }
}

int CompareFieldValues(const TFieldDescriptor& field, const uint8_t* a, const uint8_t* b,
                       uint32_t locale_id) {
  // Returns -1, 0 or 1 for every type.
  switch (field.DataType()) {
    case kFieldTypeString: {
      const std::string x = TextOf(a, field.PhysicalSize());
      const std::string y = TextOf(b, field.PhysicalSize());
      // Locale order applies only to non-wide strings with a nonzero locale id; otherwise the
      // comparison is byte by byte.
      if (locale_id != 0 && !IsWideString(field)) return CompareLocaleText(locale_id, x, y);
      const int c = x.compare(y);
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case kFieldTypeDate:
    case kFieldTypeInteger:
    case kFieldTypeTime:
      return Compare3(DecodeInt32LE(a), DecodeInt32LE(b));
    case kFieldTypeSmallInt:
      return Compare3(DecodeInt16LE(a), DecodeInt16LE(b));
    case kFieldTypeWord:
      return Compare3(DecodeFixed16LE(a), DecodeFixed16LE(b));
    case kFieldTypeBoolean:
      // Booleans compare by truth, so false sorts before true.
      return Compare3(DecodeFixed16LE(a) != 0, DecodeFixed16LE(b) != 0);
    case kFieldTypeLargeInt:
      return Compare3(DecodeInt64LE(a), DecodeInt64LE(b));
    case kFieldTypeFloat:
    case kFieldTypeTimestamp:
      return Compare3(DecodeDoubleLE(a), DecodeDoubleLE(b));
    case kFieldTypeBCD: {
      auto x = BcdToDecimal(a);
      auto y = BcdToDecimal(b);
      // Bytes that fail to decode compare as a default-constructed TDecimal.
      return CompareDecimal(x.value_or(TDecimal{}), y.value_or(TDecimal{}));
    }
    case kFieldTypeBytes:
    case kFieldTypeVarBytes: {
      const int c = std::memcmp(a, b, field.PhysicalSize());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    // BLOBs and any other type compare equal.
    default:
      return 0;
  }
}

// Uses the same skip test as CheckConstraints, so a false result means CheckConstraints would
// raise nothing.
bool HasConstraints(std::span<const TFieldDescriptor> fields) {
  for (const TFieldDescriptor& f : fields) {
    if (f.IsSystemField()) continue;
    if (f.Required() || !f.MinValue().empty() || !f.MaxValue().empty()) return true;
  }
  return false;
}

void CheckConstraints(std::span<const TFieldDescriptor> fields, const uint8_t* record,
                      uint32_t locale_id, const ErrorContext& where) {
  for (const TFieldDescriptor& field : fields) {
    if (field.IsSystemField()) continue;
    const std::string min_text = field.MinValue();
    const std::string max_text = field.MaxValue();
    if (!field.Required() && min_text.empty() && max_text.empty()) continue;
    std::vector<uint8_t> value(field.PhysicalSize(), 0);
    const bool is_null = GetFieldValue(field, record, value.data());
    ErrorContext context = where;
    context.field = field.FieldName();
    // Required is checked first, then MinValue, then MaxValue.
    if (field.Required() && is_null) Engine().RaiseError(QUIRAM_REQDERR, context);
    // BLOB fields get only the Required check.
    if (field.IsBlob()) continue;
    // A null value is compared as all zero bytes: a null integer with MinValue "1" fails the
    // minimum check because 0 < 1.
    if (is_null) std::fill(value.begin(), value.end(), 0);
    if (!min_text.empty()) {
      // A MinValue or MaxValue text that does not convert is skipped without an error.
      auto min = LiteralBuffer(field, min_text);
      if (min && CompareFieldValues(field, value.data(), min->data(), locale_id) < 0) {
        Engine().RaiseError(QUIRAM_MINVALERR, context);
      }
    }
    if (!max_text.empty()) {
      auto max = LiteralBuffer(field, max_text);
      if (max && CompareFieldValues(field, value.data(), max->data(), locale_id) > 0) {
        Engine().RaiseError(QUIRAM_MAXVALERR, context);
      }
    }
  }
}

}  // namespace quiram
