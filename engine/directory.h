// TDataDirectory: one session's handle on one database, a directory of table
// files (or the in-memory database "Memory").
//
// It keeps the shared tables the session has open there (one per table name,
// sorted by name), the directory's transaction state, and the lock manager
// (TDataDirectoryLocks) that owns the directory's lock file. A directory
// whose lock file is unusable is read-only: its tables open read-only,
// creating, deleting or copying a table raises 11013, and every lock call
// succeeds without locking.
//
// Created by TDataSession::OpenDirectory and freed at its last
// CloseDirectory; freeing rolls back an active transaction, then frees the
// tables and closes the lock file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/directory_table.h"
#include "engine/lock_file.h"
#include "engine/safe_object.h"

namespace quiram {

class TDataSession;

class TDataDirectory : public TSafeObject {
 public:
  // Makes the (unopened) shared-table object for a table name.
  using TableFactory = std::function<std::unique_ptr<TDirectoryTable>(TDataDirectory& directory,
                                                                      std::string_view table_name)>;

  // Opens the directory: stores the names, then creates or opens the lock
  // file. directory_path carries its trailing separator (empty for the
  // in-memory database).
  TDataDirectory(TDataSession& session, std::string_view directory_path,
                 std::string_view database_name);
  ~TDataDirectory() override;

  TDataSession& Session() const { return session_; }
  const std::string& DatabaseName() const { return database_name_; }
  const std::string& Path() const { return path_; }
  bool IsMemory() const;
  bool ReadOnly() const { return read_only_; }
  TDataDirectoryLocks* Locks() const { return locks_.get(); }

  // The directory path without its trailing separator; the database name for
  // the in-memory database. Every error that names a database uses it.
  std::string DatabaseNameForMessages() const;

  // Names (without extension) of the tables whose data files are in the
  // directory (of the in-memory registry for the in-memory database).
  std::vector<std::string> ListTables() const;
  // True when the table is open here or its data file exists.
  bool TableExists(std::string_view table_name) const;
  // A table file name that does not exist yet: the first five digits of the
  // thread id, a counter from 0 and the data extension.
  std::string UniqueTableName() const;
  // The full name of a table file: the path, then the table name with its
  // data extension replaced by (or extended with) `extension`.
  std::string TableFileName(std::string_view table_name, std::string_view extension) const;

  // ---- Table registry ---------------------------------------------------------
  // The shared table for a name, opened and counted. 11013 when it is in use
  // and either side asks for exclusive use.
  TDirectoryTable* OpenSharedTable(std::string_view table_name, bool exclusive);
  // Creates a new table: 11013 when the directory is read-only or the table
  // is in use; create_files makes the files (they stay open, one user
  // counted); the table is registered for exclusive use.
  TDirectoryTable* CreateSharedTable(std::string_view table_name,
                                     const std::function<void(TDirectoryTable&)>& create_files);
  // One user less; a table no longer in use and not in a transaction is freed.
  // 11010 for a table that is not in the registry.
  void CloseSharedTable(TDirectoryTable* table);
  // 11013 when the directory is read-only or the table is in use.
  void DeleteTable(std::string_view table_name);
  void CopyTable(std::string_view table_name, TDataDirectory& target, std::string_view new_name);
  // Makes the names of the directory's files durable: a table's files
  // created, renamed or removed stay so through a power cut. Nothing for the
  // in-memory database. A failure raises QUIRAM_WRITEERR naming the table,
  // as a failed sync of one of its files does.
  void SyncNames(std::string_view table_name) const;
  // The registered table of a name, or nullptr.
  TDirectoryTable* FindSharedTable(std::string_view table_name) const;
  const std::vector<std::unique_ptr<TDirectoryTable>>& SharedTables() const { return tables_; }

  // ---- Transactions -------------------------------------------------------------
  // A non-empty list restricts the transaction to the open tables and those
  // named; an empty one covers the whole database. Nothing happens when the
  // directory is read-only or a transaction is active.
  void StartTransaction(const std::vector<std::string>& table_names = {});
  void Commit(const TCommitOptions& options);
  void Rollback();
  bool TransactionActive() const { return transaction_active_; }
  bool RestrictedTransaction() const { return restricted_transaction_; }
  const std::vector<TDirectoryTable*>& TransactionTables() const { return transaction_tables_; }

  // ---- Cursors --------------------------------------------------------------------
  void RegisterCursor(TSafeObject* cursor);
  void UnregisterCursor(TSafeObject* cursor);
  const std::vector<TSafeObject*>& Cursors() const { return cursors_; }

  // ---- Use count (kept by the session) ------------------------------------------
  uint32_t UseCount() const { return use_count_; }
  void SetUseCount(uint32_t count) { use_count_ = count; }

  // The process-wide factory of shared-table objects; returns the one it
  // replaces. It is set once, before any thread opens a table (the table
  // layer's InstallDataTables), and read without a lock afterwards; tests
  // that swap it do so on one thread, with no table open.
  static TableFactory SetTableFactory(TableFactory factory);

 private:
  size_t LowerBound(std::string_view table_name) const;
  std::unique_ptr<TDirectoryTable> MakeTable(std::string_view table_name);
  void InsertTable(std::unique_ptr<TDirectoryTable> table);
  // Raises 11013 when the directory is read-only or the table is registered.
  void CheckTableChangeable(std::string_view table_name) const;
  // Frees the tables no longer in use and not in a transaction.
  void CloseUnusedTables();
  void EndTransaction();
  [[noreturn]] void Raise(uint16_t code, std::string_view table_name) const;

  TDataSession& session_;
  std::string database_name_;
  std::string path_;
  std::unique_ptr<TDataDirectoryLocks> locks_;
  bool read_only_ = false;
  std::vector<std::unique_ptr<TDirectoryTable>> tables_;  // sorted by name
  std::vector<TDirectoryTable*> transaction_tables_;      // sorted by slot
  std::vector<TSafeObject*> cursors_;
  uint32_t use_count_ = 0;
  bool transaction_active_ = false;
  bool restricted_transaction_ = false;
};

}  // namespace quiram
