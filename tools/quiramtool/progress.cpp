/*
 * Draws a progress line on one terminal line and clears it again. FormatProgress builds the text,
 * Update decides whether a redraw is due, Draw writes it after a carriage return, and Finish
 * blanks it. The three share drawn_, last_length_ and last_draw_, and the destructor calls Finish,
 * so the line is cleared even when the caller never does.
 */
#include "tools/quiramtool/progress.h"

#include <unistd.h>

namespace quiram::tool {

namespace {
constexpr int kBarWidth = 30;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
}  // namespace

bool StderrIsTerminal() {
  return isatty(STDERR_FILENO) == 1;
}

std::string FormatProgress(const std::string& label, uint64_t done, uint64_t total, int width) {
  if (total == 0) return label + " " + std::to_string(done) + " rows";
  // Clamping keeps filled at most width, so width - filled below never goes negative.
  if (done > total) done = total;
  // For example, done 5000, total 10000 and width 30 give 15 '#' and 15 '.', and 50% in the tail.
  const int filled = static_cast<int>(done * width / total);
  std::string line = label + " [";
  line.append(static_cast<size_t>(filled), '#');
  line.append(static_cast<size_t>(width - filled), '.');
  char tail[64];
  std::snprintf(tail, sizeof tail, "] %3d%% %llu/%llu", static_cast<int>(done * 100 / total),
                static_cast<unsigned long long>(done), static_cast<unsigned long long>(total));
  return line + tail;
}

TProgressBar::TProgressBar(std::string label, uint64_t total, bool enabled, std::FILE* out)
    : label_(std::move(label)), total_(total), enabled_(enabled), out_(out) {}

TProgressBar::~TProgressBar() {
  Finish();
}

void TProgressBar::Update(uint64_t done) {
  if (!enabled_) return;
  // Nothing is drawn until the count or the known total passes the threshold: 5000 of 5000 rows
  // never shows a bar.
  if (done <= kProgressThreshold && total_ <= kProgressThreshold) return;
  const auto now = std::chrono::steady_clock::now();
  // The first draw and the final one (done == total) always go out; otherwise at most one redraw
  // per 100 ms.
  if (drawn_ && now - last_draw_ < kRedrawInterval && done != total_) return;
  last_draw_ = now;
  Draw(done);
}

void TProgressBar::Draw(uint64_t done) {
  const std::string line = FormatProgress(label_, done, total_, kBarWidth);
  // Blank out what a longer earlier line left behind.
  const size_t pad = last_length_ > line.size() ? last_length_ - line.size() : 0;
  std::fprintf(out_, "\r%s%*s", line.c_str(), static_cast<int>(pad), "");
  std::fflush(out_);
  last_length_ = line.size();
  drawn_ = true;
}

void TProgressBar::Finish() {
  if (!drawn_) return;
  // Spaces overwrite the whole last line, and the second carriage return leaves the cursor at
  // column 0 for later output.
  std::fprintf(out_, "\r%*s\r", static_cast<int>(last_length_), "");
  std::fflush(out_);
  drawn_ = false;
}

}  // namespace quiram::tool
