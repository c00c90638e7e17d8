#include "engine/buffered_file.h"

#include <algorithm>
#include <limits>

#include "engine/data_engine.h"
#include "engine/encipher_run.h"

namespace quiram {

namespace {

// Scratch buffers grow in steps of this many bytes and never shrink while open.
constexpr size_t kScratchStep = 4096;

// A flush stores and enciphers the images of whole runs of about this many
// bytes together before it writes them.
constexpr size_t kFlushGroupBytes = 1024 * 1024;

// The most bytes one read of a front-to-back walk takes.
constexpr uint32_t kSequentialReadBytes = 64 * 1024;

// Which state list holds a buffer (TBuffer::state_list_).
constexpr uint8_t kNoList = 0;
constexpr uint8_t kCleanList = 1;
constexpr uint8_t kModifiedList = 2;

// The file-name part of a path: everything after the last separator.
std::string_view BaseName(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

TBufferedFile::TBufferedFile(TBufferedFileOwner* table)
    : table_(table), pool_(std::make_unique<TBufferStack>(*this)) {}

// The kind's hooks are gone by now, so nothing here may reach them: buffers are
// freed directly instead of going back to the pool, and the handle is closed by
// TEngineFile's destructor. A kind that must write on close does so in its own
// destructor.
TBufferedFile::~TBufferedFile() {
  most_recent_ = least_recent_ = nullptr;
  clean_front_ = clean_back_ = modified_head_ = nullptr;
  cached_.clear();
  released_later_.clear();
}

// ---- TEngineFile operations --------------------------------------------------

std::string TBufferedFile::GetFileName() const {
  return TableName();
}

void TBufferedFile::Open() {
  if (IsOpen) return;
  TEngineFile::Open();
  changed_ = false;
}

void TBufferedFile::Close() {
  if (IsOpen) DropAll();
  TEngineFile::Close();
}

void TBufferedFile::CreateNew() {
  TEngineFile::CreateNew();
  changed_ = false;
}

std::string TBufferedFile::TableName() const {
  if (table_ != nullptr) return table_->TableName();
  std::string_view name = BaseName(FileName);
  const size_t dot = name.find_last_of('.');
  if (dot != std::string_view::npos) name = name.substr(0, dot);
  return std::string(name);
}

std::string TBufferedFile::DatabaseName() const {
  if (table_ != nullptr) return table_->DatabaseName();
  const size_t slash = FileName.find_last_of('/');
  return slash == std::string::npos ? std::string() : FileName.substr(0, slash);
}

void TBufferedFile::RaiseTableError(uint16_t code) const {
  Engine().RaiseError(code, {.database = DatabaseName(), .table = TableName()});
}

void TBufferedFile::MarkTableChanged() {
  changed_ = true;
  if (table_ != nullptr) table_->MarkChanged();
}

bool TBufferedFile::TableChanged() const {
  return table_ != nullptr ? table_->Changed() : changed_;
}

// ---- Hooks with a common behaviour -------------------------------------------

uint32_t TBufferedFile::ReadAheadCount(TCacheCursor* /*cursor*/, int /*direction*/,
                                       uint32_t /*n*/) {
  return 1;
}

void TBufferedFile::ResetStatistics() {
  hits_ = 0;
  misses_ = 0;
  disk_reads_ = 0;
  bytes_read_ = 0;
  disk_writes_ = 0;
  // A cache that already holds more keeps them until Trim brings it down.
  cache_limit_ = std::max(MaxBuffers(), CachedCount());
  read_ahead_limit_ = ReadAheadCap();
}

void TBufferedFile::Empty() {
  sequential_next_ = 0;
  const int64_t data_offset = DataOffset();
  {
    TEngineFileLock lock(*this);
    if (Seek(kSeekBegin, data_offset) != data_offset) RaiseTableError(QUIRAM_WRITEERR);
    Write(nullptr, 0);
  }
  if (ForceBufferFlush()) Flush();
  MarkTableChanged();
}

uint32_t TBufferedFile::CacheLimitFor(uint32_t memory_limit, uint32_t count_limit,
                                      uint32_t element_size) {
  if (element_size == 0) return std::max<uint32_t>(1, count_limit);
  return std::max<uint32_t>(1, std::min(memory_limit / element_size, count_limit));
}

int64_t TBufferedFile::EndOffset() {
  return DataOffset() + int64_t{ElementSize()} * int64_t{ElementCount()};
}

uint32_t TBufferedFile::CheckedElementSize() {
  const uint32_t size = ElementSize();
  if (size == 0) RaiseCorrupt();
  return size;
}

// ---- Element access ------------------------------------------------------------

bool TBufferedFile::GetElement(TCacheCursor* cursor, int32_t kind, int direction, bool read_ahead,
                               uint32_t n, TBuffer*& buffer) {
  buffer = nullptr;
  if (n == 0) RaiseCorrupt();
  CheckedElementSize();
  const uint32_t count = ElementCount();

  if (uint64_t{n} == uint64_t{count} + 1) {
    // Appending: a zeroed element that is not modified until the caller
    // changes it.
    CheckCanGrow();
    std::unique_ptr<TBuffer> fresh = AcquireBuffer(kind, n);
    // A stale buffer of that number (left over from a truncation) gives way.
    if (TBuffer* stale = FindCached(n)) Discard(RemoveCached(stale));
    TBuffer* appended = InsertCached(std::move(fresh));
    ++appended->pin_count_;
    PinnedElement pin(*this, appended);
    ++hits_;
    ElementAppended();
    buffer = pin.Detach();
    return true;
  }

  TBuffer* found = nullptr;
  const uint32_t recent = RecentScan();
  uint32_t scanned = 0;
  for (TBuffer* b = most_recent_; b != nullptr && scanned < recent; b = b->next_, ++scanned) {
    if (b->number_ == n) {
      found = b;
      break;
    }
  }
  if (found == nullptr) found = FindCached(n);

  if (found != nullptr) {
    MoveToFront(found);
    ++hits_;
  } else {
    const bool strict = table_ != nullptr && table_->StrictChangeDetection();
    if (cursor != nullptr && !strict && cursor->TableChangedByOtherUser()) return false;
    uint32_t d = 1;
    if (read_ahead && direction != kDirectionNone && n <= count) {
      // Never more than exist in the walk's direction: count - n + 1 ahead,
      // n behind (a backward region must not reach below element 1).
      const uint32_t available = direction == kDirectionBackward ? n : count - n + 1;
      const uint32_t proposed = ReadAheadCount(cursor, direction, n);
      d = std::max<uint32_t>(
          1, std::min({proposed, available, std::max<uint32_t>(1, read_ahead_limit_)}));
    }
    if (d == 1 && direction != kDirectionBackward && n == sequential_next_ && n < count) {
      // The misses walk the file front to back without announcing it: each
      // read takes twice the elements of the last, up to the window's cap.
      sequential_window_ =
          std::min(std::max<uint32_t>(2, sequential_window_ * 2), SequentialWindowCap());
      const uint32_t extra = std::min(sequential_window_, count - n + 1) - 1;
      found = ReadElements(kind, n, 1, kDirectionForward, extra);
    } else {
      if (d == 1) sequential_window_ = 1;
      found = ReadElements(kind, n, d, direction);
    }
  }

  if (found == nullptr || found->number_ != n) RaiseCorrupt();
  if (found->pin_count_ == std::numeric_limits<uint16_t>::max()) RaiseCorrupt();
  ++found->pin_count_;
  buffer = found;
  return true;
}

PinnedElement TBufferedFile::PinElement(TCacheCursor* cursor, int32_t kind, int direction,
                                        bool read_ahead, uint32_t n) {
  TBuffer* buffer = nullptr;
  if (!GetElement(cursor, kind, direction, read_ahead, n, buffer)) return {};
  return PinnedElement(*this, buffer);
}

void TBufferedFile::ReleaseElement(TBuffer* buffer) noexcept {
  if (buffer == nullptr) return;
  if (buffer->pin_count_ > 0) --buffer->pin_count_;
  if (buffer->pin_count_ > 0 || buffer->cached_) return;
  // A buffer dropped from the cache while pinned: recycle it now.
  for (auto it = released_later_.begin(); it != released_later_.end(); ++it) {
    if (it->get() == buffer) {
      std::unique_ptr<TBuffer> released = std::move(*it);
      released_later_.erase(it);
      try {
        pool_->Put(std::move(released));
      } catch (...) {
        // No room in the pool's list: the buffer is simply freed.
      }
      return;
    }
  }
}

TBuffer* TBufferedFile::ReadElements(int32_t kind, uint32_t n, uint32_t d, int direction,
                                     uint32_t optional) {
  ++misses_;
  const uint32_t element_size = CheckedElementSize();
  const uint32_t first = direction == kDirectionBackward ? n - d + 1 : n;
  const int64_t required = int64_t{d} * element_size;
  const int64_t length = required + int64_t{optional} * element_size;
  if (length > std::numeric_limits<uint32_t>::max()) RaiseCorrupt();
  const int64_t start = DataOffset() + int64_t{first - 1} * element_size;

  // The region markers keep flushes and evictions away from the elements of
  // this read; they are cleared on every path.
  struct RegionMarker {
    TBufferedFile& file;
    ~RegionMarker() {
      file.read_first_ = 0;
      file.read_count_ = 0;
    }
  } marker{*this};
  read_first_ = first;
  read_count_ = d + optional;

  GrowScratch(read_scratch_, static_cast<size_t>(length));
  const bool allow_short = (Exclusive || InTransaction()) && TableChanged();
  int64_t got = 0;
  {
    TEngineFileLock lock(*this);
    if (Seek(kSeekBegin, start) != start) RaiseTableError(QUIRAM_READERR);
    // The optional elements may lie past the end of the file (appended ones
    // not written yet): only the required ones must be there in full.
    got = Read(read_scratch_.data(), length, allow_short || optional > 0);
    if (got < required && !allow_short) RaiseFileError(QUIRAM_READERR);
  }
  ++disk_reads_;
  bytes_read_ += got;
  sequential_next_ = 0;

  // The bytes read cover the elements from `first` on, whichever the direction.
  const uint32_t covered = static_cast<uint32_t>(std::max<int64_t>(0, got) / element_size);
  for (uint32_t k = 0; k < covered; ++k) {
    const uint32_t i = first + k;
    const uint8_t* image = read_scratch_.data() + size_t{k} * element_size;
    TBuffer* cached = FindCached(i);
    if (k >= d) {
      // An optional element only takes free room or a clean buffer (it never
      // makes the cache write or grow); one already cached stays as it is,
      // and one that fails to load is left for whoever asks for it.
      if (cached != nullptr) {
        sequential_next_ = i + 1;
        continue;
      }
      std::unique_ptr<TBuffer> loaded = AcquireSpareBuffer(kind, i);
      if (loaded == nullptr) break;
      try {
        loaded->LoadImage(image);
      } catch (...) {
        Discard(std::move(loaded));
        break;
      }
      InsertCached(std::move(loaded));
    } else if (cached == nullptr) {
      std::unique_ptr<TBuffer> loaded = AcquireBuffer(kind, i);
      loaded->LoadImage(image);
      InsertCached(std::move(loaded));
    } else if (cached->pin_count_ == 0 && !cached->modified_) {
      try {
        cached->LoadImage(image);
      } catch (...) {
        // Its contents are no longer the element's: it leaves the cache.
        Discard(RemoveCached(cached));
        throw;
      }
    }
    if (direction != kDirectionBackward) sequential_next_ = i + 1;
  }
  return FindCached(n);
}

std::unique_ptr<TBuffer> TBufferedFile::AcquireSpareBuffer(int32_t kind, uint32_t i) {
  // Room that the cache gained by growing (inside a transaction) is not free
  // room here: it goes back at the next Trim.
  if (CachedCount() < std::min(cache_limit_, MaxBuffers())) {
    std::unique_ptr<TBuffer> buffer = pool_->Get(kind);
    buffer->SetNumber(i);
    return buffer;
  }
  TBuffer* victim = FindVictim();
  if (victim == nullptr) return nullptr;
  std::unique_ptr<TBuffer> buffer = RemoveCached(victim);
  buffer->SetNumber(i);
  buffer->Clear(kind);
  return buffer;
}

uint32_t TBufferedFile::SequentialWindowCap() {
  const uint32_t by_bytes = std::max<uint32_t>(1, kSequentialReadBytes / CheckedElementSize());
  // A kind that reads one element at a time (its buffers are prepared for
  // what the caller asks for, as index pages are for their index) keeps to it.
  return std::max<uint32_t>(
      1, std::min({by_bytes, cache_limit_ / 2, MaxBuffers() / 2, read_ahead_limit_}));
}

std::unique_ptr<TBuffer> TBufferedFile::AcquireBuffer(int32_t kind, uint32_t i) {
  if (CachedCount() < cache_limit_) {
    std::unique_ptr<TBuffer> buffer = pool_->Get(kind);
    buffer->SetNumber(i);
    return buffer;
  }
  TBuffer* victim = FindVictim();
  if (victim == nullptr && !InTransaction() && FlushModified()) victim = FindVictim();
  if (victim != nullptr) {
    std::unique_ptr<TBuffer> buffer = RemoveCached(victim);
    buffer->SetNumber(i);
    buffer->Clear(kind);
    return buffer;
  }
  // Everything is pinned, or modified inside a transaction: the cache grows.
  cache_limit_ += std::max<uint32_t>(1, GrowStep());
  std::unique_ptr<TBuffer> buffer = pool_->Get(kind);
  buffer->SetNumber(i);
  return buffer;
}

bool TBufferedFile::FlushModified() {
  flush_list_.clear();
  for (TBuffer* b = modified_head_; b != nullptr; b = b->state_next_) {
    if (b->pin_count_ == 0 && !InReadRegion(b->number_)) flush_list_.push_back(b);
  }
  if (flush_list_.empty()) return false;

  // The buffers written turn clean one by one; they change lists together
  // at the end, on every path, most recent first so that each finds its
  // place next to one already filed.
  struct DeferredFiling {
    TBufferedFile& file;
    ~DeferredFiling() {
      file.defer_filing_ = false;
      std::sort(file.flush_list_.begin(), file.flush_list_.end(),
                [](const TBuffer* a, const TBuffer* b) { return a->recency_ > b->recency_; });
      for (TBuffer* b : file.flush_list_) {
        const uint8_t wanted = b->modified_ ? kModifiedList : kCleanList;
        if (b->state_list_ == wanted) continue;
        file.UnfileState(b);
        file.FileByState(b);
      }
      file.flush_list_.clear();
    }
  } filing{*this};
  defer_filing_ = true;
  // Written in element order, as runs of consecutive elements.
  std::sort(flush_list_.begin(), flush_list_.end(),
            [](const TBuffer* a, const TBuffer* b) { return a->number_ < b->number_; });

  const uint32_t element_size = CheckedElementSize();
  const int64_t data_offset = DataOffset();
  size_t group_start = 0;
  while (group_start < flush_list_.size()) {
    // A group: whole runs of consecutive elements, up to kFlushGroupBytes
    // (at least one run). Its images are stored first and enciphered
    // together, then each run is written with one call.
    run_starts_.clear();
    size_t group_end = group_start;
    size_t bytes = 0;
    do {
      run_starts_.push_back(group_end);
      size_t run_last = group_end;
      while (run_last + 1 < flush_list_.size() &&
             flush_list_[run_last + 1]->number_ == flush_list_[run_last]->number_ + 1) {
        ++run_last;
      }
      bytes += (run_last - group_end + 1) * size_t{element_size};
      group_end = run_last + 1;
    } while (group_end < flush_list_.size() && bytes < kFlushGroupBytes);
    // The buffers before this one are on disk.
    size_t written_up_to = group_start;
    try {
      GrowScratch(write_scratch_, bytes);
      TEncipherRun encipher;
      for (size_t k = group_start; k < group_end; ++k) {
        flush_list_[k]->StoreImage(write_scratch_.data() + (k - group_start) * element_size);
      }
      encipher.Finish();
      for (size_t j = 0; j < run_starts_.size(); ++j) {
        const size_t first = run_starts_[j];
        const size_t end = j + 1 < run_starts_.size() ? run_starts_[j + 1] : group_end;
        const int64_t offset =
            data_offset + int64_t{flush_list_[first]->number_ - 1} * element_size;
        {
          TEngineFileLock lock(*this);
          if (Seek(kSeekBegin, offset) != offset) RaiseTableError(QUIRAM_WRITEERR);
          Write(write_scratch_.data() + (first - group_start) * element_size,
                static_cast<int64_t>((end - first) * element_size));
        }
        written_up_to = end;
        MarkTableChanged();
        ++disk_writes_;
      }
    } catch (...) {
      // Not written: those buffers stay modified so that their changes are
      // not lost.
      for (size_t k = written_up_to; k < group_end; ++k) flush_list_[k]->SetModified(true);
      throw;
    }
    group_start = group_end;
  }
  return true;
}

void TBufferedFile::DropAll() {
  sequential_next_ = 0;
  std::unordered_map<uint32_t, std::unique_ptr<TBuffer>> dropped = std::move(cached_);
  cached_.clear();
  most_recent_ = least_recent_ = nullptr;
  clean_front_ = clean_back_ = modified_head_ = nullptr;
  for (auto& [number, b] : dropped) {
    b->next_ = b->prev_ = nullptr;
    b->state_next_ = b->state_prev_ = nullptr;
    b->state_list_ = kNoList;
    b->cached_ = false;
    Discard(std::move(b));
  }
}

void TBufferedFile::Trim() {
  const uint32_t limit = MaxBuffers();
  while (CachedCount() > limit) {
    TBuffer* victim = FindVictim();
    if (victim == nullptr && !InTransaction() && FlushModified()) victim = FindVictim();
    if (victim == nullptr) break;
    Discard(RemoveCached(victim));
  }
  cache_limit_ = std::max(CachedCount(), limit);
}

// ---- Cache bookkeeping -----------------------------------------------------------

TBuffer* TBufferedFile::FindCached(uint32_t n) const {
  const auto it = cached_.find(n);
  return it == cached_.end() ? nullptr : it->second.get();
}

bool TBufferedFile::IsCached(uint32_t n) const {
  return FindCached(n) != nullptr;
}

TBuffer* TBufferedFile::InsertCached(std::unique_ptr<TBuffer> buffer) {
  TBuffer* raw = buffer.get();
  // Callers make room for the number first; a buffer still under it would be
  // lost to the cache, so it leaves properly.
  if (TBuffer* stale = FindCached(raw->number_)) Discard(RemoveCached(stale));
  cached_.emplace(raw->number_, std::move(buffer));
  raw->cached_ = true;
  LinkFront(raw);
  FileByState(raw);
  return raw;
}

std::unique_ptr<TBuffer> TBufferedFile::RemoveCached(TBuffer* buffer) {
  auto it = cached_.find(buffer->number_);
  if (it == cached_.end() || it->second.get() != buffer) {
    // Its number changed while cached: found by address.
    it = std::find_if(cached_.begin(), cached_.end(),
                      [buffer](const auto& entry) { return entry.second.get() == buffer; });
  }
  std::unique_ptr<TBuffer> removed = std::move(it->second);
  cached_.erase(it);
  UnfileState(buffer);
  Unlink(buffer);
  buffer->cached_ = false;
  return removed;
}

TBuffer* TBufferedFile::FindVictim() {
  for (TBuffer* b = clean_back_; b != nullptr; b = b->state_prev_) {
    if (b->pin_count_ == 0 && !InReadRegion(b->number_)) return b;
  }
  return nullptr;
}

void TBufferedFile::FileByState(TBuffer* buffer) {
  if (buffer->modified_) {
    buffer->state_prev_ = nullptr;
    buffer->state_next_ = modified_head_;
    if (modified_head_ != nullptr) modified_head_->state_prev_ = buffer;
    modified_head_ = buffer;
    buffer->state_list_ = kModifiedList;
    return;
  }
  // The nearest more recent clean buffer; the ones passed are modified.
  TBuffer* newer = buffer->prev_;
  while (newer != nullptr && newer->state_list_ != kCleanList) newer = newer->prev_;
  TBuffer* older = newer != nullptr ? newer->state_next_ : clean_front_;
  buffer->state_prev_ = newer;
  buffer->state_next_ = older;
  if (newer != nullptr) {
    newer->state_next_ = buffer;
  } else {
    clean_front_ = buffer;
  }
  if (older != nullptr) {
    older->state_prev_ = buffer;
  } else {
    clean_back_ = buffer;
  }
  buffer->state_list_ = kCleanList;
}

void TBufferedFile::UnfileState(TBuffer* buffer) {
  if (buffer->state_list_ == kNoList) return;
  TBuffer*& head = buffer->state_list_ == kCleanList ? clean_front_ : modified_head_;
  if (buffer->state_prev_ != nullptr) {
    buffer->state_prev_->state_next_ = buffer->state_next_;
  } else {
    head = buffer->state_next_;
  }
  if (buffer->state_next_ != nullptr) {
    buffer->state_next_->state_prev_ = buffer->state_prev_;
  } else if (buffer->state_list_ == kCleanList) {
    clean_back_ = buffer->state_prev_;
  }
  buffer->state_next_ = buffer->state_prev_ = nullptr;
  buffer->state_list_ = kNoList;
}

void TBufferedFile::BufferStateChanged(TBuffer& buffer) {
  if (defer_filing_) return;
  UnfileState(&buffer);
  FileByState(&buffer);
}

void TBufferedFile::Discard(std::unique_ptr<TBuffer> buffer) {
  if (buffer->pin_count_ > 0) {
    released_later_.push_back(std::move(buffer));
  } else {
    pool_->Put(std::move(buffer));
  }
}

void TBufferedFile::LinkFront(TBuffer* buffer) {
  buffer->recency_ = ++recency_clock_;
  buffer->prev_ = nullptr;
  buffer->next_ = most_recent_;
  if (most_recent_ != nullptr) most_recent_->prev_ = buffer;
  most_recent_ = buffer;
  if (least_recent_ == nullptr) least_recent_ = buffer;
}

void TBufferedFile::Unlink(TBuffer* buffer) {
  if (buffer->prev_ != nullptr) {
    buffer->prev_->next_ = buffer->next_;
  } else if (most_recent_ == buffer) {
    most_recent_ = buffer->next_;
  }
  if (buffer->next_ != nullptr) {
    buffer->next_->prev_ = buffer->prev_;
  } else if (least_recent_ == buffer) {
    least_recent_ = buffer->prev_;
  }
  buffer->next_ = buffer->prev_ = nullptr;
}

void TBufferedFile::MoveToFront(TBuffer* buffer) {
  if (most_recent_ == buffer) return;
  Unlink(buffer);
  LinkFront(buffer);
  if (buffer->state_list_ == kCleanList && clean_front_ != buffer) {
    UnfileState(buffer);
    FileByState(buffer);  // no buffer is ahead of it now: the clean list's front
  }
}

void TBufferedFile::GrowScratch(std::vector<uint8_t>& scratch, size_t size) {
  if (scratch.size() >= size) return;
  scratch.resize((size + kScratchStep - 1) / kScratchStep * kScratchStep);
}

std::string TBufferedFile::CheckCacheInvariants() const {
  for (const auto& [number, buffer] : cached_) {
    const TBuffer& b = *buffer;
    if (&b.Owner() != this) return "a cached buffer belongs to another file";
    if (!b.cached_) return "a cached buffer is not marked cached";
    if (b.number_ != number) return "a cached buffer is filed under another number";
  }
  if (cached_.size() > cache_limit_) return "the cache holds more buffers than its limit";
  size_t linked = 0;
  const TBuffer* previous = nullptr;
  for (const TBuffer* b = most_recent_; b != nullptr; b = b->next_) {
    if (b->prev_ != previous) return "the recency list has a broken back link";
    if (!b->cached_) return "the recency list holds a buffer that is not cached";
    if (++linked > cached_.size()) return "the recency list is longer than the cache";
    previous = b;
  }
  if (previous != least_recent_) return "the recency list ends elsewhere than its tail";
  if (linked != cached_.size()) return "the recency list is shorter than the cache";
  for (const TBuffer* b = most_recent_; b != nullptr && b->next_ != nullptr; b = b->next_) {
    if (b->recency_ <= b->next_->recency_) return "the recency list is out of recency order";
  }
  // The clean list: the clean buffers, in the recency list's order.
  size_t clean = 0;
  previous = nullptr;
  for (const TBuffer* b = clean_front_; b != nullptr; b = b->state_next_) {
    if (b->state_prev_ != previous) return "the clean list has a broken back link";
    if (!b->cached_ || b->state_list_ != kCleanList) return "the clean list holds a stranger";
    if (b->modified_) return "the clean list holds a modified buffer";
    if (previous != nullptr && previous->recency_ <= b->recency_)
      return "the clean list is out of recency order";
    if (++clean > cached_.size()) return "the clean list is longer than the cache";
    previous = b;
  }
  if (previous != clean_back_) return "the clean list ends elsewhere than its tail";
  size_t modified = 0;
  previous = nullptr;
  for (const TBuffer* b = modified_head_; b != nullptr; b = b->state_next_) {
    if (b->state_prev_ != previous) return "the modified list has a broken back link";
    if (!b->cached_ || b->state_list_ != kModifiedList)
      return "the modified list holds a stranger";
    if (!b->modified_) return "the modified list holds a clean buffer";
    if (++modified > cached_.size()) return "the modified list is longer than the cache";
    previous = b;
  }
  if (clean + modified != cached_.size()) return "a cached buffer is on no state list";
  for (const auto& b : released_later_) {
    if (b->cached_ || b->pin_count_ == 0) return "a dropped buffer waits without a pin";
  }
  return {};
}

}  // namespace quiram
