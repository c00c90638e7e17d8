/*
 * Fills a TProjectReport from what a conversion or its plan returned, or from the exception it
 * threw, and renders the report as a JSON object or as one printed line. Planned copies the plan's
 * figures. NotConverted, WouldConvert, Converted, Fail and Stopped each set result and message for
 * one kind of outcome. Fail sorts exceptions by their dynamic type, so the machine-readable reason
 * is set apart from the human message. ToJson and LineOf only read the report, and their check
 * flag selects the --check figures.
 */
#include "tools/brannoch_convert/report.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "converter/ini_file.h"
#include "engine/data_engine.h"
#include "engine/engine_error.h"
#include "engine/error_codes.h"
#include "maintenance/upgrade_result.h"
#include "support/platform_file.h"
#include "tools/common/stop_signals.h"

namespace quiram::brannoch {

// Every enumerator has a case. The return after the switch covers a value outside them, which is
// reported as a failure.
const char* ResultText(TProjectResult result) {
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
    case TProjectResult::kStopped:
      return "stopped";
  }
  return "failed";
}

namespace {

namespace fs = std::filesystem;

std::string BareName(const std::string& path) {
  return fs::path(path).filename().string();
}

// "NAME.dup, NAME.iup, NAME.bup"
std::string NameList(const std::vector<std::string>& paths) {
  std::string list;
  // A separator goes before every name but the first: {"/d/A.dup", "/d/A.iup"} gives "A.dup,
  // A.iup".
  for (const std::string& path : paths) list += (list.empty() ? "" : ", ") + BareName(path);
  return list;
}

// The settings file could not be stamped. Only the stamp is written after
// the upgrade, so the table is converted and its originals are kept; the
// next run finds it at the current version and stamps it.
void FailStamp(TProjectReport& report, const converter::EIniWriteError& error,
               const converter::TProject& project) {
  // ENOSPC and EDQUOT both count as disk full. Any other OS error leaves reason empty, though the
  // message is still set.
  const int os_error = error.OSErrorCode();
  if (os_error == ENOSPC || os_error == EDQUOT) report.reason = "disk full";
  report.error_message = std::string(error.what()) + ": " + error.Reason();
  const TDataEngine& engine = Engine();
  std::vector<std::string> kept;
  // Looks beside the table for the three upgrade extensions and the data and index backup
  // extensions. Only files that exist are listed, so a run that left none names none.
  for (const std::string* extension :
       {&engine.DataUpgradeExtension(), &engine.IndexUpgradeExtension(),
        &engine.BlobUpgradeExtension(), &engine.DataBackupExtension(),
        &engine.IndexBackupExtension()}) {
    const std::string path =
        (fs::path(project.Directory()) / (project.TableName() + *extension)).string();
    if (fs::exists(path)) kept.push_back(path);
  }
  report.kept_backups = kept;
  report.message =
      report.error_message + "; the table " + report.table + " is converted to the current version";
  if (!kept.empty()) report.message += " and its original files are kept as " + NameList(kept);
  report.message += "; TableVersion is not stamped \"2.0\": run again once " +
                    BareName(project.SettingsFile()) + " can be written, and it is stamped";
}

}  // namespace

