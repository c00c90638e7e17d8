// The BLOB values a cursor works on: TBlobBuffer holds one value whole in
// memory, and TBlobOperations is the cursor's list of them with the
// operations on a record's BLOB field (open, read, write, truncate, size,
// close) and the posting of changed values into the BLOB file.
//
// While a value is open, the first 4 value bytes of its field in the
// cursor's record hold the negated identity of its buffer instead of the
// first block number; such references never reach the file. Closing the
// last open of a value puts the first block number back.
//
// The unit belongs to one cursor and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/buffered_file.h"
#include "storage/blob_file.h"
#include "storage/data_file.h"
#include "storage/field_descriptor.h"

namespace quiram {

struct TBlobBuffer {
  int32_t Identity = 0;  // positive; the record holds -Identity
  bool Modified = false;
  uint32_t Stamp = 0;
  uint32_t RecordNumber = 0;
  TFieldDescriptor Field;
  int32_t FirstBlock = 0;
  std::vector<uint8_t> Value;
  // The value as stored (compressed), once a post has needed it; current
  // while StoredCurrent.
  std::vector<uint8_t> Stored;
  bool StoredCurrent = false;
  // A copy of the value as opened, for text indexing; not kept here.
  std::vector<uint8_t> Backup;
  int Mode = 0;
  uint32_t OpenCount = 0;
  bool FreeAfterPost = false;
};

class TBlobOperations {
 public:
  // `cursor` lets reads notice changes by other users (may be null).
  TBlobOperations(TDataFile& data_file, TBlobFile& blob_file, TCacheCursor* cursor = nullptr);
  ~TBlobOperations();
  TBlobOperations(const TBlobOperations&) = delete;
  TBlobOperations& operator=(const TBlobOperations&) = delete;

  // Opens the field's value of `record` (R bytes) and returns its size.
  // Raises 9998 for a negative reference that names no open value, 9494
  // beyond 128 open values, and the read errors of the BLOB file.
  uint32_t OpenBlob(const TFieldDescriptor& field, uint8_t* record, int mode, bool free_after_post);
  uint32_t ReadBlob(const TFieldDescriptor& field, const uint8_t* record, uint32_t offset,
                    uint32_t count, uint8_t* target);
  // Mode 2 only (otherwise nothing).
  void WriteBlob(const TFieldDescriptor& field, uint8_t* record, uint32_t offset, uint32_t count,
                 const uint8_t* source);
  void TruncateBlob(const TFieldDescriptor& field, uint8_t* record, uint32_t size);
  uint32_t BlobSize(const TFieldDescriptor& field, const uint8_t* record);
  void CloseBlob(const TFieldDescriptor& field, uint8_t* record);

  // Deleting a record: every BLOB field is opened for changes (freed after
  // the post) and truncated to length 0, so that posting removes the values.
  void OpenForDelete(std::span<const TFieldDescriptor> fields, uint8_t* record);

  // Checks that the modified values can be posted for `record` (the record
  // that references them) without changing anything: modified values of
  // two different records, or a block the post needs that is damaged or
  // not free, raise 8963 (TBlobFile::CheckChanges). A caller checks before
  // it changes anything else of the table, so that a refused post leaves
  // the table as it was.
  void CheckPost(const uint8_t* record);

  // Posts the modified values into the BLOB file, after CheckPost: each gets
  // the next stamp, empty values are removed and others written, and
  // `new_record` (the record going into its slot) receives first block,
  // stamp and null flag of each value it references.
  void PostBlobs(uint8_t* new_record);

  // Frees every buffer (the cursor closes).
  void FreeAll();
  size_t OpenValues() const { return buffers_.size(); }
  // The buffer a record's field names, or null.
  TBlobBuffer* BufferOf(const TFieldDescriptor& field, const uint8_t* record) const;

 private:
  TBlobBuffer& Open(const TFieldDescriptor& field, const uint8_t* record);
  // The record's slot still holds the buffer's first block and stamp (read
  // through the data file's cache, which notices other users' changes).
  bool StoredReferenceIs(const TBlobBuffer& buffer);
  // The bytes a value is stored as: compressed when its field asks for it.
  const std::vector<uint8_t>& StoredBytes(TBlobBuffer& buffer) const;
  // Stores -Identity and the null flag into the record.
  void StoreReference(const TBlobBuffer& buffer, uint8_t* record) const;
  [[noreturn]] void Raise(uint16_t code, const TFieldDescriptor& field) const;

  TDataFile& data_file_;
  TBlobFile& blob_file_;
  TCacheCursor* cursor_;
  std::vector<std::unique_ptr<TBlobBuffer>> buffers_;
  int32_t last_identity_ = 0;
};

}  // namespace quiram
