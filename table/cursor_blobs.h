// TCursorBlobs: the cursor's side of its open BLOB values. The values
// themselves (whole in memory, referenced from the record buffer by the
// negated identity of their buffer, posted into the BLOB file under a new
// stamp) are kept by the storage unit TBlobOperations; this unit picks the
// record buffer the cursor currently shows (the edit record while editing,
// else the current record), checks the field, and allows changes only while
// a record is being edited. Closing, cancelling or moving drops unposted
// changes.
#pragma once

#include <cstdint>
#include <memory>

namespace quiram {

class TDataCursor;
class TFieldDescriptor;
class TBlobOperations;

class TCursorBlobs {
 public:
  explicit TCursorBlobs(TDataCursor& cursor);
  ~TCursorBlobs();

  // The cursor opened (its table's files are open) or closes.
  void Attach();
  void Detach();

  uint32_t Open(int field, int mode);
  uint32_t Read(int field, uint32_t offset, uint32_t count, void* target);
  void Write(int field, uint32_t offset, uint32_t count, const void* source);
  void Truncate(int field, uint32_t size);
  uint32_t Size(int field);
  void Close(int field);
  // The value stays open until the record is posted or the edit cancelled.
  void KeepUntilPost(int field);

  // Checks, before anything of the table changes, that the changed values
  // of `record` can be posted (8963 when a block they need is damaged or
  // not free).
  void CheckPost(const uint8_t* record);
  // Posting: writes the changed values of `record` (the record image being
  // written) and stores their references into it. Returns whether the BLOB
  // file was written.
  bool Post(uint8_t* record);
  // Deleting: opens the stored values of every BLOB field of `record` (a
  // copy of the record being deleted) for removal and checks that they can
  // be removed. Returns whether there is any; RemoveValues then removes
  // them.
  bool PrepareRemoval(uint8_t* record);
  void RemoveValues(uint8_t* record);
  // Frees every open value.
  void FreeAll();

 private:
  uint8_t* RecordForFields() const;
  const TFieldDescriptor& BlobField(int field) const;
  TBlobOperations& Operations() const;

  TDataCursor& cursor_;
  std::unique_ptr<TBlobOperations> operations_;
};

}  // namespace quiram
