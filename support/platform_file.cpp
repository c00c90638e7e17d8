#include "support/platform_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#ifdef QUIRAM_FAULT_INJECTION
#include <atomic>
#include <mutex>
#endif

#include "support/charcase.h"

namespace quiram::platform {

namespace {

constexpr mode_t kAnyWriteBit = S_IWUSR | S_IWGRP | S_IWOTH;

#ifdef QUIRAM_FAULT_INJECTION
std::atomic<bool> fault_set{false};
std::mutex fault_mutex;
FileFault& InstalledFault() {
  static FileFault fault;
  return fault;
}

// The errno an installed fault answers for this call, or 0.
int InjectedError(FileCall call, const std::string& path) {
  if (!fault_set.load(std::memory_order_acquire)) return 0;
  FileFault fault;
  {
    std::lock_guard<std::mutex> lock(fault_mutex);
    fault = InstalledFault();
  }
  return fault ? fault(call, path) : 0;
}

bool FaultSet() {
  return fault_set.load(std::memory_order_acquire);
}

// The name an open descriptor was opened under (asked only while a fault
// is installed).
std::string DescriptorPath(int fd) {
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

std::atomic<FileObserver*> file_observer{nullptr};
std::mutex observer_mutex;

bool Observing() {
  return file_observer.load(std::memory_order_acquire) != nullptr;
}

// The errno the observer answers instead of the call, or 0.
int ObserveBefore(const FileEvent& event) {
  std::lock_guard<std::mutex> lock(observer_mutex);
  FileObserver* observer = file_observer.load(std::memory_order_acquire);
  return observer ? observer->Before(event) : 0;
}

void ObserveAfter(const FileEvent& event) {
  std::lock_guard<std::mutex> lock(observer_mutex);
  if (FileObserver* observer = file_observer.load(std::memory_order_acquire))
    observer->After(event);
}

std::atomic<FileOwners*> file_owners{nullptr};
std::mutex owners_mutex;

bool OwnersRecorded() {
  return file_owners.load(std::memory_order_acquire) != nullptr;
}

void FindRecordedOwner(const std::string& path, PathInfo& info) {
  std::lock_guard<std::mutex> lock(owners_mutex);
  if (FileOwners* owners = file_owners.load(std::memory_order_acquire))
    owners->Find(path, &info.owner, &info.group);
}

int GiveRecordedOwner(const std::string& path, uint32_t owner, uint32_t group) {
  std::lock_guard<std::mutex> lock(owners_mutex);
  FileOwners* owners = file_owners.load(std::memory_order_acquire);
  return owners ? owners->Give(path, owner, group) : 0;
}
#else
constexpr int InjectedError(FileCall, const std::string&) {
  return 0;
}
constexpr bool FaultSet() {
  return false;
}
std::string DescriptorPath(int) {
  return {};
}
constexpr bool Observing() {
  return false;
}
int ObserveBefore(const FileEvent&) {
  return 0;
}
void ObserveAfter(const FileEvent&) {}
constexpr bool OwnersRecorded() {
  return false;
}
void FindRecordedOwner(const std::string&, PathInfo&) {}
int GiveRecordedOwner(const std::string&, uint32_t, uint32_t) {
  return 0;
}
#endif

using Kind = FileEvent::Kind;

// The calls themselves, below the observer.
int64_t WriteAllAt(int fd, const void* buffer, int64_t count, int64_t offset);
int RenameNoReplace(const std::string& from, const std::string& to);
int RemoveUnlocked(const std::string& path);
int ReplaceUnobserved(const std::string& from, const std::string& to);
// 0, or -1 with errno set.
int SyncDirectoryUnobserved(const std::string& path);

// unlink(2), or the error a test injects for it.
int Unlink(const std::string& path) {
  if (const int err = InjectedError(FileCall::kUnlink, path); err != 0) {
    errno = err;
    return -1;
  }
  return ::unlink(path.c_str());
}

// Closes a descriptor without touching errno, so a failure path can still
// report the error that caused it.
void CloseKeepingErrno(int fd) {
  int saved = errno;
  ::close(fd);
  errno = saved;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// The entry of directory whose name equals name without regard to case, or
// the empty text.
std::string FindNoCase(const std::string& directory, const std::string& name) {
  DirPtr dir(::opendir(directory.c_str()));
  if (!dir) return {};
  while (dirent* entry = ::readdir(dir.get())) {
    if (SameTextNoCase(entry->d_name, name)) return entry->d_name;
  }
  return {};
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 || ::stat(path.c_str(), &st) == 0;
}

// Copies from to a new file to (not replacing one), with from's mode, and
// makes the copy durable. On failure the partial copy is removed.
int CopyAcrossDevices(const std::string& from, const std::string& to) {
  // Taken before any descriptor is open, so that a failing allocation
  // leaves none behind.
  constexpr int64_t kBufferSize = 65536;
  auto buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return -errno;
  struct stat st;
  if (::fstat(in, &st) != 0) {
    int err = errno;
    ::close(in);
    return -err;
  }
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return -err;
  }
  int result = 0;
  int64_t offset = 0;
  for (;;) {
    int64_t n = ReadAt(in, buffer.get(), kBufferSize, offset);
    if (n < 0) {
      result = static_cast<int>(n);
      break;
    }
    if (n == 0) break;
    int64_t w = WriteAt(out, buffer.get(), n, offset);
    if (w < 0) {
      result = static_cast<int>(w);
      break;
    }
    offset += n;
  }
  if (result == 0 && ::fchmod(out, st.st_mode & 07777) != 0) result = -errno;
  if (result == 0 && ::fsync(out) != 0) result = -errno;
  ::close(in);
  if (::close(out) != 0 && result == 0) result = -errno;
  if (result != 0) {
    ::unlink(to.c_str());
    return result;
  }
  if (Unlink(from) != 0) {
    int err = errno;
    ::unlink(to.c_str());
    return -err;
  }
  return 0;
}

}  // namespace

PathInfo StatPath(const std::string& path) {
  PathInfo info;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return info;
  info.exists = true;
  info.directory = S_ISDIR(st.st_mode);
  info.read_only = (st.st_mode & kAnyWriteBit) == 0;
  info.size = st.st_size;
  info.mode = st.st_mode;
  info.owner = st.st_uid;
  info.group = st.st_gid;
  if (OwnersRecorded()) FindRecordedOwner(path, info);
  return info;
}

std::string ResolveExistingName(const std::string& path) {
  if (path.empty() || Exists(path)) return path;
  // Walk the components from the root, replacing each one that is missing by
  // an entry that differs only in case.
  std::string resolved;
  size_t pos = 0;
  if (path[0] == '/') {
    resolved = "/";
    pos = 1;
  }
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    std::string component = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (component.empty()) continue;
    std::string candidate = resolved.empty() || resolved.back() == '/' ? resolved + component
                                                                       : resolved + "/" + component;
    if (component != "." && component != ".." && !Exists(candidate)) {
      std::string match = FindNoCase(resolved.empty() ? "." : resolved, component);
      if (match.empty()) return path;
      candidate =
          resolved.empty() || resolved.back() == '/' ? resolved + match : resolved + "/" + match;
    }
    resolved = std::move(candidate);
  }
  return Exists(resolved) ? resolved : path;
}

int OpenExisting(const std::string& path, bool read_only, bool exclusive) {
  int fd;
  do {
    fd = ::open(path.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -errno;
  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return -err;
  }
  int rc;
  do {
    rc = ::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    return -err;
  }
  if (Observing()) ObserveAfter({.kind = Kind::kOpen, .fd = fd, .path = path});
  return fd;
}

int CreateAlways(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return -EISDIR;
    // A read-only file is not replaced, whoever asks.
    if ((st.st_mode & kAnyWriteBit) == 0) return -EACCES;
  }
  if (Observing()) {
    if (const int err = ObserveBefore({.kind = Kind::kCreate, .path = path}); err != 0) return -err;
  }
  if (const int err = InjectedError(FileCall::kCreate, path); err != 0) return -err;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -errno;
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 || ::ftruncate(fd, 0) != 0) {
    int err = errno;
    ::close(fd);
    return -err;
  }
  if (Observing()) ObserveAfter({.kind = Kind::kCreate, .fd = fd, .path = path});
  return fd;
}

