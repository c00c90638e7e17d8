#include "tools/brannoch_convert/batch.h"

#include <sched.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <latch>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "components/quiram_session.h"
#include "components/quiram_table.h"
#include "converter/conversion.h"
#include "engine/data_engine.h"
#include "engine/engine_error.h"
#include "engine/error_codes.h"
#include "maintenance/upgrade_result.h"
#include "support/platform_file.h"
#include "support/platform_thread.h"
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
  std::atomic<bool> given = false;  // at least one password was offered to a session
};

std::string BareName(const std::string& path) {
  return fs::path(path).filename().string();
}

void Fail(TProjectReport& report, const std::exception& error, const converter::TProject& project,
          const TPasswordState& passwords) {
  report.result = TProjectResult::kFailed;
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
    j["lost_file"] = r.lost_file.empty() ? nlohmann::json() : nlohmann::json(r.lost_file);
  }
  return j;
}

// A line of the report and the stream it goes to.
struct TLine {
  std::FILE* stream = nullptr;
  std::string text;  // with its newline
};

std::string Printed(const char* format, auto... values) {
  const int size = std::snprintf(nullptr, 0, format, values...);
  std::string text(static_cast<size_t>(std::max(size, 0)), '\0');
  std::snprintf(text.data(), text.size() + 1, format, values...);
  return text;
}

