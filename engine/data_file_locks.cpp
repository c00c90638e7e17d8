/*
 * Takes and gives back byte-range locks in a shared table's data file for single records, the
 * whole table and numbered semaphores, and keeps sets and a bitset of what this table holds.
 * Record and table calls raise an engine error naming the database and table, while semaphore
 * calls return false instead. An unlock asked for inside a transaction only marks the lock
 * deferred, so CarryOutDeferredUnlocks must run at the transaction's end to release it; ReleaseAll
 * gives everything back at close without raising. In a read-only directory every lock and unlock
 * reports success without touching the file.
 */
#include "engine/data_file_locks.h"

#include <exception>

#include "engine/data_engine.h"
#include "engine/directory.h"
#include "engine/directory_table.h"
#include "engine/lock_retry.h"
#include "engine/session.h"
#include "support/platform_thread.h"

namespace quiram {

TDataFileLocks::TDataFileLocks(TDirectoryTable& table) : table_(table) {}

bool TDataFileLocks::LockingDisabled() const {
  return table_.Directory().ReadOnly();
}

bool TDataFileLocks::TryOnce(const TLockArea& area) {
  if (LockingDisabled()) return true;
  return table_.LockDataFileRegion(true, area.Offset, area.Length);
}

bool TDataFileLocks::Unlock(const TLockArea& area) {
  if (LockingDisabled()) return true;
  return table_.LockDataFileRegion(false, area.Offset, area.Length);
}

void TDataFileLocks::Raise(uint16_t code) const {
  const TDataDirectory& directory = table_.Directory();
  directory.Session().Engine().RaiseError(
      code, {.database = directory.DatabaseNameForMessages(), .table = table_.TableName()});
}

void TDataFileLocks::LockRecord(uint64_t record) {
  // While the whole table is locked its range covers every record byte, so nothing is locked or
  // remembered for the record.
  if (table_locked_) return;
  // A record still held whose unlock a transaction deferred stays locked: erasing it from
  // deferred_unlocks_ cancels the pending unlock.
  if (RecordLocked(record)) {
    deferred_unlocks_.erase(record);
    return;
  }
  const TDataSession& session = table_.Directory().Session();
  const TLockLayout& layout = session.Engine().Layout();
  // Record 0 and records above MaxRecordCount have no lock byte, so they are refused before any
  // offset is computed.
  if (record < 1 || record > layout.MaxRecordCount) Raise(QUIRAM_RECLOCKFAILED);
  const TLockArea byte = RecordLockByte(layout, record);
  const bool strict = session.StrictChangeDetection();
  if (!strict) table_.ReadLockAndRefresh();
  uint32_t failures = 0;
  for (;;) {
    if (TryOnce(byte)) {
      locked_records_.insert(record);
      return;
    }
    // Let a writer that waits for our read byte finish before trying again.
    if (!strict) table_.ReadUnlock();
    // Failures are counted after each try, so with a retry count of 3 the fourth failure raises:
    // four tries in all with three sleeps between them.
    if (++failures > session.LockRetryCount()) Raise(QUIRAM_RECLOCKFAILED);
    platform::SleepMilliseconds(session.LockWaitTime());
    if (!strict) table_.ReadLockAndRefresh();
  }
}

void TDataFileLocks::UnlockRecord(uint64_t record) {
  // The held check comes before the transaction test, so unlocking a record this table never
  // locked raises even inside a transaction.
  if (!RecordLocked(record)) Raise(QUIRAM_UNLOCKFAILED);
  if (table_.InTransaction()) {
    // The record stays in locked_records_, so RecordLocked remains true until the transaction
    // ends.
    deferred_unlocks_.insert(record);
    return;
  }
  const TLockLayout& layout = table_.Directory().Session().Engine().Layout();
  if (!Unlock(RecordLockByte(layout, record))) Raise(QUIRAM_UNLOCKFAILED);
  locked_records_.erase(record);
  deferred_unlocks_.erase(record);
}

void TDataFileLocks::LockTable() {
  // Locking again while the unlock is deferred only cancels the deferral, since the range is still
  // held in the file.
  if (table_locked_ && table_unlock_deferred_) {
    table_unlock_deferred_ = false;
    return;
  }
  // Record locks must be given back first; nested table locks are refused rather than counted.
  if (table_locked_ || !locked_records_.empty()) Raise(QUIRAM_LOCKED);
  const TDataSession& session = table_.Directory().Session();
  const TLockArea range = TableLockRange(session.Engine().Layout());
  if (!TryLockRange(
          [this](uint64_t o, uint64_t n) {
            return TryOnce({o, n});
          },
          range.Offset, range.Length, session.LockRetryCount(), session.LockWaitTime()))
    Raise(QUIRAM_LOCKED);
  table_locked_ = true;
}

void TDataFileLocks::UnlockTable() {
  if (!table_locked_) Raise(QUIRAM_UNLOCKFAILED);
  if (table_.InTransaction()) {
    table_unlock_deferred_ = true;
    return;
  }
  const TLockLayout& layout = table_.Directory().Session().Engine().Layout();
  if (!Unlock(TableLockRange(layout))) Raise(QUIRAM_UNLOCKFAILED);
  table_locked_ = false;
  table_unlock_deferred_ = false;
}

bool TDataFileLocks::LockSemaphore(uint32_t semaphore) {
  if (semaphore < 1 || semaphore > kSemaphoreCount) return false;
  // Semaphore n is bit n - 1; a second lock of the same semaphore returns false instead of
  // nesting.
  if (semaphores_[semaphore - 1]) return false;
  const TDataSession& session = table_.Directory().Session();
  const TLockArea byte = SemaphoreByte(session.Engine().Layout(), semaphore);
  if (!TryLockRange(
          [this](uint64_t o, uint64_t n) {
            return TryOnce({o, n});
          },
          byte.Offset, byte.Length, session.LockRetryCount(), session.LockWaitTime()))
    return false;
  semaphores_[semaphore - 1] = true;
  return true;
}

bool TDataFileLocks::UnlockSemaphore(uint32_t semaphore) {
  if (semaphore < 1 || semaphore > kSemaphoreCount || !semaphores_[semaphore - 1]) return false;
  const TLockLayout& layout = table_.Directory().Session().Engine().Layout();
  if (!Unlock(SemaphoreByte(layout, semaphore))) return false;
  semaphores_[semaphore - 1] = false;
  return true;
}

void TDataFileLocks::CarryOutDeferredUnlocks() {
  const TLockLayout& layout = table_.Directory().Session().Engine().Layout();
  bool failed = false;
  // A failed unlock does not stop the loop: every deferred record and the table flag are cleared,
  // then one error is raised.
  for (uint64_t record : deferred_unlocks_) {
    if (!Unlock(RecordLockByte(layout, record))) failed = true;
    locked_records_.erase(record);
  }
  deferred_unlocks_.clear();
  if (table_unlock_deferred_) {
    if (!Unlock(TableLockRange(layout))) failed = true;
    table_locked_ = false;
    table_unlock_deferred_ = false;
  }
  if (failed) Raise(QUIRAM_UNLOCKFAILED);
}

void TDataFileLocks::ReleaseAll() {
  const TLockLayout& layout = table_.Directory().Session().Engine().Layout();
  // Unlock results are ignored so that a close always finishes and leaves every flag and set
  // empty.
  for (uint64_t record : locked_records_) Unlock(RecordLockByte(layout, record));
  locked_records_.clear();
  deferred_unlocks_.clear();
  for (uint32_t s = 1; s <= kSemaphoreCount; ++s)
    if (semaphores_[s - 1]) Unlock(SemaphoreByte(layout, s));
  semaphores_.reset();
  if (table_locked_) Unlock(TableLockRange(layout));
  table_locked_ = false;
  table_unlock_deferred_ = false;
}

}  // namespace quiram
