/*
 * Installs the SIGINT and SIGTERM handler, prepares the state that handler reads, and parses the
 * test hook from the environment. InstallStopHandlers creates the wake pipe and formats the
 * stopping message before it installs the handler, so the handler only copies out prepared bytes.
 * The first signal records the stop, writes one byte to the pipe and writes the message; a later
 * signal exits at once.
 */
#include "tools/common/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "support/stop_request.h"

namespace quiram::cli {

namespace {

// The read end is for waiters and the write end for the handler; both stay -1 before
// InstallStopHandlers or when pipe2 failed.
int wake_pipe[2] = {-1, -1};
// Written once before the handlers are installed, read only by them.
char stopping_line[256] = {};
size_t stopping_length = 0;
std::atomic<int> signals_seen{0};

void OnStopSignal(int signal) {
  // write can change errno, which the interrupted code may be about to read.
  const int saved_errno = errno;
  // fetch_add returns the count before this signal, so only the first signal gets past this line.
  // Example: SIGTERM (15) as a second signal ends the process with 143.
  if (signals_seen.fetch_add(1) > 0) ::_exit(128 + signal);
  RequestStop(signal);
  if (wake_pipe[1] >= 0) {
    const ssize_t ignored = ::write(wake_pipe[1], "!", 1);
    (void)ignored;
  }
  if (stopping_length > 0) {
    const ssize_t ignored = ::write(STDERR_FILENO, stopping_line, stopping_length);
    (void)ignored;
  }
  errno = saved_errno;
}

struct THook {
  std::string step;
  int percent = 0;
  int signal = SIGINT;
};

const std::optional<THook>& Hook() {
  static const std::optional<THook> hook = []() -> std::optional<THook> {
    const char* text = std::getenv("QUIRAM_SIGNAL_AT");
    if (text == nullptr || *text == 0) return std::nullopt;
    const std::string value(text);
    // The text is split at the last '@', so STEP may itself contain '@'. Example: "dump@50:15"
    // gives step "dump", percent 50 and signal 15. Text that atoi cannot read counts as 0.
    const size_t at = value.rfind('@');
    if (at == std::string::npos) return std::nullopt;
    THook hook;
    hook.step = value.substr(0, at);
    const std::string rest = value.substr(at + 1);
    const size_t colon = rest.find(':');
    hook.percent = std::atoi(rest.substr(0, colon).c_str());
    if (colon != std::string::npos) hook.signal = std::atoi(rest.substr(colon + 1).c_str());
    return hook;
  }();
  return hook;
}

}  // namespace

void InstallStopHandlers(std::string_view program) {
  // The pipe is nonblocking, so if unread wake bytes have filled it, the handler's write fails
  // instead of blocking.
  if (wake_pipe[0] < 0 && ::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
    wake_pipe[0] = wake_pipe[1] = -1;
  // Appended piece by piece: "\n" + std::string(...) trips a false
  // -Wrestrict report of g++ 12 at -O3.
  std::string line(1, '\n');
  line.append(program);
  line.append(": stopping at the next safe point (interrupt again to end at once)\n");
  // A longer message is cut to the size of the buffer.
  stopping_length = std::min(line.size(), sizeof stopping_line);
  std::memcpy(stopping_line, line.data(), stopping_length);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

int StopWakeDescriptor() {
  return wake_pipe[0];
}

int StopExitCode() {
  const int signal = StopSignal();
  return signal == 0 ? 0 : 128 + signal;
}

std::string SignalName(int signal) {
  if (signal == SIGINT) return "SIGINT";
  if (signal == SIGTERM) return "SIGTERM";
  return "signal " + std::to_string(signal);
}

bool StopHookSet() {
  return Hook().has_value();
}

void StopHookProgress(std::string_view step, int percent) {
  static std::atomic<bool> fired{false};
  const std::optional<THook>& hook = Hook();
  if (!hook || !step.starts_with(hook->step) || percent < hook->percent) return;
  if (fired.exchange(true)) return;
  ::raise(hook->signal);
}

}  // namespace quiram::cli
