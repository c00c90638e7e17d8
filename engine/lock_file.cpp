/*
 * Keeps a database directory's lock file and its in-memory slot list in step, and takes the
 * byte-range locks that the lock file carries. OpenLockFile must run first. Until lock_file_ is
 * set, or while unusable_ holds, every lock and unlock call reports success without touching the
 * file. TableLocksFor takes the write lock, refreshes the list from disk, appends any new slots
 * and rewrites the whole list under the next change counter. Slot numbers equal positions in
 * tables_, so the list only grows. The whole-database locks take one range, then set or clear a
 * bit on every known slot.
 */
#include "engine/lock_file.h"

#include <chrono>
#include <thread>

#include "engine/directory.h"
#include "engine/engine_error.h"
#include "engine/engine_file.h"
#include "engine/error_codes.h"
#include "engine/file_registry.h"
#include "engine/lock_retry.h"
#include "engine/session.h"
#include "support/charcase.h"
#include "support/coding.h"

namespace quiram {

namespace {

// An entry stores its name length in one byte, so longer names are cut to this length when
// written.
constexpr size_t kMaxEntryName = 255;

const TLockLayout& LayoutOf(const TDataDirectory& directory) {
  return directory.Session().Engine().Layout();
}

}  // namespace

// Wraps to 1 instead of overflowing. For example, 2147483647 gives 1 and 41 gives 42.
int32_t NextChangeCounter(int32_t counter) {
  return counter == INT32_MAX ? 1 : counter + 1;
}

TDataDirectoryLocks::TDataDirectoryLocks(TDataDirectory& directory) : directory_(directory) {}

TDataDirectoryLocks::~TDataDirectoryLocks() {
  // Give back whatever is still held, so that other sessions of this process
  // sharing the file object are not refused regions nobody uses any more.
  auto quietly = [](auto&& release) {
    // Each release runs on its own, so a throwing unlock neither escapes the destructor nor skips
    // the remaining releases.
    try {
      release();
    } catch (...) {
    }
  };
  // The table locks are regions of this same file, so they are released while it is still open.
  for (auto& table : tables_) {
    quietly([&] { table->ReadUnlock(); });
    quietly([&] { table->WriteUnlock(true); });
    quietly([&] { table->TransactionUnlock(); });
  }
  quietly([&] { ReadUnlockLockFile(); });
  quietly([&] { WriteUnlockLockFile(); });
  if (lock_file_) lock_file_->Close();
}

std::string TDataDirectoryLocks::LockFileName() const {
  // The path and the file name are joined as they stand, with nothing inserted between them.
  return directory_.Path() + kLockFileName;
}

void TDataDirectoryLocks::RaiseDatabaseError(uint16_t code) const {
  directory_.Session().Engine().RaiseError(code,
                                           {.database = directory_.DatabaseNameForMessages()});
}

void TDataDirectoryLocks::RaiseDamaged() const {
  // The lock file itself goes in the table field, so the message names the damaged file.
  directory_.Session().Engine().RaiseError(
      QUIRAM_READERR, {.database = directory_.DatabaseNameForMessages(), .table = LockFileName()});
}

// ---- Opening ---------------------------------------------------------------------

bool TDataDirectoryLocks::CreateLockFile() {
  auto file = std::make_unique<TEngineFile>();
  file->FileName = LockFileName();
  file->InMemory = directory_.IsMemory();
  try {
    // Creating takes the file for exclusive use, so a concurrent creator fails here and returns
    // false.
    file->CreateNew();
    lock_file_ = std::move(file);
    // One slot per table the directory lists, numbered from 1 in the order ListTables gives.
    for (const std::string& name : directory_.ListTables()) AppendSlot(name);
    // Reset so that NextChangeCounter gives the fresh file a counter of 1.
    change_counter_ = 0;
    WriteTableList();
    // Closed again so that OpenLockFile reopens it for shared use. The slots appended here remain
    // the known list.
    lock_file_->Close();
    lock_file_.reset();
    return true;
  } catch (...) {
    // Any failure drops the file object, every slot and the known counter.
    if (lock_file_) lock_file_->Close();
    lock_file_.reset();
    tables_.clear();
    change_counter_ = 0;
    counter_known_ = false;
    return false;
  }
}

void TDataDirectoryLocks::OpenLockFile() {
  const std::string name = LockFileName();
  const bool in_memory = directory_.IsMemory();
  bool created = false;
  if (!FileExists(name, in_memory)) {
    created = CreateLockFile();
    // The object is marked unusable but carries on, because another process may have created the
    // file meanwhile.
    if (!created) unusable_ = true;
  }
  if (!FileExists(name, in_memory)) {
    unusable_ = true;
    return;
  }
  // Up to 11 attempts with 100 ms between them, so about one second of pauses before giving up.
  for (int attempt = 1; attempt <= kLockFileOpenAttempts; ++attempt) {
    auto file = std::make_unique<TEngineFile>();
    file->FileName = name;
    file->InMemory = in_memory;
    try {
      file->Open();
      lock_file_ = std::move(file);
      // A file that opens only for reading leaves the directory read-only for this session.
      unusable_ = lock_file_->ReadOnly;
      // A file this object created already has its slots in tables_. Only an existing file is
      // read, under the read lock.
      if (!created) {
        LockFileReadLock read_lock(*this);
        RefreshTableList();
        // Released explicitly, so a failing unlock raises instead of being swallowed by the
        // guard's destructor.
        read_lock.Release();
      }
      return;
    } catch (const EQUIRAMEngineError& e) {
      // Opened, but its table list does not read under the read lock: a
      // writer was cut off by a crash or a power cut, and nobody writes it
      // now.
      const bool damaged = lock_file_ && e.ErrorCode == QUIRAM_READERR;
      if (lock_file_) lock_file_->Close();
      lock_file_.reset();
      // Slots from CreateLockFile survive a failed open of that same file. Slots read from an
      // existing file are dropped.
      if (!created) {
        tables_.clear();
        counter_known_ = false;
      }
      // When nobody else has it open either (creating takes the file for
      // exclusive use), it is made anew as for a directory without one;
      // otherwise the directory is read-only for this session, as for a lock
      // file that cannot be opened.
      if (damaged && !created && CreateLockFile()) {
        // The next round opens the new file without reading it. The continue skips the pause but
        // still uses up an attempt.
        created = true;
        continue;
      }
    } catch (...) {
      if (lock_file_) lock_file_->Close();
      lock_file_.reset();
      if (!created) {
        tables_.clear();
        counter_known_ = false;
      }
    }
    if (attempt < kLockFileOpenAttempts)
      std::this_thread::sleep_for(std::chrono::milliseconds(kLockFileOpenWait));
  }
  // Every attempt failed, so from now on all lock calls succeed without locking.
  unusable_ = true;
}

// ---- Lock-file locks -----------------------------------------------------------------

bool TDataDirectoryLocks::TryLockRange(uint64_t offset, uint64_t length, uint32_t retries,
                                       uint32_t wait_ms) {
  // This also covers calls made before OpenLockFile has set lock_file_.
  if (unusable_ || !lock_file_) return true;
  TEngineFile& file = *lock_file_;
  return quiram::TryLockRange(
      [&file](uint64_t o, uint64_t n) {
        // Each call is a single attempt with true meaning lock; the shared retry loop does the
        // waiting. Offsets are cast to the signed type LockRegion takes.
        return file.LockRegion(true, static_cast<int64_t>(o), static_cast<int64_t>(n));
      },
      offset, length, retries, wait_ms);
}

bool TDataDirectoryLocks::TryLockRandomByte(uint64_t base, uint32_t retries, uint32_t wait_ms,
                                            uint16_t& r) {
  if (unusable_ || !lock_file_) return true;
  TEngineFile& file = *lock_file_;
  return quiram::TryLockRandomByte(
      [&file](uint64_t o, uint64_t n) {
        return file.LockRegion(true, static_cast<int64_t>(o), static_cast<int64_t>(n));
      },
      base, retries, wait_ms, r);
}

bool TDataDirectoryLocks::UnlockRange(uint64_t offset, uint64_t length) {
  // An unlock gets exactly one attempt, with no retry.
  if (unusable_ || !lock_file_) return true;
  return lock_file_->LockRegion(false, static_cast<int64_t>(offset), static_cast<int64_t>(length));
}

void TDataDirectoryLocks::ReadLockLockFile() {
  // A second read lock from this object takes nothing more, and one unlock gives it back.
  if (read_locked_) return;
  uint16_t r = 0;
  // Each reader draws its own byte from base to base + 65533. With 32768 retries and 3 ms waits,
  // this can wait about 98 seconds before raising.
  if (!TryLockRandomByte(LockFileReadBase(LayoutOf(directory_)), kLockFileRetryCount,
                         kLockFileWaitTime, r))
    RaiseDatabaseError(QUIRAM_LOCKREADLOCK);
  // Remembered because the unlock must give back exactly the byte that was drawn.
  read_byte_ = r;
  read_locked_ = true;
}

void TDataDirectoryLocks::ReadUnlockLockFile() {
  if (!read_locked_) return;
  TLockArea byte = LockFileReadByte(LayoutOf(directory_), read_byte_);
  if (!UnlockRange(byte.Offset, byte.Length)) RaiseDatabaseError(QUIRAM_LOCKREADUNLOCK);
  read_locked_ = false;
}

void TDataDirectoryLocks::WriteLockLockFile() {
  if (write_locked_) return;
  TLockArea range = LockFileWriteRange(LayoutOf(directory_));
  if (!TryLockRange(range.Offset, range.Length, kLockFileRetryCount, kLockFileWaitTime))
    RaiseDatabaseError(QUIRAM_LOCKWRITELOCK);
  write_locked_ = true;
}

void TDataDirectoryLocks::WriteUnlockLockFile() {
  if (!write_locked_) return;
  // Recomputed from the same layout, so it matches the range that was locked.
  TLockArea range = LockFileWriteRange(LayoutOf(directory_));
  if (!UnlockRange(range.Offset, range.Length)) RaiseDatabaseError(QUIRAM_LOCKWRITEUNLOCK);
  write_locked_ = false;
}

// ---- Slot list ---------------------------------------------------------------------

void TDataDirectoryLocks::RefreshTableList() {
  if (!lock_file_) return;
  TEngineFile& file = *lock_file_;
  // Holds the shared file object across the seek and both reads, so they run as one step.
  TEngineFileLock hold(file);
  const int64_t size = file.GetSize();
  // A negative size means the size could not be read, which is treated as damage.
  if (size < 0) RaiseDamaged();
  // A file that was created but never written holds no slots yet.
  if (size == 0) return;
  // Fewer than 8 bytes cannot hold the header.
  if (size < static_cast<int64_t>(kLockFileHeaderSize)) RaiseDamaged();
  uint8_t header[kLockFileHeaderSize];
  if (file.Seek(kSeekBegin, kLockFileOffsetChangeCounter) < 0) RaiseDamaged();
  file.Read(header, sizeof header);
  const int32_t counter = DecodeInt32LE(header + kLockFileOffsetChangeCounter);
  // An unchanged counter means the list is as last read or written, so the entries are not read
  // again.
  if (counter_known_ && counter == change_counter_) return;

  const uint32_t length = DecodeFixed32LE(header + kLockFileOffsetLength);
  // L counts its own 4 bytes, and 4 + L must fit in the file. For example, entries "a" and "bc"
  // give L = 4 + 2 + 3 = 9 and a 13-byte file.
  if (length < 4 || static_cast<uint64_t>(length) + 4 > static_cast<uint64_t>(size)) RaiseDamaged();
  // The next read continues at offset 8, right after the header.
  std::vector<uint8_t> entries(length - 4);
  if (!entries.empty()) file.Read(entries.data(), static_cast<int64_t>(entries.size()));

  // Parse everything before taking any of it, so that a damaged file leaves
  // the known slots untouched.
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos < entries.size()) {
    const size_t n = entries[pos];
    // An entry that runs past the end, or more than kMaxTableSlots names, is damage.
    if (pos + 1 + n > entries.size() || names.size() >= kMaxTableSlots) RaiseDamaged();
    names.emplace_back(reinterpret_cast<const char*>(entries.data() + pos + 1), n);
    pos += 1 + n;
  }
  // Earlier entries are taken to match the known slots without comparing them; only names past the
  // known count become slots.
  for (size_t i = tables_.size(); i < names.size(); ++i) AppendSlot(names[i]);
  change_counter_ = counter;
  counter_known_ = true;
}

