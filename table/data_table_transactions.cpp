// TDataTable: the table's part of a directory transaction.

#include <exception>

#include "engine/directory.h"
#include "engine/table_locks.h"
#include "table/data_table.h"

namespace quiram {

// ---- Transactions ----------------------------------------------------------------------

void TDataTable::StartTransaction() {
  if (read_only_ || in_transaction_) return;
  // The flush runs while in_transaction_ is still false, before any transaction lock is taken.
  if (exclusive_) Flush();
  if (table_locks_ != nullptr) {
    if (Directory().RestrictedTransaction()) {
      TableTransactionLock transaction(*table_locks_);
      // Refresh runs only when Taken() reports the transaction byte taken, and the byte is kept
      // either way.
      if (transaction.Taken()) Refresh();
      // The byte is held until the transaction ends.
      transaction.Keep();
    } else {
      // Without a restricted transaction only the transaction bit is set, and the caches are
      // always refreshed.
      table_locks_->SetTransactionBit(true);
      Refresh();
    }
  }
  // Set last: if a lock or Refresh throws, the table stays outside the transaction.
  in_transaction_ = true;
}

void TDataTable::Commit(const TCommitOptions& options) {
  if (!in_transaction_) return;
  const bool force_os = options.force_os;
  // Without end_transaction the files are written, and synced when force_os is set, but the
  // transaction and its locks stay.
  if (!options.end_transaction) {
    WriteFiles({.sync = force_os});
    return;
  }
  // Cleared first, so a failure below still leaves the table outside the transaction.
  in_transaction_ = false;
  if (Directory().RestrictedTransaction() && table_locks_ != nullptr) {
    std::exception_ptr failure;
    try {
      table_locks_->WriteLock(false);
      WriteFiles({.trim = true, .sync = force_os});
    } catch (...) {
      failure = std::current_exception();
    }
    // The unlocks run in a try of their own, so the transaction byte is given back even when
    // writing failed; only the first failure is kept.
    try {
      table_locks_->WriteUnlock(false);
      table_locks_->TransactionUnlock();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    if (failure) {
      // Deferred unlocks are carried out before rethrowing, as the success path does at the end.
      data_locks_.CarryOutDeferredUnlocks();
      std::rethrow_exception(failure);
    }
  } else {
    WriteFiles({.trim = true, .sync = force_os});
  }
  data_locks_.CarryOutDeferredUnlocks();
}

// Each step runs even when an earlier one throws; the first failure is rethrown after all of them.
void TDataTable::Rollback() {
  if (!in_transaction_) return;
  in_transaction_ = false;
  std::exception_ptr failure;
  try {
    DropCaches({.trim = true, .reread_headers = true, .reread_index_definitions = true});
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    data_locks_.CarryOutDeferredUnlocks();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (Directory().RestrictedTransaction() && table_locks_ != nullptr) {
    try {
      table_locks_->TransactionUnlock();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quiram
