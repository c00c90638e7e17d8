#include "table/cursor_records.h"

#include <cstring>
#include <vector>

#include "engine/session.h"
#include "storage/data_file.h"
#include "storage/field_value.h"
#include "storage/index_file.h"
#include "storage/record.h"
#include "storage/record_operations.h"
#include "support/coding.h"
#include "table/cursor.h"
#include "table/cursor_blobs.h"
#include "table/cursor_navigation.h"
#include "table/cursor_operation.h"

namespace quiram {

namespace {

// A cache fetch answers "start over" when another user changed the table;
// under the write lock that cannot last, so a few attempts settle it.
constexpr int kFetchAttempts = 8;

}  // namespace

TCursorRecords::TCursorRecords(TDataCursor& cursor) : cursor_(cursor) {}

void TCursorRecords::BeginInsert() {
  TDataCursor& c = cursor_;
  InitRecord(c.fields_, c.edit_->Data(), c.record_size_, c.locale_id_);
  c.state_ = TDataCursor::TEditState::kInsert;
}

void TCursorRecords::BeginEdit() {
  TDataCursor& c = cursor_;
  TDataTable& table = *c.table_;
  TRecordLockGuard lock;
  const bool pessimistic = c.Session().LockProtocol() == lpPessimistic && !c.exclusive_;
  if (pessimistic) lock.Lock(table, c.record_number_);
  PinnedElement slot = PinRecordSlot(c.record_number_);
  const TRecord& record = *slot.As<TRecord>();
  CheckRecordUnchanged(table.DataFile(), record, c.read_hash_);
  std::memcpy(c.current_->Data(), record.Data(), c.record_size_);
  std::memcpy(c.edit_->Data(), record.Data(), c.record_size_);
  if (pessimistic) {
    c.edit_locked_ = lock.Taken();
    lock.Keep();
  }
  c.state_ = TDataCursor::TEditState::kEdit;
}

void TCursorRecords::SetField(int field, const uint8_t* value, size_t length) {
  TDataCursor& c = cursor_;
  uint8_t* record = c.edit_->Data();
  const TFieldDescriptor& descriptor = c.Field(field);
  if (descriptor.IsSystemField())
    throw EDatabaseError("Field '" + descriptor.FieldName() + "' cannot be modified");
  if (descriptor.IsBlob()) {
    // A BLOB field takes its value through the BLOB operations; storing
    // raw bytes would let a reference name blocks it does not own.
    if (value != nullptr) c.RaiseError(QUIRAM_INVALIDBLOBHANDLE, descriptor.FieldName());
    c.WriteBlobValue(field, nullptr, 0);
    return;
  }
  SetFieldValue(descriptor, record, value, length, false, c.locale_id_);
}

void TCursorRecords::Post() {
  if (cursor_.state_ == TDataCursor::TEditState::kInsert)
    Insert();
  else
    Update();
}

void TCursorRecords::CancelEdit() {
  TDataCursor& c = cursor_;
  c.state_ = TDataCursor::TEditState::kBrowse;
  c.blobs_->FreeAll();
  ReleaseEditLock();
}

void TCursorRecords::ReleaseEditLock() {
  TDataCursor& c = cursor_;
  if (!c.edit_locked_) return;
  c.edit_locked_ = false;
  if (c.table_->DataLocks().RecordLocked(c.record_number_))
    c.table_->DataLocks().UnlockRecord(c.record_number_);
}

void TCursorRecords::CheckUniqueKeys(const uint8_t* record, const uint8_t* old_record) {
  TDataCursor& c = cursor_;
  TIndexFile& index = c.table_->IndexFile();
  TCursorNavigation& nav = *c.navigation_;
  std::vector<uint8_t> key, old_key;
  for (int slot = 0; slot <= index.SecondaryCount(); ++slot) {
    if (!index.Descriptor(slot).Unique()) continue;
    nav.BuildKey(slot, record, key);
    if (old_record != nullptr) {
      nav.BuildKey(slot, old_record, old_key);
      if (key == old_key) continue;
    }
    if (nav.KeyExists(slot, key.data()))
      c.RaiseError(QUIRAM_KEYVIOL, {}, index.IndexDisplayName(slot));
  }
}

PinnedElement TCursorRecords::PinRecordSlot(uint32_t number) {
  TDataCursor& c = cursor_;
  PinnedElement slot;
  for (int attempt = 0; !slot && attempt < kFetchAttempts; ++attempt)
    slot = c.table_->DataFile().PinElement(&c, 0, kDirectionNone, false, number);
  if (!slot) c.RaiseError(QUIRAM_KEYORRECDELETED);
  return slot;
}

void TCursorRecords::PostBlobsAndFlush(PinnedElement& slot) {
  TDataCursor& c = cursor_;
  bool blob_written = false;
  if (c.HasBlobFields()) {
    blob_written = c.blobs_->Post(slot->Data());
    slot->SetModified(true);
  }
  std::memcpy(c.digest_->Data(), slot->Data(), c.record_size_);
  // A pinned buffer is not written: the slot goes before the flush.
  slot.Release();
  FlushAfterChange(blob_written);
}

void TCursorRecords::FlushAfterChange(bool blob_written) {
  TDataTable& table = *cursor_.table_;
  if (table.DataLocks().TableLocked())
    table.MarkHeadersChanged({.data = true, .index = true, .blob = blob_written});
  else
    table.Flush({.stamp_data = true, .stamp_index = true, .stamp_blob = blob_written});
  cursor_.counters_ = table.ChangeCounters();
}

void TCursorRecords::DiscardFailedChange() {
  TDataTable& table = *cursor_.table_;
  // A shared table outside a transaction holds no unwritten change but the
  // failed one; an exclusive table, a transaction or a table locked as a
  // whole (whose writing waits for the unlock) may hold earlier ones, which
  // must stay.
  if (table.Exclusive() || table.InTransaction() || table.DataLocks().TableLocked()) return;
  try {
    table.DropCaches({.reread_headers = true, .reread_index_definitions = true});
  } catch (...) {
  }
  cursor_.ResyncAfterChange();
}

void TCursorRecords::TakeCurrent(const uint8_t* slot_record, uint32_t slot) {
  TDataCursor& c = cursor_;
  std::memcpy(c.current_->Data(), slot_record, c.record_size_);
  c.record_number_ = slot;
  std::memcpy(c.read_hash_.data(), slot_record + kRecRecordHash, c.read_hash_.size());
  c.has_record_ = true;
  c.state_ = TDataCursor::TEditState::kBrowse;
  c.navigation_->PositionOn(slot, c.current_->Data());
}

void TCursorRecords::Insert() {
  TDataCursor& c = cursor_;
  TDataTable& table = *c.table_;
  TDataFile& file = table.DataFile();
  TTableWriteGuard write(table);
  if (table.ChangeCounters() != c.counters_) c.ResyncAfterChange();

  TRecordLockGuard lock;
  lock.Lock(table, FreeSlotHead(file));
  const TRecordWriteOptions options;
  uint8_t* scratch = c.scratch_->Data();
  try {
    // A post of BLOB values that would be refused is refused before the
    // record takes its ID or slot.
    c.blobs_->CheckPost(c.edit_->Data());
    PrepareInsert(file, c.fields_, c.edit_->Data(), scratch, options);
    CheckUniqueKeys(scratch, nullptr);
  } catch (...) {
    DiscardFailedChange();
    throw;
  }

  uint32_t number = 0;
  try {
    PinnedElement slot;
    for (int attempt = 0; !slot && attempt < kFetchAttempts; ++attempt)
      slot = StoreInsertedRecord(file, c.fields_, scratch, &c);
    if (!slot) file.RaiseCorrupt();
    number = slot->Number();
    TCursorNavigation& nav = *c.navigation_;
    std::vector<uint8_t> key;
    for (int index = 0; index <= table.IndexFile().SecondaryCount(); ++index) {
      nav.BuildKey(index, slot->Data(), key);
      nav.InsertKey(index, key.data(), number);
    }
    PostBlobsAndFlush(slot);
  } catch (...) {
    DiscardFailedChange();
    throw;
  }
  lock.Release();
  write.Release();
  TakeCurrent(c.digest_->Data(), number);
}

void TCursorRecords::Update() {
  TDataCursor& c = cursor_;
  TDataTable& table = *c.table_;
  TDataFile& file = table.DataFile();
  const uint32_t number = c.record_number_;
  TTableWriteGuard write(table);
  if (table.ChangeCounters() != c.counters_) c.ResyncAfterChange();

  // The optimistic protocol locks the record for the post only; the
  // pessimistic one has held it since the edit began.
  TRecordLockGuard lock;
  lock.Lock(table, number);

  PinnedElement slot = PinRecordSlot(number);
  TRecord& record = *slot.As<TRecord>();
  CheckRecordUnchanged(file, record, c.read_hash_);

  const TRecordWriteOptions options;
  uint8_t* scratch = c.scratch_->Data();
  TCursorNavigation& nav = *c.navigation_;
  const int last = table.IndexFile().SecondaryCount();
  std::vector<std::vector<uint8_t>> old_keys(last + 1), new_keys(last + 1);
  try {
    c.blobs_->CheckPost(c.edit_->Data());
    PrepareUpdate(file, c.fields_, c.edit_->Data(), record, scratch, options);
    CheckUniqueKeys(scratch, record.Data());
    for (int index = 0; index <= last; ++index) {
      nav.BuildKey(index, record.Data(), old_keys[index]);
      nav.BuildKey(index, scratch, new_keys[index]);
    }
  } catch (...) {
    DiscardFailedChange();
    throw;
  }
  try {
    StoreUpdatedRecord(file, scratch, record);
    for (int index = 0; index <= last; ++index) {
      if (old_keys[index] == new_keys[index]) continue;
      nav.DeleteKey(index, old_keys[index].data());
      nav.InsertKey(index, new_keys[index].data(), number);
    }
    PostBlobsAndFlush(slot);
  } catch (...) {
    DiscardFailedChange();
    throw;
  }
  lock.Release();
  ReleaseEditLock();
  write.Release();
  c.blobs_->FreeAll();
  TakeCurrent(c.digest_->Data(), number);
}

void TCursorRecords::Delete() {
  TDataCursor& c = cursor_;
  TDataTable& table = *c.table_;
  TDataFile& file = table.DataFile();
  const uint32_t number = c.record_number_;
  c.blobs_->FreeAll();
  TTableWriteGuard write(table);
  if (table.ChangeCounters() != c.counters_) c.ResyncAfterChange();

  PinnedElement slot = PinRecordSlot(number);
  TRecord& record = *slot.As<TRecord>();
  if (!c.exclusive_) CheckRecordUnchanged(file, record, c.read_hash_);
  TRecordLockGuard lock;
  lock.Lock(table, number);

  TCursorNavigation& nav = *c.navigation_;
  std::vector<uint8_t> key;
  try {
    // The values are opened and checked for removal before the keys go, so
    // that a refused removal leaves the table as it was.
    std::memcpy(c.digest_->Data(), record.Data(), c.record_size_);
    const bool blob_written = c.HasBlobFields() && c.blobs_->PrepareRemoval(c.digest_->Data());
    for (int index = 0; index <= table.IndexFile().SecondaryCount(); ++index) {
      nav.BuildKey(index, record.Data(), key);
      nav.DeleteKey(index, key.data());
    }
    if (blob_written) {
      c.blobs_->RemoveValues(c.digest_->Data());
      // The removed values' first blocks (now 0) go into the slot too, so a
      // deleted slot never names blocks that are back in the free chain.
      for (const TFieldDescriptor& field : c.fields_) {
        if (!field.IsBlob()) continue;
        const uint32_t at = field.ValueOffset() + kBlobReferenceOffsetFirstBlock;
        std::memcpy(record.Data() + at, c.digest_->Data() + at, sizeof(int32_t));
      }
    }
    DeleteRecordSlot(file, record);
    slot.Release();
    FlushAfterChange(blob_written);
  } catch (...) {
    c.blobs_->FreeAll();
    DiscardFailedChange();
    throw;
  }
  lock.Release();
  write.Release();
  c.has_record_ = false;
  nav.AfterDelete(c.digest_->Data());
}

}  // namespace quiram
