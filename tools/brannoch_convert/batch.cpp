#include "tools/brannoch_convert/batch.h"

#include <sys/statvfs.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "components/quiram_session.h"
#include "components/quiram_table.h"
#include "converter/conversion.h"
#include "engine/data_engine.h"
#include "engine/engine_error.h"
#include "maintenance/old_table_facts.h"
#include "storage/data_file_format.h"
#include "support/platform_file.h"
#include "tools/common/progress_line.h"

namespace quiram::brannoch {

namespace fs = std::filesystem;

namespace {

// What the report says of a table before its conversion; unknown values
// when its data file cannot be read.
struct TTableFacts {
  std::string version;  // "" unknown
  int64_t records = -1;
  uint64_t space_needed = 0;
};

// Reads the table's files without opening the table (no lock file, nothing
// written).
TTableFacts ReadFacts(const std::string& base, const std::string& table) {
  const std::string data_name = base + Engine().DataExtension();
  const ErrorContext where{.table = table};
  TOldTableFacts facts;
  try {
    facts = ReadOldTableFacts(data_name, {.count_active = true}, where);
  } catch (const EQUIRAMEngineError&) {
    // Definitions that the upgrade would refuse: the header still tells.
    try {
      facts = ReadOldTableFacts(data_name, {.definitions = false, .count_active = true}, where);
    } catch (const EQUIRAMEngineError&) {
      return {};
    }
  }
  TTableFacts result;
  result.version = TDataEngine::VersionName(facts.version);
  if (facts.Earlier()) {
    result.records = facts.active;
    result.space_needed = facts.space_needed;
  } else if (facts.version == kDataFileVersion) {
    result.records = facts.current_record_count;
  }
  return result;
}

uint64_t FreeSpace(const std::string& directory) {
  struct statvfs st {};
  if (::statvfs(directory.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

std::string FormatBytes(uint64_t bytes) {
  char text[32];
  if (bytes >= (uint64_t{1} << 30))
    std::snprintf(text, sizeof text, "%.1f GiB", bytes / double(uint64_t{1} << 30));
  else if (bytes >= (uint64_t{1} << 20))
    std::snprintf(text, sizeof text, "%.1f MiB", bytes / double(uint64_t{1} << 20));
  else
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  return text;
}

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

void Fail(TProjectReport& report, const std::exception& error) {
  report.result = "failed";
  if (const auto* engine = dynamic_cast<const EQUIRAMEngineError*>(&error)) {
    report.error_code = engine->ErrorCode;
    report.error_message = engine->MessageText();
  } else {
    report.error_message = error.what();
  }
}

std::string ErrorLine(const TProjectReport& report) {
  if (report.error_code)
    return std::string(kEngineErrorPrefix) + std::to_string(*report.error_code) + " " +
           report.error_message;
  return report.error_message;
}

nlohmann::json ToJson(const TProjectReport& r, bool check) {
  nlohmann::json j;
  j["project"] = r.project;
  j["table"] = r.table;
  j["table_version"] = r.table_version;
  j["from_version"] = r.from_version;
  j["result"] = r.result;
  if (r.error_message.empty()) {
    j["error"] = nullptr;
  } else {
    j["error"] = {{"code", r.error_code ? nlohmann::json(*r.error_code) : nlohmann::json()},
                  {"message", r.error_message}};
  }
  j["records"] = r.records < 0 ? nlohmann::json() : nlohmann::json(r.records);
  j["seconds"] = r.seconds;
  if (check) {
    j["would_convert"] = r.would_convert;
    j["space_needed"] = r.space_needed;
    j["space_available"] = r.space_available;
  }
  return j;
}

void WriteLine(const TProjectReport& r, bool check, std::FILE* out, std::FILE* err, bool quiet) {
  const std::string from = r.from_version.empty() ? "?" : r.from_version;
  const std::string records = r.records < 0 ? "?" : std::to_string(r.records);
  if (check) {
    if (quiet) return;
    std::fprintf(out, "%-9s %s  TableVersion \"%s\"  table %s  %s records  %s  needs %s, %s free\n",
                 r.would_convert ? "convert" : "skip", r.project.c_str(), r.table_version.c_str(),
                 from.c_str(), records.c_str(),
                 r.would_convert ? "would be converted" : "would be left alone",
                 FormatBytes(r.space_needed).c_str(), FormatBytes(r.space_available).c_str());
    return;
  }
  if (r.result == "failed") {
    std::fprintf(err, "%-9s %s  from %s  %s\n", "failed", r.project.c_str(), from.c_str(),
                 ErrorLine(r).c_str());
    return;
  }
  if (quiet) return;
  if (r.result == "skipped") {
    std::fprintf(out, "%-9s %s  TableVersion \"%s\": %s\n", "skipped", r.project.c_str(),
                 r.table_version.c_str(), r.error_message.c_str());
    return;
  }
  std::fprintf(out, "%-9s %s  from %s  %s records  %.2f s\n", "converted", r.project.c_str(),
               from.c_str(), records.c_str(), r.seconds);
}

}  // namespace

std::vector<std::string> CollectProjects(const std::vector<std::string>& paths, bool recursive,
                                         std::string* error) {
  std::set<std::string> found;
  auto take = [&](const fs::path& file) {
    if (platform::WildcardMatch(converter::kSettingsMask, file.filename().string()))
      found.insert(fs::absolute(file).lexically_normal().string());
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
    if (recursive) {
      for (auto it = fs::recursive_directory_iterator(
               path, fs::directory_options::skip_permission_denied, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file(ec)) take(it->path());
    } else {
      for (const auto& entry : fs::directory_iterator(path, ec))
        if (entry.is_regular_file(ec)) take(entry.path());
    }
  }
  return {found.begin(), found.end()};
}

int RunBatch(const TOptions& options, const std::vector<std::string>& projects, std::FILE* out,
             std::FILE* err) {
  TQUIRAMSession& session = DefaultSession();
  // One project after another: no directory stays open after its project.
  session.SetKeepConnections(false);
  session.SetActive(true);
  for (const std::string& password : options.passwords)
    if (!password.empty()) session.AddPassword(password);
  std::string current_table;
  if (options.prompt) {
    session.OnPassword = [&](TQUIRAMSession& sender, bool& again) {
      const std::string password = PromptPassword(current_table);
      if (password.empty()) return;
      sender.AddPassword(password);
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
    const std::string& directory = project.Directory();
    const std::string& base = project.BasePath();
    const auto start = std::chrono::steady_clock::now();
    try {
      report.table_version = converter::ReadTableVersion(path);
      const TTableFacts facts = ReadFacts(base, report.table);
      report.from_version = facts.version;
      const bool convertible = report.table_version == converter::kConvertibleVersion;
      report.space_needed = convertible ? facts.space_needed : 0;
      report.space_available = FreeSpace(directory);
      if (options.check) {
        report.result = "check";
        report.would_convert = convertible;
        report.records = facts.records;
      } else if (!convertible) {
        report.result = "skipped";
        report.error_message = converter::kNotInCorrectFormat;
      } else if (report.space_available < report.space_needed) {
        report.result = "failed";
        report.error_message = "not enough free disk space in " + directory +
                               ": the upgrade needs " + FormatBytes(report.space_needed) +
                               " beside the table, " + FormatBytes(report.space_available) +
                               " are free";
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
        converter::ConvertProject(project, table);
        report.result = "converted";
        table.OnUpgradeProgress = nullptr;
        table.OnUpgradeLog = nullptr;
        report.records = table.LastUpgradeResult().records;
      }
    } catch (const std::exception& error) {
      Fail(report, error);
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
