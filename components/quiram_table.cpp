/*
 * Implements the dataset components' hold on their database and the table component's maintenance
 * and cursor calls. A dataset holds its database through a bitmask of reasons: the first reason
 * set looks up the session by name and opens the database there, and clearing the last reason
 * gives it back with CloseDatabase, keeping database_ and the database's datasets_ list in step.
 * Maintenance calls go through Maintain, which holds reason 3 for its whole run and works on an
 * unopened exclusive cursor. OpenCursor and CloseCursor hold and release reason 0 around the
 * dataset's own cursor.
 */
#include "components/quiram_table.h"

#include <algorithm>

#include "components/quiram_database.h"
#include "components/quiram_session.h"
#include "maintenance/table_upgrade.h"
#include "maintenance/verify_repair.h"
#include "storage/field_descriptor.h"
#include "support/charcase.h"
#include "table/cursor.h"
#include "table/table_definition.h"

namespace quiram {

namespace {

// Matches the size of the 16-bit flags_ bitset; reasons outside 0..15 are ignored.
constexpr int kDatabaseFlagCount = 16;

// Example: "a\b\t.dat" becomes "a/b/t.dat", so names compare equal whichever separator was used.
std::string WithSlashes(std::string_view text) {
  std::string s(text);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Clears a database reason when the scope ends, on every path.
class TDatabaseFlagScope {
 public:
  // If setting the reason raises, no scope exists and nothing is cleared later.
  TDatabaseFlagScope(TQUIRAMDBDataSet& dataset, int reason) : dataset_(dataset), reason_(reason) {
    dataset_.SetDatabaseFlag(reason_, true);
  }
  // Runs during unwinding too, so an error from giving the database back is swallowed rather than
  // escaping a destructor.
  ~TDatabaseFlagScope() {
    try {
      dataset_.SetDatabaseFlag(reason_, false);
    } catch (...) {
    }
  }
  TDatabaseFlagScope(const TDatabaseFlagScope&) = delete;
  TDatabaseFlagScope& operator=(const TDatabaseFlagScope&) = delete;

 private:
  TQUIRAMDBDataSet& dataset_;
  int reason_;
};

// `number` is the 1-based field number that CreateTable passes.
TFieldDescriptor DescriptorOf(const TFieldDef& def, int number) {
  TFieldDescriptor d =
      MakeFieldDescriptor(number, def.Name, def.DataType, def.SubType, def.Size, def.Scale);
  d.SetRequired(def.Required);
  d.SetFieldDescription(def.Description);
  d.SetMinValue(def.MinValue);
  d.SetMaxValue(def.MaxValue);
  d.SetDefaultValue(def.DefaultValue);
  d.SetCharCase(def.CharCase);
  d.SetCompression(def.Compression);
  return d;
}

// An index defined as descending without named fields has every key field
// descending; named descending fields make only those descending.
TIndexDefinition DefinitionOf(const TIndexDef& def) {
  TIndexDefinition index;
  index.Name = def.Name;
  index.Fields = SplitFieldNames(def.Fields);
  index.DescendingFields = SplitFieldNames(def.DescFields);
  // Example: ixDescending with DescFields "" makes every key field descending; with DescFields "B"
  // Descending stays false and only B is listed.
  index.Descending = (def.Options & ixDescending) != 0 && index.DescendingFields.empty();
  index.Primary = (def.Options & ixPrimary) != 0;
  index.Unique = (def.Options & ixUnique) != 0;
  index.CaseInsensitive = (def.Options & ixCaseInsensitive) != 0;
  index.Compression = static_cast<TIndexCompression>(def.Compression);
  return index;
}

}  // namespace

// ---- TQUIRAMDataSet ---------------------------------------------------------------------

TQUIRAMDataSet::~TQUIRAMDataSet() = default;

// ---- TQUIRAMDBDataSet -------------------------------------------------------------------

TQUIRAMDBDataSet::~TQUIRAMDBDataSet() {
  // The dataset lets go of its database first: all reasons are dropped and it leaves datasets_.
  // Then the single use counted when the first reason was set is given back, with any error
  // ignored.
  if (database_ == nullptr) return;
  TQUIRAMDatabase* database = database_;
  database_ = nullptr;
  flags_.reset();
  std::erase(database->datasets_, this);
  try {
    if (database->Session() != nullptr) database->Session()->CloseDatabase(database);
  } catch (...) {
  }
}

void TQUIRAMDBDataSet::SetDatabaseName(std::string_view name) {
  const std::string value = WithSlashes(name);
  // An unchanged value returns before the inactive check, so it is accepted even while the dataset
  // is active.
  if (value == database_name_) return;
  CheckInactive();
  // No reason may hold the database, because the held database was resolved from the old name.
  if (flags_.any()) throw EDatabaseError(kSOpenDatabase);
  database_name_ = value;
}

void TQUIRAMDBDataSet::SetSessionName(std::string_view name) {
  CheckInactive();
  session_name_ = std::string(name);
}

void TQUIRAMDBDataSet::SetDatabaseFlag(int reason, bool on) {
  if (reason < 0 || reason >= kDatabaseFlagCount) return;
  if (on) {
    // A reason that is already set changes nothing, so OpenDatabase is never called twice for one
    // dataset.
    if (flags_.test(reason)) return;
    // Only the transition from no reasons to one reason resolves and opens the database. An
    // unknown session name raises here and leaves every flag clear.
    if (flags_.none()) {
      TQUIRAMSession& session = TQUIRAMSession::SessionByName(session_name_);
      TQUIRAMDatabase* database = session.OpenDatabase(database_name_, Owner());
      database_ = database;
      database->datasets_.push_back(this);
    }
    // Set only after OpenDatabase succeeded, so a failed open leaves the flags as they were.
    flags_.set(reason);
  } else {
    if (!flags_.test(reason)) return;
    flags_.reset(reason);
    // Other reasons still need the database, or none is held.
    if (flags_.any() || database_ == nullptr) return;
    TQUIRAMDatabase* database = database_;
    // database_ and the list entry are cleared before CloseDatabase. If that call raises, the
    // error reaches the caller with the reason already gone.
    database_ = nullptr;
    std::erase(database->datasets_, this);
    if (database->Session() != nullptr) database->Session()->CloseDatabase(database);
  }
}

// ---- TQUIRAMTable -----------------------------------------------------------------------

TQUIRAMTable::~TQUIRAMTable() {
  try {
    // Errors from closing are swallowed so the destructor never throws.
    Close();
  } catch (...) {
  }
}

void TQUIRAMTable::SetExclusive(bool v) {
  if (v == exclusive_) return;
  CheckInactive();
  exclusive_ = v;
}

void TQUIRAMTable::SetReadOnly(bool v) {
  if (v == read_only_) return;
  CheckInactive();
  read_only_ = v;
}

void TQUIRAMTable::SetTableName(std::string_view name) {
  const std::string value = WithSlashes(name);
  if (value == table_name_) return;
  CheckInactive();
  // Example: "dir/sub/t.dat" sets DatabaseName "dir/sub/" (slash kept) and table name "t.dat". If
  // SetDatabaseName raises, the table name stays unchanged.
  const size_t slash = value.rfind('/');
  if (slash == std::string::npos) {
    table_name_ = value;
    return;
  }
  SetDatabaseName(value.substr(0, slash + 1));
  table_name_ = value.substr(slash + 1);
}

void TQUIRAMTable::SetIndexName(std::string_view name) {
  index_name_ = std::string(name);
  // While closed, the name is only stored; OpenCursor applies it later.
  if (cursor_ == nullptr) return;
  const int slot = cursor_->IndexSlot(index_name_);
  // The unknown name stays stored even though this raises.
  if (slot < 0) throw EDatabaseError(FormatText("Index '%s' not found", {index_name_}));
  cursor_->SetIndex(slot);
}

std::unique_ptr<TDataCursor> TQUIRAMTable::CreateMaintenanceCursor(TMaintenanceCursorMode mode) {
  if (Database() == nullptr || Database()->Handle() == nullptr)
    throw EDatabaseError("Cannot perform this operation on a closed database");
  // Both kClosedExclusive and kOpenExclusive make an exclusive cursor.
  const bool exclusive = mode != TMaintenanceCursorMode::kOpenShared;
  auto cursor = std::make_unique<TDataCursor>(*Database()->Handle(), table_name_, exclusive);
  cursor->SetReadOnly(read_only_);
  if (mode != TMaintenanceCursorMode::kClosedExclusive) cursor->Open();
  return cursor;
}

void TQUIRAMTable::FreeMaintenanceCursor(std::unique_ptr<TDataCursor>& cursor) {
  // Never frees cursor_, so a maintenance step can reuse the dataset's own cursor without closing
  // it.
  if (cursor == nullptr || cursor.get() == cursor_.get()) return;
  cursor->Close();
  cursor.reset();
}

void TQUIRAMTable::AttachEvents(TDataCursor& cursor, const TSteppedProgressEvent& progress,
                                const TLogEvent& log) {
  // Only assigned events are attached: without them the operation makes no
  // progress or log calls at all.
  if (progress) {
    // The lambdas capture the event by reference, so the cursor must not report after the event
    // object goes away; in Maintain the cursor is freed before it returns.
    cursor.SetProgressCallback(
        [this, &progress](void*, const std::string& step, int percent) {
          if (progress) progress(*this, step, static_cast<uint16_t>(percent));
        },
        this);
  }
  if (log) {
    cursor.SetLogCallback(
        [this, &log](void*, const std::string& message) {
          if (log) log(*this, message);
        },
        this);
  }
}

template <class F>
auto TQUIRAMTable::Maintain(F&& operation) {
  // Running() is true for the whole call because reason 3 stays set until `hold` ends.
  CheckInactive();
  TDatabaseFlagScope hold(*this, kDatabaseFlagMaintenance);
  std::unique_ptr<TDataCursor> cursor =
      CreateMaintenanceCursor(TMaintenanceCursorMode::kClosedExclusive);
  // The cursor goes before the database reason, also when the operation fails.
  struct FreeCursor {
    TQUIRAMTable& table;
    std::unique_ptr<TDataCursor>& cursor;
    // Destroyed before `hold`, so the cursor is freed while the database is still held; its errors
    // are swallowed.
    ~FreeCursor() {
      try {
        table.FreeMaintenanceCursor(cursor);
      } catch (...) {
      }
    }
  } free_cursor{*this, cursor};
  return operation(*cursor);
}

void TQUIRAMTable::UpgradeTable() {
  // Reset first: when the upgrade raises, the assignment below never happens and the result stays
  // empty.
  last_upgrade_result_ = TUpgradeResult{};
  last_upgrade_result_ = Maintain([&](TDataCursor& cursor) {
    AttachEvents(cursor, OnUpgradeProgress, OnUpgradeLog);
    // Tells the engine whether reporting is wanted at all, matching the callbacks that
    // AttachEvents attached.
    return quiram::UpgradeTable(cursor, {.log_wanted = static_cast<bool>(OnUpgradeLog),
                                         .progress_wanted = static_cast<bool>(OnUpgradeProgress)});
  });
}

bool TQUIRAMTable::VerifyTable() {
  return Maintain([&](TDataCursor& cursor) {
    AttachEvents(cursor, OnVerifyProgress, OnVerifyLog);
    return VerifyRepairTable(cursor, {.verify_only = true,
                                      .log_wanted = static_cast<bool>(OnVerifyLog),
                                      .progress_wanted = static_cast<bool>(OnVerifyProgress)});
  });
}

bool TQUIRAMTable::RepairTable(bool forceIndexRebuild) {
  return Maintain([&](TDataCursor& cursor) {
    AttachEvents(cursor, OnRepairProgress, OnRepairLog);
    return VerifyRepairTable(cursor, {.verify_only = false,
                                      .log_wanted = static_cast<bool>(OnRepairLog),
                                      .progress_wanted = static_cast<bool>(OnRepairProgress),
                                      .force_index_rebuild = forceIndexRebuild});
  });
}

void TQUIRAMTable::CreateTable() {
  TTableDefinition definition;
  // Field numbers are 1-based: FieldDefs[0] becomes field 1.
  for (size_t i = 0; i < FieldDefs.size(); ++i)
    definition.Fields.push_back(DescriptorOf(FieldDefs[i], static_cast<int>(i + 1)));
  for (const TIndexDef& index : IndexDefs) definition.Indexes.push_back(DefinitionOf(index));
  // The definition is built before the database is held, so an error there does not connect
  // anything.
  Maintain([&](TDataCursor& cursor) { cursor.CreateTable(definition); });
}

void TQUIRAMTable::DeleteTable() {
  Maintain([&](TDataCursor& cursor) { cursor.DeleteTable(); });
}

void TQUIRAMTable::EmptyTable() {
  if (Active()) {
    // Marks the call as running, so the session refuses to deactivate while the engine empties the
    // table.
    const TRunningCall running(*this);
    cursor_->EmptyTable();
    return;
  }
  // The closed path holds reason 3 through the scope, which clears it on every path.
  TDatabaseFlagScope hold(*this, kDatabaseFlagMaintenance);
  std::unique_ptr<TDataCursor> cursor =
      CreateMaintenanceCursor(TMaintenanceCursorMode::kOpenExclusive);
  cursor->EmptyTable();
  FreeMaintenanceCursor(cursor);
}

void TQUIRAMTable::OpenCursor() {
  // Reason 0 comes first so the database is connected before the cursor is made on its directory.
  SetDatabaseFlag(kDatabaseFlagOpen, true);
  try {
    // A name made only of blanks counts as missing.
    if (TrimText(table_name_).empty()) throw EDatabaseError("Missing table name");
    // Covers the cursor's opening, which may ask for a password.
    const TRunningCall running(*this);
    cursor_ = CreateMaintenanceCursor(exclusive_ ? TMaintenanceCursorMode::kOpenExclusive
                                                 : TMaintenanceCursorMode::kOpenShared);
    // Takes the read-only state the opened cursor reports.
    read_only_ = cursor_->ReadOnly();
    if (!index_name_.empty()) SetIndexName(index_name_);
  } catch (...) {
    // On failure the cursor is dropped and reason 0 cleared. An error from clearing is swallowed
    // so the original error is rethrown.
    cursor_.reset();
    try {
      SetDatabaseFlag(kDatabaseFlagOpen, false);
    } catch (...) {
    }
    throw;
  }
}

void TQUIRAMTable::CloseCursor() {
  try {
    cursor_.reset();
  } catch (...) {
    // Reason 0 is cleared whether or not freeing the cursor raises.
    SetDatabaseFlag(kDatabaseFlagOpen, false);
    throw;
  }
  SetDatabaseFlag(kDatabaseFlagOpen, false);
}

}  // namespace quiram
