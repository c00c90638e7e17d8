// Rows in: what insert, update and delete read and do. TRowReader reads the
// input rows as JSON objects, from JSON lines or CSV records (a header line
// of field names first); ApplyRow converts one row's values for the table
// and inserts it, changes the row it names or deletes that row.
//
// The names that dump adds to each row ("_RecordID", "_slot") are skipped by
// insert, so that a dump can be fed back into insert; update and delete use
// them to find a row. Field names are given in UTF-8 and looked up in the
// table's code page; the system fields are the engine's to fill and are
// refused like unknown names (an engine error QUIRAM_OUTOFRANGE naming the
// field). A value of the wrong form raises a TToolError.
//
// Both borrow the cursor (and the reader the stream); they must outlive them.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "tools/quiramtool/json_lines.h"
#include "tools/quiramtool/output_formats.h"

namespace quiram {
class TDataCursor;
}

namespace quiram::tool {

enum class TRowAction { kInsert, kUpdate, kDelete };

// The field numbers of the names that input rows use, looked up once per
// name instead of once per row.
class TFieldNames {
 public:
  explicit TFieldNames(TDataCursor& cursor) : cursor_(cursor) {}
  int Of(const std::string& utf8_name);

 private:
  static constexpr size_t kMaxKnown = 256;
  TDataCursor& cursor_;
  std::vector<std::pair<std::string, int>> known_;
};

// How ApplyRow treats a decimal with more decimal places than its field's
// scale: rounded (and reported in TRowNotes), or, when strict, refused like
// any value that does not fit (a TToolError; nothing is written).
struct TRowRules {
  bool strict = false;
};

// What ApplyRow did to the values of a row it applied: one text for each
// decimal it rounded ("field 'price': 1.235 has more decimal places than
// the field's scale 2; stored as 1.24").
struct TRowNotes {
  std::vector<std::string> rounded;
};

// Does `action` with one input row: inserts it, or moves the cursor to the
// row it names (by the values of the primary key's fields, or by
// "_RecordID" with "_slot" as a hint) and changes or deletes that row. Every
// value is converted and checked before anything is written; an edit that
// fails is cancelled. `number_texts` are the written texts of the row's
// numbers (json_lines.h).
TRowNotes ApplyRow(TDataCursor& cursor, TFieldNames& names, TRowAction action,
                   const nlohmann::json& row, const TNumberTexts& number_texts = {},
                   const TRowRules& rules = {});

class TRowReader {
 public:
  TRowReader(TDataFormat format, TDataCursor& cursor, std::istream& in)
      : format_(format), cursor_(cursor), in_(in) {}

  // The next row, or false at the end of the input. A line that cannot be
  // read as a row raises a TToolError; line_number() is then its number.
  bool Next(nlohmann::json& row) {
    number_texts_.clear();
    return format_ == TDataFormat::kJson ? NextJson(row) : NextCsv(row);
  }
  uint64_t line_number() const { return line_number_; }
  // The written texts of the last row's numbers (none for CSV, whose cells
  // reach a decimal field as text).
  const TNumberTexts& number_texts() const { return number_texts_; }

 private:
  bool NextJson(nlohmann::json& row);
  bool NextCsv(nlohmann::json& row);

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
  TNumberTexts number_texts_;
};

}  // namespace quiram::tool
