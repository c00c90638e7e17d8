// CSV as insert reads and dump writes it (RFC 4180): fields separated by
// commas, records by line breaks; a field that holds a comma, a quote, a
// line break or leading or trailing blanks is quoted, with quotes doubled.
// The first record names the fields.
//
// Cells and field values: an empty unquoted cell is null; a quoted empty
// cell is an empty text (which the engine stores as null as well). Numbers
// and truth values are written as in JSON; BLOB, graphic and byte values as
// base64; every other value as its JSON text form (dates "YYYY-MM-DD", ...).
#pragma once

#include <cstdint>
#include <istream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "storage/field_descriptor.h"

namespace quiram::tool {

struct TCsvCell {
  std::string text;
  bool quoted = false;
};

// Reads one record; `line_number` counts the lines read (a quoted field
// may span several). Nothing at the end of the input; a TToolError for an
// unterminated quote or a stray quote.
std::optional<std::vector<TCsvCell>> ReadCsvRecord(std::istream& in, uint64_t& line_number);
// The same for the header, the first record of the input: a UTF-8
// byte-order mark before it (as spreadsheet programs write) is skipped.
std::optional<std::vector<TCsvCell>> ReadCsvHeader(std::istream& in, uint64_t& line_number);

// One field of a record, quoted when it must be.
std::string CsvField(const std::string& text);

// A cell as the JSON value that ValueFromJson takes for the field.
nlohmann::json CsvCellToJson(const TFieldDescriptor& field, const TCsvCell& cell);

// A JSON value as dump writes it, as a CSV field.
std::string JsonToCsvField(const nlohmann::json& value);

}  // namespace quiram::tool
