#include "support/platform_thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

namespace quiram::platform {

namespace {

std::atomic<TMonotonicClock> monotonic_override{nullptr};

}  // namespace

void SetMonotonicClock(TMonotonicClock clock) {
  monotonic_override.store(clock, std::memory_order_release);
}

#ifdef QUIRAM_FUZZ_DETERMINISTIC

// The fuzzing build: one thread id, a clock that stands still (work is then
// cut by counts only), and one seed.
int64_t CurrentThreadId() {
  return 4242;
}

std::chrono::steady_clock::time_point MonotonicNow() {
  if (const TMonotonicClock clock = monotonic_override.load(std::memory_order_acquire)) {
    return clock();
  }
  return std::chrono::steady_clock::time_point{};
}

uint32_t RandomSeed() {
  return 0x51EDu;
}

#else

int64_t CurrentThreadId() {
  return static_cast<int64_t>(::gettid());
}

std::chrono::steady_clock::time_point MonotonicNow() {
  if (const TMonotonicClock clock = monotonic_override.load(std::memory_order_acquire)) {
    return clock();
  }
  return std::chrono::steady_clock::now();
}

uint32_t RandomSeed() {
  return std::random_device{}();
}

#endif

void SleepMilliseconds(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace quiram::platform
