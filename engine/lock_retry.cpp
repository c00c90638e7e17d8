#include "engine/lock_retry.h"

#include <chrono>
#include <random>
#include <thread>

#include "engine/lock_areas.h"
#include "support/platform_thread.h"

namespace quiram {

namespace {

// One generator per thread, seeded afresh in a forked child as well (the
// thread id changes there), so that processes started from one parent do not
// draw the same bytes.
std::mt19937& Generator() {
  thread_local int64_t seeded_for = 0;
  thread_local std::mt19937 generator;
  const int64_t thread_id = platform::CurrentThreadId();
  if (seeded_for != thread_id) {
    std::seed_seq seed{platform::RandomSeed(), platform::RandomSeed(),
                       static_cast<uint32_t>(thread_id)};
    generator.seed(seed);
    seeded_for = thread_id;
  }
  return generator;
}

void Pause(uint32_t wait_ms) {
  if (wait_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
}

}  // namespace

uint16_t DrawReadByte() {
  std::uniform_int_distribution<uint32_t> draw(0, kMaxReadByte);
  uint32_t r = draw(Generator());
  return static_cast<uint16_t>(r == 0 ? 1 : r);
}

bool TryLockRange(const TryLockOnce& try_lock, uint64_t offset, uint64_t length, uint32_t retries,
                  uint32_t wait_ms) {
  uint32_t failures = 0;
  for (;;) {
    if (try_lock(offset, length)) return true;
    if (++failures > retries) return false;
    Pause(wait_ms);
  }
}

bool TryLockRandomByte(const TryLockOnce& try_lock, uint64_t base, uint32_t retries,
                       uint32_t wait_ms, uint16_t& r) {
  uint16_t candidate = DrawReadByte();
  uint32_t failures = 0;
  for (;;) {
    if (try_lock(base + candidate - 1, 1)) {
      r = candidate;
      return true;
    }
    if (++failures > retries) return false;
    candidate = DrawReadByte();
    Pause(wait_ms);
  }
}

}  // namespace quiram
