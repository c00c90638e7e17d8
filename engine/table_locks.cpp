/*
 * Turns a table's slot into byte ranges of the lock file through the engine's layout, and has the
 * owning directory locks take or free them with the engine's table retry settings. Each call
 * checks its own flag first and sets or clears it only after the range call succeeds. A failed
 * range call in ReadLock, ReadUnlock, WriteLock or WriteUnlock ends in Raise, which is declared
 * not to return, so the flag update below it runs on success only.
 */
#include "engine/table_locks.h"

#include "engine/data_engine.h"
#include "engine/directory.h"
#include "engine/lock_areas.h"
#include "engine/lock_file.h"
#include "engine/session.h"

namespace quiram {

namespace {

const TLockLayout& LayoutOf(const TDataDirectoryLocks& owner) {
  return owner.Directory().Session().Engine().Layout();
}

}  // namespace

TDataTableLocks::TDataTableLocks(TDataDirectoryLocks& owner, uint32_t slot,
                                 std::string_view table_name)
    : owner_(owner), slot_(slot), table_name_(table_name) {}

void TDataTableLocks::Raise(uint16_t code) const {
  const TDataDirectory& directory = owner_.Directory();
  directory.Session().Engine().RaiseError(
      code, {.database = directory.DatabaseNameForMessages(), .table = table_name_});
}

bool TDataTableLocks::ReadLock() {
  if (read_locked_ || write_locked_ || transaction_locked_) return false;
  const TDataEngine& engine = owner_.Directory().Session().Engine();
  uint16_t r = 0;
  // TryLockRandomByte chooses the byte and reports it in r; keeping it lets ReadUnlock free that
  // same byte.
  if (!owner_.TryLockRandomByte(TableRegionStart(LayoutOf(owner_), slot_),
                                engine.TableReadLockRetryCount(), engine.TableReadLockWaitTime(),
                                r))
    Raise(QUIRAM_READLOCK);
  read_byte_ = r;
  read_locked_ = true;
  return true;
}

void TDataTableLocks::ReadUnlock() {
  if (!read_locked_) return;
  // The area is rebuilt from the stored byte, so only that one byte is freed.
  TLockArea area = TableReadByte(LayoutOf(owner_), slot_, read_byte_);
  if (!owner_.UnlockRange(area.Offset, area.Length)) Raise(QUIRAM_READUNLOCK);
  read_locked_ = false;
}

bool TDataTableLocks::WriteLock(bool with_transaction_byte) {
  if (write_locked_) return false;
  const TDataEngine& engine = owner_.Directory().Session().Engine();
  const TLockLayout& layout = LayoutOf(owner_);
  bool took_transaction_byte = false;
  // The byte is taken first, and only when not already held, as during a transaction;
  // took_transaction_byte records whether this call owns it.
  if (with_transaction_byte && !transaction_locked_) {
    TLockArea byte = TableTransactionByte(layout, slot_);
    if (!owner_.TryLockRange(byte.Offset, byte.Length, engine.TableWriteLockRetryCount(),
                             engine.TableWriteLockWaitTime()))
      Raise(QUIRAM_WRITELOCK);
    transaction_locked_ = true;
    took_transaction_byte = true;
  }
  TLockArea range = TableWriteRange(layout, slot_);
  if (!owner_.TryLockRange(range.Offset, range.Length, engine.TableWriteLockRetryCount(),
                           engine.TableWriteLockWaitTime())) {
    // Only a byte this call took is given back, so a transaction's byte survives a failed write
    // lock.
    if (took_transaction_byte) {
      TLockArea byte = TableTransactionByte(layout, slot_);
      owner_.UnlockRange(byte.Offset, byte.Length);
      transaction_locked_ = false;
    }
    Raise(QUIRAM_WRITELOCK);
  }
  write_locked_ = true;
  // A caller already in a transaction gets false even when it asked for the byte.
  return took_transaction_byte;
}

void TDataTableLocks::WriteUnlock(bool with_transaction_byte) {
  if (!write_locked_) return;
  const TLockLayout& layout = LayoutOf(owner_);
  TLockArea range = TableWriteRange(layout, slot_);
  if (!owner_.UnlockRange(range.Offset, range.Length)) Raise(QUIRAM_WRITEUNLOCK);
  write_locked_ = false;
  // The write range goes before the byte, and the byte goes only when asked, so a guard whose
  // WriteLock took no byte leaves the transaction's byte held.
  if (with_transaction_byte && transaction_locked_) {
    TLockArea byte = TableTransactionByte(layout, slot_);
    if (!owner_.UnlockRange(byte.Offset, byte.Length)) Raise(QUIRAM_WRITEUNLOCK);
    transaction_locked_ = false;
  }
}

bool TDataTableLocks::TransactionLock() {
  if (transaction_locked_) return false;
  const TDataEngine& engine = owner_.Directory().Session().Engine();
  TLockArea byte = TableTransactionByte(LayoutOf(owner_), slot_);
  if (!owner_.TryLockRange(byte.Offset, byte.Length, engine.TableWriteLockRetryCount(),
                           engine.TableWriteLockWaitTime()))
    owner_.Directory().Session().Engine().RaiseError(
        QUIRAM_TRANSLOCK, {.database = owner_.Directory().DatabaseNameForMessages()});
  transaction_locked_ = true;
  return true;
}

void TDataTableLocks::TransactionUnlock() {
  if (!transaction_locked_) return;
  TLockArea byte = TableTransactionByte(LayoutOf(owner_), slot_);
  if (!owner_.UnlockRange(byte.Offset, byte.Length))
    owner_.Directory().Session().Engine().RaiseError(
        QUIRAM_TRANSUNLOCK, {.database = owner_.Directory().DatabaseNameForMessages()});
  transaction_locked_ = false;
}

}  // namespace quiram
