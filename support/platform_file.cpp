// The platform layer's file I/O: opening, creating and closing files,
// positioned reads and writes, sizes, syncs, byte-range locks, files
// replaced whole or only appended to, owners and modes, free space.

#include "support/platform_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/platform_file_internal.h"

namespace quiram::platform {

using namespace internal;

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

// Refuses a directory or a read-only file with stat before the observer or the fault layer sees
// the call, so a vetoed or injected create is only ever asked for a file that could really be
// replaced.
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
    // Opens without O_TRUNC on purpose. Emptying the file at open would cut short a file another
    // process holds; the empty-out waits until the exclusive lock below is held.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -errno;
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  // The short-circuit keeps errno from whichever call failed. For example, when another process
  // holds an OpenExisting shared lock, flock gives EWOULDBLOCK, the descriptor is closed and the
  // file's bytes are left untouched.
  if (rc != 0 || ::ftruncate(fd, 0) != 0) {
    int err = errno;
    ::close(fd);
    return -err;
  }
  if (Observing()) ObserveAfter({.kind = Kind::kCreate, .fd = fd, .path = path});
  return fd;
}

void CloseDescriptor(int fd) {
  // A negative descriptor, such as the failed result of an open, is ignored. The observer's After
  // runs while the descriptor is still open.
  if (fd < 0) return;
  if (Observing()) ObserveAfter({.kind = Kind::kClose, .fd = fd});
  CloseKeepingErrno(fd);
}

// Loops until count bytes are read or pread returns 0 (end of file). For example, count 100 at
// offset 950 of a 1000-byte file returns 50. An error after a partial read returns -errno and
// drops the bytes already counted.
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
    // A pwrite that writes nothing would otherwise loop forever, so it is answered as -EIO.
    if (n == 0) return -EIO;
    done += n;
  }
  return done;
}

}  // namespace

int64_t WriteAt(int fd, const void* buffer, int64_t count, int64_t offset) {
  if (count < 0 || offset < 0) return -EINVAL;
  // The descriptor's path is looked up only when a fault is installed, so an ordinary write pays
  // one flag test.
  if (FaultSet())
    if (const int err = InjectedError(FileCall::kWrite, DescriptorPath(fd)); err != 0) return -err;
  if (!Observing()) return WriteAllAt(fd, buffer, count, offset);
  // The event points at the caller's buffer, which the observer may read only during Before and
  // After. After is reported only when every byte was written.
  const FileEvent event{
      .kind = Kind::kWrite, .fd = fd, .offset = offset, .data = buffer, .count = count};
  if (const int err = ObserveBefore(event); err != 0) return -err;
  const int64_t done = WriteAllAt(fd, buffer, count, offset);
  if (done >= 0) ObserveAfter(event);
  return done;
}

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
  // After runs only for a truncate that succeeded; a vetoed one returns the observer's errno
  // without touching the file.
  if (Observing()) ObserveAfter({.kind = Kind::kTruncate, .fd = fd, .offset = size});
  return 0;
}

namespace {

// fsync(2) or fdatasync(2), as the observer sees them.
int Sync(int fd, int (*sync)(int)) {
  // When Before answers kSyncNotNeeded, needed is false, rc stays 0, the system call is skipped,
  // and After still runs and 0 is returned. Any other nonzero answer is returned negated.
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

// F_OFD_SETLK ties the lock to the open file description rather than the process. Two descriptors
// opened in one process therefore conflict, and l_pid must be 0 for this kind of lock. A length of
// 0 reaches past the end of the file.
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

// mkostemp rewrites the XXXXXX in the caller's string, so Before sees the template and After sees
// the name actually made. The file is created with mode 0600 until SetMode changes it.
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
    struct stat existing;
    // Before is asked only when nothing is at path, because otherwise the exclusive create fails
    // with EEXIST and creates nothing. It is asked again on each pass of the loop.
    if (Observing() && ::lstat(path.c_str(), &existing) != 0) {
      if (const int err = ObserveBefore({.kind = Kind::kCreate, .path = path}); err != 0)
        return -err;
    }
    // O_CREAT|O_EXCL also fails with EEXIST on a symbolic link, even a dangling one. The plain
    // open below then meets O_NOFOLLOW and returns -ELOOP, so a link is never written through.
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, static_cast<mode_t>(mode));
    if (fd >= 0) {
      // The umask may have taken bits away: the mode asked is the mode made.
      if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        const int error = -errno;
        CloseKeepingErrno(fd);
        return error;
      }
      *created = true;
      if (Observing()) ObserveAfter({.kind = Kind::kCreate, .fd = fd, .path = path});
      return fd;
    }
    if (errno == EINTR) continue;
    if (errno != EEXIST) return -errno;
    fd = ::open(path.c_str(), flags);
    if (fd >= 0) {
      if (Observing()) ObserveAfter({.kind = Kind::kOpen, .fd = fd, .path = path});
      return fd;
    }
    if (errno == EINTR) continue;
    // Removed between the two opens: try to create it again.
    if (errno != ENOENT) return -errno;
  }
}

bool RunningAsSuperuser() {
  return ::geteuid() == 0;
}

// The owner first: a change of owner may clear the set-id bits that the
// mode then gives back. The mode is set also when the owner could not be.
int SetOwnerAndMode(const std::string& path, uint32_t owner, uint32_t group, uint32_t mode) {
  // An owner error is kept and returned only when chmod succeeds; a chmod error takes precedence.
  // mode & 07777 keeps only the permission, set-id and sticky bits.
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
  // The record is keyed by the path /proc gives for the descriptor.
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
  // f_bavail counts blocks free to unprivileged writers, not those reserved for root. For example,
  // 1000 blocks of 4096 bytes give 4096000.
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

void internal::CloseKeepingErrno(int fd) {
  // close may overwrite errno, and callers such as CloseDescriptor leave errno as it was before
  // the close; errors from close itself are ignored.
  int saved = errno;
  ::close(fd);
  errno = saved;
}

}  // namespace quiram::platform
