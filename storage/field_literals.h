// Literal texts of field definitions: the MinValue, MaxValue and
// DefaultValue of a descriptor. Each type has its literal syntax:
//
//   strings, bytes, BLOBs   any text
//   5, 6, 12, 18            a decimal integer in the type's range
//   4 boolean               TRUE or FALSE
//   7 float                 a decimal number, "." as the separator
//   8 BCD                   as float, within a 4-decimal fixed-point value
//   2 date                  CURRENT_DATE, or year-month-day
//   10 time                 CURRENT_TIME, or h:m[:s[.ms]] with optional AM/PM
//   11 timestamp            CURRENT_TIMESTAMP, CURRENT_DATE, CURRENT_TIME,
//                           "date time", a time alone (the text has a ":"),
//                           or a date alone
//
// Key words compare without regard to case; surrounding blanks are ignored.
// An empty text is always valid (it means "none").
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quiram {

enum class TCurrentWord { kNone, kDate, kTime, kTimestamp };

// CURRENT_DATE, CURRENT_TIME or CURRENT_TIMESTAMP, in any case.
TCurrentWord CurrentWordOf(std::string_view text);

std::optional<int64_t> ParseIntegerLiteral(std::string_view text, int64_t min, int64_t max);
std::optional<bool> ParseBooleanLiteral(std::string_view text);
std::optional<double> ParseFloatLiteral(std::string_view text);
// Day number of a year-month-day text.
std::optional<int32_t> ParseDateLiteral(std::string_view text);
// Milliseconds since midnight of a time text.
std::optional<int32_t> ParseTimeLiteral(std::string_view text);
// Timestamp value (day number * 86400000 + ms) of "date time", a time alone
// (on day 1899-12-30) or a date alone (at midnight); not the CURRENT words.
std::optional<double> ParseTimestampLiteral(std::string_view text);

// True when `text` is empty or a valid literal of the data type.
bool IsValidLiteral(uint8_t data_type, std::string_view text);

}  // namespace quiram
