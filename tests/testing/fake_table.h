// A small stand-in for the shared table, for tests of database directories,
// transactions and data-file locks. It opens (creating when missing) the
// table's data file so that data-file locks are real byte-range locks, takes
// its slot in the lock file like the real table, follows the transaction
// rules of a table, and writes every call the directory makes into a shared
// journal ("start:NAME", "commit:NAME", "rollback:NAME", ...) so that tests
// can check the order of the calls.
//
//   FakeTableJournal journal;
//   InstallFakeTables(journal);       // every directory now makes FakeTables
//   ...
//   InstallFakeTables(nullptr);       // back to no factory
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/data_file_locks.h"
#include "engine/directory.h"
#include "engine/directory_table.h"
#include "engine/engine_file.h"
#include "engine/session.h"
#include "engine/table_locks.h"

namespace quiram::testing {

class FakeTable;

struct FakeTableJournal {
  std::vector<std::string> calls;
  // Tables whose StartTransaction / Open fails with the given engine code.
  std::set<std::string> fail_start;
  std::set<std::string> fail_open;
  // Called when a table's files close.
  std::function<void(FakeTable&)> on_close;
};

class FakeTable : public TDirectoryTable {
 public:
  FakeTable(TDataDirectory& directory, std::string_view name, FakeTableJournal* journal)
      : TDirectoryTable(directory, name), journal_(journal), locks_(*this) {}
  ~FakeTable() override {
    try {
      open_count_ = 0;
      in_transaction_ = false;
      Close(true);
    } catch (...) {
    }
  }

  TDataFileLocks& DataLocks() { return locks_; }
  TEngineFile& DataFile() { return data_file_; }

  void Open(bool no_count) override {
    if (!no_count) ++open_count_;
    if (files_open_) return;
    Note("open:");
    try {
      if (journal_ && journal_->fail_open.count(TableName()))
        Directory().Session().Engine().RaiseError(QUIRAM_OSENOENT, {.table = TableName()});
      data_file_.FileName = Directory().TableFileName(TableName(), ".dat");
      data_file_.InMemory = Directory().IsMemory();
      data_file_.Exclusive = exclusive_;
      data_file_.ReadOnly = read_only_;
      if (data_file_.Exists())
        data_file_.Open();
      else
        data_file_.CreateNew();
      files_open_ = true;
      table_locks_ = exclusive_ ? nullptr : Directory().Locks()->TableLocksFor(TableName());
    } catch (...) {
      if (!no_count) --open_count_;
      data_file_.Close();
      files_open_ = false;
      throw;
    }
  }

  void Close(bool) override {
    if (!files_open_) return;
    if (open_count_ > 0) --open_count_;
    if (in_transaction_ || open_count_ > 0) return;
    Note("close:");
    if (journal_ && journal_->on_close) journal_->on_close(*this);
    locks_.ReleaseAll();
    if (table_locks_) {
      table_locks_->ReadUnlock();
      table_locks_->WriteUnlock(true);
    }
    data_file_.Close();
    files_open_ = false;
  }

  void DeleteFiles() override { Note("delete:"); }
  void CopyFiles(TDataDirectory&, std::string_view new_name) override {
    Note("copy:");
    if (journal_) journal_->calls.back() += ">" + std::string(new_name);
  }

  void StartTransaction() override {
    if (read_only_ || in_transaction_) return;
    if (journal_ && journal_->fail_start.count(TableName()))
      Directory().Session().Engine().RaiseError(
          QUIRAM_TRANSLOCK, {.database = Directory().DatabaseNameForMessages()});
    if (table_locks_) {
      if (Directory().RestrictedTransaction())
        table_locks_->TransactionLock();
      else
        table_locks_->SetTransactionBit(true);
    }
    in_transaction_ = true;
    Note("start:");
  }

  void Commit(const TCommitOptions& options) override {
    if (!in_transaction_) return;
    Note(options.end_transaction ? "commit:" : "flush:");
    if (!options.end_transaction) return;
    in_transaction_ = false;
    if (table_locks_ && Directory().RestrictedTransaction()) table_locks_->TransactionUnlock();
    locks_.CarryOutDeferredUnlocks();
  }

  void Rollback() override {
    if (!in_transaction_) return;
    in_transaction_ = false;
    Note("rollback:");
    if (table_locks_ && Directory().RestrictedTransaction()) table_locks_->TransactionUnlock();
    locks_.CarryOutDeferredUnlocks();
  }

  bool ReadLockAndRefresh() override {
    if (table_locks_ == nullptr || locks_.TableLocked()) return false;
    bool taken = table_locks_->ReadLock();
    if (taken) Note("refresh:");
    return taken;
  }
  void ReadUnlock() override {
    if (table_locks_) table_locks_->ReadUnlock();
  }
  bool LockDataFileRegion(bool lock, uint64_t offset, uint64_t length) override {
    return data_file_.LockRegion(lock, static_cast<int64_t>(offset), static_cast<int64_t>(length));
  }

 private:
  void Note(const char* what) {
    if (journal_) journal_->calls.push_back(what + TableName());
  }

  FakeTableJournal* journal_;
  TEngineFile data_file_;
  TDataFileLocks locks_;
};

// Installs fake tables that write to `journal`; nullptr puts back the
// factory that was there before (the process's real one, if a cursor had
// installed it). On one thread, with no table open.
inline void InstallFakeTables(FakeTableJournal* journal) {
  static TDataDirectory::TableFactory saved;
  static bool installed = false;
  if (journal == nullptr) {
    if (installed) TDataDirectory::SetTableFactory(std::move(saved));
    saved = nullptr;
    installed = false;
    return;
  }
  TDataDirectory::TableFactory previous =
      TDataDirectory::SetTableFactory([journal](TDataDirectory& directory, std::string_view name) {
        return std::make_unique<FakeTable>(directory, name, journal);
      });
  if (!installed) saved = std::move(previous);
  installed = true;
}

}  // namespace quiram::testing
