// TBufferedFile: a table file made of fixed-size elements after a header area
// (record slots, index pages, BLOB blocks), with a cache of element buffers.
//
// Element n (numbered from 1) of a file with element size E and data offset D
// lies at file offset D + (n - 1) x E. The cache hands out elements pinned,
// reads missing ones from the file (several at a time when the caller walks
// through the file, whether it says so or its misses simply follow one
// another), writes modified ones back in runs of consecutive elements, and
// keeps itself within the engine's memory limits for the kind.
//
// What the cache promises:
//   * a pinned buffer is never evicted, refreshed from disk or recycled; when
//     the cache is dropped while a buffer is pinned, the buffer leaves the
//     cache but stays valid until its last release;
//   * a modified buffer is written before it is evicted, except inside a
//     transaction, where it is kept and the cache grows instead;
//   * the elements of a read in progress are neither evicted nor flushed, so
//     a read-ahead never loses the element it was asked for;
//   * nothing is written while the owning table is in a transaction, unless
//     the table itself asks for it (FlushModified).
//
// Ownership: the file owns every buffer in its cache and its pool. Callers
// hold elements through PinnedElement, which releases the pin on every path.
// The cache takes no lock: a table and its files are used by one thread at a
// time. Reads and writes of elements hold the shared file object's lock from
// the seek through the transfer.
//
// Each file kind (data, index, BLOB) derives from TBufferedFile, fills the
// hooks below, and calls ResetStatistics() once its header is read at open
// (the cache limit follows the element size and the engine's settings).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/buffer.h"
#include "engine/buffer_stack.h"
#include "engine/engine_file.h"

namespace quiram {

class TBufferedFile;

// Directions of a walk through a file, for read-ahead.
inline constexpr int kDirectionNone = 0;
inline constexpr int kDirectionForward = 1;
inline constexpr int kDirectionBackward = 2;

// What a buffered file needs from the shared table that owns it.
class TBufferedFileOwner {
 public:
  virtual ~TBufferedFileOwner() = default;

  // Names for error messages.
  virtual std::string TableName() const = 0;
  virtual std::string DatabaseName() const = 0;
  // The table takes part in a transaction: nothing may be written.
  virtual bool InTransaction() const = 0;
  // One of the table's files has written elements or a header, or marked its
  // header changed, since the table was opened.
  virtual bool Changed() const = 0;
  // Called whenever a file of the table writes.
  virtual void MarkChanged() = 0;
  // The session's strict change detection (changes by other users are then
  // found when a lock is taken, not at a cache miss).
  virtual bool StrictChangeDetection() const = 0;
  // The session's forced buffer flushing.
  virtual bool ForceBufferFlush() const = 0;
};

// What the cache asks of the cursor on whose behalf an element is fetched.
class TCacheCursor {
 public:
  virtual ~TCacheCursor() = default;

  // Run at a cache miss (unless strict change detection is on): takes the
  // table's read lock and checks whether another user changed the table. True
  // when it did; the table has then dropped its caches and the element
  // request answers failure, so the operation starts over.
  virtual bool TableChangedByOtherUser() = 0;
  // How many elements the cursor's walk will visit next in consecutive
  // element numbers, counting element n and going in `direction`, at most
  // `limit`. Asked by the data file for read-ahead.
  virtual uint32_t ConsecutiveElements(uint32_t n, int direction, uint32_t limit) = 0;
};

// Holds one pin on a buffer of a TBufferedFile and releases it when it goes
// out of scope (or at Release()). Move-only; it must not outlive the file.
class PinnedElement {
 public:
  PinnedElement() = default;
  // Adopts a pin already taken by GetElement.
  PinnedElement(TBufferedFile& file, TBuffer* buffer) : file_(&file), buffer_(buffer) {}
  ~PinnedElement() { Release(); }
  PinnedElement(PinnedElement&& other) noexcept
      : file_(std::exchange(other.file_, nullptr)),
        buffer_(std::exchange(other.buffer_, nullptr)) {}
  PinnedElement& operator=(PinnedElement&& other) noexcept {
    if (this != &other) {
      Release();
      file_ = std::exchange(other.file_, nullptr);
      buffer_ = std::exchange(other.buffer_, nullptr);
    }
    return *this;
  }
  PinnedElement(const PinnedElement&) = delete;
  PinnedElement& operator=(const PinnedElement&) = delete;

