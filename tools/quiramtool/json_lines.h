// Input lines of insert, update and delete in JSON lines form.
//
// Nearly every line of a load is a flat object of plain values: strings,
// numbers, true, false and null. ParsePlainRow reads exactly those lines
// with simdjson, to the same value the general JSON parser gives; it
// declines every other line (nested values, numbers beyond 64 bits or a
// double, escapes of UTF-16 code units, control characters, anything malformed), which then
// goes to the general parser with its checks and messages.
//
// A JSON value holds a number with a fraction or an exponent (or an integer
// beyond 64 bits) as the nearest double, which may not be the number that
// was written: -94018297639582.38 becomes ...582.375. Both readers therefore
// also give the written text of each such number of the row, so that a
// decimal field takes the digits as written.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quiram::tool {

// The written text of each top-level value of a row that JSON holds as a
// double (is_number_float), by key; the last of repeated keys wins.
using TNumberTexts = std::vector<std::pair<std::string, std::string>>;

// The written text of the row's number `key`, or nullptr.
const std::string* NumberTextOf(const TNumberTexts& texts, std::string_view key);

// True, with `row` and `texts` set, when the line is a plain flat object;
// false (row and texts unspecified) when the general parser must read it.
bool ParsePlainRow(std::string_view line, nlohmann::json& row, TNumberTexts& texts);
inline bool ParsePlainRow(std::string_view line, nlohmann::json& row) {
  TNumberTexts texts;
  return ParsePlainRow(line, row, texts);
}

// The general parser: the line's value, with the texts of its top-level
// numbers. Raises the parser's json::parse_error for a line that is not
// JSON.
nlohmann::json ParseRow(std::string_view line, TNumberTexts& texts);

}  // namespace quiram::tool
