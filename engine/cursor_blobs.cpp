/*
 * Keeps the whole contents of each open BLOB value of a cursor in memory, reached through the
 * field's reference in the record buffer. Open either finds the value the field already names or
 * loads the stored one, then writes the negated value id into that reference. Read, Write,
 * Truncate, Size, KeepUntilPost and Close find the value through that negated reference, so Open
 * must come first. Close and FreeAll put the stored first block back into the cursor's buffers.
 * Post writes the changed values into the BLOB file, stores their block and stamp in the posted
 * record and drops them.
 */
#include "engine/cursor_blobs.h"

#include <algorithm>
#include <cstring>

#include "engine/cursor.h"
#include "storage/blob_file.h"
#include "storage/data_file.h"
#include "storage/field_value.h"
#include "support/coding.h"

namespace quiram {

// Id is positive and its negation is what the record carries. FirstBlock 0 means nothing is
// stored. Stamp comes from the four bytes after the reference. OpenCount counts nested Opens.
// FreeAfterPost is set by KeepUntilPost and cleared by a later Open that is not read-write.
struct TCursorBlobs::TBlobValue {
  int32_t Id = 0;
  int Field = 0;
  int Mode = kBlobReadOnly;
  bool Modified = false;
  uint32_t Stamp = 0;
  uint32_t RecordNumber = 0;
  int32_t FirstBlock = 0;
  std::vector<uint8_t> Value;
  int OpenCount = 0;
  bool FreeAfterPost = false;
};

TCursorBlobs::TCursorBlobs(TDataCursor& cursor) : cursor_(cursor) {}

TCursorBlobs::~TCursorBlobs() = default;

// While browsing, the fields live in the current record, otherwise in the edit buffer. Every
// lookup and every reference update goes through this choice.
uint8_t* TCursorBlobs::RecordForFields() const {
  return cursor_.state_ == TDataCursor::TEditState::kBrowse ? cursor_.current_->Data()
                                                            : cursor_.edit_->Data();
}

const TFieldDescriptor& TCursorBlobs::BlobField(int field) const {
  const TFieldDescriptor& descriptor = cursor_.Field(field);
  if (!descriptor.IsBlob()) cursor_.RaiseError(QUIRAM_NOTABLOB, descriptor.FieldName());
  return descriptor;
}

TCursorBlobs::TBlobValue* TCursorBlobs::FindValue(int32_t id) {
  for (const auto& value : values_)
    if (value->Id == id) return value.get();
  return nullptr;
}

// A negative reference names an open value, so -3 looks up id 3. A positive or zero reference, or
// a value that belongs to another field, gives the invalid-handle error.
TCursorBlobs::TBlobValue& TCursorBlobs::ValueOf(int field) {
  const TFieldDescriptor& descriptor = BlobField(field);
  const int32_t reference = DecodeInt32LE(RecordForFields() + descriptor.ValueOffset());
  TBlobValue* value = reference < 0 ? FindValue(-reference) : nullptr;
  if (value == nullptr || value->Field != field)
    cursor_.RaiseError(QUIRAM_INVALIDBLOBHANDLE, descriptor.FieldName());
  return *value;
}

// Only the four reference bytes are passed. The stamp that follows them is written by Post. The
// empty flag marks a value of length zero.
void TCursorBlobs::StoreReference(const TFieldDescriptor& field, uint8_t* record, int32_t reference,
                                  bool empty) const {
  uint8_t bytes[4];
  EncodeInt32LE(bytes, reference);
  if (reference == 0) {
    // No stored value: the field is null, its reference bytes zero.
    SetFieldValue(field, record, nullptr, 0, true, cursor_.locale_id_);
    return;
  }
  SetFieldValue(field, record, bytes, sizeof bytes, empty, cursor_.locale_id_);
}

// Opening again shares the one in-memory value and returns its current size. A read-write Open
// during an edit upgrades the mode of a value that was opened read only.
uint32_t TCursorBlobs::Open(int field, int mode) {
  const TFieldDescriptor& descriptor = BlobField(field);
  const bool browsing = cursor_.state_ == TDataCursor::TEditState::kBrowse;
  if (browsing && !cursor_.has_record_) cursor_.RaiseError(QUIRAM_NOCURRREC);
  uint8_t* record = RecordForFields();
  const uint8_t* reference_bytes = record + descriptor.ValueOffset();
  const int32_t reference = DecodeInt32LE(reference_bytes);
  if (reference < 0) {
    TBlobValue* open = FindValue(-reference);
    if (open == nullptr || open->Field != field)
      cursor_.RaiseError(QUIRAM_INVALIDBLOBOFFSET, descriptor.FieldName());
    ++open->OpenCount;
    if (mode != kBlobReadWrite && open->FreeAfterPost) open->FreeAfterPost = false;
    if (mode == kBlobReadWrite && !browsing) open->Mode = kBlobReadWrite;
    return static_cast<uint32_t>(open->Value.size());
  }
  if (values_.size() >= kMaxOpenValues)
    cursor_.RaiseError(QUIRAM_OPENBLOBLIMIT, descriptor.FieldName());
  auto value = std::make_unique<TBlobValue>();
  value->Id = next_id_;
  // The id wraps from INT32_MAX back to 1. This keeps its negation in range, and it never yields
  // 0, which reads as no stored value.
  next_id_ = next_id_ == INT32_MAX ? 1 : next_id_ + 1;
  value->Field = field;
  // Changes need an edit: a value opened while browsing is read only.
  value->Mode = browsing ? kBlobReadOnly : mode;
  value->Stamp = DecodeFixed32LE(reference_bytes + 4);
  value->RecordNumber = cursor_.record_number_;
  // GetFieldValue with a null target is used here as the null test. A null field starts with
  // FirstBlock 0 and is not read from the file.
  const bool is_null = GetFieldValue(descriptor, record, nullptr);
  value->FirstBlock = is_null ? 0 : reference;
  if (value->FirstBlock > 0) {
    value->Value = cursor_.table_->BlobFile().ReadValue(value->FirstBlock, value->Stamp,
                                                        descriptor.Compression(), &cursor_);
  }
  value->OpenCount = 1;
  const uint32_t size = static_cast<uint32_t>(value->Value.size());
  StoreReference(descriptor, record, -value->Id, value->Value.empty());
  values_.push_back(std::move(value));
  return size;
}

// Copies at most what lies past offset. For example, with a size of 10, offset 6 and count 8, it
// copies 4 bytes. An offset at or past the end returns 0.
uint32_t TCursorBlobs::Read(int field, uint32_t offset, uint32_t count, void* target) {
  const TBlobValue& value = ValueOf(field);
  const uint64_t size = value.Value.size();
  if (offset >= size) return 0;
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, size - offset));
  if (n > 0) std::memcpy(target, value.Value.data() + offset, n);
  return n;
}