  TBuffer* get() const { return buffer_; }
  TBuffer* operator->() const { return buffer_; }
  TBuffer& operator*() const { return *buffer_; }
  explicit operator bool() const { return buffer_ != nullptr; }
  // The buffer as its kind (TRecord, TPage, TBlock).
  template <class T>
  T* As() const {
    return static_cast<T*>(buffer_);
  }

  // Releases the pin now; the guard is empty afterwards.
  void Release() noexcept;
  // Gives up the guard without releasing: the caller now owns the pin.
  TBuffer* Detach() noexcept {
    file_ = nullptr;
    return std::exchange(buffer_, nullptr);
  }

 private:
  TBufferedFile* file_ = nullptr;
  TBuffer* buffer_ = nullptr;
};

class TBufferedFile : public TEngineFile {
  friend class TBuffer;

 public:
  // Create(table): `table` may be null for a file used outside a shared table
  // (no transaction, no change tracking, names taken from the file name).
  explicit TBufferedFile(TBufferedFileOwner* table);
  ~TBufferedFile() override;

  // ---- TEngineFile operations ----------------------------------------------
  // The table name: the file name without directory and extension, or the
  // owning table's name.
  std::string GetFileName() const override;
  // TEngineFile::Open unless already open.
  void Open() override;
  // When open: DropAll, then TEngineFile::Close.
  void Close() override;
  void CreateNew() override;

  // ---- Hooks that each file kind fills ---------------------------------------
  // Makes a buffer of the file's kind.
  virtual std::unique_ptr<TBuffer> NewBuffer() = 0;
  // Raises the kind's buffers-corrupt error naming the table.
  [[noreturn]] virtual void RaiseCorrupt() = 0;
  // Raises QUIRAM_TABLEFULL when one more element would pass the engine's limits.
  virtual void CheckCanGrow() = 0;
  // Adds 1 to the header's next element number and marks the header modified.
  virtual void ElementAppended() = 0;
  // Cache limit for the kind (see CacheLimitFor).
  virtual uint32_t MaxBuffers() = 0;
  // Largest number of elements read in one call.
  virtual uint32_t ReadAheadCap() = 0;
  // E, the element size in bytes.
  virtual uint32_t ElementSize() = 0;
  // Allocation granule of buffer data.
  virtual uint32_t AllocationGranule() = 0;
  // D, the file offset of element 1.
  virtual int64_t DataOffset() = 0;
  // The header's next element number - 1.
  virtual uint32_t ElementCount() = 0;
  // The header's change counter.
  virtual int32_t ChangeCount() = 0;
  // Capacity of the spare-buffer pool.
  virtual uint32_t PoolCapacity() = 0;
  // Number of most recent buffers searched before the sorted list.
  virtual uint32_t RecentScan() = 0;
  // By how much the cache limit grows when nothing can be evicted.
  virtual uint32_t GrowStep() = 0;
  // How many elements to read together from element n on; base: 1.
  virtual uint32_t ReadAheadCount(TCacheCursor* cursor, int direction, uint32_t n);
  // Zeroes the counters; sets the cache limit to MaxBuffers() and the
  // read-ahead limit to ReadAheadCap().
  virtual void ResetStatistics();
  // Reads the header area.
  virtual void ReadHeader() = 0;
  // Writes the header when modified or `force`; true when written.
  virtual bool WriteHeader(bool force) = 0;
  // Raises the change counter and marks the header modified.
  virtual void MarkHeaderChanged() = 0;
  // Truncates the file at D (kinds then reset their header counters).
  virtual void Empty();
  // Consistency check of header and file size at the first open of a table.
  virtual void CheckStructure() = 0;
  // Checks the header and definitions against the file; true when nothing
  // was found. What a kind finds is no error: it answers false. Whether it
  // also logs and (unless `verify_only`) mends is the kind's to say; the
  // table repair verifies and mends the data and index file headers itself.
  virtual bool VerifyElements(TCacheCursor* cursor, bool verify_only) = 0;
  // Re-reads the stored change counter; true (with the header reloaded) when
  // another writer changed it.
  virtual bool HeaderChanged() = 0;

