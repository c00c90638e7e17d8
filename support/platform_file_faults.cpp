// The platform layer's test-only fault layer and observer (see "Fault
// injection" in support/platform_file.h). Compiled only into builds with
// tests (QUIRAM_FAULT_INJECTION).

#ifdef QUIRAM_FAULT_INJECTION

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include "support/platform_file.h"
#include "support/platform_file_internal.h"

namespace quiram::platform {

namespace internal {

// Mirrors whether a fault is installed, so InjectedError's common path costs one atomic load. It
// is written only under fault_mutex.
std::atomic<bool> fault_set{false};
std::atomic<FileObserver*> file_observer{nullptr};

}  // namespace internal

using namespace internal;

namespace {

std::mutex fault_mutex;
std::mutex observer_mutex;

FileFault& InstalledFault() {
  // A function-local static is built on first use, so it is ready whatever the order in which
  // other files' statics start.
  static FileFault fault;
  return fault;
}

}  // namespace

int internal::InjectedError(FileCall call, const std::string& path) {
  if (!fault_set.load(std::memory_order_acquire)) return 0;
  FileFault fault;
  {
    std::lock_guard<std::mutex> lock(fault_mutex);
    // The fault is copied under the lock and called after releasing it. Several threads may
    // therefore run it at once, and a fault may call SetFileFault without deadlock; a fault
    // removed after the copy still answers this call.
    fault = InstalledFault();
  }
  return fault ? fault(call, path) : 0;
}

std::string internal::DescriptorPath(int fd) {
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink does not zero-terminate, so only n bytes are kept; on failure the path is empty.
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

int internal::ObserveBefore(const FileEvent& event) {
  // The lock is held through the callback, so Before and After must not call an observed function
  // of this layer, which would take the same mutex again.
  std::lock_guard<std::mutex> lock(observer_mutex);
  FileObserver* observer = file_observer.load(std::memory_order_acquire);
  return observer ? observer->Before(event) : 0;
}

void internal::ObserveAfter(const FileEvent& event) {
  std::lock_guard<std::mutex> lock(observer_mutex);
  if (FileObserver* observer = file_observer.load(std::memory_order_acquire))
    observer->After(event);
}

void SetFileFault(FileFault fault) {
  std::lock_guard<std::mutex> lock(fault_mutex);
  InstalledFault() = std::move(fault);
  fault_set.store(static_cast<bool>(InstalledFault()), std::memory_order_release);
}

void SetFileObserver(FileObserver* observer) {
  std::lock_guard<std::mutex> lock(observer_mutex);
  file_observer.store(observer, std::memory_order_release);
}

std::atomic<FileOwners*> internal::file_owners{nullptr};

namespace {
std::mutex owners_mutex;
}  // namespace

void internal::FindRecordedOwner(const std::string& path, PathInfo& info) {
  std::lock_guard<std::mutex> lock(owners_mutex);
  if (FileOwners* owners = file_owners.load(std::memory_order_acquire))
    owners->Find(path, &info.owner, &info.group);
}

int internal::GiveRecordedOwner(const std::string& path, uint32_t owner, uint32_t group) {
  std::lock_guard<std::mutex> lock(owners_mutex);
  FileOwners* owners = file_owners.load(std::memory_order_acquire);
  // With no record installed, the change counts as made.
  return owners ? owners->Give(path, owner, group) : 0;
}

void SetFileOwners(FileOwners* owners) {
  std::lock_guard<std::mutex> lock(owners_mutex);
  file_owners.store(owners, std::memory_order_release);
}

}  // namespace quiram::platform

#endif
