// TDataTable: the shared table, one per table name in one session's database
// directory. It owns the table's three files (data, index, BLOB) with their
// caches, counts the cursors that use it, opens, closes, creates, deletes and
// renames the files, notices when another user has changed the table and
// drops its caches, writes changes back in a fixed order (data, index,
// BLOB), keeps the table's part of a directory transaction, and holds the
// table's locks in its data file.
//
// The directory makes these objects through its table factory;
// InstallDataTables() installs it, once per process, before a directory
// opens a table (every TDataCursor constructor calls it; later calls do
// nothing). A session is used by one thread at a time, so a shared table
// takes no thread lock of its own.
//
// Writing rules: a shared (not exclusive) table writes every change when it
// is made (the cursor flushes after each insert, update or delete, before
// its write lock goes); an exclusive table may keep changes in its caches
// until it closes. Inside a transaction nothing is written: the caches keep
// every change until Commit writes them or Rollback throws them away.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/buffered_file.h"
#include "engine/data_file_locks.h"
#include "engine/directory_table.h"
#include "engine/engine_error.h"
#include "engine/password.h"
#include "storage/index_descriptor.h"
#include "table/table_definition.h"

namespace quiram {

class TDataFile;
class TIndexFile;
class TBlobFile;
class TDataCursor;
class TDataSession;

// What a flush does beyond writing the changed caches and headers.
struct TFlushOptions {
  // Gives each file's unused tail back (a table that closes).
  bool trim = false;
  // Asks the operating system to write each file that was written to disk
  // (the session's forced buffer flushing does so always).
  bool sync = false;
  // Writes the file's header, with a new change count that tells other
  // users of the change, even when nothing in it changed; for the index
  // file its index descriptors too.
  bool stamp_data = false;
  bool stamp_index = false;
  bool stamp_blob = false;
};

// What DropCaches does beyond throwing away every cached element of each
// open file.
struct TDropOptions {
  // Gives each file's unused tail back.
  bool trim = false;
  // Reads each file's header again.
  bool reread_headers = false;
  // Reads the index file's index descriptors again.
  bool reread_index_definitions = false;
};

// Which of the table's three files a call concerns.
struct TTableFileSet {
  bool data = false;
  bool index = false;
  bool blob = false;
};

// Makes TDataTable the shared-table object of every directory, once per
// process; safe to call from several threads.
void InstallDataTables();

class TDataTable : public TDirectoryTable, public TBufferedFileOwner {
 public:
  TDataTable(TDataDirectory& directory, std::string_view table_name);
  // Close(forced), then the files go.
  ~TDataTable() override;

  TDataSession& Session() const;

  // ---- State ---------------------------------------------------------------------------
  uint16_t HandleCount() const { return handle_count_; }
  void SetHandleCount(uint16_t n) { handle_count_ = n; }
  bool ReadOnlyMedia() const { return read_only_media_; }
  bool IndexFileRecreated() const { return index_file_recreated_; }
  void ClearIndexFileRecreated() { index_file_recreated_ = false; }
  const TDataPassword& Password() const { return password_; }
  bool HasBlobFields() const;

  TDataFile& DataFile() const { return *data_file_; }
  TIndexFile& IndexFile() const { return *index_file_; }
  TBlobFile& BlobFile() const { return *blob_file_; }
  TDataFileLocks& DataLocks() { return data_locks_; }

  // ---- Files ---------------------------------------------------------------------------
  // Each file's name: the directory path and the table name with the file's
  // own extension; each takes Exclusive, ReadOnly and the directory's
  // in-memory flag.
  void SetFileNames();
  // One user more (unless no_count); opens the files when closed: data,
  // index (recreated when missing), BLOB (with BLOB fields). Any failure
  // closes them again.
  void Open(bool no_count) override;
  // One user less; with none left and no transaction holding the table, an
  // exclusive table writes its changes, every lock is released and the
  // files close; a forced close does not raise a failed write.
  void Close(bool forced) override;
  // Creates a new table's three files (the definition checked by the
  // caller); they stay open with one user counted. Any failure removes the
  // files made so far.
  void CreateFiles(const TTableDefinition& definition,
                   const std::vector<TFieldDescriptor>& checked_fields);
  void DeleteFiles() override;
  void CopyFiles(TDataDirectory& target, std::string_view new_name) override;
  // Renames each existing file to new_name in target_directory (a path with
  // its trailing separator), with its own or (as_backup) its backup
  // extension; an existing backup of that name is replaced.
  void RenameFiles(std::string_view target_directory, std::string_view new_name, bool as_backup);
  // Writes pending changes, then copies the index file to directory + table
  // name + the index backup extension.
  void BackupIndexFile(std::string_view directory);
  // Puts the index backup back (unless keep) and removes it (cleanup), or
  // moves it into the table's own directory.
  void RestoreIndexFile(std::string_view directory, bool keep, bool cleanup);

