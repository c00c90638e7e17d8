// brannoch-convert's work: the projects named on the command line, each
// converted exactly as the window's Convert command converts one (through
// converter/conversion.h), or only looked at (--check), and the report of
// what happened, as lines or as JSON.
//
// Many projects at once: `jobs` workers convert projects side by side, each
// project whole on one worker (its check, upgrade, stamp and deletion of
// backups in that order). Every worker has its own session, made, used and
// freed on its own thread. Two projects of one directory never run at the
// same time (they share the directory's lock file). The report keeps the
// order of the projects as found: a project's lines are written once every
// project before it has been written, the first unfinished one's as they
// come, so the lines are the same for any number of jobs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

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
  // Ask for a missing password on the terminal.
  bool prompt = false;
  // Projects converted at the same time (at least 1).
  unsigned jobs = 1;
};

// What became of a project. With --check, kWouldBeConverted or
// kWouldBeStamped (a table at the current version already) where the
// conversion would succeed, else what it would report.
enum class TProjectResult {
  kConverted,
  kAlreadyConverted,
  kSkipped,
  kFailed,
  kWouldBeConverted,
  kWouldBeStamped,
};

// The report's word for a result: "converted", "already converted",
// "skipped", "failed", "would be converted", "would be stamped".
inline const char* ResultText(TProjectResult result) {
  switch (result) {
    case TProjectResult::kConverted:
      return "converted";
    case TProjectResult::kAlreadyConverted:
      return "already converted";
    case TProjectResult::kSkipped:
      return "skipped";
    case TProjectResult::kFailed:
      return "failed";
    case TProjectResult::kWouldBeConverted:
      return "would be converted";
    case TProjectResult::kWouldBeStamped:
      return "would be stamped";
  }
  return "failed";
}

struct TProjectReport {
  std::string project;        // the settings file's absolute path
  std::string table;          // NAME
  std::string table_version;  // TableVersion of the settings file
  std::string from_version;   // the table's version before ("" when unreadable)
  TProjectResult result = TProjectResult::kFailed;
  // What happened, in a sentence ("converted; the repair mended 2
  // findings; ..."); for a failure the error's text.
  std::string message;
  std::optional<uint16_t> error_code;
  std::string error_message;  // empty: no error
  // Why it failed, when the tool can tell: "missing password", "wrong
  // password", "in use", "disk full", "read-only directory"; else empty.
  std::string reason;
  int64_t records = -1;  // -1: unknown
  double seconds = 0;
  bool stamped = false;                   // the settings file was stamped "2.0" by this run
  uint64_t mended = 0;                    // findings the upgrade's final repair mended
  std::vector<std::string> kept_backups;  // full names
  std::string lost_file;                  // written by this run's repair
  std::vector<std::string> warnings;
  // --check only.
  bool would_convert = false;
  uint64_t space_needed = 0;
  uint64_t space_available = 0;
};

// The settings files that the paths name: a NAME.brx file as it is, a
// directory's *.brx files (directly inside it; of its whole tree when
// recursive), absolute and sorted, each once. A path that does not exist is
// an error (its text in *error, the result then empty). A directory that
// holds no project directly gets a note in *notes.
std::vector<std::string> CollectProjects(const std::vector<std::string>& paths, bool recursive,
                                         std::string* error,
                                         std::vector<std::string>* notes = nullptr);

// The number of processors this process may run on: the default of jobs.
unsigned AvailableProcessors();

// Converts or checks every project, writes the report, and returns the exit
// status: 0 when no project failed, 1 otherwise. With stop_on_error no
// project starts after one has failed; those already running finish and are
// reported.
int RunBatch(const TOptions& options, const std::vector<std::string>& projects, std::FILE* out,
             std::FILE* err);

}  // namespace quiram::brannoch
