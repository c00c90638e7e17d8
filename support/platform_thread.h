// Thread services: the calling thread's id and sleeping.
#pragma once

#include <cstdint>

namespace quiram::platform {

// The kernel id of the calling thread (unique in the system while it lives).
int64_t CurrentThreadId();
// Suspends the calling thread for the given number of milliseconds.
void SleepMilliseconds(uint32_t milliseconds);

}  // namespace quiram::platform
