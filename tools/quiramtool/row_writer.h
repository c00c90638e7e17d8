// TRowWriter: the rows that dump and get write, one JSON line or CSV record
// per record of a cursor, in the forms of values.h and csv.h.
//
// A whole table may pass through it, so it builds each row in one reused
// buffer and hands the stream large pieces: the field names are converted
// once, and the common values (texts in plain ASCII, integers, floats,
// truth values, dates) are written straight from their stored bytes with no
// allocation. Every other value goes through ValueToJson, and so is written
// byte for byte as the general conversion writes it.
//
// The writer borrows the cursor and the stream; both must outlive it.
// The caller decides when the buffer is handed on (Full, Flush), so that it
// never waits for the stream while it holds the table. Write failures raise
// through RaiseOutputError when the buffer is handed on.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "table/cursor.h"
#include "tools/quiramtool/output_formats.h"

namespace quiram::tool {

class TRowWriter {
 public:
  // Writes the CSV header (for kCsv) into the buffer.
  TRowWriter(TDataCursor& cursor, TDataFormat format, std::ostream& out);
  TRowWriter(const TRowWriter&) = delete;
  TRowWriter& operator=(const TRowWriter&) = delete;

  // Adds the cursor's current record to the buffer; a row that fails (a
  // value that cannot be read) leaves nothing of itself there.
  void WriteRow();
  // The buffer holds enough to be handed on.
  bool Full() const;
  // Hands what is buffered to the stream and checks the stream.
  void Flush();

 private:
  // How a field's value is written.
  enum class TKind {
    kGeneral,
    kText,
    kBoolean,
    kSmallInt,
    kInteger,
    kWord,
    kLargeInt,
    kFloat,
    kDate
  };
  struct TColumn {
    int number = 0;
    TKind kind = TKind::kGeneral;
    // JSON: ,"name": ready to append.
    std::string json_key;
  };

  void WriteFields();
  void WriteValue(const TColumn& column);
  // The value as the general conversion writes it.
  void WriteGeneral(const TColumn& column, bool is_null);
  // A text, quoted when the form needs it; false (nothing written) when it
  // is not plain ASCII that both forms write unchanged.
  bool WritePlainText(const uint8_t* bytes, size_t length);
  void WriteInteger(int64_t value);

  TDataCursor& cursor_;
  TDataFormat format_;
  std::ostream& out_;
  std::vector<TColumn> columns_;
  std::vector<uint8_t> value_;
  std::string buffer_;
};

// How WriteRows meets a row that cannot be read: the engine error of one of
// its values, or of the slot its index entry names.
struct TRowsOptions {
  // Go on past each such row, naming it on stderr (its slot, its record ID
  // when that can be read, the engine error), instead of stopping there.
  bool skip_unreadable = false;
};

// What WriteRows did. It is filled as the walk goes, so that a caller
// learns from it where a walk that raised stopped.
struct TRowsWritten {
  uint64_t rows = 0;        // handed to the output
  uint64_t unreadable = 0;  // gone past (skip_unreadable)
  // The row the walk stopped at because it cannot be read: its slot, and
  // its record ID when that can be read. Slot 0: the walk did not stop so.
  uint32_t stopped_slot = 0;
  std::optional<int32_t> stopped_record_id;
};

// "slot 12 (record ID 7)", or "slot 12" without a record ID; for messages.
std::string DescribeRow(uint32_t slot, std::optional<int32_t> record_id);

// The one place where rows are written out (dump, get): every row the
// cursor walks from First, in `format`. The table is read in read batches
// (table/read_batch.h) that end before the rows go to `out`, so that a slow
// reader of the output never keeps writers waiting. A long run (kLongRun)
// shows a progress line labelled `label` on stderr when it is a terminal.
// Output that does not reach its destination raises a TToolError.
//
// A row that cannot be read never costs the rows before it: they are all
// handed to `out` before the walk stops there and raises that row's engine
// error (or, with skip_unreadable, goes on to the next row). A failure that
// is not one row's (an index page that cannot be read) ends the walk the
// same way, after the rows before it.
void WriteRows(TDataCursor& cursor, TDataFormat format, const char* label, std::ostream& out,
               const TRowsOptions& options, TRowsWritten& written);

}  // namespace quiram::tool
