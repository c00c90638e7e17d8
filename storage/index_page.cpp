/*
 * Converts one index-file page between its stored image and an in-memory form in which every entry
 * is expanded to a fixed slot holding the key, pointer, subtree count and two compression counts.
 * Loading deciphers the image when the file has a cipher, then Decode checks the image and expands
 * the entries, rebuilding each compressed leaf key from the bytes of the entry before it; storing
 * runs Encode and then enciphers. Inserts, deletes, replacements and moves between pages edit the
 * expanded slots and keep each entry's prefix and trailing counts and the page's compressed length
 * current, because an entry's prefix count depends on the entry before it. Overflows compares that
 * length, or the entry count, with the page's room, so the tree can split a page before it is
 * stored. Pages that are unbound, hold full-text data or fail to decode keep their payload bytes
 * verbatim in raw_.
 */
#include "storage/index_page.h"

#include <algorithm>
#include <cstring>

#include "engine/data_engine.h"
#include "storage/index_file.h"
#include "support/coding.h"

namespace quiram {

namespace {

// Offsets inside an expanded entry, after the key.
inline size_t PointerAt(size_t k) {
  return k;
}
// With PointerAt these give the slot layout after the k key bytes: pointer at k, subtree count at
// k + 4, prefix count at k + 8 and trailing count at k + 9, which makes the k + 10 of
// ExpandedEntrySize; for k = 12 the pointer sits at byte 12 and the trailing count at byte 21.
inline size_t CountAt(size_t k) {
  return k + 4;
}
inline size_t PrefixAt(size_t k) {
  return k + 8;
}
inline size_t TrailingAt(size_t k) {
  return k + 9;
}

// Expanded slots hold pointers and counts in host byte order through memcpy, which needs no
// alignment; only Encode and Decode convert them to and from the little-endian stored form.
uint32_t LoadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void StoreU32(uint8_t* p, uint32_t v) {
  std::memcpy(p, &v, 4);
}

// Zero bytes at the end of key[from..to-1], counting back from to - 1.
size_t TrailingZeros(const uint8_t* key, size_t from, size_t to, size_t limit) {
  size_t n = 0;
  // The count stops at `from`, so it never takes bytes already dropped as a shared prefix, and at
  // `limit`; for example key 41 00 00 with from 0 and a large limit gives 2.
  while (to > from && n < limit && key[to - 1] == 0) {
    --to;
    ++n;
  }
  return n;
}

}  // namespace

TPage::TPage(TBufferedFile& file) : TBuffer(file) {}
TPage::~TPage() = default;

// ---- TBuffer ------------------------------------------------------------------

void TPage::Assign(const TBuffer& other) {
  TBuffer::Assign(other);
  // A plain TBuffer source carries only the base state, so page fields are copied only when the
  // source is itself a page.
  const TPage* page = dynamic_cast<const TPage*>(&other);
  if (page == nullptr) return;
  slot_ = page->slot_;
  format_ = page->format_;
  damaged_ = page->damaged_;
  keys_checked_ = page->keys_checked_;
  type_ = page->type_;
  count_ = page->count_;
  prev_ = page->prev_;
  next_ = page->next_;
  compressed_length_ = page->compressed_length_;
  entries_ = page->entries_;
  raw_ = page->raw_;
}

void TPage::Modify(const uint8_t* source) {
  // A bad image still replaces the page, as a damaged page with its bytes kept raw, instead of
  // failing the call; the page counts as changed either way.
  damaged_ = !Decode(source);
  Touch();
}

void TPage::CopyOut(uint8_t* target) const {
  Encode(target);
}

void TPage::Clear(int32_t kind) {
  TBuffer::Clear(kind);
  auto* file = dynamic_cast<TIndexFile*>(&Owner());
  // Only a slot number inside the index's range takes that slot's format; any other kind, or an
  // owner that is not an index file, leaves the page unbound with just its page size, so its bytes
  // are kept raw.
  if (file != nullptr && kind >= 0 && kind < kIndexSlotCount) {
    Bind(kind, file->PageFormatOf(kind));
  } else {
    TPageFormat format;
    format.PageSize = DataSize();
    Bind(kUnboundPageSlot, format);
  }
  // Bind marks the page modified, so a freshly cleared page is set back to unmodified afterwards.
  SetModified(false);
}

void TPage::LoadImage(const uint8_t* image) {
  auto* file = dynamic_cast<TIndexFile*>(&Owner());
  if (file == nullptr || file->CipherContext() == nullptr) {
    // Decoding only reads the image: a plain page needs no copy of it.
    damaged_ = !Decode(image);
  } else {
    // The image belongs to the file's read; it is deciphered in a copy that
    // each thread keeps for the next page, so a page read costs no allocation.
    thread_local std::vector<uint8_t> plain;
    const size_t size = DataSize();
    // Deciphering works in place, so the image is copied first; the thread-local vector keeps its
    // capacity and reallocates only for a larger page size.
    plain.assign(image, image + size);
    Engine().DecryptBuffer(file->CipherContext(), plain.data(), size);
    damaged_ = !Decode(plain.data());
  }
  SetModified(false);
}

void TPage::StoreImage(uint8_t* image) {
  Encode(image);
  auto* file = dynamic_cast<TIndexFile*>(&Owner());
  // The image is enciphered in place after encoding, over the whole page size with the header
  // included.
  if (file != nullptr && file->CipherContext() != nullptr)
    Engine().EncryptBuffer(file->CipherContext(), image, DataSize());
  SetModified(false);
}

bool TPage::SameAs(const TBuffer& other) const {
  // Compared as their images, over this page's size, as TBuffer does.
  if (other.DataSize() < DataSize()) return false;
  // A smaller other page cannot match over this page's size; a larger one is compared only over
  // its first DataSize() bytes.
  std::vector<uint8_t> a(DataSize()), b(other.DataSize());
  CopyOut(a.data());
  other.CopyOut(b.data());
  return std::equal(a.begin(), a.end(), b.begin());
}

bool TPage::SameData(const uint8_t* bytes) const {
  std::vector<uint8_t> a(DataSize());
  CopyOut(a.data());
  return std::memcmp(a.data(), bytes, a.size()) == 0;
}

// ---- Binding and header -----------------------------------------------------------

void TPage::Bind(int slot, const TPageFormat& format) {
  slot_ = slot;
  format_ = format;
  // A format without a page size takes the buffer's own size, so Usable() and Decode's size check
  // have a real value to work with.
  if (format_.PageSize == 0) format_.PageSize = DataSize();
  damaged_ = false;
  keys_checked_ = false;
  type_ = 0;
  count_ = 0;
  prev_ = 0;
  next_ = 0;
  compressed_length_ = 0;
  entries_.clear();
  raw_.clear();
  Touch();
}

void TPage::Rebind(int slot, const TPageFormat& format) {
  const bool modified = Modified();
  std::vector<uint8_t> image(DataSize());
  // The image is encoded under the old binding before slot_ and format_ change, since encoding
  // needs the old key size and compression.
  Encode(image.data());
  slot_ = slot;
  format_ = format;
  if (format_.PageSize == 0) format_.PageSize = DataSize();
  // Decode leaves the modified flag alone; SetModified then restores the state saved before
  // encoding.
  damaged_ = !Decode(image.data());
  SetModified(modified);
}

void TPage::SetType(uint8_t type) {
  if (type_ == type) return;
  type_ = type;
  // Only compressed leaves keep a compressed length.
  RecomputeCompression();
  Touch();
}

void TPage::SetPrev(uint32_t page) {
  if (prev_ == page) return;
  prev_ = page;
  Touch();
}

void TPage::SetNext(uint32_t page) {
  if (next_ == page) return;
  next_ = page;
  Touch();
}

void TPage::MakeFree(uint32_t next_free) {
  count_ = 0;
  entries_.clear();
  raw_.clear();
  damaged_ = false;
  compressed_length_ = 0;
  next_ = next_free;
  Touch();
}

void TPage::SetTextData(const uint8_t* bytes, size_t length) {
  type_ = ptTextData;
  count_ = 0;
  entries_.clear();
  damaged_ = false;
  compressed_length_ = 0;
  raw_.assign(Usable(), 0);
  std::memcpy(raw_.data(), bytes, std::min<size_t>(length, raw_.size()));
  Touch();
}

// ---- Entries ----------------------------------------------------------------------

uint32_t TPage::Pointer(int pos) const {
  return LoadU32(Entry(pos) + PointerAt(format_.KeySize));
}

uint32_t TPage::SubtreeCount(int pos) const {
  if (!IsNode() || format_.NoCounts) return 0;
  return LoadU32(Entry(pos) + CountAt(format_.KeySize));
}

void TPage::SetSubtreeCount(int pos, uint32_t count) {
  if (!IsNode() || format_.NoCounts) return;
  StoreU32(Entry(pos) + CountAt(format_.KeySize), count);
  Touch();
}

void TPage::AddToSubtreeCount(int pos, int32_t delta) {
  // Negative deltas rely on unsigned wraparound: a count of 5 with delta -2 adds 0xFFFFFFFE and
  // gives 3 modulo 2^32.
  SetSubtreeCount(pos, SubtreeCount(pos) + static_cast<uint32_t>(delta));
}

size_t TPage::SizeFor(uint8_t p, uint8_t t) const {
  const size_t k = format_.KeySize;
  switch (format_.Compression) {
    case icNone:
      return k + 4;
    case icDuplicateByte:
      // A stored leaf entry is its count byte or bytes, the kept key bytes and a 4-byte pointer:
      // icDuplicateByte with k = 10 and p = 3 gives 1 + 7 + 4 = 12, and icFull needs two count
      // bytes, hence the + 6.
      return k - p + 5;
    case icTrailingByte:
      return k - t + 5;
    case icFull:
      return k - p - t + 6;
  }
  return k + 4;
}

size_t TPage::StoredSize(int pos) const {
  if (IsNode()) return NodeEntrySize(format_.KeySize, format_.NoCounts);
  if (format_.Compression == icNone) return PlainLeafEntrySize(format_.KeySize);
  return SizeFor(PrefixCount(pos), TrailingCount(pos));
}

size_t TPage::Measure(int pos) {
  uint8_t* e = Entry(pos);
  const size_t k = format_.KeySize;
  size_t p = 0, t = 0;
  const TIndexCompression c = format_.Compression;
  if (c == icDuplicateByte || c == icFull) {
    // The first entry has no predecessor on the page, so its prefix count is 0 and its key is
    // stored from the start.
    if (pos > 1) {
      const uint8_t* prev = Entry(pos - 1);
      const size_t limit = std::min<size_t>(k, kMaxCompressionCount);
      while (p < limit && prev[p] == e[p]) ++p;
    }
  }
  if (c == icTrailingByte || c == icFull) {
    // Under icFull, trailing zeros are counted only after the prefix, so the two counts never
    // overlap: with k = 10, p = 2 and bytes 3..9 zero, t = 7 if the cap allows, and the stored
    // size is 10 - 2 - 7 + 6 = 7.
    const size_t from = c == icFull ? p : 0;
    // For a non-unique index, zeros are counted only before the 4-byte record-ID suffix, and only
    // when at least one key byte comes before that suffix.
    if (format_.Unique) {
      t = TrailingZeros(e, from, k, kMaxCompressionCount);
    } else if (k >= from + 5) {
      // The record-ID suffix is always stored whole.
      t = TrailingZeros(e, from, k - 4, kMaxCompressionCount);
    }
  }
  // The counts are kept in the slot so that StoredSize can later give the size of this measurement
  // without comparing keys again.
  e[PrefixAt(k)] = static_cast<uint8_t>(p);
  e[TrailingAt(k)] = static_cast<uint8_t>(t);
  return SizeFor(static_cast<uint8_t>(p), static_cast<uint8_t>(t));
}

void TPage::Remeasure(int pos) {
  // Positions past the end, such as pos + 1 after inserting the last entry, and pages other than
  // compressed leaves are ignored, so callers can remeasure a successor without checking first.
  if (pos < 1 || pos > count_ || !CompressedLeaf()) return;
  // The old stored size must be read before Measure overwrites the counts it is based on.
  compressed_length_ -= StoredSize(pos);
  compressed_length_ += Measure(pos);
}

void TPage::RecomputeCompression() {
  compressed_length_ = 0;
  if (!CompressedLeaf()) return;
  for (int pos = 1; pos <= count_; ++pos) compressed_length_ += Measure(pos);
}

void TPage::InsertEntry(int after, const uint8_t* key, uint32_t pointer, uint32_t count) {
  const size_t es = ExpandedEntrySize();
  const size_t k = format_.KeySize;
  // The entry is made in place, in a zeroed gap.
  const size_t at = static_cast<size_t>(after) * es;
  // The gap at byte after × es keeps the entries contiguous; for example after = 2 with es = 22
  // opens it at byte 44, and the new entry becomes position 3.
  entries_.insert(entries_.begin() + static_cast<ptrdiff_t>(at), es, uint8_t{0});
  uint8_t* entry = entries_.data() + at;
  std::memcpy(entry, key, k);
  StoreU32(entry + PointerAt(k), pointer);
  StoreU32(entry + CountAt(k), IsNode() && !format_.NoCounts ? count : 0);
  // count_ grows before measuring so that Remeasure(pos + 1) accepts the successor that was
  // shifted along.
  ++count_;
  const int pos = after + 1;
  if (CompressedLeaf()) {
    compressed_length_ += Measure(pos);
    // The entry now at pos + 1 has a new predecessor, so its prefix count and stored size can
    // change.
    Remeasure(pos + 1);
  }
  Touch();
}

void TPage::DeleteEntry(int pos) {
  const size_t es = ExpandedEntrySize();
  // The stored size is subtracted while the entry's counts are still there to read.
  if (CompressedLeaf()) compressed_length_ -= StoredSize(pos);
  entries_.erase(entries_.begin() + static_cast<ptrdiff_t>((pos - 1) * es),
                 entries_.begin() + static_cast<ptrdiff_t>(pos * es));
  --count_;
  Remeasure(pos);  // the following entry now follows another one
  Touch();
}

void TPage::ReplaceKey(int pos, const uint8_t* key) {
  if (CompressedLeaf()) compressed_length_ -= StoredSize(pos);
  std::memcpy(Entry(pos), key, format_.KeySize);
  if (CompressedLeaf()) compressed_length_ += Measure(pos);
  // On a compressed leaf the next entry's prefix count depends on the new key; on other pages
  // Remeasure does nothing.
  Remeasure(pos + 1);
  Touch();
}

void TPage::MoveTailTo(TPage& target, int from) {
  const size_t es = ExpandedEntrySize();
  const int n = count_ - from + 1;
  if (n <= 0) return;
  target.entries_.insert(target.entries_.end(),
                         entries_.begin() + static_cast<ptrdiff_t>((from - 1) * es),
                         entries_.end());
  target.count_ += n;
  entries_.resize(static_cast<size_t>(from - 1) * es);
  count_ = from - 1;
  // Both pages get their counts rebuilt: the first entry of a page loses its prefix, and counts
  // measured against a neighbour on the other page no longer hold.
  RecomputeCompression();
  target.RecomputeCompression();
  Touch();
  target.Touch();
}

void TPage::TakeAllFrom(TPage& source, bool append) {
  auto at = append ? entries_.end() : entries_.begin();
  entries_.insert(at, source.entries_.begin(), source.entries_.end());
  count_ += source.count_;
  source.entries_.clear();
  source.count_ = 0;
  RecomputeCompression();
  source.RecomputeCompression();
  Touch();
  source.Touch();
}

void TPage::TakeEntriesFrom(TPage& source, int n, bool from_front) {
  if (n <= 0) return;
  const size_t es = ExpandedEntrySize();
  const size_t bytes = static_cast<size_t>(n) * es;
  if (from_front) {
    entries_.insert(entries_.end(), source.entries_.begin(),
                    source.entries_.begin() + static_cast<ptrdiff_t>(bytes));
    source.entries_.erase(source.entries_.begin(),
                          source.entries_.begin() + static_cast<ptrdiff_t>(bytes));
  } else {
    // Without from_front the last n entries of source go, in order, before this page's first
    // entry; n = 2 from a source of 5 moves its entries 4 and 5 to positions 1 and 2 here.
    const auto tail = source.entries_.end() - static_cast<ptrdiff_t>(bytes);
    entries_.insert(entries_.begin(), tail, source.entries_.end());
    source.entries_.erase(tail, source.entries_.end());
  }
  count_ += n;
  source.count_ -= n;
  RecomputeCompression();
  source.RecomputeCompression();
  Touch();
  source.Touch();
}

uint64_t TPage::Total() const {
  // A leaf's total is its own entry count; a node's is the sum of its entries' subtree counts,
  // which is 0 for a no-counts index.
  if (!IsNode()) return static_cast<uint64_t>(count_);
  uint64_t sum = 0;
  for (int pos = 1; pos <= count_; ++pos) sum += SubtreeCount(pos);
  return sum;
}

uint64_t TPage::CountBefore(int pos) const {
  // On a leaf, positions 0 and 1 have nothing before them, and position 3 has 2 entries before it.
  if (!IsNode()) return pos > 0 ? static_cast<uint64_t>(pos - 1) : 0;
  uint64_t sum = 0;
  for (int i = 1; i < pos && i <= count_; ++i) sum += SubtreeCount(i);
  return sum;
}

int TPage::Capacity() const {
  const uint32_t usable = Usable();
  if (IsNode()) return static_cast<int>(usable / NodeEntrySize(format_.KeySize, format_.NoCounts));
  if (format_.Compression == icNone)
    return static_cast<int>(usable / PlainLeafEntrySize(format_.KeySize));
  // A compressed leaf is bounded by its stored length; an entry takes at
  // least 5 bytes.
  return static_cast<int>(usable / 5);
}

bool TPage::Overflows() const {
  // For a compressed leaf the count-based capacity is only a coarse bound, so overflow is judged
  // by the measured stored length instead.
  if (CompressedLeaf()) return compressed_length_ > Usable();
  return count_ > Capacity();
}

// ---- Image coding -----------------------------------------------------------------

void TPage::Encode(uint8_t* image) const {
  const size_t size = DataSize();
  // Zeroing first makes the unused payload bytes of the image zero.
  std::memset(image, 0, size);
  image[kPageOffsetType] = type_;
  EncodeFixed16LE(image + kPageOffsetCount, static_cast<uint16_t>(count_));
  EncodeFixed32LE(image + kPageOffsetPrev, prev_);
  EncodeFixed32LE(image + kPageOffsetNext, next_);
  EncodeFixed16LE(image + kPageOffsetCompressedLength,
                  CompressedLeaf() ? static_cast<uint16_t>(compressed_length_) : 0);
  uint8_t* out = image + kPageHeaderSize;
  const uint8_t* end = image + size;
  // Pages that are unbound, damaged, text data or of an unknown type have no entries to encode, so
  // the payload bytes kept when they were loaded or set are written back.
  if (!Bound() || damaged_ || type_ == ptTextData || type_ > ptRootLeaf) {
    std::memcpy(out, raw_.data(), std::min<size_t>(raw_.size(), end - out));
    return;
  }
  const size_t k = format_.KeySize;
  for (int pos = 1; pos <= count_; ++pos) {
    const uint8_t* e = Entry(pos);
    const size_t need = StoredSize(pos);
    if (out + need > end) break;  // an overflowing page is split before it is stored
    if (IsNode()) {
      std::memcpy(out, e, k);
      // Node entries store the whole key, then the pointer and, unless the index has no counts,
      // the subtree count as little-endian at their stored offsets.
      EncodeFixed32LE(out + StoredPointerAt(k), LoadU32(e + PointerAt(k)));
      if (!format_.NoCounts) EncodeFixed32LE(out + StoredCountAt(k), LoadU32(e + CountAt(k)));
      out += need;
      continue;
    }
    const uint8_t p = e[PrefixAt(k)], t = e[TrailingAt(k)];
    switch (format_.Compression) {
      case icNone:
        std::memcpy(out, e, k);
        out += k;
        break;
      case icDuplicateByte:
        *out++ = p;
        std::memcpy(out, e + p, k - p);
        out += k - p;
        break;
      case icTrailingByte:
      case icFull: {
        const size_t from = format_.Compression == icFull ? p : 0;
        if (format_.Compression == icFull) *out++ = p;
        *out++ = t;
        // For a unique index, or when no trailing zeros were dropped, the kept bytes form one run;
        // otherwise the dropped zeros sit just before the record-ID suffix, which is written
        // separately.
        if (format_.Unique || t == 0) {
          std::memcpy(out, e + from, k - from - t);
          out += k - from - t;
        } else {
          // For example, k = 12, non-unique, from 0 and t = 3 store key bytes 0..4 and then the 4
          // suffix bytes, dropping bytes 5..7.
          const size_t head = k - 4 - from - t;
          std::memcpy(out, e + from, head);
          std::memcpy(out + head, e + k - 4, 4);
          out += head + 4;
        }
        break;
      }
    }
    // Each leaf entry ends with its pointer as 4 bytes little-endian.
    EncodeFixed32LE(out, LoadU32(e + PointerAt(k)));
    out += 4;
  }
}

bool TPage::Decode(const uint8_t* image) {
  const size_t size = DataSize();
  // A freshly loaded page must be checked again by the tree before its key order is trusted.
  keys_checked_ = false;
  type_ = image[kPageOffsetType];
  count_ = DecodeFixed16LE(image + kPageOffsetCount);
  prev_ = DecodeFixed32LE(image + kPageOffsetPrev);
  next_ = DecodeFixed32LE(image + kPageOffsetNext);
  compressed_length_ = 0;
  entries_.clear();
  raw_.clear();
  const uint8_t* in = image + kPageHeaderSize;
  const uint8_t* end = image + size;
  auto keep_raw = [&] {
    raw_.assign(image + kPageHeaderSize, end);
    entries_.clear();
  };
  // An unbound page or a full-text data page is not parsed: its payload is kept verbatim and the
  // load counts as good.
  if (!Bound() || type_ == ptTextData) {
    keep_raw();
    return true;
  }
  // An unknown type, or an image whose size differs from the slot's page size, cannot be parsed
  // with this format, so the page is kept raw as damaged.
  if (type_ > ptRootLeaf || format_.PageSize != size) {
    keep_raw();
    return false;
  }
  const size_t k = format_.KeySize;
  const size_t es = ExpandedEntrySize();
  // The slots are zero-filled so that the trailing zeros dropped when storing come back without
  // being written.
  entries_.assign(static_cast<size_t>(count_) * es, 0);
  auto fail = [&] {
    keep_raw();
    return false;
  };
  for (int pos = 1; pos <= count_; ++pos) {
    uint8_t* e = Entry(pos);
    const size_t left = static_cast<size_t>(end - in);
    // Node entries and uncompressed leaf entries have a fixed stored size, which is checked
    // against what is left of the page before copying.
    if (IsNode() || format_.Compression == icNone) {
      const size_t need = IsNode() ? NodeEntrySize(k, format_.NoCounts) : PlainLeafEntrySize(k);
      if (need > left) return fail();
      std::memcpy(e, in, k);
      StoreU32(e + PointerAt(k), DecodeFixed32LE(in + StoredPointerAt(k)));
      if (IsNode() && !format_.NoCounts)
        StoreU32(e + CountAt(k), DecodeFixed32LE(in + StoredCountAt(k)));
      in += need;
      continue;
    }
    // Compressed leaf entry: counts first, then the kept key bytes.
    const TIndexCompression c = format_.Compression;
    const size_t count_bytes = c == icFull ? 2 : 1;
    if (left < count_bytes) return fail();
    size_t p = 0, t = 0;
    // The first entry's prefix byte is read past but ignored, since that entry has no predecessor
    // to share bytes with.
    if (c == icDuplicateByte || c == icFull) p = pos == 1 ? 0 : in[0];
    if (c == icTrailingByte) t = in[0];
    if (c == icFull) t = in[1];
    in += count_bytes;
    // The counts must leave a non-negative number of kept bytes; for example k = 10 with p = 4
    // allows t up to 6.
    if (p > k || t > k - p) return fail();
    // For a non-unique index a trailing run must end before the 4-byte suffix, so t may be at most
    // k - 4 - p, with at least 5 bytes after the prefix.
    if (!format_.Unique && t > 0 && (k - p < 5 || t > k - 4 - p)) return fail();
    const size_t kept = k - p - t;
    if (kept + 4 > static_cast<size_t>(end - in)) return fail();
    // The prefix is copied from the previous entry, which is already expanded; this is why entries
    // are decoded strictly in order.
    if (p > 0) std::memcpy(e, Entry(pos - 1), p);
    if (format_.Unique || t == 0) {
      std::memcpy(e + p, in, kept);
    } else {
      // Decoding mirrors Encode: with k = 12, t = 3 and kept = 9, the first 5 bytes go to 0..4,
      // bytes 5..7 stay zero and the last 4 go to the suffix at 8..11.
      const size_t head = kept - 4;
      std::memcpy(e + p, in, head);
      std::memcpy(e + k - 4, in + head, 4);
    }
    in += kept;
    StoreU32(e + PointerAt(k), DecodeFixed32LE(in));
    in += 4;
  }
  // The counts and the compressed length are recomputed from the expanded keys; the stored counts
  // are not kept and the header's length field is never read.
  RecomputeCompression();
  return true;
}

}  // namespace quiram
