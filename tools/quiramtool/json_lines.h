// Input lines of insert, update and delete in JSON lines form.
//
// Nearly every line of a load is a flat object of plain values: keys and
// texts in printable ASCII without escapes, numbers, true, false and null.
// ParsePlainRow reads exactly those lines, to the same value the general
// JSON parser gives, without its character-by-character machinery; it
// declines every other line (nested values, escapes, other characters,
// numbers it cannot carry exactly, anything malformed), which then goes to
// the general parser with its checks and messages.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace quiram::tool {

// True, with `row` set, when the line is a plain flat object; false (row
// unspecified) when the general parser must read it.
bool ParsePlainRow(std::string_view line, nlohmann::json& row);

}  // namespace quiram::tool
