// Fuzzing quiramtool's JSON readers: the schema of `create` and the JSON
// lines of `insert`, `update` and `delete`. The input is a schema and rows,
// split at the first NUL byte:
//
//   <schema JSON> NUL <one JSON row per line>
//
// A schema that parses and reads is created as a table; its schema read
// back from the table must make a table with the same schema again. The
// rows go into that table, or, when the schema made none, into a table of
// every field type: through the tool's insert, update and delete (going on
// past failing lines), then the table is dumped. Each value of a row (an
// object of field names, or an array of values in field order) that
// converts must convert back from its JSON form to the same bytes. Tool
// errors and engine errors are answers; anything else is a finding.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/data_engine.h"
#include "engine/directory.h"
#include "engine/engine_error.h"
#include "engine/session.h"
#include "table/cursor.h"
#include "tests/fuzz/table_checks.h"
#include "tools/quiramtool/commands.h"
#include "tools/quiramtool/schema.h"
#include "tools/quiramtool/tool_error.h"
#include "tools/quiramtool/values.h"

namespace quiram::fuzz {
namespace {

using nlohmann::json;
using tool::TFieldInput;
using tool::TToolError;

// The table the rows go into when the input's schema makes none.
constexpr const char* kEveryTypeSchema = R"({"fields": [
  {"name": "id", "type": "autoinc"}, {"name": "name", "type": "varchar", "size": 12},
  {"name": "code", "type": "char", "size": 4}, {"name": "wide", "type": "widechar", "size": 6},
  {"name": "uid", "type": "guid"}, {"name": "day", "type": "date"},
  {"name": "data", "type": "blob"}, {"name": "notes", "type": "memo"},
  {"name": "picture", "type": "graphic"}, {"name": "flag", "type": "boolean"},
  {"name": "small", "type": "smallint"}, {"name": "count", "type": "integer"},
  {"name": "ratio", "type": "float"}, {"name": "price", "type": "money"},
  {"name": "amount", "type": "decimal", "size": 12, "scale": 3},
  {"name": "raw", "type": "bytes", "size": 5}, {"name": "varraw", "type": "varbytes", "size": 7},
  {"name": "at", "type": "time"}, {"name": "stamp", "type": "timestamp"},
  {"name": "w", "type": "word"}, {"name": "big", "type": "largeint"}],
  "indexes": [{"fields": ["id"], "primary": true}, {"name": "by_name", "fields": ["name"]}]})";

constexpr const char* kTable = "fuzzed";

// Creates the table in the directory and opens it; nullptr when the engine
// refuses it.
std::unique_ptr<TDataCursor> CreateTable(testing::CursorSession& db, const std::string& name,
                                         const TTableDefinition& definition) {
  try {
    {
      TDataCursor maker(db.directory(), name);
      maker.CreateTable(definition);
    }
    auto cursor = std::make_unique<TDataCursor>(db.directory(), name);
    cursor->Open();
    return cursor;
  } catch (const EQUIRAMEngineError&) {
    return nullptr;
  }
}

std::optional<TTableDefinition> ReadSchemaText(std::string_view text) {
  const json schema = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (schema.is_discarded()) return std::nullopt;
  try {
    return tool::ReadSchema(schema, std::nullopt);
  } catch (const TToolError&) {
    return std::nullopt;
  }
}

// A value converted and written out as JSON reads back, and the value read
// back is written out the same way again: the form a dump writes is the
// value as storing it leaves it (a case, a cut text, trailing blanks), so a
// dump that goes back in through insert gives the same dump.
void CheckRoundTrip(const TFieldDescriptor& field, const TFieldInput& input, uint32_t locale) {
  if (input.null) return;
  const json text = tool::ValueToJson(field, input.bytes.data(), input.bytes.size(), locale);
  if (text.is_null()) return;  // a value that stores as null
  TFieldInput again;
  try {
    again = tool::ValueFromJson(field, text, locale);
  } catch (const TToolError& e) {
    Finding("a value written out does not read back (" + text.dump() + "): " + e.what());
  }
  if (again.null) Finding("a value written out reads back as null: " + text.dump());
  const json text_again = tool::ValueToJson(field, again.bytes.data(), again.bytes.size(), locale);
  if (text_again != text)
    Finding("a value written out reads back as another value: " + text.dump() + " then " +
            text_again.dump());
}

