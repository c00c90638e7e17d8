// TCursorRecords: inserting, changing and deleting records through a cursor.
//
// Each change runs under the table's write lock (taken with the transaction
// byte outside a transaction, which also re-reads what other users changed)
// and a record lock, and follows one order: build and check the new record
// (constraints, RecordID, auto-increment values, digest), check the unique
// indexes before anything is written, write the slot, maintain every index,
// post the BLOB values, then flush the table in its fixed order before the
// locks go. A record changed or deleted by someone else since the cursor
// read it fails with 8708 (under the pessimistic lock protocol when the
// edit begins, under the optimistic one when it is posted).
//
// When a change of a shared table fails halfway, the unwritten pages of the
// failed change are dropped and the headers re-read, so that nothing of it
// reaches the files.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quiram {

class TDataCursor;
class PinnedElement;

class TCursorRecords {
 public:
  explicit TCursorRecords(TDataCursor& cursor);

  // A new record with the fields' defaults in the edit buffer.
  void BeginInsert();
  // The current record, read again, in the edit buffer.
  void BeginEdit();
  void SetField(int field, const uint8_t* value, size_t length);
  void Post();
  void CancelEdit();
  void Delete();

 private:
  void Insert();
  void Update();
  // Raises 9729 when a unique index holds the key of `record` already; with
  // `old_record`, only indexes whose key changed are checked.
  void CheckUniqueKeys(const uint8_t* record, const uint8_t* old_record);
  // The slot of record `number`, pinned; 8708 when it cannot be had.
  PinnedElement PinRecordSlot(uint32_t number);
  // Posts the BLOB values of the record stored in `slot`, keeps that record
  // as the digest, lets the slot go and flushes the change.
  void PostBlobsAndFlush(PinnedElement& slot);
  void FlushAfterChange(bool blob_written);
  void DiscardFailedChange();
  void ReleaseEditLock();
  // Copies a posted slot into the current record and stands on it.
  void TakeCurrent(const uint8_t* slot_record, uint32_t slot);

  TDataCursor& cursor_;
};

}  // namespace quiram
