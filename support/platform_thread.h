// Thread services: the calling thread's id, sleeping, a monotonic clock and
// the seed of a random generator.
//
// The fuzzing build (QUIRAM_FUZZ_DETERMINISTIC, set only there) answers the
// id, the clock and the seed from fixed values instead of the system, as it
// does the local clock (support/date_time), so that a fuzzing run started
// with one seed takes the same paths each time: temporary names are made
// from the thread id, batches end on the monotonic clock, GUIDs and lock
// bytes are drawn from seeded generators.
#pragma once

#include <chrono>
#include <cstdint>

namespace quiram::platform {

// The kernel id of the calling thread (unique in the system while it lives).
int64_t CurrentThreadId();
// Suspends the calling thread for the given number of milliseconds.
void SleepMilliseconds(uint32_t milliseconds);
// The monotonic clock that times work (batches, progress).
std::chrono::steady_clock::time_point MonotonicNow();
// Puts `clock` in the place of the system's monotonic clock for every
// thread, or the system's clock back with nullptr: tests move time on by
// hand instead of sleeping and hoping that nothing else slows them down.
using TMonotonicClock = std::chrono::steady_clock::time_point (*)();
void SetMonotonicClock(TMonotonicClock clock);
// A seed for a random generator, drawn from the system's entropy.
uint32_t RandomSeed();

}  // namespace quiram::platform