void CloseDescriptor(int fd) {
  if (fd < 0) return;
  if (Observing()) ObserveAfter({.kind = Kind::kClose, .fd = fd});
  CloseKeepingErrno(fd);
}

int64_t ReadAt(int fd, void* buffer, int64_t count, int64_t offset) {
  if (count < 0 || offset < 0) return -EINVAL;
  auto* out = static_cast<char*>(buffer);
  int64_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(fd, out + done, static_cast<size_t>(count - done), offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

int64_t WriteAt(int fd, const void* buffer, int64_t count, int64_t offset) {
  if (count < 0 || offset < 0) return -EINVAL;
  if (FaultSet())
    if (const int err = InjectedError(FileCall::kWrite, DescriptorPath(fd)); err != 0) return -err;
  if (!Observing()) return WriteAllAt(fd, buffer, count, offset);
  const FileEvent event{
      .kind = Kind::kWrite, .fd = fd, .offset = offset, .data = buffer, .count = count};
  if (const int err = ObserveBefore(event); err != 0) return -err;
  const int64_t done = WriteAllAt(fd, buffer, count, offset);
  if (done >= 0) ObserveAfter(event);
  return done;
}

namespace {

int64_t WriteAllAt(int fd, const void* buffer, int64_t count, int64_t offset) {
  const auto* in = static_cast<const char*>(buffer);
  int64_t done = 0;
  while (done < count) {
    ssize_t n = ::pwrite(fd, in + done, static_cast<size_t>(count - done), offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) return -EIO;
    done += n;
  }
  return done;
}

}  // namespace

int64_t DescriptorSize(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -errno;
  return st.st_size;
}

int Truncate(int fd, int64_t size) {
  if (Observing()) {
    if (const int err = ObserveBefore({.kind = Kind::kTruncate, .fd = fd, .offset = size});
        err != 0)
      return -err;
  }
  int rc;
  do {
    rc = ::ftruncate(fd, size);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return -errno;
  if (Observing()) ObserveAfter({.kind = Kind::kTruncate, .fd = fd, .offset = size});
  return 0;
}

namespace {

// fsync(2) or fdatasync(2), as the observer sees them.
int Sync(int fd, int (*sync)(int)) {
  bool needed = true;
  if (Observing()) {
    const int err = ObserveBefore({.kind = Kind::kSync, .fd = fd});
    if (err != 0 && err != FileObserver::kSyncNotNeeded) return -err;
    needed = err == 0;
  }
  int rc = 0;
  while (needed && (rc = sync(fd)) != 0 && errno == EINTR) {
  }
  if (rc != 0) return -errno;
  if (Observing()) ObserveAfter({.kind = Kind::kSync, .fd = fd});
  return 0;
}

}  // namespace

int SyncData(int fd) {
  return Sync(fd, ::fdatasync);
}

int SyncFile(int fd) {
  return Sync(fd, ::fsync);
}

void StartWriteback(int fd, int64_t offset, int64_t count) {
  ::sync_file_range(fd, offset, count, SYNC_FILE_RANGE_WRITE);
}

void AdviseSequential(int fd) {
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

namespace {

int SetRangeLock(int fd, short type, int64_t offset, int64_t length) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = offset;
  lock.l_len = length;
  lock.l_pid = 0;
  int rc;
  do {
    rc = ::fcntl(fd, F_OFD_SETLK, &lock);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : -errno;
}

}  // namespace

int LockRange(int fd, int64_t offset, int64_t length) {
  return SetRangeLock(fd, F_WRLCK, offset, length);
}

int UnlockRange(int fd, int64_t offset, int64_t length) {
  return SetRangeLock(fd, F_UNLCK, offset, length);
}

int RenamePath(const std::string& from, const std::string& to) {
  if (!Observing()) return RenameNoReplace(from, to);
  const FileEvent event{.kind = Kind::kRename, .path = from, .target = to};
  if (const int err = ObserveBefore(event); err != 0) return -err;
  const int rc = RenameNoReplace(from, to);
  if (rc == 0) ObserveAfter(event);
  return rc;
}

int ReplacePath(const std::string& from, const std::string& to) {
  if (Observing()) {
    const FileEvent event{.kind = Kind::kRename, .path = from, .target = to, .replace = true};
    if (const int err = ObserveBefore(event); err != 0) return -err;
    const int rc = ReplaceUnobserved(from, to);
    if (rc == 0) ObserveAfter(event);
    return rc;
  }
  return ReplaceUnobserved(from, to);
}

namespace {

int RenameNoReplace(const std::string& from, const std::string& to) {
  int err = InjectedError(FileCall::kRename, from);
  if (err == 0) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    err = errno;
  }
  if (err == EINVAL || err == ENOSYS) {
    // The file system cannot refuse replacement itself.
    if (Exists(to)) return -EEXIST;
    if (::rename(from.c_str(), to.c_str()) == 0) return 0;
    err = errno;
  }
  if (err == EXDEV) return CopyAcrossDevices(from, to);
  return -err;
}

}  // namespace

int RemoveFile(const std::string& path) {
  if (!Observing()) return RemoveUnlocked(path);
  const FileEvent event{.kind = Kind::kRemove, .path = path};
  if (const int err = ObserveBefore(event); err != 0) return -err;
  const int rc = RemoveUnlocked(path);
  if (rc == 0) ObserveAfter(event);
  return rc;
}

namespace {

int RemoveUnlocked(const std::string& path) {
  // Hold the file's exclusive whole-file lock across the unlink: it fails
  // while anyone has the file open, and nobody can open it meanwhile.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int err = errno;
      ::close(fd);
      return -err;
    }
  }
  // A file that cannot be opened for reading (no permission, a link) has no
  // lock to take; the unlink says what is possible.
  const int rc = Unlink(path) == 0 ? 0 : -errno;
  if (fd >= 0) CloseKeepingErrno(fd);
  return rc;
}

}  // namespace

int RemoveHeldFile(const std::string& path) {
  if (!Observing()) return Unlink(path) == 0 ? 0 : -errno;
  const FileEvent event{.kind = Kind::kRemove, .path = path};
  if (const int err = ObserveBefore(event); err != 0) return -err;
  if (Unlink(path) != 0) return -errno;
  ObserveAfter(event);
  return 0;
}

int SyncDirectory(const std::string& path) {
  if (Observing()) {
    const FileEvent event{.kind = Kind::kSyncDirectory, .path = path.empty() ? "." : path};
    const int err = ObserveBefore(event);
    if (err != 0 && err != FileObserver::kSyncNotNeeded) return -err;
    if (err == 0 && SyncDirectoryUnobserved(path) != 0) return -errno;
    ObserveAfter(event);
    return 0;
  }
  return SyncDirectoryUnobserved(path) == 0 ? 0 : -errno;
}

namespace {

int SyncDirectoryUnobserved(const std::string& path) {
  const int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  const int error = rc == 0 ? 0 : errno;
  ::close(fd);
  errno = error;
  return error == 0 ? 0 : -1;
}

int ReplaceUnobserved(const std::string& from, const std::string& to) {
  if (const int err = InjectedError(FileCall::kRename, from); err != 0) return -err;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : -errno;
}

}  // namespace

int CreateUnique(std::string& path_template) {
  if (Observing()) {
    if (const int err = ObserveBefore({.kind = Kind::kCreate, .path = path_template}); err != 0)
      return -err;
  }
  int fd;
  do {
    fd = ::mkostemp(path_template.data(), O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -errno;
  if (Observing()) ObserveAfter({.kind = Kind::kCreate, .fd = fd, .path = path_template});
  return fd;
}

int SetMode(int fd, uint32_t mode) {
  return ::fchmod(fd, static_cast<mode_t>(mode)) == 0 ? 0 : -errno;
}

int OpenForAppend(const std::string& path, uint32_t mode, bool* created) {
  *created = false;
  const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, static_cast<mode_t>(mode));
    if (fd >= 0) {
      // The umask may have taken bits away: the mode asked is the mode made.
      if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        const int error = -errno;
        CloseKeepingErrno(fd);
        return error;
      }
      *created = true;
      return fd;
    }
    if (errno == EINTR) continue;
    if (errno != EEXIST) return -errno;
    fd = ::open(path.c_str(), flags);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    // Removed between the two opens: try to create it again.
    if (errno != ENOENT) return -errno;
  }
}

