/*
 * Splits each record write into two steps: Prepare* builds the complete new record in a scratch
 * buffer, and Store* copies it into a pinned slot and raises the header counters. The prepare step
 * does the caller copy, auto-increment values, constraint checks, RecordID and digest without
 * touching any slot. PrepareInsert's checks therefore run before StoreInsertedRecord takes a slot.
 * Slots are popped from and pushed onto the free chain through FirstFreeRecord.
 */
#include "storage/record_operations.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/data_engine.h"
#include "engine/error_codes.h"
#include "storage/field_value.h"
#include "storage/record_hash.h"
#include "support/coding.h"

namespace quiram {

namespace {

// Copies RecordID, RecordHash and the fields (bytes 5..R-1) into a cleared
// record; the status and link bytes stay zero.
void BuildFrom(const uint8_t* source, uint8_t* target, size_t record_size) {
  std::memset(target, 0, record_size);
  std::memcpy(target + kRecRecordID, source + kRecRecordID, record_size - kRecRecordID);
}

void FillAutoInc(TDataFile& file, std::span<const TFieldDescriptor> fields, uint8_t* record,
                 bool keep_given) {
  // With keep_given, every auto-increment value stays as the caller gave it, null included.
  if (keep_given) return;
  for (const TFieldDescriptor& f : fields) {
    if (!f.IsAutoInc()) continue;
    // A field that already holds a value is skipped; only null ones draw NextAutoIncValue.
    if (!GetFieldValue(f, record, nullptr)) continue;
    uint8_t value[4];
    EncodeInt32LE(value, file.NextAutoIncValue());
    SetFieldValue(f, record, value, sizeof value, false, file.LocaleID());
  }
}

void RaiseAutoInc(TDataFile& file, std::span<const TFieldDescriptor> fields,
                  const uint8_t* record) {
  for (const TFieldDescriptor& f : fields) {
    if (!f.IsAutoInc()) continue;
    uint8_t value[4];
    // A null field is skipped; an explicit value of 50 when LastAutoIncValue is 40 moves the
    // counter to 50.
    if (GetFieldValue(f, record, value)) continue;
    const int32_t v = DecodeInt32LE(value);
    if (v > file.LastAutoIncValue()) file.SetLastAutoIncValue(v);
  }
}

void CheckFieldConstraints(const TDataFile& file, std::span<const TFieldDescriptor> fields,
                           const uint8_t* record) {
  if (HasConstraints(fields)) CheckConstraints(fields, record, file.LocaleID(), file.Where());
}

}  // namespace

MD5Digest ComputeRecordHash(std::span<const TFieldDescriptor> fields, const uint8_t* record,
                            size_t record_size) {
  // Only non-system, non-BLOB fields contribute slots; a single BLOB field switches the digest to
  // the masked image.
  std::vector<FieldSlot> slots;
  bool has_blob = false;
  slots.reserve(fields.size());
  for (const TFieldDescriptor& f : fields) {
    if (f.IsSystemField()) continue;
    if (f.IsBlob()) {
      has_blob = true;
      continue;
    }
    // The slot covers the flag byte plus PhysicalSize: a 4-byte value with its flag at offset 40
    // spans bytes 40..44.
    slots.push_back({f.RecordOffset(), f.PhysicalSize() + 1u});
  }
  // The qualified call picks the slot-list overload from record_hash.h rather than this one.
  return ::quiram::ComputeRecordHash(record, record_size, slots, has_blob);
}

uint32_t FreeSlotHead(const TDataFile& file) {
  const int32_t head = file.FirstFreeRecord();
  // With an empty chain the slot is appended: a file of 10 slots hands out slot 11.
  return head != 0 ? static_cast<uint32_t>(head) : file.SlotCount() + 1;
}

PinnedElement AllocateSlot(TDataFile& file, TCacheCursor* cursor) {
  const int32_t head = file.FirstFreeRecord();
  // The head is range-checked before it is used as a slot number.
  if (head < 0 || static_cast<uint32_t>(head) > file.SlotCount()) file.RaiseCorrupt();
  const uint32_t n = FreeSlotHead(file);
  PinnedElement slot = file.PinElement(cursor, 0, kDirectionNone, false, n);
  // An empty guard is returned as it is, with FirstFreeRecord unchanged.
  if (!slot) return slot;
  if (head != 0) {
    TRecord* record = slot.As<TRecord>();
    const uint32_t next = record->NextFree();
    // The popped slot must be deleted, must link within the file and must not link to itself, or
    // the chain could loop or hand out a live record.
    if (!record->Deleted() || next > file.SlotCount() || next == n) file.RaiseCorrupt();
    file.SetFirstFreeRecord(static_cast<int32_t>(next));
  } else {
    file.SetFirstFreeRecord(0);
  }
  return slot;
}

void ReleaseSlot(TDataFile& file, TRecord& slot) {
  slot.SetStatus(kRecordDeleted);
  // A negative head is stored as 0, the chain's end. With head 7, releasing slot 3 links it to 7
  // and makes 3 the head.
  slot.SetLink(static_cast<uint32_t>(std::max(0, file.FirstFreeRecord())));
  file.SetFirstFreeRecord(static_cast<int32_t>(slot.Number()));
}

void PrepareInsert(TDataFile& file, std::span<const TFieldDescriptor> fields,
                   const uint8_t* caller_record, uint8_t* scratch,
                   const TRecordWriteOptions& options) {
  const size_t record_size = file.RecordSize();
  BuildFrom(caller_record, scratch, record_size);
  // Auto-increment values are filled before the constraint check, so the constraints see the
  // assigned values.
  FillAutoInc(file, fields, scratch, options.keep_auto_inc);
  CheckFieldConstraints(file, fields, scratch);
  // With keep_identifier, the RecordID copied from the caller stays.
  if (!options.keep_identifier) EncodeInt32LE(scratch + kRecRecordID, file.NextRecordID());
  // With compute_hash off, the caller's RecordHash copied by BuildFrom stays.
  if (options.compute_hash) {
    const MD5Digest hash = ComputeRecordHash(fields, scratch, record_size);
    std::memcpy(scratch + kRecRecordHash, hash.data(), hash.size());
  }
}

PinnedElement StoreInsertedRecord(TDataFile& file, std::span<const TFieldDescriptor> fields,
                                  const uint8_t* scratch, TCacheCursor* cursor) {
  // The count is checked before the slot is taken, so that a damaged count
  // leaves the free chain as it was.
  if (file.RecordCount() == std::numeric_limits<int32_t>::max())
    file.RaiseError(QUIRAM_HEADERCORRUPT);
  PinnedElement slot = AllocateSlot(file, cursor);
  if (!slot) return slot;
  TRecord* record = slot.As<TRecord>();
  // Clear resets the slot and stamps its number; the copy below starts at the RecordID, so the
  // status and link from Clear are kept.
  record->Clear(0);
  std::memcpy(record->Data() + kRecRecordID, scratch + kRecRecordID,
              file.RecordSize() - kRecRecordID);
  // The raw copy bypasses the setters, so the modified flag is set here.
  record->SetModified(true);
  // Reads the stored values, so given auto-increment values raise the counter too.
  RaiseAutoInc(file, fields, record->Data());
  const int32_t id = record->GetRecordID();
  // LastRecordID only rises: a kept RecordID of 500 with LastRecordID 300 moves it to 500.
  if (id > file.LastRecordID()) file.SetLastRecordID(id);
  file.IncRecordCount();
  return slot;
}

void PrepareUpdate(TDataFile& file, std::span<const TFieldDescriptor> fields,
                   const uint8_t* caller_record, const TRecord& slot, uint8_t* scratch,
                   const TRecordWriteOptions& options) {
  const size_t record_size = file.RecordSize();
  BuildFrom(caller_record, scratch, record_size);
  CheckFieldConstraints(file, fields, scratch);
  // The slot's stored RecordID replaces the caller's unless keep_identifier is set.
  if (!options.keep_identifier) EncodeInt32LE(scratch + kRecRecordID, slot.GetRecordID());
  if (options.compute_hash) {
    const MD5Digest hash = ComputeRecordHash(fields, scratch, record_size);
    std::memcpy(scratch + kRecRecordHash, hash.data(), hash.size());
  }
}

void StoreUpdatedRecord(TDataFile& file, const uint8_t* scratch, TRecord& slot) {
  // The slot's status and link bytes are left alone; only bytes from the RecordID on change.
  std::memcpy(slot.Data() + kRecRecordID, scratch + kRecRecordID, file.RecordSize() - kRecRecordID);
  slot.SetModified(true);
  const int32_t id = slot.GetRecordID();
  if (id > file.LastRecordID()) file.SetLastRecordID(id);
}

void CheckRecordUnchanged(const TDataFile& file, const TRecord& slot, const MD5Digest& expected) {
  // A deletion and a digest change since the cursor's read both raise the same error.
  if (slot.Deleted() || slot.GetRecordHash() != expected) {
    file.RaiseError(QUIRAM_KEYORRECDELETED);
  }
}

void DeleteRecordSlot(TDataFile& file, TRecord& slot) {
  file.DecRecordCount();
  ReleaseSlot(file, slot);
}

}  // namespace quiram