std::vector<uint8_t> TDataDirectoryLocks::TableListImage(int32_t counter) const {
  // The header's 8 bytes are filled in after the entries, once the length is known.
  std::vector<uint8_t> image(kLockFileHeaderSize);
  for (const auto& table : tables_) {
    std::string_view name = table->TableName();
    // Only the written entry is cut; the slot keeps its full name.
    name = name.substr(0, kMaxEntryName);
    image.push_back(static_cast<uint8_t>(name.size()));
    image.insert(image.end(), name.begin(), name.end());
  }
  EncodeInt32LE(image.data() + kLockFileOffsetChangeCounter, counter);
  EncodeFixed32LE(image.data() + kLockFileOffsetLength,
                  static_cast<uint32_t>(image.size() - kLockFileHeaderSize + 4));
  return image;
}

void TDataDirectoryLocks::WriteTableList() {
  if (!lock_file_) return;
  // The counter moves on every rewrite, so any reader holding the old value reads the list again.
  const int32_t counter = NextChangeCounter(change_counter_);
  std::vector<uint8_t> image = TableListImage(counter);
  TEngineFile& file = *lock_file_;
  {
    TEngineFileLock hold(file);
    // Always writes from offset 0: the header and every entry.
    if (file.Seek(kSeekBegin, 0) < 0)
      directory_.Session().Engine().RaiseError(
          QUIRAM_WRITEERR,
          {.database = directory_.DatabaseNameForMessages(), .table = LockFileName()});
    file.Write(image.data(), static_cast<int64_t>(image.size()));
  }
  // change_counter_ is only updated once the write and the flush have not thrown.
  file.Flush();
  change_counter_ = counter;
  counter_known_ = true;
}

