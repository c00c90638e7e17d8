// TPhysicalFile: a shared file object over one operating-system descriptor.
//
// Sharing between processes follows the whole-file lock on the descriptor:
// an exclusive opener holds it exclusively, everyone else shares it, and a
// conflicting holder makes the open fail at once (QUIRAM_OSEACCES). Within
// the process the registry already gives every name one object, so the
// descriptor is opened once however many engine handles use it.
//
// Byte-range locks are open-file-description locks. The kernel does not
// refuse a second lock through the same description, so the object refuses
// overlapping regions itself from its Locks list before asking the kernel.
#include <cerrno>
#include <limits>

#include "engine/base_file.h"
#include "engine/data_engine.h"
#include "support/platform_file.h"

namespace quiram {

namespace {

// Writes of at least this size start their writeback at once.
constexpr int64_t kWritebackBytes = int64_t{256} << 10;

// A negative engine code for a negated errno, leaving errno set to it so the
// error raised from the code reports the operating system's value.
int32_t FailWith(int negated_errno) {
  errno = -negated_errno;
  return -static_cast<int32_t>(TDataEngine::OSErrorToEngineCode(errno));
}

}  // namespace

TPhysicalFile::TPhysicalFile(TDataEngine& engine) : TBaseFile(engine) {}

TPhysicalFile::~TPhysicalFile() {
  CloseDescriptor();
}

void TPhysicalFile::CloseDescriptor() {
  std::lock_guard guard(Lock());
  if (os_handle_ >= 0) platform::CloseDescriptor(os_handle_);
  os_handle_ = -1;
  // The kernel drops the descriptor's byte-range locks with it.
  Locks.clear();
}

int64_t TPhysicalFile::GetSize() {
  std::lock_guard guard(Lock());
  if (os_handle_ < 0) {
    platform::PathInfo info = platform::StatPath(platform::ResolveExistingName(FileName));
    return info.exists ? info.size : -1;
  }
  int64_t size = platform::DescriptorSize(os_handle_);
  if (size < 0) {
    errno = static_cast<int>(-size);
    return -1;
  }
  return size;
}

int32_t TPhysicalFile::CreateNew() {
  std::lock_guard guard(Lock());
  if (os_handle_ < 0) {
    // An existing file whose name differs only in case is replaced rather
    // than joined by a second one.
    disk_name_ = platform::ResolveExistingName(FileName);
    int fd = platform::CreateAlways(disk_name_);
    if (fd < 0) return FailWith(fd);
    os_handle_ = fd;
    read_only_descriptor_ = false;
    Locks.clear();
  } else if (int rc = platform::Truncate(os_handle_, 0); rc < 0) {
    return FailWith(rc);
  }
  ReadOnly = false;
  ReadOnlyByAttribute = false;
  int32_t handle = TBaseFile::CreateNew();
  if (handle < 0 && OpenCount == 0) CloseDescriptor();
  return handle;
}

int32_t TPhysicalFile::Open() {
  std::lock_guard guard(Lock());
  if (OpenCount == 0) {
    ReadOnlyByAttribute = false;
    disk_name_ = platform::ResolveExistingName(FileName);
    platform::PathInfo info = platform::StatPath(disk_name_);
    if (!info.exists) return FailWith(-ENOENT);
    if (info.directory) return FailWith(-EACCES);
    if (info.read_only) {
      ReadOnly = true;
      ReadOnlyByAttribute = true;
    }
    int fd = platform::OpenExisting(disk_name_, ReadOnly, Exclusive);
    if (!ReadOnly && (fd == -EACCES || fd == -EPERM || fd == -EROFS)) {
      // Writing refused (a read-only file system, say): settle for reading.
      // Not when another opener's whole-file lock refused us: that opener
      // may be gone a moment later, and a file that can be written must not
      // then be taken as read-only.
      fd = platform::OpenExisting(disk_name_, true, Exclusive);
      if (fd >= 0) ReadOnly = true;
    }
    if (fd < 0) return FailWith(fd);
    platform::AdviseSequential(fd);
    os_handle_ = fd;
    read_only_descriptor_ = ReadOnly;
    Locks.clear();
  } else if (read_only_descriptor_) {
    // A later opener may ask for writing, but the one descriptor cannot.
    ReadOnly = true;
  }
  int32_t handle = TBaseFile::Open();
  if (handle < 0 && OpenCount == 0) CloseDescriptor();
  return handle;
}

void TPhysicalFile::Close(int32_t handle) {
  std::lock_guard guard(Lock());
  TBaseFile::Close(handle);
  if (OpenCount == 0) CloseDescriptor();
}

int32_t TPhysicalFile::Rename(const std::string& new_name) {
  std::lock_guard guard(Lock());
  std::string from = os_handle_ >= 0 ? disk_name_ : platform::ResolveExistingName(FileName);
  // Never make two files that differ only in case, and never replace one:
  // a target that exists (other than this very file) refuses the rename.
  std::string existing = platform::ResolveExistingName(new_name);
  if (platform::StatPath(existing).exists && existing != from) return FailWith(-EEXIST);
  if (int rc = platform::RenamePath(from, new_name); rc < 0) return FailWith(rc);
  disk_name_ = new_name;
  return TBaseFile::Rename(new_name);
}

int32_t TPhysicalFile::Delete() {
  std::lock_guard guard(Lock());
  std::string name = os_handle_ >= 0 ? disk_name_ : platform::ResolveExistingName(FileName);
  if (int rc = platform::RemoveFile(name); rc < 0) return FailWith(rc);
  return 0;
}

int64_t TPhysicalFile::Read(int32_t handle, void* buffer, int64_t count) {
  std::lock_guard guard(Lock());
  int index = FindHandle(handle);
  if (index < 0) return 0;
  if (os_handle_ < 0 || count < 0) return -1;
  THandleRecord& record = Handles[index];
  int64_t n = platform::ReadAt(os_handle_, buffer, count, record.Position);
  if (n < 0) {
    errno = static_cast<int>(-n);
    return -1;
  }
  record.Position += n;
  return n;
}

int64_t TPhysicalFile::Write(int32_t handle, const void* buffer, int64_t count) {
  std::lock_guard guard(Lock());
  int index = FindHandle(handle);
  if (index < 0) return 0;
  if (os_handle_ < 0 || count < 0) return -1;
  THandleRecord& record = Handles[index];
  if (count == 0) {
    int rc = platform::Truncate(os_handle_, record.Position);
    if (rc < 0) {
      errno = -rc;
      return -1;
    }
    return 0;
  }
  if (record.Position > std::numeric_limits<int64_t>::max() - count) return -1;
  int64_t n = platform::WriteAt(os_handle_, buffer, count, record.Position);
  if (n < 0) {
    errno = static_cast<int>(-n);
    return -1;
  }
  // A large write (a conversion writing a file from front to back) starts on
  // its way to the disk now, so that the flush at the end of the file waits
  // for little.
  if (n >= kWritebackBytes) platform::StartWriteback(os_handle_, record.Position, n);
  record.Position += n;
  return n;
}

bool TPhysicalFile::Flush() {
  std::lock_guard guard(Lock());
  if (os_handle_ < 0) return false;
  int rc = platform::SyncData(os_handle_);
  if (rc < 0) errno = -rc;
  return rc == 0;
}

int64_t TPhysicalFile::Seek(int32_t handle, int origin, int64_t offset) {
  return TBaseFile::Seek(handle, origin, offset);
}

bool TPhysicalFile::LockRegion(int64_t offset, int64_t length) {
  std::lock_guard guard(Lock());
  if (os_handle_ < 0 || !ValidRegion(offset, length)) return false;
  // Another engine handle of this process holds an overlapping region.
  if (FindOverlap(offset, length) >= 0) return false;
  if (int rc = platform::LockRange(os_handle_, offset, length); rc < 0) {
    errno = -rc;
    return false;
  }
  Locks.push_back({offset, offset + length - 1, length});
  return true;
}

bool TPhysicalFile::UnlockRegion(int64_t offset, int64_t length) {
  std::lock_guard guard(Lock());
  int index = FindRegion(offset, length);
  if (os_handle_ < 0 || index < 0) return false;
  if (int rc = platform::UnlockRange(os_handle_, offset, length); rc < 0) {
    errno = -rc;
    return false;
  }
  Locks.erase(Locks.begin() + index);
  return true;
}

}  // namespace quiram
