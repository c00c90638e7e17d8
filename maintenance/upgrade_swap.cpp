#include "maintenance/upgrade_swap.h"

#include <cerrno>

#include "engine/data_engine.h"
#include "engine/error_codes.h"
#include "engine/file_registry.h"
#include "support/charcase.h"
#include "support/platform_file.h"

namespace quiram {

namespace {

constexpr const char* kMarkerTitle = "table upgrade in progress\n";

const char* PlanWord(TUpgradedFile::TPlan plan) {
  switch (plan) {
    case TUpgradedFile::TPlan::kAbsent:
      return "absent";
    case TUpgradedFile::TPlan::kKeep:
      return "keep";
    default:
      return "swap";
  }
}

std::string DirectoryOf(const std::string& name) {
  const size_t slash = name.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : name.substr(0, slash + 1);
}

void SyncDirectoryOf(const TUpgradeContext& context, const std::string& name) {
  if (context.in_memory) return;
  const int rc = platform::SyncDirectory(DirectoryOf(name));
  if (rc < 0) context.Raise(QUIRAM_WRITEERR);
}

void Rename(const TUpgradeContext& context, const std::string& from, const std::string& to) {
  const int32_t rc = RenameFile(from, context.in_memory, to);
  if (rc < 0)
    Engine().RaiseError(static_cast<uint16_t>(-rc),
                        {.database = context.database, .table = context.table});
  SyncDirectoryOf(context, to);
}

void Remove(const TUpgradeContext& context, const std::string& name) {
  const int32_t rc = DeleteFile(name, context.in_memory);
  if (rc < 0)
    Engine().RaiseError(static_cast<uint16_t>(-rc),
                        {.database = context.database, .table = context.table});
}

// The name without directory and extension.
std::string_view Stem(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return path.substr(0, path.rfind('.'));
}

// A backup name's files on disk that differ from it in case only. The
// table's own is one whose name before the extension is the table's, as
// named or as its file is on disk (NAME.DUP beside NAME.DAT, copied from a
// system that ignores case); any other (ab.dup beside AB.dat) belongs to
// another table on a system where case makes names differ.
struct TBackupOnDisk {
  std::string own;
  std::string foreign;
};

TBackupOnDisk FindBackup(const TUpgradedFile& file) {
  const std::string backup = file.BackupName();
  const size_t slash = backup.find_last_of('/');
  const std::string prefix = slash == std::string::npos ? "" : backup.substr(0, slash + 1);
  const std::string bare = backup.substr(prefix.size());
  const std::string real = platform::ResolveExistingName(file.name);
  TBackupOnDisk found;
  int error = 0;
  for (const platform::DirEntry& entry :
       platform::ListDirectory(prefix.empty() ? "." : prefix, "*", &error)) {
    if (entry.directory || !SameTextNoCase(entry.name, bare)) continue;
    const std::string_view stem = Stem(entry.name);
    const bool own = stem == Stem(backup) || stem == Stem(real);
    (own ? found.own : found.foreign) = prefix + entry.name;
  }
  return found;
}

// Gives `name` the owner and mode of `original` (names as the engine asks
// them). Best effort: a process that may not give files away still sets
// the mode, and the upgrade goes on either way.
void TakeOwnerAndMode(const TUpgradeContext& context, const std::string& original,
                      const std::string& name) {
  if (context.in_memory) return;
  GiveFileTo(name, OwnerOfFile(original));
}

}  // namespace

std::string TUpgradedFile::BackupName() const {
  return TDataEngine::ReplaceExtension(name, kind_ext, backup_ext);
}

void SwapUpgradedFile(const TUpgradeContext& context, const TUpgradedFile& file,
                      const std::string& new_name) {
  const std::string backup = file.BackupName();
  TakeOwnerAndMode(context, file.name, new_name);
  if (!context.in_memory) {
    const std::string own = FindBackup(file).own;
    if (!own.empty()) DeleteFile(own, false);  // may fail
  }
  Rename(context, file.name, backup);
  Rename(context, new_name, TDataEngine::ReplaceExtension(backup, file.backup_ext, file.kind_ext));
}

TUpgradeMarker::TUpgradeMarker(const TUpgradeContext& context, const std::string& data_file_name)
    : context_(context),
      data_file_name_(data_file_name),
      name_(TDataEngine::ReplaceExtension(data_file_name, Engine().DataExtension(),
                                          kUpgradeMarkerExtension)),
      directory_(DirectoryOf(data_file_name)) {}

bool TUpgradeMarker::Exists() const {
  return !context_.in_memory && FileExists(name_, false);
}

TUpgradeMarker::~TUpgradeMarker() {
  if (fd_ >= 0) platform::CloseDescriptor(fd_);
}

void TUpgradeMarker::Begin(const std::vector<TUpgradedFile>& files) {
  if (context_.in_memory) return;
  for (const TUpgradedFile& f : files) {
    if (f.plan != TUpgradedFile::TPlan::kSwap) continue;
    const TBackupOnDisk backup = FindBackup(f);
    // Another table's file would stand where this backup goes: nothing of
    // it is removed or replaced, and nothing is converted.
    if (!backup.foreign.empty()) {
      errno = EEXIST;
      Engine().RaiseError(TDataEngine::OSErrorToEngineCode(EEXIST),
                          {.database = context_.database, .table = backup.foreign});
    }
    if (!backup.own.empty()) Remove(context_, backup.own);
  }
  SyncDirectoryOf(context_, name_);
  fd_ = platform::CreateAlways(name_);
  if (fd_ < 0) {
    const int error = -fd_;
    fd_ = -1;
    context_.Raise(TDataEngine::OSErrorToEngineCode(error));
  }
  const TTableOwner data = OwnerOfFile(data_file_name_);
  GiveDescriptorTo(fd_, data, data.mode);
  std::string text = kMarkerTitle;
  for (const TUpgradedFile& f : files) text += f.kind_ext + " " + PlanWord(f.plan) + "\n";
  const bool written = platform::WriteAt(fd_, text.data(), static_cast<int64_t>(text.size()), 0) ==
                           static_cast<int64_t>(text.size()) &&
                       platform::SyncData(fd_) == 0;
  if (!written) context_.Raise(QUIRAM_WRITEERR);
  SyncDirectoryOf(context_, name_);
}

void TUpgradeMarker::End() {
  if (context_.in_memory) return;
  const int rc = fd_ >= 0 ? platform::RemoveHeldFile(name_) : platform::RemoveFile(name_);
  if (rc < 0) context_.Raise(TDataEngine::OSErrorToEngineCode(-rc));
  SyncDirectoryOf(context_, name_);
  if (fd_ >= 0) platform::CloseDescriptor(fd_);
  fd_ = -1;
}

bool TUpgradeMarker::RestoreOriginals(const std::vector<TUpgradedFile>& files) {
  if (!Exists()) return false;
  // The plans as written; a file the marker does not name is restored from
  // its backup when there is one.
  // Held exclusively by a running upgrade: refused, as for a table in use.
  fd_ = platform::OpenExisting(platform::ResolveExistingName(name_), /*read_only=*/true,
                               /*exclusive=*/true);
  if (fd_ < 0) {
    const int error = -fd_;
    fd_ = -1;
    context_.Raise(TDataEngine::OSErrorToEngineCode(error));
  }
  PutBackOriginals(files);
  End();
  return true;
}

bool TUpgradeMarker::Undo(const std::vector<TUpgradedFile>& files) {
  if (context_.in_memory || fd_ < 0) return false;
  PutBackOriginals(files);
  End();
  return true;
}

std::vector<TUpgradedFile::TPlan> TUpgradeMarker::ReadPlans(
    int fd, const std::vector<TUpgradedFile>& files) const {
  std::string text;
  char buffer[512];
  const int64_t n = platform::ReadAt(fd, buffer, sizeof buffer, 0);
  if (n > 0) text.assign(buffer, static_cast<size_t>(n));
  std::vector<TUpgradedFile::TPlan> plans;
  for (const TUpgradedFile& f : files) {
    if (text.find("\n" + f.kind_ext + " absent\n") != std::string::npos)
      plans.push_back(TUpgradedFile::TPlan::kAbsent);
    else if (text.find("\n" + f.kind_ext + " keep\n") != std::string::npos)
      plans.push_back(TUpgradedFile::TPlan::kKeep);
    else
      plans.push_back(TUpgradedFile::TPlan::kSwap);
  }
  return plans;
}

std::vector<std::string> TUpgradeMarker::OriginalNames(const std::vector<TUpgradedFile>& files) {
  std::vector<std::string> names;
  for (const TUpgradedFile& f : files) names.push_back(f.name);
  if (!Exists()) return names;
  const int fd = platform::OpenExisting(platform::ResolveExistingName(name_), /*read_only=*/true,
                                        /*exclusive=*/true);
  if (fd < 0) context_.Raise(TDataEngine::OSErrorToEngineCode(-fd));
  const std::vector<TUpgradedFile::TPlan> plans = ReadPlans(fd, files);
  platform::CloseDescriptor(fd);
  for (size_t i = 0; i < files.size(); ++i) {
    if (plans[i] == TUpgradedFile::TPlan::kKeep) continue;
    if (plans[i] == TUpgradedFile::TPlan::kAbsent) {
      names[i].clear();
      continue;
    }
    const std::string backup = FindBackup(files[i]).own;
    if (!backup.empty()) names[i] = backup;
  }
  return names;
}

void TUpgradeMarker::PutBackOriginals(const std::vector<TUpgradedFile>& files) {
  const std::vector<TUpgradedFile::TPlan> plans = ReadPlans(fd_, files);
  for (size_t i = 0; i < files.size(); ++i) {
    const TUpgradedFile& f = files[i];
    if (plans[i] == TUpgradedFile::TPlan::kKeep) continue;
    if (plans[i] == TUpgradedFile::TPlan::kAbsent) {
      if (FileExists(f.name, false)) Remove(context_, f.name);
      continue;
    }
    const std::string backup = FindBackup(f).own;
    if (backup.empty()) continue;
    if (FileExists(f.name, false)) Remove(context_, f.name);
    Rename(context_, backup, f.name);
  }
}

TTableOwner TableOwnerOf(const TUpgradeContext& context, const std::string& name) {
  return context.in_memory ? TTableOwner{} : OwnerOfFile(name);
}

void HandOverToOwner(const TUpgradeContext& context, const TTableOwner& owner,
                     const std::vector<std::string>& files, const std::string& lost_file) {
  if (context.in_memory) return;
  for (const std::string& name : files) GiveFileTo(name, owner);
  // Its own mode stays: it may hold what nobody else should read.
  if (!lost_file.empty()) GiveFileTo(lost_file, owner, /*keep_mode=*/true);
}

void SyncFiles(const TUpgradeContext& context, const std::vector<std::string>& names) {
  if (context.in_memory) return;
  for (const std::string& name : names) {
    if (!FileExists(name, false)) continue;
    const int fd = platform::OpenExisting(platform::ResolveExistingName(name), true, false);
    if (fd < 0) context.Raise(TDataEngine::OSErrorToEngineCode(-fd));
    const int rc = platform::SyncData(fd);
    platform::CloseDescriptor(fd);
    if (rc < 0) context.Raise(QUIRAM_WRITEERR);
  }
}

}  // namespace quiram
