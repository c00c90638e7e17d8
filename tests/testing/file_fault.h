// ScopedFileFault: a fault of the platform layer's file calls for the life
// of one object, so that a test makes a condition the machine lacks (a
// delete the system refuses even to root, a rename between file systems)
// and the machine's own state never decides whether the case runs.
//
// ScopedFileOwners: files given to other users for the life of one object,
// for every user the tests run as (only root may give a file away). The
// owner belongs to the file, not to its name, so it follows a rename and
// is the same through every name and descriptor of the file.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <map>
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

class ScopedFileOwners : public platform::FileOwners {
 public:
  ScopedFileOwners() { platform::SetFileOwners(this); }
  ~ScopedFileOwners() override { platform::SetFileOwners(nullptr); }
  ScopedFileOwners(const ScopedFileOwners&) = delete;
  ScopedFileOwners& operator=(const ScopedFileOwners&) = delete;

  bool Find(const std::string& path, uint32_t* owner, uint32_t* group) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    const auto it = owners_.find({st.st_dev, st.st_ino});
    if (it == owners_.end()) return false;
    *owner = it->second.first;
    *group = it->second.second;
    return true;
  }

  int Give(const std::string& path, uint32_t owner, uint32_t group) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno;
    owners_[{st.st_dev, st.st_ino}] = {owner, group};
    return 0;
  }

 private:
  std::map<std::pair<dev_t, ino_t>, std::pair<uint32_t, uint32_t>> owners_;
};

}  // namespace quiram::testing