// Converts every value of a row that names a field (by name in an object,
// by position in an array) and checks its round trip.
void CheckRowValues(TDataCursor& c, const json& row) {
  const uint32_t locale = c.LocaleID();
  auto convert = [&](int field, const json& value) {
    try {
      CheckRoundTrip(c.Field(field), tool::ValueFromJson(c.Field(field), value, locale), locale);
    } catch (const TToolError&) {
    }
  };
  const int count = static_cast<int>(c.Fields().size());
  if (row.is_object()) {
    for (const auto& [key, value] : row.items()) {
      int field = 0;
      try {
        field = c.FieldNumber(tool::TextToCodePage(key, locale));
      } catch (const TToolError&) {
      }
      if (field > 0 && field <= count) convert(field, value);
    }
  } else if (row.is_array()) {
    for (int f = 1; f <= count && f <= static_cast<int>(row.size()); ++f)
      convert(f, row[static_cast<size_t>(f - 1)]);
  }
}

// The tool's insert, update and delete of the rows, going on past failing
// lines, then its dump; what they say on stderr is not wanted here.
void ApplyRows(const std::string& dir, std::string_view rows) {
  const tool::TTableArgs args{dir, kTable, std::nullopt};
  std::ostringstream discarded;
  std::streambuf* const saved = std::cerr.rdbuf(discarded.rdbuf());
  for (const tool::TRowAction action : {tool::TRowAction::kInsert, tool::TRowAction::kUpdate,
                                        tool::TRowAction::kDelete, tool::TRowAction::kInsert}) {
    std::istringstream in{std::string(rows)};
    tool::RunRows(args, {action, tool::TDataFormat::kJson, tool::TFailureMode::kContinue, true},
                  in);
  }
  std::ostringstream out;
  tool::RunDump(args, {}, out);
  std::cerr.rdbuf(saved);
}

void Run(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string_view schema_text = input.substr(0, split);
  const std::string_view rows_text =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  const std::string& dir = FreshWorkDirectory();
  testing::CursorSession db(dir);
  std::unique_ptr<TDataCursor> table;
  if (const auto definition = ReadSchemaText(schema_text)) {
    table = CreateTable(db, kTable, *definition);
    if (table) {
      // The schema the table gives back makes the same table again.
      const nlohmann::ordered_json schema = tool::SchemaOfTable(*table);
      TTableDefinition again;
      try {
        again = tool::ReadSchema(json::parse(schema.dump()), std::nullopt);
      } catch (const TToolError& e) {
        Finding("a table's own schema does not read: " + std::string(e.what()));
      }
      const std::unique_ptr<TDataCursor> copy = CreateTable(db, "copied", again);
      if (!copy) Finding("a table's own schema makes no table: " + schema.dump());
      if (tool::SchemaOfTable(*copy) != schema)
        Finding("a table's own schema makes another table: " + schema.dump());
    }
  }
  if (!table) table = CreateTable(db, kTable, *ReadSchemaText(kEveryTypeSchema));
  if (!table) Finding("the table of every type is not made");

  std::istringstream lines{std::string(rows_text)};
  std::string line;
  while (std::getline(lines, line)) {
    const json row = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!row.is_discarded()) CheckRowValues(*table, row);
  }
  table->Close();
  ApplyRows(dir, rows_text);
}

}  // namespace
}  // namespace quiram::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    quiram::fuzz::Run(data, size);
  } catch (const quiram::EQUIRAMEngineError&) {
  } catch (const quiram::tool::TToolError&) {
  } catch (const std::exception& e) {
    quiram::fuzz::Finding(std::string("exception other than an engine or tool error: ") + e.what());
  }
  return 0;
}
