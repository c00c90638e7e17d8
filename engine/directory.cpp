/*
 * Keeps one directory's (or the memory database's) registry of shared tables, sorted by name
 * without regard to case, and runs directory-wide transactions over them. The constructor opens
 * the directory's lock file, and a directory whose lock file is unusable is treated as read-only.
 * Tables are made by a process-wide factory installed with SetTableFactory; opening reuses a
 * registered table, and closing unregisters it only when it has no opens and no transaction. A
 * transaction is either restricted to named tables, started in slot order, or covers every
 * registered table under the database transaction lock; Commit and Rollback walk the same tables
 * in reverse.
 */
#include "engine/directory.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "engine/data_engine.h"
#include "engine/file_registry.h"
#include "engine/lock_file.h"
#include "engine/session.h"
#include "support/charcase.h"
#include "support/platform_file.h"
#include "support/platform_thread.h"

namespace quiram {

namespace {

// A function-local static exists on first use whatever the order of static initialization; it
// stays empty until SetTableFactory installs a factory.
TDataDirectory::TableFactory& DefaultTableFactory() {
  static TDataDirectory::TableFactory factory;
  return factory;
}

// Slot order of a transaction: tables without a slot first, then ascending
// slot numbers, so that every process takes transaction bytes in one order.
uint32_t SlotOf(const TDirectoryTable* table) {
  return table->TableLocks() ? table->TableLocks()->Slot() : 0;
}

}  // namespace

TDataDirectory::TableFactory TDataDirectory::SetTableFactory(TableFactory factory) {
  // The previous factory is handed back so that a caller can put it back later.
  TableFactory previous = std::move(DefaultTableFactory());
  DefaultTableFactory() = std::move(factory);
  return previous;
}

// The database name is cut to 60 characters (kMaxTableNameLength) as it is stored.
TDataDirectory::TDataDirectory(TDataSession& session, std::string_view directory_path,
                               std::string_view database_name)
    : session_(session),
      database_name_(database_name.substr(0, kMaxTableNameLength)),
      path_(directory_path) {
  locks_ = std::make_unique<TDataDirectoryLocks>(*this);
  locks_->OpenLockFile();
  // Read-only is fixed here and handed to every table this directory opens later.
  read_only_ = locks_->Unusable();
}

TDataDirectory::~TDataDirectory() {
  try {
    // Rollback throws away pending transaction changes and gives back the database lock; a
    // destructor must not throw, so failures are swallowed.
    Rollback();
  } catch (...) {
  }
  // Tables close while the lock file is still open, since they may hold
  // slots' locks in it.
  while (!tables_.empty()) {
    std::unique_ptr<TDirectoryTable> table = std::move(tables_.back());
    tables_.pop_back();
    try {
      table->Close(true);
    } catch (...) {
    }
  }
  locks_.reset();
}

bool TDataDirectory::IsMemory() const {
  // A directory is the memory database only by its name, compared without regard to case.
  return SameTextNoCase(database_name_, kMemoryDatabaseName);
}

std::string TDataDirectory::DatabaseNameForMessages() const {
  if (IsMemory()) return database_name_;
  std::string name = path_;
  // Only one trailing separator is removed, so "/data/db/" is named "/data/db" in messages.
  if (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.pop_back();
  return name;
}

void TDataDirectory::Raise(uint16_t code, std::string_view table_name) const {
  session_.Engine().RaiseError(
      code, {.database = DatabaseNameForMessages(), .table = std::string(table_name)});
}

// ---- Tables on disk -------------------------------------------------------------------

std::vector<std::string> TDataDirectory::ListTables() const {
  const std::string& extension = session_.Engine().DataExtension();
  std::vector<std::string> names;
  if (IsMemory()) {
    for (const std::string& file_name : FileRegistry(true).FileNames()) {
      std::string_view name = file_name;
      if (!path_.empty()) {
        // Memory file names are filtered by the directory path as a case-insensitive prefix, then
        // any remaining separator means a subdirectory: with path "mem/", "mem/T.dat" is listed
        // and "mem/sub/T.dat" is not.
        if (name.size() < path_.size() || !SameTextNoCase(name.substr(0, path_.size()), path_))
          continue;
        name.remove_prefix(path_.size());
      }
      if (name.find_first_of("/\\") != std::string_view::npos) continue;
      if (!platform::WildcardMatch("*" + extension, name)) continue;
      names.push_back(TDataEngine::StripTableExtension(name, extension));
    }
  } else {
    for (const platform::DirEntry& entry : platform::ListDirectory(path_, "*" + extension)) {
      if (entry.directory) continue;
      names.push_back(TDataEngine::StripTableExtension(entry.name, extension));
    }
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    // Names equal without regard to case are ordered by plain comparison, so "ABC" comes before
    // "abc" and the order does not depend on listing order.
    int c = CompareTextNoCase(a, b);
    return c != 0 ? c < 0 : a < b;
  });
  return names;
}

std::string TDataDirectory::TableFileName(std::string_view table_name,
                                          std::string_view extension) const {
  // With data extension ".dat", both "Cust" and "Cust.dat" with extension ".idx" give path_ +
  // "Cust.idx"; path_ is prefixed as it was given.
  return path_ +
         TDataEngine::ReplaceExtension(table_name, session_.Engine().DataExtension(), extension);
}

bool TDataDirectory::TableExists(std::string_view table_name) const {
  // A registered table counts as existing even when its files are not on disk.
  if (FindSharedTable(table_name) != nullptr) return true;
  return FileExists(TableFileName(table_name, session_.Engine().DataExtension()), IsMemory());
}

std::string TDataDirectory::UniqueTableName() const {
  // Up to five digits of the absolute thread id, then a counter: thread 1234567 tries
  // "123450.dat", "123451.dat" and so on until TableExists is false.
  const std::string digits =
      std::to_string(std::llabs(static_cast<long long>(platform::CurrentThreadId()))).substr(0, 5);
  const std::string& extension = session_.Engine().DataExtension();
  for (uint64_t counter = 0;; ++counter) {
    std::string name = digits + std::to_string(counter) + extension;
    if (!TableExists(name)) return name;
  }
}

// ---- Table registry ---------------------------------------------------------------------

size_t TDataDirectory::LowerBound(std::string_view table_name) const {
  // The binary search needs tables_ kept sorted by CompareTextNoCase; InsertTable is the only
  // place that adds entries and inserts at this bound.
  auto it = std::lower_bound(tables_.begin(), tables_.end(), table_name,
                             [](const std::unique_ptr<TDirectoryTable>& t, std::string_view name) {
                               return CompareTextNoCase(t->TableName(), name) < 0;
                             });
  return static_cast<size_t>(it - tables_.begin());
}

TDirectoryTable* TDataDirectory::FindSharedTable(std::string_view table_name) const {
  size_t i = LowerBound(table_name);
  // The lower bound is the first name not below table_name, so a match can only be at that one
  // index.
  if (i < tables_.size() && SameTextNoCase(tables_[i]->TableName(), table_name))
    return tables_[i].get();
  return nullptr;
}

std::unique_ptr<TDirectoryTable> TDataDirectory::MakeTable(std::string_view table_name) {
  const TableFactory& factory = DefaultTableFactory();
  // A missing factory or an empty result is a std::logic_error, not an engine error code.
  if (!factory) throw std::logic_error("no shared-table factory is installed");
  std::unique_ptr<TDirectoryTable> table = factory(*this, table_name);
  if (!table) throw std::logic_error("the shared-table factory made no table");
  return table;
}

void TDataDirectory::InsertTable(std::unique_ptr<TDirectoryTable> table) {
  size_t i = LowerBound(table->TableName());
  tables_.insert(tables_.begin() + static_cast<std::ptrdiff_t>(i), std::move(table));
}

TDirectoryTable* TDataDirectory::OpenSharedTable(std::string_view table_name, bool exclusive) {
  if (TDirectoryTable* table = FindSharedTable(table_name)) {
    // An open table cannot be shared when either the holder or the new opener wants it exclusive;
    // a table with no opens, kept only by a transaction, takes the new flag.
    if (table->OpenCount() > 0 && (table->Exclusive() || exclusive))
      Raise(QUIRAM_OSEACCES, table_name);
    if (table->OpenCount() == 0) table->SetExclusive(exclusive);
    table->Open(false);
    return table;
  }
  std::unique_ptr<TDirectoryTable> table = MakeTable(table_name);
  table->SetExclusive(exclusive);
  table->SetReadOnly(read_only_);
  table->Open(false);
  TDirectoryTable* opened = table.get();
  InsertTable(std::move(table));
  // A table opened during an unrestricted transaction joins it so that it commits or rolls back
  // with the others; a restricted transaction keeps its fixed list.
  if (transaction_active_ && !restricted_transaction_) opened->StartTransaction();
  return opened;
}

void TDataDirectory::CheckTableChangeable(std::string_view table_name) const {
  // Refused in a read-only directory and for any name still registered, whether it is open or only
  // held by a transaction.
  if (read_only_ || FindSharedTable(table_name) != nullptr) Raise(QUIRAM_OSEACCES, table_name);
}

TDirectoryTable* TDataDirectory::CreateSharedTable(
    std::string_view table_name, const std::function<void(TDirectoryTable&)>& create_files) {
  CheckTableChangeable(table_name);
  std::unique_ptr<TDirectoryTable> table = MakeTable(table_name);
  table->SetExclusive(true);
  // The table is registered only after create_files returns; if it throws, the table is destroyed
  // unregistered.
  create_files(*table);
  TDirectoryTable* created = table.get();
  InsertTable(std::move(table));
  return created;
}

void TDataDirectory::CloseSharedTable(TDirectoryTable* table) {
  auto it = std::find_if(tables_.begin(), tables_.end(),
                         [table](const auto& t) { return t.get() == table; });
  // A pointer that is not in the registry may already be freed: never read through it.
  if (table == nullptr || it == tables_.end()) Raise(QUIRAM_OSENOENT, std::string_view());
  table->Close(false);
  // A table still opened elsewhere or held by a transaction stays registered; CloseUnusedTables
  // removes it once the transaction ends.
  if (table->OpenCount() == 0 && !table->InTransaction()) {
    std::unique_ptr<TDirectoryTable> doomed = std::move(*it);
    tables_.erase(it);
  }
}

void TDataDirectory::DeleteTable(std::string_view table_name) {
  CheckTableChangeable(table_name);
  // The temporary table object is never registered and is destroyed right after its files are
  // deleted.
  MakeTable(table_name)->DeleteFiles();
}

void TDataDirectory::SyncNames(std::string_view table_name) const {
  if (IsMemory()) return;
  if (const int rc = platform::SyncDirectory(path_); rc < 0) {
    // The negative result carries the error number, which is stored in errno before the write
    // error is raised.
    errno = -rc;
    Raise(QUIRAM_WRITEERR, table_name);
  }
}

void TDataDirectory::CopyTable(std::string_view table_name, TDataDirectory& target,
                               std::string_view new_name) {
  CheckTableChangeable(table_name);
  // Both the source name here and the new name in the target directory must be changeable.
  target.CheckTableChangeable(new_name);
  MakeTable(table_name)->CopyFiles(target, new_name);
}

void TDataDirectory::CloseUnusedTables() {
  // Walking from the back keeps the indexes of not yet visited entries valid when one is erased.
  for (size_t i = tables_.size(); i-- > 0;) {
    TDirectoryTable* table = tables_[i].get();
    if (table->OpenCount() > 0 || table->InTransaction()) continue;
    std::unique_ptr<TDirectoryTable> doomed = std::move(tables_[i]);
    tables_.erase(tables_.begin() + static_cast<std::ptrdiff_t>(i));
    doomed->Close(false);
  }
}

// ---- Transactions ---------------------------------------------------------------------------

void TDataDirectory::StartTransaction(const std::vector<std::string>& table_names) {
  // A second start while a transaction is active, or any start in a read-only directory, is
  // silently ignored: transactions do not nest.
  if (read_only_ || transaction_active_) return;
  if (!table_names.empty()) {
    restricted_transaction_ = true;
    try {
      for (const std::string& name : table_names) {
        if (FindSharedTable(name) != nullptr) continue;
        std::unique_ptr<TDirectoryTable> table = MakeTable(name);
        table->SetReadOnly(read_only_);
        table->Open(true);
        InsertTable(std::move(table));
      }
      transaction_tables_.clear();
      // Every registered table joins, not only the named ones; the stable sort keeps name order
      // among tables with the same slot.
      for (const auto& table : tables_) transaction_tables_.push_back(table.get());
      std::stable_sort(
          transaction_tables_.begin(), transaction_tables_.end(),
          [](const TDirectoryTable* a, const TDirectoryTable* b) { return SlotOf(a) < SlotOf(b); });
      for (TDirectoryTable* table : transaction_tables_) table->StartTransaction();
    } catch (...) {
      // Tables are rolled back in reverse and their failures swallowed so that the original
      // exception is rethrown; CloseUnusedTables then drops the tables opened just above.
      for (auto it = transaction_tables_.rbegin(); it != transaction_tables_.rend(); ++it) {
        try {
          (*it)->Rollback();
        } catch (...) {
        }
      }
      transaction_tables_.clear();
      restricted_transaction_ = false;
      CloseUnusedTables();
      throw;
    }
    transaction_active_ = true;
    return;
  }

  restricted_transaction_ = false;
  // On a failure the tables roll back first; the database lock goes as the
  // guard unwinds.
  DatabaseTransactionLock transaction(locks_.get());
  try {
    for (const auto& table : tables_) table->StartTransaction();
  } catch (...) {
    for (auto it = tables_.rbegin(); it != tables_.rend(); ++it) {
      try {
        (*it)->Rollback();
      } catch (...) {
      }
    }
    throw;
  }
  // Keep stops the guard from releasing on scope exit; the database lock is held until Rollback or
  // a Commit that ends the transaction.
  transaction.Keep();
  transaction_active_ = true;
}

void TDataDirectory::EndTransaction() {
  // Flags are cleared before CloseUnusedTables, which still skips any table that reports it is in
  // a transaction.
  transaction_active_ = false;
  restricted_transaction_ = false;
  transaction_tables_.clear();
  CloseUnusedTables();
}

void TDataDirectory::Commit(const TCommitOptions& options) {
  if (!transaction_active_) return;
  if (restricted_transaction_) {
    for (auto it = transaction_tables_.rbegin(); it != transaction_tables_.rend(); ++it)
      (*it)->Commit(options);
  } else {
    // The all-tables write lock is held while every table commits and is released before the
    // database transaction lock.
    AllTablesWriteLock write(locks_.get());
    for (auto it = tables_.rbegin(); it != tables_.rend(); ++it) (*it)->Commit(options);
    write.Release();
    // A Commit that keeps the transaction open also keeps the database transaction lock.
    if (options.end_transaction && locks_) locks_->UnlockDatabaseTransaction();
  }
  if (options.end_transaction) EndTransaction();
}

void TDataDirectory::Rollback() {
  if (!transaction_active_) return;
  // Every table is rolled back and the database lock given back even when
  // one of them fails; the first failure is raised afterwards.
  std::exception_ptr failure;
  auto attempt = [&failure](auto&& step) {
    try {
      step();
    } catch (...) {
      // Only the first exception is kept; later ones are dropped so that every remaining step
      // still runs.
      if (!failure) failure = std::current_exception();
    }
  };
  if (restricted_transaction_) {
    for (auto it = transaction_tables_.rbegin(); it != transaction_tables_.rend(); ++it)
      attempt([&] { (*it)->Rollback(); });
  } else {
    for (auto it = tables_.rbegin(); it != tables_.rend(); ++it)
      attempt([&] { (*it)->Rollback(); });
    // Only an unrestricted transaction took the database lock, so only it gives the lock back.
    if (locks_) attempt([&] { locks_->UnlockDatabaseTransaction(); });
  }
  attempt([&] { EndTransaction(); });
  if (failure) std::rethrow_exception(failure);
}

// ---- Cursors ------------------------------------------------------------------------------------

void TDataDirectory::RegisterCursor(TSafeObject* cursor) {
  // The same cursor may be registered twice; UnregisterCursor removes only the first match.
  cursors_.push_back(cursor);
}

void TDataDirectory::UnregisterCursor(TSafeObject* cursor) {
  auto it = std::find(cursors_.begin(), cursors_.end(), cursor);
  if (it != cursors_.end()) cursors_.erase(it);
}

}  // namespace quiram
