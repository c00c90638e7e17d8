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
#include "engine/engine_file.h"
#include "engine/file_registry.h"
#include "engine/lock_file.h"
#include "engine/password.h"
#include "engine/session.h"
#include "maintenance/old_table_facts.h"
#include "maintenance/upgrade_checks.h"
#include "maintenance/upgrade_context.h"
#include "maintenance/upgrade_swap.h"
#include "storage/data_file_format.h"
#include "support/charcase.h"
#include "support/platform_file.h"

namespace quiram::converter {

namespace {

constexpr std::string_view kDataExtension = "dat";
constexpr std::string_view kIndexExtension = "idx";
constexpr std::string_view kBlobExtension = "blb";
// The backups of an upgrade, and the rebuild backups deleted with them.
constexpr const char* kUpgradeBackupExtensions[] = {"dup", "iup", "bup"};
constexpr const char* kRebuildBackupExtensions[] = {"ibk", "dbk"};
constexpr std::string_view kBlobBackupExtension = ".bup";

// The room a conversion needs beyond the new files themselves: the
// marker, the lock file, the settings file's new copy, NAME.lost, and file
// systems that allocate in blocks.
constexpr uint64_t kSpaceMargin = uint64_t{256} << 10;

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
  TLockFileOwnerScope(const TProject& project, const TFileOwner& owner)
      : name_(project.Directory() + (project.Directory().back() == '/' ? "" : "/") + kLockFileName),
        existed_(platform::StatPath(platform::ResolveExistingName(name_)).exists),
        owner_(owner) {}
  ~TLockFileOwnerScope() {
    if (!existed_) GiveTo(name_, owner_);
  }
  TLockFileOwnerScope(const TLockFileOwnerScope&) = delete;
  TLockFileOwnerScope& operator=(const TLockFileOwnerScope&) = delete;

