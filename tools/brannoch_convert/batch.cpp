#include "tools/brannoch_convert/batch.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "components/quiram_session.h"
#include "components/quiram_table.h"
#include "converter/conversion.h"
#include "engine/data_engine.h"
#include "engine/engine_error.h"
#include "engine/error_codes.h"
#include "maintenance/upgrade_result.h"
#include "support/platform_file.h"
#include "tools/common/progress_line.h"

namespace quiram::brannoch {

namespace fs = std::filesystem;

namespace {

// Reads one line from the terminal without echoing it.
std::string PromptPassword(const std::string& table) {
  std::FILE* tty = std::fopen("/dev/tty", "r+");
  if (tty == nullptr) return {};
  std::fprintf(tty, "Password for table %s (empty to give up): ", table.c_str());
  std::fflush(tty);
  termios saved{};
  const bool have_termios = ::tcgetattr(fileno(tty), &saved) == 0;
  if (have_termios) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(fileno(tty), TCSANOW, &quiet);
  }
  char line[512] = {};
  const bool read = std::fgets(line, sizeof line, tty) != nullptr;
  if (have_termios) ::tcsetattr(fileno(tty), TCSANOW, &saved);
  std::fprintf(tty, "\n");
  std::fclose(tty);
  if (!read) return {};
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// What the tool knows of the passwords, to tell a wrong one from none.
struct TPasswordState {
  bool given = false;  // at least one password was offered to the session
};

std::string BareName(const std::string& path) {
  return fs::path(path).filename().string();
}

void Fail(TProjectReport& report, const std::exception& error, const converter::TProject& project,
          const TPasswordState& passwords) {
  report.result = "failed";
  if (const auto* conversion = dynamic_cast<const converter::EConversionError*>(&error)) {
    report.error_message = conversion->what();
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
  report.error_code = engine->ErrorCode;
  report.error_message = engine->MessageText();
  const std::string engine_line = std::string(kEngineErrorPrefix) +
                                  std::to_string(engine->ErrorCode) + " " + engine->MessageText();
  if (converter::IsDiskFull(error)) {
    // A write that found the disk full names the file it wrote, which may be
    // a temporary one: the user needs the directory and the room.
    report.reason = "disk full";
    report.error_message = converter::NotEnoughSpaceText(
        project.Directory(), report.space_needed,
        static_cast<uint64_t>(std::max<int64_t>(0, platform::FreeSpace(project.Directory()))));
    report.message = report.error_message;
  } else if (engine->ErrorCode == QUIRAM_NOTSUFFTABLERIGHTS) {
    report.reason = passwords.given ? "wrong password" : "missing password";
    report.message =
        passwords.given
            ? "wrong password: none of the passwords given opens table " + report.table
            : "table " + report.table +
                  " is encrypted and no password was given (--password, --password-file or "
                  "QUIRAM_PASSWORD)";
    report.message += " (" + engine_line + ")";
  } else if (engine->ErrorCode == QUIRAM_TABLEOPEN ||
             (engine->ErrorCode == QUIRAM_OSEACCES &&
              (engine->OSErrorCode == EWOULDBLOCK || engine->OSErrorCode == EAGAIN))) {
    report.reason = "in use";
    report.message =
        "table " + report.table + " is in use by another process (" + engine_line + ")";
  } else {
    report.message = engine_line;
  }
}

// "NAME.dup, NAME.iup, NAME.bup"
std::string NameList(const std::vector<std::string>& paths) {
  std::string list;
  for (const std::string& path : paths) list += (list.empty() ? "" : ", ") + BareName(path);
  return list;
}

// The report of a conversion that returned, from what it returned.
void Converted(TProjectReport& report, const converter::TConversion& conversion) {
  const TUpgradeResult& upgrade = conversion.upgrade;
  report.stamped = true;
  report.kept_backups = conversion.kept_backups;
  report.lost_file = upgrade.lost_file;
  if (conversion.outcome == converter::TConvertOutcome::kAlreadyCurrent) {
    // Found current: an earlier run upgraded it and was cut off before the
    // stamp; its originals are not known to be faithful, so they stay.
    report.result = "already converted";
    report.message =
        "already converted: the table was at the current version already; TableVersion is "
        "stamped \"2.0\"";
    if (!report.kept_backups.empty())
      report.message += "; the files " + NameList(report.kept_backups) + " are kept";
    return;
  }
  report.result = "converted";
  report.records = upgrade.records;
  report.mended = conversion.Mended();
  report.message = "converted";
  if (report.mended > 0) {
    report.message += "; the repair mended " + std::to_string(report.mended) +
                      (report.mended == 1 ? " finding" : " findings");
    if (!report.kept_backups.empty())
      report.message += "; the original files are kept as " + NameList(report.kept_backups);
    if (!upgrade.lost_file.empty()) report.message += "; see " + BareName(upgrade.lost_file);
  }
  if (conversion.index_was_missing)
    report.warnings.push_back(
        "the index file was missing: only the default primary index was made");
}

nlohmann::json ToJson(const TProjectReport& r, bool check) {
  nlohmann::json j;
  j["project"] = r.project;
  j["table"] = r.table;
  j["table_version"] = r.table_version;
  j["from_version"] = r.from_version;
  j["result"] = r.result;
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
    j["lost_file"] = r.lost_file.empty() ? nlohmann::json() : nlohmann::json(r.lost_file);
  }
  return j;
}

void WriteLine(const TProjectReport& r, bool check, std::FILE* out, std::FILE* err, bool quiet) {
  std::string text = r.message;
  for (const std::string& warning : r.warnings) text += "; warning: " + warning;
  if (r.result == "failed") {
    std::fprintf(err, "%s: failed: %s\n", r.project.c_str(), text.c_str());
    return;
  }
  if (quiet) return;
  const std::string from = r.from_version.empty() ? "?" : r.from_version;
  const std::string records = r.records < 0 ? "?" : std::to_string(r.records);
  if (check && r.would_convert) {
    std::fprintf(out, "%s: %s (table %s, %s records; needs %s, %s free)\n", r.project.c_str(),
                 text.c_str(), from.c_str(), records.c_str(),
                 converter::FormatBytes(r.space_needed).c_str(),
                 converter::FormatBytes(r.space_available).c_str());
  } else if (r.result == "converted") {
    std::fprintf(out, "%s: %s (from %s, %s records, %.2f s)\n", r.project.c_str(), text.c_str(),
                 from.c_str(), records.c_str(), r.seconds);
  } else {
    std::fprintf(out, "%s: %s\n", r.project.c_str(), text.c_str());
  }
}

// A project whose settings file does not allow a conversion: already
// converted ("2.0") or skipped. False when it does.
bool NotToConvert(TProjectReport& report) {
  if (report.table_version == converter::kConvertedVersion) {
    report.result = "already converted";
    report.message = "already converted";
    return true;
  }
  if (report.table_version != converter::kConvertibleVersion) {
    report.result = "skipped";
    report.message =
        "skipped: TableVersion \"" + report.table_version + "\": " + converter::kNotInCorrectFormat;
    return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> CollectProjects(const std::vector<std::string>& paths, bool recursive,
                                         std::string* error, std::vector<std::string>* notes) {
  std::set<std::string> found;
  auto take = [&](const fs::path& file) {
    if (!platform::WildcardMatch(converter::kSettingsMask, file.filename().string())) return false;
    found.insert(fs::absolute(file).lexically_normal().string());
    return true;
  };
  for (const std::string& given : paths) {
    std::error_code ec;
    const fs::path path(given);
    const fs::file_status status = fs::status(path, ec);
    if (ec || !fs::exists(status)) {
      if (error) *error = "no such file or directory: " + given;
      return {};
    }
    if (!fs::is_directory(status)) {
      found.insert(fs::absolute(path).lexically_normal().string());
      continue;
    }
    bool any = false;
    if (recursive) {
      for (auto it = fs::recursive_directory_iterator(
               path, fs::directory_options::skip_permission_denied, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file(ec)) any |= take(it->path());
    } else {
      for (const auto& entry : fs::directory_iterator(path, ec))
        if (entry.is_regular_file(ec)) any |= take(entry.path());
    }
    if (!any && notes != nullptr)
      notes->push_back(recursive ? "no projects (*.brx) in " + given + " or below it"
                                 : "no projects (*.brx) directly in " + given +
                                       "; --recursive also takes its subdirectories");
  }
  return {found.begin(), found.end()};
}

int RunBatch(const TOptions& options, const std::vector<std::string>& projects, std::FILE* out,
             std::FILE* err) {
  TQUIRAMSession& session = DefaultSession();
  // One project after another: no directory stays open after its project.
  session.SetKeepConnections(false);
  session.SetActive(true);
  TPasswordState passwords;
  for (const std::string& password : options.passwords) {
    if (password.empty()) continue;
    session.AddPassword(password);
    passwords.given = true;
  }
  std::string current_table;
  if (options.prompt) {
    session.OnPassword = [&](TQUIRAMSession& sender, bool& again) {
      const std::string password = PromptPassword(current_table);
      if (password.empty()) return;
      sender.AddPassword(password);
      passwords.given = true;
      again = true;
    };
  }

  cli::TProgressLine progress(err, options.progress && !options.quiet);
  std::vector<TProjectReport> reports;
  bool failed = false;
  for (size_t k = 0; k < projects.size(); ++k) {
    const std::string& path = projects[k];
    TProjectReport report;
    report.project = path;
    const converter::TProject project(path);
    report.table = project.TableName();
    current_table = report.table;
    const auto start = std::chrono::steady_clock::now();
    try {
      report.table_version = converter::ReadTableVersion(path);
      if (!NotToConvert(report)) {
        // The conversion's own look at the table, so that --check answers
        // what the conversion would, and a conversion that cannot succeed
        // fails before it writes anything.
        const converter::TConversionCheck check = converter::CheckProject(project, session);
        if (check.table_read) report.from_version = TDataEngine::VersionName(check.from_version);
        report.records = check.records;
        report.space_needed = check.space_needed;
        report.space_available = check.space_available;
        converter::RequireSpace(project, check);
        if (options.check) {
          report.would_convert = check.outcome == converter::TConvertOutcome::kConverted;
          // Nothing is claimed done that was not.
          report.result = report.would_convert ? "would be converted" : "would be stamped";
          report.message = report.would_convert
                               ? "would be converted"
                               : "would be stamped: the table is at the current version already; "
                                 "TableVersion would be stamped \"2.0\" and every backup kept";
          if (check.index_missing && report.would_convert)
            report.warnings.push_back(
                "the index file is missing: only the default primary index would be made");
        } else {
          TQUIRAMTable table;
          if (progress.Shown()) {
            table.OnUpgradeProgress = [&](TComponent&, const std::string& step, uint16_t percent) {
              progress.Show("project " + std::to_string(k + 1) + " of " +
                                std::to_string(projects.size()) + "  " + report.table + ": " + step,
                            percent);
            };
          }
          if (options.verbose && !options.json) {
            table.OnUpgradeLog = [&](TComponent&, const std::string& message) {
              progress.Clear();
              std::fprintf(out, "  %s: %s\n", report.table.c_str(), message.c_str());
            };
          }
          const converter::TConversion conversion = converter::ConvertProjectFully(project, table);
          table.OnUpgradeProgress = nullptr;
          table.OnUpgradeLog = nullptr;
          Converted(report, conversion);
        }
      }
    } catch (const std::exception& error) {
      Fail(report, error, project, passwords);
    }
    progress.Clear();
    report.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!options.json) WriteLine(report, options.check, out, err, options.quiet);
    if (report.result == "failed") failed = true;
    reports.push_back(std::move(report));
    if (failed && options.stop_on_error) break;
  }
  if (options.json) {
    nlohmann::json array = nlohmann::json::array();
    for (const TProjectReport& r : reports) array.push_back(ToJson(r, options.check));
    std::fprintf(out, "%s\n", array.dump(2).c_str());
  }
  std::fflush(out);
  return failed ? 1 : 0;
}

}  // namespace quiram::brannoch
