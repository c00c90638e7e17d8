/*
 * A thread-local flag, held set while a TStopAtItems lives, makes each Item call a stop point; a
 * phase passes a percentage to the cursor only once it has risen by the step since the last
 * report.
 */
#include "maintenance/progress_protocol.h"

#include <utility>

#include "support/stop_request.h"
#include "table/cursor.h"

namespace quiram {

namespace {

thread_local bool stop_at_items = false;

}  // namespace

// Keeps the previous value, so nested scopes restore it on their way out.
TStopAtItems::TStopAtItems() : saved_(stop_at_items) {
  stop_at_items = true;
}

TStopAtItems::~TStopAtItems() {
  stop_at_items = saved_;
}

TProgressPhase::TProgressPhase(TDataCursor& cursor, std::string message, uint32_t step)
    : cursor_(cursor), message_(std::move(message)), step_(step) {}

void TProgressPhase::Item(uint64_t i, uint64_t n) {
  if (stop_at_items) StopAtSafePoint();
  if (n == 0) return;
  // Truncated towards zero and held as a 16-bit value.
  const double share = static_cast<double>(i) / static_cast<double>(n) * 100.0;
  const int p = static_cast<int>(static_cast<uint16_t>(static_cast<int64_t>(share)));
  // With step 10 and last_ 20, item 3 of 10 gives 30 and reports.
  if (p >= static_cast<int>(step_) + last_) Report(p);
}

void TProgressPhase::Report(int percent) {
  cursor_.ReportProgress(message_, percent);
  last_ = percent;
}

void TProgressPhase::Finish() {
  if (last_ != 100) Report(100);
}

}  // namespace quiram
