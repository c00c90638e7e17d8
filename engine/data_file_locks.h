// TDataFileLocks: the locks a shared table takes in its own data file, with
// the bookkeeping of which ones it holds. Offsets are in engine/lock_areas.h:
// one byte per record number, the table lock covering every record byte, and
// 1024 application semaphores below it.
//
// Retry count and wait are the session's lock retry count and lock wait time.
// Inside a transaction, record and table unlocks are deferred to the
// transaction's end (CarryOutDeferredUnlocks), so that nobody changes what
// the transaction has changed before it is written or thrown away. In a
// read-only directory every lock succeeds without locking.
#pragma once

#include <bitset>
#include <cstdint>
#include <set>

#include "engine/lock_areas.h"

namespace quiram {

class TDirectoryTable;

class TDataFileLocks {
 public:
  explicit TDataFileLocks(TDirectoryTable& table);
  ~TDataFileLocks() = default;
  TDataFileLocks(const TDataFileLocks&) = delete;
  TDataFileLocks& operator=(const TDataFileLocks&) = delete;

  // Locks record n (1 .. the largest record count) for editing. Nothing to do
  // when the table is locked as a whole or the record is locked already.
  // Without strict change detection the table's read lock is taken first
  // (and is left held for the caller's operation). Raises 10258 when the
  // retries are exhausted.
  void LockRecord(uint64_t record);
  // Raises 10242 for a record this table has not locked or a failed unlock.
  void UnlockRecord(uint64_t record);
  // Raises 10241 when the table is locked already, holds record locks, or
  // the retries are exhausted.
  void LockTable();
  // Raises 10242 when the table is not locked or the unlock fails.
  void UnlockTable();
  // False for n outside 1..1024, for a semaphore held already, and when the
  // retries are exhausted; never raises.
  bool LockSemaphore(uint32_t semaphore);
  // Whether the semaphore could be unlocked.
  bool UnlockSemaphore(uint32_t semaphore);

  // At the end of a transaction: the unlocks that waited for it.
  void CarryOutDeferredUnlocks();
  // At close: gives back every record lock, semaphore and the table lock.
  void ReleaseAll();

  bool TableLocked() const { return table_locked_; }
  bool TableUnlockDeferred() const { return table_unlock_deferred_; }
  bool RecordLocked(uint64_t record) const { return locked_records_.count(record) != 0; }
  bool RecordUnlockDeferred(uint64_t record) const { return deferred_unlocks_.count(record) != 0; }
  size_t LockedRecordCount() const { return locked_records_.size(); }
  bool SemaphoreLocked(uint32_t semaphore) const {
    return semaphore >= 1 && semaphore <= kSemaphoreCount && semaphores_[semaphore - 1];
  }

 private:
  bool LockingDisabled() const;
  bool TryOnce(const TLockArea& area);
  bool Unlock(const TLockArea& area);
  [[noreturn]] void Raise(uint16_t code) const;

  TDirectoryTable& table_;
  std::set<uint64_t> locked_records_;
  std::set<uint64_t> deferred_unlocks_;
  bool table_locked_ = false;
  bool table_unlock_deferred_ = false;
  std::bitset<kSemaphoreCount> semaphores_;
};

}  // namespace quiram
