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
#include "engine/data_engine.h"
#include "engine/directory.h"
#include "engine/session.h"
#include "maintenance/upgrade_swap.h"
#include "storage/data_file_format.h"
#include "support/platform_file.h"
#include "table/cursor.h"
#include "tools/common/progress_line.h"
#include "tools/quiramtool/tool_error.h"

namespace quiram::tool {

namespace {

namespace fs = std::filesystem;

// The version byte of a table file, or -1 when it cannot be read.
int VersionByteOf(const std::string& path) {
  const std::string name = platform::ResolveExistingName(path);
  const int fd = platform::OpenExisting(name, /*read_only=*/true, /*exclusive=*/false);
  if (fd < 0) return -1;
  uint8_t bytes[kDhVersion + 1] = {};
  const int64_t n = platform::ReadAt(fd, bytes, sizeof bytes, 0);
  platform::CloseDescriptor(fd);
  return n == static_cast<int64_t>(sizeof bytes) ? bytes[kDhVersion] : -1;
}

// The leading number of a log line such as "12 records of T upgraded ...".
bool LeadingCount(const std::string& line, const std::string& after, uint64_t& count) {
  const size_t blank = line.find(' ');
  if (blank == std::string::npos || line.compare(blank, after.size(), after) != 0) return false;
  try {
    count = std::stoull(line.substr(0, blank));
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

int RunUpgrade(const TTableArgs& args, bool as_json, std::ostream& out) {
  const auto start = std::chrono::steady_clock::now();
  try {
    // The upgrade goes through the table component, as the converter's does.
    const std::string table = ResolveTableName(args.table);
    const TDataEngine& engine = Engine();
    // As a path, so that the table component does not take a bare directory
    // name for the name of a database.
    const std::string directory = fs::absolute(args.directory).string();
    const std::string data_name = (fs::path(directory) / (table + engine.DataExtension())).string();
    // After an upgrade that was cut off, the original data file is the backup.
    std::string original = data_name;
    const std::string marker =
        TDataEngine::ReplaceExtension(data_name, engine.DataExtension(), kUpgradeMarkerExtension);
    const std::string backup = TDataEngine::ReplaceExtension(data_name, engine.DataExtension(),
                                                             engine.DataUpgradeExtension());
    if (platform::StatPath(marker).exists && platform::StatPath(backup).exists) original = backup;
    const int from_version = VersionByteOf(original);

    TQUIRAMSession& session = DefaultSession();
    // New files are written beside the table, so the swaps are renames
    // within one directory.
    session.SetPrivateDir(directory);
    session.SetActive(true);
    if (args.password) session.AddPassword(*args.password);

    std::vector<std::string> log;
    uint64_t blob_blocks = 0;
    cli::TProgressLine progress(stderr, !as_json);
    TQUIRAMTable component;
    component.SetDatabaseName(directory);
    component.SetTableName(table + engine.DataExtension());
    component.OnUpgradeLog = [&](TComponent&, const std::string& message) {
      progress.Clear();
      log.push_back(message);
      LeadingCount(message, " BLOB blocks of ", blob_blocks);
      if (!as_json) out << message << '\n' << std::flush;
    };
    if (progress.Shown()) {
      component.OnUpgradeProgress = [&](TComponent&, const std::string& message, uint16_t percent) {
        progress.Show(message, percent);
      };
    }
    component.UpgradeTable();
    component.OnUpgradeLog = nullptr;
    component.OnUpgradeProgress = nullptr;
    progress.Clear();
    const int to_version = VersionByteOf(data_name);
    if (to_version != kDataFileVersion)
      throw TToolError("the table '" + table + "' is of a table version this engine does not know");

    component.SetReadOnly(true);
    component.Open();
    const uint64_t records = component.Cursor()->RecordCount();
    component.Close();
    if (as_json) {
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      nlohmann::ordered_json report;
      report["table"] = table;
      report["from_version"] = TDataEngine::VersionName(static_cast<uint8_t>(from_version));
      report["to_version"] = TDataEngine::VersionName(kDataFileVersion);
      report["upgraded"] = from_version >= 0 && from_version < kDataFileVersion;
      report["records"] = records;
      report["blob_blocks"] = blob_blocks;
      report["log"] = log;
      report["seconds"] = seconds;
      out << report.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
    }
    return 0;
  } catch (const std::exception& e) {
    return ReportFailure(e, &args);
  }
}

void RegisterUpgradeCommand(CLI::App& app, TCommandList& commands) {
  CLI::App* upgrade =
      app.add_subcommand("upgrade", "Upgrade a table of an earlier version to the current one");
  auto table = AddTableArguments(upgrade);
  auto as_json = std::make_shared<bool>(false);
  upgrade->add_flag("--json", *as_json, "Write the outcome as JSON");
  commands.push_back(
      {upgrade, [table, as_json] { return RunUpgrade(table->Args(), *as_json, std::cout); }});
}

}  // namespace quiram::tool
