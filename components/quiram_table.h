// The dataset components: TQUIRAMDataSet (holds the open cursor),
// TQUIRAMDBDataSet (names its database and session and holds the database
// while any of sixteen reasons needs it) and TQUIRAMTable, which names one
// table and offers the maintenance calls.
//
// A maintenance call works on the closed table through a short-lived,
// unopened cursor: the database is held for reason 3 while it runs, the
// cursor is freed and the reason cleared on every path, and engine errors
// pass through unchanged. Events receive the progress and log of the
// engine operation; with no event assigned, the operation reports nothing.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "components/framework.h"
#include "engine/versions.h"
#include "maintenance/upgrade_result.h"
#include "table/cursor.h"

namespace quiram {

class TQUIRAMDatabase;

// Reasons for which a dataset holds its database.
inline constexpr int kDatabaseFlagOpen = 0;
inline constexpr int kDatabaseFlagPrepared = 1;
inline constexpr int kDatabaseFlagMaintenance = 3;

enum TDataLossCause : uint8_t { dlUnknown, dlRecordTooBig, dlFieldsLost, dlValuesLost };

using TSteppedProgressEvent =
    std::function<void(TComponent& sender, const std::string& step, uint16_t percent)>;
using TLogEvent = std::function<void(TComponent& sender, const std::string& message)>;
using TProgressEvent = std::function<void(TComponent& sender, uint16_t percent)>;
using TDataLostEvent =
    std::function<void(TComponent& sender, TDataLossCause cause, const std::string& context,
                       bool& Continue, bool& StopAsking)>;

class TQUIRAMDataSet : public TDataSet {
 public:
  explicit TQUIRAMDataSet(TComponent* owner = nullptr) : TDataSet(owner) {}
  ~TQUIRAMDataSet() override;

  bool AutoCalcFields() const { return auto_calc_fields_; }
  void SetAutoCalcFields(bool v) { auto_calc_fields_ = v; }
  bool AutoDisplayLabels() const { return auto_display_labels_; }
  void SetAutoDisplayLabels(bool v) { auto_display_labels_ = v; }
  bool CopyOnAppend() const { return copy_on_append_; }
  void SetCopyOnAppend(bool v) { copy_on_append_ = v; }

  // The open cursor while the dataset is active, else nullptr.
  TDataCursor* Cursor() const { return cursor_.get(); }

 protected:
  std::unique_ptr<TDataCursor> cursor_;

 private:
  bool auto_calc_fields_ = true;
  bool auto_display_labels_ = false;
  bool copy_on_append_ = false;
};

class TQUIRAMDBDataSet : public TQUIRAMDataSet {
 public:
  explicit TQUIRAMDBDataSet(TComponent* owner = nullptr) : TQUIRAMDataSet(owner) {}
  ~TQUIRAMDBDataSet() override;

  // Backslashes become "/"; an unchanged value does nothing; the dataset
  // must be inactive, and no reason may hold the database.
  const std::string& DatabaseName() const { return database_name_; }
  void SetDatabaseName(std::string_view name);
  // Kept as given: it names its session without regard to case, blanks
  // included; empty names DefaultSession().
  const std::string& SessionName() const { return session_name_; }
  void SetSessionName(std::string_view name);

  // Sets or clears one reason (0..15). The first reason resolves and
  // connects the database; clearing the last one gives it back.
  void SetDatabaseFlag(int reason, bool on);
  const std::bitset<16>& DatabaseFlags() const { return flags_; }
  // The database held while any reason is set, else nullptr.
  TQUIRAMDatabase* Database() const { return database_; }
  // True while an engine call of this dataset works on the database's
  // directory: a maintenance call, or the opening of its cursor (which may
  // ask for a password). Its database cannot be closed meanwhile.
  bool Running() const { return running_ > 0 || flags_.test(kDatabaseFlagMaintenance); }