  // max(1, min(memory_limit / element_size, count_limit)); count_limit alone
  // when element_size is 0. The kinds' MaxBuffers().
  static uint32_t CacheLimitFor(uint32_t memory_limit, uint32_t count_limit, uint32_t element_size);

  // ---- Element access --------------------------------------------------------
  // Hands out element n pinned in `buffer`. `direction` is kDirectionNone,
  // kDirectionForward or kDirectionBackward; `read_ahead` allows reading more
  // than one element. n = ElementCount() + 1 appends a zeroed element. False
  // (and no buffer) when the cursor found the table changed by another user:
  // the caches were dropped and the caller starts over. `cursor` may be null.
  bool GetElement(TCacheCursor* cursor, int32_t kind, int direction, bool read_ahead, uint32_t n,
                  TBuffer*& buffer);
  // The same, held by a guard; an empty guard means "start over".
  PinnedElement PinElement(TCacheCursor* cursor, int32_t kind, int direction, bool read_ahead,
                           uint32_t n);
  // Unpins (PinCount - 1 when above 0).
  void ReleaseElement(TBuffer* buffer) noexcept;

  // Writes every modified, unpinned buffer in runs of consecutive elements;
  // true when something was written.
  bool FlushModified();
  // Every cached buffer leaves the cache, modified or not.
  void DropAll();
  // Evicts down to MaxBuffers() where possible; then the cache limit becomes
  // the larger of the cached count and MaxBuffers().
  void Trim();
  // D + E x ElementCount().
  int64_t EndOffset();

  std::string TableName() const;
  std::string DatabaseName() const;
  TBufferedFileOwner* Table() const { return table_; }
  TBufferStack& Pool() { return *pool_; }

  // ---- Statistics ------------------------------------------------------------
  uint32_t Hits() const { return hits_; }
  uint32_t Misses() const { return misses_; }
  uint32_t DiskReads() const { return disk_reads_; }
  int64_t BytesRead() const { return bytes_read_; }
  uint32_t DiskWrites() const { return disk_writes_; }
  uint32_t ReadAheadLimit() const { return read_ahead_limit_; }
  // The capacity of the cache (grows inside transactions, see Trim).
  uint32_t CacheLimit() const { return cache_limit_; }
  uint32_t CachedCount() const { return static_cast<uint32_t>(cached_.size()); }
  // True when element n is in the cache.
  bool IsCached(uint32_t n) const;
  // Describes the first broken invariant of the cache, or "" (diagnostics).
  std::string CheckCacheInvariants() const;

 protected:
  // Raises `code` naming the table (and its database).
  [[noreturn]] void RaiseTableError(uint16_t code) const;
  // Records that this file wrote (or marked its header changed): the owning
  // table's Changed flag, or the file's own when it has no table.
  void MarkTableChanged();
  bool TableChanged() const;
  bool InTransaction() const { return table_ != nullptr && table_->InTransaction(); }
  bool ForceBufferFlush() const { return table_ != nullptr && table_->ForceBufferFlush(); }

