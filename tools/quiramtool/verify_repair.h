// quiramtool verify and repair: the engine's verification or repair of one
// table, with its log on stdout line by line as it comes, a progress line
// on stderr when stderr is a terminal, and the exit code telling the
// outcome:
//
//   0  the table is sound (a repair: sound afterwards)
//   3  findings (a repair: findings remain after it)
//   1  an engine error, printed as the other commands print it; a table in
//      use by another process is refused this way and left unchanged
//
// verify never writes: a table whose index file is missing is refused (a
// repair makes a new one, with the default primary index only).
//
// A repair that saved what it removed or cut to the table's lost-and-found
// file ends with the line "N items saved to NAME.lost" (the file's name as
// it is on disk; "1 item" for one), after "N rows removed, saved to
// NAME.lost" when it took records out ("1 row" for one).
//
// With --json nothing but one object is written to stdout at the end:
// {"table", "operation": "verify"|"repair", "sound", "findings": [...],
//  "log": [...], "records", "seconds"}, and for a repair "rows_removed",
// "lost_items" (the count) and "lost_file" (the file's full name, null when nothing was
// saved). The findings are the log lines between the start and the end
// line.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "tools/quiramtool/command_line.h"
#include "tools/quiramtool/tool_session.h"

namespace quiram::tool {

inline constexpr int kExitFindings = 3;

struct TVerifyRepairOptions {
  bool repair = false;
  bool force_index_rebuild = false;
  bool as_json = false;
  // Draw the progress line on stderr (when it is a terminal).
  bool progress = false;
  // -q: no log lines; what a repair removed and errors are still said, and
  // the exit code tells the verdict.
  bool quiet = false;
};

// "N items saved to NAME.lost": what a repair saved to the table's
// lost-and-found file (`file` its full name); before it, when the repair
// took records out, "N rows removed, saved to NAME.lost".
std::string LostLine(uint64_t items, const std::string& file, uint32_t rows_removed = 0);

int RunVerifyRepair(const TTableArgs& args, const TVerifyRepairOptions& options, std::ostream& out);

// Registers verify and repair with the parser.
void RegisterVerifyRepairCommands(CLI::App& app, TCommandList& commands);

}  // namespace quiram::tool
