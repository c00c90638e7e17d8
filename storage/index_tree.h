// TIndexTree: the B+-tree algorithms of one index slot, run over the pages
// of an index file. The cursor owns the path record (TTreePath) and selects
// the slot; it makes a TIndexTree for the slot whenever it works on the
// index, and the tree positions, reads and changes through that path.
//
// Tree shape (what every operation keeps, and what the tests' checker
// verifies): keys ascend within a page and along every level; the pages of
// a level form a doubly linked chain across parents; the key of a node entry
// is the lowest key below its child and its count the number of leaf entries
// below it; the root is type 0 (node) or 3 (leaf), other nodes type 1 and
// leaves type 2; at most 64 levels; keys are distinct.
//
// Damaged trees (a page of the wrong type, a page without entries, keys out
// of order within a page or along the leaf chain, a node key that is not its
// child's first key, a child pointer to page 0 or past the file, more levels
// than 64, a sibling that is not where the parent says) raise 8965, never
// loop or read out of bounds.
//
// A page read that finds the table changed by another user makes a search
// start over from the root (a bounded number of times); sequential moves
// find their current key again and continue from there. Changes run under
// the table's write lock, where that cannot happen; should it happen anyway
// in the middle of a change, 8965 is raised.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/buffered_file.h"
#include "storage/index_file.h"
#include "storage/index_file_format.h"
#include "storage/key_field.h"

namespace quiram {

// One level of a path: the page and the entry position taken there.
struct TTreeLevel {
  uint32_t Page = 0;
  int Position = 0;
};

// The path from the root (Levels[0]) to the current leaf entry
// (Levels[Depth - 1]). After a search or a descent every level is current;
// after a sequential move (Next, Prior) only the leaf level is, because the
// moves follow the leaf chain. Changes always descend afresh.
// The path also keeps a copy of the current entry, so that a walk can find
// its place again after the pages changed under it.
struct TTreePath {
  std::array<TTreeLevel, kMaxTreeLevels> Levels{};
  int Depth = 0;
  std::vector<uint8_t> Key;  // the current key (K bytes)
  uint32_t Record = 0;       // its record number
  uint64_t Ordinal = 0;      // keys before it
  void Clear() { Depth = 0; }
};

// The records a rebuild of the primary index reads.
class TRecordSource {
 public:
  virtual ~TRecordSource() = default;
  // Number of record slots in the data file.
  virtual uint32_t PhysicalRecordCount() = 0;
  // The whole record in slot n; false for a deleted slot.
  virtual bool ReadRecord(uint32_t n, std::vector<uint8_t>& record) = 0;
  virtual void SetRecordCount(uint32_t count) = 0;
};

class TIndexTree {
 public:
  // Raises 8965 when the slot's descriptor does not fit the layout's keys.
  TIndexTree(TIndexFile& file, int slot, const TKeyLayout& layout, TTreePath& path,
             TCacheCursor* cursor = nullptr);

  int Slot() const { return slot_; }
  uint32_t KeySize() const { return key_size_; }
  const TKeyLayout& Layout() const { return layout_; }
  TTreePath& Path() const { return path_; }

  // ---- Searches ------------------------------------------------------------------
  // Positions on the first key not below `key` over `length` bytes (1..K).
  // False when there is none: the tree is empty (unpositioned) or every key
  // is below (positioned on the last key).
  bool FindNearest(const uint8_t* key, size_t length);
  // FindNearest, true only when the key found equals `key` over `length`.
  bool FindKey(const uint8_t* key, size_t length);
  // Whether the K-byte `key` is in the tree; the path is unpositioned
  // afterwards (a check before a change, which needs no position).
  bool ContainsKey(const uint8_t* key);

  // ---- Moves -----------------------------------------------------------------------
  bool First();
  bool Last();
  // Move to the next (previous) key; false at the end (start), the position
  // stays.
  bool Next();
  bool Prior();
  // Positions on the key with `ordinal` keys before it (0-based). False when
  // there is no such key, or for the full-text slot, whose nodes carry no
  // counts.
  bool GoToOrdinal(uint64_t ordinal);
  // Number of keys in the tree (the root's total).
  uint64_t KeyCount();