TDataTableLocks* TDataDirectoryLocks::AppendSlot(std::string_view table_name) {
  // Slot numbers are 1-based positions, so slots may only be removed from the end, as the rollback
  // below does.
  const uint32_t slot = static_cast<uint32_t>(tables_.size() + 1);
  tables_.push_back(std::make_unique<TDataTableLocks>(*this, slot, table_name));
  return tables_.back().get();
}

TDataTableLocks* TDataDirectoryLocks::FindSlot(std::string_view table_name) const {
  for (const auto& table : tables_)
    if (SameTextNoCase(table->TableName(), table_name)) return table.get();
  return nullptr;
}

TDataTableLocks* TDataDirectoryLocks::TableLocksFor(std::string_view table_name) {
  // Decided before locking. When false, the lock and the rewrite below leave the file alone.
  const bool writable = !unusable_ && lock_file_;
  LockFileWriteLock write_lock(*this);
  // Refreshed under the write lock, so a new slot is numbered after every slot another process has
  // published.
  if (lock_file_) RefreshTableList();
  // Slots from this index on belong to this call and are not yet in the file.
  const size_t published = tables_.size();
  // A lock file that is still empty was made by a process that lost the race
  // to fill it (another opener took it between its creation and its lock):
  // the first to add a slot lists the directory's tables first, as the
  // creator would have.
  if (writable && published == 0 && lock_file_->GetSize() == 0) {
    for (const std::string& name : directory_.ListTables()) {
      // Stops at the limit instead of raising; the requested table is checked below.
      if (tables_.size() >= kMaxTableSlots) break;
      if (FindSlot(name) == nullptr) AppendSlot(name);
    }
  }
  TDataTableLocks* found = FindSlot(table_name);
  if (found == nullptr) {
    // Raises QUIRAM_DATABASEFULL once 4096 slots exist.
    if (tables_.size() >= kMaxTableSlots) RaiseDatabaseError(QUIRAM_DATABASEFULL);
    found = AppendSlot(table_name);
  }
  // Without a usable lock file no lock is ever taken, so a slot only needs to
  // exist here; the file is left as it is.
  if (writable && tables_.size() > published) {
    try {
      WriteTableList();
    } catch (...) {
      // The slots were never published: forget them, or a peer's next slot
      // would share a number.
      tables_.resize(published);
      throw;
    }
  }
  // The returned pointer stays valid as tables_ grows, because each slot lives in its own
  // unique_ptr.
  write_lock.Release();
  return found;
}

