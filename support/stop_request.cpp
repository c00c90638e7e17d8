/*
 * Keeps the stop request in one lock-free atomic that a signal handler sets and the work polls.
 */
#include "support/stop_request.h"

#include <atomic>

namespace quiram {

namespace {

std::atomic<int> requested{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler may only store lock-free");

}  // namespace

void RequestStop(int signal) noexcept {
  int none = 0;
  // Stores only over 0, so a later signal leaves the first one in place.
  requested.compare_exchange_strong(none, signal, std::memory_order_relaxed);
}

int StopSignal() noexcept {
  return requested.load(std::memory_order_relaxed);
}

void ClearStopRequest() noexcept {
  requested.store(0, std::memory_order_relaxed);
}

}  // namespace quiram
