#include "converter/conversion.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "components/quiram_session.h"
#include "components/quiram_table.h"
#include "converter/file_util.h"
#include "converter/ini_file.h"
#include "engine/data_engine.h"
#include "engine/engine_error.h"
#include "engine/file_registry.h"
#include "engine/lock_file.h"
#include "maintenance/file_owner.h"
#include "maintenance/upgrade_plan.h"
#include "support/charcase.h"
#include "support/platform_file.h"

namespace quiram::converter {

namespace {

// Keeps a session's private directory on a project's directory while it
// lives and gives the earlier value back on every path.
class TPrivateDirectoryScope {
 public:
  TPrivateDirectoryScope(TQUIRAMSession& session, const std::string& directory)
      : session_(session), saved_(session.PrivateDir()) {
    // With its separator, so that the engine's trimming keeps a name that
    // ends in a blank.
    std::string with_separator = directory;
    if (with_separator.back() != '/') with_separator.push_back('/');
    // A cut name would send the temporary files elsewhere: such a directory
    // leaves the private directory as it was.
    if (with_separator.size() <= kMaxPrivateDirectory) session_.SetPrivateDir(with_separator);
  }
  ~TPrivateDirectoryScope() { session_.SetPrivateDir(saved_); }
  TPrivateDirectoryScope(const TPrivateDirectoryScope&) = delete;
  TPrivateDirectoryScope& operator=(const TPrivateDirectoryScope&) = delete;

 private:
  TQUIRAMSession& session_;
  std::string saved_;
};

// The directory's lock file, when the conversion makes it, goes to the
// table's owner, also when the conversion fails.
class TLockFileOwnerScope {
 public:
  TLockFileOwnerScope(const TProject& project, const TTableOwner& owner)
      : name_(project.Directory() + (project.Directory().back() == '/' ? "" : "/") + kLockFileName),
        existed_(platform::StatPath(platform::ResolveExistingName(name_)).exists),
        owner_(owner) {}
  ~TLockFileOwnerScope() {
    if (!existed_) GiveFileTo(name_, owner_);
  }
  TLockFileOwnerScope(const TLockFileOwnerScope&) = delete;
  TLockFileOwnerScope& operator=(const TLockFileOwnerScope&) = delete;

 private:
  std::string name_;
  bool existed_;
  TTableOwner owner_;
};

// The data file of the project's table as the table component names it
// (DatabaseName the directory, TableName NAME.dat).
std::string DataFileName(const TProject& project) {
  const TDataEngine& engine = Engine();
  std::string name = project.Directory();
  if (name.back() != '/') name.push_back('/');
  return TDataEngine::ReplaceExtension(name + project.TableName(), engine.DataExtension(),
                                       engine.DataExtension());
}

bool HasExtension(const std::string& name, const std::string& extension) {
  return name.size() >= extension.size() &&
         SameTextNoCase(std::string_view(name).substr(name.size() - extension.size()), extension);
}

bool FileThere(const std::string& name) {
  const platform::PathInfo info = platform::StatPath(name);
  return info.exists && !info.directory;
}

// The directory takes a new file: one is made under a name nobody uses and
// removed again. False when the disk has no room for it.
bool ProbeDirectory(const TProject& project) {
  std::string directory = project.Directory();
  if (directory.back() != '/') directory.push_back('/');
  const std::string probe = MakeTempFileName(directory, ".tmp", false);
  const int fd = platform::CreateAlways(probe);
  if (fd >= 0) {
    platform::RemoveHeldFile(probe);
    platform::CloseDescriptor(fd);
    return true;
  }
  const int error = -fd;
  if (error == EACCES || error == EPERM || error == EROFS)
    throw EConversionError(EConversionError::TKind::kReadOnlyDirectory,
                           "the directory " + project.Directory() +
                               " is read-only: the conversion cannot write its new files there");
  if (error == ENOSPC || error == EDQUOT) return false;
  errno = error;
  Engine().RaiseError(TDataEngine::OSErrorToEngineCode(error), {.table = probe});
}

}  // namespace

std::string FormatBytes(uint64_t bytes) {
  char text[32];
  if (bytes >= (uint64_t{1} << 30))
    std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (uint64_t{1} << 30));
  else if (bytes >= (uint64_t{1} << 20))
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (uint64_t{1} << 20));
  else if (bytes >= (uint64_t{1} << 10))
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / (uint64_t{1} << 10));
  else
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  return text;
}

std::string NotEnoughSpaceText(const std::string& directory, uint64_t needs, uint64_t has) {
  return "not enough disk space in " + directory + " (needs " + FormatBytes(needs) + ", has " +
         FormatBytes(has) + ")";
}