 private:
  std::string name_;
  bool existed_;
  TFileOwner owner_;
};

bool EndsWithIgnoringCase(std::string_view text, std::string_view ending) {
  return text.size() >= ending.size() &&
         SameTextNoCase(text.substr(text.size() - ending.size()), ending);
}

// The exact names of the project's backups that exist.
std::vector<std::string> ExistingBackups(const TProject& project) {
  std::vector<std::string> found;
  auto take = [&](const char* extension) {
    const std::string path = project.CompanionPath(extension);
    const platform::PathInfo info = platform::StatPath(path);
    if (info.exists && !info.directory) found.push_back(path);
  };
  for (const char* extension : kUpgradeBackupExtensions) take(extension);
  for (const char* extension : kRebuildBackupExtensions) take(extension);
  return found;
}

// The table's files as the engine finds them (a file copied from another
// system may be NAME.DAT).
std::string TableFile(const TProject& project, std::string_view extension) {
  return platform::ResolveExistingName(project.CompanionPath(extension));
}

bool FileThere(const std::string& name) {
  const platform::PathInfo info = platform::StatPath(name);
  return info.exists && !info.directory;
}

// After an upgrade that returned: the table's files and the upgrade's
// backups and lost-and-found file go to the data file's owner.
void GiveTableFiles(const TProject& project, const TUpgradeResult& upgrade,
                    const TFileOwner& owner) {
  for (std::string_view extension : {kDataExtension, kIndexExtension, kBlobExtension})
    GiveTo(TableFile(project, extension), owner);
  for (const std::string& backup : upgrade.backups) GiveTo(backup, owner);
  if (!upgrade.lost_file.empty()) {
    // Its own mode stays: it may hold what nobody else should read.
    const TFileOwner lost = OwnerOf(upgrade.lost_file);
    GiveTo(upgrade.lost_file, {.known = owner.known && lost.known,
                               .owner = owner.owner,
                               .group = owner.group,
                               .mode = lost.mode});
  }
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

uint64_t FreeSpaceOf(const std::string& directory) {
  const int64_t free = platform::FreeSpace(directory);
  return free < 0 ? 0 : static_cast<uint64_t>(free);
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

TConversion ConvertProjectFully(const TProject& project, TQUIRAMTable& table) {
  TConversion conversion;
  TIniFile settings(project.SettingsFile());
  conversion.table_version = settings.ReadString(kProgramSection, kTableVersionKey, "");
  if (conversion.table_version != kConvertibleVersion) return conversion;
  table.SetDatabaseName(project.Directory());
  table.SetTableName(project.CompanionName(kDataExtension));
  const TFileOwner owner = OwnerOf(TableFile(project, kDataExtension));
  conversion.index_was_missing = !FileThere(TableFile(project, kIndexExtension));
  {
    const TLockFileOwnerScope lock_file(project, owner);
    const TPrivateDirectoryScope on_project(TQUIRAMSession::SessionByName(table.SessionName()),
                                            project.Directory());
    table.UpgradeTable();
  }
  conversion.upgrade = table.LastUpgradeResult();
  const TUpgradeResult& upgrade = conversion.upgrade;
  conversion.outcome =
      upgrade.converted ? TConvertOutcome::kConverted : TConvertOutcome::kAlreadyCurrent;
  if (!upgrade.converted) conversion.index_was_missing = false;
  if (upgrade.converted) GiveTableFiles(project, upgrade, owner);

  settings.WriteString(kProgramSection, kTableVersionKey, kConvertedVersion);
  GiveTo(project.SettingsFile(), owner);

  // The originals go only when this run made the table from them and its
  // repair found nothing to mend; NAME.bup stays in any case.
  if (upgrade.converted && upgrade.repair_findings.empty() && upgrade.lost_items == 0) {
    for (const std::string& backup : upgrade.backups)
      if (!EndsWithIgnoringCase(backup, kBlobBackupExtension)) DeleteFileByPath(backup);
    for (const char* extension : kRebuildBackupExtensions)
      DeleteFileByPath(project.CompanionPath(extension));
  }
  if (upgrade.converted) {
    for (const std::string& backup : upgrade.backups)
      if (FileThere(backup)) conversion.kept_backups.push_back(backup);
  } else {
    conversion.kept_backups = ExistingBackups(project);
  }
  return conversion;
}

TConvertOutcome ConvertProject(const TProject& project, TQUIRAMTable& table) {
  return ConvertProjectFully(project, table).outcome;
}

TConversionCheck CheckProject(const TProject& project, TQUIRAMSession& session) {
  TConversionCheck check;
  check.table_version = ReadTableVersion(project.SettingsFile());
  if (check.table_version != kConvertibleVersion) return check;

  // An upgrade cut off earlier is undone before the conversion begins: its
  // originals are then the files under the backup names.
  const bool unfinished =
      FileThere(TableFile(project, std::string_view(kUpgradeMarkerExtension).substr(1)));
  auto original = [&](std::string_view kind, const char* backup) {
    const std::string kept = project.CompanionPath(backup);
    return unfinished && FileThere(kept) ? kept : TableFile(project, kind);
  };
  // The data file as the upgrade opens it: for exclusive use, so that a
  // table another process has open is found in use.
  const std::string data_name = original(kDataExtension, "dup");
  auto data_file = std::make_unique<TEngineFile>();
  data_file->FileName = data_name;
  data_file->Exclusive = true;
  data_file->Open();
  TOldTableFacts facts = ReadOldTableHeader(*data_file);
  check.table_read = true;
  check.from_version = facts.version;
  check.space_available = FreeSpaceOf(project.Directory());
  if (!facts.Earlier()) {
    check.outcome = TConvertOutcome::kAlreadyCurrent;
    check.records = facts.current_record_count;
    return check;
  }
  check.outcome = TConvertOutcome::kConverted;

  TUpgradeContext context;
  context.table = project.TableName();
  context.database = project.Directory();
  context.version = facts.version;
  const TOldDataHeader& header = facts.header;
  if (header.Encrypted()) {
    if (!session.Active()) session.SetActive(true);
    TDataSession& engine_session = *session.Handle();
    const std::string text = header.Password();
    context.password = &ObtainTablePassword(
        engine_session,
        [&]() -> const TDataPassword* {
          return engine_session.HasPassword(text) ? engine_session.FindPassword(text) : nullptr;
        },
        context.table, context.database);
  }
  context.old_block_size = header.BlobBlockSize();
  context.new_block_size = NewBlobBlockSize(context.old_block_size);
  ReadOldFieldDefinitions(*data_file, {.database = context.database, .table = context.table},
                          facts);
  const std::string index_name = original(kIndexExtension, "iup");
  check.index_missing = !FileThere(index_name);
  CheckOldDefinitions(context, header, facts.fields);
  CheckOldFiles(context, header, facts.fields, *data_file, check.index_missing ? "" : index_name,
                original(kBlobExtension, "bup"));
  data_file.reset();

  const ErrorContext where{.database = context.database, .table = context.table};
  if (unfinished) {
    // The originals lie under other names than the estimate reads: twice
    // their bytes is room for every new file.
    const TOldTableFacts counted =
        ReadOldTableFacts(data_name, {.definitions = false, .count_active = true}, where);
    check.records = counted.active;
    uint64_t bytes = 0;
    for (const std::string& name :
         {data_name, index_name, std::string(original(kBlobExtension, "bup"))})
      bytes += static_cast<uint64_t>(std::max<int64_t>(0, platform::StatPath(name).size));
    check.space_needed = 2 * bytes + kSpaceMargin;
  } else {
    const TOldTableFacts counted =
        ReadOldTableFacts(data_name, {.definitions = true, .count_active = true}, where);
    check.records = counted.active;
    // Measured against conversions of tables of every earlier version and
    // a large one, the new files reach up to 1.05 times this estimate at
    // their fullest: a quarter more and a fixed margin keep clear of it.
    check.space_needed = counted.space_needed + counted.space_needed / 4 + kSpaceMargin;
  }

  if (!ProbeDirectory(project)) check.space_available = 0;
  return check;
}

void RequireSpace(const TProject& project, const TConversionCheck& check) {
  if (check.outcome == TConvertOutcome::kConverted && check.space_available < check.space_needed)
    throw EConversionError(
        EConversionError::TKind::kDiskFull,
        NotEnoughSpaceText(project.Directory(), check.space_needed, check.space_available));
}

}  // namespace quiram::converter
