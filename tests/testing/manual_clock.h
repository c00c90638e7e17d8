// A monotonic clock that stands still until the test moves it on, in the
// place of the system's for the object's lifetime, so that what is timed
// (batches, progress redraws) does not depend on how fast the machine runs
// the test.
//
//   testing::ManualClock clock;
//   batch.Begin();
//   clock.Advance(TReadBatch::kBatchTime);
//   batch.RowDone();  // the batch has lasted its time
#pragma once

#include <atomic>
#include <chrono>

#include "support/platform_thread.h"

namespace quiram::testing {

class ManualClock {
 public:
  ManualClock() {
    Offset().store(0);
    platform::SetMonotonicClock(&Now);
  }
  ~ManualClock() { platform::SetMonotonicClock(nullptr); }
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  void Advance(std::chrono::steady_clock::duration by) { Offset() += by.count(); }

 private:
  static std::atomic<std::chrono::steady_clock::rep>& Offset() {
    static std::atomic<std::chrono::steady_clock::rep> offset{0};
    return offset;
  }
  // Starts well past the clock's epoch, as the system's does.
  static std::chrono::steady_clock::time_point Now() {
    return std::chrono::steady_clock::time_point{std::chrono::hours(1)} +
           std::chrono::steady_clock::duration(Offset().load());
  }
};

}  // namespace quiram::testing
