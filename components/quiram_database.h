// TQUIRAMDatabase: the database component. While connected it holds the
// engine directory (TDataDirectory, engine/directory.h) that its session
// opened for it: the in-memory database for the name "Memory", else the
// directory named by Directory (the current working directory when that is
// empty). Datasets that use it are listed, so that disconnecting closes
// them first.
//
// A temporary database component is made and owned by a session for a
// dataset's database name; it is freed when its use count falls to 0
// without KeepConnection, or when its session deactivates.
//
// While a dataset's engine call runs on the directory (a maintenance call,
// or the opening of its cursor), the directory is in use: disconnecting
// the database, and so deactivating its session or the engine, is refused
// with "Cannot perform this operation on an open database" instead of
// freeing what the call works on. Event handlers of the call are where
// such a request comes from.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "components/framework.h"
#include "engine/versions.h"

namespace quiram {

inline constexpr const char* kSOpenDatabase = "Cannot perform this operation on an open database";

class TDataDirectory;
class TQUIRAMSession;
class TQUIRAMDBDataSet;

// True when a database or table name carries a directory part. Backslashes
// count as separators.
bool NameHasPath(std::string_view name);

class TQUIRAMDatabase : public TComponent {
 public:
  using TNotifyEvent = std::function<void(TQUIRAMDatabase& sender)>;

  explicit TQUIRAMDatabase(TComponent* owner = nullptr);
  // Belongs to `session` from the start, never to the default session: a
  // session on another thread (a batch job's) opens its databases without
  // touching the default session's list, which other threads also use.
  TQUIRAMDatabase(TComponent* owner, TQUIRAMSession& session);
  ~TQUIRAMDatabase() override;

  std::string EngineVersion() const { return kEngineVersion; }
  bool Connected() const { return handle_ != nullptr; }
  void SetConnected(bool connected);
  void Open() { SetConnected(true); }
  void Close() { SetConnected(false); }

  // Setting any of these four while connected raises "Cannot perform this
  // operation on an open database"; backslashes become "/".
  const std::string& DatabaseName() const { return database_name_; }
  void SetDatabaseName(std::string_view name);
  const std::string& Directory() const { return directory_; }
  void SetDirectory(std::string_view directory);
  const std::string& RemoteDatabase() const { return remote_database_; }
  void SetRemoteDatabase(std::string_view name);
  const std::string& SessionName() const { return session_name_; }
  void SetSessionName(std::string_view name);

  bool HandleShared() const { return handle_shared_; }
  void SetHandleShared(bool v) { handle_shared_ = v; }
  bool KeepConnection() const { return keep_connection_; }
  void SetKeepConnection(bool v) { keep_connection_ = v; }

  TNotifyEvent BeforeConnect;

  // Transactions of the whole database, or of the named tables.
  void StartTransaction(const std::vector<std::string>& tables = {});
  void Commit();
  void Rollback();
  bool InTransaction() const;

  TDataDirectory* Handle() const { return handle_; }
  TQUIRAMSession* Session() const { return session_; }
  bool Temporary() const { return temporary_; }
  uint32_t UseCount() const { return use_count_; }
  const std::vector<TQUIRAMDBDataSet*>& DataSets() const { return datasets_; }
  // True while an engine call of one of its datasets runs on the directory.
  bool InUse() const;
  // kSOpenDatabase while InUse().
  void CheckNotInUse() const;

 private:
  friend class TQUIRAMSession;
  friend class TQUIRAMDBDataSet;
  void CheckDisconnected() const;
  void CheckName(TQUIRAMSession& session);
  void Connect();
  void Disconnect();
  void AttachTo(TQUIRAMSession* session);

  TDataDirectory* handle_ = nullptr;
  bool borrowed_ = false;
  bool disconnecting_ = false;
  std::string database_name_;
  std::string directory_;
  std::string remote_database_;
  std::string session_name_;
  bool handle_shared_ = false;
  bool keep_connection_ = true;
  bool temporary_ = false;
  uint32_t use_count_ = 0;
  TQUIRAMSession* session_ = nullptr;
  std::vector<TQUIRAMDBDataSet*> datasets_;
};

}  // namespace quiram
