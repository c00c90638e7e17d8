#include "tools/brannoch_convert/password_prompt.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "components/quiram_session.h"

namespace quiram::brannoch {

std::string PromptPassword(const std::string& table) {
  std::FILE* tty = std::fopen("/dev/tty", "r+");
  if (tty == nullptr) return {};
  std::fprintf(tty, "Password for table %s (empty to give up): ", table.c_str());
  std::fflush(tty);
  termios saved{};
  const bool have_termios = ::tcgetattr(fileno(tty), &saved) == 0;
  if (have_termios) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(fileno(tty), TCSANOW, &quiet);
  }
  char line[512] = {};
  const bool read = std::fgets(line, sizeof line, tty) != nullptr;
  if (have_termios) ::tcsetattr(fileno(tty), TCSANOW, &saved);
  std::fprintf(tty, "\n");
  std::fclose(tty);
  if (!read) return {};
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

bool TPrompts::Answer(TQUIRAMSession& session, size_t* seen, const std::string& table,
                      TConsole& console, TPasswordState& passwords) {
  std::lock_guard guard(lock_);
  if (*seen == typed_.size()) {
    console.ClearProgress();
    const std::string password = PromptPassword(table);
    if (password.empty()) return false;
    typed_.push_back(password);
  }
  for (; *seen < typed_.size(); ++*seen) session.AddPassword(typed_[*seen]);
  passwords.given = true;
  return true;
}

}  // namespace quiram::brannoch
