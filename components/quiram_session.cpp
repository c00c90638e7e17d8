/*
 * Implements the session component, which is registered in the component layer's session list for
 * as long as it lives. Activating makes sure an engine exists and is started, runs OnStartup,
 * checks the name, activates the default session first, then creates the engine's TDataSession and
 * pushes every cached setting into it. Setters store a value and forward it to the live handle, so
 * values set while inactive take effect on the next Activate(). databases_ lists attached
 * databases, and temporaries_ owns the ones OpenDatabase() makes; CloseDatabase() counts uses and
 * disconnects or frees them. Password requests go to OnPassword, or else to one dialog shared by
 * the whole process.
 */
#include "components/quiram_session.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "components/component_layer.h"
#include "components/quiram_database.h"
#include "components/quiram_engine.h"
#include "components/quiram_table.h"
#include "engine/data_engine.h"
#include "support/charcase.h"

namespace quiram {

namespace {

// AddPassword() and RemovePassword() pass at most this many characters to the engine.
constexpr size_t kMaxPasswordLength = 255;
// SetProgressSteps() ignores any larger value.
constexpr uint16_t kMaxProgressSteps = 100;

// The host's password dialog is one for the process, while sessions ask
// for passwords on their own threads: it is read and set under this lock.
std::mutex& PasswordDialogLock() {
  static std::mutex lock;
  return lock;
}

// Shared by all sessions and every thread; it is read or assigned only under PasswordDialogLock().
TQUIRAMSession::TPasswordDialog& PasswordDialog() {
  static TQUIRAMSession::TPasswordDialog dialog;
  return dialog;
}

}  // namespace

TQUIRAMSession::TQUIRAMSession(TComponent* owner) : TComponent(owner) {
  component_layer::RegisterSession(this);
}

TQUIRAMSession::~TQUIRAMSession() {
  try {
    // Deactivating refuses while a database is in use; that error is swallowed, and the rest of
    // the teardown still runs.
    SetActive(false);
  } catch (...) {
  }
  // Frees the temporary databases this session owns. Attached databases it does not own survive,
  // with their session pointer set to null.
  temporaries_.clear();
  for (TQUIRAMDatabase* database : std::vector<TQUIRAMDatabase*>(databases_))
    database->session_ = nullptr;
  databases_.clear();
  component_layer::UnregisterSession(this);
}

TQUIRAMSession* TQUIRAMSession::FindSession(std::string_view name) {
  // An empty name always means the default session. Otherwise the first registered session whose
  // name matches, ignoring case, is returned.
  if (name.empty()) return &DefaultSession();
  for (TQUIRAMSession* session : component_layer::Sessions())
    if (SameTextNoCase(session->SessionName(), name)) return session;
  return nullptr;
}

TQUIRAMSession& TQUIRAMSession::SessionByName(std::string_view name) {
  TQUIRAMSession* session = FindSession(name);
  if (session == nullptr)
    throw EDatabaseError(FormatText("Session name '%s' is not valid", {name}));
  return *session;
}

void TQUIRAMSession::SetPasswordDialog(TPasswordDialog dialog) {
  std::lock_guard guard(PasswordDialogLock());
  PasswordDialog() = std::move(dialog);
}

// ---- Names ------------------------------------------------------------------------------

void TQUIRAMSession::CheckInactive() const {
  if (Active()) throw EDatabaseError("Cannot perform this operation on an active session");
}

void TQUIRAMSession::SetSessionName(std::string_view name) {
  if (auto_session_name_ && Active())
    throw EDatabaseError("Cannot perform this operation on the active auto-session");
  CheckInactive();
  // A change that only alters case, such as "Main" to "MAIN", is stored without the duplicate
  // scan, since the only match would be this session.
  if (SameTextNoCase(name, session_name_)) {
    session_name_ = std::string(name);
    return;
  }
  // Empty names skip the duplicate check, so several sessions may share an empty name.
  for (TQUIRAMSession* other : component_layer::Sessions())
    if (other != this && !name.empty() && SameTextNoCase(other->session_name_, name))
      throw EDatabaseError(FormatText("Session name '%s' already exists", {name}));
  session_name_ = std::string(name);
}

void TQUIRAMSession::SetAutoSessionName(bool on) {
  if (on == auto_session_name_) return;
  CheckInactive();
  if (on) {
    // Only one auto-named session is allowed per owner. Ownerless sessions count as sharing the
    // owner nullptr, so two of them conflict as well.
    for (TQUIRAMSession* other : component_layer::Sessions())
      if (other != this && other->auto_session_name_ && other->Owner() == Owner())
        throw EDatabaseError("This auto-session already exists");
  }
  auto_session_name_ = on;
  if (on) ApplyAutoSessionName();
}

// The component's name, "_" and one more than the lowest number that no
// other auto-named session uses; the name goes into the datasets and
// databases of the owner.
void TQUIRAMSession::ApplyAutoSessionName() {
  std::set<std::string> taken;
  for (TQUIRAMSession* other : component_layer::Sessions())
    if (other != this) taken.insert(UpperCase1252(other->session_name_));
  std::string name;
  // Numbers are tried from 1 upward against every other session's name, auto-named or not,
  // ignoring case. Example: component "S" with "s_1" taken gives "S_2".
  for (int number = 1;; ++number) {
    name = Name() + "_" + std::to_string(number);
    if (!taken.contains(UpperCase1252(name))) break;
  }
  session_name_ = name;
  if (Owner() == nullptr) return;
  for (TComponent* component : Owner()->Components()) {
    if (auto* dataset = dynamic_cast<TQUIRAMDBDataSet*>(component)) {
      // Only inactive datasets with no DatabaseFlags set, and only disconnected databases, take
      // the new name; the others keep their session name.
      if (!dataset->Active() && dataset->DatabaseFlags().none()) dataset->SetSessionName(name);
    } else if (auto* database = dynamic_cast<TQUIRAMDatabase*>(component)) {
      if (!database->Connected()) database->SetSessionName(name);
    }
  }
}

// ---- Activation -----------------------------------------------------------------------

void TQUIRAMSession::SetActive(bool active) {
  if (active == Active()) return;
  if (active) {
    Activate();
  } else {
    // Every database is checked before any is touched, so a refusal leaves the session and all its
    // databases connected.
    CheckNotInUse();
    Deactivate();
  }
}

bool TQUIRAMSession::InUse() const {
  return std::any_of(databases_.begin(), databases_.end(),
                     [](const TQUIRAMDatabase* database) { return database->InUse(); });
}

void TQUIRAMSession::CheckNotInUse() const {
  for (const TQUIRAMDatabase* database : databases_) database->CheckNotInUse();
}

void TQUIRAMSession::Activate() {
  TQUIRAMEngine* engine = TQUIRAMEngine::Instance();
  // With no engine instance yet, DefaultEngine() makes the layer's own reference. A failure to
  // start the engine comes before the try, so OnStartup and OnShutdown never run.
  if (engine == nullptr) engine = &DefaultEngine();
  if (!engine->Active()) engine->SetActive(true);
  // From OnStartup on, whatever fails deactivates again before it passes
  // on, so that a host sees OnShutdown for every OnStartup.
  try {
    if (OnStartup) OnStartup(*this);
    if (session_name_.empty()) throw EDatabaseError("Session name is missing");
    if (auto_session_name_ && Owner() != nullptr) {
      for (TQUIRAMSession* other : component_layer::Sessions())
        if (other != this && other->Owner() == Owner() && other->Active())
          throw EDatabaseError("The active auto-session can be the only active session");
    }
    TQUIRAMSession& default_session = DefaultSession();
    // A recursive activation of the default session, which stops there because for the default
    // session this is the same object.
    if (this != &default_session) default_session.SetActive(true);
    TDataSession* session = quiram::Engine().CreateSession();
    // Stored before the settings are pushed, so if one of them throws, Deactivate() in the catch
    // frees the engine session.
    handle_ = session;
    session->SetPrivateDirectory(private_dir_);
    session->SetStrictChangeDetection(strict_change_detection_);
    session->SetForceBufferFlush(force_buffer_flush_);
    session->SetLockRetryCount(lock_retry_count_);
    session->SetLockWaitTime(lock_wait_time_);
    session->SetLockProtocol(lock_protocol_);
    session->SetProgressSteps(progress_steps_);
    // Captures this. Deactivate() frees the engine session, and the destructor deactivates, so the
    // callback cannot outlive the component.
    session->SetPasswordCallback([this](TDataSession&) { return RequestPassword(); });
  } catch (...) {
    // The error that stopped the start is the one the caller gets.
    try {
      // Also runs when OnStartup itself threw, so OnShutdown fires even then.
      Deactivate();
    } catch (...) {
    }
    throw;
  }
}

void TQUIRAMSession::Deactivate() {
  // Databases go last first; temporary ones are freed.
  for (auto it = databases_.rbegin(); it != databases_.rend();) {
    TQUIRAMDatabase* database = *it++;
    try {
      // Each database's disconnect error is swallowed so that later databases, the engine session
      // and OnShutdown are still handled.
      database->SetConnected(false);
    } catch (...) {
    }
  }
  temporaries_.clear();
  if (handle_ != nullptr) {
    TDataSession* session = handle_;
    handle_ = nullptr;
    // The engine session is freed only after every database has had its disconnect attempted and
    // the temporaries are gone.
    quiram::Engine().FreeSession(session);
  }
  if (OnShutdown) OnShutdown(*this);
}

bool TQUIRAMSession::RequestPassword() {
  if (OnPassword) {
    // The handler's flag is the answer: true asks the engine to try again, false gives up.
    bool again = false;
    OnPassword(*this, again);
    return again;
  }
  // With a server engine and no OnPassword, no dialog is shown and the answer is false.
  if (quiram::Engine().ServerEngine()) return false;
  TPasswordDialog dialog;
  {
    std::lock_guard guard(PasswordDialogLock());
    dialog = PasswordDialog();
  }
  // Asked outside the lock: a dialog may wait for its user.
  return dialog ? dialog(*this) : false;
}

// ---- Settings -------------------------------------------------------------------------

void TQUIRAMSession::SetForceBufferFlush(bool v) {
  force_buffer_flush_ = v;
  if (handle_ != nullptr) handle_->SetForceBufferFlush(v);
}
void TQUIRAMSession::SetLockRetryCount(uint8_t v) {
  lock_retry_count_ = v;
  if (handle_ != nullptr) handle_->SetLockRetryCount(v);
}
void TQUIRAMSession::SetLockWaitTime(uint16_t v) {
  lock_wait_time_ = v;
  if (handle_ != nullptr) handle_->SetLockWaitTime(v);
}
void TQUIRAMSession::SetLockProtocol(TLockProtocol v) {
  lock_protocol_ = v;
  if (handle_ != nullptr) handle_->SetLockProtocol(v);
}
void TQUIRAMSession::SetPrivateDir(std::string_view dir) {
  private_dir_ = std::string(dir);
  if (handle_ != nullptr) handle_->SetPrivateDirectory(dir);
}
void TQUIRAMSession::SetProgressSteps(uint16_t v) {
  // Example: 150 leaves the previous value in place on both the component and the handle.
  if (v > kMaxProgressSteps) return;
  progress_steps_ = v;
  if (handle_ != nullptr) handle_->SetProgressSteps(v);
}
void TQUIRAMSession::SetStrictChangeDetection(bool v) {
  strict_change_detection_ = v;
  if (handle_ != nullptr) handle_->SetStrictChangeDetection(v);
}

// ---- Passwords ------------------------------------------------------------------------

namespace {
std::string_view CutPassword(std::string_view text) {
  // Example: a 300-character password reaches the engine as its first 255 characters; shorter ones
  // pass unchanged.
  return text.substr(0, std::min(text.size(), kMaxPasswordLength));
}
}  // namespace

void TQUIRAMSession::AddPassword(std::string_view password) {
  if (!Active()) throw EDatabaseError("Cannot perform this operation on an inactive session");
  handle_->AddPassword(CutPassword(password));
}

void TQUIRAMSession::RemovePassword(std::string_view password) {
  if (!Active()) throw EDatabaseError("Cannot perform this operation on an inactive session");
  handle_->RemovePassword(CutPassword(password));
}

void TQUIRAMSession::RemoveAllPasswords() {
  if (!Active()) throw EDatabaseError("Cannot perform this operation on an inactive session");
  handle_->RemoveAllPasswords();
}

// ---- Databases -------------------------------------------------------------------------

void TQUIRAMSession::AddDatabase(TQUIRAMDatabase* database) {
  // Adding the same database twice keeps a single entry.
  if (std::find(databases_.begin(), databases_.end(), database) == databases_.end())
    databases_.push_back(database);
}

void TQUIRAMSession::RemoveDatabase(TQUIRAMDatabase* database) {
  std::erase(databases_, database);
}

void TQUIRAMSession::FreeTemporary(TQUIRAMDatabase* database) {
  auto it = std::find_if(temporaries_.begin(), temporaries_.end(),
                         [database](const auto& d) { return d.get() == database; });
  if (it == temporaries_.end()) return;
  // The entry leaves the list before the database is destroyed at scope end, so its destructor
  // never finds itself in temporaries_. Databases that are not temporary are ignored.
  std::unique_ptr<TQUIRAMDatabase> doomed = std::move(*it);
  temporaries_.erase(it);
}

TQUIRAMDatabase* TQUIRAMSession::FindDatabase(std::string_view name, TComponent* owner) const {
  // First choice is a HandleShared database with the same owner. Failing that, any database with
  // the name is taken, whatever its owner or sharing.
  for (TQUIRAMDatabase* database : databases_)
    if (database->Owner() == owner && database->HandleShared() &&
        SameTextNoCase(database->DatabaseName(), name))
      return database;
  for (TQUIRAMDatabase* database : databases_)
    if (SameTextNoCase(database->DatabaseName(), name)) return database;
  return nullptr;
}

TQUIRAMDatabase* TQUIRAMSession::OpenDatabase(std::string_view name, TComponent* owner) {
  SetActive(true);
  std::string database_name(name);
  // Backslashes become "/" before the lookup, so "a\\b" finds the database named "a/b".
  std::replace(database_name.begin(), database_name.end(), '\\', '/');
  TQUIRAMDatabase* database = FindDatabase(database_name, owner);
  TQUIRAMDatabase* made = nullptr;
  if (database == nullptr) {
    auto temporary = std::make_unique<TQUIRAMDatabase>(nullptr, *this);
    temporary->temporary_ = true;
    temporary->database_name_ = database_name;
    temporary->session_name_ = session_name_;
    // A name with a directory part is also the directory, except for the memory database. A bare
    // name leaves Directory empty.
    if (NameHasPath(database_name) && !SameTextNoCase(database_name, kMemoryDatabaseName))
      temporary->directory_ = database_name;
    temporary->keep_connection_ = keep_connections_;
    made = database = temporary.get();
    temporaries_.push_back(std::move(temporary));
  }
  try {
    database->SetConnected(true);
  } catch (...) {
    // Only a temporary made by this call is freed; a database that was found keeps its state. The
    // use count is not raised on failure.
    if (made != nullptr) FreeTemporary(made);
    throw;
  }
  ++database->use_count_;
  return database;
}

void TQUIRAMSession::CloseDatabase(TQUIRAMDatabase* database) {
  if (database == nullptr) return;
  // The in-use check runs only when this close would disconnect, and before the count changes, so
  // a refused close keeps its use.
  if (database->use_count_ <= 1 && !database->keep_connection_ && !database->disconnecting_)
    database->CheckNotInUse();
  // The count stops at 0, so closing more often than opening does nothing further.
  if (database->use_count_ > 0) --database->use_count_;
  // During an ongoing disconnect, only the count drops. Example: a count of 2 goes to 1 and the
  // database stays connected.
  if (database->disconnecting_) return;
  if (database->use_count_ > 0 || database->keep_connection_) return;
  if (database->temporary_) {
    // A temporary is disconnected before it is freed, and the session's temporaries_ entry goes
    // with it.
    database->SetConnected(false);
    FreeTemporary(database);
  } else {
    database->SetConnected(false);
  }
}

}  // namespace quiram
