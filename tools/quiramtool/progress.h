// A progress bar for long inserts and dumps, drawn on one line of stderr.
//
// It shows only when enabled (stderr is a terminal) and the work is long:
// more than kProgressThreshold rows, known in advance or counted so far.
// With a known total it draws a bar and a percentage; without one (rows
// read from a pipe) a running count. Redrawing is throttled, and Finish
// clears the line so that the program's own messages start clean.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace quiram::tool {

inline constexpr uint64_t kProgressThreshold = 5000;

// True when stderr is a terminal.
bool StderrIsTerminal();

// The text of one progress line (without the leading carriage return):
// "insert [#####.....]  50% 5000/10000" or, with total 0, "insert 5000 rows".
std::string FormatProgress(const std::string& label, uint64_t done, uint64_t total, int width);

class TProgressBar {
 public:
  // `total` 0 means unknown.
  TProgressBar(std::string label, uint64_t total, bool enabled, std::FILE* out = stderr);
  ~TProgressBar();
  TProgressBar(const TProgressBar&) = delete;
  TProgressBar& operator=(const TProgressBar&) = delete;

  void SetTotal(uint64_t total) { total_ = total; }
  void Update(uint64_t done);
  // Clears the line when anything was drawn.
  void Finish();

 private:
  void Draw(uint64_t done);

  std::string label_;
  uint64_t total_;
  bool enabled_;
  std::FILE* out_;
  bool drawn_ = false;
  size_t last_length_ = 0;
  std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace quiram::tool
