#include "tools/quiramtool/row_input.h"

#include <algorithm>
#include <cstdlib>
#include <istream>
#include <optional>
#include <string_view>

#include "engine/error_codes.h"
#include "storage/bcd.h"
#include "support/coding.h"
#include "table/cursor.h"
#include "tools/quiramtool/csv.h"
#include "tools/quiramtool/json_lines.h"
#include "tools/quiramtool/tool_error.h"
#include "tools/quiramtool/values.h"

namespace quiram::tool {

using nlohmann::json;

namespace {

// The names that dump adds to each row; insert skips them, so that a dump
// can be fed back into insert, and update and delete use them to find a row.
constexpr std::string_view kRecordIDKey = "_RecordID";
constexpr std::string_view kSlotKey = "_slot";

// A value of an input row, converted and checked before anything is written.
struct TRowValue {
  int field;
  TFieldInput input;
};

int FieldOfName(TDataCursor& cursor, const std::string& utf8_name) {
  std::string name;
  try {
    name = TextToCodePage(utf8_name, cursor.LocaleID());
  } catch (const TToolError&) {
    cursor.RaiseError(QUIRAM_OUTOFRANGE, utf8_name);
  }
  const int field = cursor.FieldNumber(name);
  // The system fields are the engine's to fill.
  if (field <= 0) cursor.RaiseError(QUIRAM_OUTOFRANGE, name);
  return field;
}

// Converts every value of a row; a decimal that had to be rounded is noted
// in `notes`, or refused when the rules are strict.
std::vector<TRowValue> ConvertRow(TDataCursor& cursor, TFieldNames& names, const json& row,
                                  const TNumberTexts& number_texts, const TRowRules& rules,
                                  TRowNotes& notes) {
  if (!row.is_object()) throw TToolError("the line is not a JSON object");
  std::vector<TRowValue> values;
  values.reserve(row.size());
  for (const auto& [key, value] : row.items()) {
    if (key == kRecordIDKey || key == kSlotKey) continue;
    const int field = names.Of(key);
    const std::string* text = value.is_number_float() ? NumberTextOf(number_texts, key) : nullptr;
    const TFieldDescriptor& descriptor = cursor.Field(field);
    values.push_back({field, ValueFromJson(descriptor, value, cursor.LocaleID(), text)});
    if (!values.back().input.rounded) continue;
    const std::string written = text != nullptr     ? *text
                                : value.is_string() ? value.get<std::string>()
                                                    : value.dump();
    std::string note = "field '" + key + "': " + written +
                       " has more decimal places than the field's scale " +
                       std::to_string(descriptor.Scale());
    if (rules.strict) throw TToolError(note + " (--strict)");
    notes.rounded.push_back(note + "; stored as " + BcdToString(values.back().input.bytes.data()));
  }
  return values;
}

// Stores the values into the edit record (after Append or Edit).
void StoreValues(TDataCursor& cursor, const std::vector<TRowValue>& values) {
  for (const TRowValue& v : values) {
    const TFieldDescriptor& field = cursor.Field(v.field);
    if (v.input.null)
      cursor.SetFieldNull(v.field);
    else if (field.IsBlob())
      cursor.WriteBlobValue(v.field, v.input.bytes.data(), v.input.bytes.size());
    else
      cursor.SetFieldValue(v.field, v.input.bytes.data(), v.input.bytes.size());
  }
}

// Posts the edit, or cancels it when anything fails.
template <typename Edit>
void PostOrCancel(TDataCursor& cursor, Edit&& edit) {
  try {
    edit();
    cursor.Post();
  } catch (...) {
    try {
      cursor.Cancel();
    } catch (...) {
    }
    throw;
  }
}

// The one place where rows are added.
void InsertRow(TDataCursor& cursor, const std::vector<TRowValue>& values) {
  cursor.Append();
  PostOrCancel(cursor, [&] { StoreValues(cursor, values); });
}

std::optional<int64_t> IntegerMember(const json& row, std::string_view key) {
  const auto it = row.find(key);
  if (it == row.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

// Moves the cursor to the row that an input line names: by the values of
// the primary key's fields, or by "_RecordID" (with "_slot" as a hint).
void FindRow(TDataCursor& cursor, const json& row, const std::vector<TRowValue>& values) {
  const TIndexInfo primary = cursor.IndexInfo(0);
  const std::optional<int64_t> record_id = IntegerMember(row, kRecordIDKey);
  TKeyValues key;
  std::string key_names;
  for (const int number : primary.FieldNumbers) {
    key_names += (key_names.empty() ? "" : ", ") +
                 TextFromCodePage(cursor.Field(number).FieldName(), cursor.LocaleID());
    if (number == kRecordIDFieldNumber && record_id) {
      std::vector<uint8_t> bytes(4);
      EncodeInt32LE(bytes.data(), static_cast<int32_t>(*record_id));
      key.push_back(bytes);
      continue;
    }
    const auto it = std::find_if(values.begin(), values.end(),
                                 [&](const TRowValue& v) { return v.field == number; });
    if (it == values.end()) break;
    key.push_back(it->input.null ? std::nullopt
                                 : std::optional<std::vector<uint8_t>>(it->input.bytes));
  }
  if (key.size() == primary.FieldNumbers.size()) {
    cursor.SetIndex(0);
    if (!cursor.FindKey(key)) cursor.RaiseError(QUIRAM_RECNOTFOUND);
    return;
  }
  if (!record_id)
    throw TToolError("the line names no row: give the primary key (" + key_names + ") or \"" +
                     std::string(kRecordIDKey) + "\"");
  const std::optional<int64_t> slot = IntegerMember(row, kSlotKey);
  if (slot && *slot > 0 && *slot <= UINT32_MAX && cursor.GoToSlot(static_cast<uint32_t>(*slot)) &&
      cursor.RecordID() == *record_id)
    return;
  cursor.SetIndex(kPhysicalOrder);
  for (bool found = cursor.First(); found; found = cursor.Next())
    if (cursor.RecordID() == *record_id) return;
  cursor.RaiseError(QUIRAM_RECNOTFOUND);
}

}  // namespace

int TFieldNames::Of(const std::string& utf8_name) {
  for (const auto& [name, field] : known_)
    if (name == utf8_name) return field;
  const int field = FieldOfName(cursor_, utf8_name);
  // Spellings of a name (case, blanks) are many: only the first few are kept.
  if (known_.size() < kMaxKnown) known_.emplace_back(utf8_name, field);
  return field;
}

TRowNotes ApplyRow(TDataCursor& cursor, TFieldNames& names, TRowAction action, const json& row,
                   const TNumberTexts& number_texts, const TRowRules& rules) {
  TRowNotes notes;
  const std::vector<TRowValue> values = ConvertRow(cursor, names, row, number_texts, rules, notes);
  switch (action) {
    case TRowAction::kInsert:
      InsertRow(cursor, values);
      break;
    case TRowAction::kUpdate:
      FindRow(cursor, row, values);
      cursor.Edit();
      PostOrCancel(cursor, [&] { StoreValues(cursor, values); });
      break;
    case TRowAction::kDelete:
      FindRow(cursor, row, values);
      cursor.Delete();
      break;
  }
  return notes;
}

bool TRowReader::NextJson(json& row) {
  std::string& line = line_;
  while (std::getline(in_, line)) {
    ++line_number_;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    if (ParsePlainRow(line, row, number_texts_)) return true;
    try {
      row = ParseRow(line, number_texts_);
    } catch (const json::parse_error& e) {
      // The library's text counts lines of its own input, always one here:
      // give the column and the reason only.
      const std::string_view text = e.what();
      const size_t reason = text.find(": ");
      throw TToolError(
          "the line is not valid JSON (column " + std::to_string(e.byte) +
          "): " + std::string(reason == std::string_view::npos ? text : text.substr(reason + 2)));
    }
    return true;
  }
  return false;
}

bool TRowReader::NextCsv(json& row) {
  if (!header_read_) {
    header_read_ = true;
    const auto header = ReadCsvHeader(in_, line_number_);
    if (!header) return false;
    for (const TCsvCell& cell : *header) {
      if (cell.text == kRecordIDKey || cell.text == kSlotKey)
        columns_.push_back({cell.text, 0});
      else
        columns_.push_back({cell.text, FieldOfName(cursor_, cell.text)});
    }
  }
  const auto record = ReadCsvRecord(in_, line_number_);
  if (!record) return false;
  if (record->size() == 1 && record->front().text.empty() && !record->front().quoted &&
      columns_.size() != 1)
    return NextCsv(row);  // an empty line
  if (record->size() != columns_.size())
    throw TToolError("the record has " + std::to_string(record->size()) +
                     " fields, the header names " + std::to_string(columns_.size()));
  row = json::object();
  for (size_t i = 0; i < columns_.size(); ++i) {
    const TCsvCell& cell = (*record)[i];
    if (columns_[i].field == 0) {
      if (!cell.text.empty()) row[columns_[i].name] = std::strtoll(cell.text.c_str(), nullptr, 10);
      continue;
    }
    row[columns_[i].name] = CsvCellToJson(cursor_.Field(columns_[i].field), cell);
  }
  return true;
}

}  // namespace quiram::tool
