// TQUIRAMSession: the session component. While active it holds one engine
// session (TDataSession, engine/session.h) with its settings copied in and
// its password callback installed, and it owns the temporary database
// components it made for datasets whose database name is a path or names
// no database component.
//
// Every session component is listed process-wide by its SessionName, which
// is unique among them. An empty SessionName of a dataset or database means
// DefaultSession(), the session "Default" that the component layer makes on
// first use.
//
// A session component is used by one thread at a time.
//
// While an engine call of one of its datasets runs (an upgrade, say, whose
// progress handler asks), the session cannot be deactivated: that raises
// "Cannot perform this operation on an open database" and changes nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "components/framework.h"
#include "engine/session.h"
#include "engine/versions.h"

namespace quiram {

class TQUIRAMDatabase;

inline constexpr const char* kDefaultSessionName = "Default";

class TQUIRAMSession : public TComponent {
 public:
  // OnPassword: set Continue to true to have the engine look for a fitting
  // password again (after AddPassword).
  using TPasswordEvent = std::function<void(TQUIRAMSession& sender, bool& Continue)>;
  using TNotifyEvent = std::function<void(TQUIRAMSession& sender)>;
  // A host's password dialog, asked when no OnPassword handler is assigned.
  using TPasswordDialog = std::function<bool(TQUIRAMSession& session)>;

  explicit TQUIRAMSession(TComponent* owner = nullptr);
  // Deactivates (disconnecting every database), frees the temporary
  // database components and leaves the other ones without a session.
  ~TQUIRAMSession() override;

  // The session component named `name` (without regard to case; blanks
  // count), or nullptr. The empty name gives DefaultSession().
  static TQUIRAMSession* FindSession(std::string_view name);
  // As FindSession, but an unknown name raises "Session name '%s' is not
  // valid".
  static TQUIRAMSession& SessionByName(std::string_view name);
  // Registers the platform's password dialog for every session (nullptr:
  // none).
  static void SetPasswordDialog(TPasswordDialog dialog);

  std::string EngineVersion() const { return kEngineVersion; }
  bool Active() const { return handle_ != nullptr; }
  // Activating starts the engine when needed and fires OnStartup; once
  // OnStartup has been called, a start that fails deactivates again
  // (OnShutdown fires) and passes its error on. Deactivating disconnects
  // every database first; it is refused while one of them is in use
  // (InUse).
  void SetActive(bool active);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }

  const std::string& SessionName() const { return session_name_; }
  void SetSessionName(std::string_view name);
  bool AutoSessionName() const { return auto_session_name_; }
  void SetAutoSessionName(bool on);

  bool ForceBufferFlush() const { return force_buffer_flush_; }
  void SetForceBufferFlush(bool v);
  bool KeepConnections() const { return keep_connections_; }
  void SetKeepConnections(bool v) { keep_connections_ = v; }
  uint8_t LockRetryCount() const { return lock_retry_count_; }
  void SetLockRetryCount(uint8_t v);
  uint16_t LockWaitTime() const { return lock_wait_time_; }
  void SetLockWaitTime(uint16_t v);
  TLockProtocol LockProtocol() const { return lock_protocol_; }
  void SetLockProtocol(TLockProtocol v);
  const std::string& PrivateDir() const { return private_dir_; }
  void SetPrivateDir(std::string_view dir);
  // Values above 100 are ignored.
  uint16_t ProgressSteps() const { return progress_steps_; }
  void SetProgressSteps(uint16_t v);
  bool StrictChangeDetection() const { return strict_change_detection_; }
  void SetStrictChangeDetection(bool v);

  TPasswordEvent OnPassword;
  TNotifyEvent OnStartup;
  TNotifyEvent OnShutdown;

  // Need an active session ("Cannot perform this operation on an inactive
  // session"); texts longer than 255 bytes are cut.
  void AddPassword(std::string_view password);
  void RemovePassword(std::string_view password);
  void RemoveAllPasswords();

  // Activates the session, finds the database component for `name` or
  // makes a temporary one, connects it and counts one more use.
  TQUIRAMDatabase* OpenDatabase(std::string_view name, TComponent* owner);
  // Among the database components owned by `owner` with HandleShared, then
  // among all, the first named `name`; or nullptr.
  TQUIRAMDatabase* FindDatabase(std::string_view name, TComponent* owner) const;
  // One use less; at 0 without KeepConnection the database is disconnected,
  // or freed when it is temporary. Giving back a use that would close a
  // database in use is refused, and the use count stays as it was.
  void CloseDatabase(TQUIRAMDatabase* database);

  // True while an engine call of a dataset runs on one of its databases.
  bool InUse() const;
  // "Cannot perform this operation on an open database" while InUse().
  void CheckNotInUse() const;

  // The engine session while active, else nullptr.
  TDataSession* Handle() const { return handle_; }
  const std::vector<TQUIRAMDatabase*>& Databases() const { return databases_; }

 private:
  friend class TQUIRAMDatabase;
  void AddDatabase(TQUIRAMDatabase* database);
  void RemoveDatabase(TQUIRAMDatabase* database);
  void FreeTemporary(TQUIRAMDatabase* database);
  void CheckInactive() const;
  void Activate();
  void Deactivate();
  bool RequestPassword();
  void ApplyAutoSessionName();

  TDataSession* handle_ = nullptr;
  std::string session_name_;
  bool auto_session_name_ = false;
  bool force_buffer_flush_ = false;
  bool keep_connections_ = true;
  uint8_t lock_retry_count_ = 15;
  uint16_t lock_wait_time_ = 100;
  TLockProtocol lock_protocol_ = lpPessimistic;
  std::string private_dir_;
  uint16_t progress_steps_ = 20;
  bool strict_change_detection_ = false;

  std::vector<TQUIRAMDatabase*> databases_;
  std::vector<std::unique_ptr<TQUIRAMDatabase>> temporaries_;
};

// The session "Default" of the component layer (made on first use).
TQUIRAMSession& DefaultSession();

}  // namespace quiram
