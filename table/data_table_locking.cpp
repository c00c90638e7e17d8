// TDataTable: the table's read and write locks in its database's lock file,
// and the whole-table lock in its data file; each lock taken re-reads what
// other users changed.

#include <mutex>

#include "engine/error_codes.h"
#include "engine/table_locks.h"
#include "table/data_table.h"

namespace quiram {

namespace {

// Gives back the data file's whole-table lock, taken already, at the end of
// the scope unless kept (a failing unlock is swallowed there: the failure
// that unwinds is the one raised).
class HeldTableLock {
 public:
  explicit HeldTableLock(TDataFileLocks& locks) : locks_(&locks) {}
  ~HeldTableLock() {
    if (locks_ == nullptr) return;
    try {
      locks_->UnlockTable();
    } catch (...) {
    }
  }
  HeldTableLock(const HeldTableLock&) = delete;
  HeldTableLock& operator=(const HeldTableLock&) = delete;
  void Keep() { locks_ = nullptr; }

 private:
  TDataFileLocks* locks_;
};

}  // namespace

bool TDataTable::ReadLockAndRefresh() {
  if (table_locks_ == nullptr || data_locks_.TableLocked()) return false;
  TableReadLock read(*table_locks_);
  if (!read.Taken()) return false;
  Refresh();
  read.Keep();
  return true;
}

void TDataTable::ReadUnlock() {
  // A read lock taken before the table was locked as a whole goes too.
  if (table_locks_ != nullptr) table_locks_->ReadUnlock();
}

bool TDataTable::WriteLocked() const {
  return table_locks_ != nullptr && table_locks_->WriteLocked();
}

bool TDataTable::WriteLockAndRefresh() {
  if (table_locks_ == nullptr || data_locks_.TableLocked()) return false;
  if (table_locks_->WriteLocked()) return false;
  // The write range covers every read byte of the slot, our own included.
  if (table_locks_->ReadLocked()) table_locks_->ReadUnlock();
  TableWriteLock write(*table_locks_, !in_transaction_);
  // Inside a transaction the transaction byte is held already, so nobody
  // else can have written.
  if (write.TransactionByteTaken()) Refresh();
  write.Keep();
  return true;
}

void TDataTable::WriteUnlock() {
  if (table_locks_ == nullptr || data_locks_.TableLocked()) return;
  table_locks_->WriteUnlock(!in_transaction_);
}

void TDataTable::LockTable() {
  data_locks_.LockTable();
  HeldTableLock table_lock(data_locks_);
  // Another user may have written until the lock was taken, and the changes
  // made under it check nothing more: the caches are checked now, under a
  // read lock so that no write is seen half done.
  TableReadLock read(table_locks_);
  Refresh();
  read.Release();
  table_lock.Keep();
}

void TDataTable::UnlockTable() {
  if (!data_locks_.TableLocked()) RaiseError(QUIRAM_UNLOCKFAILED);
  if (!in_transaction_ && !read_only_) {
    if (table_locks_ != nullptr) {
      if (table_locks_->ReadLocked()) table_locks_->ReadUnlock();
      table_locks_->WriteLock(true);
    }
    // The write lock goes whoever took it: a write batch takes it before it
    // locks the table and leaves it to be given back here.
    TableWriteLock write(table_locks_, std::adopt_lock, true);
    Flush({.stamp_data = true, .stamp_index = true, .stamp_blob = true});
    write.Release();
  }
  data_locks_.UnlockTable();
}

}  // namespace quiram
