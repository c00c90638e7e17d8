#include "support/platform_thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace quiram::platform {

int64_t CurrentThreadId() {
  return static_cast<int64_t>(::gettid());
}

void SleepMilliseconds(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace quiram::platform
