/*
 * Bounds each read batch of one cursor: Begin starts it and resets the counters, and RowDone ends
 * it after kBatchRows rows or kBatchTime.
 */
#include "table/read_batch.h"

#include "support/platform_thread.h"
#include "table/cursor.h"

namespace quiram {

TReadBatch::~TReadBatch() {
  try {
    End();
  } catch (...) {
    // The failure that unwinds is the one reported.
  }
}

void TReadBatch::Begin() {
  if (cursor_.InReadBatch()) return;
  cursor_.BeginReadBatch();
  rows_ = 0;
  started_ = platform::MonotonicNow();
}

void TReadBatch::RowDone() {
  if (++rows_ >= kBatchRows || platform::MonotonicNow() - started_ >= kBatchTime) End();
}

void TReadBatch::End() {
  cursor_.EndReadBatch();
}

}  // namespace quiram
