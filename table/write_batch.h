// TWriteBatch: many record changes of one cursor under one lock of the whole
// table, written once when the batch ends instead of after every record.
//
// Locking contract:
//   * Begin takes the table's write lock, then locks the table as a whole
//     (TDataCursor::LockTable) against other users' record locks. Holding
//     the write lock too means that pages the cache must write before the
//     batch ends (to make room) are never read by other users half done.
//     When the whole-table lock cannot be had, the write lock taken is given
//     back and the failure raised; the batch is then not begun.
//   * Other users neither read nor write the table until the batch ends;
//     they see its changes whole.
//   * End writes every change of the batch (records, index pages, their
//     encipherment) and gives back both locks (TDataCursor::UnlockTable).
//     End, and the destructor, do nothing for a batch not begun.
//   * RowDone ends the batch after kMaxBatchRows changes (what one batch
//     keeps in memory) or when the batch has lasted its length: kBatchTime,
//     or after a slow write up to kWorkPerWrite times that write, but never
//     longer than kMaxBatchTime. Writing a batch costs about one write of
//     every index page its records touched, which grows with the table when
//     the keys are spread over it; so writing never takes more than a ninth
//     of the time. A caller also ends the batch before it waits for
//     anything (input), so that others never wait long for the table.
//   * The destructor ends a batch still begun; a failure there is dropped,
//     since the failure that unwinds is the one reported. Changes made
//     before a failing record are written then.
//   * A disabled batch does nothing at all: inside a transaction the
//     changes are written at the commit.
//
// Records are changed through the cursor as usual between Begin and End;
// the cursor must be browsing (no edit pending) at Begin and End. The batch
// borrows the cursor, which must stay open while the batch is begun.
#pragma once

#include <chrono>
#include <cstdint>

namespace quiram {

class TDataCursor;

class TWriteBatch {
 public:
  static constexpr uint32_t kMaxBatchRows = 100000;
  static constexpr std::chrono::milliseconds kBatchTime{50};
  static constexpr std::chrono::milliseconds kMaxBatchTime{500};
  static constexpr int kWorkPerWrite = 8;

  TWriteBatch(TDataCursor& cursor, bool enabled) : cursor_(cursor), enabled_(enabled) {}
  ~TWriteBatch();
  TWriteBatch(const TWriteBatch&) = delete;
  TWriteBatch& operator=(const TWriteBatch&) = delete;

  // Before a record is changed; nothing when the batch is already begun.
  void Begin();
  // After a record, changed or skipped.
  void RowDone();
  // Writes the batch and gives back both locks.
  void End();
  bool Begun() const { return locked_; }

 private:
  TDataCursor& cursor_;
  bool enabled_;
  bool locked_ = false;
  uint32_t rows_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::duration length_ = kBatchTime;
};

}  // namespace quiram
