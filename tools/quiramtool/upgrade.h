// quiramtool upgrade: brings a table of an earlier table version (1.00 to
// 3.00) to the current one in place, through the converter's one door
// (converter/conversion.h) with the plan, refusals, space check and long
// directory handling the converters have, but without a settings file: it
// reads none, stamps none and deletes no backup. Log lines go to stdout
// as they come, a progress bar to stderr when it is a terminal. The old
// files stay as the upgrade's backups (NAME.dup, NAME.iup, NAME.bup). When
// the final repair saved what it gave up, the last line is "N items saved
// to NAME.lost".
//
// Exit code 0 when the table is current afterwards (also when it already
// was, which the log says), 1 on an engine error or when the table is of a
// newer version than this engine.
//
// With --json one object instead of the log lines:
//   {"table", "from_version", "to_version", "upgraded", "records",
//    "blob_blocks", "rows_removed", "lost_items", "lost_file", "log": [...],
//    "seconds"}
// "records" counts the records of the table afterwards, "blob_blocks" the
// BLOB blocks converted, "lost_items" what the final repair saved to the
// file "lost_file" (null when nothing).
#pragma once

#include <iosfwd>

#include "tools/quiramtool/command_line.h"
#include "tools/quiramtool/tool_session.h"

namespace quiram::tool {

int RunUpgrade(const TTableArgs& args, bool as_json, std::ostream& out, bool quiet = false);

// Adds "upgrade DIR TABLE [--password P] [--json]".
void RegisterUpgradeCommand(CLI::App& app, TCommandList& commands);

}  // namespace quiram::tool
