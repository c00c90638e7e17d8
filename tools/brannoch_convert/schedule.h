// The order in which brannoch-convert's workers take the projects.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quiram::brannoch {

// Which project a worker takes next: the first one not yet started whose
// directory no running project holds. Two projects of one directory share
// its lock file and would find each other's locks, so they run one after
// the other.
class TSchedule {
 public:
  explicit TSchedule(const std::vector<std::string>& projects);

  // The next project to convert; none when every project has started or the
  // batch stopped. Waits while the only projects left are in directories
  // that running projects hold.
  std::optional<size_t> Next() {
    std::unique_lock guard(lock_);
    for (;;) {
      if (stopped_) return std::nullopt;
      while (first_waiting_ < started_.size() && started_[first_waiting_]) ++first_waiting_;
      if (first_waiting_ == started_.size()) return std::nullopt;
      for (size_t k = first_waiting_; k < started_.size(); ++k) {
        if (started_[k] || busy_.contains(directories_[k])) continue;
        started_[k] = true;
        busy_.insert(directories_[k]);
        return k;
      }
      changed_.wait(guard);
    }
  }

  void Finished(size_t k) {
    {
      std::lock_guard guard(lock_);
      busy_.erase(directories_[k]);
    }
    changed_.notify_all();
  }

  // No project starts any more.
  void Stop() {
    {
      std::lock_guard guard(lock_);
      stopped_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> directories_;
  std::vector<bool> started_;
  size_t first_waiting_ = 0;
  std::set<std::string> busy_;
  bool stopped_ = false;
};

// The number of processors this process may run on: the default of jobs.
unsigned AvailableProcessors();

}  // namespace quiram::brannoch
