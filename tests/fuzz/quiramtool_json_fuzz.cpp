// Fuzzing quiramtool's JSON readers: the schema of `create` and the JSON
// lines of `insert`. The input is a schema and rows, split at the first NUL
// byte:
//
//   <schema JSON> NUL <one JSON row per line>
//
// A schema that parses and reads is created as a table in the in-memory
// database; its schema read back from the table must make a table with the
// same schema again. The rows go into that table, or, when the schema made
// none, into a table of every field type. A row is an object of field names
// (as `insert` reads it) or an array of values in field order. Every value
// that converts must convert back from its JSON form to the same bytes;
// converted rows are inserted, and the table is walked at the end as `dump`
// does. Tool errors and engine errors are answers; anything else is a
// finding.
#include <cstdio>
#include <cstdlib>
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
#include "tools/quiramtool/schema.h"
#include "tools/quiramtool/tool_error.h"
#include "tools/quiramtool/values.h"

namespace quiram::fuzz {
namespace {

using nlohmann::json;
using tool::TFieldInput;
using tool::TToolError;

[[noreturn]] void Finding(const std::string& what) {
  std::fprintf(stderr, "finding: %s\n", what.c_str());
  std::abort();
}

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

// One session on the in-memory database for the whole run; each input's
// tables are deleted at its end.
class TMemoryDatabase {
 public:
  TMemoryDatabase() {
    session_ = Engine().CreateSession();
    directory_ = session_->OpenDirectory(kMemoryDatabaseName, "");
  }
  TDataDirectory& directory() { return *directory_; }

 private:
  TDataSession* session_;
  TDataDirectory* directory_;
};

TMemoryDatabase& Database() {
  static TMemoryDatabase db;
  return db;
}

// A table of the input, deleted when it goes.
class TScratchTable {
 public:
  explicit TScratchTable(std::string name) : name_(std::move(name)) {}
  ~TScratchTable() {
    cursor_.reset();
    try {
      TDataCursor c(Database().directory(), name_, true);
      c.DeleteTable();
    } catch (const EQUIRAMEngineError&) {
    }
  }
  // Creates and opens the table; false when the engine refuses it.
  bool Create(const TTableDefinition& definition) {
    try {
      {
        TDataCursor maker(Database().directory(), name_);
        maker.CreateTable(definition);
      }
      cursor_ = std::make_unique<TDataCursor>(Database().directory(), name_, true);
      cursor_->Open();
      return true;
    } catch (const EQUIRAMEngineError&) {
      cursor_.reset();
      return false;
    }
  }
  TDataCursor& cursor() { return *cursor_; }

 private:
  std::string name_;
  std::unique_ptr<TDataCursor> cursor_;
};

std::optional<TTableDefinition> ReadSchemaText(std::string_view text) {
  const json schema = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (schema.is_discarded()) return std::nullopt;
  try {
    return tool::ReadSchema(schema, std::nullopt);
  } catch (const TToolError&) {
    return std::nullopt;
  }
}

// A value converted, written out as JSON and read back gives the same bytes.
void CheckRoundTrip(const TFieldDescriptor& field, const TFieldInput& input, uint32_t locale) {
  if (input.null) return;
  const json text = tool::ValueToJson(field, input.bytes.data(), input.bytes.size(), locale);
  TFieldInput again;
  try {
    again = tool::ValueFromJson(field, text, locale);
  } catch (const TToolError& e) {
    Finding("a value written out does not read back (" + text.dump() + "): " + e.what());
  }
  if (again.null || again.bytes != input.bytes)
    Finding("a value written out reads back as another value: " + text.dump());
}

struct TRowValue {
  int field;
  TFieldInput input;
};

// The values of one row that convert; the others are dropped, as a tool
// error would refuse them.
std::vector<TRowValue> ConvertRow(TDataCursor& c, const json& row) {
  std::vector<TRowValue> values;
  const uint32_t locale = c.LocaleID();
  auto convert = [&](int field, const json& value) {
    try {
      TFieldInput input = tool::ValueFromJson(c.Field(field), value, locale);
      CheckRoundTrip(c.Field(field), input, locale);
      values.push_back({field, std::move(input)});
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
  return values;
}

void InsertRow(TDataCursor& c, const std::vector<TRowValue>& values) {
  try {
    c.Append();
    for (const TRowValue& v : values) {
      if (v.input.null)
        c.SetFieldNull(v.field);
      else if (c.Field(v.field).IsBlob())
        c.WriteBlobValue(v.field, v.input.bytes.data(), v.input.bytes.size());
      else
        c.SetFieldValue(v.field, v.input.bytes.data(), v.input.bytes.size());
    }
    c.Post();
  } catch (const EQUIRAMEngineError&) {
    if (c.Editing()) c.Cancel();
  }
}

// Every stored value written out, as dump does.
void DumpRows(TDataCursor& c) {
  const uint32_t locale = c.LocaleID();
  std::vector<uint8_t> buffer;
  for (bool found = c.First(); found; found = c.Next()) {
    for (int f = 1; f <= static_cast<int>(c.Fields().size()); ++f) {
      const TFieldDescriptor& field = c.Field(f);
      buffer.assign(field.PhysicalSize(), 0);
      if (c.GetFieldValue(f, buffer.data())) continue;
      if (field.IsBlob()) {
        const std::vector<uint8_t> blob = c.ReadBlobValue(f);
        tool::ValueToJson(field, blob.data(), blob.size(), locale);
      } else {
        tool::ValueToJson(field, buffer.data(), buffer.size(), locale);
      }
    }
  }
}

void Run(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string_view schema_text = input.substr(0, split);
  const std::string_view rows_text =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  TScratchTable table("fuzzed");
  bool created = false;
  if (const auto definition = ReadSchemaText(schema_text)) {
    created = table.Create(*definition);
    if (created) {
      // The schema the table gives back makes the same table again.
      const nlohmann::ordered_json schema = tool::SchemaOfTable(table.cursor());
      TTableDefinition again;
      try {
        again = tool::ReadSchema(json::parse(schema.dump()), std::nullopt);
      } catch (const TToolError& e) {
        Finding("a table's own schema does not read: " + std::string(e.what()));
      }
      TScratchTable copy("copied");
      if (!copy.Create(again)) Finding("a table's own schema makes no table: " + schema.dump());
      if (tool::SchemaOfTable(copy.cursor()) != schema)
        Finding("a table's own schema makes another table: " + schema.dump());
    }
  }
  if (!created && !table.Create(*ReadSchemaText(kEveryTypeSchema)))
    Finding("the table of every type is not made");

  TDataCursor& c = table.cursor();
  std::istringstream lines{std::string(rows_text)};
  std::string line;
  while (std::getline(lines, line)) {
    const json row = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (row.is_discarded()) continue;
    InsertRow(c, ConvertRow(c, row));
  }
  try {
    DumpRows(c);
  } catch (const EQUIRAMEngineError&) {
  }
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