bool IsDiskFull(const std::exception& error) {
  const auto* engine = dynamic_cast<const EQUIRAMEngineError*>(&error);
  return engine != nullptr && (engine->OSErrorCode == ENOSPC || engine->OSErrorCode == EDQUOT);
}

std::string ReadTableVersion(const std::string& settings_path) {
  return TIniFile(settings_path).ReadString(kProgramSection, kTableVersionKey, "");
}

void WriteTableVersion(const std::string& settings_path, std::string_view version) {
  TIniFile(settings_path).WriteString(kProgramSection, kTableVersionKey, version);
}

TConversion Convert(const TProject& project, TQUIRAMSession& session,
                    const TConvertOptions& options) {
  TConversion conversion;
  std::unique_ptr<TIniFile> settings;
  if (options.use_settings) {
    settings = std::make_unique<TIniFile>(project.SettingsFile());
    conversion.table_version = settings->ReadString(kProgramSection, kTableVersionKey, "");
    if (conversion.table_version != kConvertibleVersion) return conversion;
  }

  // The table component that will upgrade names the table first.
  if (!session.Active()) session.SetActive(true);
  const TDataEngine& engine = Engine();
  std::unique_ptr<TQUIRAMTable> own_table;
  TQUIRAMTable* table = options.table;
  if (table == nullptr && !options.dry_run) {
    own_table = std::make_unique<TQUIRAMTable>();
    own_table->SetSessionName(session.SessionName());
    table = own_table.get();
  }
  if (table != nullptr) {
    table->SetDatabaseName(project.Directory());
    table->SetTableName(project.TableName() + engine.DataExtension());
  }

  // The plan: the upgrade's own opening steps, writing nothing.
  const std::string data_name = DataFileName(project);
  const TUpgradePlan plan = PlanUpgrade({.session = session.Handle(),
                                         .data_file_name = data_name,
                                         .table = project.TableName(),
                                         .database = project.Directory()},
                                        {.dry_run = true, .count_records = options.count_records});
  conversion.version_read = plan.version_read;
  conversion.from_version = plan.from_version;
  conversion.records = plan.records;
  conversion.space_needed = plan.space_needed;
  conversion.space_available = plan.space_available;
  conversion.outcome =
      plan.WouldConvert() ? TConvertOutcome::kConverted : TConvertOutcome::kAlreadyCurrent;
  conversion.index_missing = plan.WouldConvert() && !plan.index.exists;
  if (options.planned) options.planned(conversion);
  plan.RaiseRefusal();
  if (plan.WouldConvert()) {
    if (!ProbeDirectory(project)) conversion.space_available = 0;
    if (conversion.space_available < conversion.space_needed)
      throw EConversionError(EConversionError::TKind::kDiskFull,
                             NotEnoughSpaceText(project.Directory(), conversion.space_needed,
                                                conversion.space_available));
  }
  // Backups the table has now, kept when the upgrade finds nothing to do
  // (the BLOB file's rebuild backup is none of the conversion's).
  for (const std::string& backup : plan.existing_backups)
    if (!HasExtension(backup, engine.BlobBackupExtension()))
      conversion.kept_backups.push_back(backup);
  if (options.dry_run) return conversion;

  const TTableOwner& owner = plan.owner;
  {
    const TLockFileOwnerScope lock_file(project, owner);
    const TPrivateDirectoryScope on_project(session, project.Directory());
    table->UpgradeTable();
  }
  conversion.upgrade = table->LastUpgradeResult();
  const TUpgradeResult& upgrade = conversion.upgrade;
  conversion.outcome =
      upgrade.converted ? TConvertOutcome::kConverted : TConvertOutcome::kAlreadyCurrent;
  if (!upgrade.converted) conversion.index_missing = false;

  if (settings) {
    settings->WriteString(kProgramSection, kTableVersionKey, kConvertedVersion);
    GiveFileTo(project.SettingsFile(), owner);
  }
  if (!upgrade.converted) return conversion;

  // The originals go only when this run made the table from them and its
  // repair found nothing to mend; the BLOB file's backup stays in any case.
  if (options.delete_backups && upgrade.repair_findings.empty() && upgrade.lost_items == 0) {
    for (const std::string& backup : upgrade.backups)
      if (!HasExtension(backup, engine.BlobUpgradeExtension())) DeleteFileByPath(backup);
    for (const std::string* extension :
         {&engine.IndexBackupExtension(), &engine.DataBackupExtension()})
      DeleteFileByPath(
          TDataEngine::ReplaceExtension(data_name, engine.DataExtension(), *extension));
  }
  conversion.kept_backups.clear();
  for (const std::string& backup : upgrade.backups)
    if (FileThere(backup)) conversion.kept_backups.push_back(backup);
  return conversion;
}

}  // namespace quiram::converter
