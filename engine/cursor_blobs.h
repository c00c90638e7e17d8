// TCursorBlobs: the BLOB values a cursor has open. While a value is open its
// whole (uncompressed) contents live in memory, and the record buffer that
// holds the field carries the negated identity of the open value instead of
// the first block number (such references never reach the file). A value
// opened for changes (kBlobReadWrite, while the cursor edits a record) is
// written to the BLOB file when the record is posted, under a new stamp;
// closing or cancelling drops unposted changes.
//
// Reading a value checks the stamp of every block against the stamp in the
// record: another user's change of the value gives 8708.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace quiram {

class TDataCursor;
class TFieldDescriptor;

class TCursorBlobs {
 public:
  // At most this many values are open at once (9494 beyond).
  static constexpr size_t kMaxOpenValues = 128;

  explicit TCursorBlobs(TDataCursor& cursor);
  ~TCursorBlobs();

  // The cursor's operations on the record buffer it currently shows.
  uint32_t Open(int field, int mode);
  uint32_t Read(int field, uint32_t offset, uint32_t count, void* target);
  void Write(int field, uint32_t offset, uint32_t count, const void* source);
  void Truncate(int field, uint32_t size);
  uint32_t Size(int field);
  void Close(int field);
  // The value stays open until the record is posted or the edit cancelled.
  void KeepUntilPost(int field);

  // Posting: writes every changed value under a new stamp and stores the
  // references (first block, stamp, null flag) into `record`, the record
  // image being written. Returns whether the BLOB file was written.
  bool Post(uint8_t* record);
  // Removes the stored values of every BLOB field of `record` (a record
  // being deleted). Returns whether the BLOB file was written.
  bool RemoveValues(const uint8_t* record);
  // Frees every open value; references in the cursor's records go back to
  // their stored first blocks.
  void FreeAll();
  size_t OpenCount() const { return values_.size(); }

 private:
  struct TBlobValue;

  uint8_t* RecordForFields() const;
  const TFieldDescriptor& BlobField(int field) const;
  // The open value that the field's reference names; 10030 when none.
  TBlobValue& ValueOf(int field);
  TBlobValue* FindValue(int32_t id);
  void StoreReference(const TFieldDescriptor& field, uint8_t* record, int32_t reference,
                      bool empty) const;
  void Free(TBlobValue& value);

  TDataCursor& cursor_;
  std::vector<std::unique_ptr<TBlobValue>> values_;
  int32_t next_id_ = 1;
};

}  // namespace quiram
