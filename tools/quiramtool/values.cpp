/*
 * Converts field values between their stored bytes and JSON, in both directions. ValueFromJson and
 * ValueToJson wrap ConvertFromJson and ConvertToJson, which switch on the field's data type. Any
 * TToolError they raise gets the field's name as a prefix. Texts pass between UTF-8 and the
 * table's code page through ICU and must survive a round trip. Values that no text form gives back
 * exactly are written in forms the reading side accepts again: hex or base64 objects for odd
 * code-page bytes and BCD nibbles, "NaN" and "Infinity" strings for non-finite doubles, and plain
 * numbers for timestamps that name no day. Dates use a proleptic Gregorian day count, with signed
 * expanded years outside 1..9999. Times outside one day carry a sign.
 */
#include "tools/quiramtool/values.h"

#include <unicode/ustring.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "storage/bcd.h"
#include "storage/field_value.h"
#include "support/base64.h"
#include "support/coding.h"
#include "support/date_time.h"
#include "support/locale_text.h"
#include "tools/quiramtool/tool_error.h"

namespace quiram::tool {

using nlohmann::json;

namespace {

// Every conversion error is a TToolError. The public entry points catch it and add the field name.
// Being [[noreturn]], it can end a branch that would otherwise need a value.
[[noreturn]] void Fail(const std::string& why) {
  throw TToolError(why);
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads exactly `count` digits at `pos`.
bool ReadDigits(std::string_view text, size_t& pos, size_t count, int& value) {
  // pos advances only on success. On a non-digit, value may already hold the digits read before
  // it.
  if (pos + count > text.size()) return false;
  value = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (!IsDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return true;
}

// The proleptic Gregorian calendar over every day number a field can hold
// (year 0 is the year before 1, year -1 the one before that).
constexpr int64_t kUnixEpochDay = 719163;  // day number of 1970-01-01

// Rounds toward negative infinity, unlike C++ division. For example, FloorDiv(-1, 400) is 0 - 1 =
// -1. Days and years before the epoch need this to land in the right 400-year era.
int64_t FloorDiv(int64_t a, int64_t b) {
  return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0);
}

// Counts days from 0000-03-01 so that a leap day falls at the end of the counting year; each era
// is 146097 days (400 years). Trace for day_number = kUnixEpochDay: z is 719468, era 4, doe
// 135080, yoe 369, doy 306, mp 10, which gives day 1, month 1 and year 369 + 1600 + 1 = 1970.
void CivilOfDay(int64_t day_number, int64_t& year, int& month, int& day) {
  const int64_t z = day_number - kUnixEpochDay + 719468;  // days since 0000-03-01
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // This takes the leap days out of the era's day count, so the division by 365 gives the year
  // within the era, 0..399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts months from March, so mp 10 and 11 are January and February of the next calendar
  // year, hence the +1 on the year.
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

// Inverse of CivilOfDay. January and February count as the end of the previous year. Trace for
// 1970-01-01: year 1969, era 4, yoe 369, doy 306, doe 135080, and the result is 584388 + 135080 -
// 719468 + 719163 = 719163.
int64_t DayOfCivil(int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = FloorDiv(year, 400);
  const int64_t yoe = year - era * 400;
  const int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + kUnixEpochDay;
}

bool IsCivilDate(int64_t year, int month, int day) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  // The leap rule works on signed years: year 0 is a leap year (0 % 400 == 0), and year -1 is not
  // (-1 % 4 is -1).
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

// A date outside years 1..9999: "+YYYYYY-MM-DD" or "-YYYYYY-MM-DD", a sign
// and at least six year digits (ISO 8601's expanded years); year 0 is
// "+000000".
bool ParseExpandedDateAt(std::string_view text, size_t& pos, int32_t& day_number) {
  if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return false;
  const bool negative = text[pos++] == '-';
  int64_t year = 0;
  size_t digits = 0;
  while (pos < text.size() && IsDigit(text[pos])) {
    if (++digits > 9) return false;
    year = year * 10 + (text[pos++] - '0');
  }
  if (digits < 6 || (negative && year == 0)) return false;
  if (negative) year = -year;
  int month = 0, day = 0;
  if (pos >= text.size() || text[pos++] != '-') return false;
  if (!ReadDigits(text, pos, 2, month)) return false;
  if (pos >= text.size() || text[pos++] != '-') return false;
  if (!ReadDigits(text, pos, 2, day)) return false;
  if (!IsCivilDate(year, month, day)) return false;
  const int64_t n = DayOfCivil(year, month, day);
  if (n < INT32_MIN || n > INT32_MAX) return false;
  day_number = static_cast<int32_t>(n);
  return true;
}

// A leading sign selects the expanded form. Otherwise the year is exactly four digits, and year 0
// ("0000") is refused here.
bool ParseDateAt(std::string_view text, size_t& pos, int32_t& day_number) {
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
    return ParseExpandedDateAt(text, pos, day_number);
  int year = 0, month = 0, day = 0;
  if (!ReadDigits(text, pos, 4, year)) return false;
  if (pos >= text.size() || text[pos++] != '-') return false;
  if (!ReadDigits(text, pos, 2, month)) return false;
  if (pos >= text.size() || text[pos++] != '-') return false;
  if (!ReadDigits(text, pos, 2, day)) return false;
  if (year < 1 || !IsValidDate(year, month, day)) return false;
  day_number = DayNumberOf(year, month, day);
  return true;
}

// Seconds are optional, and a fraction may follow only the seconds, with one to three digits. For
// example, ".05" adds 0*100 + 5*10 = 50 ms. Range checks on the parts are left to IsValidTime.
bool ParseTimeAt(std::string_view text, size_t& pos, int32_t& milliseconds) {
  int hour = 0, minute = 0, second = 0, ms = 0;
  if (!ReadDigits(text, pos, 2, hour)) return false;
  if (pos >= text.size() || text[pos++] != ':') return false;
  if (!ReadDigits(text, pos, 2, minute)) return false;
  if (pos < text.size() && text[pos] == ':') {
    ++pos;
    if (!ReadDigits(text, pos, 2, second)) return false;
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      // A decimal fraction of a second: ".5" is 500 ms.
      int digits = 0;
      int scale = 100;
      while (pos < text.size() && IsDigit(text[pos])) {
        if (++digits > 3) return false;
        ms += (text[pos++] - '0') * scale;
        scale /= 10;
      }
      if (digits == 0) return false;
    }
  }
  if (!IsValidTime(hour, minute, second, ms)) return false;
  milliseconds = MillisecondsOf(hour, minute, second, ms);
  return true;
}

// Why a text that is not a date is not one: its form, or the day it names
// ("2021-02-30: no such day").
std::string DateProblem(std::string_view text) {
  size_t pos = 0;
  int year = 0, month = 0, day = 0;
  const bool form = ReadDigits(text, pos, 4, year) && pos < text.size() && text[pos++] == '-' &&
                    ReadDigits(text, pos, 2, month) && pos < text.size() && text[pos++] == '-' &&
                    ReadDigits(text, pos, 2, day);
  const std::string date(text.substr(0, pos));
  if (!form) return "expected a date \"YYYY-MM-DD\"";
  if (year < 1) return date + ": no such year";
  if (month < 1 || month > 12) return date + ": no such month";
  if (!IsValidDate(year, month, day)) return date + ": no such day";
  return {};
}

// The value of a {"hex": ...} or {"base64": ...} object.
bool BinaryFromJson(const json& value, std::vector<uint8_t>& out, std::string& why) {
  // Exactly one member is allowed, so an object with both "hex" and "base64" is refused.
  if (!value.is_object() || value.size() != 1) {
    why = "expected {\"hex\": \"...\"} or {\"base64\": \"...\"}";
    return false;
  }
  const std::string key = value.begin().key();
  const json& text = value.begin().value();
  if (!text.is_string() || (key != "hex" && key != "base64")) {
    why = "expected {\"hex\": \"...\"} or {\"base64\": \"...\"}";
    return false;
  }
  const std::string& s = text.get_ref<const std::string&>();
  if (key == "hex" ? !DecodeHex(s, out) : !DecodeBase64(s, out)) {
    why = "malformed " + key + " text";
    return false;
  }
  return true;
}

// A JSON number as decimal text; a double gives the shortest text that
// reads back as the same double (a decimal takes the written text instead,
// when the reader kept it).
std::string NumberText(const json& value) {
  return value.dump();
}

// An integral JSON value within [min, max].
bool IntegerFromJson(const json& value, int64_t min, int64_t max, bool allow_string, int64_t& out) {
  if (value.is_number_unsigned()) {
    const uint64_t v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(max)) return false;
    out = static_cast<int64_t>(v);
    return true;
  }
  if (value.is_number_integer()) {
    out = value.get<int64_t>();
    return out >= min && out <= max;
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Exactly integral values only; the bounds keep the cast defined.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9.2e18 || d > 9.2e18) return false;
    out = static_cast<int64_t>(d);
    return out >= min && out <= max;
  }
  // Only the LargeInt caller allows a string, so a 64-bit value such as "9223372036854775807" can
  // be given as text.
  if (allow_string && value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    if (i == s.size()) return false;
    // Accumulate as a negative number so that the smallest value fits.
    int64_t v = 0;
    for (; i < s.size(); ++i) {
      if (!IsDigit(s[i])) return false;
      const int digit = s[i] - '0';
      // This stops v*10 - digit from falling below INT64_MIN. "-9223372036854775808" passes, and
      // one more digit fails.
      if (v < (std::numeric_limits<int64_t>::min() + digit) / 10) return false;
      v = v * 10 - digit;
    }
    if (!negative) {
      // The positive magnitude 2^63 cannot be negated into an int64, so "9223372036854775808" is
      // refused.
      if (v == std::numeric_limits<int64_t>::min()) return false;
      v = -v;
    }
    out = v;
    return out >= min && out <= max;
  }
  return false;
}

// Drops the characters past `room` when they are all blanks, as SQL does for
// CHAR and VARCHAR; true when the text then fits. Anything else past the
// room would be lost, and the caller refuses it.
bool FitBlankPadded(std::string& text, size_t room) {
  if (text.size() <= room) return true;
  if (text.find_first_not_of(' ', room) != std::string::npos) return false;
  text.resize(room);
  return true;
}

std::vector<uint8_t> ValueBytes(const TFieldDescriptor& field) {
  // The buffer is zero-filled, so a shorter value leaves zero bytes after it.
  return std::vector<uint8_t>(field.PhysicalSize(), 0);
}

TFieldInput TextInput(const TFieldDescriptor& field, const json& value, uint32_t locale_id) {
  TFieldInput input;
  input.null = false;
  input.bytes = ValueBytes(field);
  // An object carries stored bytes directly. A zero byte is refused because reading stops a stored
  // text at its first zero.
  if (value.is_object()) {
    // The stored bytes of a text that no character text can carry (bytes
    // of the code page without a character, a wide text that is not UTF-8).
    std::vector<uint8_t> raw;
    std::string why;
    if (!BinaryFromJson(value, raw, why)) Fail(why);
    if (std::find(raw.begin(), raw.end(), 0) != raw.end())
      Fail("a text may not contain a zero byte");
    std::string text(raw.begin(), raw.end());
    // A wide-string field holds 2 x FieldSize bytes, so a size-10 field takes 20 bytes; other
    // string fields hold FieldSize bytes.
    const size_t room = (field.SubType() == kSubTypeWideString ? 2u : 1u) * field.FieldSize();
    if (!FitBlankPadded(text, room))
      Fail("text of " + std::to_string(text.size()) + " bytes exceeds the room of " +
           std::to_string(room) + " bytes");
    std::memcpy(input.bytes.data(), text.data(), text.size());
    return input;
  }
  if (!value.is_string()) Fail("expected a string");
  std::string utf8 = value.get<std::string>();
  if (utf8.find('\0') != std::string::npos) Fail("a text may not contain a zero character");
  // Wide strings are stored as their UTF-8 bytes with no code-page conversion, which is why
  // TextForm only checks that they are valid UTF-8.
  if (field.SubType() == kSubTypeWideString) {
    // Wide strings keep their UTF-8 bytes, at most 2 x Size of them.
    if (!FitBlankPadded(utf8, 2u * field.FieldSize()))
      Fail("text of " + std::to_string(utf8.size()) + " UTF-8 bytes exceeds the room of " +
           std::to_string(2u * field.FieldSize()) + " bytes");
    std::memcpy(input.bytes.data(), utf8.data(), utf8.size());
    return input;
  }
  std::string text;
  try {
    text = TextToCodePage(utf8, locale_id);
  } catch (const TToolError& e) {
    Fail(e.what());
  }
  // The limit is counted in code-page bytes after conversion, not in UTF-8 bytes of the input.
  if (!FitBlankPadded(text, field.FieldSize()))
    Fail("text of " + std::to_string(text.size()) + " characters exceeds the size " +
         std::to_string(field.FieldSize()) + " of the field");
  std::memcpy(input.bytes.data(), text.data(), text.size());
  return input;
}

// Only a memo given as a string is converted to the code page. Every other BLOB, and a memo given
// as an object, takes hex or base64 bytes, with no size limit checked here.
TFieldInput BlobInput(const TFieldDescriptor& field, const json& value, uint32_t locale_id) {
  TFieldInput input;
  input.null = false;
  if (field.SubType() == kSubTypeMemo && value.is_string()) {
    try {
      const std::string text = TextToCodePage(value.get_ref<const std::string&>(), locale_id);
      input.bytes.assign(text.begin(), text.end());
    } catch (const TToolError& e) {
      Fail(e.what());
    }
    return input;
  }
  std::string why;
  if (!BinaryFromJson(value, input.bytes, why)) Fail(why);
  return input;
}

}  // namespace

