// The data-file side of record insert, update and delete: the free-slot
// chain, record identifiers, auto-increment values, constraints and the
// record digest. The cursor brackets these with its locks, its index work
// and its BLOB values; each function here changes only the data file's
// cache and header.
//
// Free chain: FirstFreeRecord in the header names the first deleted slot;
// each deleted slot (status 1) names the next in bytes 1..4, 0 at the end.
// Allocation takes the head or appends a slot; release pushes a slot onto
// the head.
#pragma once

#include <cstdint>
#include <span>

#include "engine/buffered_file.h"
#include "storage/data_file.h"
#include "storage/field_descriptor.h"
#include "storage/record.h"
#include "support/md5.h"

namespace quiram {

// The record digest: MD5 of bytes 25..R-1 in which BLOB slots (and, in a
// table with BLOB fields, the padding) count as zeros.
MD5Digest ComputeRecordHash(std::span<const TFieldDescriptor> fields, const uint8_t* record,
                            size_t record_size);

// The slot that AllocateSlot will take: the head of the free chain, or the
// next new slot.
uint32_t FreeSlotHead(const TDataFile& file);

// Takes the head of the free chain, or appends a new zero-filled slot, and
// returns it pinned; FirstFreeRecord moves to the next deleted slot. A head
// that is not a deleted slot, or a link outside the file, fails with 8962
// (an active record is never handed out twice). An empty guard means the
// cache found the table changed by another user: start over.
PinnedElement AllocateSlot(TDataFile& file, TCacheCursor* cursor);

// Marks the slot deleted and makes it the head of the free chain.
void ReleaseSlot(TDataFile& file, TRecord& slot);

// Options of an insert or update.
struct TRecordWriteOptions {
  // Keep the caller's RecordID (rebuilding a copy of a table).
  bool keep_identifier = false;
  // Keep given auto-increment values even when null.
  bool keep_auto_inc = false;
  // Compute RecordHash (off when whole records are copied with their digest).
  bool compute_hash = true;
};

// Insert, before the slot is taken: builds the new record in `scratch`
// (R bytes) from the caller's record (RecordID, RecordHash and the fields),
// fills null auto-increment fields, checks the constraints, assigns the
// RecordID and computes the digest. Raises 9732, 9730, 9731.
void PrepareInsert(TDataFile& file, std::span<const TFieldDescriptor> fields,
                   const uint8_t* caller_record, uint8_t* scratch,
                   const TRecordWriteOptions& options);

// Insert, taking the slot: allocates it, copies the built record into it and
// raises LastAutoIncValue, LastRecordID and RecordCount. Returns the slot
// pinned (empty: start over).
PinnedElement StoreInsertedRecord(TDataFile& file, std::span<const TFieldDescriptor> fields,
                                  const uint8_t* scratch, TCacheCursor* cursor);

// Update: builds the new version in `scratch`, checks constraints, keeps the
// slot's RecordID (unless keep_identifier) and computes the digest.
void PrepareUpdate(TDataFile& file, std::span<const TFieldDescriptor> fields,
                   const uint8_t* caller_record, const TRecord& slot, uint8_t* scratch,
                   const TRecordWriteOptions& options);

// Update: copies the new version into the slot and raises LastRecordID to
// its RecordID when lower.
void StoreUpdatedRecord(TDataFile& file, const uint8_t* scratch, TRecord& slot);

// Change detection: fails with 8708 when the slot has been deleted or its
// digest differs from the one the cursor read.
void CheckRecordUnchanged(const TDataFile& file, const TRecord& slot, const MD5Digest& expected);

// Delete: RecordCount - 1 and the slot into the free chain.
void DeleteRecordSlot(TDataFile& file, TRecord& slot);

}  // namespace quiram
