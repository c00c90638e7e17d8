/*
 * Runs the upgrade subcommand. RegisterUpgradeCommand binds the --json and --quiet flags to
 * RunUpgrade. RunUpgrade installs the stop handlers and calls RunUpgradeReporting. That function
 * registers the passwords on the shared default session and hands a TQUIRAMTable with log and
 * progress callbacks to converter::Convert. It then reports the TUpgradeResult either as one JSON
 * object or as log lines plus a lost-items line. A TStopRequested thrown out of the upgrade means
 * the table was left as it was. A stop signal seen only after the call returned means the upgrade
 * ran to its end; both cases exit with the stop exit code.
 */
#include "tools/quiramtool/upgrade.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "components/component_layer.h"
#include "components/quiram_session.h"
#include "components/quiram_table.h"
#include "converter/conversion.h"
#include "engine/data_engine.h"
#include "engine/directory.h"
#include "engine/session.h"
#include "maintenance/upgrade_result.h"
#include "storage/data_file_format.h"
#include "support/platform_thread.h"
#include "support/stop_request.h"
#include "tools/common/json_report.h"
#include "tools/common/progress_line.h"
#include "tools/common/stop_signals.h"
#include "tools/quiramtool/tool_error.h"
#include "tools/quiramtool/verify_repair.h"

namespace quiram::tool {

namespace {

namespace fs = std::filesystem;

// The caller takes start before the stop handlers are installed, so the JSON "seconds" covers the
// whole command. The body runs inside RunReportingFailure and returns kExitSuccess only after the
// report is written.
int RunUpgradeReporting(const TTableArgs& args, bool as_json, bool quiet, std::ostream& out,
                        std::chrono::steady_clock::time_point start) {
  return RunReportingFailure(args, [&] {
    // The upgrade goes through the table component, as the converter's does.
    const std::string table = ResolveTableName(args.table);
    // As a path, so that the table component does not take a bare directory
    // name for the name of a database.
    const std::string directory = fs::absolute(args.directory).string();

    // The passwords go onto the same session object that Convert receives below, so the upgrade
    // sees them.
    TQUIRAMSession& session = DefaultSession();
    session.SetActive(true);
    for (const std::string& password : AllPasswords(args)) session.AddPassword(password);

    // Every log message is collected here, even in JSON or quiet mode, because the JSON report
    // carries them as "log".
    std::vector<std::string> log;
    // The bar is drawn only in text mode without --quiet, so in JSON mode stdout holds nothing but
    // the object.
    cli::TProgressLine progress(stderr, !as_json && !quiet);
    TQUIRAMTable component;
    // The bar is cleared before each message so a log line never lands on top of a half-drawn bar.
    component.OnUpgradeLog = [&](TComponent&, const std::string& message) {
      progress.Clear();
      log.push_back(message);
      if (!as_json && !quiet) out << message << '\n' << std::flush;
    };
    // The progress callback is installed only when the bar is drawn or a stop hook is set;
    // otherwise the upgrade runs without per-step progress calls.
    if (progress.Shown() || cli::StopHookSet()) {
      component.OnUpgradeProgress = [&](TComponent&, const std::string& message, uint16_t percent) {
        cli::StopHookProgress(message, percent);
        progress.Show(message, percent);
      };
    }
    // The converter's door, without a settings file: the project stands
    // for the table NAME in the directory, and no backup is deleted.
    const converter::TProject project((fs::path(directory) / (table + ".brx")).string());
    // Passing &component makes the converter upgrade through this component, so the two callbacks
    // above fire during the run.
    const converter::TConversion conversion = converter::Convert(
        project, session, {.use_settings = false, .delete_backups = false, .table = &component});
    // Both callbacks capture log, progress and out by reference, so they are cleared before the
    // report is built from log.
    component.OnUpgradeLog = nullptr;
    component.OnUpgradeProgress = nullptr;
    progress.Clear();
    const TUpgradeResult& result = conversion.upgrade;
    // A table newer than this engine fails the command with exit code 1, even though Convert
    // returned normally.
    if (result.from_version > kCurrentTableVersion)
      throw TToolError("the table '" + table + "' is of a table version this engine does not know");
    if (as_json) {
      const double seconds =
          std::chrono::duration<double>(platform::MonotonicNow() - start).count();
      nlohmann::ordered_json report;
      report["table"] = table;
      report["from_version"] = TDataEngine::VersionName(result.from_version);
      report["to_version"] = TDataEngine::VersionName(kCurrentTableVersion);
      report["upgraded"] = result.converted;
      report["records"] = result.records;
      report["blob_blocks"] = result.blob_blocks;
      report["rows_removed"] = result.rows_removed;
      report["lost_items"] = result.lost_items;
      // "lost_file" is JSON null rather than an empty string when the final repair saved nothing.
      if (result.lost_file.empty())
        report["lost_file"] = nullptr;
      else
        report["lost_file"] = result.lost_file;
      report["removed_temporaries"] = result.removed_temporaries;
      report["log"] = log;
      report["seconds"] = seconds;
      out << cli::JsonText(report) << '\n';
    } else if (result.lost_items > 0) {
      out << LostLine(result.lost_items, result.lost_file, result.rows_removed) << '\n';
    }
    return kExitSuccess;
  });
}

}  // namespace

int RunUpgrade(const TTableArgs& args, bool as_json, std::ostream& out, bool quiet) {
  const auto start = platform::MonotonicNow();
  // Stopped, the upgrade is undone at its next safe point, or finished when
  // only its last steps are left (tools/common/stop_signals.h).
  cli::InstallStopHandlers("quiramtool");
  // rc stays kExitFailure only when the body did not finish, which the stop message below uses to
  // tell whether the upgrade had finished.
  int rc = kExitFailure;
  try {
    rc = RunUpgradeReporting(args, as_json, quiet, out, start);
  } catch (const TStopRequested& stop) {
    std::cerr << "quiramtool: stopped by " << cli::SignalName(stop.signal)
              << " before the upgrade of the table '" << args.table
              << "' was done; the table is as it was\n";
    return cli::StopExitCode();
  }
  // A signal caught after RunUpgradeReporting returned did not undo anything, so the message names
  // it and says the upgrade had finished when rc shows success.
  if (const int signal = StopSignal(); signal != 0) {
    std::cerr << "quiramtool: stopped by " << cli::SignalName(signal);
    if (rc != kExitFailure)
      std::cerr << " after the upgrade of the table '" << args.table << "' had finished";
    std::cerr << "\n";
    return cli::StopExitCode();
  }
  return rc;
}

// The flags live in shared_ptrs so that the bools CLI11 writes during parsing outlive this
// function. The closure stored in commands reads them later.
void RegisterUpgradeCommand(CLI::App& app, TCommandList& commands) {
  CLI::App* upgrade =
      app.add_subcommand("upgrade", "Upgrade a table of an earlier version to the current one");
  auto table = AddTableArguments(upgrade);
  auto as_json = std::make_shared<bool>(false);
  upgrade->add_flag("--json", *as_json, "Write the outcome as JSON");
  auto quiet = std::make_shared<bool>(false);
  upgrade->add_flag("--quiet,-q", *quiet,
                    "No log lines: only what the final repair removed, and errors");
  commands.push_back({upgrade, [table, as_json, quiet] {
                        return RunUpgrade(table->Args(), *as_json, std::cout, *quiet);
                      }});
}

}  // namespace quiram::tool
