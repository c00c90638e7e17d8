// TDataTableLocks: one table's slot in a database's lock file, and the
// table's read, write and transaction locks in that file (engine/lock_areas.h
// gives the offsets). Readers of a table share its 65535-byte region, each
// holding one random byte of it; a writer needs the whole region; a writer
// outside a transaction also needs the table's transaction byte, which a
// session in a transaction holds for the transaction's whole duration.
//
// Retry counts and waits are the engine's table-lock settings. A failed lock
// leaves the state as it was before the call (a write lock that took the
// transaction byte gives it back). The object lives as long as its
// TDataDirectoryLocks.
//
// The guards TableReadLock, TableWriteLock and TableTransactionLock release
// on every path what they took.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace quiram {

class TDataDirectoryLocks;

class TDataTableLocks {
 public:
  TDataTableLocks(TDataDirectoryLocks& owner, uint32_t slot, std::string_view table_name);
  ~TDataTableLocks() = default;
  TDataTableLocks(const TDataTableLocks&) = delete;
  TDataTableLocks& operator=(const TDataTableLocks&) = delete;

  TDataDirectoryLocks& Owner() const { return owner_; }
  uint32_t Slot() const { return slot_; }
  const std::string& TableName() const { return table_name_; }
  // The read byte held (1..65534) while ReadLocked().
  uint16_t ReadByte() const { return read_byte_; }
  bool ReadLocked() const { return read_locked_; }
  bool WriteLocked() const { return write_locked_; }
  bool TransactionLocked() const { return transaction_locked_; }

  // False (and nothing done) when any of the three locks is held already;
  // true when the read lock was taken. Failure raises 10225.
  bool ReadLock();
  // Failure of the unlock raises 10226.
  void ReadUnlock();
  // False when the write lock is held already. Otherwise returns whether the
  // transaction byte was taken by this call. Failure raises 10227.
  bool WriteLock(bool with_transaction_byte);
  // Failure of an unlock raises 10228.
  void WriteUnlock(bool with_transaction_byte);
  // False when held already; failure raises 10229.
  bool TransactionLock();
  // Failure of the unlock raises 10230.
  void TransactionUnlock();

  // Set and cleared by the whole-database locks of the directory, whose
  // ranges cover this slot's transaction byte and write range.
  void SetTransactionBit(bool held) { transaction_locked_ = held; }
  void SetWriteBit(bool held) { write_locked_ = held; }

 private:
  [[noreturn]] void Raise(uint16_t code) const;

  TDataDirectoryLocks& owner_;
  uint32_t slot_;
  std::string table_name_;
  uint16_t read_byte_ = 0;
  bool read_locked_ = false;
  bool write_locked_ = false;
  bool transaction_locked_ = false;
};

// Holds a table's read lock for a scope when this guard took it. A null
// TDataTableLocks (a table that locks nothing) takes nothing.
class TableReadLock {
 public:
  explicit TableReadLock(TDataTableLocks& locks) : TableReadLock(&locks) {}
  explicit TableReadLock(TDataTableLocks* locks)
      : locks_(locks), taken_(locks != nullptr && locks->ReadLock()) {}
  ~TableReadLock() {
    try {
      Release();
    } catch (...) {
    }
  }
  TableReadLock(const TableReadLock&) = delete;
  TableReadLock& operator=(const TableReadLock&) = delete;

  // True when this guard took the lock (the caller re-reads the header).
  bool Taken() const { return taken_; }
  // Releases now, raising a failed unlock.
  void Release() {
    if (!taken_) return;
    taken_ = false;
    locks_->ReadUnlock();
  }
  // Keeps the lock past the guard's scope.
  void Keep() { taken_ = false; }

 private:
  TDataTableLocks* locks_;
  bool taken_;
};

// Holds a table's write lock (and the transaction byte it took) for a scope.
class TableWriteLock {
 public:
  TableWriteLock(TDataTableLocks& locks, bool with_transaction_byte)
      : locks_(&locks), was_held_(locks.WriteLocked()) {
    transaction_byte_taken_ = locks.WriteLock(with_transaction_byte);
    taken_ = !was_held_;
  }
  // Takes over a write lock held already, however it was taken, and gives
  // it back with (or without) the transaction byte. A null TDataTableLocks
  // holds nothing.
  TableWriteLock(TDataTableLocks* locks, std::adopt_lock_t, bool with_transaction_byte)
      : locks_(locks),
        was_held_(true),
        taken_(locks != nullptr),
        transaction_byte_taken_(with_transaction_byte) {}
  ~TableWriteLock() {
    try {
      Release();
    } catch (...) {
    }
  }
  TableWriteLock(const TableWriteLock&) = delete;
  TableWriteLock& operator=(const TableWriteLock&) = delete;

  bool Taken() const { return taken_; }
  // True when the transaction byte was taken together with the write lock.
  bool TransactionByteTaken() const { return transaction_byte_taken_; }
  void Release() {
    if (!taken_) return;
    taken_ = false;
    locks_->WriteUnlock(transaction_byte_taken_);
  }
  // Keeps the lock past the guard's scope.
  void Keep() { taken_ = false; }

 private:
  TDataTableLocks* locks_;
  bool was_held_;
  bool taken_ = false;
  bool transaction_byte_taken_ = false;
};

// Holds a table's transaction byte for a scope when this guard took it.
class TableTransactionLock {
 public:
  explicit TableTransactionLock(TDataTableLocks& locks)
      : locks_(&locks), taken_(locks.TransactionLock()) {}
  ~TableTransactionLock() {
    try {
      Release();
    } catch (...) {
    }
  }
  TableTransactionLock(const TableTransactionLock&) = delete;
  TableTransactionLock& operator=(const TableTransactionLock&) = delete;

  bool Taken() const { return taken_; }
  void Release() {
    if (!taken_) return;
    taken_ = false;
    locks_->TransactionUnlock();
  }
  // Keeps the lock past the guard's scope.
  void Keep() { taken_ = false; }

 private:
  TDataTableLocks* locks_;
  bool taken_;
};

}  // namespace quiram
