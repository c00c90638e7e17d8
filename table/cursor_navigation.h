// TCursorNavigation: where a cursor stands and how it moves. In index order
// the position is the current record's key in the current index; every move
// finds that key again (a descent through cached pages) and steps from
// there, so a position survives changes by other cursors and users: a
// record deleted meanwhile is simply not there any more, and the move lands
// on its neighbour. In physical order the position is the slot number.
//
// It also carries the index work of record changes (key building, unique
// checks, key insertion and removal) on any slot, with the key layouts of
// the table's indexes under its locale.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "storage/index_tree.h"
#include "storage/key_field.h"
#include "table/cursor.h"

namespace quiram {

class TCursorNavigation {
 public:
  explicit TCursorNavigation(TDataCursor& cursor);

  // No position, no range, no cached layouts (the cursor opened or closed).
  void Reset();
  // Cached tree paths are stale (another user or cursor changed the table).
  void ForgetPositions();
  void SetIndex(int slot);

  bool First();
  bool Last();
  bool Next();
  bool Prior();
  bool FindKey(const TKeyValues& values, bool nearest);
  void SetRange(const TKeyValues& low, const TKeyValues& high);
  void CancelRange();
  bool GoToSlot(uint32_t slot);
  bool GoToOrdinal(uint32_t n);
  uint32_t OrdinalPosition();
  uint32_t RecordCount();
  uint32_t ConsecutiveElements(uint32_t n, int direction, uint32_t limit) const;
  // The slot named by the index entry whose record the last move could not
  // read (0: none), and the move on past that entry.
  uint32_t UnreadableSlot() const { return unreadable_.slot; }
  bool SkipUnreadable();

  // After a post: the cursor stands on the record in `slot`.
  void PositionOn(uint32_t slot, const uint8_t* record);
  // After a delete of `record`: to the next record, or the prior at the end.
  void AfterDelete(const uint8_t* record);

  // ---- Index work of record changes --------------------------------------------
  const TKeyLayout& Layout(int slot);
  void BuildKey(int slot, const uint8_t* record, std::vector<uint8_t>& key);
  bool KeyExists(int slot, const uint8_t* key);
  void InsertKey(int slot, const uint8_t* key, uint32_t record);
  void DeleteKey(int slot, const uint8_t* key);
  // Builds slot 0 from the records (after the index file was recreated).
  void RebuildPrimaryIndex();

 private:
  enum class TState { kBeforeFirst, kOnRecord, kAfterLast };
  // What positioning the tree found.
  enum class TLoad { kLoaded, kNone, kRestart };

  bool IndexOrder() const { return cursor_.current_index_ != kPhysicalOrder; }
  TIndexTree Tree(int slot, TTreePath& path);
  // Loads the record the tree stands on when its key lies in the range.
  TLoad LoadFromTree(TIndexTree& tree, bool forward);
  // Loads slot n into the current record; kNone for a deleted slot.
  TLoad LoadSlot(uint32_t n, int direction);
  bool InRange(const uint8_t* key) const;
  // 8965 naming the tree's index.
  [[noreturn]] void RaiseIndexCorrupt(const TIndexTree& tree) const;
  // 8965 unless the tree stands strictly after (before) the current key.
  void CheckStepped(const TIndexTree& tree, bool forward) const;
  // Runs a positioning attempt until it does not ask to start over.
  template <class F>
  bool Retry(F&& attempt);
  bool PhysicalStep(uint32_t from, bool forward);
  // The key of the values' leading key fields, and its length in bytes.
  size_t KeyOfValues(const TKeyValues& values, std::vector<uint8_t>& key);
  void NoRecord(TState state);

  TDataCursor& cursor_;
  std::array<std::unique_ptr<TKeyLayout>, kIndexSlotCount> layouts_;
  TTreePath path_;
  TTreePath work_path_;
  TState state_ = TState::kBeforeFirst;
  std::vector<uint8_t> current_key_;
  // While a forward walk in index order loads the record of slot
  // read_ahead_from_, the tree it stands in: at a miss, the records that its
  // next entries name in consecutive slots are read together (see
  // LoadFromTree). Counted only at a miss, which most records of such a
  // walk are not.
  uint32_t read_ahead_from_ = 0;
  TIndexTree* read_ahead_tree_ = nullptr;
  // The index file's change counter when path_ was last positioned by a
  // move; while it holds, Next steps on from path_ when that still stands
  // on the current key.
  int32_t path_change_count_ = 0;
  bool path_counted_ = false;
  // The index entry that the last move found and could not load the record
  // of, and that move's direction; slot 0 when the last move met none.
  struct TUnreadableEntry {
    uint32_t slot = 0;
    std::vector<uint8_t> key;
    bool forward = true;
  };
  TUnreadableEntry unreadable_;
  bool has_range_ = false;
  std::vector<uint8_t> low_key_;
  std::vector<uint8_t> high_key_;
};

}  // namespace quiram
