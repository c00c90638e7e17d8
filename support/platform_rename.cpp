// The platform layer's renames and removals: a rename that never replaces
// (a copy across file systems), a replacing rename, removals that respect
// an opener's whole-file lock, and a directory's entries made durable.

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "support/platform_file.h"
#include "support/platform_file_internal.h"

namespace quiram::platform {

using namespace internal;

namespace {

// unlink(2), or the error a test injects for it.
int Unlink(const std::string& path) {
  if (const int err = InjectedError(FileCall::kUnlink, path); err != 0) {
    errno = err;
    return -1;
  }
  return ::unlink(path.c_str());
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

int RemoveFile(const std::string& path) {
  if (!Observing()) return RemoveUnlocked(path);
  const FileEvent event{.kind = Kind::kRemove, .path = path};
  if (const int err = ObserveBefore(event); err != 0) return -err;
  const int rc = RemoveUnlocked(path);
  if (rc == 0) ObserveAfter(event);
  return rc;
}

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

}  // namespace quiram::platform
