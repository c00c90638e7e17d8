#include "tools/quiramtool/commands.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <vector>

#include "engine/data_engine.h"
#include "engine/directory.h"
#include "engine/engine_error.h"
#include "engine/error_codes.h"
#include "storage/data_file_format.h"
#include "table/cursor.h"
#include "table/write_batch.h"
#include "tools/common/json_report.h"
#include "tools/common/progress_line.h"
#include "tools/quiramtool/csv.h"
#include "tools/quiramtool/info.h"
#include "tools/quiramtool/row_writer.h"
#include "tools/quiramtool/schema.h"
#include "tools/quiramtool/tool_error.h"
#include "tools/quiramtool/values.h"

namespace quiram::tool {

using nlohmann::json;

namespace {

// A command that walks or fills a whole table keeps its index pages in
// memory: the engine's default cache holds a few dozen pages, so that a load
// of a large table would read most pages of its trees again and again. The
// records need no more: a load appends them and a walk reads each once.
//
// A walk reads each page about once, so 64 MB of pages serve it. Rows added
// in random key order touch every leaf of a secondary tree again and again;
// once the trees outgrow the cache, nearly every row reads a page back and
// every eviction writes all changed pages, so a load keeps up to 256 MB of
// pages (the trees of a million rows or two). The cache only takes what the
// trees use.
constexpr uint32_t kWalkIndexCacheBytes = 64u << 20;
constexpr uint32_t kLoadIndexCacheBytes = 256u << 20;

void SizeCachesForWholeTables(uint32_t index_cache_bytes = kWalkIndexCacheBytes) {
  // Counted in pages of the smallest size.
  const uint32_t index_cache_count = index_cache_bytes / kMinIndexPageSize;
  TDataEngine& engine = Engine();
  engine.SetMaxTableIndexBufferSize(std::max(engine.MaxTableIndexBufferSize(), index_cache_bytes));
  engine.SetMaxTableIndexBufferCount(
      std::max(engine.MaxTableIndexBufferCount(), index_cache_count));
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

// Makes the database directory and its parents when they are missing.
void MakeDirectory(const std::string& directory) {
  std::error_code ec;
  if (std::filesystem::is_directory(directory, ec)) return;
  std::filesystem::create_directories(directory, ec);
  if (ec && !std::filesystem::is_directory(directory, ec))
    throw TToolError("cannot make the directory '" + directory + "': " + ec.message());
}

// After the failure of a walk that stopped at a row it cannot read: which
// row, and what was written before it.
void ReportStop(const char* command, const TRowsWritten& written) {
  if (written.stopped_slot == 0) return;
  std::cerr << "quiramtool: " << command << " stopped at the row in "
            << DescribeRow(written.stopped_slot, written.stopped_record_id)
            << ", which cannot be read; " << written.rows << (written.rows == 1 ? " row" : " rows")
            << " written before it\n";
}

}  // namespace

int RunCreate(const TTableArgs& args, const std::string& schema_path, bool plain_copy) {
  return RunReportingFailure(args, [&] {
    // Nothing is made for a table name or a schema that is refused.
    ResolveTableName(args.table);
    if (!args.more_passwords.empty())
      throw TToolError("create encrypts the new table with one password; " +
                       std::to_string(args.more_passwords.size() + 1) + " were given");
    std::vector<std::string> warnings;
    const TTableDefinition definition =
        ReadSchemaFile(schema_path, args.password, &warnings, plain_copy);
    for (const std::string& warning : warnings) std::cerr << "quiramtool: " << warning << '\n';
    MakeDirectory(args.directory);
    TToolSession session(args);
    // The engine refuses to replace an existing table (13060).
    TDataCursor cursor(session.Directory(), session.Table());
    cursor.CreateTable(definition);
    return kExitSuccess;
  });
}

int RunRows(const TTableArgs& args, const TRowOptions& options, std::istream& in) {
  const char* verb = VerbOf(options.action);
  uint64_t line_number = 0;
  uint64_t done = 0;
  uint64_t skipped = 0;
  const auto work = [&] {
    SizeCachesForWholeTables(kLoadIndexCacheBytes);
    TToolSession session(args);
    const bool recreating = session.IndexFileMissing();
    TDataCursor cursor(session.Directory(), session.Table());
    cursor.Open();
    if (recreating) session.WarnIndexFileRecreated();
    TDataDirectory& directory = session.Directory();
    const bool atomic = options.mode == TFailureMode::kAtomic;
    if (atomic) directory.StartTransaction({session.Table()});
    // Rows are changed in write batches; a transaction writes at its commit.
    TWriteBatch batch(cursor, !atomic);
    try {
      TRowReader reader(options.format, cursor, in);
      TFieldNames names(cursor);
      const TRowRules rules{.strict = options.strict};
      cli::TProgressLine progress;
      // A failing line that --continue skips, with its message.
      const auto skip = [&](const std::string& message) {
        progress.Clear();
        std::cerr << "quiramtool: line " << line_number << ": " << message << '\n';
        ++skipped;
      };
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
          TRowNotes notes;
          try {
            if (problem.empty()) {
              batch.Begin();
              notes = ApplyRow(cursor, names, options.action, row, reader.number_texts(), rules);
            }
          } catch (const TToolError& e) {
            problem = e.what();
          }
          if (!problem.empty()) {
            // A line that insert cannot read is an import error of the
            // engine's; update and delete import nothing, and say what they
            // could not do.
            if (options.action == TRowAction::kInsert)
              Engine().RaiseError(QUIRAM_IMPORTERROR,
                                  {.database = directory.DatabaseNameForMessages(),
                                   .table = cursor.TableName(),
                                   .info = problem});
            throw TToolError(std::string("cannot ") + verb + " a row of the table '" +
                             cursor.TableName() + "': " + problem);
          }
          if (!notes.rounded.empty()) progress.Clear();
          for (const std::string& note : notes.rounded)
            std::cerr << "quiramtool: line " << line_number << ": " << note << '\n';
          if (++done > kLongRun) progress.ShowCount(verb, done, 0);
        } catch (const EQUIRAMEngineError& e) {
          if (options.mode != TFailureMode::kContinue) throw;
          skip(e.what());
        } catch (const TToolError& e) {
          if (options.mode != TFailureMode::kContinue) throw;
          skip(std::string("quiramtool: ") + e.what());
        }
        batch.RowDone();
      }
      batch.End();
      progress.Clear();
      if (atomic) directory.Commit({.end_transaction = true});
    } catch (...) {
      if (atomic) directory.Rollback();
      throw;
    }
    cursor.Close();
    return kExitSuccess;
  };
  // Where the input stopped, and what stays done.
  const auto stopped = [&] {
    if (line_number == 0) return;
    std::cerr << "quiramtool: " << verb << " stopped at line " << line_number << "; ";
    if (options.mode == TFailureMode::kAtomic)
      std::cerr << "nothing was changed (--atomic)\n";
    else
      std::cerr << RowCount(done, options.action) << " before it\n";
  };
  if (RunReportingFailure(args, work, stopped) != kExitSuccess) return kExitFailure;
  if (!options.quiet) {
    std::cerr << RowCount(done, options.action);
    if (skipped > 0)
      std::cerr << "; " << skipped << (skipped == 1 ? " line" : " lines") << " skipped";
    std::cerr << '\n';
  }
  return skipped > 0 ? kExitFailure : kExitSuccess;
}

