/*
 * Implements the database component, a named handle to a directory opened through a session. The
 * component registers with a session on construction and moves between sessions through AttachTo;
 * its names are checked against the other databases of that session. Connect resolves and
 * activates the session, then either borrows the handle of a connected database of the same name
 * (when both share handles) or opens a directory itself. Disconnect closes and detaches every
 * dataset, then closes the directory unless it was borrowed. Transaction calls are checked, then
 * passed to the directory handle.
 */
#include "components/quiram_database.h"

#include <algorithm>

#include "components/quiram_session.h"
#include "components/quiram_table.h"
#include "engine/directory.h"
#include "engine/session.h"
#include "support/charcase.h"

namespace quiram {

namespace {

std::string WithSlashes(std::string_view text) {
  std::string s(text);
  // Each backslash becomes "/", so "data\x" is kept as "data/x" and names and paths compare in one
  // form.
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

}  // namespace

bool NameHasPath(std::string_view name) {
  return name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos;
}

// A database component belongs to its session from the start, so that
// datasets find it by name before it is connected.
TQUIRAMDatabase::TQUIRAMDatabase(TComponent* owner) : TComponent(owner) {
  // DefaultSession creates the default engine and session on first use.
  AttachTo(&DefaultSession());
}

TQUIRAMDatabase::TQUIRAMDatabase(TComponent* owner, TQUIRAMSession& session) : TComponent(owner) {
  AttachTo(&session);
}

TQUIRAMDatabase::~TQUIRAMDatabase() {
  try {
    SetConnected(false);
  } catch (...) {
  }
  // Datasets still pointing here are cut loose before the session forgets this component.
  for (TQUIRAMDBDataSet* dataset : datasets_) dataset->database_ = nullptr;
  if (session_ != nullptr) session_->RemoveDatabase(this);
}

void TQUIRAMDatabase::AttachTo(TQUIRAMSession* session) {
  // Re-attaching to the same session returns early, so AddDatabase is not repeated.
  if (session == session_) return;
  if (session_ != nullptr) session_->RemoveDatabase(this);
  session_ = session;
  if (session_ != nullptr) session_->AddDatabase(this);
}

void TQUIRAMDatabase::CheckDisconnected() const {
  if (Connected()) throw EDatabaseError(kSOpenDatabase);
}

void TQUIRAMDatabase::SetDatabaseName(std::string_view name) {
  CheckDisconnected();
  std::string previous = std::move(database_name_);
  database_name_ = WithSlashes(name);
  // The previous name is kept for restoring if CheckName throws. An empty name, or one set with no
  // session, is not checked.
  if (session_ == nullptr || database_name_.empty()) return;
  try {
    CheckName(*session_);
  } catch (...) {
    database_name_ = std::move(previous);
    throw;
  }
}

void TQUIRAMDatabase::SetDirectory(std::string_view directory) {
  CheckDisconnected();
  directory_ = WithSlashes(directory);
}

void TQUIRAMDatabase::SetRemoteDatabase(std::string_view name) {
  CheckDisconnected();
  remote_database_ = WithSlashes(name);
}

void TQUIRAMDatabase::SetSessionName(std::string_view name) {
  CheckDisconnected();
  session_name_ = std::string(name);
  AttachTo(TQUIRAMSession::FindSession(session_name_));
}

// A placed database component's name is a plain name, unique in its session
// unless both share their handle; an unused temporary of the same name
// gives way.
void TQUIRAMDatabase::CheckName(TQUIRAMSession& session) {
  if (temporary_) return;
  if (NameHasPath(database_name_))
    throw EDatabaseError(FormatText("Database name '%s' is not valid", {database_name_}));
  // A copy is walked, so the loop does not depend on the session's list staying unchanged while
  // temporaries are freed.
  for (TQUIRAMDatabase* other : std::vector<TQUIRAMDatabase*>(session.Databases())) {
    // Names compare without case, so "Main" and "MAIN" clash.
    if (other == this || !SameTextNoCase(other->database_name_, database_name_)) continue;
    // An unused temporary of the clashing name (no uses and no datasets) is disconnected and freed
    // instead of raising the error.
    if (other->temporary_ && other->use_count_ == 0 && other->datasets_.empty()) {
      try {
        other->SetConnected(false);
      } catch (...) {
      }
      session.FreeTemporary(other);
      continue;
    }
    if (handle_shared_ && other->handle_shared_) continue;
    throw EDatabaseError(FormatText("Database name '%s' already exists", {database_name_}));
  }
}

bool TQUIRAMDatabase::InUse() const {
  return std::any_of(datasets_.begin(), datasets_.end(),
                     [](const TQUIRAMDBDataSet* dataset) { return dataset->Running(); });
}

void TQUIRAMDatabase::CheckNotInUse() const {
  if (InUse()) throw EDatabaseError(kSOpenDatabase);
}

void TQUIRAMDatabase::SetConnected(bool connected) {
  if (connected == Connected()) return;
  if (connected) {
    Connect();
  } else {
    Disconnect();
  }
}

void TQUIRAMDatabase::Connect() {
  if (BeforeConnect) BeforeConnect(*this);
  // Only a temporary database may connect with an empty name.
  if (!temporary_ && database_name_.empty()) throw EDatabaseError("Database name is missing");
  TQUIRAMSession* session = nullptr;
  try {
    session = &TQUIRAMSession::SessionByName(session_name_);
    AttachTo(session);
    CheckName(*session);
  } catch (...) {
    // A failed lookup or name check leaves a non-temporary database with no name.
    if (!temporary_) database_name_.clear();
    throw;
  }
  // The session is activated only after the name check has passed.
  session->SetActive(true);
  if (handle_shared_) {
    for (TQUIRAMDatabase* other : session->Databases()) {
      if (other != this && other->Connected() && other->handle_shared_ &&
          SameTextNoCase(other->database_name_, database_name_)) {
        // borrowed_ marks the handle as another database's, so Disconnect will not close it.
        handle_ = other->handle_;
        borrowed_ = true;
        return;
      }
    }
  }
  if (SameTextNoCase(database_name_, kMemoryDatabaseName)) {
    // The memory database is opened by its name with an empty path; any other uses directory_ as
    // the path.
    handle_ = session->Handle()->OpenDirectory(kMemoryDatabaseName, "");
  } else {
    handle_ = session->Handle()->OpenDirectory("", directory_);
  }
  borrowed_ = false;
}

void TQUIRAMDatabase::Disconnect() {
  // A call still works on the directory.
  CheckNotInUse();
  // Done clears disconnecting_ on every way out of this method, a throw included.
  disconnecting_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{disconnecting_};
  // The iterator is taken again from rbegin on each pass because Close may shrink datasets_. The
  // loop ends when the list is empty.
  for (auto it = datasets_.rbegin(); it != datasets_.rend(); it = datasets_.rbegin()) {
    TQUIRAMDBDataSet* dataset = *it;
    try {
      dataset->Close();
    } catch (...) {
    }
    // Whatever reason still holds it, the dataset lets go of this database.
    if (!datasets_.empty() && datasets_.back() == dataset) {
      dataset->flags_.reset();
      dataset->database_ = nullptr;
      datasets_.pop_back();
    }
  }
  TDataDirectory* directory = handle_;
  handle_ = nullptr;
  use_count_ = 0;
  // Only a handle this database opened is closed, and only while the session still has its engine
  // handle.
  if (!borrowed_ && session_ != nullptr && session_->Handle() != nullptr)
    session_->Handle()->CloseDirectory(directory);
  borrowed_ = false;
}

// ---- Transactions ---------------------------------------------------------------------

void TQUIRAMDatabase::StartTransaction(const std::vector<std::string>& tables) {
  if (!Connected()) throw EDatabaseError("Cannot perform this operation on a closed database");
  // A second StartTransaction while one is active is refused.
  if (InTransaction())
    throw EDatabaseError(
        FormatText("Database '%s' already has an active transaction", {database_name_}));
  handle_->StartTransaction(tables);
}

void TQUIRAMDatabase::Commit() {
  if (!Connected()) throw EDatabaseError("Cannot perform this operation on a closed database");
  if (!InTransaction())
    throw EDatabaseError(FormatText("Database '%s' has no active transaction", {database_name_}));
  // end_transaction set true ends the transaction as it commits.
  handle_->Commit({.end_transaction = true});
}

void TQUIRAMDatabase::Rollback() {
  if (!Connected()) throw EDatabaseError("Cannot perform this operation on a closed database");
  if (!InTransaction())
    throw EDatabaseError(FormatText("Database '%s' has no active transaction", {database_name_}));
  handle_->Rollback();
}

bool TQUIRAMDatabase::InTransaction() const {
  return handle_ != nullptr && handle_->TransactionActive();
}

}  // namespace quiram
