// UpgradeTable: the upgrade of a table of an earlier version to the current
// one, in place, through a closed, exclusive cursor that names it. The
// phases, the backups and the marker that makes an interrupted upgrade
// undoable are described in table_upgrade.cpp and upgrade_swap.h.
#pragma once

#include "maintenance/upgrade_result.h"

namespace quiram {

class TDataCursor;

struct TUpgradeOptions {
  // The final repair relies on what the conversion did: it does not compute
  // the record hashes the conversion just wrote again (unless its header
  // check changes a field descriptor) and it takes the index keys during
  // its record scan. False makes it a plain repair with a forced rebuild,
  // which hashes every record again and reads the records a second time for
  // the keys; the files and findings are the same (kept for comparisons).
  bool single_pass = true;
  // The caller reports the log, the progress: without it, neither the
  // upgrade nor its final repair calls the cursor's callback.
  bool log_wanted = true;
  bool progress_wanted = true;
};

// Upgrades the table named by the cursor's TableName(): its plan
// (upgrade_plan.h), then the conversion. The cursor must be
// closed, exclusive and writable (10031, 10253, 11013); a pending
// transaction is committed first. A table already at the current version is
// left as it is (the log says so). Progress and log go to the cursor's
// callbacks, which a completed upgrade detaches. Every failure is an engine
// error and leaves the table as it was (should even undoing fail, the
// marker stays and the next upgrade undoes it). A stop requested by a
// signal (support/stop_request.h) is seen at every item of every phase,
// until the final repair is done: the upgrade is undone, its temporary files
// removed, and TStopRequested thrown. Returns what it did
// (upgrade_result.h).
TUpgradeResult UpgradeTable(TDataCursor& cursor, const TUpgradeOptions& options = {});

}  // namespace quiram
