#include "table/write_batch.h"

#include <algorithm>

#include "support/platform_thread.h"
#include "table/cursor.h"
#include "table/cursor_operation.h"
#include "table/data_table.h"

namespace quiram {

TWriteBatch::~TWriteBatch() {
  try {
    End();
  } catch (...) {
    // The failure that unwinds is the one reported.
  }
}

void TWriteBatch::Begin() {
  if (!enabled_ || locked_) return;
  TDataTable& table = *cursor_.Table();
  // The write lock stays with the table lock; UnlockTable gives both back.
  TTableWriteGuard write(table);
  cursor_.LockTable();
  write.Keep();
  locked_ = true;
  rows_ = 0;
  started_ = platform::MonotonicNow();
}

void TWriteBatch::RowDone() {
  if (!locked_) return;
  if (++rows_ >= kMaxBatchRows || platform::MonotonicNow() - started_ >= length_) End();
}

void TWriteBatch::End() {
  if (!locked_) return;
  locked_ = false;
  const auto writing = platform::MonotonicNow();
  cursor_.UnlockTable();
  const auto written = platform::MonotonicNow() - writing;
  length_ = std::clamp<std::chrono::steady_clock::duration>(kWorkPerWrite * written, kBatchTime,
                                                            kMaxBatchTime);
}

}  // namespace quiram
