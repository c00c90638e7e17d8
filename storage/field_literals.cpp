/*
 * Parses the literal texts a descriptor may hold into typed values. Each parser trims the text and
 * returns nothing on any bad syntax or out-of-range value; none of them raises an error.
 * IsValidLiteral picks the parser by data type and also admits the CURRENT words the type allows.
 * ParseTimestampLiteral is built from the date and time parsers and adds the day and milliseconds
 * through TimestampOf.
 */
#include "storage/field_literals.h"

#include <charconv>
#include <cmath>
#include <string>

#include "storage/bcd.h"
#include "storage/data_file_format.h"
#include "support/charcase.h"
#include "support/date_time.h"

namespace quiram {

namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Unsigned decimal digits only, bounded so that the value cannot overflow.
std::optional<int64_t> ParseDigits(std::string_view text) {
  // At most 18 digits: 999999999999999999 is below INT64_MAX, so `v * 10 + digit` cannot overflow.
  // Signs, blanks and empty parts are rejected.
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Removes the first occurrence of a two-letter marker from `text` (compared
// in upper case); true when it was there.
bool RemoveMarker(std::string& text, std::string_view marker) {
  // The position found in the upper-case copy is used to erase from `text`, so this relies on the
  // case mapping keeping one byte per byte. The marker may sit anywhere, not only at the end.
  const std::string upper = UpperCase1252(text);
  const size_t pos = upper.find(marker);
  if (pos == std::string::npos) return false;
  text.erase(pos, marker.size());
  return true;
}

}  // namespace

TCurrentWord CurrentWordOf(std::string_view text) {
  text = TrimText(text);
  if (SameTextNoCase(text, "CURRENT_DATE")) return TCurrentWord::kDate;
  if (SameTextNoCase(text, "CURRENT_TIME")) return TCurrentWord::kTime;
  if (SameTextNoCase(text, "CURRENT_TIMESTAMP")) return TCurrentWord::kTimestamp;
  return TCurrentWord::kNone;
}

std::optional<int64_t> ParseIntegerLiteral(std::string_view text, int64_t min, int64_t max) {
  text = TrimText(text);
  bool negative = false;
  // Only one leading sign is taken; "+-5" fails on the '-' in the digit loop.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  size_t lead = 0;
  while (lead + 1 < text.size() && text[lead] == '0') ++lead;
  text.remove_prefix(lead);
  // Every 19-digit number is below 2^64, so the unsigned accumulation cannot overflow; range is
  // checked afterwards.
  if (text.size() > 19) return std::nullopt;
  uint64_t magnitude = 0;
  for (char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
  }
  int64_t v;
  if (negative) {
    if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    // 9223372036854775808 is allowed only when negative and is mapped straight to INT64_MIN, since
    // negating it as int64_t would overflow.
    v = magnitude == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                          : -static_cast<int64_t>(magnitude);
  } else {
    if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    v = static_cast<int64_t>(magnitude);
  }
  // Caller bounds are applied last, e.g. "-32769" passes the int64 checks but fails the SmallInt
  // range.
  if (v < min || v > max) return std::nullopt;
  return v;
}

std::optional<bool> ParseBooleanLiteral(std::string_view text) {
  text = TrimText(text);
  if (SameTextNoCase(text, "TRUE")) return true;
  if (SameTextNoCase(text, "FALSE")) return false;
  return std::nullopt;
}

std::optional<double> ParseFloatLiteral(std::string_view text) {
  text = TrimText(text);
  // The text must first pass the decimal syntax check. The '+' is removed afterwards because
  // std::from_chars does not accept a leading plus.
  if (!ParseDecimal(text)) return std::nullopt;
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be consumed, and out-of-range or infinite results are refused.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

std::optional<int32_t> ParseDateLiteral(std::string_view text) {
  text = TrimText(text);
  // Splits at the first two hyphens; anything after the second belongs to the day, so
  // "2024-01-02-03" fails there, and a leading '-' leaves an empty year.
  const size_t first = text.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = text.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto year = ParseDigits(text.substr(0, first));
  auto month = ParseDigits(text.substr(first + 1, second - first - 1));
  auto day = ParseDigits(text.substr(second + 1));
  if (!year || !month || !day) return std::nullopt;
  // The caps are applied before narrowing to int. Days past the month's end are left to
  // IsValidDate.
  if (*year > 9999 || *month > 12 || *day > 31) return std::nullopt;
  const int y = static_cast<int>(*year), m = static_cast<int>(*month), d = static_cast<int>(*day);
  if (!IsValidDate(y, m, d)) return std::nullopt;
  return DayNumberOf(y, m, d);
}

std::optional<int32_t> ParseTimeLiteral(std::string_view input) {
  std::string text(TrimText(input));
  int half_day = 0;  // 0 none, 1 AM, 2 PM
  // AM is looked for first, so a text holding both loses only its AM and then fails on the
  // leftover letters.
  if (RemoveMarker(text, "AM")) {
    half_day = 1;
  } else if (RemoveMarker(text, "PM")) {
    half_day = 2;
  }
  std::string_view rest = TrimText(text);
  // hour ":" minute [":" second ["." milliseconds]]
  const size_t c1 = rest.find(':');
  if (c1 == std::string_view::npos) return std::nullopt;
  auto hour = ParseDigits(rest.substr(0, c1));
  std::string_view after = rest.substr(c1 + 1);
  // Seconds and milliseconds default to 0, so "9:30" gives 09:30:00.000.
  std::optional<int64_t> minute, second = 0, millisecond = 0;
  const size_t c2 = after.find(':');
  if (c2 == std::string_view::npos) {
    minute = ParseDigits(after);
  } else {
    minute = ParseDigits(after.substr(0, c2));
    std::string_view sec = after.substr(c2 + 1);
    const size_t dot = sec.find('.');
    if (dot == std::string_view::npos) {
      second = ParseDigits(sec);
    } else {
      second = ParseDigits(sec.substr(0, dot));
      // The part after the dot is read as a count of milliseconds, not as a fraction: "1:02:03.5"
      // gives 5 ms.
      millisecond = ParseDigits(sec.substr(dot + 1));
    }
  }
  if (!hour || !minute || !second || !millisecond) return std::nullopt;
  int64_t h = *hour;
  if (half_day != 0) {
    // With a marker the hour must be 0..12: 12 AM becomes 0, 12 PM stays 12, and 1 PM becomes 13.
    if (h > 12) return std::nullopt;
    if (half_day == 1 && h == 12) h = 0;
    if (half_day == 2 && h != 12) h += 12;
  }
  if (h > 23 || *minute > 59 || *second > 59 || *millisecond > 999) return std::nullopt;
  return MillisecondsOf(static_cast<int>(h), static_cast<int>(*minute), static_cast<int>(*second),
                        static_cast<int>(*millisecond));
}

std::optional<double> ParseTimestampLiteral(std::string_view text) {
  text = TrimText(text);
  const size_t blank = text.find(' ');
  // A blank only splits date from time when the part before it is a date. "10:30 PM" fails that
  // test and falls through to the time-alone branch with its marker intact.
  if (blank != std::string_view::npos) {
    auto day = ParseDateLiteral(text.substr(0, blank));
    if (day) {
      auto ms = ParseTimeLiteral(text.substr(blank + 1));
      // Once the date part parses, a bad time part fails the whole text instead of falling
      // through.
      if (!ms) return std::nullopt;
      return TimestampOf(*day, *ms);
    }
  }
  if (text.find(':') != std::string_view::npos) {
    auto ms = ParseTimeLiteral(text);
    if (!ms) return std::nullopt;
    return TimestampOf(kDateTimeEpochDay, *ms);
  }
  auto day = ParseDateLiteral(text);
  if (!day) return std::nullopt;
  return TimestampOf(*day, 0);
}

bool IsValidLiteral(uint8_t data_type, std::string_view text) {
  // An empty text means none and is accepted for every type before the type switch.
  if (text.empty()) return true;
  switch (data_type) {
    case kFieldTypeSmallInt:
      return ParseIntegerLiteral(text, INT16_MIN, INT16_MAX).has_value();
    case kFieldTypeInteger:
      return ParseIntegerLiteral(text, INT32_MIN, INT32_MAX).has_value();
    case kFieldTypeWord:
      return ParseIntegerLiteral(text, 0, UINT16_MAX).has_value();
    case kFieldTypeLargeInt:
      return ParseIntegerLiteral(text, INT64_MIN, INT64_MAX).has_value();
    case kFieldTypeBoolean:
      return ParseBooleanLiteral(text).has_value();
    case kFieldTypeFloat:
      return ParseFloatLiteral(text).has_value();
    case kFieldTypeBCD: {
      auto d = ParseDecimal(text);
      // BCD must both parse as a decimal and fit the 4-decimal fixed-point form.
      return d && DecimalToFixedPoint4(*d).has_value();
    }
    case kFieldTypeDate:
      // Date and time fields each accept only their own CURRENT word; timestamp fields accept all
      // three.
      return CurrentWordOf(text) == TCurrentWord::kDate || ParseDateLiteral(text).has_value();
    case kFieldTypeTime:
      return CurrentWordOf(text) == TCurrentWord::kTime || ParseTimeLiteral(text).has_value();
    case kFieldTypeTimestamp:
      return CurrentWordOf(text) != TCurrentWord::kNone || ParseTimestampLiteral(text).has_value();
    default:
      // Strings, bytes, BLOBs and any type without literal rules.
      return true;
  }
}

}  // namespace quiram