// ---- Texts -------------------------------------------------------------------------

namespace {

// Every code page a table may use holds ASCII as ASCII: such a text is the
// same in UTF-8 and in the code page, and needs no conversion.
bool IsAscii(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

// ICU is called twice. The first call, with no buffer, reports the needed UTF-16 length, with
// U_BUFFER_OVERFLOW_ERROR counting as success; the second fills the buffer. The result is then
// converted back to UTF-16 and compared with the input, so any character the code page replaced
// makes the call throw instead of storing a changed text.
std::string TextToCodePage(std::string_view utf8, uint32_t locale_id) {
  if (IsAscii(utf8)) return std::string(utf8);
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, utf8.data(), static_cast<int32_t>(utf8.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
    throw TToolError("the text is not valid UTF-8");
  std::u16string wide(static_cast<size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8(reinterpret_cast<UChar*>(wide.data()), length, nullptr, utf8.data(),
                static_cast<int32_t>(utf8.size()), &status);
  if (U_FAILURE(status)) throw TToolError("the text is not valid UTF-8");
  std::string text = FromUtf16(wide, locale_id);
  // A character the code page cannot hold comes back as something else.
  if (ToUtf16(text, locale_id) != wide)
    throw TToolError(std::string("the text has characters that the table's code page (") +
                     CodePageOfLocale(locale_id) + ") cannot hold");
  return text;
}

// If ICU fails on the second call, the code-page bytes come back unchanged. CodePageTextForm then
// sees the round trip fail and falls back to hex or base64.
std::string TextFromCodePage(std::string_view text, uint32_t locale_id) {
  if (IsAscii(text)) return std::string(text);
  const std::u16string wide = ToUtf16(text, locale_id);
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strToUTF8(nullptr, 0, &length, reinterpret_cast<const UChar*>(wide.data()),
              static_cast<int32_t>(wide.size()), &status);
  std::string out(static_cast<size_t>(length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), length, nullptr, reinterpret_cast<const UChar*>(wide.data()),
              static_cast<int32_t>(wide.size()), &status);
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

// ---- Hex -------------------------------------------------------------------------------

std::string EncodeHex(const uint8_t* data, size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (size_t i = 0; i < length; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

// Both letter cases are read. out is cleared first, so on a bad pair it holds the bytes decoded
// before that pair.
bool DecodeHex(std::string_view text, std::vector<uint8_t>& out) {
  if (text.size() % 2 != 0) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

// ---- Dates and times -------------------------------------------------------------------

bool ParseDate(std::string_view text, int32_t& day_number) {
  size_t pos = 0;
  return ParseDateAt(text, pos, day_number) && pos == text.size();
}

// Without a sign, the text is a time of day. With a sign, it is a span: two to four hour digits,
// required seconds, and a fraction of exactly three digits. For example, "-25:00:00" gives
// -90000000.
bool ParseTime(std::string_view text, int32_t& milliseconds) {
  size_t pos = 0;
  if (text.empty() || (text[0] != '+' && text[0] != '-'))
    return ParseTimeAt(text, pos, milliseconds) && pos == text.size();
  // Outside a day: a sign, hours of two digits or more, minutes, seconds.
  const bool negative = text[pos++] == '-';
  int64_t hours = 0;
  size_t digits = 0;
  while (pos < text.size() && IsDigit(text[pos])) {
    if (++digits > 4) return false;
    hours = hours * 10 + (text[pos++] - '0');
  }
  int minute = 0, second = 0, ms = 0;
  if (digits < 2 || pos >= text.size() || text[pos++] != ':') return false;
  if (!ReadDigits(text, pos, 2, minute) || pos >= text.size() || text[pos++] != ':') return false;
  if (!ReadDigits(text, pos, 2, second)) return false;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    if (!ReadDigits(text, pos, 3, ms)) return false;
  }
  if (pos != text.size() || minute > 59 || second > 59) return false;
  int64_t total = ((hours * 60 + minute) * 60 + second) * 1000 + ms;
  if (negative) total = -total;
  // Four hour digits can exceed int32. For example, "+0597:00:00" is 2149200000 ms and is refused.
  if (total < INT32_MIN || total > INT32_MAX) return false;
  milliseconds = static_cast<int32_t>(total);
  return true;
}

// The date and time may be separated by a space or 'T'. The value is milliseconds counted from day
// 0. For example, day 1 at 00:00:01.5 is kMsPerDay + 1500.
bool ParseTimestamp(std::string_view text, double& value) {
  size_t pos = 0;
  int32_t day = 0, ms = 0;
  if (!ParseDateAt(text, pos, day)) return false;
  if (pos >= text.size() || (text[pos] != ' ' && text[pos] != 'T')) return false;
  ++pos;
  if (!ParseTimeAt(text, pos, ms) || pos != text.size()) return false;
  // Exact in 64 bits; the double then holds the nearest value (the very
  // value whenever the text was written from one).
  value = static_cast<double>(static_cast<int64_t>(day) * kMsPerDay + ms);
  return true;
}

// Years outside 1..9999, year 0 and negative years included, get a sign and at least six digits,
// the form ParseExpandedDateAt reads. For example, year -44 gives "-000044-…".
std::string FormatDate(int32_t day_number) {
  int64_t year = 0;
  int month = 0, day = 0;
  CivilOfDay(day_number, year, month, day);
  char buf[32];
  if (year >= 1 && year <= 9999)
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", static_cast<int>(year), month, day);
  else
    std::snprintf(buf, sizeof buf, "%c%06lld-%02d-%02d", year < 0 ? '-' : '+',
                  static_cast<long long>(year < 0 ? -year : year), month, day);
  return buf;
}

// Values outside one day get a sign, hours that may run past two digits, and always seconds. This
// is the form the signed branch of ParseTime requires. Negating in int64 keeps INT32_MIN from
// overflowing. In-day example: 3723004 gives "01:02:03.004".
std::string FormatTime(int32_t milliseconds) {
  char buf[32];
  if (milliseconds < 0 || milliseconds >= kMsPerDay) {
    const int64_t v = milliseconds < 0 ? -static_cast<int64_t>(milliseconds) : milliseconds;
    const int ms = static_cast<int>(v % 1000);
    const long long h = v / 3600000;
    const int m = static_cast<int>(v / 60000 % 60), s = static_cast<int>(v / 1000 % 60);
    const char sign = milliseconds < 0 ? '-' : '+';
    if (ms != 0)
      std::snprintf(buf, sizeof buf, "%c%02lld:%02d:%02d.%03d", sign, h, m, s, ms);
    else
      std::snprintf(buf, sizeof buf, "%c%02lld:%02d:%02d", sign, h, m, s);
    return buf;
  }
  const int h = milliseconds / 3600000, m = milliseconds / 60000 % 60, s = milliseconds / 1000 % 60;
  const int ms = milliseconds % 1000;
  if (ms != 0)
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", h, m, s, ms);
  else
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", h, m, s);
  return buf;
}

// An empty result tells ConvertToJson to write the raw number instead. This happens for
// non-integral or non-finite values, -0, magnitudes above the bound, and days outside int32.
std::string FormatTimestamp(double value) {
  // A whole number of milliseconds on a day that a date can name; -0 is
  // not one (it would come back as 0).
  if (!std::isfinite(value) || std::trunc(value) != value || (std::signbit(value) && value == 0))
    return {};
  if (std::fabs(value) > 1.9e17) return {};
  const int64_t total = static_cast<int64_t>(value);
  // FloorDiv puts a negative total on the previous day with a non-negative time. For example, -1
  // gives day -1 and time 86399999, which is "23:59:59.999".
  const int64_t day = FloorDiv(total, kMsPerDay);
  if (day < INT32_MIN || day > INT32_MAX) return {};
  return FormatDate(static_cast<int32_t>(day)) + " " +
         FormatTime(static_cast<int32_t>(total - day * kMsPerDay));
}

// ---- Values ------------------------------------------------------------------------------

namespace {

// "NaN", "Infinity" and "-Infinity": the written forms of the doubles that
// JSON has no number for.
bool NonFiniteNumber(const json& value, double& v) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  if (text == "NaN") {
    v = std::numeric_limits<double>::quiet_NaN();
  } else if (text == "Infinity") {
    v = std::numeric_limits<double>::infinity();
  } else if (text == "-Infinity") {
    v = -std::numeric_limits<double>::infinity();
  } else {
    return false;
  }
  return true;
}

// A code page text as UTF-8 when it converts back to the same bytes.
std::optional<std::string> CodePageTextForm(std::string_view text, uint32_t locale_id) {
  const std::string utf8 = TextFromCodePage(text, locale_id);
  try {
    if (TextToCodePage(utf8, locale_id) == text) return utf8;
  } catch (const TToolError&) {
  }
  return std::nullopt;
}

// Only a preflight call with no buffer is made. Its overflow status counts as success, because
// that is how ICU reports the length of valid input.
bool IsUtf8(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
  return status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status);
}

// A stored text as a JSON string that insert turns into the same bytes.
std::optional<std::string> TextForm(const TFieldDescriptor& field, const std::string& text,
                                    uint32_t locale_id) {
  if (field.SubType() == kSubTypeWideString) {
    if (IsUtf8(text)) return text;
    return std::nullopt;
  }
  return CodePageTextForm(text, locale_id);
}

// A string field's value bytes as the storing rules leave them when they
// are stored again; nothing when that makes the field null.
std::optional<std::string> StoredText(const TFieldDescriptor& field, const uint8_t* bytes,
                                      size_t length, uint32_t locale_id) {
  std::vector<uint8_t> record(field.RecordOffset() + 1u + field.PhysicalSize(), 0);
  SetFieldValue(field, record.data(), bytes, std::min<size_t>(length, field.PhysicalSize()), false,
                locale_id);
  const uint8_t* value = record.data() + field.RecordOffset() + 1;
  if (GetFieldValue(field, record.data(), nullptr)) return std::nullopt;
  const void* zero = std::memchr(value, 0, field.PhysicalSize());
  const size_t n = zero ? static_cast<const uint8_t*>(zero) - value : field.PhysicalSize();
  return std::string(reinterpret_cast<const char*>(value), n);
}

TFieldInput ConvertFromJson(const TFieldDescriptor& field, const json& value, uint32_t locale_id,
                            const std::string* number_text) {
  // JSON null returns a default-constructed TFieldInput. Strings and BLOBs build their own bytes;
  // the other types share one zeroed buffer and are written little-endian.
  if (value.is_null()) return {};
  switch (field.DataType()) {
    case kFieldTypeString:
      return TextInput(field, value, locale_id);
    case kFieldTypeBlob:
      return BlobInput(field, value, locale_id);
    default:
      break;
  }
  TFieldInput input;
  input.null = false;
  input.bytes = ValueBytes(field);
  uint8_t* out = input.bytes.data();
  switch (field.DataType()) {
    case kFieldTypeBoolean: {
      int64_t v = 0;
      // 0 and 1 are accepted as well as true and false; the value is stored in 16 bits.
      if (value.is_boolean())
        v = value.get<bool>() ? 1 : 0;
      else if (!IntegerFromJson(value, 0, 1, false, v))
        Fail("expected true or false");
      EncodeFixed16LE(out, static_cast<uint16_t>(v));
      break;
    }
    case kFieldTypeSmallInt:
    case kFieldTypeInteger:
    case kFieldTypeWord:
    case kFieldTypeLargeInt: {
      int64_t min = 0, max = 0;
      switch (field.DataType()) {
        case kFieldTypeSmallInt:
          min = -32768, max = 32767;
          break;
        case kFieldTypeInteger:
          min = INT32_MIN, max = INT32_MAX;
          break;
        case kFieldTypeWord:
          min = 0, max = 65535;
          break;
        default:
          min = INT64_MIN, max = INT64_MAX;
          break;
      }
      int64_t v = 0;
      if (!IntegerFromJson(value, min, max, field.DataType() == kFieldTypeLargeInt, v))
        Fail("expected an integer from " + std::to_string(min) + " to " + std::to_string(max));
      if (field.DataType() == kFieldTypeSmallInt) EncodeInt16LE(out, static_cast<int16_t>(v));
      if (field.DataType() == kFieldTypeInteger) EncodeInt32LE(out, static_cast<int32_t>(v));
      if (field.DataType() == kFieldTypeWord) EncodeFixed16LE(out, static_cast<uint16_t>(v));
      if (field.DataType() == kFieldTypeLargeInt) EncodeInt64LE(out, v);
      break;
    }
    // JSON numbers and the three non-finite strings are accepted, so every double ConvertToJson
    // writes reads back.
    case kFieldTypeFloat: {
      double v = 0;
      if (value.is_number()) {
        v = value.get<double>();
      } else if (!NonFiniteNumber(value, v)) {
        Fail("expected a number");
      }
      EncodeDoubleLE(out, v);
      break;
    }
    case kFieldTypeBCD: {
      if (value.is_object()) {
        // The stored bytes of a value that no decimal text gives back.
        std::vector<uint8_t> raw;
        std::string why;
        if (!BinaryFromJson(value, raw, why)) Fail(why);
        // Raw BCD must be exactly kBcdSize bytes, since it is copied over the whole value.
        if (raw.size() != kBcdSize) Fail("expected " + std::to_string(kBcdSize) + " bytes");
        std::memcpy(out, raw.data(), raw.size());
        break;
      }
      std::optional<TDecimal> d;
      // A float takes the caller's written text when given, so digits beyond what a double holds
      // are kept before scaling; other numbers go through dump().
      if (value.is_number_float() && number_text != nullptr)
        d = ParseDecimal(*number_text);
      else if (value.is_number())
        d = ParseDecimal(NumberText(value));
      else if (value.is_string())
        d = ParseDecimal(value.get_ref<const std::string&>());
      else
        Fail("expected a number or a decimal string");
      if (!d) Fail("expected a decimal number such as \"-12.50\"");
      const auto bcd = DecimalToBcd(*d, field.Scale());
      if (!bcd)
        Fail("the number has more than " + std::to_string(kBcdPrecision - field.Scale()) +
             " integer digits");
      std::memcpy(out, bcd->data(), bcd->size());
      // The parsed fraction has no trailing zeros: any digit past the scale
      // is a digit lost.
      input.rounded = d->fraction.size() > field.Scale();
      break;
    }
    case kFieldTypeDate: {
      int32_t day = 0;
      if (!value.is_string()) Fail("expected a date \"YYYY-MM-DD\"");
      const std::string& text = value.get_ref<const std::string&>();
      if (!ParseDate(text, day)) {
        const std::string problem = DateProblem(text);
        // The specific reason is used only for a ten-character text. So "2021-02-30" gives
        // "2021-02-30: no such day", while "+002021-02-30" gets the generic message.
        Fail(problem.empty() || text.size() != 10 ? "expected a date \"YYYY-MM-DD\"" : problem);
      }
      EncodeInt32LE(out, day);
      break;
    }
    case kFieldTypeTime: {
      int32_t ms = 0;
      if (!value.is_string() || !ParseTime(value.get_ref<const std::string&>(), ms))
        Fail("expected a time \"HH:MM:SS[.mmm]\"");
      EncodeInt32LE(out, ms);
      break;
    }
    case kFieldTypeTimestamp: {
      double v = 0;
      if (value.is_number()) {
        // The stored number itself, for a value that names no moment.
        v = value.get<double>();
      } else if (!NonFiniteNumber(value, v) &&
                 (!value.is_string() || !ParseTimestamp(value.get_ref<const std::string&>(), v))) {
        const std::string problem =
            value.is_string() ? DateProblem(value.get_ref<const std::string&>()) : std::string();
        // A DateProblem reason starting with 'e' is the generic "expected a date" text, which is
        // swapped for the timestamp form. A day-level reason such as "2021-13-01: no such month"
        // is kept.
        Fail(problem.empty() || problem.front() == 'e'
                 ? "expected a timestamp \"YYYY-MM-DD HH:MM:SS[.mmm]\""
                 : problem);
      }
      EncodeDoubleLE(out, v);
      break;
    }
    case kFieldTypeBytes:
    case kFieldTypeVarBytes: {
      std::vector<uint8_t> bytes;
      std::string why;
      if (!BinaryFromJson(value, bytes, why)) Fail(why);
      // Up to PhysicalSize bytes are accepted; the rest of the value stays zero.
      if (bytes.size() > field.PhysicalSize())
        Fail(std::to_string(bytes.size()) + " bytes exceed the size " +
             std::to_string(field.PhysicalSize()));
      std::memcpy(out, bytes.data(), bytes.size());
      break;
    }
    default:
      Fail("the field's type " + std::to_string(field.DataType()) + " is unknown");
  }
  return input;
}

json ConvertToJson(const TFieldDescriptor& field, const uint8_t* bytes, size_t length,
                   uint32_t locale_id) {
  // Guards each fixed-size read against a stored value shorter than its type.
  auto need = [&](size_t n) {
    if (length < n) Fail("stored value is shorter than its type");
  };
  switch (field.DataType()) {
    case kFieldTypeString: {
      // The text as storing it again leaves it (cut at its room, trailing
      // blanks, case), so that it goes back in unchanged.
      const std::optional<std::string> stored = StoredText(field, bytes, length, locale_id);
      // A text that storing again would make null comes out as JSON null. Text that fails the
      // round trip comes out as hex of the stored bytes, which TextInput takes back as an object.
      if (!stored) return nullptr;
      const std::optional<std::string> text = TextForm(field, *stored, locale_id);
      if (text) return *text;
      return json{
          {"hex", EncodeHex(reinterpret_cast<const uint8_t*>(stored->data()), stored->size())}};
    }
    // A memo becomes a string only when its code-page bytes round-trip; any other BLOB, or a memo
    // that does not, comes out as base64.
    case kFieldTypeBlob: {
      const std::string_view text(reinterpret_cast<const char*>(bytes), length);
      if (field.SubType() == kSubTypeMemo) {
        const std::optional<std::string> utf8 = CodePageTextForm(text, locale_id);
        if (utf8) return *utf8;
      }
      return json{{"base64", EncodeBase64(bytes, length)}};
    }
    case kFieldTypeBoolean:
      need(2);
      return DecodeFixed16LE(bytes) != 0;
    case kFieldTypeSmallInt:
      need(2);
      return DecodeInt16LE(bytes);
    case kFieldTypeInteger:
      need(4);
      return DecodeInt32LE(bytes);
    case kFieldTypeWord:
      need(2);
      return DecodeFixed16LE(bytes);
    case kFieldTypeLargeInt:
      need(8);
      return DecodeInt64LE(bytes);
    case kFieldTypeFloat: {
      need(8);
      const double v = DecodeDoubleLE(bytes);
      if (std::isnan(v)) return "NaN";
      if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
      return v;
    }
    case kFieldTypeBCD: {
      need(kBcdSize);
      // The digits at the field's scale when they give the same value back;
      // else (digits past the scale or the room, a nibble that is no digit)
      // the stored bytes.
      const std::optional<TDecimal> d = BcdToDecimal(bytes);
      // The value is written as a decimal string only if scaling to the field's scale and reading
      // it back compares equal; otherwise it is written as hex of all kBcdSize bytes, which the
      // BCD input accepts.
      if (d) {
        const auto normal = DecimalToBcd(*d, field.Scale());
        if (normal) {
          const std::optional<TDecimal> back = BcdToDecimal(normal->data());
          if (back && CompareDecimal(*back, *d) == 0) return BcdToString(normal->data());
        }
      }
      return json{{"hex", EncodeHex(bytes, kBcdSize)}};
    }
    case kFieldTypeDate:
      need(4);
      return FormatDate(DecodeInt32LE(bytes));
    case kFieldTypeTime:
      need(4);
      return FormatTime(DecodeInt32LE(bytes));
    case kFieldTypeTimestamp: {
      need(8);
      const double v = DecodeDoubleLE(bytes);
      // This goes through three fallbacks in order: text when the value names a day and time, then
      // the non-finite strings, then the raw number, which the timestamp input stores unchanged.
      const std::string text = FormatTimestamp(v);
      if (!text.empty()) return text;
      if (std::isnan(v)) return "NaN";
      if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
      return v;
    }
    case kFieldTypeBytes:
    case kFieldTypeVarBytes:
      return json{{"hex", EncodeHex(bytes, length)}};
    default:
      return json{{"hex", EncodeHex(bytes, length)}};
  }
}

}  // namespace

// The field name is converted from the code page for the message. For example, "field 'Name':
// expected a string".
TFieldInput ValueFromJson(const TFieldDescriptor& field, const json& value, uint32_t locale_id,
                          const std::string* number_text) {
  try {
    return ConvertFromJson(field, value, locale_id, number_text);
  } catch (const TToolError& e) {
    throw TToolError("field '" + TextFromCodePage(field.FieldName(), locale_id) + "': " + e.what());
  }
}

// Uses the same field-name prefix as ValueFromJson, so errors read alike in both directions.
json ValueToJson(const TFieldDescriptor& field, const uint8_t* bytes, size_t length,
                 uint32_t locale_id) {
  try {
    return ConvertToJson(field, bytes, length, locale_id);
  } catch (const TToolError& e) {
    throw TToolError("field '" + TextFromCodePage(field.FieldName(), locale_id) + "': " + e.what());
  }
}

}  // namespace quiram::tool
