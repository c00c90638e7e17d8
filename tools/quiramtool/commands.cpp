#include "tools/quiramtool/commands.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "engine/data_engine.h"
#include "engine/directory.h"
#include "engine/engine_error.h"
#include "engine/error_codes.h"
#include "support/coding.h"
#include "table/cursor.h"
#include "tools/common/progress_line.h"
#include "tools/quiramtool/csv.h"
#include "tools/quiramtool/info.h"
#include "tools/quiramtool/json_lines.h"
#include "tools/quiramtool/row_writer.h"
#include "tools/quiramtool/schema.h"
#include "tools/quiramtool/tool_error.h"
#include "tools/quiramtool/values.h"

namespace quiram::tool {

using nlohmann::json;

namespace {

// The names that dump adds to each row; insert skips them, so that a dump
// can be fed back into insert, and update and delete use them to find a row.
constexpr std::string_view kRecordIDKey = "_RecordID";
constexpr std::string_view kSlotKey = "_slot";

// ---- Rows in -------------------------------------------------------------------------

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

// The field numbers of the names that input lines use, looked up once per
// name instead of once per line.
class TFieldNames {
 public:
  explicit TFieldNames(TDataCursor& cursor) : cursor_(cursor) {}
  int Of(const std::string& utf8_name) {
    for (const auto& [name, field] : known_)
      if (name == utf8_name) return field;
    const int field = FieldOfName(cursor_, utf8_name);
    // Spellings of a name (case, blanks) are many: only the first few are kept.
    if (known_.size() < kMaxKnown) known_.emplace_back(utf8_name, field);
    return field;
  }

