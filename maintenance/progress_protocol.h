// The progress protocol of the long maintenance operations (upgrade,
// verification and repair). A phase that works through n items reports,
// after item i (from 1), the percentage p = trunc(i / n x 100) under the
// phase's message, but only when p has grown by at least the session's
// step since the last report; after the phase it reports 100 once, unless
// that was the last report. Every phase starts again from 0. The cursor
// cuts each message to 255 characters, as it does every report.
//
// Stopping: while a TStopAtItems lives on the thread, every item is a safe
// point at which a requested stop (support/stop_request.h) ends the
// operation. The upgrade holds one, because its marker undoes whatever it
// had done; a repair on its own holds none: it mends in its caches and
// writes on closing, so it runs to its end.
#pragma once

#include <cstdint>
#include <string>

namespace quiram {

class TDataCursor;

class TStopAtItems {
 public:
  TStopAtItems();
  ~TStopAtItems();
  TStopAtItems(const TStopAtItems&) = delete;
  TStopAtItems& operator=(const TStopAtItems&) = delete;

 private:
  bool saved_;
};

class TProgressPhase {
 public:
  // `step` is the session's ProgressPercentStep.
  TProgressPhase(TDataCursor& cursor, std::string message, uint32_t step);

  // Item i of n is done (a safe point under TStopAtItems).
  void Item(uint64_t i, uint64_t n);
  // Reports `percent` now, whatever the step (the fixed 0 and 100 reports
  // of a phase).
  void Report(int percent);
  // The closing 100 when it has not been reported last.
  void Finish();
  int LastReported() const { return last_; }

 private:
  TDataCursor& cursor_;
  std::string message_;
  uint32_t step_;
  int last_ = 0;
};

}  // namespace quiram
