// ScopedFileFault: a fault of the platform layer's file calls for the life
// of one object, so that a test makes a condition the machine lacks (a
// delete the system refuses even to root, a rename between file systems)
// and the machine's own state never decides whether the case runs.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/platform_file.h"

namespace quiram::testing {

class ScopedFileFault {
 public:
  // `fault` answers an errno for a call and path, or 0 to let it through.
  // Every call it is asked about is recorded, whatever it answers (the
  // record is not shared between threads: one thread's calls at a time).
  explicit ScopedFileFault(platform::FileFault fault) : fault_(std::move(fault)) {
    platform::SetFileFault([this](platform::FileCall call, const std::string& path) {
      calls_.emplace_back(call, path);
      return fault_(call, path);
    });
  }
  ~ScopedFileFault() { platform::SetFileFault(nullptr); }
  ScopedFileFault(const ScopedFileFault&) = delete;
  ScopedFileFault& operator=(const ScopedFileFault&) = delete;

  // The paths of the calls of one kind asked so far, in order.
  std::vector<std::string> Paths(platform::FileCall call) const {
    std::vector<std::string> paths;
    for (const auto& [c, path] : calls_)
      if (c == call) paths.push_back(path);
    return paths;
  }

 private:
  platform::FileFault fault_;
  std::vector<std::pair<platform::FileCall, std::string>> calls_;
};

}  // namespace quiram::testing
