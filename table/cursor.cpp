/*
 * TDataCursor is one caller's view of a shared TDataTable taken from its TDataDirectory. While
 * open, it holds four record buffers borrowed from the data file's pool and hands navigation,
 * editing and BLOB work to TCursorNavigation, TCursorRecords and TCursorBlobs. Most public methods
 * first check the cursor's state, then open a TCursorOperation. The outermost operation brings the
 * cursor in step with the table's change counters, and its end drops the read lock the operation
 * took unless a read batch keeps it. Engine errors from navigation and changes pass through
 * NotingDamage, so the table can refuse later changes.
 */
#include "table/cursor.h"

#include <cstring>

#include "engine/data_engine.h"
#include "engine/directory.h"
#include "engine/session.h"
#include "storage/data_file.h"
#include "storage/field_definition.h"
#include "storage/field_value.h"
#include "storage/index_file.h"
#include "support/charcase.h"
#include "support/coding.h"
#include "table/cursor_blobs.h"
#include "table/cursor_navigation.h"
#include "table/cursor_operation.h"
#include "table/cursor_records.h"

namespace quiram {

namespace {

// Runs a cursor operation; damage that it meets in the table's files is
// remembered by the table, which then refuses changes.
template <class F>
decltype(auto) NotingDamage(TDataTable* table, F&& operation) {
  // Only EQUIRAMEngineError is noted, and it is rethrown as it is; any other exception passes
  // untouched. decltype(auto) keeps the operation's own result type, void included.
  try {
    return operation();
  } catch (const EQUIRAMEngineError& error) {
    if (table != nullptr) table->NoteDamage(error);
    throw;
  }
}

}  // namespace

// ---- Operation brackets ----------------------------------------------------------------

TCursorOperation::TCursorOperation(TDataCursor& cursor) : cursor_(cursor) {
  // CheckOpen runs before the count rises, so a closed cursor throws without touching the depth.
  // Only the outermost bracket (depth 0 to 1) syncs with the table.
  cursor_.CheckOpen();
  if (cursor_.operation_depth_++ == 0) {
    try {
      cursor_.SyncWithTable();
    } catch (...) {
      // A throwing constructor gets no destructor, so the count is lowered here; otherwise the
      // depth would never return to 0, and later brackets would neither sync nor unlock.
      --cursor_.operation_depth_;
      throw;
    }
  }
}

TCursorOperation::~TCursorOperation() {
  // Nested brackets end here; only the outermost one releases the lock.
  if (--cursor_.operation_depth_ > 0) return;
  TDataTable* table = cursor_.table_;
  // Inside a read batch, the lock outlives the operation until EndReadBatch.
  if (table == nullptr || cursor_.read_batch_) return;
  // The read lock an operation took (strict change detection, a cache miss,
  // a record lock) is held only for the operation.
  if (table->TableLocks() != nullptr && table->TableLocks()->ReadLocked()) {
    // A destructor must not throw, so a failed unlock is dropped.
    try {
      table->ReadUnlock();
    } catch (...) {
    }
  }
}

// ---- Construction ----------------------------------------------------------------------

TDataCursor::TDataCursor(TDataDirectory& directory, std::string_view table_name, bool exclusive)
    : directory_(directory), exclusive_(exclusive) {
  InstallDataTables();
  navigation_ = std::make_unique<TCursorNavigation>(*this);
  records_ = std::make_unique<TCursorRecords>(*this);
  blobs_ = std::make_unique<TCursorBlobs>(*this);
  if (!table_name.empty()) SetTableName(table_name);
  // Registration comes last: if SetTableName throws, the constructor fails, no destructor runs,
  // and nothing is left registered.
  directory_.RegisterCursor(this);
}

TDataCursor::~TDataCursor() {
  try {
    // Close(true) swallows its own failures; unregistering must still happen.
    Close(true);
  } catch (...) {
  }
  directory_.UnregisterCursor(this);
}

TDataSession& TDataCursor::Session() const {
  return directory_.Session();
}

void TDataCursor::RaiseError(uint16_t code, std::string_view field, std::string_view index) const {
  Engine().RaiseError(code, {.database = directory_.DatabaseNameForMessages(),
                             .table = table_name_,
                             .field = std::string(field),
                             .index = std::string(index)});
}

void TDataCursor::SetTableName(std::string_view name) {
  if (is_open_) RaiseError(QUIRAM_TABLEOPEN);
  // The stored name is whatever Engine().TableNameOf makes of the given one.
  table_name_ = Engine().TableNameOf(name);
}

void TDataCursor::SetExclusive(bool exclusive) {
  if (is_open_) RaiseError(QUIRAM_TABLEOPEN);
  exclusive_ = exclusive;
}

void TDataCursor::SetReadOnly(bool read_only) {
  if (is_open_) RaiseError(QUIRAM_TABLEOPEN);
  read_only_ = read_only;
}

void TDataCursor::CheckMaintenancePreconditions(TMaintenanceAccess access) const {
  // The checks run in order: closed, then exclusive, then (for writing only) neither the cursor
  // nor the directory may be read-only.
  if (is_open_) RaiseError(QUIRAM_TABLEOPEN);
  if (!exclusive_) RaiseError(QUIRAM_NEEDEXCLACCESS);
  if (access == TMaintenanceAccess::kWrite && (read_only_ || directory_.ReadOnly()))
    RaiseError(QUIRAM_OSEACCES);
}

void TDataCursor::CheckOpen() const {
  if (!is_open_) throw EDatabaseError("Cannot perform this operation on a closed dataset");
}

void TDataCursor::CheckBrowse() const {
  CheckOpen();
  if (state_ != TEditState::kBrowse)
    throw EDatabaseError("Cannot perform this operation while the record is being edited");
}

void TDataCursor::CheckField(int field) const {
  // The two pseudo fields pass, and real fields count from 1. With three fields, 1 to 3 pass,
  // while 0 or 4 throw.
  if (field == kRecordIDFieldNumber || field == kRecordHashFieldNumber) return;
  if (field < 1 || static_cast<size_t>(field) > fields_.size())
    throw EDatabaseError("Field number " + std::to_string(field) + " not found");
}

// ---- Tables ----------------------------------------------------------------------------

void TDataCursor::CreateTable(const TTableDefinition& definition) {
  if (is_open_) RaiseError(QUIRAM_TABLEOPEN);
  if (directory_.TableExists(table_name_)) RaiseError(QUIRAM_TABLEEXISTS);
  TNewTableSettings settings;
  settings.locale_id = definition.LocaleID;
  settings.encrypted = definition.Encrypted;
  settings.password = definition.Password;
  settings.index_page_size = static_cast<uint32_t>(definition.IndexPageSize);
  settings.blob_block_size = static_cast<uint32_t>(definition.BlobBlockSize);
  // Only non-primary indexes are counted: a primary plus two others gives index_count 2.
  uint32_t secondary = 0;
  for (const TIndexDefinition& index : definition.Indexes)
    if (!index.Primary) ++secondary;
  settings.index_count = secondary;
  // The check and the file creation both work on this copy, not on the definition passed in.
  std::vector<TFieldDescriptor> fields = definition.Fields;
  CheckNewTableDefinition(settings, fields,
                          {.database = directory_.DatabaseNameForMessages(), .table = table_name_});
  // The shared table is created, its files are written inside the callback, and it is released at
  // once; the cursor itself stays closed.
  TDirectoryTable* created = directory_.CreateSharedTable(table_name_, [&](TDirectoryTable& table) {
    static_cast<TDataTable&>(table).CreateFiles(definition, fields);
  });
  directory_.CloseSharedTable(created);
}

void TDataCursor::DeleteTable() {
  if (is_open_) RaiseError(QUIRAM_TABLEOPEN);
  directory_.DeleteTable(table_name_);
}

void TDataCursor::EmptyTable() {
  CheckBrowse();
  if (ReadOnly()) RaiseError(QUIRAM_OSEACCES);
  if (!exclusive_) RaiseError(QUIRAM_NEEDEXCLACCESS);
  TCursorOperation operation(*this);
  blobs_->FreeAll();
  table_->EmptyTable();
  // All three files are stamped, and the counters are taken afterwards, so this cursor's own
  // emptying is not later seen as another user's change.
  table_->Flush({.stamp_data = true, .stamp_index = true, .stamp_blob = true});
  counters_ = table_->ChangeCounters();
  navigation_->Reset();
  has_record_ = false;
}

// ---- Opening and closing ---------------------------------------------------------------

void TDataCursor::Open() {
  if (is_open_) return;
  fields_.clear();
  current_index_ = 0;
  TDirectoryTable* shared = directory_.OpenSharedTable(table_name_, exclusive_);
  table_ = dynamic_cast<TDataTable*>(shared);
  // is_open_ is already true inside the try, so Close(true) on failure does its work instead of
  // returning early.
  is_open_ = true;
  if (table_ == nullptr) {
    directory_.CloseSharedTable(shared);
    is_open_ = false;
    throw EDatabaseError("The directory's shared tables are not data tables");
  }
  // The count is raised before the try; Close lowers it again (never below 0), which keeps it
  // balanced when opening fails.
  table_->SetHandleCount(static_cast<uint16_t>(table_->HandleCount() + 1));
  try {
    const bool unwritten_transaction = table_->InTransaction() && table_->Changed();
    // The structure is checked only by the first opener. It is skipped during a maintenance open
    // and while a transaction holds unwritten changes. The read guard is released as soon as the
    // check is done.
    if (table_->OpenCount() == 1 && !maintenance_open_ && !unwritten_transaction) {
      TTableReadGuard read(*table_);
      table_->CheckStructure();
      read.Release();
    }
    read_only_media_ = table_->ReadOnlyMedia();
    // A read-only table forces the cursor read-only; nothing here clears the flag again.
    if (table_->ReadOnly()) read_only_ = true;
    locale_id_ = table_->DataFile().LocaleID();
    TakeDescriptors();
    blobs_->Attach();
    counters_ = table_->ChangeCounters();
    BorrowBuffers();
    navigation_->Reset();
    has_record_ = false;
    state_ = TEditState::kBrowse;
    // An index file that was recreated gets the default primary and full-text definitions before
    // the cursor is positioned.
    if (table_->IndexFileRecreated()) BuildDefaultIndexes();
    current_index_ = 0;
    navigation_->SetIndex(0);
  } catch (...) {
    // Close's own error is dropped, so the original error is the one rethrown.
    try {
      Close(true);
    } catch (...) {
    }
    throw;
  }
}

void TDataCursor::OpenForMaintenance() {
  // The flag is set only for the length of Open and restored on both paths, so a maintenance open
  // nested inside another keeps the outer value.
  const bool maintenance_open = maintenance_open_;
  maintenance_open_ = true;
  try {
    Open();
  } catch (...) {
    maintenance_open_ = maintenance_open;
    throw;
  }
  maintenance_open_ = maintenance_open;
}

TCursorNavigation& TDataCursor::Navigation() {
  CheckOpen();
  return *navigation_;
}

void TDataCursor::TakeMendedDescriptors() {
  CheckOpen();
  TDataFile& file = table_->DataFile();
  // The sizes are compared before TakeDescriptors, while record_size_ still holds the old size.
  // The buffers go back to the pool before its FreeAll, so they are in the pool when it is
  // emptied.
  const bool resized = file.RecordSize() != record_size_;
  ReturnBuffers();
  if (resized) {
    // Cached slots of the old size describe nothing any more.
    file.DropAll();
    file.Pool().FreeAll();
  }
  TakeDescriptors();
  BorrowBuffers();
  navigation_->Reset();
}

void TDataCursor::TakeDescriptors() {
  const TDataFile& file = table_->DataFile();
  fields_ = file.Fields();
  record_size_ = file.RecordSize();
  blob_field_count_ = file.BlobFieldCount();
  // The flags are reset before the scan, so descriptors taken again after a repair cannot keep a
  // stale true.
  has_auto_inc_ = false;
  has_defaults_ = false;
  for (const TFieldDescriptor& field : fields_) {
    if (field.IsAutoInc()) has_auto_inc_ = true;
    if (!field.DefaultValue().empty()) has_defaults_ = true;
  }
  has_constraints_ = quiram::HasConstraints(fields_);
}

void TDataCursor::BorrowBuffers() {
  TBufferStack& pool = table_->DataFile().Pool();
  current_ = pool.Get(0);
  edit_ = pool.Get(0);
  scratch_ = pool.Get(0);
  digest_ = pool.Get(0);
  // A maintenance open of a table whose record size is impossible gets
  // buffers without data until the repair mends the size.
  for (TBuffer* buffer : {current_.get(), edit_.get(), scratch_.get(), digest_.get()})
    if (buffer->DataSize() > 0) std::memset(buffer->Data(), 0, buffer->DataSize());
}

void TDataCursor::ReturnBuffers() {
  // Without a table there is nothing to return buffers to. Only held buffers are put back, and
  // moving them leaves the members empty, so a second call puts nothing back twice.
  if (table_ == nullptr) return;
  TBufferStack& pool = table_->DataFile().Pool();
  for (std::unique_ptr<TBuffer>* buffer : {&current_, &edit_, &scratch_, &digest_})
    if (*buffer) pool.Put(std::move(*buffer));
}

void TDataCursor::BuildDefaultIndexes() {
  // This runs from Open while is_open_ is already true, so the bracket's CheckOpen passes. The
  // write guard covers the definitions, the primary rebuild and the flush, which stamps the data
  // and index files but not the BLOB file.
  TCursorOperation operation(*this);
  TTableWriteGuard write(*table_);
  TIndexFile& index = table_->IndexFile();
  index.SetPrimaryIndex(DefaultPrimaryDescriptor());
  index.ReplaceIndexDefinition(kFullTextSlot, FullTextDescriptor());
  navigation_->RebuildPrimaryIndex();
  table_->Flush({.stamp_data = true, .stamp_index = true});
  // The flag is cleared so later opens do not rebuild again, and the counters are adopted so this
  // rebuild is not taken for another user's change.
  table_->ClearIndexFileRecreated();
  counters_ = table_->ChangeCounters();
}

void TDataCursor::Close(bool forced) {
  if (!is_open_) return;
  // Only the first failure is kept, and each later step runs whatever happened before it.
  std::exception_ptr failure;
  try {
    if (state_ != TEditState::kBrowse) records_->CancelEdit();
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    EndReadBatch();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  blobs_->FreeAll();
  blobs_->Detach();
  state_ = TEditState::kBrowse;
  ReturnBuffers();
  navigation_->Reset();
  has_record_ = false;
  record_number_ = 0;
  TDataTable* table = table_;
  // The count is lowered only when it is above 0, so it never wraps below zero.
  if (table->HandleCount() > 0)
    table->SetHandleCount(static_cast<uint16_t>(table->HandleCount() - 1));
  // The cursor is marked closed before the shared table is released, so it ends closed even if
  // that release throws.
  table_ = nullptr;
  is_open_ = false;
  fields_.clear();
  try {
    directory_.CloseSharedTable(table);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  // A forced close (from the destructor or a failed Open) swallows the failure.
  if (failure && !forced) std::rethrow_exception(failure);
}

// ---- Keeping in step with the table ----------------------------------------------------

void TDataCursor::SyncWithTable() {
  // An exclusive cursor or read-only media means no other user can change the table underneath it.
  // With strict detection, the counters are refreshed from the files under a read lock; otherwise
  // the cached counters are compared as they are.
  if (exclusive_ || read_only_media_) return;
  if (Session().StrictChangeDetection()) table_->ReadLockAndRefresh();
  if (table_->ChangeCounters() != counters_) ResyncAfterChange();
}

void TDataCursor::ResyncAfterChange() {
  counters_ = table_->ChangeCounters();
  // Positions are forgotten, but has_record_ and the buffers are left as they are.
  navigation_->ForgetPositions();
}

bool TDataCursor::TableChangedByOtherUser() {
  // This answers false without a table or lock object. Otherwise the read lock taken here stays
  // held for the caller's bracket or read batch to release. It answers true only when the counters
  // moved, after resyncing.
  if (table_ == nullptr || table_->TableLocks() == nullptr) return false;
  table_->ReadLockAndRefresh();
  if (table_->ChangeCounters() == counters_) return false;
  ResyncAfterChange();
  return true;
}

uint32_t TDataCursor::ConsecutiveElements(uint32_t n, int direction, uint32_t limit) {
  return navigation_->ConsecutiveElements(n, direction, limit);
}

// ---- Structure -------------------------------------------------------------------------

int TDataCursor::FieldNumber(std::string_view name) const {
  const std::string_view trimmed = TrimText(name);
  // Pseudo names are matched first, trimmed and without regard to case, so a real field with the
  // same name cannot be reached by name. Real fields answer 1-based numbers, and 0 means not
  // found.
  if (SameTextNoCase(trimmed, kRecordIDFieldName)) return kRecordIDFieldNumber;
  if (SameTextNoCase(trimmed, kRecordHashFieldName)) return kRecordHashFieldNumber;
  for (size_t i = 0; i < fields_.size(); ++i)
    if (SameTextNoCase(fields_[i].FieldName(), trimmed)) return static_cast<int>(i + 1);
  return 0;
}

const TFieldDescriptor& TDataCursor::Field(int number) const {
  if (number == kRecordIDFieldNumber) return RecordIDDescriptor();
  if (number == kRecordHashFieldNumber) return RecordHashDescriptor();
  CheckField(number);
  return fields_[static_cast<size_t>(number - 1)];
}

int TDataCursor::SecondaryIndexCount() const {
  CheckOpen();
  return table_->IndexFile().SecondaryCount();
}

TIndexInfo TDataCursor::IndexInfo(int slot) const {
  CheckOpen();
  // Valid slots run from 0 to SecondaryIndexCount inclusive, one more than the number of secondary
  // indexes.
  if (slot < 0 || slot > SecondaryIndexCount())
    throw EDatabaseError("Index slot " + std::to_string(slot) + " not found");
  const TIndexDescriptor& d = table_->IndexFile().Descriptor(slot);
  TIndexInfo info;
  info.Slot = slot;
  info.Name = d.Name();
  for (const TIndexDescriptor::KeyFieldRef& ref : d.KeyFields()) {
    int number = ref.Number;
    // The index file's key field codes are translated to the cursor's pseudo field numbers; other
    // numbers pass as they are.
    if (ref.Number == kKeyFieldRecordID) number = kRecordIDFieldNumber;
    if (ref.Number == kKeyFieldRecordHash) number = kRecordHashFieldNumber;
    info.FieldNumbers.push_back(number);
    info.DescendingFields.push_back(ref.Descending);
  }
  info.Descending = d.Descending();
  info.Unique = d.Unique();
  info.CaseInsensitive = d.CaseInsensitive();
  info.Compression = d.CompressionByte();
  info.KeySize = d.KeySize();
  return info;
}

int TDataCursor::IndexSlot(std::string_view name) const {
  CheckOpen();
  const std::string_view trimmed = TrimText(name);
  // An empty name answers 0 and an unknown one -1; the first matching slot wins.
  if (trimmed.empty()) return 0;
  for (int slot = 0; slot <= SecondaryIndexCount(); ++slot)
    if (SameTextNoCase(table_->IndexFile().Descriptor(slot).Name(), trimmed)) return slot;
  return -1;
}

// ---- Navigation ------------------------------------------------------------------------

void TDataCursor::SetIndex(int slot) {
  CheckBrowse();
  // kPhysicalOrder is accepted alongside the index slots. Changing the index drops the current
  // record.
  if (slot != kPhysicalOrder && (slot < 0 || slot > SecondaryIndexCount()))
    throw EDatabaseError("Index slot " + std::to_string(slot) + " not found");
  TCursorOperation operation(*this);
  current_index_ = slot;
  navigation_->SetIndex(slot);
  has_record_ = false;
}

bool TDataCursor::First() {
  CheckBrowse();
  TCursorOperation operation(*this);
  return NotingDamage(table_, [&] { return navigation_->First(); });
}

bool TDataCursor::Last() {
  CheckBrowse();
  TCursorOperation operation(*this);
  return NotingDamage(table_, [&] { return navigation_->Last(); });
}

bool TDataCursor::Next() {
  CheckBrowse();
  TCursorOperation operation(*this);
  return NotingDamage(table_, [&] { return navigation_->Next(); });
}

bool TDataCursor::Prior() {
  CheckBrowse();
  TCursorOperation operation(*this);
  return NotingDamage(table_, [&] { return navigation_->Prior(); });
}

bool TDataCursor::FindKey(const TKeyValues& values, bool nearest) {
  CheckBrowse();
  TCursorOperation operation(*this);
  return NotingDamage(table_, [&] { return navigation_->FindKey(values, nearest); });
}

void TDataCursor::SetRange(const TKeyValues& low, const TKeyValues& high) {
  CheckBrowse();
  TCursorOperation operation(*this);
  NotingDamage(table_, [&] { navigation_->SetRange(low, high); });
}

void TDataCursor::CancelRange() {
  CheckBrowse();
  // There is no bracket here: the range is dropped without syncing or taking a lock.
  navigation_->CancelRange();
}

bool TDataCursor::GoToSlot(uint32_t slot) {
  CheckBrowse();
  TCursorOperation operation(*this);
  return NotingDamage(table_, [&] { return navigation_->GoToSlot(slot); });
}

bool TDataCursor::GoToOrdinal(uint32_t n) {
  CheckBrowse();
  TCursorOperation operation(*this);
  return NotingDamage(table_, [&] { return navigation_->GoToOrdinal(n); });
}

uint32_t TDataCursor::OrdinalPosition() {
  CheckOpen();
  // This answers 0 without a current record, before any bracket syncs with the table.
  if (!has_record_) return 0;
  TCursorOperation operation(*this);
  return NotingDamage(table_, [&] { return navigation_->OrdinalPosition(); });
}

uint32_t TDataCursor::UnreadableSlot() const {
  return navigation_->UnreadableSlot();
}

bool TDataCursor::SkipUnreadable() {
  CheckBrowse();
  TCursorOperation operation(*this);
  return NotingDamage(table_, [&] { return navigation_->SkipUnreadable(); });
}

uint32_t TDataCursor::RecordCount() {
  CheckOpen();
  TCursorOperation operation(*this);
  return NotingDamage(table_, [&] { return navigation_->RecordCount(); });
}

// ---- The current record ----------------------------------------------------------------

const uint8_t* TDataCursor::RecordBuffer() const {
  CheckOpen();
  // While editing or inserting, reads go to the edit buffer. RecordID and RecordHash read from
  // this buffer with no check that a record is current.
  return state_ == TEditState::kBrowse ? current_->Data() : edit_->Data();
}

int32_t TDataCursor::RecordID() const {
  return DecodeInt32LE(RecordBuffer() + kRecRecordID);
}

MD5Digest TDataCursor::RecordHash() const {
  MD5Digest hash;
  std::memcpy(hash.data(), RecordBuffer() + kRecRecordHash, hash.size());
  return hash;
}

bool TDataCursor::GetFieldValue(int field, uint8_t* target) const {
  CheckOpen();
  const TFieldDescriptor& descriptor = Field(field);
  // In edit or insert state, the edit buffer is read even without a current record.
  if (state_ == TEditState::kBrowse && !has_record_) RaiseError(QUIRAM_NOCURRREC);
  return quiram::GetFieldValue(descriptor, RecordBuffer(), target);
}

// ---- Whole-table lock ---------------------------------------------------------------------

void TDataCursor::LockTable() {
  CheckBrowse();
  TCursorOperation operation(*this);
  table_->LockTable();
  // Under the table lock, a change by another user is taken in by forgetting positions.
  if (table_->ChangeCounters() != counters_) ResyncAfterChange();
}

void TDataCursor::UnlockTable() {
  CheckBrowse();
  table_->UnlockTable();
  // The counters are adopted without forgetting positions.
  counters_ = table_->ChangeCounters();
}

// ---- Read batches --------------------------------------------------------------------

void TDataCursor::BeginReadBatch() {
  CheckOpen();
  if (read_batch_) return;
  TCursorOperation operation(*this);
  // The flag is set before the check, so the bracket's destructor leaves held the read lock that
  // the check takes, for the whole batch. On failure, EndReadBatch releases it.
  read_batch_ = true;
  try {
    TableChangedByOtherUser();
  } catch (...) {
    EndReadBatch();
    throw;
  }
}

void TDataCursor::EndReadBatch() {
  if (!read_batch_) return;
  // The flag is cleared first so the release happens once, and only a lock actually held is
  // released.
  read_batch_ = false;
  if (table_ != nullptr && table_->TableLocks() != nullptr && table_->TableLocks()->ReadLocked())
    table_->ReadUnlock();
}

// ---- Editing ---------------------------------------------------------------------------

void TDataCursor::Append() {
  CheckBrowse();
  if (ReadOnly()) RaiseError(QUIRAM_OSEACCES);
  // There is no bracket here: starting an insert does not sync with the table.
  records_->BeginInsert();
}

void TDataCursor::Edit() {
  CheckBrowse();
  if (ReadOnly()) RaiseError(QUIRAM_OSEACCES);
  if (!has_record_) RaiseError(QUIRAM_NOCURRREC);
  TCursorOperation operation(*this);
  NotingDamage(table_, [&] { records_->BeginEdit(); });
}

void TDataCursor::SetFieldValue(int field, const void* value, size_t length) {
  CheckOpen();
  if (state_ == TEditState::kBrowse) throw EDatabaseError("Dataset not in edit or insert mode");
  records_->SetField(field, static_cast<const uint8_t*>(value), length);
}

void TDataCursor::Post() {
  CheckOpen();
  if (state_ == TEditState::kBrowse) throw EDatabaseError("Dataset not in edit or insert mode");
  TCursorOperation operation(*this);
  // A table that noted damage refuses the change before anything is written; Delete does the same.
  table_->CheckUndamaged();
  NotingDamage(table_, [&] { records_->Post(); });
}

void TDataCursor::Cancel() {
  CheckOpen();
  if (state_ == TEditState::kBrowse) return;
  records_->CancelEdit();
}

void TDataCursor::Delete() {
  CheckBrowse();
  if (ReadOnly()) RaiseError(QUIRAM_OSEACCES);
  if (!has_record_) RaiseError(QUIRAM_NOCURRREC);
  TCursorOperation operation(*this);
  table_->CheckUndamaged();
  NotingDamage(table_, [&] { records_->Delete(); });
}

// ---- BLOB values -----------------------------------------------------------------------

uint32_t TDataCursor::OpenBlob(int field, int mode) {
  CheckOpen();
  TCursorOperation operation(*this);
  return NotingDamage(table_, [&] { return blobs_->Open(field, mode); });
}

uint32_t TDataCursor::ReadBlob(int field, uint32_t offset, uint32_t count, void* target) {
  CheckOpen();
  // Read, Write, Truncate, Size and Close go straight to the BLOB helper without a bracket, so
  // they neither sync nor take a lock.
  return blobs_->Read(field, offset, count, target);
}

void TDataCursor::WriteBlob(int field, uint32_t offset, uint32_t count, const void* source) {
  CheckOpen();
  blobs_->Write(field, offset, count, source);
}

void TDataCursor::TruncateBlob(int field, uint32_t size) {
  CheckOpen();
  blobs_->Truncate(field, size);
}

uint32_t TDataCursor::BlobSize(int field) {
  CheckOpen();
  return blobs_->Size(field);
}

void TDataCursor::CloseBlob(int field) {
  CheckOpen();
  blobs_->Close(field);
}

std::vector<uint8_t> TDataCursor::ReadBlobValue(int field) {
  const uint32_t size = OpenBlob(field, kBlobReadOnly);
  // OpenBlob's answer is used as the value's size; 0 gives an empty vector without a read. The
  // BLOB is closed on both paths.
  std::vector<uint8_t> value(size);
  try {
    if (size > 0) ReadBlob(field, 0, size, value.data());
  } catch (...) {
    CloseBlob(field);
    throw;
  }
  CloseBlob(field);
  return value;
}

void TDataCursor::WriteBlobValue(int field, const void* data, size_t length) {
  if (state_ == TEditState::kBrowse) throw EDatabaseError("Dataset not in edit or insert mode");
  OpenBlob(field, kBlobReadWrite);
  try {
    // The old value is truncated to 0 before the new bytes are written from offset 0, so the
    // result holds exactly the given bytes. On failure, the BLOB is closed and not kept.
    TruncateBlob(field, 0);
    if (length > 0) WriteBlob(field, 0, static_cast<uint32_t>(length), data);
  } catch (...) {
    CloseBlob(field);
    throw;
  }
  // The value stays open (its buffer holds the change) until the post.
  blobs_->KeepUntilPost(field);
}

// ---- Progress and log ------------------------------------------------------------------

void TDataCursor::SetProgressCallback(TProgressCallback callback, void* user_data) {
  progress_ = std::move(callback);
  progress_data_ = user_data;
}

void TDataCursor::SetLogCallback(TLogCallback callback, void* user_data) {
  log_ = std::move(callback);
  log_data_ = user_data;
}

void TDataCursor::ReportProgress(const std::string& message, int percent) {
  // Messages are cut to at most 255 characters, and shorter ones pass whole. Nothing is reported
  // without a callback.
  if (progress_) progress_(progress_data_, message.substr(0, 255), percent);
}

void TDataCursor::ReportLog(const std::string& message) {
  if (log_) log_(log_data_, message.substr(0, 255));
}

}  // namespace quiram