 protected:
  // Marks an engine call of this dataset as running for its lifetime.
  class TRunningCall {
   public:
    explicit TRunningCall(TQUIRAMDBDataSet& dataset) : dataset_(dataset) { ++dataset_.running_; }
    ~TRunningCall() { --dataset_.running_; }
    TRunningCall(const TRunningCall&) = delete;
    TRunningCall& operator=(const TRunningCall&) = delete;

   private:
    TQUIRAMDBDataSet& dataset_;
  };

 private:
  friend class TQUIRAMDatabase;
  std::string database_name_;
  std::string session_name_;
  std::bitset<16> flags_;
  TQUIRAMDatabase* database_ = nullptr;
  int running_ = 0;
};

// How a table component makes a maintenance cursor.
enum class TMaintenanceCursorMode {
  // Exclusive and left closed: the engine's maintenance operations (upgrade,
  // verify and repair, delete) open the table themselves.
  kClosedExclusive,
  // Opened for the table's exclusive use.
  kOpenExclusive,
  // Opened, shared with other users.
  kOpenShared,
};

class TQUIRAMTable : public TQUIRAMDBDataSet {
 public:
  explicit TQUIRAMTable(TComponent* owner = nullptr) : TQUIRAMDBDataSet(owner) {}
  ~TQUIRAMTable() override;

  std::string EngineVersion() const { return kEngineVersion; }
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool v);
  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool v);
  // Backslashes become "/". A value with a directory part sets
  // DatabaseName to the directory and keeps the file-name part.
  const std::string& TableName() const { return table_name_; }
  void SetTableName(std::string_view name);
  const std::string& IndexName() const { return index_name_; }
  void SetIndexName(std::string_view name);
  bool StoreDefs() const { return store_defs_; }
  void SetStoreDefs(bool v) { store_defs_ = v; }

  std::vector<TFieldDef> FieldDefs;
  std::vector<TIndexDef> IndexDefs;

  TSteppedProgressEvent OnVerifyProgress, OnRepairProgress, OnUpgradeProgress;
  TLogEvent OnVerifyLog, OnRepairLog, OnUpgradeLog;
  TProgressEvent OnIndexProgress, OnCopyProgress, OnOptimizeProgress, OnAlterProgress,
      OnImportProgress, OnExportProgress, OnLoadFromStreamProgress, OnSaveToStreamProgress;
  TDataLostEvent OnDataLost;

  // A cursor on the held database's directory for this table, made as `mode`
  // says and read-only as ReadOnly.
  std::unique_ptr<TDataCursor> CreateMaintenanceCursor(TMaintenanceCursorMode mode);
  // Closes and frees the cursor unless it is the dataset's own.
  void FreeMaintenanceCursor(std::unique_ptr<TDataCursor>& cursor);

  // Upgrades the table of an earlier table version to the current one.
  void UpgradeTable();
  // What the last UpgradeTable that returned did (read-only); empty again
  // (`converted` false, `records` -1) while a call runs and after one that
  // raised.
  const TUpgradeResult& LastUpgradeResult() const { return last_upgrade_result_; }
  // Verifies the table; true when nothing was found.
  bool VerifyTable();
  // Repairs the table (every index rebuilt when `forceIndexRebuild`); true
  // when nothing was found.
  bool RepairTable(bool forceIndexRebuild = false);
  // Creates the table from FieldDefs and IndexDefs (13060 when it exists).
  void CreateTable();
  void DeleteTable();
  // Removes every record: through the dataset's own cursor when it is open
  // (exclusively), else through an exclusive maintenance cursor.
  void EmptyTable();

 protected:
  void OpenCursor() override;
  void CloseCursor() override;

 private:
  // Runs `operation` on an unopened exclusive maintenance cursor, holding
  // the database for the maintenance reason.
  template <class F>
  auto Maintain(F&& operation);
  void AttachEvents(TDataCursor& cursor, const TSteppedProgressEvent& progress,
                    const TLogEvent& log);

  bool exclusive_ = false;
  bool read_only_ = false;
  std::string table_name_;
  std::string index_name_;
  bool store_defs_ = false;
  TUpgradeResult last_upgrade_result_;
};

}  // namespace quiram
