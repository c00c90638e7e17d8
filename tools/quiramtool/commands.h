// The subcommands of quiramtool. Each works on one table in one database
// directory through its own engine session and returns the process's exit
// code: 0 on success, 1 on failure, with the failure printed on stderr (an
// engine error as "QUIRAM Engine Error # <code> <message>", a failure of the
// tool's own input as "quiramtool: <text>").
//
//   create        makes a table from a schema file (schema.h)
//   insert        adds one record per JSON line of the input (values.h);
//                 the first failing line stops the run, with its number;
//                 the lines before it stay inserted. "_RecordID" and
//                 "_slot" are skipped, so that a dump can be inserted into
//                 another table
//   dump          writes one JSON line per record, with "_RecordID" and
//                 "_slot", in the order of an index or in physical order
//   info          the header, field descriptors and index definitions; for
//                 a table of an earlier version, what its header says
//   delete-table  deletes the table's files
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

namespace quiram::tool {

struct TTableArgs {
  std::string directory;
  std::string table;
  std::optional<std::string> password;
};

int RunCreate(const TTableArgs& args, const std::string& schema_path);
int RunInsert(const TTableArgs& args, std::istream& in);
// `index` names an index ("" or nothing: the primary index); `physical`
// walks the slots instead.
int RunDump(const TTableArgs& args, const std::optional<std::string>& index, bool physical,
            std::ostream& out);
int RunInfo(const TTableArgs& args, bool as_json, std::ostream& out);
int RunDeleteTable(const TTableArgs& args);

// Prints a failure as described above and returns 1.
int ReportFailure(const std::exception& error);

}  // namespace quiram::tool