 private:
  static constexpr size_t kMaxKnown = 256;
  TDataCursor& cursor_;
  std::vector<std::pair<std::string, int>> known_;
};

std::vector<TRowValue> ConvertRow(TDataCursor& cursor, TFieldNames& names, const json& row) {
  if (!row.is_object()) throw TToolError("the line is not a JSON object");
  std::vector<TRowValue> values;
  values.reserve(row.size());
  for (const auto& [key, value] : row.items()) {
    if (key == kRecordIDKey || key == kSlotKey) continue;
    const int field = names.Of(key);
    values.push_back({field, ValueFromJson(cursor.Field(field), value, cursor.LocaleID())});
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

void ApplyRow(TDataCursor& cursor, TFieldNames& names, TRowAction action, const json& row) {
  const std::vector<TRowValue> values = ConvertRow(cursor, names, row);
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
}

// Reads the input rows as JSON objects, from JSON lines or CSV records.
class TRowReader {
 public:
  TRowReader(TDataFormat format, TDataCursor& cursor, std::istream& in)
      : format_(format), cursor_(cursor), in_(in) {}

  // The next row, or false at the end of the input. A line that cannot be
  // read as a row raises a TToolError; line_number() is then its number.
  bool Next(json& row) { return format_ == TDataFormat::kJson ? NextJson(row) : NextCsv(row); }
  uint64_t line_number() const { return line_number_; }

 private:
  bool NextJson(json& row) {
    std::string& line = line_;
    while (std::getline(in_, line)) {
      ++line_number_;
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      if (ParsePlainRow(line, row)) return true;
      try {
        row = json::parse(line);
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

  bool NextCsv(json& row) {
    if (!header_read_) {
      header_read_ = true;
      const auto header = ReadCsvRecord(in_, line_number_);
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
        if (!cell.text.empty())
          row[columns_[i].name] = std::strtoll(cell.text.c_str(), nullptr, 10);
        continue;
      }
      row[columns_[i].name] = CsvCellToJson(cursor_.Field(columns_[i].field), cell);
    }
    return true;
  }

  struct TColumn {
    std::string name;
    int field;  // 0 for "_RecordID" and "_slot"
  };

  TDataFormat format_;
  TDataCursor& cursor_;
  std::istream& in_;
  std::string line_;
  uint64_t line_number_ = 0;
  bool header_read_ = false;
  std::vector<TColumn> columns_;
};

// Rows are changed in batches, each under one lock of the whole table: the
// records and index pages of a batch are written, and enciphered, once when
// the batch ends instead of after every row, and other users see whole
// batches. A batch ends after kBatchTime of work, and before waiting for
// input, so that others never wait long for the table. Writing a batch costs
// about one write of every index page its rows touched, which grows with the
// table when the keys are spread over it; so that writing never takes more
// than a fifth of the time, a batch after a slow write lasts up to four times
// that write, but never longer than kMaxBatchTime. kMaxBatchRows bounds what
// one batch keeps in memory. Rows changed before a failing row are written
// when the batch ends on the failure.
class TWriteBatch {
 public:
  static constexpr uint32_t kMaxBatchRows = 100000;
  static constexpr std::chrono::milliseconds kBatchTime{50};
  static constexpr std::chrono::milliseconds kMaxBatchTime{500};
  static constexpr int kWorkPerWrite = 4;

  // A disabled batch does nothing (a transaction writes at its commit).
  TWriteBatch(TDataCursor& cursor, bool enabled) : cursor_(cursor), enabled_(enabled) {}
  ~TWriteBatch() {
    try {
      End();
    } catch (...) {
      // The failure that unwinds is the one reported.
    }
  }
  TWriteBatch(const TWriteBatch&) = delete;
  TWriteBatch& operator=(const TWriteBatch&) = delete;

  // Before a row is changed. The batch holds the table's write lock as well
  // as the whole-table lock: pages that the cache must write before the
  // batch ends (to make room) are then never read by others half done.
  void Begin() {
    if (!enabled_ || locked_) return;
    TDataTable& table = *cursor_.Table();
    const bool write_locked = table.WriteLockAndRefresh();
    try {
      cursor_.LockTable();
    } catch (...) {
      if (write_locked) table.WriteUnlock();
      throw;
    }
    locked_ = true;
    rows_ = 0;
    started_ = std::chrono::steady_clock::now();
  }
  // After a row, changed or skipped.
  void RowDone() {
    if (!locked_) return;
    if (++rows_ >= kMaxBatchRows || std::chrono::steady_clock::now() - started_ >= length_) End();
  }
  // Writes the batch and lets the table go (both locks).
  void End() {
    if (!locked_) return;
    locked_ = false;
    const auto writing = std::chrono::steady_clock::now();
    cursor_.UnlockTable();
    const auto written = std::chrono::steady_clock::now() - writing;
    length_ = std::clamp<std::chrono::steady_clock::duration>(kWorkPerWrite * written, kBatchTime,
                                                              kMaxBatchTime);
  }

 private:
  TDataCursor& cursor_;
  bool enabled_;
  bool locked_ = false;
  uint32_t rows_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::duration length_ = kBatchTime;
};

// Progress shows only for long runs: more rows than this, known in advance
// or counted so far.
constexpr uint64_t kLongRun = 5000;

// A command that walks or fills a whole table keeps its index pages in
// memory: the engine's default cache holds a few dozen pages, so that a load
// of a large table would read most pages of its trees again and again. The
// records need no more: a load appends them and a walk reads each once.
void SizeCachesForWholeTables() {
  constexpr uint32_t kIndexCacheBytes = 64u << 20;
  constexpr uint32_t kIndexCacheCount = 1u << 16;
  TDataEngine& engine = Engine();
  engine.SetMaxTableIndexBufferSize(std::max(engine.MaxTableIndexBufferSize(), kIndexCacheBytes));
  engine.SetMaxTableIndexBufferCount(std::max(engine.MaxTableIndexBufferCount(), kIndexCacheCount));
}

const char* VerbOf(TRowAction action) {
  switch (action) {
    case TRowAction::kInsert:
      return "insert";
    case TRowAction::kUpdate:
      return "update";
    default:
      return "delete";
  }
}

std::string RowCount(uint64_t n, TRowAction action) {
  const char* done = action == TRowAction::kInsert   ? "inserted"
                     : action == TRowAction::kUpdate ? "updated"
                                                     : "deleted";
  return std::to_string(n) + (n == 1 ? " row " : " rows ") + done;
}

// ---- Rows out ------------------------------------------------------------------------

// Rows are read in batches, each under one read lock of the table, for the
// same reasons as the write batches: the table is checked for changes once
// per batch instead of at every record, and writers wait at most one batch
// (kBatchRows rows or kBatchTime). A batch also ends before the rows go to
// the output, which may keep us waiting.
class TReadBatch {
 public:
  static constexpr uint32_t kBatchRows = 1000;
  static constexpr std::chrono::milliseconds kBatchTime{50};

  explicit TReadBatch(TDataCursor& cursor) : cursor_(cursor) {}
  ~TReadBatch() {
    try {
      End();
    } catch (...) {
      // The failure that unwinds is the one reported.
    }
  }
  TReadBatch(const TReadBatch&) = delete;
  TReadBatch& operator=(const TReadBatch&) = delete;

  // Before a record is read.
  void Begin() {
    if (cursor_.InReadBatch()) return;
    cursor_.BeginReadBatch();
    rows_ = 0;
    started_ = std::chrono::steady_clock::now();
  }
  // After a record.
  void RowDone() {
    if (++rows_ >= kBatchRows || std::chrono::steady_clock::now() - started_ >= kBatchTime) End();
  }
  void End() { cursor_.EndReadBatch(); }

 private:
  TDataCursor& cursor_;
  uint32_t rows_ = 0;
  std::chrono::steady_clock::time_point started_;
};

// The one place where rows are written out: every row the cursor walks from
// First, in the chosen form.
void WriteRows(TDataCursor& cursor, TDataFormat format, const char* label, std::ostream& out) {
  TRowWriter writer(cursor, format, out);
  const uint64_t total = cursor.RecordCount();
  cli::TProgressLine progress;
  TReadBatch batch(cursor);
  uint64_t done = 0;
  batch.Begin();
  bool found = cursor.First();
  while (found) {
    writer.WriteRow();
    if (++done > kLongRun || total > kLongRun) progress.ShowCount(label, done, total);
    batch.RowDone();
    if (writer.Full()) {
      batch.End();
      writer.Flush();
    }
    batch.Begin();
    found = cursor.Next();
  }
  batch.End();
  writer.Flush();
  progress.Clear();
  CheckOutput(out);
}

// Opens a read-only cursor on the session's table, refusing to let the engine
// recreate a missing index file.
void OpenForReading(TToolSession& session, TDataCursor& cursor) {
  session.RequireIndexFile();
  cursor.SetReadOnly(true);
  cursor.Open();
}

int IndexSlotOf(TDataCursor& cursor, const std::optional<std::string>& index) {
  if (!index || index->empty()) return 0;
  const int slot = cursor.IndexSlot(TextToCodePage(*index, cursor.LocaleID()));
  if (slot < 0)
    throw TToolError("the table '" + cursor.TableName() + "' has no index '" + *index + "'");
  return slot;
}

// A key value given as text, in the record encoding of the field.
std::optional<std::vector<uint8_t>> KeyValue(TDataCursor& cursor, int field_number,
                                             const std::string& text) {
  const TFieldDescriptor& field = cursor.Field(field_number);
  const TFieldInput input =
      ValueFromJson(field, CsvCellToJson(field, {text, false}), cursor.LocaleID());
  if (input.null) return std::nullopt;
  return input.bytes;
}

}  // namespace

// ---- Commands ------------------------------------------------------------------------------

int RunCreate(const TTableArgs& args, const std::string& schema_path) {
  try {
    TToolSession session(args);
    const TTableDefinition definition = ReadSchemaFile(schema_path, args.password);
    // The engine refuses to replace an existing table (13060).
    TDataCursor cursor(session.Directory(), session.Table());
    cursor.CreateTable(definition);
    return kExitSuccess;
  } catch (const std::exception& e) {
    return ReportFailure(e, &args);
  }
}

int RunRows(const TTableArgs& args, const TRowOptions& options, std::istream& in) {
  const char* verb = VerbOf(options.action);
  uint64_t line_number = 0;
  uint64_t done = 0;
  uint64_t skipped = 0;
  try {
    SizeCachesForWholeTables();
    TToolSession session(args);
    const bool recreating = session.IndexFileMissing();
    TDataCursor cursor(session.Directory(), session.Table());
    cursor.Open();
    if (recreating) session.WarnIndexFileRecreated();
    TDataDirectory& directory = session.Directory();
    const bool atomic = options.mode == TFailureMode::kAtomic;
    if (atomic) directory.StartTransaction({session.Table()});
    TWriteBatch batch(cursor, !atomic);
    try {
      TRowReader reader(options.format, cursor, in);
      TFieldNames names(cursor);
      cli::TProgressLine progress;
      for (;;) {
        json row;
        // Input that is not there yet must not keep the table locked.
        if (in.rdbuf()->in_avail() <= 0) batch.End();
        try {
          std::string problem;
          try {
            if (!reader.Next(row)) break;
          } catch (const TToolError& e) {
            problem = e.what();
          }
          line_number = reader.line_number();
          try {
            if (problem.empty()) {
              batch.Begin();
              ApplyRow(cursor, names, options.action, row);
            }
          } catch (const TToolError& e) {
            problem = e.what();
          }
          // A line the tool cannot read is an import error of the engine's.
          if (!problem.empty())
            Engine().RaiseError(QUIRAM_IMPORTERROR,
                                {.database = directory.DatabaseNameForMessages(),
                                 .table = cursor.TableName(),
                                 .info = problem});
          if (++done > kLongRun) progress.ShowCount(verb, done, 0);
        } catch (const EQUIRAMEngineError& e) {
          if (options.mode != TFailureMode::kContinue) throw;
          progress.Clear();
          std::cerr << "quiramtool: line " << line_number << ": " << e.what() << '\n';
          ++skipped;
        }
        batch.RowDone();
      }
      batch.End();
      progress.Clear();
      if (atomic) directory.Commit(false, true);
    } catch (...) {
      if (atomic) directory.Rollback();
      throw;
    }
    cursor.Close();
  } catch (const std::exception& e) {
    ReportFailure(e, &args);
    if (line_number > 0) {
      std::cerr << "quiramtool: " << verb << " stopped at line " << line_number << "; ";
      if (options.mode == TFailureMode::kAtomic)
        std::cerr << "nothing was changed (--atomic)\n";
      else
        std::cerr << RowCount(done, options.action) << " before it\n";
    }
    return kExitFailure;
  }
  if (!options.quiet) {
    std::cerr << RowCount(done, options.action);
    if (skipped > 0)
      std::cerr << "; " << skipped << (skipped == 1 ? " line" : " lines") << " skipped";
    std::cerr << '\n';
  }
  return skipped > 0 ? kExitFailure : kExitSuccess;
}

int RunDump(const TTableArgs& args, const TDumpOptions& options, std::ostream& out) {
  try {
    SizeCachesForWholeTables();
    TToolSession session(args);
    TDataCursor cursor(session.Directory(), session.Table());
    OpenForReading(session, cursor);
    cursor.SetIndex(options.physical ? kPhysicalOrder : IndexSlotOf(cursor, options.index));
    WriteRows(cursor, options.format, "dump", out);
    cursor.Close();
    return kExitSuccess;
  } catch (const std::exception& e) {
    return ReportFailure(e, &args);
  }
}

int RunGet(const TTableArgs& args, const std::optional<std::string>& index,
           const std::vector<std::string>& keys, const std::vector<std::string>& range,
           std::ostream& out) {
  try {
    TToolSession session(args);
    TDataCursor cursor(session.Directory(), session.Table());
    OpenForReading(session, cursor);
    const int slot = IndexSlotOf(cursor, index);
    cursor.SetIndex(slot);
    const TIndexInfo info = cursor.IndexInfo(slot);
    if (keys.size() > info.FieldNumbers.size())
      throw TToolError("the index has " + std::to_string(info.FieldNumbers.size()) +
                       (info.FieldNumbers.size() == 1 ? " key field" : " key fields") + ", " +
                       std::to_string(keys.size()) + " values were given");
    TKeyValues low, high;
    for (size_t i = 0; i < keys.size(); ++i)
      low.push_back(KeyValue(cursor, info.FieldNumbers[i], keys[i]));
    high = low;
    if (range.size() == 2) {
      low.push_back(KeyValue(cursor, info.FieldNumbers[keys.size()], range[0]));
      high.push_back(KeyValue(cursor, info.FieldNumbers[keys.size()], range[1]));
    }
    cursor.SetRange(low, high);
    WriteRows(cursor, TDataFormat::kJson, "get", out);
    cursor.Close();
    return kExitSuccess;
  } catch (const std::exception& e) {
    return ReportFailure(e, &args);
  }
}

int RunCount(const TTableArgs& args, std::ostream& out) {
  try {
    TToolSession session(args);
    TDataCursor cursor(session.Directory(), session.Table());
    OpenForReading(session, cursor);
    out << cursor.RecordCount() << '\n';
    cursor.Close();
    CheckOutput(out);
    return kExitSuccess;
  } catch (const std::exception& e) {
    return ReportFailure(e, &args);
  }
}

int RunInfo(const TTableArgs& args, bool as_json, std::ostream& out) {
  try {
    TToolSession session(args);
    DescribeTable(session.Directory(), session.Table(), as_json, out);
    CheckOutput(out);
    return kExitSuccess;
  } catch (const std::exception& e) {
    return ReportFailure(e, &args);
  }
}

int RunSchema(const TTableArgs& args, std::ostream& out) {
  try {
    TToolSession session(args);
    TDataCursor cursor(session.Directory(), session.Table());
    OpenForReading(session, cursor);
    out << SchemaOfTable(cursor).dump(2, ' ', false, json::error_handler_t::replace) << '\n';
    cursor.Close();
    CheckOutput(out);
    return kExitSuccess;
  } catch (const std::exception& e) {
    return ReportFailure(e, &args);
  }
}

int RunList(const TTableArgs& args, bool as_json, std::ostream& out) {
  try {
    TToolSession session(args, /*with_table=*/false);
    ListTables(session.Directory(), as_json, out);
    CheckOutput(out);
    return kExitSuccess;
  } catch (const std::exception& e) {
    return ReportFailure(e, &args);
  }
}

int RunDeleteTable(const TTableArgs& args) {
  try {
    TToolSession session(args);
    // Only the holder of an encrypted table's password may delete it.
    CheckTablePassword(session.Directory(), session.Table(), args.password);
    // The engine refuses while any user, in any process, has the table open.
    TDataCursor cursor(session.Directory(), session.Table());
    cursor.DeleteTable();
    return kExitSuccess;
  } catch (const std::exception& e) {
    return ReportFailure(e, &args);
  }
}

// ---- Registration --------------------------------------------------------------------------

void RegisterTableCommands(CLI::App& app, TCommandList& commands) {
  auto format_option = [](CLI::App* command, TDataFormat& format) {
    command
        ->add_option_function<std::string>(
            "--format",
            [&format](const std::string& f) {
              format = f == "csv" ? TDataFormat::kCsv : TDataFormat::kJson;
            },
            "json (one object per line, the default) or csv (a header line of field names)")
        ->check(CLI::IsMember({"json", "csv"}));
  };

  {
    CLI::App* create = app.add_subcommand("create", "Create a table from a schema file");
    auto table = AddTableArguments(create);
    auto schema = std::make_shared<std::string>();
    create->add_option("--schema", *schema, "Schema file (JSON)")->required();
    commands.push_back({create, [=] { return RunCreate(table->Args(), *schema); }});
  }

  const struct {
    const char* name;
    const char* description;
    TRowAction action;
  } row_commands[] = {
      {"insert", "Insert one row per line of stdin", TRowAction::kInsert},
      {"update", "Change the rows named by the lines of stdin (primary key or _RecordID)",
       TRowAction::kUpdate},
      {"delete", "Delete the rows named by the lines of stdin (primary key or _RecordID)",
       TRowAction::kDelete},
  };
  for (const auto& r : row_commands) {
    CLI::App* command = app.add_subcommand(r.name, r.description);
    auto table = AddTableArguments(command);
    auto options = std::make_shared<TRowOptions>();
    options->action = r.action;
    format_option(command, options->format);
    CLI::Option* atomic = command->add_flag_callback(
        "--atomic", [options] { options->mode = TFailureMode::kAtomic; },
        "All lines or none: a failing line undoes the lines before it");
    CLI::Option* go_on = command->add_flag_callback(
        "--continue", [options] { options->mode = TFailureMode::kContinue; },
        "Skip failing lines, reporting each with its number");
    atomic->excludes(go_on);
    command->add_flag("--quiet,-q", options->quiet, "No summary on stderr");
    commands.push_back({command, [=] { return RunRows(table->Args(), *options, std::cin); }});
  }

  {
    CLI::App* dump = app.add_subcommand("dump", "Write the rows as JSON lines or CSV");
    auto table = AddTableArguments(dump);
    auto options = std::make_shared<TDumpOptions>();
    CLI::Option* index = dump->add_option_function<std::string>(
        "--index", [options](const std::string& name) { options->index = name; },
        "Order of an index (by name)");
    CLI::Option* physical =
        dump->add_flag("--physical", options->physical, "Physical (slot) order");
    index->excludes(physical);
    format_option(dump, options->format);
    commands.push_back({dump, [=] { return RunDump(table->Args(), *options, std::cout); }});
  }

  {
    CLI::App* get = app.add_subcommand("get", "Write the rows with the given key values");
    auto table = AddTableArguments(get);
    auto index = std::make_shared<std::optional<std::string>>();
    auto keys = std::make_shared<std::vector<std::string>>();
    auto range = std::make_shared<std::vector<std::string>>();
    get->add_option_function<std::string>(
        "--index", [index](const std::string& name) { *index = name; },
        "The index whose key fields the values are for (default: the primary index)");
    get->add_option("KEY", *keys, "Values of the leading key fields");
    get->add_option("--range", *range, "LOW HIGH: the next key field from LOW to HIGH")
        ->expected(2);
    commands.push_back(
        {get, [=] { return RunGet(table->Args(), *index, *keys, *range, std::cout); }});
  }

  {
    CLI::App* count = app.add_subcommand("count", "Write the number of rows");
    auto table = AddTableArguments(count);
    commands.push_back({count, [=] { return RunCount(table->Args(), std::cout); }});
  }

  {
    CLI::App* info = app.add_subcommand("info", "Describe a table");
    auto table = AddTableArguments(info);
    auto as_json = std::make_shared<bool>(false);
    info->add_flag("--json", *as_json, "Write the description as JSON");
    commands.push_back({info, [=] { return RunInfo(table->Args(), *as_json, std::cout); }});
  }

  {
    CLI::App* schema =
        app.add_subcommand("schema", "Write the table's definition as a schema for create");
    auto table = AddTableArguments(schema);
    commands.push_back({schema, [=] { return RunSchema(table->Args(), std::cout); }});
  }

  {
    CLI::App* list = app.add_subcommand("list", "List the tables of a directory");
    auto dir = AddTableArguments(list, /*with_table=*/false);
    auto as_json = std::make_shared<bool>(false);
    list->add_flag("--json", *as_json, "Write the list as JSON");
    commands.push_back({list, [=] { return RunList(dir->Args(), *as_json, std::cout); }});
  }

  {
    CLI::App* delete_table = app.add_subcommand(
        "delete-table", "Delete a table's files (not while it is in use; needs its password)");
    auto table = AddTableArguments(delete_table);
    commands.push_back({delete_table, [=] { return RunDeleteTable(table->Args()); }});
  }
}

}  // namespace quiram::tool
