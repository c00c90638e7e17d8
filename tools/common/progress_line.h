// TProgressLine: the progress display of the command-line programs. One line
// on a terminal, redrawn in place, that names the phase of the work and how
// far it is:
//
//   Verifying record, index, and BLOB data [###############...............]  50%
//   dump [##############################] 100% 12000/12000
//   insert 5001 rows                                   (a count with no total)
//
// It draws only when its stream is a terminal, so that output piped to a
// file or another program never carries it. A line never passes the
// terminal's width (the bar narrows, then the phase is shortened; the
// percentage stays), so that the carriage return always finds its start. Redrawing is throttled; a
// new phase and the end of one (100%) are always drawn. Clear takes the line away so that a
// program's own lines start clean: callers clear before they write anything to the same terminal,
// and the destructor clears.
//
// The stream is borrowed and must outlive the line.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace quiram::cli {

class TProgressLine {
 public:
  // Shown on `out` when `wanted` and `out` is a terminal.
  explicit TProgressLine(std::FILE* out = stderr, bool wanted = true);
  ~TProgressLine();
  TProgressLine(const TProgressLine&) = delete;
  TProgressLine& operator=(const TProgressLine&) = delete;

  bool Shown() const { return shown_; }

  // The phase at `percent` (clamped to 0..100).
  void Show(std::string_view phase, int percent);
  // The phase at `done` of `total` things, with a percentage; with total 0
  // (not known) the count alone: "<phase> <done> <unit>".
  void ShowCount(std::string_view phase, uint64_t done, uint64_t total,
                 std::string_view unit = "rows");
  // Takes the line away, when one is drawn.
  void Clear();

  // The text of a line (without the control characters), at most `width`
  // characters. `percent` < 0: none; `count` empty: none.
  static std::string Format(std::string_view phase, int percent, std::string_view count,
                            size_t width);

 private:
  // Whether a line for this phase and percentage is to be drawn now.
  bool Due(std::string_view phase, int percent) const;
  void Draw(std::string_view phase, int percent, std::string_view count);
  size_t Width() const;

  std::FILE* out_;
  bool shown_;
  bool drawn_ = false;
  std::string last_phase_;
  std::string last_line_;
  std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace quiram::cli