// Writes to a value that is not read-write are ignored without an error. Modified is set before
// the length check. The end is computed in 64 bits, so offset 4294967290 with count 10 raises.
// Growth zero-fills any gap: size 5, offset 8, count 2 gives size 10 with bytes 5 to 7 zero.
void TCursorBlobs::Write(int field, uint32_t offset, uint32_t count, const void* source) {
  TBlobValue& value = ValueOf(field);
  if (value.Mode != kBlobReadWrite) return;
  value.Modified = true;
  const uint64_t end = uint64_t{offset} + count;
  if (end > UINT32_MAX) cursor_.RaiseError(QUIRAM_INVALIDBLOBLEN, BlobField(field).FieldName());
  if (value.Value.size() < end) value.Value.resize(end);
  if (count > 0) std::memcpy(value.Value.data() + offset, source, count);
  StoreReference(BlobField(field), RecordForFields(), -value.Id, value.Value.empty());
}

// Resizing can also grow the value, zero-filled. Size 0 marks the field empty.
void TCursorBlobs::Truncate(int field, uint32_t size) {
  TBlobValue& value = ValueOf(field);
  if (value.Mode != kBlobReadWrite) return;
  value.Modified = true;
  value.Value.resize(size);
  StoreReference(BlobField(field), RecordForFields(), -value.Id, value.Value.empty());
}

uint32_t TCursorBlobs::Size(int field) {
  return static_cast<uint32_t>(ValueOf(field).Value.size());
}

void TCursorBlobs::KeepUntilPost(int field) {
  ValueOf(field).FreeAfterPost = true;
}

