// The terminal and the report's streams of brannoch-convert, shared by its
// workers.
#pragma once

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/brannoch_convert/report.h"
#include "tools/common/progress_line.h"

namespace quiram::brannoch {

// The terminal and the report's streams, shared by the workers. Lines come
// out whole and in the order of the projects: those of the first project
// not yet finished as they come, those of later projects held until every
// project before them is finished. The progress line sums the running
// projects' progress. While a question is asked on the terminal, the
// progress line is away and every worker that reports progress or writes a
// line waits until the answer is in, so that nothing is drawn over the
// question.
class TConsole {
 public:
  TConsole(std::FILE* err, bool progress, size_t projects, unsigned jobs)
      : progress_(err, progress),
        held_(projects),
        finished_(projects, false),
        steps_(projects),
        jobs_(jobs) {}

  bool ShowsProgress() const { return progress_.Shown(); }

  void Write(size_t k, const TLine& line) {
    std::unique_lock guard(lock_);
    answered_.wait(guard, [this] { return !asking_; });
    if (k == next_) {
      progress_.Clear();
      Put(line);
    } else {
      held_[k].push_back(line);
    }
  }

  // Project k has written its last line (or never ran).
  void Finished(size_t k) {
    std::unique_lock guard(lock_);
    answered_.wait(guard, [this] { return !asking_; });
    finished_[k] = true;
    if (steps_[k]) {
      steps_[k].reset();
      --running_;
    }
    ++done_;
    while (next_ < finished_.size() && finished_[next_]) {
      ++next_;
      if (next_ < held_.size() && !held_[next_].empty()) {
        progress_.Clear();
        for (const TLine& line : held_[next_]) Put(line);
        held_[next_].clear();
        held_[next_].shrink_to_fit();
      }
    }
    if (next_ == finished_.size()) progress_.Clear();
  }

  // Project k (table `table`) is at `step`, `percent` done.
  void Progress(size_t k, const std::string& table, const std::string& step, int percent) {
    std::unique_lock guard(lock_);
    answered_.wait(guard, [this] { return !asking_; });
    if (!steps_[k]) ++running_;
    steps_[k] = TStep{table, step, std::clamp(percent, 0, 100)};
    const size_t total = finished_.size();
    if (jobs_ == 1) {
      progress_.Show("project " + std::to_string(k + 1) + " of " + std::to_string(total) + "  " +
                         table + ": " + step,
                     percent);
      return;
    }
    // Every project counts alike: the finished ones whole, the running
    // ones as far as they are.
    uint64_t sum = uint64_t{100} * done_;
    std::string phase = std::to_string(done_) + " of " + std::to_string(total) + " projects done";
    for (size_t j = next_; j < total && running_ > 0; ++j) {
      if (!steps_[j]) continue;
      sum += static_cast<uint64_t>(steps_[j]->percent);
      phase += "  " + steps_[j]->table + ": " + steps_[j]->step;
    }
    progress_.Show(phase, static_cast<int>(sum / std::max<size_t>(total, 1)));
  }

  // errno of the first line that could not be written, or 0.
  int WriteError() {
    std::lock_guard guard(lock_);
    return write_error_;
  }

  // A question on the terminal: the progress line goes away, and the
  // workers' progress and lines wait until EndQuestion.
  void BeginQuestion() {
    std::lock_guard guard(lock_);
    asking_ = true;
    progress_.Clear();
    std::fflush(nullptr);
  }
  void EndQuestion() {
    {
      std::lock_guard guard(lock_);
      asking_ = false;
    }
    answered_.notify_all();
  }

 private:
  // Each line is flushed as it is written: with stdout and stderr on one
  // file they keep the order they were written in, and the lines of the
  // projects done are in the file whenever the run ends.
  void Put(const TLine& line) {
    errno = 0;
    if ((std::fputs(line.text.c_str(), line.stream) < 0 || std::fflush(line.stream) != 0) &&
        write_error_ == 0)
      write_error_ = errno != 0 ? errno : EIO;
  }

  struct TStep {
    std::string table;
    std::string step;
    int percent = 0;
  };

  std::mutex lock_;
  std::condition_variable answered_;
  bool asking_ = false;
  cli::TProgressLine progress_;
  std::vector<std::vector<TLine>> held_;
  std::vector<bool> finished_;
  std::vector<std::optional<TStep>> steps_;
  size_t next_ = 0;
  size_t done_ = 0;
  size_t running_ = 0;
  unsigned jobs_;
  int write_error_ = 0;
};

}  // namespace quiram::brannoch
