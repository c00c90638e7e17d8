#include "maintenance/upgrade_swap.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string_view>

#include "engine/data_engine.h"
#include "engine/error_codes.h"
#include "engine/file_registry.h"
#include "support/charcase.h"
#include "support/platform_file.h"

namespace quiram {

namespace {

constexpr const char* kMarkerTitle = "table upgrade in progress\n";
constexpr std::string_view kTemporaryWord = "temp ";
constexpr std::string_view kPlacedWord = "placed ";
// A marker is a few lines; more than this is not one of ours.
constexpr int64_t kMaxMarkerSize = int64_t{1} << 20;

// A name on one line of the marker: '%', line breaks and the other control
// characters as %XX, so that no name can make a line of its own.
std::string EncodeName(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '%') {
      text += '%';
      text += kHex[byte >> 4];
      text += kHex[byte & 15];
    } else {
      text += c;
    }
  }
  return text;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Empty when the text is not a name as EncodeName writes them.
std::string DecodeName(std::string_view text) {
  std::string name;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      name += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return {};
    const int high = HexDigit(text[i + 1]);
    const int low = HexDigit(text[i + 2]);
    if (high < 0 || low < 0) return {};
    name += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return name;
}

// Writes `text` at `offset` and syncs it; the error (errno) when either
// failed, else 0.
int WriteDurably(int fd, const std::string& text, int64_t offset) {
  const auto size = static_cast<int64_t>(text.size());
  const int64_t written = platform::WriteAt(fd, text.data(), size, offset);
  if (written < 0) return static_cast<int>(-written);
  if (written != size) return ENOSPC;
  const int synced = platform::SyncData(fd);
  return synced < 0 ? -synced : 0;
}

// The marker's complete lines (a line cut off by a crash, without its line
// break, is no line).
std::vector<std::string> MarkerLines(int fd) {
  std::vector<std::string> lines;
  const int64_t size = platform::DescriptorSize(fd);
  if (size <= 0 || size > kMaxMarkerSize) return lines;
  std::string text(static_cast<size_t>(size), '\0');
  const int64_t n = platform::ReadAt(fd, text.data(), size, 0);
  if (n <= 0) return lines;
  text.resize(static_cast<size_t>(n));
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// The temporary files a marker names and has not seen swapped in, in the
// order they were named.
std::vector<std::string> UnplacedTemporaries(const std::vector<std::string>& lines) {
  std::vector<std::string> names;
  for (const std::string& line : lines) {
    const bool temporary = line.starts_with(kTemporaryWord);
    if (!temporary && !line.starts_with(kPlacedWord)) continue;
    const std::string name = DecodeName(
        std::string_view(line).substr((temporary ? kTemporaryWord : kPlacedWord).size()));
    // Only a full name: nothing relative to wherever the next run is.
    if (name.empty() || name.front() != '/') continue;
    if (temporary) {
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    } else {
      std::erase(names, name);
    }
  }
  return names;
}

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
  if (const int error = WriteDurably(fd_, text, 0); error != 0) {
    // Nothing has been done yet: no marker either.
    platform::RemoveHeldFile(name_);
    platform::CloseDescriptor(fd_);
    fd_ = -1;
    errno = error;
    context_.Raise(QUIRAM_WRITEERR);
  }
  size_ = static_cast<int64_t>(text.size());
  SyncDirectoryOf(context_, name_);
}

void TUpgradeMarker::Append(const std::string& line) {
  if (context_.in_memory || fd_ < 0) return;
  const std::string text = line + "\n";
  if (const int error = WriteDurably(fd_, text, size_); error != 0) {
    errno = error;
    context_.Raise(QUIRAM_WRITEERR);
  }
  size_ += static_cast<int64_t>(text.size());
}

void TUpgradeMarker::AddTemporary(const std::string& name) {
  std::error_code ec;
  const std::string full = std::filesystem::absolute(name, ec).string();
  Append(std::string(kTemporaryWord) + EncodeName(ec ? name : full));
}

void TUpgradeMarker::TemporaryPlaced(const std::string& name) {
  std::error_code ec;
  const std::string full = std::filesystem::absolute(name, ec).string();
  Append(std::string(kPlacedWord) + EncodeName(ec ? name : full));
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
  std::vector<TUpgradedFile::TPlan> plans;
  const std::vector<std::string> lines = MarkerLines(fd);
  const auto has_line = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  for (const TUpgradedFile& f : files) {
    if (has_line(f.kind_ext + " absent"))
      plans.push_back(TUpgradedFile::TPlan::kAbsent);
    else if (has_line(f.kind_ext + " keep"))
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
  // The temporary files first: once the marker is gone, nothing names them.
  removed_temporaries_.clear();
  for (const std::string& name : UnplacedTemporaries(MarkerLines(fd_))) {
    // Only a name as the upgrade makes them (MakeTempFileName: digits and
    // one of the table's extensions) and a plain file: a marker written by
    // anyone else never makes the upgrade remove anything else.
    const std::string_view bare = std::string_view(name).substr(name.find_last_of('/') + 1);
    const size_t dot = bare.find('.');
    const bool made_here =
        dot != std::string_view::npos && dot > 0 &&
        std::all_of(bare.begin(), bare.begin() + static_cast<std::ptrdiff_t>(dot),
                    [](char c) { return c >= '0' && c <= '9'; }) &&
        std::any_of(files.begin(), files.end(),
                    [&](const TUpgradedFile& f) { return bare.substr(dot) == f.kind_ext; });
    std::error_code ec;
    if (!made_here || !std::filesystem::is_regular_file(std::filesystem::symlink_status(name, ec)))
      continue;
    Remove(context_, name);
    removed_temporaries_.push_back(name);
  }
  if (!removed_temporaries_.empty()) SyncDirectoryOf(context_, removed_temporaries_.front());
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

TUpgradeMarkerState UpgradeMarkerStateOf(const std::string& data_file_name) {
  const std::string name = platform::ResolveExistingName(TDataEngine::ReplaceExtension(
      data_file_name, Engine().DataExtension(), kUpgradeMarkerExtension));
  if (!platform::StatPath(name).exists) return TUpgradeMarkerState::kNone;
  const int fd = platform::OpenExisting(name, /*read_only=*/true, /*exclusive=*/true);
  if (fd == -EWOULDBLOCK || fd == -EAGAIN) return TUpgradeMarkerState::kRunning;
  platform::CloseDescriptor(fd);
  return TUpgradeMarkerState::kInterrupted;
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
