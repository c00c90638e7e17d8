#include "tools/quiramtool/commands.h"

#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "table/cursor.h"
#include "engine/data_engine.h"
#include "engine/directory.h"
#include "engine/engine_error.h"
#include "engine/error_codes.h"
#include "engine/session.h"
#include "tools/quiramtool/info.h"
#include "tools/quiramtool/progress.h"
#include "tools/quiramtool/schema.h"
#include "tools/quiramtool/tool_error.h"
#include "tools/quiramtool/values.h"

namespace quiram::tool {

using nlohmann::json;

namespace {

// The names that dump adds to each row; insert skips them, so that a dump
// can be fed back into insert.
constexpr std::string_view kRecordIDKey = "_RecordID";
constexpr std::string_view kSlotKey = "_slot";

// One engine session with the database directory open, for one command.
class TToolSession {
 public:
  TToolSession(const TTableArgs& args) {
    const std::filesystem::path dir(args.directory);
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec))
      throw TToolError("'" + args.directory + "' is not a directory");
    const std::string path = std::filesystem::absolute(dir, ec).lexically_normal().string();
    session_ = Engine().CreateSession();
    try {
      if (args.password) session_->AddPassword(*args.password);
      directory_ = session_->OpenDirectory(path, path);
    } catch (...) {
      Engine().FreeSession(session_);
      throw;
    }
  }
  ~TToolSession() {
    session_->CloseDirectory(directory_);
    Engine().FreeSession(session_);
  }
  TToolSession(const TToolSession&) = delete;
  TToolSession& operator=(const TToolSession&) = delete;

  TDataDirectory& Directory() { return *directory_; }

 private:
  TDataSession* session_ = nullptr;
  TDataDirectory* directory_ = nullptr;
};

std::string DumpJson(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A row of the input, converted and checked before anything is written.
struct TRowValue {
  int field;
  TFieldInput input;
};

std::vector<TRowValue> ConvertRow(TDataCursor& cursor, const json& row) {
  if (!row.is_object()) throw TToolError("the line is not a JSON object");
  std::vector<TRowValue> values;
  values.reserve(row.size());
  for (const auto& [key, value] : row.items()) {
    if (key == kRecordIDKey || key == kSlotKey) continue;
    std::string name;
    try {
      name = TextToCodePage(key, cursor.LocaleID());
    } catch (const TToolError&) {
      cursor.RaiseError(QUIRAM_OUTOFRANGE, key);
    }
    const int field = cursor.FieldNumber(name);
    // The system fields are the engine's to fill.
    if (field <= 0) cursor.RaiseError(QUIRAM_OUTOFRANGE, name);
    values.push_back({field, ValueFromJson(cursor.Field(field), value, cursor.LocaleID())});
  }
  return values;
}

void InsertRow(TDataCursor& cursor, const std::vector<TRowValue>& values) {
  cursor.Append();
  try {
    for (const TRowValue& v : values) {
      const TFieldDescriptor& field = cursor.Field(v.field);
      if (v.input.null)
        cursor.SetFieldNull(v.field);
      else if (field.IsBlob())
        cursor.WriteBlobValue(v.field, v.input.bytes.data(), v.input.bytes.size());
      else
        cursor.SetFieldValue(v.field, v.input.bytes.data(), v.input.bytes.size());
    }
    cursor.Post();
  } catch (...) {
    try {
      cursor.Cancel();
    } catch (...) {
    }
    throw;
  }
}

std::string RowLine(TDataCursor& cursor, std::vector<uint8_t>& buffer) {
  std::string line = "{\"_RecordID\":" + std::to_string(cursor.RecordID()) +
                     ",\"_slot\":" + std::to_string(cursor.RecordNumber());
  const uint32_t locale = cursor.LocaleID();
  const int count = static_cast<int>(cursor.Fields().size());
  for (int n = 1; n <= count; ++n) {
    const TFieldDescriptor& field = cursor.Field(n);
    line += ',';
    line += DumpJson(json(TextFromCodePage(field.FieldName(), locale)));
    line += ':';
    buffer.assign(field.PhysicalSize(), 0);
    if (cursor.GetFieldValue(n, buffer.data())) {
      line += "null";
    } else if (field.IsBlob()) {
      const std::vector<uint8_t> blob = cursor.ReadBlobValue(n);
      line += DumpJson(ValueToJson(field, blob.data(), blob.size(), locale));
    } else {
      line += DumpJson(ValueToJson(field, buffer.data(), buffer.size(), locale));
    }
  }
  line += '}';
  return line;
}

}  // namespace