 private:
  // Reads d elements around n (forward: n..n+d-1, backward: n-d+1..n) in one
  // call and returns the buffer of n (null when the read did not cover it).
  // `optional` more elements after them (forward only) are read in the same
  // call where the file holds them and kept where the cache has room without
  // writing (AcquireSpareBuffer).
  TBuffer* ReadElements(int32_t kind, uint32_t n, uint32_t d, int direction, uint32_t optional = 0);
  // A buffer for element i, not yet in the cache: from the pool while the
  // cache has room, else by eviction, else by growing the cache.
  std::unique_ptr<TBuffer> AcquireBuffer(int32_t kind, uint32_t i);
  TBuffer* FindCached(uint32_t n) const;
  // A buffer for element i from free room or a clean victim only; null when
  // only a write or growth of the cache would make room.
  std::unique_ptr<TBuffer> AcquireSpareBuffer(int32_t kind, uint32_t i);
  // The most elements one read of an unannounced front-to-back walk takes:
  // 64 KB, and at most half the cache.
  uint32_t SequentialWindowCap();
  // Puts a buffer into cached_ under its number and at the front of the
  // recency list.
  TBuffer* InsertCached(std::unique_ptr<TBuffer> buffer);
  // Takes a buffer out of cached_ and the recency list.
  std::unique_ptr<TBuffer> RemoveCached(TBuffer* buffer);
  // The least recent buffer that may be evicted now, or null. Only clean
  // buffers are looked at, from the least recent end of their list; it
  // passes the pinned ones and those of a read in progress, never a
  // modified one, so its cost does not grow with the cache.
  TBuffer* FindVictim();
  // Puts a cached buffer that is on neither list on the one its state calls
  // for: a clean one at its place in recency order (after the nearest more
  // recent clean buffer), a modified one at the head of the modified list.
  void FileByState(TBuffer* buffer);
  // Takes a buffer off the clean or modified list.
  void UnfileState(TBuffer* buffer);
  // A cached buffer became modified or clean (TBuffer::SetModified).
  void BufferStateChanged(TBuffer& buffer);
  // Lets go of a buffer that has left the cache: back to the pool, or, when
  // still pinned, kept aside until its last release.
  void Discard(std::unique_ptr<TBuffer> buffer);
  bool InReadRegion(uint32_t n) const {
    return n - read_first_ < read_count_;  // unsigned: below read_first_ wraps past
  }
  void LinkFront(TBuffer* buffer);
  void Unlink(TBuffer* buffer);
  void MoveToFront(TBuffer* buffer);
  static void GrowScratch(std::vector<uint8_t>& scratch, size_t size);
  // ElementSize(), or the corrupt error of the kind when it is 0.
  uint32_t CheckedElementSize();

  TBufferedFileOwner* table_;
  // Changed flag of a file without a table; cleared at open and create.
  bool changed_ = false;
  std::vector<uint8_t> read_scratch_;
  // The elements of the read in progress: read_count_ from read_first_ on.
  uint32_t read_first_ = 0;
  uint32_t read_count_ = 0;
  // The element after the last one read forward (0: none), and the number of
  // elements the next read takes when the walk goes on there.
  uint32_t sequential_next_ = 0;
  uint32_t sequential_window_ = 1;
  std::vector<uint8_t> write_scratch_;
  TBuffer* most_recent_ = nullptr;
  TBuffer* least_recent_ = nullptr;
  // Besides the recency list, every cached buffer is on one of two lists by
  // its state: the clean ones, in the recency list's order (the victims),
  // and the modified ones, in no order (what a flush writes). Moving to the
  // front moves a clean buffer to the front of its list too. A buffer that
  // turns clean finds its place by walking the recency list towards the
  // front to the nearest clean buffer: callers change buffers they have
  // just pinned, which are at the front, and a flush files what it wrote
  // most recent first, so such walks pass only the few buffers still
  // modified.
  TBuffer* clean_front_ = nullptr;
  TBuffer* clean_back_ = nullptr;
  TBuffer* modified_head_ = nullptr;
  uint64_t recency_clock_ = 0;
  // Set while a flush writes: the buffers it writes are filed once at its
  // end, most recent first.
  bool defer_filing_ = false;
  // Every cached buffer under its Number; cache_limit_ is its capacity.
  // Lookups, insertions and removals take constant time whatever the order of
  // access; a flush sorts the few buffers it writes.
  std::unordered_map<uint32_t, std::unique_ptr<TBuffer>> cached_;
  uint32_t cache_limit_ = 0;
  std::vector<TBuffer*> flush_list_;
  // Where each run of the group a flush writes begins in flush_list_.
  std::vector<size_t> run_starts_;
  // Pinned buffers that left the cache (DropAll) and wait for their release.
  std::vector<std::unique_ptr<TBuffer>> released_later_;
  std::unique_ptr<TBufferStack> pool_;

  uint32_t hits_ = 0;
  uint32_t misses_ = 0;
  uint32_t disk_reads_ = 0;
  int64_t bytes_read_ = 0;
  uint32_t disk_writes_ = 0;
  uint32_t read_ahead_limit_ = 0;
};

inline void PinnedElement::Release() noexcept {
  if (buffer_ != nullptr) {
    file_->ReleaseElement(buffer_);
    buffer_ = nullptr;
    file_ = nullptr;
  }
}

}  // namespace quiram
