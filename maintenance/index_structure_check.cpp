/*
 * Checks every index tree of a table, the primary one in slot 0 and each secondary one, and clears
 * `state.index_header_ok` at the first tree that fails. A tree fails when TTreeWalk finds a bad
 * page, link or record pointer in it. Unless `run.force_index_rebuild` is set, it also fails when
 * a forward or a backward TIndexTree walk meets a count other than `state.active_count`. A thrown
 * exception counts as a failure.
 */
#include "maintenance/index_structure_check.h"

#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "maintenance/progress_protocol.h"
#include "maintenance/repair_run.h"
#include "storage/data_file.h"
#include "storage/index_file.h"
#include "storage/index_page.h"
#include "storage/index_tree.h"
#include "table/cursor_navigation.h"

namespace quiram {

namespace {

class TTreeWalk {
 public:
  TTreeWalk(const TRepairRun& run, int slot)
      : file_(run.IndexFile()),
        slot_(slot),
        records_(run.DataFile().SlotCount()),
        key_size_(file_.Descriptor(slot).KeySize()) {}

  // True when the tree under the slot's root is whole.
  bool Run() {
    const uint32_t root = file_.Root(slot_);
    if (root == 0) return true;
    return Visit(root, 1, nullptr);
  }

 private:
  bool Visit(uint32_t n, int level, const uint8_t* parent_key) {
    // Depth beyond kMaxTreeLevels, page 0 and page numbers past the file's element count all fail,
    // so a looping or wild link cannot recurse without end.
    if (level > kMaxTreeLevels || n == 0 || n > file_.ElementCount()) return false;
    // insert reports false for a page already reached, so a page linked twice fails the tree.
    if (!visited_.insert(n).second) return false;
    PinnedElement element = file_.FetchPage(&cursor_, slot_, n);
    if (!element) return false;
    const TPage& page = *element.As<TPage>();
    if (page.Damaged() || page.Count() < 1) return false;
    const bool root = level == 1;
    // Only the page at level 1 may carry the root flag.
    if (root ? !page.IsRoot() : page.IsRoot()) return false;
    if (!page.IsLeaf() && !page.IsNode()) return false;
    // A child's first key must equal the key its parent holds for it, byte for byte over the
    // slot's key size.
    if (parent_key != nullptr && std::memcmp(page.Key(1), parent_key, key_size_) != 0) return false;
    if (page.IsLeaf()) {
      for (int pos = 1; pos <= page.Count(); ++pos) {
        const uint32_t record = page.Pointer(pos);
        // Leaf pointers must name data-file slots 1 to SlotCount.
        if (record < 1 || record > records_) return false;
      }
      return true;
    }
    // The entries are copied: the children are read while this page is held.
    std::vector<std::vector<uint8_t>> keys;
    std::vector<uint32_t> children;
    for (int pos = 1; pos <= page.Count(); ++pos) {
      keys.emplace_back(page.Key(pos), page.Key(pos) + key_size_);
      children.push_back(page.Pointer(pos));
    }
    element.Release();
    for (size_t i = 0; i < children.size(); ++i)
      if (!Visit(children[i], level + 1, keys[i].data())) return false;
    return true;
  }

  TIndexFile& file_;
  int slot_;
  uint32_t records_;
  size_t key_size_;
  TScanCacheCursor cursor_;
  std::unordered_set<uint32_t> visited_;
};

// Walks the slot's tree as a cursor does, both ways; true when each walk
// meets exactly `expected` entries.
bool WalksAsCursorsDo(const TRepairRun& run, int slot, uint64_t expected) {
  TScanCacheCursor cursor;
  for (const bool forward : {true, false}) {
    TTreePath path;
    TIndexTree tree(run.IndexFile(), slot, run.navigation.Layout(slot), path, &cursor);
    uint64_t met = 0;
    for (bool ok = forward ? tree.First() : tree.Last(); ok;
         ok = forward ? tree.Next() : tree.Prior())
      if (++met > expected) return false;
    if (met != expected) return false;
  }
  return true;
}

}  // namespace

void CheckIndexStructure(const TRepairRun& run, TRepairState& state) {
  TIndexFile& file = run.IndexFile();
  const int count = file.SecondaryCount();
  TProgressPhase progress(run.cursor,
                          run.Repairing() ? "Repairing index data" : "Verifying index data",
                          run.progress_step);
  for (int slot = 0; slot <= count; ++slot) {
    bool whole = false;
    try {
      // With a record count of zero or less the page walk is skipped. `force_index_rebuild` skips
      // only the cursor walks.
      whole = (run.DataFile().RecordCount() <= 0 || TTreeWalk(run, slot).Run()) &&
              (run.force_index_rebuild || WalksAsCursorsDo(run, slot, state.active_count));
    } catch (const std::exception&) {
      whole = false;
    }
    if (!whole) {
      state.index_header_ok = false;
      // Slots after the first failing one are not checked.
      break;
    }
    // No progress is reported for a table with only a primary index; slot 0 reports item 0.
    if (count > 0) progress.Item(static_cast<uint64_t>(slot), static_cast<uint64_t>(count));
  }
  if (count > 0) progress.Finish();
}

}  // namespace quiram
