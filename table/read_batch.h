// TReadBatch: a walk over many records of one cursor in read batches of the
// cursor (TDataCursor::BeginReadBatch), each bounded in rows and time.
//
// Locking contract:
//   * Begin starts a read batch of the cursor: the table's read lock is
//     held from there to End, so the table is checked for other users'
//     changes once per batch instead of at every record, and no lock is
//     taken and given back per record. Begin inside a batch (this one's or
//     another begun on the same cursor) does nothing.
//   * Writers of other processes wait while the batch lasts. RowDone ends
//     it after kBatchRows records or kBatchTime, so that they wait at most
//     that long; a caller also ends the batch before it hands the records
//     on to anything that may keep it waiting (an output stream).
//   * A change made meanwhile (through any cursor) lets the lock go as the
//     cursor's read batch describes; the next read takes it again.
//   * End ends the cursor's read batch, whoever began it, and gives back
//     the read lock; the destructor does the same, dropping a failure
//     there, since the failure that unwinds is the one reported.
//
// The batch borrows the cursor, which must be open at Begin.
#pragma once

#include <chrono>
#include <cstdint>

namespace quiram {

class TDataCursor;

class TReadBatch {
 public:
  static constexpr uint32_t kBatchRows = 1000;
  static constexpr std::chrono::milliseconds kBatchTime{50};

  explicit TReadBatch(TDataCursor& cursor) : cursor_(cursor) {}
  ~TReadBatch();
  TReadBatch(const TReadBatch&) = delete;
  TReadBatch& operator=(const TReadBatch&) = delete;

  // Before a record is read.
  void Begin();
  // After a record.
  void RowDone();
  void End();

 private:
  TDataCursor& cursor_;
  uint32_t rows_ = 0;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace quiram
