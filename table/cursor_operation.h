// TCursorOperation: brackets one navigation or editing operation of a
// cursor. The outermost one brings the cursor in step with its table
// (SyncWithTable) when it starts, and when it ends gives back the table's
// read lock that the operation took (at a cache miss, or for strict change
// detection), on every path.
#pragma once

#include "table/cursor.h"

namespace quiram {

class TCursorOperation {
 public:
  explicit TCursorOperation(TDataCursor& cursor);
  ~TCursorOperation();
  TCursorOperation(const TCursorOperation&) = delete;
  TCursorOperation& operator=(const TCursorOperation&) = delete;

 private:
  TDataCursor& cursor_;
};

// Holds the table's write lock for a record change and gives it back (with
// the transaction byte it took) on every path.
class TTableWriteGuard {
 public:
  explicit TTableWriteGuard(TDataTable& table)
      : table_(table), taken_(table.WriteLockAndRefresh()) {}
  ~TTableWriteGuard() {
    if (!taken_) return;
    try {
      table_.WriteUnlock();
    } catch (...) {
    }
  }
  TTableWriteGuard(const TTableWriteGuard&) = delete;
  TTableWriteGuard& operator=(const TTableWriteGuard&) = delete;
  // Releases now, raising a failed unlock.
  void Release() {
    if (!taken_) return;
    taken_ = false;
    table_.WriteUnlock();
  }
  // Keeps the lock past the guard's scope.
  void Keep() { taken_ = false; }

 private:
  TDataTable& table_;
  bool taken_;
};

// Holds the table's read lock (taken after re-reading what other users
// changed) for a scope when this guard took it, and gives it back on every
// path. The destructor swallows a failing unlock, since the failure that
// unwinds is the one to report; Release raises it.
class TTableReadGuard {
 public:
  explicit TTableReadGuard(TDataTable& table) : table_(table), taken_(table.ReadLockAndRefresh()) {}
  ~TTableReadGuard() {
    if (!taken_) return;
    try {
      table_.ReadUnlock();
    } catch (...) {
    }
  }
  TTableReadGuard(const TTableReadGuard&) = delete;
  TTableReadGuard& operator=(const TTableReadGuard&) = delete;
  bool Taken() const { return taken_; }
  // Releases now, raising a failed unlock.
  void Release() {
    if (!taken_) return;
    taken_ = false;
    table_.ReadUnlock();
  }

 private:
  TDataTable& table_;
  bool taken_;
};

// Holds a record lock of the table's data file for a scope when this guard
// took it (a record this table had locked before stays locked).
class TRecordLockGuard {
 public:
  TRecordLockGuard() = default;
  ~TRecordLockGuard() { Release(); }
  TRecordLockGuard(const TRecordLockGuard&) = delete;
  TRecordLockGuard& operator=(const TRecordLockGuard&) = delete;

  void Lock(TDataTable& table, uint32_t record) {
    if (table.DataLocks().RecordLocked(record) || table.DataLocks().TableLocked()) return;
    table.DataLocks().LockRecord(record);
    table_ = &table;
    record_ = record;
  }
  void Release() noexcept {
    if (table_ == nullptr) return;
    try {
      table_->DataLocks().UnlockRecord(record_);
    } catch (...) {
    }
    table_ = nullptr;
  }
  // Keeps the lock past the guard's scope.
  void Keep() { table_ = nullptr; }
  bool Taken() const { return table_ != nullptr; }

 private:
  TDataTable* table_ = nullptr;
  uint32_t record_ = 0;
};

}  // namespace quiram
