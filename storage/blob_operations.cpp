/*
 * Keeps each BLOB value a cursor opens whole in memory and carries its changes into the BLOB file
 * when the record is posted. OpenBlob reads the value's block chain, or joins a buffer that is
 * already open, and puts the buffer's negated identity into the field's reference; the other field
 * operations find the buffer again through that reference. A post runs CheckPost before anything
 * changes. PostBlobs then stamps each modified buffer, writes or removes its chain and puts first
 * block numbers back into the new record. A buffer lives in buffers_ until its last close, until
 * the post when FreeAfterPost is set, or until FreeAll.
 */
#include "storage/blob_operations.h"

#include <algorithm>
#include <cstring>

#include "engine/data_engine.h"
#include "engine/engine_error.h"
#include "engine/error_codes.h"
#include "storage/data_file_format.h"
#include "storage/field_value.h"
#include "storage/record.h"
#include "support/coding.h"

namespace quiram {

TBlobOperations::TBlobOperations(TDataFile& data_file, TBlobFile& blob_file, TCacheCursor* cursor)
    : data_file_(data_file), blob_file_(blob_file), cursor_(cursor) {}

TBlobOperations::~TBlobOperations() = default;

void TBlobOperations::Raise(uint16_t code, const TFieldDescriptor& field) const {
  // Adds the field's name to the error context of the data file's error.
  data_file_.RaiseError(code, field.FieldName());
}

TBlobBuffer* TBlobOperations::BufferOf(const TFieldDescriptor& field, const uint8_t* record) const {
  // The first 4 value bytes hold a first block number (0 for an empty value) while the value is
  // closed, or -Identity while it is open, so only a negative value can name a buffer.
  const int32_t reference = DecodeInt32LE(record + field.ValueOffset());
  if (reference >= 0) return nullptr;
  for (const auto& buffer : buffers_) {
    // Negating in 64 bits keeps INT32_MIN from overflowing; it names no buffer, since identities
    // stay in 1..INT32_MAX.
    if (buffer->Identity == -static_cast<int64_t>(reference)) return buffer.get();
  }
  return nullptr;
}

TBlobBuffer& TBlobOperations::Open(const TFieldDescriptor& field, const uint8_t* record) {
  TBlobBuffer* buffer = BufferOf(field, record);
  if (buffer == nullptr) Raise(QUIRAM_INVALIDBLOBHANDLE, field);
  return *buffer;
}

void TBlobOperations::StoreReference(const TBlobBuffer& buffer, uint8_t* record) const {
  uint8_t reference[4];
  EncodeInt32LE(reference, -buffer.Identity);
  // The null flag follows the buffered value, so an empty value marks the field null.
  SetFieldValue(buffer.Field, record, reference, sizeof reference, buffer.Value.empty(),
                data_file_.LocaleID());
}

uint32_t TBlobOperations::OpenBlob(const TFieldDescriptor& field, uint8_t* record, int mode,
                                   bool free_after_post) {
  const uint32_t offset = field.ValueOffset();
  const int32_t reference = DecodeInt32LE(record + offset);
  // The value is already open in this record: a further open shares the buffer and counts it, and
  // the new mode is not applied.
  if (reference < 0) {
    TBlobBuffer* open = BufferOf(field, record);
    if (open == nullptr) Raise(QUIRAM_INVALIDBLOBOFFSET, field);
    ++open->OpenCount;
    // A later open in another mode that does not ask to be freed after the post keeps the buffer
    // past the post.
    if (mode != kBlobModeReadWrite && open->FreeAfterPost && !free_after_post) {
      open->FreeAfterPost = false;
    }
    return static_cast<uint32_t>(open->Value.size());
  }
  // Checked before anything is allocated or read, so a refused open leaves the record unchanged.
  if (buffers_.size() >= kMaxOpenBlobs) Raise(QUIRAM_OPENBLOBLIMIT, field);

  auto buffer = std::make_unique<TBlobBuffer>();
  buffer->Field = field;
  buffer->FirstBlock = reference;
  buffer->Stamp = DecodeFixed32LE(record + offset + kBlobReferenceOffsetStamp);
  buffer->RecordNumber = DecodeFixed32LE(record + kRecLink);
  buffer->Mode = mode;
  buffer->FreeAfterPost = free_after_post;
  // First block 0 is an empty value; nothing is read and Value stays empty.
  if (buffer->FirstBlock != 0) {
    try {
      buffer->Value =
          blob_file_.ReadValue(buffer->FirstBlock, buffer->Stamp, field.Compression(), cursor_);
    } catch (const EQUIRAMEngineError& error) {
      // A first block of another stamp means another user changed the value
      // only when the stored record no longer references this chain.
      if (error.ErrorCode != QUIRAM_KEYORRECDELETED || !StoredReferenceIs(*buffer)) throw;
      // Reached only for a stamp mismatch while the slot still holds this first block and stamp,
      // so it is reported as damage to the BLOB file.
      blob_file_.RaiseCorrupt();
    }
  }
  buffer->OpenCount = 1;
  // Identities stay positive and unique among the open values.
  do {
    // Wraps from INT32_MAX to 1 and skips identities in use; buffers_ does not hold the new buffer
    // yet, and with at most 128 entries a free identity is always found.
    last_identity_ = last_identity_ == INT32_MAX ? 1 : last_identity_ + 1;
    buffer->Identity = last_identity_;
  } while (std::any_of(buffers_.begin(), buffers_.end(),
                       [&](const auto& b) { return b->Identity == last_identity_; }));
  // The reference stays valid after the move, because the unique_ptr keeps the buffer's address.
  TBlobBuffer& added = *buffer;
  buffers_.push_back(std::move(buffer));
  StoreReference(added, record);
  return static_cast<uint32_t>(added.Value.size());
}

bool TBlobOperations::StoredReferenceIs(const TBlobBuffer& buffer) {
  // Slots are numbered 1..SlotCount. A number outside that range, a slot that cannot be pinned or
  // a deleted record all mean the chain is no longer referenced.
  if (buffer.RecordNumber < 1 || buffer.RecordNumber > data_file_.SlotCount()) return false;
  PinnedElement slot =
      data_file_.PinElement(cursor_, 0, kDirectionNone, false, buffer.RecordNumber);
  if (!slot) return false;
  const TRecord& record = *slot.As<TRecord>();
  if (record.Deleted()) return false;
  const uint8_t* at = record.Data() + buffer.Field.ValueOffset();
  return DecodeInt32LE(at) == buffer.FirstBlock &&
         DecodeFixed32LE(at + kBlobReferenceOffsetStamp) == buffer.Stamp;
}

uint32_t TBlobOperations::ReadBlob(const TFieldDescriptor& field, const uint8_t* record,
                                   uint32_t offset, uint32_t count, uint8_t* target) {
  const TBlobBuffer& buffer = Open(field, record);
  const uint64_t size = buffer.Value.size();
  uint64_t n = 0;
  // The sum is taken in 64 bits so offset + count cannot wrap, and at most the bytes up to the end
  // of the value are copied: size 10, offset 8, count 5 gives 2 bytes; offset 12 gives 0.
  if (uint64_t{offset} + count <= size) {
    n = count;
  } else if (offset < size) {
    n = size - offset;
  }
  if (n > 0) std::memcpy(target, buffer.Value.data() + offset, n);
  return static_cast<uint32_t>(n);
}

void TBlobOperations::WriteBlob(const TFieldDescriptor& field, uint8_t* record, uint32_t offset,
                                uint32_t count, const uint8_t* source) {
  TBlobBuffer& buffer = Open(field, record);
  // A value opened in any other mode ignores writes without an error.
  if (buffer.Mode != kBlobModeReadWrite) return;
  buffer.Modified = true;
  // Any change makes the compressed copy stale, so StoredBytes compresses again.
  buffer.StoredCurrent = false;
  // Writing past the end grows the value and fills the gap with zeros: size 4, offset 10, count 2
  // gives size 12 with bytes 4..9 zero.
  const uint64_t end = uint64_t{offset} + count;
  if (end > UINT32_MAX) Raise(QUIRAM_INVALIDBLOBLEN, field);
  if (buffer.Value.size() < end) buffer.Value.resize(end, 0);
  if (count > 0) std::memcpy(buffer.Value.data() + offset, source, count);
  StoreReference(buffer, record);
}

void TBlobOperations::TruncateBlob(const TFieldDescriptor& field, uint8_t* record, uint32_t size) {
  TBlobBuffer& buffer = Open(field, record);
  if (buffer.Mode != kBlobModeReadWrite) return;
  // Grows with zeros as well as shrinking; size 0 makes the value empty and, through
  // StoreReference, the field null.
  buffer.Value.resize(size, 0);
  buffer.Modified = true;
  buffer.StoredCurrent = false;
  StoreReference(buffer, record);
}

uint32_t TBlobOperations::BlobSize(const TFieldDescriptor& field, const uint8_t* record) {
  return static_cast<uint32_t>(Open(field, record).Value.size());
}

void TBlobOperations::CloseBlob(const TFieldDescriptor& field, uint8_t* record) {
  TBlobBuffer& buffer = Open(field, record);
  // Only the last of several opens releases the buffer.
  if (--buffer.OpenCount > 0) return;
  uint8_t reference[4];
  EncodeInt32LE(reference, buffer.FirstBlock);
  // Puts back the first block number the value had when opened, so changes not yet posted go with
  // the erased buffer.
  SetFieldValue(buffer.Field, record, reference, sizeof reference, false, data_file_.LocaleID());
  buffers_.erase(std::find_if(buffers_.begin(), buffers_.end(),
                              [&](const auto& b) { return b.get() == &buffer; }));
}

void TBlobOperations::OpenForDelete(std::span<const TFieldDescriptor> fields, uint8_t* record) {
  for (const TFieldDescriptor& field : fields) {
    if (!field.IsBlob()) continue;
    // A field that is already open joins its buffer through OpenBlob, and that buffer's mode and
    // FreeAfterPost flag are left as they were.
    OpenBlob(field, record, kBlobModeReadWrite, true);
    TruncateBlob(field, record, 0);
  }
}

const std::vector<uint8_t>& TBlobOperations::StoredBytes(TBlobBuffer& buffer) const {
  // An uncompressed field stores Value itself; otherwise the compressed copy is cached until a
  // write or truncate clears StoredCurrent.
  if (buffer.Field.Compression() == 0) return buffer.Value;
  if (!buffer.StoredCurrent) {
    buffer.Stored =
        Engine().Compress(buffer.Value.data(), buffer.Value.size(), buffer.Field.Compression());
    buffer.StoredCurrent = true;
  }
  return buffer.Stored;
}

void TBlobOperations::CheckPost(const uint8_t* record) {
  std::vector<TBlobFile::TValueChange> changes;
  const TBlobBuffer* first_modified = nullptr;
  // The stamps the post will give, in the same order.
  int32_t stamp = data_file_.LastBlobStamp();
  for (const auto& buffer : buffers_) {
    if (!buffer->Modified) continue;
    if (first_modified == nullptr) first_modified = buffer.get();
    // All modified values must belong to one record, the one being posted.
    if (buffer->RecordNumber != first_modified->RecordNumber)
      data_file_.RaiseError(QUIRAM_MEMOCORRUPT);
    stamp = NextCounterValue(stamp);
    // An empty value is removed rather than written, so it needs no blocks.
    const uint64_t length = buffer->Value.empty() ? 0 : StoredBytes(*buffer).size();
    changes.push_back({.first_block = buffer->FirstBlock,
                       .length = length,
                       .stamp = static_cast<uint32_t>(stamp)});
  }
  if (changes.empty()) return;
  // Every value of the record, changed or not: a block it holds is never
  // free for this post.
  std::vector<int32_t> values;
  for (const TFieldDescriptor& field : data_file_.Fields()) {
    if (!field.IsBlob()) continue;
    // A positive reference is a closed value still in the file; a negative one is an open buffer,
    // whose first block as opened is still held; 0 holds no block.
    const int32_t reference = DecodeInt32LE(record + field.ValueOffset());
    if (reference > 0) values.push_back(reference);
    if (reference >= 0) continue;
    if (const TBlobBuffer* buffer = BufferOf(field, record)) values.push_back(buffer->FirstBlock);
  }
  blob_file_.CheckChanges(changes, values);
}

void TBlobOperations::PostBlobs(uint8_t* new_record) {
  // Runs before any stamp is drawn or any block is written.
  CheckPost(new_record);
  // The reference of `buffer` in the new record, or null when the record
  // does not hold it.
  auto reference_in = [&](const TBlobBuffer& buffer) -> uint8_t* {
    uint8_t* at = new_record + buffer.Field.ValueOffset();
    return DecodeInt32LE(at) == -buffer.Identity ? at : nullptr;
  };

  // Every modified value gets its stamp first, in the order CheckPost predicted.
  for (const auto& buffer : buffers_) {
    if (!buffer->Modified) continue;
    buffer->Stamp = static_cast<uint32_t>(data_file_.NextBlobStamp());
    if (uint8_t* at = reference_in(*buffer))
      EncodeFixed32LE(at + kBlobReferenceOffsetStamp, buffer->Stamp);
  }

  for (const auto& buffer : buffers_) {
    if (!buffer->Modified) continue;
    if (buffer->Value.empty()) {
      // FirstBlock 0 then stands for the empty value.
      blob_file_.RemoveValue(buffer->FirstBlock, buffer->Stamp);
      buffer->FirstBlock = 0;
    } else {
      const std::vector<uint8_t>& stored = StoredBytes(*buffer);
      // WriteValue is handed the old first block and returns the value's new first block.
      buffer->FirstBlock =
          blob_file_.WriteValue(buffer->FirstBlock, stored.data(), stored.size(), buffer->Stamp, 0);
    }
    buffer->Modified = false;
  }

  // Every buffer the new record references, modified or not, is replaced by its first block
  // number, so no negative reference reaches the file.
  for (const auto& buffer : buffers_) {
    if (reference_in(*buffer) != nullptr) {
      uint8_t reference[4];
      EncodeInt32LE(reference, buffer->FirstBlock);
      SetFieldValue(buffer->Field, new_record, reference, sizeof reference, false,
                    data_file_.LocaleID());
    }
  }
  // Buffers opened by OpenForDelete, or otherwise marked to be freed after the post, go now; the
  // rest stay open for the cursor.
  std::erase_if(buffers_, [](const auto& b) { return b->FreeAfterPost; });
}

void TBlobOperations::FreeAll() {
  // Drops every buffer, together with any changes not yet posted.
  buffers_.clear();
}

}  // namespace quiram
