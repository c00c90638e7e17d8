/*
 * Passes the cursor's BLOB calls to a TBlobOperations built over the open table's data and BLOB
 * files, handing it the record buffer the cursor currently shows. Attach must run once the table's
 * files are open, and it builds the operations object only when the table has BLOB fields. Without
 * that object, each call that goes through Operations raises QUIRAM_NOTABLOB, while CheckPost,
 * Post, PrepareRemoval and FreeAll do nothing. Post, and PrepareRemoval followed by RemoveValues,
 * are the posting and deleting steps the record layer calls, and each ends by freeing every open
 * value.
 */
#include "table/cursor_blobs.h"

#include "storage/blob_file.h"
#include "storage/blob_operations.h"
#include "storage/data_file.h"
#include "storage/field_value.h"
#include "support/coding.h"
#include "table/cursor.h"

namespace quiram {

TCursorBlobs::TCursorBlobs(TDataCursor& cursor) : cursor_(cursor) {}

TCursorBlobs::~TCursorBlobs() = default;

void TCursorBlobs::Attach() {
  // Operations left from an earlier open are dropped first, so a table without BLOB fields ends up
  // with none.
  operations_.reset();
  if (!cursor_.HasBlobFields()) return;
  operations_ = std::make_unique<TBlobOperations>(cursor_.table_->DataFile(),
                                                  cursor_.table_->BlobFile(), &cursor_);
}

void TCursorBlobs::Detach() {
  operations_.reset();
}

TBlobOperations& TCursorBlobs::Operations() const {
  if (!operations_) cursor_.RaiseError(QUIRAM_NOTABLOB);
  return *operations_;
}

uint8_t* TCursorBlobs::RecordForFields() const {
  // Insert and edit both read and write the edit record; only browsing uses the current record.
  return cursor_.state_ == TDataCursor::TEditState::kBrowse ? cursor_.current_->Data()
                                                            : cursor_.edit_->Data();
}

const TFieldDescriptor& TCursorBlobs::BlobField(int field) const {
  const TFieldDescriptor& descriptor = cursor_.Field(field);
  if (!descriptor.IsBlob()) cursor_.RaiseError(QUIRAM_NOTABLOB, descriptor.FieldName());
  return descriptor;
}

uint32_t TCursorBlobs::Open(int field, int mode) {
  const TFieldDescriptor& descriptor = BlobField(field);
  const bool browsing = cursor_.state_ == TDataCursor::TEditState::kBrowse;
  // Only browsing needs a current record; while editing, the edit record is used instead, so no
  // check is made.
  if (browsing && !cursor_.has_record_) cursor_.RaiseError(QUIRAM_NOCURRREC);
  // Changes need an edit: a value opened while browsing is read only.
  const int effective = browsing ? kBlobReadOnly : mode;
  return Operations().OpenBlob(descriptor, RecordForFields(), effective, false);
}

uint32_t TCursorBlobs::Read(int field, uint32_t offset, uint32_t count, void* target) {
  return Operations().ReadBlob(BlobField(field), RecordForFields(), offset, count,
                               static_cast<uint8_t*>(target));
}

void TCursorBlobs::Write(int field, uint32_t offset, uint32_t count, const void* source) {
  Operations().WriteBlob(BlobField(field), RecordForFields(), offset, count,
                         static_cast<const uint8_t*>(source));
}

void TCursorBlobs::Truncate(int field, uint32_t size) {
  Operations().TruncateBlob(BlobField(field), RecordForFields(), size);
}

uint32_t TCursorBlobs::Size(int field) {
  return Operations().BlobSize(BlobField(field), RecordForFields());
}

void TCursorBlobs::Close(int field) {
  Operations().CloseBlob(BlobField(field), RecordForFields());
}

void TCursorBlobs::KeepUntilPost(int field) {
  // A field with no open value has no buffer and raises QUIRAM_INVALIDBLOBHANDLE.
  TBlobBuffer* buffer = Operations().BufferOf(BlobField(field), RecordForFields());
  if (buffer == nullptr) cursor_.RaiseError(QUIRAM_INVALIDBLOBHANDLE);
  buffer->FreeAfterPost = true;
}

void TCursorBlobs::CheckPost(const uint8_t* record) {
  if (operations_) operations_->CheckPost(record);
}

bool TCursorBlobs::Post(uint8_t* record) {
  if (!operations_) return false;
  bool changed = false;
  // Modified is read before PostBlobs runs, so the result reports whether this edit changed any
  // value.
  for (const TFieldDescriptor& field : cursor_.fields_) {
    if (!field.IsBlob()) continue;
    const TBlobBuffer* buffer = operations_->BufferOf(field, record);
    if (buffer != nullptr && buffer->Modified) changed = true;
  }
  operations_->PostBlobs(record);
  // The record now holds the posted references; what stays open belongs to
  // the edit that just ended.
  operations_->FreeAll();
  return changed;
}

bool TCursorBlobs::PrepareRemoval(uint8_t* record) {
  if (!operations_) return false;
  bool stored = false;
  for (const TFieldDescriptor& field : cursor_.fields_) {
    // A field counts as stored when it is not null and its first 4 value bytes, read
    // little-endian, are positive; zero means no block, and negative values are references to open
    // buffers.
    if (field.IsBlob() && !GetFieldValue(field, record, nullptr) &&
        DecodeInt32LE(record + field.ValueOffset()) > 0)
      stored = true;
  }
  if (!stored) return false;
  // Values still open from an edit are freed first, so that CheckPost sees only the deleted
  // record's stored values.
  operations_->FreeAll();
  operations_->OpenForDelete(cursor_.fields_, record);
  operations_->CheckPost(record);
  return true;
}

void TCursorBlobs::RemoveValues(uint8_t* record) {
  // Posting the values that PrepareRemoval opened for deletion removes them. This is called only
  // after PrepareRemoval returned true.
  Operations().PostBlobs(record);
  operations_->FreeAll();
}

void TCursorBlobs::FreeAll() {
  if (operations_) operations_->FreeAll();
}

}  // namespace quiram
