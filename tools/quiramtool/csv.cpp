/*
 * Reads and writes CSV for the row commands. ReadCsvRecord and ReadCsvHeader take one line with
 * std::getline and pass it to ParseCsvRecord, which pulls more lines from the same stream while a
 * quoted field is still open and counts each one in the caller's line number. CsvCellToJson turns
 * a parsed cell into the JSON value its field type expects, falling back to the cell's text.
 * JsonToCsvField and CsvField go the other way for dump, quoting a field only when it must be.
 */
#include "tools/quiramtool/csv.h"

#include <string_view>

#include "storage/bcd.h"
#include "support/base64.h"
#include "tools/quiramtool/tool_error.h"
#include "tools/quiramtool/values.h"

namespace quiram::tool {

using nlohmann::json;

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The record that begins with `line`, the line just read.
std::vector<TCsvCell> ParseCsvRecord(std::string line, std::istream& in, uint64_t& line_number) {
  std::vector<TCsvCell> cells;
  TCsvCell cell;
  size_t i = 0;
  for (;;) {
    // A quote opens a quoted field only as the first character of a fresh cell; a quote later in
    // an unquoted cell is refused in the loop below.
    if (i < line.size() && line[i] == '"' && cell.text.empty() && !cell.quoted) {
      cell.quoted = true;
      ++i;
      // A quoted field ends at a quote that is not doubled; line breaks
      // inside it belong to the text.
      for (;;) {
        // The line ran out inside the quotes, so the next line continues the field; for example
        // "a<CR><LF> then b" across two getline calls gives the text a, LF, b.
        if (i >= line.size()) {
          std::string next;
          if (!std::getline(in, next))
            throw TToolError("a quoted CSV field is not closed at the end of the input");
          ++line_number;
          // A line break inside the field, CRLF or LF, reads as LF.
          if (!cell.text.empty() && cell.text.back() == '\r') cell.text.pop_back();
          cell.text += '\n';
          line = std::move(next);
          i = 0;
          continue;
        }
        if (line[i] == '"') {
          // A doubled quote stands for one quote in the text; a single quote closes the field.
          if (i + 1 < line.size() && line[i + 1] == '"') {
            cell.text += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        cell.text += line[i++];
      }
      // After the closing quote, only a comma, the end of the line or a CR that ends the line may
      // follow.
      const bool at_end = i >= line.size() || (line[i] == '\r' && i + 1 == line.size());
      if (!at_end && line[i] != ',')
        throw TToolError("a CSV field has text after its closing quote");
    }
    // This is the unquoted text up to the next comma, or nothing after a closed quoted field; a CR
    // at the very end of the line is part of a CRLF ending and is dropped.
    while (i < line.size() && line[i] != ',') {
      if (line[i] == '\r' && i + 1 == line.size()) break;
      if (line[i] == '"') throw TToolError("an unquoted CSV field contains a quote");
      cell.text += line[i++];
    }
    cells.push_back(std::move(cell));
    cell = TCsvCell();
    // A comma starts another cell, so a trailing comma yields one more empty, unquoted cell, which
    // reads as null.
    if (i < line.size() && line[i] == ',') {
      ++i;
      continue;
    }
    break;
  }
  return cells;
}

}  // namespace

std::optional<std::vector<TCsvCell>> ReadCsvRecord(std::istream& in, uint64_t& line_number) {
  std::string line;
  // At the end of input the result is nullopt; an empty line still yields a record of one empty
  // cell.
  if (!std::getline(in, line)) return std::nullopt;
  ++line_number;
  return ParseCsvRecord(std::move(line), in, line_number);
}

std::optional<std::vector<TCsvCell>> ReadCsvHeader(std::istream& in, uint64_t& line_number) {
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  ++line_number;
  if (line.starts_with(kByteOrderMark)) line.erase(0, kByteOrderMark.size());
  return ParseCsvRecord(std::move(line), in, line_number);
}

std::string CsvField(const std::string& text) {
  // Leading or trailing blanks are quoted so that they survive the round trip; for example the
  // text a"b is written as "a""b".
  const bool quote = text.find_first_of(",\"\r\n") != std::string::npos ||
                     (!text.empty() && (text.front() == ' ' || text.back() == ' '));
  if (!quote) return text;
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

json CsvCellToJson(const TFieldDescriptor& field, const TCsvCell& cell) {
  // A quoted empty cell does not stop here; it goes on through its type's case below.
  if (cell.text.empty() && !cell.quoted) return nullptr;
  switch (field.DataType()) {
    case kFieldTypeBlob:
      if (field.SubType() == kSubTypeMemo) return cell.text;
      return json{{"base64", cell.text}};
    case kFieldTypeBytes:
    case kFieldTypeVarBytes:
      return json{{"base64", cell.text}};
    case kFieldTypeBoolean:
      // Any other spelling of a truth value is passed on as text.
      if (cell.text == "true" || cell.text == "1") return true;
      if (cell.text == "false" || cell.text == "0") return false;
      break;
    case kFieldTypeBCD:
      // The stored bytes of a value that no decimal text gives back, in
      // base64 (48 characters, never a number).
      if (cell.text.size() == 48 && !ParseDecimal(cell.text)) return json{{"base64", cell.text}};
      break;
    case kFieldTypeSmallInt:
    case kFieldTypeInteger:
    case kFieldTypeWord:
    case kFieldTypeFloat:
    case kFieldTypeTimestamp:
      try {
        // Only text that parses as a JSON number becomes a number; text such as true, or text that
        // fails to parse, goes on as the cell's text.
        const json number = json::parse(cell.text);
        if (number.is_number()) return number;
      } catch (const json::parse_error&) {
      }
      break;
    default:
      break;
  }
  return cell.text;
}

std::string JsonToCsvField(const json& value) {
  // Null is written as an empty unquoted field, which CsvCellToJson reads back as null.
  if (value.is_null()) return {};
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    // An empty text must not read back as null.
    return text.empty() ? "\"\"" : CsvField(text);
  }
  // A one-member base64 or hex object is written as bare base64, the form that CsvCellToJson wraps
  // again; hex that does not decode falls through to the JSON text below.
  if (value.is_object() && value.size() == 1) {
    const std::string& key = value.begin().key();
    const json& inner = value.begin().value();
    if (key == "base64" && inner.is_string()) return inner.get<std::string>();
    if (key == "hex" && inner.is_string()) {
      std::vector<uint8_t> bytes;
      if (DecodeHex(inner.get<std::string>(), bytes))
        return EncodeBase64(bytes.data(), bytes.size());
    }
  }
  // Any other value is written as its compact JSON text, with invalid UTF-8 replaced instead of
  // throwing.
  return CsvField(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace quiram::tool