  // ---- The current entry -------------------------------------------------------------
  bool Positioned() const { return path_.Depth > 0; }
  const uint8_t* CurrentKey() const { return path_.Key.data(); }
  uint32_t CurrentRecord() const { return path_.Record; }
  // Keys before the current entry (valid while positioned).
  uint64_t CurrentOrdinal() const { return path_.Ordinal; }
  // How many entries of the current leaf, from the current one on, name
  // consecutive records (CurrentRecord(), +1, +2, ...), at most `limit`; 1
  // when the leaf is not in the cache. A walk in index order reads that many
  // records in one go.
  uint32_t RecordsInSequence(uint32_t limit);
  // True when the path still stands on `key` (K bytes): its leaf is a leaf
  // of this index that holds `key` at the path's position. A walk that
  // finds so steps on from there instead of searching from the root.
  bool StandsOn(const uint8_t* key);

  // ---- Changes -----------------------------------------------------------------------
  // Inserts a K-byte key pointing to `record`. 9729 when the key exists.
  // The path is unpositioned afterwards.
  void InsertKey(const uint8_t* key, uint32_t record);
  // Removes a K-byte key; 8965 when it does not exist exactly.
  void DeleteKey(const uint8_t* key);
  // Frees every page of the tree under `root`, children before parents.
  void FreeTree(uint32_t root);
  // Slot 0 rebuilt from every record that is not deleted; the record count is
  // set to the records seen. The slot's old tree must have been freed.
  void RebuildPrimaryIndex(TRecordSource& records);

 private:
  enum class Mode { kInsert, kExact, kNearest };
  struct Found {
    bool restart = false;  // a page read asked to start over
    bool empty = false;    // the tree has no keys
    bool all_below = false;
    int leaf_position = 0;  // may be 0 for an insertion
  };

  // Descends from the root for `key`; pins every page of the path into
  // pins_ when `keep` is set. Without `ordinal` the path's Ordinal is left
  // unset (the caller leaves the tree unpositioned).
  Found Descend(const uint8_t* key, size_t length, Mode mode, bool keep, bool ordinal = true);
  // Descend for a full K-byte key with the path pinned, starting over when a
  // page read asks to; too many restarts mean a damaged tree.
  Found DescendPinned(const uint8_t* key, Mode mode);
  // Unpins the path and leaves the tree unpositioned when a change ends,
  // normally or by an error.
  class ChangeScope {
   public:
    explicit ChangeScope(TIndexTree& tree) : tree_(tree) {}
    ~ChangeScope();
    ChangeScope(const ChangeScope&) = delete;
    ChangeScope& operator=(const ChangeScope&) = delete;

   private:
    TIndexTree& tree_;
  };
  // First or last entry of every level.
  bool DescendToEdge(bool last);
  bool DescendToOrdinal(uint64_t ordinal, bool& restart);
  // Fetches page n of the slot and checks it: entries, type for its level,
  // keys ascending (once per page read).
  PinnedElement Fetch(uint32_t n, int level, bool must_succeed);
  // A node entry's key is the first key of its child.
  void CheckFirstKey(const TPage& child, const std::vector<uint8_t>& node_key) const;
  TPage& PathPage(int level) const { return *pins_[level].As<TPage>(); }
  void TakeCurrent(const TPage& leaf, int position);
  void ReleasePins();
  bool Step(bool forward);

  // Change helpers; `level` counts from 0 (root).
  void PropagateFirstKey(int level, const uint8_t* key);
  void Split(int level);
  void RemoveEntry(int level, int position);
  void Rebalance(int level);
  void Unlink(TPage& page);
  int Compare(const uint8_t* a, const uint8_t* b, size_t length) const;

  TIndexFile& file_;
  int slot_;
  const TKeyLayout& layout_;
  TTreePath& path_;
  TCacheCursor* cursor_;
  uint32_t key_size_;
  std::array<PinnedElement, kMaxTreeLevels> pins_;
};

}  // namespace quiram
