// TDataDirectoryLocks: a database directory's lock file "quiram.lck" and the
// table slots it lists. Every process (and every session of a process) that
// uses the directory coordinates through this file: the slot list tells each
// table's lock region, and byte-range locks on the file (engine/lock_areas.h)
// are the read, write and transaction locks of the tables.
//
// Lock file format (all integers little-endian):
//
//   offset  width   field
//   0       4       change counter, signed; +1 per rewrite, 1 after 2147483647;
//                   a freshly created file holds 1
//   4       4       length L, unsigned: 4 + the sum over all entries of
//                   (1 + name length)
//   8       L - 4   entries in slot order (slot 1 first): a length byte N and
//                   N name bytes (a table name without extension)
//
// Entries are only ever appended; at most 4096 exist. A lock file that
// cannot be created or opened, or only for reading, is "unusable": the
// directory is then read-only for this session and every lock call succeeds
// at once without locking.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/lock_areas.h"
#include "engine/table_locks.h"

namespace quiram {

class TDataDirectory;
class TEngineFile;

inline constexpr const char* kLockFileName = "quiram.lck";
inline constexpr uint64_t kLockFileOffsetChangeCounter = 0;
inline constexpr uint64_t kLockFileOffsetLength = 4;
inline constexpr uint64_t kLockFileOffsetEntries = 8;
inline constexpr size_t kLockFileHeaderSize = 8;

// Retry count and wait of the lock-file locks; fixed, not settings.
inline constexpr uint32_t kLockFileRetryCount = 32768;
inline constexpr uint32_t kLockFileWaitTime = 3;
// Attempts to open an existing lock file, and the pause between two.
inline constexpr int kLockFileOpenAttempts = 11;
inline constexpr uint32_t kLockFileOpenWait = 100;

// The counter after `counter`: counter + 1, or 1 after 2147483647.
int32_t NextChangeCounter(int32_t counter);

class TDataDirectoryLocks {
 public:
  explicit TDataDirectoryLocks(TDataDirectory& directory);
  // Closes the lock file (it is never deleted) and frees the table slots.
  ~TDataDirectoryLocks();
  TDataDirectoryLocks(const TDataDirectoryLocks&) = delete;
  TDataDirectoryLocks& operator=(const TDataDirectoryLocks&) = delete;

  TDataDirectory& Directory() const { return directory_; }
  // The full name of the lock file.
  std::string LockFileName() const;
  // True when the lock file could not be created or opened for writing.
  bool Unusable() const { return unusable_; }
  // The change counter last read or written.
  int32_t ChangeCounter() const { return change_counter_; }
  const std::vector<std::unique_ptr<TDataTableLocks>>& Tables() const { return tables_; }

  // Creates the lock file when missing (with one slot per table listed in
  // the directory), then opens it for shared use and reads its slots.
  // Never fails: a file that cannot be used marks the directory read-only.
  void OpenLockFile();

  void ReadLockLockFile();     // 10221
  void ReadUnlockLockFile();   // 10222
  void WriteLockLockFile();    // 10223
  void WriteUnlockLockFile();  // 10224
  // Reads the slot list when the change counter has moved; known slots stay.
  // Call under a read or write lock of the lock file.
  void RefreshTableList();
  // Writes counter + 1, L and every entry from offset 0, then flushes.
  // Call under the write lock.
  void WriteTableList();
  // The slot of a table (names compare without regard to case), appended to
  // the lock file when new. More than 4096 slots raise 9480.
  TDataTableLocks* TableLocksFor(std::string_view table_name);

  void LockDatabaseTransaction();    // 10229; sets every slot's transaction bit
  void UnlockDatabaseTransaction();  // 10230; clears every slot's transaction bit
  void WriteLockAllTables();         // 10229; sets every slot's write bit
  void WriteUnlockAllTables();       // 10230; clears every slot's write bit

  // The retry loops on the lock file. Both succeed at once, locking nothing,
  // when the lock file is unusable.
  bool TryLockRange(uint64_t offset, uint64_t length, uint32_t retries, uint32_t wait_ms);
  bool TryLockRandomByte(uint64_t base, uint32_t retries, uint32_t wait_ms, uint16_t& r);
  // Unlocks exactly a region locked before; true (nothing done) when unusable.
  bool UnlockRange(uint64_t offset, uint64_t length);
  // Whether this object holds the lock file's read byte or write range.
  bool LockFileReadLocked() const { return read_locked_; }
  bool LockFileWriteLocked() const { return write_locked_; }

 private:
  // Creates a missing lock file; false when that failed.
  bool CreateLockFile();
  // Appends a slot for a name (no file work).
  TDataTableLocks* AppendSlot(std::string_view table_name);
  TDataTableLocks* FindSlot(std::string_view table_name) const;
  // The file image of the current slot list with the given counter.
  std::vector<uint8_t> TableListImage(int32_t counter) const;
  [[noreturn]] void RaiseDatabaseError(uint16_t code) const;
  [[noreturn]] void RaiseDamaged() const;

  TDataDirectory& directory_;
  std::unique_ptr<TEngineFile> lock_file_;
  std::vector<std::unique_ptr<TDataTableLocks>> tables_;
  int32_t change_counter_ = 0;
  bool counter_known_ = false;
  uint16_t read_byte_ = 0;
  bool read_locked_ = false;
  bool write_locked_ = false;
  bool unusable_ = false;
};

// Holds one of the lock file's locks for a scope: taken by the constructor,
// given back by Release or at the end of the scope (where a failing unlock
// is swallowed; Release raises it). A null TDataDirectoryLocks (a directory
// that locks nothing) holds nothing.
template <void (TDataDirectoryLocks::*Lock)(), void (TDataDirectoryLocks::*Unlock)()>
class LockFileLock {
 public:
  explicit LockFileLock(TDataDirectoryLocks& locks) : LockFileLock(&locks) {}
  explicit LockFileLock(TDataDirectoryLocks* locks) : locks_(locks) {
    if (locks_ != nullptr) (locks_->*Lock)();
  }
  ~LockFileLock() {
    try {
      Release();
    } catch (...) {
    }
  }
  LockFileLock(const LockFileLock&) = delete;
  LockFileLock& operator=(const LockFileLock&) = delete;
  void Release() {
    if (locks_ == nullptr) return;
    TDataDirectoryLocks* locks = locks_;
    locks_ = nullptr;
    (locks->*Unlock)();
  }
  // Keeps the lock past the guard's scope.
  void Keep() { locks_ = nullptr; }

 private:
  TDataDirectoryLocks* locks_;
};

using LockFileReadLock =
    LockFileLock<&TDataDirectoryLocks::ReadLockLockFile, &TDataDirectoryLocks::ReadUnlockLockFile>;
using LockFileWriteLock = LockFileLock<&TDataDirectoryLocks::WriteLockLockFile,
                                       &TDataDirectoryLocks::WriteUnlockLockFile>;
// The whole database's transaction lock, and its write lock on every table.
using DatabaseTransactionLock = LockFileLock<&TDataDirectoryLocks::LockDatabaseTransaction,
                                             &TDataDirectoryLocks::UnlockDatabaseTransaction>;
using AllTablesWriteLock = LockFileLock<&TDataDirectoryLocks::WriteLockAllTables,
                                        &TDataDirectoryLocks::WriteUnlockAllTables>;

}  // namespace quiram
