// TUpgradeResult: what one table upgrade did, returned to its caller so that
// the table component, the converter and the tools report from it instead
// of reading the log or the table again.
//
// A call that raises returns nothing: the table is then as the upgrade's
// failure handling left it (see table_upgrade.cpp). A call that returns
// either converted the table (`converted`) or found it at the current
// version, or at a newer one, and changed nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quiram {

struct TUpgradeResult {
  // The data file's version byte as this call found it (after undoing an
  // unfinished earlier upgrade): 0..5 for an earlier version, 6 current,
  // above 6 a version newer than this engine.
  uint8_t from_version = 0;
  // True when this call converted the table; false when it was current (or
  // newer) already and was left as it is.
  bool converted = false;
  // An upgrade cut off earlier was found and undone before this one began.
  bool undid_unfinished = false;
  // Full names of the temporary files of that upgrade that were removed
  // (those its marker named; see upgrade_swap.h).
  std::vector<std::string> removed_temporaries;
  // Active records of the table afterwards: after a conversion those the
  // final repair counted; for a current table its header's count; -1 for a
  // table of a newer version.
  int64_t records = -1;
  // Blocks of the converted BLOB file (0 when the table has no BLOB fields
  // or was not converted).
  uint64_t blob_blocks = 0;
  // What the final repair found and mended, one log line each, as logged.
  // Empty for a clean table: the conversion writes what the repair checks.
  std::vector<std::string> repair_findings;
  // What the final repair removed or cut and saved first to the table's
  // lost-and-found file (NAME.lost beside it): the number of items this call
  // appended, and the file's full name when it appended any (empty
  // otherwise).
  uint64_t lost_items = 0;
  std::string lost_file;
  // The records the final repair took out (each among the items saved).
  uint32_t rows_removed = 0;
  // Full names of the files a conversion left beside the table: the old
  // data, index and BLOB files under their backup names (NAME.dup,
  // NAME.iup, NAME.bup), for those files the table had. The upgrade's
  // marker never remains after a call that returns.
  std::vector<std::string> backups;
};

}  // namespace quiram
