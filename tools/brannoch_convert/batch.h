// brannoch-convert's work: the projects named on the command line, each
// converted exactly as the window's Convert command converts one (through
// converter/conversion.h), or only looked at (--check), and the report of
// what happened, as lines or as JSON.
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
};

struct TProjectReport {
  std::string project;        // the settings file's absolute path
  std::string table;          // NAME
  std::string table_version;  // TableVersion of the settings file
  std::string from_version;   // the table's version before ("" when unreadable)
  std::string result;         // "converted", "skipped", "failed"; with --check "check"
  std::optional<uint16_t> error_code;
  std::string error_message;  // empty: no error
  int64_t records = -1;       // -1: unknown
  double seconds = 0;
  // --check only.
  bool would_convert = false;
  uint64_t space_needed = 0;
  uint64_t space_available = 0;
};

// The settings files that the paths name: a NAME.brx file as it is, a
// directory's *.brx files (of its whole tree when recursive), absolute and
// sorted, each once. A path that does not exist is an error (its text in
// *error, the result then empty).
std::vector<std::string> CollectProjects(const std::vector<std::string>& paths, bool recursive,
                                         std::string* error);

// Converts or checks every project, writes the report, and returns the exit
// status: 0 when no project failed, 1 otherwise.
int RunBatch(const TOptions& options, const std::vector<std::string>& projects, std::FILE* out,
             std::FILE* err);

}  // namespace quiram::brannoch
