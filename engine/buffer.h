// TBuffer: one cached element of a page-buffered file (a record slot, an
// index page or a BLOB block). The kinds TRecord, TPage and TBlock derive from
// it and override what their element needs (encryption of the file image,
// decoding of a page, ...).
//
// A buffer belongs to one TBufferedFile (its Owner) for its whole life. While
// it sits in the file's cache it is linked into the cache's recency list; the
// file hands it out pinned (PinCount > 0) and a pinned buffer is never
// evicted, refreshed from disk or recycled. Modified() says that the bytes
// differ from the file; StoreImage clears it when the bytes are written.
#pragma once

#include <cstdint>
#include <memory>

namespace quiram {

class TBufferedFile;

class TBuffer {
 public:
  // Create(file): the data is sized to the file's element size, zero-filled.
  explicit TBuffer(TBufferedFile& file);
  virtual ~TBuffer();
  TBuffer(const TBuffer&) = delete;
  TBuffer& operator=(const TBuffer&) = delete;

  // ---- Virtual operations (kinds override some) ----------------------------
  virtual void SetNumber(uint32_t n);
  // Copies Modified, Number and the smaller of the two data sizes.
  virtual void Assign(const TBuffer& other);
  // Copies DataSize() bytes in from `source` and marks the buffer modified.
  virtual void Modify(const uint8_t* source);
  // Copies DataSize() bytes out.
  virtual void CopyOut(uint8_t* target) const;
  // Zero-fills the data and clears Modified. `kind` tells a kind what the new
  // element is for (an index page's index number); records and blocks ignore it.
  virtual void Clear(int32_t kind);
  // Takes the element from its file image (DataSize() bytes); not modified after.
  virtual void LoadImage(const uint8_t* image);
  // Writes the element's file image (DataSize() bytes); not modified after.
  virtual void StoreImage(uint8_t* image);
  // True when the first DataSize() bytes of both buffers are equal.
  virtual bool SameAs(const TBuffer& other) const;
  // True when the data equals `bytes` over DataSize().
  virtual bool SameData(const uint8_t* bytes) const;

  // Changes the data size. Growing keeps the contents and zero-fills the rest;
  // the allocation is a multiple of the file's allocation granule; size 0
  // frees the data.
  void Resize(uint32_t size);

  // ---- State ---------------------------------------------------------------
  TBufferedFile& Owner() const { return *owner_; }
  bool Modified() const { return modified_; }
  // A cached buffer whose state changes moves between its owner's clean and
  // modified lists.
  void SetModified(bool modified) {
    if (modified_ == modified) return;
    modified_ = modified;
    if (cached_) ModifiedChanged();
  }
  uint16_t PinCount() const { return pin_count_; }
  uint32_t Number() const { return number_; }
  uint8_t* Data() { return data_.get(); }
  const uint8_t* Data() const { return data_.get(); }
  uint32_t DataSize() const { return data_size_; }
  uint32_t Allocated() const { return allocated_; }

 private:
  friend class TBufferedFile;
  friend class TBufferStack;

  void ModifiedChanged();

  TBufferedFile* owner_;
  bool modified_ = false;
  uint16_t pin_count_ = 0;
  uint32_t number_ = 0;
  std::unique_ptr<uint8_t[]> data_;
  uint32_t allocated_ = 0;
  uint32_t data_size_ = 0;
  // Links of the owner's recency list (most recent first); both null while
  // the buffer is not cached.
  TBuffer* next_ = nullptr;
  TBuffer* prev_ = nullptr;
  // Links of the owner's clean list (recency order) or modified list, and
  // which of the two holds the buffer (kNoList while it is not cached).
  TBuffer* state_next_ = nullptr;
  TBuffer* state_prev_ = nullptr;
  uint8_t state_list_ = 0;
  // When the buffer last came to the front of the recency list (the owner's
  // clock); larger is more recent.
  uint64_t recency_ = 0;
  // Set while the buffer sits in the owner's cache; cleared when the cache
  // lets go of it (a pinned buffer dropped from the cache waits for its last
  // release before it is recycled).
  bool cached_ = false;
};

}  // namespace quiram
