// What the platform layer's own files (support/platform_*.cpp) share: the
// hooks of the test-only fault layer and observer (support/platform_file.h,
// compiled in with QUIRAM_FAULT_INJECTION, otherwise answering "nothing
// installed" at no cost) and a few helpers. Nothing outside the platform
// layer includes it.
#pragma once

#include <sys/stat.h>

#include <string>

#ifdef QUIRAM_FAULT_INJECTION
#include <atomic>
#endif

#include "support/platform_file.h"

namespace quiram::platform::internal {

constexpr mode_t kAnyWriteBit = S_IWUSR | S_IWGRP | S_IWOTH;

using Kind = FileEvent::Kind;

#ifdef QUIRAM_FAULT_INJECTION
extern std::atomic<bool> fault_set;
extern std::atomic<FileObserver*> file_observer;

// The errno an installed fault answers for this call, or 0.
int InjectedError(FileCall call, const std::string& path);
inline bool FaultSet() {
  return fault_set.load(std::memory_order_acquire);
}
// The name an open descriptor was opened under (asked only while a fault
// is installed).
std::string DescriptorPath(int fd);
inline bool Observing() {
  return file_observer.load(std::memory_order_acquire) != nullptr;
}
// The errno the observer answers instead of the call, or 0.
int ObserveBefore(const FileEvent& event);
void ObserveAfter(const FileEvent& event);

extern std::atomic<FileOwners*> file_owners;
inline bool OwnersRecorded() {
  return file_owners.load(std::memory_order_acquire) != nullptr;
}
// Puts the owner and group the record holds for path into info.
void FindRecordedOwner(const std::string& path, PathInfo& info);
// Records path as given to owner and group; the errno the record answers.
int GiveRecordedOwner(const std::string& path, uint32_t owner, uint32_t group);
#else
constexpr int InjectedError(FileCall, const std::string&) {
  return 0;
}
constexpr bool FaultSet() {
  return false;
}
inline std::string DescriptorPath(int) {
  return {};
}
constexpr bool Observing() {
  return false;
}
inline int ObserveBefore(const FileEvent&) {
  return 0;
}
inline void ObserveAfter(const FileEvent&) {}
constexpr bool OwnersRecorded() {
  return false;
}
inline void FindRecordedOwner(const std::string&, PathInfo&) {}
inline int GiveRecordedOwner(const std::string&, uint32_t, uint32_t) {
  return 0;
}
#endif

// Closes a descriptor without touching errno, so a failure path can still
// report the error that caused it.
void CloseKeepingErrno(int fd);
// Whether path names an entry (a dangling symbolic link included).
bool Exists(const std::string& path);

}  // namespace quiram::platform::internal