// ---- Whole-database locks ---------------------------------------------------------------

void TDataDirectoryLocks::LockDatabaseTransaction() {
  // Unlike the lock-file locks, these take their retry count and wait from the engine's settings.
  const TDataEngine& engine = directory_.Session().Engine();
  TLockArea range = DatabaseTransactionRange(LayoutOf(directory_));
  if (!TryLockRange(range.Offset, range.Length, engine.TableTransLockRetryCount(),
                    engine.TableTransLockWaitTime()))
    RaiseDatabaseError(QUIRAM_TRANSLOCK);
  // The bits are set only once the range is held, so a failed lock leaves them unchanged.
  for (auto& table : tables_) table->SetTransactionBit(true);
}

void TDataDirectoryLocks::UnlockDatabaseTransaction() {
  TLockArea range = DatabaseTransactionRange(LayoutOf(directory_));
  // The bits are cleared even when the unlock fails, before the error is raised.
  const bool unlocked = UnlockRange(range.Offset, range.Length);
  for (auto& table : tables_) table->SetTransactionBit(false);
  if (!unlocked) RaiseDatabaseError(QUIRAM_TRANSUNLOCK);
}

void TDataDirectoryLocks::WriteLockAllTables() {
  const TDataEngine& engine = directory_.Session().Engine();
  TLockArea range = AllTableWriteRange(LayoutOf(directory_));
  if (!TryLockRange(range.Offset, range.Length, engine.TableWriteLockRetryCount(),
                    engine.TableWriteLockWaitTime()))
    RaiseDatabaseError(QUIRAM_TRANSLOCK);
  for (auto& table : tables_) table->SetWriteBit(true);
}

void TDataDirectoryLocks::WriteUnlockAllTables() {
  TLockArea range = AllTableWriteRange(LayoutOf(directory_));
  const bool unlocked = UnlockRange(range.Offset, range.Length);
  // Cleared even when the unlock fails, as in UnlockDatabaseTransaction.
  for (auto& table : tables_) table->SetWriteBit(false);
  if (!unlocked) RaiseDatabaseError(QUIRAM_TRANSUNLOCK);
}

}  // namespace quiram
