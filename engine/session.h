// TDataSession: the engine-level context in which one caller at a time opens
// databases and tables.
//
// A session owns the database directories it has open (each with a use
// count), its lock-retry settings, the private directory for temporary
// files, the progress granularity, and its table passwords with the callback
// through which the host is asked for a missing one. Passwords are never
// freed before the session: open tables borrow their cipher contexts, so a
// removed password waits on the removed list and can be revived.
//
// A session is used by one thread at a time; its lists take no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/password.h"

namespace quiram {

class TDataEngine;
class TDataDirectory;

enum TLockProtocol : uint8_t { lpPessimistic = 0, lpOptimistic = 1 };

inline constexpr const char* kMemoryDatabaseName = "Memory";
// The most bytes of a private directory, its trailing separator included;
// a longer one is cut.
inline constexpr size_t kMaxPrivateDirectory = 255;

class TDataSession {
 public:
  // Asks the host for a password; returns true when the caller should look
  // for a fitting password again.
  using PasswordCallback = std::function<bool(TDataSession& session)>;

  explicit TDataSession(TDataEngine& engine);
  ~TDataSession();
  TDataSession(const TDataSession&) = delete;
  TDataSession& operator=(const TDataSession&) = delete;

  TDataEngine& Engine() const { return engine_; }
  // Remote sessions forward their work to a server; this engine has only
  // local sessions.
  bool Remote() const { return false; }

  // ---- Settings -----------------------------------------------------------
  uint8_t LockRetryCount() const { return lock_retry_count_; }
  void SetLockRetryCount(uint8_t v) { lock_retry_count_ = v; }
  uint16_t LockWaitTime() const { return lock_wait_time_; }
  void SetLockWaitTime(uint16_t v) { lock_wait_time_ = v; }
  TLockProtocol LockProtocol() const { return lock_protocol_; }
  void SetLockProtocol(TLockProtocol v) { lock_protocol_ = v; }
  bool StrictChangeDetection() const { return strict_change_detection_; }
  void SetStrictChangeDetection(bool v) { strict_change_detection_ = v; }
  bool ForceBufferFlush() const { return force_buffer_flush_; }
  void SetForceBufferFlush(bool v) { force_buffer_flush_ = v; }
  uint16_t ProgressSteps() const { return progress_steps_; }
  void SetProgressSteps(uint16_t v) { progress_steps_ = v; }

  // The stored private directory, or (when that is empty) the current
  // working directory, trimmed, with a trailing separator.
  std::string PrivateDirectory() const;
  // Empty stays empty; anything else is trimmed, given a trailing separator
  // and cut to 255 bytes.
  void SetPrivateDirectory(std::string_view text);
  // 100 / progress steps, or 100 when the steps are 0.
  uint32_t ProgressPercentStep() const;

  // ---- Directories --------------------------------------------------------
  // The session's directory for a database, created on first use; every call
  // counts one more use. "Memory" names the in-memory database.
  TDataDirectory* OpenDirectory(std::string_view database_name, std::string_view directory_path);
  // One use less; the directory is freed at the last. Unknown directories
  // and directories without uses are left alone.
  void CloseDirectory(TDataDirectory* directory);
  const std::vector<std::unique_ptr<TDataDirectory>>& Directories() const { return directories_; }

  // ---- Passwords ----------------------------------------------------------
  void AddPassword(std::string_view text);
  void RemovePassword(std::string_view text);
  void RemoveAllPasswords();
  bool HasPassword(std::string_view text) const;
  TDataPassword* FindPassword(std::string_view text) const;
  TDataPassword* FindPasswordForCheckValue(const PasswordCheckValue& check_value) const;
  // Calls the password callback; false when none is installed.
  bool RequestPassword();
  void SetPasswordCallback(PasswordCallback callback) { password_callback_ = std::move(callback); }

  const std::vector<std::unique_ptr<TDataPassword>>& ActivePasswords() const {
    return active_passwords_;
  }
  const std::vector<std::unique_ptr<TDataPassword>>& RemovedPasswords() const {
    return removed_passwords_;
  }

 private:
  TDataEngine& engine_;
  std::vector<std::unique_ptr<TDataDirectory>> directories_;
  std::string private_directory_;
  uint8_t lock_retry_count_ = 15;
  uint16_t lock_wait_time_ = 100;
  TLockProtocol lock_protocol_ = lpPessimistic;
  bool strict_change_detection_ = false;
  bool force_buffer_flush_ = false;
  uint16_t progress_steps_ = 20;
  std::vector<std::unique_ptr<TDataPassword>> active_passwords_;
  std::vector<std::unique_ptr<TDataPassword>> removed_passwords_;
  PasswordCallback password_callback_;
};

}  // namespace quiram