void Fail(TProjectReport& report, const std::exception& error, const converter::TProject& project,
          bool password_given) {
  report.result = TProjectResult::kFailed;
  // The casts are tried in this order, so an error that matches more than one type is reported by
  // the first cast that succeeds.
  if (const auto* stamp = dynamic_cast<const converter::EIniWriteError*>(&error)) {
    FailStamp(report, *stamp, project);
    return;
  }
  if (const auto* conversion = dynamic_cast<const converter::EConversionError*>(&error)) {
    report.error_message = conversion->what();
    // Every conversion error kind other than kDiskFull is reported as a read-only directory.
    report.reason = conversion->Kind() == converter::EConversionError::TKind::kDiskFull
                        ? "disk full"
                        : "read-only directory";
    report.message = report.error_message;
    return;
  }
  const auto* engine = dynamic_cast<const EQUIRAMEngineError*>(&error);
  if (engine == nullptr) {
    report.error_message = error.what();
    report.message = report.error_message;
    return;
  }
  // From here on the error is an engine error. Its code is kept, and engine_line puts the prefix
  // and the code before the engine's text for the messages below.
  report.error_code = engine->ErrorCode;
  report.error_message = engine->MessageText();
  const std::string engine_line = std::string(kEngineErrorPrefix) +
                                  std::to_string(engine->ErrorCode) + " " + engine->MessageText();
  // The engine's text is replaced by one naming the project directory, the space the plan needed
  // and the free space. A negative FreeSpace result is clamped to 0 before the cast to unsigned.
  if (converter::IsDiskFull(error)) {
    // A write that found the disk full names the file it wrote, which may be
    // a temporary one: the user needs the directory and the room.
    report.reason = "disk full";
    report.error_message = converter::NotEnoughSpaceText(
        project.Directory(), report.space_needed,
        static_cast<uint64_t>(std::max<int64_t>(0, platform::FreeSpace(project.Directory()))));
    report.message = report.error_message;
  } else if (engine->ErrorCode == QUIRAM_NOTSUFFTABLERIGHTS) {
    // The error code alone cannot tell a wrong password from none, so password_given chooses
    // between the two reasons and messages.
    report.reason = password_given ? "wrong password" : "missing password";
    report.message =
        password_given
            ? "wrong password: none of the passwords given opens table " + report.table
            : "table " + report.table +
                  " is encrypted and no password was given (--password, --password-file or "
                  "QUIRAM_PASSWORD)";
    report.message += " (" + engine_line + ")";
  } else if (engine->ErrorCode == QUIRAM_TABLEOPEN ||
             (engine->ErrorCode == QUIRAM_OSEACCES &&
              (engine->OSErrorCode == EWOULDBLOCK || engine->OSErrorCode == EAGAIN))) {
    // Reached for QUIRAM_TABLEOPEN, or for an access error whose OS code is EWOULDBLOCK or EAGAIN;
    // both are taken as the table being in use.
    report.reason = "in use";
    report.message =
        "table " + report.table + " is in use by another process (" + engine_line + ")";
  } else {
    // Any other engine error gets no reason, only its prefixed code and text.
    report.message = engine_line;
  }
}

namespace {

// The files by their full names (a temporary file lies wherever the upgrade
// that made it ran).
std::string FullNameList(const std::vector<std::string>& paths) {
  std::string list;
  for (const std::string& path : paths) list += (list.empty() ? "" : ", ") + path;
  return list;
}

}  // namespace

void Converted(TProjectReport& report, const converter::TConversion& conversion) {
  const TUpgradeResult& upgrade = conversion.upgrade;
  // Both outcomes that reach this point leave the settings file stamped, so stamped is set before
  // the outcome is looked at.
  report.stamped = true;
  report.kept_backups = conversion.kept_backups;
  report.lost_file = upgrade.lost_file;
  if (conversion.outcome == converter::TConvertOutcome::kAlreadyCurrent) {
    // Found current: an earlier run upgraded it and was cut off before the
    // stamp; its originals are not known to be faithful, so they stay.
    report.result = TProjectResult::kAlreadyConverted;
    report.message =
        "already converted: the table was at the current version already; TableVersion is "
        "stamped \"2.0\"";
    if (!report.kept_backups.empty())
      report.message += "; the files " + NameList(report.kept_backups) + " are kept";
    return;
  }
  report.result = TProjectResult::kConverted;
  report.records = upgrade.records;
  report.mended = conversion.Mended();
  report.message = "converted";
  // Backups and the lost file are named in the message only when the repair mended something. The
  // report's kept_backups and lost_file fields are filled either way.
  if (report.mended > 0) {
    report.message += "; the repair mended " + std::to_string(report.mended) +
                      (report.mended == 1 ? " finding" : " findings");
    if (!report.kept_backups.empty())
      report.message += "; the original files are kept as " + NameList(report.kept_backups);
    if (!upgrade.lost_file.empty()) report.message += "; see " + BareName(upgrade.lost_file);
  }
  if (conversion.index_missing)
    report.warnings.push_back(
        "the index file was missing: only the default primary index was made");
  report.removed_temporaries = upgrade.removed_temporaries;
  // The wording follows the count: one temporary gives "the temporary file X", and two give "the
  // temporary files X, Y".
  if (!upgrade.removed_temporaries.empty())
    report.message += "; removed the temporary " +
                      std::string(upgrade.removed_temporaries.size() == 1 ? "file " : "files ") +
                      FullNameList(upgrade.removed_temporaries) + " left by an interrupted upgrade";
}

void Stopped(TProjectReport& report, int signal) {
  report.result = TProjectResult::kStopped;
  report.message = "stopped by " + cli::SignalName(signal) +
                   " before it was done; the table and the settings file are as they were";
}

