// Looks at byte-range locks from outside the engine: a fresh descriptor of
// its own (so a new open file description) asks the kernel which lock, if
// any, covers a range. Used to prove that the engine holds exactly the bytes
// it should, from this process or from a child.
#pragma once

#include <cstdint>
#include <string>

namespace quiram::testing {

struct HeldLock {
  bool held = false;  // some other open file description holds a lock there
  uint64_t start = 0;
  uint64_t length = 0;
  bool operator==(const HeldLock&) const = default;
};

// The first lock found over [offset, offset + length) of the file at path
// (F_OFD_GETLK with a write-lock request). Throws when the file cannot be
// opened.
HeldLock ProbeLock(const std::string& path, uint64_t offset, uint64_t length = 1);

}  // namespace quiram::testing
