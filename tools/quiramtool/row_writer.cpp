/*
 * TRowWriter turns the record the cursor stands on into one JSON line or CSV record, appended to a
 * reused string buffer that the caller hands to the stream with Flush once Full says so. The
 * constructor converts each field's name and picks its writing kind once, so each WriteRow only
 * decodes stored bytes, and value_ is a single scratch buffer big enough for any field. WriteRows
 * walks the cursor from First inside read batches and ends each batch before any Flush. On a row
 * that cannot be read it either stops, after handing on the rows before it, or names the row on
 * stderr and goes past it.
 */
#include "tools/quiramtool/row_writer.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>

#include "engine/engine_error.h"
#include "support/coding.h"
#include "support/date_time.h"
#include "table/read_batch.h"
#include "tools/common/progress_line.h"
#include "tools/quiramtool/csv.h"
#include "tools/quiramtool/tool_session.h"
#include "tools/quiramtool/values.h"

namespace quiram::tool {

using nlohmann::json;

namespace {

// The buffer goes to the stream once it holds this much.
constexpr size_t kFlushSize = 64 * 1024;

// No indentation; ensure_ascii is off so non-ASCII text is written as UTF-8, and invalid UTF-8 is
// replaced rather than raising from dump.
std::string DumpJson(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Printable ASCII, which both forms write as it is (apart from the few
// characters each form quotes or escapes).
bool IsPlainAscii(uint8_t c) {
  // 0x20 to 0x7E: the blank up to the tilde, with DEL and every control character left out.
  return c >= 0x20 && c < 0x7F;
}

}  // namespace

TRowWriter::TRowWriter(TDataCursor& cursor, TDataFormat format, std::ostream& out)
    : cursor_(cursor), format_(format), out_(out) {
  // Room past the flush size for the row that crosses it.
  buffer_.reserve(kFlushSize + 4096);
  const uint32_t locale = cursor.LocaleID();
  const int count = static_cast<int>(cursor.Fields().size());
  // At least 8 bytes, so the 8-byte decodes of WriteValue (large integers, floats) stay inside
  // value_.
  size_t largest = 8;
  // The CSV header begins with the two columns that WriteFields writes first in every record.
  if (format_ == TDataFormat::kCsv) buffer_ += "_RecordID,_slot";
  for (int n = 1; n <= count; ++n) {
    const TFieldDescriptor& field = cursor.Field(n);
    const std::string name = TextFromCodePage(field.FieldName(), locale);
    TColumn column;
    column.number = n;
    if (format_ == TDataFormat::kCsv) {
      buffer_ += ',';
      buffer_ += CsvField(name);
    } else {
      // Built once per field, for example ,"price": for a field named price; the name goes through
      // DumpJson so quotes and backslashes in it are escaped.
      column.json_key = std::string(",").append(DumpJson(json(name))).append(":");
    }
    // Only these eight types get a direct path; every other type (decimals, times, timestamps,
    // bytes, blobs) is written by WriteGeneral.
    switch (field.DataType()) {
      case kFieldTypeString:
        column.kind = TKind::kText;
        break;
      case kFieldTypeBoolean:
        column.kind = TKind::kBoolean;
        break;
      case kFieldTypeSmallInt:
        column.kind = TKind::kSmallInt;
        break;
      case kFieldTypeInteger:
        column.kind = TKind::kInteger;
        break;
      case kFieldTypeWord:
        column.kind = TKind::kWord;
        break;
      case kFieldTypeLargeInt:
        column.kind = TKind::kLargeInt;
        break;
      case kFieldTypeFloat:
        column.kind = TKind::kFloat;
        break;
      case kFieldTypeDate:
        column.kind = TKind::kDate;
        break;
      default:
        column.kind = TKind::kGeneral;
        break;
    }
    largest = std::max<size_t>(largest, field.PhysicalSize());
    columns_.push_back(std::move(column));
  }
  if (format_ == TDataFormat::kCsv) buffer_ += "\r\n";
  // Every GetFieldValue in WriteValue writes into this buffer, so it must fit the largest physical
  // size of any field.
  value_.assign(largest, 0);
}

void TRowWriter::WriteRow() {
  // Where this row starts, so that a failure part way through can cut the buffer back and leave
  // the earlier rows whole.
  const size_t row_start = buffer_.size();
  try {
    WriteFields();
  } catch (...) {
    buffer_.resize(row_start);
    throw;
  }
}

void TRowWriter::WriteFields() {
  const bool csv = format_ == TDataFormat::kCsv;
  // Each row opens with the record ID and the slot (RecordNumber), in the same order as the CSV
  // header's first two columns.
  if (!csv) buffer_ += "{\"_RecordID\":";
  WriteInteger(cursor_.RecordID());
  buffer_ += csv ? "," : ",\"_slot\":";
  WriteInteger(cursor_.RecordNumber());
  for (const TColumn& column : columns_) {
    if (csv)
      buffer_ += ',';
    else
      buffer_ += column.json_key;
    WriteValue(column);
  }
  buffer_ += csv ? "\r\n" : "}\n";
}

bool TRowWriter::Full() const {
  return buffer_.size() >= kFlushSize;
}

// The stream is checked even when there was nothing to write, so a failure left by an earlier
// write still raises here.
void TRowWriter::Flush() {
  if (!buffer_.empty()) {
    out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    buffer_.clear();
  }
  // Stop at the first failed write instead of reading on for nothing.
  if (!out_) RaiseOutputError(errno);
}

void TRowWriter::WriteValue(const TColumn& column) {
  const TFieldDescriptor& field = cursor_.Field(column.number);
  uint8_t* bytes = value_.data();
  // Fills value_ for this field and returns true when the value is null; WriteGeneral later reads
  // value_, so this call must come first.
  const bool is_null = cursor_.GetFieldValue(column.number, bytes);
  if (is_null || column.kind == TKind::kGeneral) return WriteGeneral(column, is_null);
  switch (column.kind) {
    case TKind::kText: {
      // Only a text that storing it again leaves as it is: within its room,
      // not empty, no trailing blank, no case to follow. The general
      // conversion writes every other one as it would be stored.
      const size_t room = field.PhysicalSize() - 1;
      const void* zero = std::memchr(bytes, 0, room);
      const size_t length = zero ? static_cast<const uint8_t*>(zero) - bytes : room;
      const bool plain = zero != nullptr && length > 0 && bytes[length - 1] != ' ' &&
                         field.CharCase() != kCharCaseUpper && field.CharCase() != kCharCaseLower;
      if (!plain || !WritePlainText(bytes, length)) WriteGeneral(column, false);
      return;
    }
    case TKind::kBoolean:
      // Truth values are stored in 16 bits, and any value that is not zero is true.
      buffer_ += DecodeFixed16LE(bytes) != 0 ? "true" : "false";
      return;
    case TKind::kSmallInt:
      return WriteInteger(DecodeInt16LE(bytes));
    case TKind::kInteger:
      return WriteInteger(DecodeInt32LE(bytes));
    case TKind::kWord:
      // A word is unsigned 16 bits, so it widens to int64 without any change of sign.
      return WriteInteger(DecodeFixed16LE(bytes));
    case TKind::kLargeInt:
      return WriteInteger(DecodeInt64LE(bytes));
    case TKind::kFloat: {
      const double v = DecodeDoubleLE(bytes);
      // NaN and the infinities are written as texts.
      if (!std::isfinite(v)) return WriteGeneral(column, false);
      std::array<char, 64> text;
      // The json library's own float formatter, so the text matches what dump would write for the
      // same double.
      char* end = nlohmann::detail::to_chars(text.data(), text.data() + text.size(), v);
      buffer_.append(text.data(), static_cast<size_t>(end - text.data()));
      return;
    }
    case TKind::kDate: {
      int year = 0, month = 0, day = 0;
      // Only years 1 to 9999 fit the fixed four-digit form; any other year, or a day number that
      // gives no date, takes the general conversion.
      if (!DateOfDayNumber(DecodeInt32LE(bytes), year, month, day) || year < 1 || year > 9999)
        return WriteGeneral(column, false);
      char text[12];
      // Writes the value right to left, padded with zeros to `width` digits: digits(0, 987, 4)
      // gives "0987".
      const auto digits = [&](int offset, int value, int width) {
        for (int i = width - 1; i >= 0; --i, value /= 10)
          text[offset + i] = static_cast<char>('0' + value % 10);
      };
      digits(0, year, 4);
      text[4] = '-';
      digits(5, month, 2);
      text[7] = '-';
      digits(8, day, 2);
      // A JSON date is a string; a CSV date is written bare.
      if (format_ == TDataFormat::kJson) buffer_ += '"';
      buffer_.append(text, 10);
      if (format_ == TDataFormat::kJson) buffer_ += '"';
      return;
    }
    case TKind::kGeneral:
      break;
  }
  WriteGeneral(column, false);
}

void TRowWriter::WriteGeneral(const TColumn& column, bool is_null) {
  const bool csv = format_ == TDataFormat::kCsv;
  // A CSV null is an empty cell, and a JSON null is the literal null.
  if (is_null) {
    if (!csv) buffer_ += "null";
    return;
  }
  const TFieldDescriptor& field = cursor_.Field(column.number);
  const uint32_t locale = cursor_.LocaleID();
  json value;
  // Blob values are read through the cursor; any other value is taken from value_, which
  // WriteValue filled just before.
  if (field.IsBlob()) {
    const std::vector<uint8_t> blob = cursor_.ReadBlobValue(column.number);
    value = ValueToJson(field, blob.data(), blob.size(), locale);
  } else {
    value = ValueToJson(field, value_.data(), field.PhysicalSize(), locale);
  }
  buffer_ += csv ? JsonToCsvField(value) : DumpJson(value);
}

bool TRowWriter::WritePlainText(const uint8_t* bytes, size_t length) {
  const bool csv = format_ == TDataFormat::kCsv;
  for (size_t i = 0; i < length; ++i) {
    const uint8_t c = bytes[i];
    // Any character that one of the two forms would escape or quote sends the whole text to the
    // general conversion.
    if (!IsPlainAscii(c) || c == '"') return false;
    if (!csv && c == '\\') return false;
    if (csv && c == ',') return false;
  }
  const char* text = reinterpret_cast<const char*>(bytes);
  if (csv) {
    if (length == 0) {
      // An empty text must not read back as null.
      buffer_ += "\"\"";
      return true;
    }
    // A CSV cell that begins or ends with a blank is written by the general conversion instead.
    if (text[0] == ' ' || text[length - 1] == ' ') return false;
    buffer_.append(text, length);
    return true;
  }
  buffer_ += '"';
  buffer_.append(text, length);
  buffer_ += '"';
  return true;
}

void TRowWriter::WriteInteger(int64_t value) {
  // The longest int64 text is 20 characters with its sign, so 24 bytes always suffice and to_chars
  // cannot fail here.
  char text[24];
  const std::to_chars_result r = std::to_chars(text, text + sizeof text, value);
  buffer_.append(text, static_cast<size_t>(r.ptr - text));
}

std::string DescribeRow(uint32_t slot, std::optional<int32_t> record_id) {
  std::string text = "slot " + std::to_string(slot);
  if (record_id) text += " (record ID " + std::to_string(*record_id) + ")";
  return text;
}

void WriteRows(TDataCursor& cursor, TDataFormat format, const char* label, std::ostream& out,
               const TRowsOptions& options, TRowsWritten& written) {
  // The writer's constructor has already put the CSV header into its buffer, so the header leaves
  // with the first hand-on.
  TRowWriter writer(cursor, format, out);
  const uint64_t total = cursor.RecordCount();
  cli::TProgressLine progress;
  TReadBatch batch(cursor);
  uint64_t done = 0;
  uint64_t buffered = 0;
  // Hands the buffered rows to the output, outside the read batch.
  const auto hand_on = [&] {
    batch.End();
    writer.Flush();
    written.rows += buffered;
    buffered = 0;
  };
  // A row that cannot be read: true when the walk goes on past it, after
  // naming it; false when it stops there, the rows before it handed on.
  const auto go_past = [&](const EQUIRAMEngineError& error, uint32_t slot,
                           std::optional<int32_t> record_id) {
    // Without skip_unreadable, the stop place is recorded and the earlier rows are handed on;
    // false tells the caller to rethrow the error.
    if (!options.skip_unreadable) {
      written.stopped_slot = slot;
      written.stopped_record_id = record_id;
      hand_on();
      progress.Clear();
      return false;
    }
    // The progress line is cleared first, so the message to stderr starts on a line of its own.
    batch.End();
    progress.Clear();
    std::cerr << "quiramtool: " << DescribeRow(slot, record_id)
              << " cannot be read and was skipped: " << error.what() << '\n';
    ++written.unreadable;
    return true;
  };
  // The next row (the first one when `first`), going past (or stopping at)
  // each index entry whose record cannot be read.
  const auto move = [&](bool first) {
    // After one unreadable entry, the next attempt is SkipUnreadable instead of Next, so the walk
    // moves past that entry rather than meeting it again.
    bool skip = false;
    for (;;) {
      try {
        if (skip) return cursor.SkipUnreadable();
        return first ? cursor.First() : cursor.Next();
      } catch (const EQUIRAMEngineError& error) {
        const uint32_t slot = cursor.UnreadableSlot();
        // Slot 0 means the failure is not one row's, for example an index page that cannot be
        // read: the walk ends there after the buffered rows are handed on.
        if (slot == 0) {
          hand_on();
          progress.Clear();
          throw;
        }
        if (!go_past(error, slot, std::nullopt)) throw;
        // go_past ended the batch, so a new one is begun before the cursor moves again.
        batch.Begin();
        skip = true;
      }
    }
  };
  batch.Begin();
  bool found = move(true);
  while (found) {
    try {
      writer.WriteRow();
      ++buffered;
    } catch (const EQUIRAMEngineError& error) {
      // WriteRow has already cut its partial text out of the buffer; the row is named by its slot
      // and record ID.
      if (!go_past(error, cursor.RecordNumber(), cursor.RecordID())) throw;
    }
    // ++done runs first on every row; the progress line is shown once the count passes kLongRun,
    // or from the start when the table holds more than kLongRun records.
    if (++done > kLongRun || total > kLongRun) progress.ShowCount(label, done, total);
    batch.RowDone();
    // A full buffer ends the batch and is flushed; Begin then opens a new batch, so every move of
    // the cursor takes place inside one.
    if (writer.Full()) hand_on();
    batch.Begin();
    found = move(false);
  }
  // Hands on whatever the last partial buffer holds before the stream is checked.
  hand_on();
  progress.Clear();
  CheckOutput(out);
}

}  // namespace quiram::tool