  // ---- Change tracking and writing -----------------------------------------------------
  // True when another user changed the table; the stale caches are dropped.
  bool Refresh();
  bool ReadLockAndRefresh() override;
  void ReadUnlock() override;
  // Returns whether the write lock was newly taken.
  bool WriteLockAndRefresh();
  void WriteUnlock();
  bool WriteLocked() const;
  // Locks the table as a whole against other users' record locks, after
  // re-reading what they changed. Changes made meanwhile stay in the caches
  // (only the headers are marked changed); UnlockTable writes them under the
  // write lock before it lets go.
  void LockTable();
  void UnlockTable();
  // Writes changes in the fixed order data, index, BLOB; inside a
  // transaction only marks the headers to be stamped as changed. When the
  // session asks for durability (ForceBufferFlush) or options.sync is set,
  // each file is synced after it is written, so that what the flush wrote is
  // on the disk when it returns.
  void Flush(const TFlushOptions& options = {});
  // Inside a transaction, instead of writing: marks the headers of the named
  // open files as changed, so that the commit stamps them.
  void MarkHeadersChanged(const TTableFileSet& files);
  void DropCaches(const TDropOptions& options);
  void FlushOsBuffers();
  void EmptyTable();
  // The consistency check made when the first cursor opens the table (8961).
  void CheckStructure();
  struct TVerifyResult {
    bool data = true;
    bool index = true;
    bool blob = true;
  };
  TVerifyResult VerifyFiles(TCacheCursor* cursor, bool verify_only);

  // Damage found while reading the table's files (a corrupt header, record,
  // page or BLOB chain) is remembered until the files close or a repair
  // runs: every change is refused with the same engine error meanwhile, so
  // that writes never build on a damaged structure.
  static bool IsDamageError(uint16_t code);
  void NoteDamage(const EQUIRAMEngineError& error);
  // Raises the remembered damage, if any.
  void CheckUndamaged() const;
  // The three files' change counters (0 for a file that is not open).
  struct TChangeCounters {
    int32_t data = 0;
    int32_t index = 0;
    int32_t blob = 0;
    bool operator==(const TChangeCounters&) const = default;
  };
  TChangeCounters ChangeCounters() const;

  // ---- Transactions --------------------------------------------------------------------
  void StartTransaction() override;
  void Commit(const TCommitOptions& options) override;
  void Rollback() override;

  bool LockDataFileRegion(bool lock, uint64_t offset, uint64_t length) override;

  // ---- TBufferedFileOwner --------------------------------------------------------------
  std::string TableName() const override { return TDirectoryTable::TableName(); }
  std::string DatabaseName() const override;
  bool InTransaction() const override { return in_transaction_; }
  bool Changed() const override { return changed_; }
  void MarkChanged() override { changed_ = true; }
  bool StrictChangeDetection() const override;
  bool ForceBufferFlush() const override;

  // Raises `code` naming this table and its database.
  [[noreturn]] void RaiseError(uint16_t code, std::string_view field = {},
                               std::string_view index = {}) const;

 private:
  void OpenFiles();
  void CloseFiles();
  void PrepareIndexFile();
  void PrepareBlobFile();
  void OpenIndexFile();
  TIndexDescriptor DescriptorOf(const TIndexDefinition& definition) const;
  void CreateIndexFile(const TTableDefinition* definition);
  bool ForcedFlushing() const;
  // Flush without the transaction rule (a commit writes its changes).
  void WriteFiles(const TFlushOptions& options);
  // Syncs the file when anything was written to it since its last sync and
  // the caller or the session asks for it.
  void SyncFileIfDue(TBufferedFile& file, bool force_os);
  // For a durable session, after the table's files were created or removed:
  // syncs each open file, then the directory's names.
  void SyncCreatedOrRemovedFiles();

  uint16_t handle_count_ = 0;
  bool read_only_media_ = false;
  bool index_file_recreated_ = false;
  bool changed_ = false;
  TDataPassword password_;
  std::unique_ptr<TDataFile> data_file_;
  std::unique_ptr<TIndexFile> index_file_;
  std::unique_ptr<TBlobFile> blob_file_;
  TDataFileLocks data_locks_;
  std::optional<EQUIRAMEngineError> damage_;
};

}  // namespace quiram