int ReportFailure(const std::exception& error) {
  std::cout.flush();
  if (dynamic_cast<const EQUIRAMEngineError*>(&error) != nullptr)
    std::cerr << error.what() << '\n';
  else
    std::cerr << "quiramtool: " << error.what() << '\n';
  return 1;
}

int RunCreate(const TTableArgs& args, const std::string& schema_path) {
  try {
    const TTableDefinition definition = ReadSchemaFile(schema_path, args.password);
    TToolSession session(args);
    // The engine refuses to replace an existing table (13060).
    TDataCursor cursor(session.Directory(), args.table);
    cursor.CreateTable(definition);
    return 0;
  } catch (const std::exception& e) {
    return ReportFailure(e);
  }
}

int RunInsert(const TTableArgs& args, std::istream& in) {
  uint64_t line_number = 0;
  uint64_t inserted = 0;
  try {
    TToolSession session(args);
    TDataCursor cursor(session.Directory(), args.table);
    cursor.Open();
    TProgressBar progress("insert", 0, StderrIsTerminal());
    std::string line;
    while (std::getline(in, line)) {
      ++line_number;
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      std::vector<TRowValue> values;
      std::string problem;
      try {
        values = ConvertRow(cursor, json::parse(line));
      } catch (const json::parse_error& e) {
        // Without the library's "[json.exception.parse_error.101] " tag.
        const std::string_view text = e.what();
        const size_t tag_end = text.find("] ");
        problem = "the line is not valid JSON: " +
                  std::string(tag_end == std::string_view::npos ? text : text.substr(tag_end + 2));
      } catch (const TToolError& e) {
        problem = e.what();
      }
      if (!problem.empty())
        Engine().RaiseError(QUIRAM_IMPORTERROR,
                            {.database = session.Directory().DatabaseNameForMessages(),
                             .table = cursor.TableName(),
                             .info = problem});
      InsertRow(cursor, values);
      progress.Update(++inserted);
    }
    progress.Finish();
    cursor.Close();
    return 0;
  } catch (const std::exception& e) {
    ReportFailure(e);
    if (line_number > 0)
      std::cerr << "quiramtool: insert stopped at line " << line_number << "; " << inserted
                << (inserted == 1 ? " row" : " rows") << " inserted before it\n";
    return 1;
  }
}

int RunDump(const TTableArgs& args, const std::optional<std::string>& index, bool physical,
            std::ostream& out) {
  try {
    TToolSession session(args);
    TDataCursor cursor(session.Directory(), args.table);
    cursor.SetReadOnly(true);
    cursor.Open();
    int slot = 0;
    if (physical) {
      slot = kPhysicalOrder;
    } else if (index && !index->empty()) {
      slot = cursor.IndexSlot(TextToCodePage(*index, cursor.LocaleID()));
      if (slot < 0)
        throw TToolError("the table '" + cursor.TableName() + "' has no index '" + *index + "'");
    }
    cursor.SetIndex(slot);
    TProgressBar progress("dump", cursor.RecordCount(), StderrIsTerminal());
    std::vector<uint8_t> buffer;
    uint64_t done = 0;
    for (bool found = cursor.First(); found; found = cursor.Next()) {
      out << RowLine(cursor, buffer) << '\n';
      progress.Update(++done);
    }
    progress.Finish();
    out.flush();
    cursor.Close();
    return 0;
  } catch (const std::exception& e) {
    return ReportFailure(e);
  }
}

int RunInfo(const TTableArgs& args, bool as_json, std::ostream& out) {
  try {
    TToolSession session(args);
    DescribeTable(session.Directory(), args.table, as_json, out);
    return 0;
  } catch (const std::exception& e) {
    return ReportFailure(e);
  }
}

int RunDeleteTable(const TTableArgs& args) {
  try {
    TToolSession session(args);
    TDataCursor cursor(session.Directory(), args.table);
    cursor.DeleteTable();
    return 0;
  } catch (const std::exception& e) {
    return ReportFailure(e);
  }
}

}  // namespace quiram::tool
