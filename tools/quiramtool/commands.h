// The table commands of quiramtool. Each works on one table (list: on one
// directory) through its own engine session and returns the process's exit
// code (tool_session.h): 0 on success, 1 on failure, with the failure printed
// on stderr.
//
//   create        makes a table from a schema file (schema.h), and the
//                 database directory (with its parents) when it is missing
//   insert        adds one row per JSON line (or CSV record) of the input
//   update        changes the rows named by the input lines
//   delete        deletes the rows named by the input lines
//                 (a decimal rounded to its field's scale is reported on
//                 stderr with its line number, or refused with --strict)
//   dump          writes one JSON line (or CSV record) per row, with
//                 "_RecordID" and "_slot", in the order of an index or in
//                 physical order; it stops at a row that cannot be read,
//                 after every row before it, or goes on past each such row
//                 (--skip-unreadable)
//   get           the rows whose leading key fields equal given values, or
//                 lie in a range, in dump's form
//   count         the number of rows
//   info          the header, field descriptors and index definitions; for
//                 a table of an earlier version, what its header says
//   schema        the table's definition as a schema that create accepts
//   list          the tables of a directory
//   delete-table  deletes the table's files (exclusive use, its password)
//
// Read-only commands (dump, get, count, info, schema, list) never write to a
// table: a missing index file is an error for them, not recreated.
//
// Their command-line form is in registration.h; the rows they read in
// row_input.h, the rows they write in row_writer.h.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "tools/quiramtool/output_formats.h"
#include "tools/quiramtool/row_input.h"
#include "tools/quiramtool/tool_session.h"

namespace quiram::tool {

// How insert, update and delete treat a failing line.
enum class TFailureMode {
  kStop,      // stop at the first failing line; the lines before it stay done
  kContinue,  // report each failing line with its number and go on
  kAtomic,    // all lines or none, through a transaction
};

struct TRowOptions {
  TRowAction action = TRowAction::kInsert;
  TDataFormat format = TDataFormat::kJson;
  TFailureMode mode = TFailureMode::kStop;
  // A decimal with more decimal places than its field's scale fails its line
  // instead of being rounded with a warning.
  bool strict = false;
  bool quiet = false;
};

struct TDumpOptions {
  // An index name ("" or nothing: the primary index).
  std::optional<std::string> index;
  bool physical = false;
  TDataFormat format = TDataFormat::kJson;
  // Go on past each row that cannot be read, naming it on stderr; the
  // exit code is then 1.
  bool skip_unreadable = false;
};

// `plain_copy`: the table is not encrypted, whatever the schema says and
// whatever password is given (--no-encryption).
int RunCreate(const TTableArgs& args, const std::string& schema_path, bool plain_copy);
// Insert, update or delete one row per line (or CSV record) of `in`.
int RunRows(const TTableArgs& args, const TRowOptions& options, std::istream& in);
int RunDump(const TTableArgs& args, const TDumpOptions& options, std::ostream& out);
// Rows whose leading key fields of `index` equal `keys`, or (with `range`)
// whose first key field lies from range[0] to range[1]. Key values are
// given as text, as in a CSV cell.
int RunGet(const TTableArgs& args, const std::optional<std::string>& index,
           const std::vector<std::string>& keys, const std::vector<std::string>& range,
           std::ostream& out);
int RunCount(const TTableArgs& args, std::ostream& out);
int RunInfo(const TTableArgs& args, bool as_json, std::ostream& out);
int RunSchema(const TTableArgs& args, std::ostream& out);
int RunList(const TTableArgs& args, bool as_json, std::ostream& out);
int RunDeleteTable(const TTableArgs& args);

}  // namespace quiram::tool
