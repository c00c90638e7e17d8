/*
 * Runs the engine's verification or repair of one table for the verify and repair commands and
 * reports the result as log lines, a lost-and-found line or one JSON object, with 0 or
 * kExitFindings as the exit code. RegisterVerifyRepairCommands adds both subcommands, and each
 * one's callback calls RunVerifyRepair. RunVerifyRepair opens a session and calls RunOnce, which
 * routes the cursor's log and progress callbacks into a TOutcome. When a repair leaves the table
 * unsound, RunVerifyRepair calls RunOnce again in verify-only mode, so that the verdict describes
 * the repaired table. A repair stopped by a signal returns the stop exit code instead of the
 * command's code.
 */
#include "tools/quiramtool/verify_repair.h"

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <vector>

#include "engine/data_engine.h"
#include "engine/directory.h"
#include "maintenance/verify_repair.h"
#include "storage/data_file.h"
#include "support/platform_thread.h"
#include "support/stop_request.h"
#include "table/cursor.h"
#include "table/data_table.h"
#include "tools/common/json_report.h"
#include "tools/common/progress_line.h"
#include "tools/common/stop_signals.h"

namespace quiram::tool {

namespace {

// What one TVerifyRepair run leaves behind: result is its verdict, and log holds every log line in
// the order it came.
struct TOutcome {
  bool result = false;
  std::vector<std::string> log;
  // The findings among the log lines (and, repairing, what was done).
  std::vector<std::string> findings;
  // What a repair saved to the table's lost-and-found file.
  uint64_t lost_items = 0;
  // The lost-and-found file's full path, as the engine reports it.
  std::string lost_file;
  uint32_t rows_removed = 0;
};

// The callbacks capture outcome, line and progress by reference, so they are valid only while this
// function runs. The log callback records each line even when line is empty, so JSON output still
// gets the whole log.
TOutcome RunOnce(TDataDirectory& directory, const std::string& table, bool verify_only,
                 bool force_index_rebuild, const std::function<void(const std::string&)>& line,
                 cli::TProgressLine& progress) {
  TOutcome outcome;
  TDataCursor cursor(directory, table, true);
  cursor.SetLogCallback(
      [&](void*, const std::string& text) {
        outcome.log.push_back(text);
        if (line) {
          // Clears the progress line before printing, so a log line is not drawn over it on the
          // terminal.
          progress.Clear();
          line(text);
        }
      },
      nullptr);
  cursor.SetProgressCallback(
      [&](void*, const std::string& step, int p) {
        // The stop-signal hook sees each progress step as well as the progress line.
        cli::StopHookProgress(step, p);
        progress.Show(step, p);
      },
      nullptr);
  TVerifyRepair run(cursor, {.verify_only = verify_only,
                             .log_wanted = true,
                             .progress_wanted = true,
                             .force_index_rebuild = force_index_rebuild});
  outcome.result = run.Run();
  outcome.findings = run.Findings();
  outcome.lost_items = run.LostItems();
  outcome.lost_file = run.LostFile();
  outcome.rows_removed = run.RemovedRecords();
  // Leaves stderr on a clean line for whatever is printed next.
  progress.Clear();
  return outcome;
}

// The header's count of active records.
int64_t RecordCountOf(TDataDirectory& directory, const std::string& table) {
  // Opens the table in maintenance mode and reads the header's count. Because it is called after
  // the run, the count is the one the repair left.
  TDataCursor cursor(directory, table, true);
  cursor.SetMaintenanceOpen(true);
  cursor.Open();
  const int64_t count = cursor.Table()->DataFile().RecordCount();
  cursor.Close();
  return count;
}

}  // namespace

// Uses the text after the last '/' as the name, or the whole path when there is none. For example,
// items 2, "/d/t.lost" and rows_removed 1 give "1 row removed, saved to t.lost" and then "2 items
// saved to t.lost" on a second line.
std::string LostLine(uint64_t items, const std::string& file, uint32_t rows_removed) {
  const size_t slash = file.find_last_of('/');
  const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
  std::string text;
  if (rows_removed > 0)
    text = std::to_string(rows_removed) + (rows_removed == 1 ? " row" : " rows") +
           " removed, saved to " + name + "\n";
  return text + std::to_string(items) + (items == 1 ? " item" : " items") + " saved to " + name;
}

int RunVerifyRepair(const TTableArgs& args, const TVerifyRepairOptions& options,
                    std::ostream& out) {
  // Taken before the session opens, so "seconds" also counts the time spent opening.
  const auto started = platform::MonotonicNow();
  // A repair mends in its caches and writes them on closing: stopped, it
  // runs to its end first (tools/common/stop_signals.h).
  if (options.repair) cli::InstallStopHandlers("quiramtool");
  const int rc = RunReportingFailure(args, [&] {
    TToolSession session(args);
    // Read before the run, because a repair creates the missing index file; the warning is given
    // only afterwards.
    const bool index_file_missing = session.IndexFileMissing();
    if (!options.repair) session.RequireIndexFile();
    cli::TProgressLine progress(stderr, options.progress);
    // Left empty for --json or --quiet: log lines are still collected, just not printed.
    std::function<void(const std::string&)> print;
    if (!options.as_json && !options.quiet) {
      print = [&](const std::string& text) { out << text << '\n' << std::flush; };
    }
    const TOutcome run = RunOnce(session.Directory(), session.Table(), !options.repair,
                                 options.force_index_rebuild, print, progress);
    if (index_file_missing) session.WarnIndexFileRecreated();
    bool sound = run.result;
    // A stopped repair skips the second check and keeps the first run's verdict.
    if (options.repair && !sound && !StopRequested()) {
      // What the repair could not mend shows in a verification of the
      // repaired table.
      sound = RunOnce(session.Directory(), session.Table(), true, false, nullptr, progress).result;
    }
    // Printed even with --quiet, but never with --json, whose stdout holds only the object.
    if (!options.as_json && run.lost_items > 0)
      out << LostLine(run.lost_items, run.lost_file, run.rows_removed) << '\n';
    if (options.as_json) {
      const std::chrono::duration<double> seconds = platform::MonotonicNow() - started;
      nlohmann::json object = {{"table", args.table},
                               {"operation", options.repair ? "repair" : "verify"},
                               {"sound", sound},
                               {"findings", run.findings},
                               {"log", run.log},
                               {"records", RecordCountOf(session.Directory(), session.Table())},
                               {"seconds", seconds.count()}};
      if (options.repair) {
        object["rows_removed"] = run.rows_removed;
        object["lost_items"] = run.lost_items;
        object["lost_file"] =
            run.lost_items > 0 ? nlohmann::json(run.lost_file) : nlohmann::json(nullptr);
      }
      out << cli::JsonText(object) << '\n';
    }
    CheckOutput(out);
    // The exit code follows sound, which after a repair comes from the second verification when
    // one ran.
    return sound ? kExitSuccess : kExitFindings;
  });
  if (const int signal = StopSignal(); signal != 0 && options.repair) {
    std::cerr << "quiramtool: stopped by " << cli::SignalName(signal);
    // Only when the lambda did not end in kExitFailure does the message say that the repair had
    // finished.
    if (rc != kExitFailure)
      std::cerr << " after the repair of the table '" << args.table << "' had finished";
    std::cerr << "\n";
    return cli::StopExitCode();
  }
  return rc;
}

void RegisterVerifyRepairCommands(CLI::App& app, TCommandList& commands) {
  // Registers verify first, then repair. Each command gets its own options object, shared between
  // the parser's flags and the callback.
  for (const bool repair : {false, true}) {
    CLI::App* command =
        repair ? app.add_subcommand("repair", "Repair a table (exit 3 when findings remain)")
               : app.add_subcommand("verify", "Verify a table (exit 3 when anything is found)");
    auto table = AddTableArguments(command);
    auto options = std::make_shared<TVerifyRepairOptions>();
    options->repair = repair;
    command->add_flag("--json", options->as_json, "Write one JSON object at the end");
    command->add_flag("--quiet,-q", options->quiet,
                      repair ? "No log lines: only what the repair removed, and errors"
                             : "No log lines: the exit code tells (errors are still said)");
    if (repair) {
      command->add_flag("--force-index-rebuild", options->force_index_rebuild,
                        "Rebuild every index whatever the checks find");
      AddSyncOption(command, *table);
    }
    commands.push_back({command, [=] {
                          // Works on a copy, so progress is derived per call without changing the
                          // parsed options.
                          TVerifyRepairOptions chosen = *options;
                          chosen.progress = !chosen.as_json && !chosen.quiet;
                          return RunVerifyRepair(table->Args(), chosen, std::cout);
                        }});
  }
}

}  // namespace quiram::tool
