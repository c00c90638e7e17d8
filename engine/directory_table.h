// TDirectoryTable: what a database directory and the data-file locks need of
// a shared table. The shared table (one per table name in one session's
// directory) derives from it and does the file work; the directory keeps
// these objects in its table registry, counts their users through them and
// drives their part of a transaction.
//
// The directory makes its table objects through a factory
// (TDataDirectory::SetTableFactory), so that it does not depend on the
// table's files, caches and formats.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quiram {

class TDataDirectory;
class TDataTableLocks;

// What a commit does.
struct TCommitOptions {
  // Asks the operating system to write each file that was written to disk.
  bool force_os = false;
  // Ends the transaction; without it the changes are written and the
  // transaction goes on.
  bool end_transaction = false;
};

class TDirectoryTable {
 public:
  TDirectoryTable(TDataDirectory& directory, std::string_view table_name)
      : directory_(directory), table_name_(table_name) {}
  virtual ~TDirectoryTable() = default;
  TDirectoryTable(const TDirectoryTable&) = delete;
  TDirectoryTable& operator=(const TDirectoryTable&) = delete;

  TDataDirectory& Directory() const { return directory_; }
  const std::string& TableName() const { return table_name_; }

  // ---- State the directory reads and sets -------------------------------------
  uint16_t OpenCount() const { return open_count_; }
  bool FilesOpen() const { return files_open_; }
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool v) { exclusive_ = v; }
  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool v) { read_only_ = v; }
  bool InTransaction() const { return in_transaction_; }
  // The table's slot in the directory's lock file; none for an exclusive
  // table or one on read-only media.
  TDataTableLocks* TableLocks() const { return table_locks_; }

  // ---- File work (the shared table) --------------------------------------------
  // Counts one more user (unless no_count) and opens the files when closed.
  virtual void Open(bool no_count) = 0;
  // Counts one user less; the files close when none is left and no
  // transaction holds the table.
  virtual void Close(bool forced) = 0;
  // Deletes the (closed) table's files.
  virtual void DeleteFiles() = 0;
  // Copies the (closed) table's files to new_name in the target directory.
  virtual void CopyFiles(TDataDirectory& target, std::string_view new_name) = 0;

  // ---- The table's part of a directory transaction ------------------------------
  virtual void StartTransaction() = 0;
  virtual void Commit(const TCommitOptions& options) = 0;
  virtual void Rollback() = 0;

  // ---- What the data-file locks need -------------------------------------------
  // Takes the table's read lock when it has a slot and is not locked as a
  // whole; re-reads what changed when the lock was newly taken. Returns
  // whether the lock was newly taken.
  virtual bool ReadLockAndRefresh() = 0;
  virtual void ReadUnlock() = 0;
  // One non-waiting attempt to lock (or unlock) a byte range of the data file.
  virtual bool LockDataFileRegion(bool lock, uint64_t offset, uint64_t length) = 0;

 protected:
  uint16_t open_count_ = 0;
  bool files_open_ = false;
  bool exclusive_ = false;
  bool read_only_ = false;
  bool in_transaction_ = false;
  TDataTableLocks* table_locks_ = nullptr;

 private:
  TDataDirectory& directory_;
  std::string table_name_;
};

}  // namespace quiram