int RunDump(const TTableArgs& args, const TDumpOptions& options, std::ostream& out) {
  TRowsWritten written;
  const auto work = [&] {
    SizeCachesForWholeTables();
    TToolSession session(args);
    TDataCursor cursor(session.Directory(), session.Table());
    OpenForReading(session, cursor);
    cursor.SetIndex(options.physical ? kPhysicalOrder : IndexSlotOf(cursor, options.index));
    WriteRows(cursor, options.format, "dump", out, {.skip_unreadable = options.skip_unreadable},
              written);
    cursor.Close();
    if (written.unreadable == 0) return kExitSuccess;
    std::cerr << "quiramtool: " << written.unreadable
              << (written.unreadable == 1 ? " row" : " rows") << " could not be read; "
              << written.rows << (written.rows == 1 ? " row" : " rows") << " written\n";
    return kExitFailure;
  };
  return RunReportingFailure(args, work, [&] { ReportStop("dump", written); });
}

int RunGet(const TTableArgs& args, const std::optional<std::string>& index,
           const std::vector<std::string>& keys, const std::vector<std::string>& range,
           std::ostream& out) {
  TRowsWritten written;
  const auto work = [&] {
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
    WriteRows(cursor, TDataFormat::kJson, "get", out, {}, written);
    cursor.Close();
    return kExitSuccess;
  };
  return RunReportingFailure(args, work, [&] { ReportStop("get", written); });
}

int RunCount(const TTableArgs& args, std::ostream& out) {
  return RunReportingFailure(args, [&] {
    TToolSession session(args);
    TDataCursor cursor(session.Directory(), session.Table());
    OpenForReading(session, cursor);
    out << cursor.RecordCount() << '\n';
    cursor.Close();
    CheckOutput(out);
    return kExitSuccess;
  });
}

int RunInfo(const TTableArgs& args, bool as_json, std::ostream& out) {
  return RunReportingFailure(args, [&] {
    TToolSession session(args);
    DescribeTable(session.Directory(), session.Table(), as_json, out);
    CheckOutput(out);
    return kExitSuccess;
  });
}

int RunSchema(const TTableArgs& args, std::ostream& out) {
  return RunReportingFailure(args, [&] {
    TToolSession session(args);
    TDataCursor cursor(session.Directory(), session.Table());
    OpenForReading(session, cursor);
    out << cli::JsonText(SchemaOfTable(cursor), 2) << '\n';
    cursor.Close();
    CheckOutput(out);
    return kExitSuccess;
  });
}

int RunList(const TTableArgs& args, bool as_json, std::ostream& out) {
  return RunReportingFailure(args, [&] {
    TToolSession session(args, /*with_table=*/false);
    ListTables(session.Directory(), as_json, out);
    CheckOutput(out);
    return kExitSuccess;
  });
}

int RunDeleteTable(const TTableArgs& args) {
  return RunReportingFailure(args, [&] {
    TToolSession session(args);
    // Only the holder of an encrypted table's password may delete it.
    CheckTablePassword(session.Directory(), session.Table(), AllPasswords(args));
    // The engine refuses while any user, in any process, has the table open.
    TDataCursor cursor(session.Directory(), session.Table());
    cursor.DeleteTable();
    return kExitSuccess;
  });
}

}  // namespace quiram::tool