// Only the last Close frees the value, and changes not yet posted are dropped with it.
void TCursorBlobs::Close(int field) {
  TBlobValue& value = ValueOf(field);
  if (--value.OpenCount > 0) return;
  Free(value);
}

// Both the current and the edit buffer are checked. With FirstBlock 0 the field becomes null.
// After the erase the value is destroyed, so the caller must not touch it again.
void TCursorBlobs::Free(TBlobValue& value) {
  // References that still name the value go back to its stored first block.
  const TFieldDescriptor& descriptor = cursor_.Field(value.Field);
  for (TBuffer* buffer : {cursor_.current_.get(), cursor_.edit_.get()}) {
    if (buffer == nullptr) continue;
    uint8_t* record = buffer->Data();
    if (DecodeInt32LE(record + descriptor.ValueOffset()) == -value.Id)
      StoreReference(descriptor, record, value.FirstBlock, false);
  }
  auto it = std::find_if(values_.begin(), values_.end(),
                         [&value](const auto& v) { return v.get() == &value; });
  if (it != values_.end()) values_.erase(it);
}

// Each Free erases the last element, so the loop ends.
void TCursorBlobs::FreeAll() {
  while (!values_.empty()) Free(*values_.back());
}

// The values are collected first, because the last loop erases from values_. Every changed value
// is written before any reference in the record is replaced. An emptied value removes its stored
// blocks, and the field becomes null with stamp 0. WriteValue receives the old first block and
// returns the new one. Unchanged values get their old block and stamp back. The return value is
// true only if a changed value was written.
bool TCursorBlobs::Post(uint8_t* record) {
  TDataFile& data = cursor_.table_->DataFile();
  TBlobFile& blobs = cursor_.table_->BlobFile();
  bool wrote = false;
  // Only the values whose references the posted record carries belong to it.
  std::vector<TBlobValue*> posted;
  for (const auto& value : values_) {
    const TFieldDescriptor& descriptor = cursor_.Field(value->Field);
    if (DecodeInt32LE(record + descriptor.ValueOffset()) == -value->Id)
      posted.push_back(value.get());
  }
  for (TBlobValue* value : posted) {
    if (!value->Modified) continue;
    value->Stamp = static_cast<uint32_t>(data.NextBlobStamp());
    const TFieldDescriptor& descriptor = cursor_.Field(value->Field);
    if (value->Value.empty()) {
      if (value->FirstBlock > 0) blobs.RemoveValue(value->FirstBlock, value->Stamp);
      value->FirstBlock = 0;
    } else {
      value->FirstBlock =
          blobs.WriteValue(value->FirstBlock, value->Value.data(), value->Value.size(),
                           value->Stamp, descriptor.Compression());
    }
    value->Modified = false;
    wrote = true;
  }
  for (TBlobValue* value : posted) {
    const TFieldDescriptor& descriptor = cursor_.Field(value->Field);
    StoreReference(descriptor, record, value->FirstBlock, value->FirstBlock == 0);
    EncodeFixed32LE(record + descriptor.ValueOffset() + 4,
                    value->FirstBlock == 0 ? 0 : value->Stamp);
  }
  // Posted values are done with: the record now holds their references.
  for (TBlobValue* value : posted) {
    auto it = std::find_if(values_.begin(), values_.end(),
                           [value](const auto& v) { return v.get() == value; });
    if (it != values_.end()) values_.erase(it);
  }
  return wrote;
}

// Fields that are null, or whose reference is zero or negative (an open value, not a block), are
// skipped. Each removal draws a fresh stamp from the data file.
bool TCursorBlobs::RemoveValues(const uint8_t* record) {
  TDataFile& data = cursor_.table_->DataFile();
  bool wrote = false;
  for (const TFieldDescriptor& descriptor : cursor_.fields_) {
    if (!descriptor.IsBlob()) continue;
    if (GetFieldValue(descriptor, record, nullptr)) continue;
    const int32_t first = DecodeInt32LE(record + descriptor.ValueOffset());
    if (first <= 0) continue;
    cursor_.table_->BlobFile().RemoveValue(first, static_cast<uint32_t>(data.NextBlobStamp()));
    wrote = true;
  }
  return wrote;
}

}  // namespace quiram
