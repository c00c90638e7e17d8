#include "tools/brannoch_convert/password_prompt.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "components/quiram_session.h"
#include "support/stop_request.h"
#include "tools/common/stop_signals.h"

namespace quiram::brannoch {

namespace {

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::string PromptPassword(const std::string& table) {
  const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (tty < 0) return {};
  // Echo goes off before the question shows: an answer typed as soon as it
  // shows is never echoed.
  termios saved{};
  const bool have_termios = ::tcgetattr(tty, &saved) == 0;
  if (have_termios) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(tty, TCSANOW, &quiet);
  }
  WriteAll(tty, "Password for table " + table + " (empty to give up): ");
  // The line as it comes, a byte at a time, so that a stop requested while
  // the question waits is seen at once.
  std::string text;
  const int wake = cli::StopWakeDescriptor();
  for (;;) {
    if (StopRequested()) break;
    pollfd polled[2] = {{tty, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(polled, wake >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (StopRequested()) break;
    if ((polled[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char c = 0;
    const ssize_t n = ::read(tty, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n' || c == '\r') break;
    text += c;
  }
  if (have_termios) ::tcsetattr(tty, TCSANOW, &saved);
  WriteAll(tty, "\n");
  ::close(tty);
  StopAtSafePoint();
  return text;
}

bool TPrompts::Answer(TQUIRAMSession& session, size_t* seen, const std::string& table,
                      TConsole& console, TPasswordState& passwords) {
  std::lock_guard guard(lock_);
  StopAtSafePoint();
  if (*seen == typed_.size()) {
    // No other worker draws or writes while the question is on the screen.
    console.BeginQuestion();
    std::string password;
    try {
      password = PromptPassword(table);
    } catch (...) {
      console.EndQuestion();
      throw;
    }
    console.EndQuestion();
    if (password.empty()) return false;
    typed_.push_back(password);
  }
  for (; *seen < typed_.size(); ++*seen) session.AddPassword(typed_[*seen]);
  passwords.given = true;
  return true;
}

}  // namespace quiram::brannoch