bool RunningAsSuperuser() {
  return ::geteuid() == 0;
}

bool WildcardMatch(std::string_view pattern, std::string_view name) {
  // Iterative match with one backtrack point for the last "*".
  size_t p = 0, n = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() &&
               (pattern[p] == '?' || UpperChar1252(pattern[p]) == UpperChar1252(name[n]))) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::vector<DirEntry> ListDirectory(const std::string& directory, std::string_view pattern,
                                    int* error) {
  std::vector<DirEntry> entries;
  if (error) *error = 0;
  DirPtr dir(::opendir(directory.empty() ? "." : directory.c_str()));
  if (!dir) {
    if (error) *error = -errno;
    return entries;
  }
  while (dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!WildcardMatch(pattern, name)) continue;
    PathInfo info =
        StatPath((directory.empty() ? std::string(".") : directory) + "/" + std::string(name));
    entries.push_back({std::string(name), info.directory, info.read_only, info.size});
  }
  return entries;
}

// The owner first: a change of owner may clear the set-id bits that the
// mode then gives back. The mode is set also when the owner could not be.
int SetOwnerAndMode(const std::string& path, uint32_t owner, uint32_t group, uint32_t mode) {
  int owned = 0;
  if (OwnersRecorded())
    owned = -GiveRecordedOwner(path, owner, group);
  else if (::chown(path.c_str(), owner, group) != 0)
    owned = -errno;
  if (::chmod(path.c_str(), static_cast<mode_t>(mode & 07777)) != 0) return -errno;
  return owned;
}

int SetDescriptorOwnerAndMode(int fd, uint32_t owner, uint32_t group, uint32_t mode) {
  int owned = 0;
  if (OwnersRecorded())
    owned = -GiveRecordedOwner(DescriptorPath(fd), owner, group);
  else if (::fchown(fd, owner, group) != 0)
    owned = -errno;
  if (::fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0) return -errno;
  return owned;
}

int64_t FreeSpace(const std::string& path) {
  if (const int err = InjectedError(FileCall::kFreeSpace, path); err != 0) return -err;
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return -errno;
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

#ifdef QUIRAM_FAULT_INJECTION
void SetFileFault(FileFault fault) {
  std::lock_guard<std::mutex> lock(fault_mutex);
  InstalledFault() = std::move(fault);
  fault_set.store(static_cast<bool>(InstalledFault()), std::memory_order_release);
}

void SetFileObserver(FileObserver* observer) {
  std::lock_guard<std::mutex> lock(observer_mutex);
  file_observer.store(observer, std::memory_order_release);
}

void SetFileOwners(FileOwners* owners) {
  std::lock_guard<std::mutex> lock(owners_mutex);
  file_owners.store(owners, std::memory_order_release);
}
#endif

}  // namespace quiram::platform
