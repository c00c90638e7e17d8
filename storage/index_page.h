// TPage: one cached page of an index file (the index file's kind of
// TBuffer). In memory a page holds its header fields and its entries
// expanded to fixed-size slots, so that searches never decompress; leaf
// compression happens only when the page is stored, and is undone when it
// is loaded (layout and compression rules in index_file_format.h).
//
// A page is bound to one index slot: the slot's descriptor fixes the key
// size, the unique flag (which decides how trailing zeros of a key are
// dropped), the compression and whether node entries carry subtree counts.
// The cache binds a page when it hands it out (the `kind` of GetElement is
// the slot number); a page not bound to an index (slot 128 or 255) and a
// full-text data page (type 4) keep their bytes as they are.
//
// A stored image that cannot be a page of its index (unknown type, entries
// running past the page, counts that do not expand to a key) loads as a
// damaged page: its header fields are kept, it has no entries, and Damaged()
// tells the tree code to raise the index-corrupt error. Loading never
// throws, so a bad page never leaves the cache half-filled.
//
// Positions of entries count from 1. Every change marks the page modified.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/buffer.h"
#include "storage/index_file_format.h"

namespace quiram {

class TBufferedFile;

// What a page takes from its index's descriptor (and the table).
struct TPageFormat {
  uint32_t PageSize = 0;
  uint32_t KeySize = 0;
  bool Unique = true;
  bool NoCounts = false;
  TIndexCompression Compression = icNone;
};

class TPage : public TBuffer {
 public:
  explicit TPage(TBufferedFile& file);
  ~TPage() override;

  // ---- TBuffer ---------------------------------------------------------------
  // Copies the whole page: binding, header, entries and modified state.
  void Assign(const TBuffer& other) override;
  // Takes an unenciphered page image and marks the page modified.
  void Modify(const uint8_t* source) override;
  // Writes the unenciphered page image.
  void CopyOut(uint8_t* target) const override;
  // Binds the page to slot `kind` of its index file, empty, header all zero.
  void Clear(int32_t kind) override;
  // Deciphers (when the table is encrypted) and expands a stored image.
  void LoadImage(const uint8_t* image) override;
  // Compresses the entries into a stored image and enciphers it.
  void StoreImage(uint8_t* image) override;
  bool SameAs(const TBuffer& other) const override;
  bool SameData(const uint8_t* bytes) const override;

  // ---- Binding ---------------------------------------------------------------
  // Binds to `slot` with `format`; header fields and entries are reset.
  void Bind(int slot, const TPageFormat& format);
  // Reads the page's current image anew under another binding, as a read
  // from disk for that slot would; the modified state is kept.
  void Rebind(int slot, const TPageFormat& format);
  int Slot() const { return slot_; }
  const TPageFormat& Format() const { return format_; }
  bool Bound() const { return slot_ >= 0 && slot_ < kIndexSlotCount; }
  bool Damaged() const { return damaged_; }
  // Whether the tree has seen that the entries ascend in its key order
  // (which the page itself does not know); a page read or bound anew has not
  // been checked yet.
  bool KeysChecked() const { return keys_checked_; }
  void SetKeysChecked() const { keys_checked_ = true; }
  // Expanded entry size: key, pointer, count, prefix and trailing counts.
  size_t ExpandedEntrySize() const { return format_.KeySize + 10; }

  // ---- Header ----------------------------------------------------------------
  uint8_t Type() const { return type_; }
  void SetType(uint8_t type);
  int Count() const { return count_; }
  uint32_t Prev() const { return prev_; }
  void SetPrev(uint32_t page);
  uint32_t Next() const { return next_; }
  void SetNext(uint32_t page);
  // Total stored size of the entries of a compressed leaf page; else 0.
  uint16_t CompressedLength() const { return static_cast<uint16_t>(compressed_length_); }
  bool IsLeaf() const { return type_ == ptLeaf || type_ == ptRootLeaf; }
  bool IsNode() const { return type_ == ptRootNode || type_ == ptNode; }
  bool IsRoot() const { return type_ == ptRootNode || type_ == ptRootLeaf; }
  // A leaf whose stored entries are compressed.
  bool CompressedLeaf() const { return IsLeaf() && format_.Compression != icNone; }
  // Makes the page a free page: no entries, next = the old list head.
  void MakeFree(uint32_t next_free);
  // The payload of a full-text data page (type 4), kept byte for byte.
  const std::vector<uint8_t>& TextData() const { return raw_; }
  // Makes the page a full-text data page holding `length` payload bytes
  // (zero-filled to the page's payload size).
  void SetTextData(const uint8_t* bytes, size_t length);

