#include "tools/brannoch_convert/batch.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <latch>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <thread>

#include "components/quiram_session.h"
#include "components/quiram_table.h"
#include "converter/conversion.h"
#include "engine/data_engine.h"
#include "support/platform_thread.h"
#include "support/stop_request.h"
#include "tools/brannoch_convert/console.h"
#include "tools/brannoch_convert/password_prompt.h"
#include "tools/brannoch_convert/schedule.h"
#include "tools/common/json_report.h"
#include "tools/common/stop_signals.h"

namespace quiram::brannoch {

namespace {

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

// What a worker's session knows of the project in hand.
struct TWorkerState {
  size_t seen = 0;  // typed passwords added to the session
  std::string current_table;
  // --check without a terminal: a password would have been asked for.
  bool would_ask = false;
};

// Converts or checks project k through `session`.
TProjectReport RunProject(TBatch& batch, size_t k, TQUIRAMSession& session, TWorkerState& state) {
  std::string& current_table = state.current_table;
  state.would_ask = false;
  const TOptions& options = batch.options;
  const std::string& path = batch.projects[k];
  TProjectReport report;
  report.project = path;
  const converter::TProject project(path);
  report.table = project.TableName();
  current_table = report.table;
  const auto start = platform::MonotonicNow();
  try {
    // The conversion's own plan comes first, so that --check answers what
    // the conversion would, and a conversion that cannot succeed fails
    // before it writes anything.
    converter::TConvertOptions convert{
        .dry_run = options.check,
        .count_records = true,
        .planned = [&](const converter::TConversion& plan) { Planned(report, plan); }};
    TQUIRAMTable table;
    table.SetSessionName(session.SessionName());
    if (batch.console.ShowsProgress() || cli::StopHookSet()) {
      table.OnUpgradeProgress = [&](TComponent&, const std::string& step, uint16_t percent) {
        cli::StopHookProgress(step, percent);
        if (batch.console.ShowsProgress()) batch.console.Progress(k, report.table, step, percent);
      };
    }
    if (options.verbose && !options.json) {
      table.OnUpgradeLog = [&](TComponent&, const std::string& message) {
        batch.console.Write(k, {batch.out, "  " + report.table + ": " + message + "\n"});
      };
    }
    convert.table = &table;
    const converter::TConversion conversion = converter::Convert(project, session, convert);
    table.OnUpgradeProgress = nullptr;
    table.OnUpgradeLog = nullptr;
    report.table_version = conversion.table_version;
    if (conversion.outcome == converter::TConvertOutcome::kNotConvertible)
      NotConverted(report);
    else if (options.check)
      WouldConvert(report, conversion);
    else
      Converted(report, conversion);
  } catch (const TStopRequested& stop) {
    Stopped(report, stop.signal);
  } catch (const std::exception& error) {
    Fail(report, error, project, batch.passwords.given);
    if (state.would_ask) report.message += "; would ask for the password on a terminal";
  }
  report.seconds = std::chrono::duration<double>(platform::MonotonicNow() - start).count();
  return report;
}

// The session of worker `id`, made on the worker's thread.
std::unique_ptr<TQUIRAMSession> MakeSession(TBatch& batch, unsigned id, TWorkerState* state) {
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
    session->OnPassword = [&batch, state](TQUIRAMSession& sender, bool& again) {
      again = batch.prompts.Answer(sender, &state->seen, state->current_table, batch.console,
                                   batch.passwords);
    };
  } else if (batch.options.check) {
    // No terminal to ask on: the check says that a run on one would ask.
    session->OnPassword = [state](TQUIRAMSession&, bool& again) {
      state->would_ask = true;
      again = false;
    };
  }
  return session;
}

void Work(TBatch& batch, unsigned id) {
  TWorkerState state;
  std::unique_ptr<TQUIRAMSession> session;
  std::exception_ptr no_session;
  {
    std::lock_guard guard(batch.sessions_lock);
    try {
      session = MakeSession(batch, id, &state);
    } catch (...) {
      session.reset();
      no_session = std::current_exception();
    }
  }
  batch.sessions_made.arrive_and_wait();
  for (;;) {
    // After a stop no project starts.
    if (StopRequested()) batch.schedule.Stop();
    const std::optional<size_t> k = batch.schedule.Next();
    if (!k) break;
    TProjectReport report;
    if (session) {
      report = RunProject(batch, *k, *session, state);
    } else {
      report.project = batch.projects[*k];
      try {
        std::rethrow_exception(no_session);
      } catch (const std::exception& error) {
        Fail(report, error, converter::TProject(report.project), batch.passwords.given);
      }
    }
    if (!batch.options.json)
      if (const std::optional<TLine> line =
              LineOf(report, batch.options.check, batch.out, batch.err, batch.options.quiet))
        batch.console.Write(*k, *line);
    const bool failed = report.result == TProjectResult::kFailed;
    batch.reports[*k] = std::move(report);
    if (StopRequested()) batch.schedule.Stop();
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
  int write_error = batch.console.WriteError();
  if (options.json) {
    nlohmann::json array = nlohmann::json::array();
    for (const std::optional<TProjectReport>& r : batch.reports)
      if (r) array.push_back(ToJson(*r, options.check));
    errno = 0;
    if ((std::fprintf(out, "%s\n", cli::JsonText(array, 2).c_str()) < 0 || std::fflush(out) != 0) &&
        write_error == 0)
      write_error = errno != 0 ? errno : EIO;
  }
  if (const int signal = StopSignal(); signal != 0) {
    // What the run did and what it left.
    size_t done = 0;
    size_t stopped = 0;
    for (const std::optional<TProjectReport>& r : batch.reports)
      if (r) ++(r->result == TProjectResult::kStopped ? stopped : done);
    std::fflush(out);
    std::fprintf(err,
                 "brannoch-convert: stopped by %s: %zu of %zu projects done, %zu left as they "
                 "were, %zu not started\n",
                 cli::SignalName(signal).c_str(), done, projects.size(), stopped,
                 projects.size() - done - stopped);
  }
  errno = 0;
  if (std::fflush(out) != 0 && write_error == 0) write_error = errno != 0 ? errno : EIO;
  if (write_error == 0 && std::ferror(out)) write_error = EIO;
  std::fflush(err);
  if (write_error != 0) {
    // The work is done as reported on the projects' files; the report is
    // not, which a script must learn.
    std::fprintf(err, "brannoch-convert: the report could not be written: %s\n",
                 std::strerror(write_error));
    std::fflush(err);
    return 1;
  }
  if (StopRequested()) return cli::StopExitCode();
  return batch.failed ? 1 : 0;
}

}  // namespace quiram::brannoch
