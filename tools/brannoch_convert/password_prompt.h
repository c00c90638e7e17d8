// The passwords brannoch-convert asks for on the terminal: one prompt at a
// time, each typed password offered to every worker's session.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "tools/brannoch_convert/console.h"

namespace quiram {
class TQUIRAMSession;
}  // namespace quiram

namespace quiram::brannoch {

// What the tool knows of the passwords, to tell a wrong one from none.
struct TPasswordState {
  std::atomic<bool> given = false;  // at least one password was offered to a session
};

// Reads one line from the terminal without echoing it; empty when there is
// no terminal or nothing was typed. A stop requested while it waits
// (tools/common/stop_signals.h) throws TStopRequested.
std::string PromptPassword(const std::string& table);

// The passwords typed in answer to a prompt, offered to every worker's
// session; one prompt at a time.
class TPrompts {
 public:
  // For `session`, which has seen the first `*seen` typed passwords: adds
  // those typed since, or else asks for one more for `table`. True when the
  // session has a password to try that it did not have. While it asks,
  // `console` draws and writes nothing.
  bool Answer(TQUIRAMSession& session, size_t* seen, const std::string& table, TConsole& console,
              TPasswordState& passwords);

 private:
  std::mutex lock_;
  std::vector<std::string> typed_;
};

}  // namespace quiram::brannoch
