// Field values as the tool reads and writes them in JSON.
//
//   strings (varchar, char, guid)   JSON strings (UTF-8; stored in the table
//                                   locale's code page)
//   widechar                        JSON strings (stored as UTF-8)
//   any string                      also {"hex"} / {"base64"}: the stored
//                                   bytes, written for a text that has no
//                                   UTF-8 form (a byte without a character
//                                   in the code page; a wide text that is
//                                   not UTF-8)
//   memo                            JSON strings, or {"hex"} / {"base64"}
//   blob, graphic                   {"hex": "..."} or {"base64": "..."}
//   bytes                           {"hex": "..."} or {"base64": "..."}
//   boolean                         true / false (0 and 1 also read)
//   smallint, integer, autoinc,
//   word, largeint                  JSON integers (largeint also a string)
//   float, money                    JSON numbers ("NaN", "Infinity" and
//                                   "-Infinity" as strings)
//   decimal                         JSON numbers or strings; written as
//                                   strings, so that no digit is lost; a
//                                   stored value that no text at the field's
//                                   scale gives back as {"hex"} of its 34
//                                   bytes
//   date                            "YYYY-MM-DD"; outside years 1..9999
//                                   "+YYYYYY-MM-DD" / "-YYYYYY-MM-DD" (a sign
//                                   and six or more year digits, proleptic
//                                   Gregorian, year 0 the one before 1)
//   time                            "HH:MM:SS[.mmm]"; outside a day
//                                   "+HH:MM:SS[.mmm]" / "-HH:MM:SS[.mmm]"
//                                   (hours past 23, or before midnight)
//   timestamp                       "YYYY-MM-DD HH:MM:SS[.mmm]", the date as
//                                   above; a stored number that names no
//                                   whole millisecond of such a date as that
//                                   JSON number, "NaN", "Infinity" or
//                                   "-Infinity"
//   any type                        null for NULL
//
// Reading a value never cuts or bends it: a text longer than the field, a
// number out of the field's range, or a character the table's code page
// cannot hold is refused with a TToolError that says why. The one exception
// is blanks past a text field's size, which are dropped as SQL does for CHAR
// and VARCHAR: nothing but padding is lost. The other is a decimal with more
// decimal places than its field's scale: it is rounded to the scale, half
// away from zero (1.235 with scale 2 is 1.24, -1.235 is -1.24), and the
// input says so (TFieldInput::rounded). A decimal is converted from its
// written digits, never through a double: a JSON number's text is passed
// beside the value, and gives the same bytes as the same digits as a
// string.
//
// Writing gives every value that a table holds in a form that reading takes
// back to the same value, so that a dump goes back into a table whole,
// damaged records included: a value is written as the storing rules leave
// it (a text cut at its first zero byte or its room, without the trailing
// blanks a varchar drops, in the field's case; a boolean true or false; a
// decimal at the field's scale), and reading that form stores it unchanged.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "storage/field_descriptor.h"

namespace quiram::tool {

// One value ready for the engine: null, or the field's PhysicalSize value
// bytes in the record encoding, or, for a BLOB field, the BLOB's contents.
struct TFieldInput {
  bool null = true;
  std::vector<uint8_t> bytes;
  // A decimal whose digits beyond the field's scale were rounded away.
  bool rounded = false;
};

// Converts a JSON value for a field of a table with the given locale.
// `number_text` is the written text of a value that JSON holds as a double
// (json_lines.h), or nullptr; a decimal field reads its digits from it.
// Raises TToolError (naming the field) when the value does not fit.
TFieldInput ValueFromJson(const TFieldDescriptor& field, const nlohmann::json& value,
                          uint32_t locale_id, const std::string* number_text = nullptr);

// Converts stored bytes back: `bytes` are the field's value bytes
// (PhysicalSize of them) or, for a BLOB field, the BLOB's contents.
nlohmann::json ValueToJson(const TFieldDescriptor& field, const uint8_t* bytes, size_t length,
                           uint32_t locale_id);

// ---- Building blocks (also used for definitions and names) --------------------

// UTF-8 text to the single-byte code page of a locale; TToolError when a
// character has no place in that code page or the text is not UTF-8.
std::string TextToCodePage(std::string_view utf8, uint32_t locale_id);
// Single-byte text of a locale's code page to UTF-8.
std::string TextFromCodePage(std::string_view text, uint32_t locale_id);

// Binary values as hex here, as base64 through support/base64.h.
std::string EncodeHex(const uint8_t* data, size_t length);
// Nothing (false) for a malformed text.
bool DecodeHex(std::string_view text, std::vector<uint8_t>& out);

// "YYYY-MM-DD" <-> day number; "HH:MM:SS[.mmm]" <-> milliseconds since
// midnight; "YYYY-MM-DD HH:MM:SS[.mmm]" <-> timestamp value, each with the
// signed forms above. Parsing is strict and returns false on anything else.
bool ParseDate(std::string_view text, int32_t& day_number);
bool ParseTime(std::string_view text, int32_t& milliseconds);
bool ParseTimestamp(std::string_view text, double& value);
// Dates and times outside the calendar take the signed forms above.
std::string FormatDate(int32_t day_number);
std::string FormatTime(int32_t milliseconds);
// Empty when the value is no whole millisecond of a day a date can name.
std::string FormatTimestamp(double value);

}  // namespace quiram::tool