// The project's line: failures on err, the rest on out (none when quiet).
std::optional<TLine> LineOf(const TProjectReport& r, bool check, std::FILE* out, std::FILE* err,
                            bool quiet) {
  std::string text = r.message;
  for (const std::string& warning : r.warnings) text += "; warning: " + warning;
  if (r.result == TProjectResult::kFailed)
    return TLine{err, Printed("%s: failed: %s\n", r.project.c_str(), text.c_str())};
  if (quiet) return std::nullopt;
  const std::string from = r.from_version.empty() ? "?" : r.from_version;
  const std::string records = r.records < 0 ? "?" : std::to_string(r.records);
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

// A project whose settings file does not allow a conversion: already
// converted ("2.0") or skipped. False when it does.
bool NotToConvert(TProjectReport& report) {
  if (report.table_version == converter::kConvertedVersion) {
    report.result = TProjectResult::kAlreadyConverted;
    report.message = "already converted";
    return true;
  }
  if (report.table_version != converter::kConvertibleVersion) {
    report.result = TProjectResult::kSkipped;
    report.message =
        "skipped: TableVersion \"" + report.table_version + "\": " + converter::kNotInCorrectFormat;
    return true;
  }
  return false;
}

// Which project a worker takes next: the first one not yet started whose
// directory no running project holds. Two projects of one directory share
// its lock file and would find each other's locks, so they run one after
// the other.
class TSchedule {
 public:
  explicit TSchedule(const std::vector<std::string>& projects)
      : directories_(projects.size()), started_(projects.size(), false) {
    for (size_t k = 0; k < projects.size(); ++k) {
      const fs::path directory = fs::path(projects[k]).parent_path();
      std::error_code ec;
      // The same directory under two names (a link) is one directory.
      const fs::path canonical = fs::canonical(directory, ec);
      directories_[k] = ec ? directory.string() : canonical.string();
    }
  }

  // The next project to convert; none when every project has started or the
  // batch stopped. Waits while the only projects left are in directories
  // that running projects hold.
  std::optional<size_t> Next() {
    std::unique_lock guard(lock_);
    for (;;) {
      if (stopped_) return std::nullopt;
      while (first_waiting_ < started_.size() && started_[first_waiting_]) ++first_waiting_;
      if (first_waiting_ == started_.size()) return std::nullopt;
      for (size_t k = first_waiting_; k < started_.size(); ++k) {
        if (started_[k] || busy_.contains(directories_[k])) continue;
        started_[k] = true;
        busy_.insert(directories_[k]);
        return k;
      }
      changed_.wait(guard);
    }
  }

  void Finished(size_t k) {
    {
      std::lock_guard guard(lock_);
      busy_.erase(directories_[k]);
    }
    changed_.notify_all();
  }

  // No project starts any more.
  void Stop() {
    {
      std::lock_guard guard(lock_);
      stopped_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> directories_;
  std::vector<bool> started_;
  size_t first_waiting_ = 0;
  std::set<std::string> busy_;
  bool stopped_ = false;
};

// The terminal and the report's streams, shared by the workers. Lines come
// out whole and in the order of the projects: those of the first project
// not yet finished as they come, those of later projects held until every
// project before them is finished. The progress line sums the running
// projects' progress.
class TConsole {
 public:
  TConsole(std::FILE* err, bool progress, size_t projects, unsigned jobs)
      : progress_(err, progress),
        held_(projects),
        finished_(projects, false),
        steps_(projects),
        jobs_(jobs) {}

  bool ShowsProgress() const { return progress_.Shown(); }

  void Write(size_t k, const TLine& line) {
    std::lock_guard guard(lock_);
    if (k == next_) {
      progress_.Clear();
      std::fputs(line.text.c_str(), line.stream);
    } else {
      held_[k].push_back(line);
    }
  }

  // Project k has written its last line (or never ran).
  void Finished(size_t k) {
    std::lock_guard guard(lock_);
    finished_[k] = true;
    if (steps_[k]) {
      steps_[k].reset();
      --running_;
    }
    ++done_;
    while (next_ < finished_.size() && finished_[next_]) {
      ++next_;
      if (next_ < held_.size() && !held_[next_].empty()) {
        progress_.Clear();
        for (const TLine& line : held_[next_]) std::fputs(line.text.c_str(), line.stream);
        held_[next_].clear();
        held_[next_].shrink_to_fit();
      }
    }
    if (next_ == finished_.size()) progress_.Clear();
  }

  // Project k (table `table`) is at `step`, `percent` done.
  void Progress(size_t k, const std::string& table, const std::string& step, int percent) {
    std::lock_guard guard(lock_);
    if (!steps_[k]) ++running_;
    steps_[k] = TStep{table, step, std::clamp(percent, 0, 100)};
    const size_t total = finished_.size();
    if (jobs_ == 1) {
      progress_.Show("project " + std::to_string(k + 1) + " of " + std::to_string(total) + "  " +
                         table + ": " + step,
                     percent);
      return;
    }
    // Every project counts alike: the finished ones whole, the running
    // ones as far as they are.
    uint64_t sum = uint64_t{100} * done_;
    std::string phase = std::to_string(done_) + " of " + std::to_string(total) + " projects done";
    for (size_t j = next_; j < total && running_ > 0; ++j) {
      if (!steps_[j]) continue;
      sum += static_cast<uint64_t>(steps_[j]->percent);
      phase += "  " + steps_[j]->table + ": " + steps_[j]->step;
    }
    progress_.Show(phase, static_cast<int>(sum / std::max<size_t>(total, 1)));
  }

  // Takes the progress line away for a question on the terminal.
  void ClearProgress() {
    std::lock_guard guard(lock_);
    progress_.Clear();
  }

 private:
  struct TStep {
    std::string table;
    std::string step;
    int percent = 0;
  };

  std::mutex lock_;
  cli::TProgressLine progress_;
  std::vector<std::vector<TLine>> held_;
  std::vector<bool> finished_;
  std::vector<std::optional<TStep>> steps_;
  size_t next_ = 0;
  size_t done_ = 0;
  size_t running_ = 0;
  unsigned jobs_;
};

// The passwords typed in answer to a prompt, offered to every worker's
// session; one prompt at a time.
class TPrompts {
 public:
  // For `session`, which has seen the first `*seen` typed passwords: adds
  // those typed since, or else asks for one more for `table`. True when the
  // session has a password to try that it did not have.
  bool Answer(TQUIRAMSession& session, size_t* seen, const std::string& table, TConsole& console,
              TPasswordState& passwords) {
    std::lock_guard guard(lock_);
    if (*seen == typed_.size()) {
      console.ClearProgress();
      const std::string password = PromptPassword(table);
      if (password.empty()) return false;
      typed_.push_back(password);
    }
    for (; *seen < typed_.size(); ++*seen) session.AddPassword(typed_[*seen]);
    passwords.given = true;
    return true;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> typed_;
};

// What the workers share.
struct TBatch {
  const TOptions& options;
  const std::vector<std::string>& projects;
  std::FILE* out;
  std::FILE* err;
  TSchedule schedule;
  TConsole console;
  TPrompts prompts;
  TPasswordState passwords;
  std::vector<std::optional<TProjectReport>> reports;
  std::atomic<bool> failed = false;
  // Session components are named and freed under this lock, while no
  // worker converts: finding a session by its name reads the others'.
  std::mutex sessions_lock;
  std::latch sessions_made;
  std::latch work_done;
};

// Converts or checks project k through `session`.
TProjectReport RunProject(TBatch& batch, size_t k, TQUIRAMSession& session,
                          std::string& current_table) {
  const TOptions& options = batch.options;
  const std::string& path = batch.projects[k];
  TProjectReport report;
  report.project = path;
  const converter::TProject project(path);
  report.table = project.TableName();
  current_table = report.table;
  const auto start = platform::MonotonicNow();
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
        report.result = report.would_convert ? TProjectResult::kWouldBeConverted
                                             : TProjectResult::kWouldBeStamped;
        report.message = report.would_convert
                             ? "would be converted"
                             : "would be stamped: the table is at the current version already; "
                               "TableVersion would be stamped \"2.0\" and every backup kept";
        if (check.index_missing && report.would_convert)
          report.warnings.push_back(
              "the index file is missing: only the default primary index would be made");
      } else {
        TQUIRAMTable table;
        table.SetSessionName(session.SessionName());
        if (batch.console.ShowsProgress()) {
          table.OnUpgradeProgress = [&](TComponent&, const std::string& step, uint16_t percent) {
            batch.console.Progress(k, report.table, step, percent);
          };
        }
        if (options.verbose && !options.json) {
          table.OnUpgradeLog = [&](TComponent&, const std::string& message) {
            batch.console.Write(k, {batch.out, "  " + report.table + ": " + message + "\n"});
          };
        }
        const converter::TConversion conversion = converter::ConvertProjectFully(project, table);
        table.OnUpgradeProgress = nullptr;
        table.OnUpgradeLog = nullptr;
        Converted(report, conversion);
      }
    }
  } catch (const std::exception& error) {
    Fail(report, error, project, batch.passwords);
  }
  report.seconds = std::chrono::duration<double>(platform::MonotonicNow() - start).count();
  return report;
}

// The session of worker `id`, made on the worker's thread.
std::unique_ptr<TQUIRAMSession> MakeSession(TBatch& batch, unsigned id, size_t* seen,
                                            std::string* current_table) {
  auto session = std::make_unique<TQUIRAMSession>();
  session->SetSessionName("brannoch-convert job " + std::to_string(id + 1));
  // One project after another: no directory stays open after its project.
  session->SetKeepConnections(false);
  session->SetActive(true);
  for (const std::string& password : batch.options.passwords) {
    if (password.empty()) continue;
    session->AddPassword(password);
    batch.passwords.given = true;
  }
  if (batch.options.prompt) {
    session->OnPassword = [&batch, seen, current_table](TQUIRAMSession& sender, bool& again) {
      again = batch.prompts.Answer(sender, seen, *current_table, batch.console, batch.passwords);
    };
  }
  return session;
}

void Work(TBatch& batch, unsigned id) {
  size_t seen = 0;
  std::string current_table;
  std::unique_ptr<TQUIRAMSession> session;
  std::exception_ptr no_session;
  {
    std::lock_guard guard(batch.sessions_lock);
    try {
      session = MakeSession(batch, id, &seen, &current_table);
    } catch (...) {
      session.reset();
      no_session = std::current_exception();
    }
  }
  batch.sessions_made.arrive_and_wait();
  while (const std::optional<size_t> k = batch.schedule.Next()) {
    TProjectReport report;
    if (session) {
      report = RunProject(batch, *k, *session, current_table);
    } else {
      report.project = batch.projects[*k];
      try {
        std::rethrow_exception(no_session);
      } catch (const std::exception& error) {
        Fail(report, error, converter::TProject(report.project), batch.passwords);
      }
    }
    if (!batch.options.json)
      if (const std::optional<TLine> line =
              LineOf(report, batch.options.check, batch.out, batch.err, batch.options.quiet))
        batch.console.Write(*k, *line);
    const bool failed = report.result == TProjectResult::kFailed;
    batch.reports[*k] = std::move(report);
    batch.schedule.Finished(*k);
    batch.console.Finished(*k);
    if (failed) {
      batch.failed = true;
      if (batch.options.stop_on_error) batch.schedule.Stop();
    }
  }
  batch.work_done.arrive_and_wait();
  std::lock_guard guard(batch.sessions_lock);
  session.reset();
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

unsigned AvailableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

int RunBatch(const TOptions& options, const std::vector<std::string>& projects, std::FILE* out,
             std::FILE* err) {
  // The engine and the default session are started here, before any
  // worker: every session a worker activates activates them too.
  DefaultSession().SetActive(true);
  const unsigned workers =
      static_cast<unsigned>(std::min<size_t>(std::max(options.jobs, 1u), projects.size()));
  TBatch batch{.options = options,
               .projects = projects,
               .out = out,
               .err = err,
               .schedule = TSchedule(projects),
               .console = TConsole(err, options.progress && !options.quiet, projects.size(),
                                   std::max(options.jobs, 1u)),
               .prompts = {},
               .passwords = {},
               .reports = std::vector<std::optional<TProjectReport>>(projects.size()),
               .failed = false,
               .sessions_lock = {},
               .sessions_made = std::latch(workers),
               .work_done = std::latch(workers)};
  {
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    unsigned started = 0;
    try {
      for (; started < workers; ++started) threads.emplace_back(Work, std::ref(batch), started);
    } catch (const std::system_error&) {
      // Fewer threads than asked for: the missing workers are counted off,
      // and without any thread this one does the work.
      for (unsigned id = std::max(started, 1u); id < workers; ++id) {
        batch.sessions_made.count_down();
        batch.work_done.count_down();
      }
      if (started == 0) Work(batch, 0);
    }
  }
  // Projects that never started (after a failure, with stop_on_error) say
  // nothing.
  for (size_t k = 0; k < projects.size(); ++k)
    if (!batch.reports[k]) batch.console.Finished(k);
  if (options.json) {
    nlohmann::json array = nlohmann::json::array();
    for (const std::optional<TProjectReport>& r : batch.reports)
      if (r) array.push_back(ToJson(*r, options.check));
    std::fprintf(out, "%s\n", array.dump(2).c_str());
  }
  std::fflush(out);
  std::fflush(err);
  return batch.failed ? 1 : 0;
}

}  // namespace quiram::brannoch
