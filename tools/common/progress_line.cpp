#include "tools/common/progress_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "support/platform_thread.h"

namespace quiram::cli {

namespace {

constexpr size_t kBarWidth = 30;
constexpr size_t kMinBarWidth = 10;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
// When the terminal does not say how wide it is.
constexpr size_t kDefaultWidth = 80;

// The length of at most `limit` bytes of `text` that ends on a whole UTF-8
// character.
size_t CutAt(std::string_view text, size_t limit) {
  if (limit >= text.size()) return text.size();
  while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80) --limit;
  return limit;
}

}  // namespace

TProgressLine::TProgressLine(std::FILE* out, bool wanted)
    : out_(out), shown_(wanted && out != nullptr && ::isatty(::fileno(out)) == 1) {}

TProgressLine::~TProgressLine() {
  Clear();
}

void TProgressLine::Show(std::string_view phase, int percent) {
  percent = std::clamp(percent, 0, 100);
  if (Due(phase, percent)) Draw(phase, percent, {});
}

void TProgressLine::ShowCount(std::string_view phase, uint64_t done, uint64_t total,
                              std::string_view unit) {
  // Called once per row of a long run: nothing is built unless it is drawn.
  if (total == 0) {
    if (Due(phase, -1)) Draw(phase, -1, std::to_string(done).append(" ").append(unit));
    return;
  }
  done = std::min(done, total);
  const int percent = static_cast<int>(done * 100 / total);
  if (Due(phase, percent))
    Draw(phase, percent, std::to_string(done).append("/").append(std::to_string(total)));
}

std::string TProgressLine::Format(std::string_view phase, int percent, std::string_view count,
                                  size_t width) {
  // Built by appending: g++ 12 at -O3 reports a false overlap in chains of
  // string concatenations.
  std::string line;
  if (percent < 0) {
    line.append(phase).append(" ").append(count);
    line.resize(CutAt(line, width));
    return line;
  }
  percent = std::min(percent, 100);
  char number[8];
  std::snprintf(number, sizeof number, "%3d%%", percent);
  // " [" + bar + "] " + number (+ " " + count)
  const size_t rest = 4 + std::strlen(number) + (count.empty() ? 0 : count.size() + 1);
  // On a narrow terminal the bar gives way first, down to kMinBarWidth, then
  // the phase, so that how far the work is stays in view.
  size_t bar = kBarWidth;
  if (phase.size() + rest + bar > width)
    bar = std::max(kMinBarWidth, width > phase.size() + rest ? width - phase.size() - rest : 0);
  if (phase.size() + rest + bar > width && rest + bar < width)
    phase = phase.substr(0, CutAt(phase, width - rest - bar));
  const size_t filled = static_cast<size_t>(percent) * bar / 100;
  line.append(phase).append(" [").append(filled, '#').append(bar - filled, '.').append("] ");
  line.append(number);
  if (!count.empty()) line.append(" ").append(count);
  line.resize(CutAt(line, width));
  return line;
}

size_t TProgressLine::Width() const {
  winsize size{};
  const size_t columns = ::ioctl(::fileno(out_), TIOCGWINSZ, &size) == 0 && size.ws_col > 0
                             ? size.ws_col
                             : kDefaultWidth;
  // The last column is left free: a line that fills it makes some
  // terminals wrap, and the next carriage return would miss its start.
  return columns - 1;
}

bool TProgressLine::Due(std::string_view phase, int percent) const {
  if (!shown_) return false;
  if (!drawn_ || phase != last_phase_ || percent == 100) return true;
  return platform::MonotonicNow() - last_draw_ >= kRedrawInterval;
}

void TProgressLine::Draw(std::string_view phase, int percent, std::string_view count) {
  std::string line = Format(phase, percent, count, Width());
  if (drawn_ && line == last_line_) return;
  std::fprintf(out_, "\r%s\033[K", line.c_str());
  std::fflush(out_);
  drawn_ = true;
  last_draw_ = platform::MonotonicNow();
  last_phase_.assign(phase);
  last_line_ = std::move(line);
}

void TProgressLine::Clear() {
  if (!drawn_) return;
  std::fputs("\r\033[K", out_);
  std::fflush(out_);
  drawn_ = false;
  last_line_.clear();
}

}  // namespace quiram::cli