  // ---- Entries -----------------------------------------------------------------
  const uint8_t* Key(int pos) const { return Entry(pos); }
  uint32_t Pointer(int pos) const;
  // Subtree key count of a node entry (0 for leaves and no-counts nodes).
  uint32_t SubtreeCount(int pos) const;
  void SetSubtreeCount(int pos, uint32_t count);
  void AddToSubtreeCount(int pos, int32_t delta);
  uint8_t PrefixCount(int pos) const { return Entry(pos)[format_.KeySize + 8]; }
  uint8_t TrailingCount(int pos) const { return Entry(pos)[format_.KeySize + 9]; }
  // Bytes the entry takes in the stored page.
  size_t StoredSize(int pos) const;

  // Inserts an entry right after position `after` (0: first).
  void InsertEntry(int after, const uint8_t* key, uint32_t pointer, uint32_t count = 0);
  void DeleteEntry(int pos);
  void ReplaceKey(int pos, const uint8_t* key);

  // Moves the entries from position `from` on to the (empty) page `target`.
  void MoveTailTo(TPage& target, int from);
  // Moves all entries of `source` after (append) or before this page's.
  void TakeAllFrom(TPage& source, bool append);
  // Moves `n` entries from `source`: its last ones to the front of this page,
  // or (from_front) its first ones to the end of this page.
  void TakeEntriesFrom(TPage& source, int n, bool from_front);

  // Sum of the subtree counts of a node, the entry count of a leaf.
  uint64_t Total() const;
  // Sum of the subtree counts of the entries before `pos` (node), pos - 1 (leaf).
  uint64_t CountBefore(int pos) const;

  // Entries an uncompressed page holds (node pages, icNone leaves); for a
  // compressed leaf the stored length decides instead (see Overflows).
  int Capacity() const;
  // The page holds more than it can store.
  bool Overflows() const;
  // Bytes for entries: page size - 13.
  uint32_t Usable() const { return format_.PageSize - static_cast<uint32_t>(kPageHeaderSize); }

  // Recomputes every entry's counts and the compressed length from scratch.
  void RecomputeCompression();

 private:
  uint8_t* Entry(int pos) { return entries_.data() + (pos - 1) * ExpandedEntrySize(); }
  const uint8_t* Entry(int pos) const { return entries_.data() + (pos - 1) * ExpandedEntrySize(); }
  void Touch() { SetModified(true); }
  // Computes the counts of entry `pos` against its predecessor; returns its
  // new stored size (the counts are written into the entry).
  size_t Measure(int pos);
  // Subtracts the entry's stored size, recomputes its counts, adds the new size.
  void Remeasure(int pos);
  size_t SizeFor(uint8_t p, uint8_t t) const;
  // Image coding without the cipher; false when the image is not a page of
  // this binding.
  bool Decode(const uint8_t* image);
  void Encode(uint8_t* image) const;

  int slot_ = kUnboundPageSlot;
  TPageFormat format_;
  bool damaged_ = false;
  mutable bool keys_checked_ = false;
  uint8_t type_ = 0;
  int count_ = 0;
  uint32_t prev_ = 0;
  uint32_t next_ = 0;
  uint32_t compressed_length_ = 0;
  std::vector<uint8_t> entries_;
  // Payload of a page kept byte for byte (unbound, type 4 or damaged).
  std::vector<uint8_t> raw_;
};

}  // namespace quiram
