// brannoch-convert's scheduling of its work: the projects named on the
// command line, each converted through the converter's one door
// (converter/conversion.h: its plan, refusals and space check, upgrade,
// stamp and backups) or only planned (--check), and reported (report.h).
// Finding the projects is projects.h, the order of the work schedule.h, the
// terminal console.h, the password prompt password_prompt.h.
//
// Many projects at once: `jobs` workers convert projects side by side, each
// project whole on one worker (its plan, upgrade, stamp and deletion of
// backups in that order). Every worker has its own session, made, used and
// freed on its own thread. Two projects of one directory never run at the
// same time (they share the directory's lock file). The report keeps the
// order of the projects as found: a project's lines are written once every
// project before it has been written, the first unfinished one's as they
// come, so the lines are the same for any number of jobs.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "tools/brannoch_convert/projects.h"
#include "tools/brannoch_convert/report.h"
#include "tools/brannoch_convert/schedule.h"

namespace quiram::brannoch {

struct TOptions {
  std::vector<std::string> paths;
  bool recursive = false;
  std::vector<std::string> passwords;
  bool check = false;
  bool json = false;
  bool verbose = false;
  bool quiet = false;
  bool stop_on_error = false;
  // Draw the progress line on err (when it is a terminal).
  bool progress = false;
  // Ask for a missing password on the terminal (with check too, as the
  // conversion would). A check without it says where it would ask.
  bool prompt = false;
  // Projects converted at the same time (at least 1).
  unsigned jobs = 1;
};

// Converts or checks every project, writes the report, and returns the exit
// status: 0 when no project failed, 1 otherwise, and 1 when the report
// could not be written to out (said on err with the system's reason). Each
// line is flushed as it is written. With stop_on_error no
// project starts after one has failed; those already running finish and are
// reported. After a stop requested by a signal (tools/common/stop_signals.h)
// no project starts, those running stop at their next safe point (left as
// they were) or finish, a last line on err says what was done and left, and
// the status is 128 plus the signal's number.
int RunBatch(const TOptions& options, const std::vector<std::string>& projects, std::FILE* out,
             std::FILE* err);

}  // namespace quiram::brannoch