// Fields that may be unknown become JSON null: error when error_message is empty, code when
// error_code is unset, reason when it is empty, and records when it is negative. check chooses
// between the plan's space figures and the conversion's results.
nlohmann::json ToJson(const TProjectReport& r, bool check) {
  nlohmann::json j;
  j["project"] = r.project;
  j["table"] = r.table;
  j["table_version"] = r.table_version;
  j["from_version"] = r.from_version;
  j["result"] = ResultText(r.result);
  j["message"] = r.message;
  if (r.error_message.empty()) {
    j["error"] = nullptr;
  } else {
    j["error"] = {{"code", r.error_code ? nlohmann::json(*r.error_code) : nlohmann::json()},
                  {"message", r.error_message},
                  {"reason", r.reason.empty() ? nlohmann::json() : nlohmann::json(r.reason)}};
  }
  j["records"] = r.records < 0 ? nlohmann::json() : nlohmann::json(r.records);
  j["seconds"] = r.seconds;
  j["warnings"] = r.warnings;
  if (check) {
    j["would_convert"] = r.would_convert;
    j["space_needed"] = r.space_needed;
    j["space_available"] = r.space_available;
  } else {
    j["stamped"] = r.stamped;
    j["mended"] = r.mended;
    j["kept_backups"] = r.kept_backups;
    j["removed_temporaries"] = r.removed_temporaries;
    j["lost_file"] = r.lost_file.empty() ? nlohmann::json() : nlohmann::json(r.lost_file);
  }
  return j;
}

namespace {

// Measures the output first with a null buffer, then formats into a string of that length. The
// extra byte passed is for the terminating NUL that std::string keeps past size(). A negative size
// from a bad format gives an empty string.
std::string Printed(const char* format, auto... values) {
  const int size = std::snprintf(nullptr, 0, format, values...);
  std::string text(static_cast<size_t>(std::max(size, 0)), '\0');
  std::snprintf(text.data(), text.size() + 1, format, values...);
  return text;
}

}  // namespace

std::optional<TLine> LineOf(const TProjectReport& r, bool check, std::FILE* out, std::FILE* err,
                            bool quiet) {
  // Warnings are joined into the text only for this line; the report itself keeps them separate.
  std::string text = r.message;
  for (const std::string& warning : r.warnings) text += "; warning: " + warning;
  // Failures and stops return before the quiet check, so they are printed on err even when quiet
  // is set.
  if (r.result == TProjectResult::kFailed)
    return TLine{err, Printed("%s: failed: %s\n", r.project.c_str(), text.c_str())};
  if (r.result == TProjectResult::kStopped)
    return TLine{err, Printed("%s: %s\n", r.project.c_str(), text.c_str())};
  if (quiet) return std::nullopt;
  // An unread version or an unknown record count prints as "?".
  const std::string from = r.from_version.empty() ? "?" : r.from_version;
  const std::string records = r.records < 0 ? "?" : std::to_string(r.records);
  // Only a --check project that would convert shows the space needed and the space free.
  if (check && r.would_convert) {
    return TLine{out, Printed("%s: %s (table %s, %s records; needs %s, %s free)\n",
                              r.project.c_str(), text.c_str(), from.c_str(), records.c_str(),
                              converter::FormatBytes(r.space_needed).c_str(),
                              converter::FormatBytes(r.space_available).c_str())};
  }
  if (r.result == TProjectResult::kConverted) {
    return TLine{out, Printed("%s: %s (from %s, %s records, %.2f s)\n", r.project.c_str(),
                              text.c_str(), from.c_str(), records.c_str(), r.seconds)};
  }
  return TLine{out, Printed("%s: %s\n", r.project.c_str(), text.c_str())};
}

void NotConverted(TProjectReport& report) {
  // Only the exact string kConvertedVersion counts as already converted. Any other TableVersion is
  // skipped, with its value quoted in the message.
  if (report.table_version == converter::kConvertedVersion) {
    report.result = TProjectResult::kAlreadyConverted;
    report.message = "already converted";
    return;
  }
  report.result = TProjectResult::kSkipped;
  report.message =
      "skipped: TableVersion \"" + report.table_version + "\": " + converter::kNotInCorrectFormat;
}

void Planned(TProjectReport& report, const converter::TConversion& plan) {
  report.table_version = plan.table_version;
  // from_version stays empty unless the plan read the version. It then prints as "?" in the line
  // and as "" in JSON.
  if (plan.version_read) report.from_version = TDataEngine::VersionName(plan.from_version);
  report.records = plan.records;
  report.space_needed = plan.space_needed;
  report.space_available = plan.space_available;
}

void WouldConvert(TProjectReport& report, const converter::TConversion& plan) {
  // Nothing is claimed done that was not.
  report.would_convert = plan.outcome == converter::TConvertOutcome::kConverted;
  report.result =
      report.would_convert ? TProjectResult::kWouldBeConverted : TProjectResult::kWouldBeStamped;
  report.message = report.would_convert
                       ? "would be converted"
                       : "would be stamped: the table is at the current version already; "
                         "TableVersion would be stamped \"2.0\" and every backup kept";
  if (plan.index_missing && report.would_convert)
    report.warnings.push_back(
        "the index file is missing: only the default primary index would be made");
}

}  // namespace quiram::brannoch
