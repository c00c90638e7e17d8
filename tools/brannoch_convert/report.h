// The report of brannoch-convert: what happened to each project, told from
// what the conversion returned (converter/conversion.h), as a line or as a
// JSON object.
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "converter/conversion.h"

namespace quiram::brannoch {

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
  kStopped,
};

// The report's word for a result: "converted", "already converted",
// "skipped", "failed", "would be converted", "would be stamped", "stopped".
const char* ResultText(TProjectResult result);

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
  // Temporary files of an earlier, interrupted upgrade that this run
  // removed (full names).
  std::vector<std::string> removed_temporaries;
  std::string lost_file;  // written by this run's repair
  std::vector<std::string> warnings;
  // --check only.
  bool would_convert = false;
  uint64_t space_needed = 0;
  uint64_t space_available = 0;
};

// A project whose settings file does not allow a conversion: already
// converted ("2.0") or skipped.
void NotConverted(TProjectReport& report);
// What the plan found, also for a conversion that then fails.
void Planned(TProjectReport& report, const converter::TConversion& plan);
// --check: what the conversion would do.
void WouldConvert(TProjectReport& report, const converter::TConversion& plan);
// A conversion that returned.
void Converted(TProjectReport& report, const converter::TConversion& conversion);
// A conversion that failed with `error`; `password_given` tells a wrong
// password from none.
void Fail(TProjectReport& report, const std::exception& error, const converter::TProject& project,
          bool password_given);

// A conversion that a signal stopped at a safe point before it was done:
// the table and the settings file are as they were.
void Stopped(TProjectReport& report, int signal);

nlohmann::json ToJson(const TProjectReport& report, bool check);

// A line of the report and the stream it goes to.
struct TLine {
  std::FILE* stream = nullptr;
  std::string text;  // with its newline
};

// The project's line: failures and stops on err, the rest on out (none when
// quiet).
std::optional<TLine> LineOf(const TProjectReport& report, bool check, std::FILE* out,
                            std::FILE* err, bool quiet);

}  // namespace quiram::brannoch
