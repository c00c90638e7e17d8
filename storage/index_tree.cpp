#include "storage/index_tree.h"

#include <cstring>
#include <unordered_set>

#include "engine/data_engine.h"
#include "storage/index_key.h"

namespace quiram {

namespace {

// How often a search starts over after finding the table changed by another
// user before it gives up.
constexpr int kMaxRestarts = 100;

}  // namespace

TIndexTree::TIndexTree(TIndexFile& file, int slot, const TKeyLayout& layout, TTreePath& path,
                       TCacheCursor* cursor)
    : file_(file), slot_(slot), layout_(layout), path_(path), cursor_(cursor) {
  key_size_ = file.Descriptor(slot).KeySize();
  const uint32_t usable = file.PageSize() - static_cast<uint32_t>(kPageHeaderSize);
  // Three keys must fit a page, whatever the descriptor says.
  if (key_size_ == 0 || key_size_ != layout.KeySize() ||
      key_size_ > usable / 3 + kRecordIdSuffixSize)
    file_.RaiseIndexCorrupt();
  if (path_.Key.size() != key_size_) {
    path_.Key.assign(key_size_, 0);
    path_.Clear();
  }
}

int TIndexTree::Compare(const uint8_t* a, const uint8_t* b, size_t length) const {
  return CompareKeys(layout_, a, b, length);
}

void TIndexTree::ReleasePins() {
  for (PinnedElement& pin : pins_) pin.Release();
}

PinnedElement TIndexTree::Fetch(uint32_t n, int level, bool must_succeed) {
  if (level >= kMaxTreeLevels) file_.RaiseIndexCorrupt();
  PinnedElement pin = file_.FetchPage(cursor_, slot_, n);
  if (!pin) {
    if (must_succeed) file_.RaiseIndexCorrupt();
    return pin;
  }
  const TPage& page = *pin.As<TPage>();
  const uint8_t type = page.Type();
  const bool type_fits =
      level == 0 ? (type == ptRootNode || type == ptRootLeaf) : (type == ptNode || type == ptLeaf);
  if (page.Damaged() || !type_fits || page.Count() == 0) file_.RaiseIndexCorrupt();
  if (!page.KeysChecked()) {
    // Searches and walks rely on the order: keys that do not ascend would
    // send them in circles.
    for (int pos = 2; pos <= page.Count(); ++pos) {
      if (Compare(page.Key(pos - 1), page.Key(pos), key_size_) >= 0) file_.RaiseIndexCorrupt();
    }
    page.SetKeysChecked();
  }
  return pin;
}

void TIndexTree::CheckFirstKey(const TPage& child, const std::vector<uint8_t>& node_key) const {
  if (Compare(child.Key(1), node_key.data(), key_size_) != 0) file_.RaiseIndexCorrupt();
}

void TIndexTree::TakeCurrent(const TPage& leaf, int position) {
  std::memcpy(path_.Key.data(), leaf.Key(position), key_size_);
  path_.Record = leaf.Pointer(position);
}

// ---- Searching within a page and descending -----------------------------------------

namespace {

// The position of the key equal to `key`, or of the greatest key below it;
// 0 when every key is above.
template <class Cmp>
int GreatestAtOrBelow(const TPage& page, const uint8_t* key, size_t length, Cmp cmp) {
  int lo = 1, hi = page.Count();
  while (lo <= hi) {
    const int mid = (lo + hi) / 2;
    const int c = cmp(page.Key(mid), key, length);
    if (c < 0) {
      lo = mid + 1;
    } else if (c == 0) {
      return mid;
    } else {
      hi = mid - 1;
    }
  }
  return hi;
}

// The number of keys strictly below `key`.
template <class Cmp>
int CountBelow(const TPage& page, const uint8_t* key, size_t length, Cmp cmp) {
  int lo = 1, hi = page.Count();
  while (lo <= hi) {
    const int mid = (lo + hi) / 2;
    if (cmp(page.Key(mid), key, length) < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return lo - 1;
}

}  // namespace

TIndexTree::Found TIndexTree::Descend(const uint8_t* key, size_t length, Mode mode, bool keep,
                                      bool ordinal) {
  Found found;
  path_.Clear();
  ReleasePins();
  auto cmp = [this](const uint8_t* a, const uint8_t* b, size_t n) { return Compare(a, b, n); };
  uint32_t page_number = file_.Root(slot_);
  if (page_number == 0) {
    found.empty = true;
    return found;
  }
  uint64_t before = 0;
  // A partial key may match keys on both sides of a node entry: go left of
  // every entry that is not below it.
  const bool partial = length < key_size_;
  std::vector<uint8_t> node_key;
  for (int level = 0;; ++level) {
    PinnedElement pin = Fetch(page_number, level, false);
    if (!pin) {
      found.restart = true;
      path_.Clear();
      ReleasePins();
      return found;
    }
    const TPage& page = *pin.As<TPage>();
    if (level > 0) CheckFirstKey(page, node_key);
    int pos;
    if (page.IsNode()) {
      pos = partial && mode == Mode::kNearest ? CountBelow(page, key, length, cmp)
                                              : GreatestAtOrBelow(page, key, length, cmp);
      if (pos < 1) pos = 1;
      // Summing the counts before the entry is the dearest step of a level:
      // an insertion or a probe, which leave the tree unpositioned, skip it.
      if (ordinal) before += page.CountBefore(pos);
      page_number = page.Pointer(pos);
      node_key.assign(page.Key(pos), page.Key(pos) + key_size_);
      path_.Levels[level] = {pin->Number(), pos};
      path_.Depth = level + 1;
      if (keep) pins_[level] = std::move(pin);
      if (page_number == 0) file_.RaiseIndexCorrupt();
      continue;
    }
    if (mode == Mode::kNearest) {
      pos = CountBelow(page, key, length, cmp) + 1;
      if (pos > page.Count()) {
        pos = page.Count();
        found.all_below = true;
      }
    } else {
      pos = GreatestAtOrBelow(page, key, length, cmp);
    }
    found.leaf_position = pos;
    path_.Levels[level] = {pin->Number(), pos};
    path_.Depth = level + 1;
    if (pos >= 1) {
      TakeCurrent(page, pos);
      path_.Ordinal = before + static_cast<uint64_t>(pos - 1);
    }
    if (keep) pins_[level] = std::move(pin);
    return found;
  }
}

bool TIndexTree::FindNearest(const uint8_t* key, size_t length) {
  for (int attempt = 0; attempt < kMaxRestarts; ++attempt) {
    Found f = Descend(key, length, Mode::kNearest, false);
    if (f.restart) continue;
    if (f.empty) return false;
    return !f.all_below;
  }
  file_.RaiseIndexCorrupt();
}

bool TIndexTree::FindKey(const uint8_t* key, size_t length) {
  return FindNearest(key, length) && Compare(path_.Key.data(), key, length) == 0;
}

bool TIndexTree::ContainsKey(const uint8_t* key) {
  for (int attempt = 0; attempt < kMaxRestarts; ++attempt) {
    const Found f = Descend(key, key_size_, Mode::kNearest, false, /*ordinal=*/false);
    if (f.restart) continue;
    const bool found =
        !f.empty && !f.all_below && Compare(path_.Key.data(), key, key_size_) == 0;
    // The path holds no ordinal: it must not pass for a position.
    path_.Clear();
    return found;
  }
  file_.RaiseIndexCorrupt();
}

bool TIndexTree::DescendToEdge(bool last) {
  for (int attempt = 0; attempt < kMaxRestarts; ++attempt) {
    path_.Clear();
    uint32_t page_number = file_.Root(slot_);
    if (page_number == 0) return false;
    uint64_t before = 0;
    bool restart = false;
    std::vector<uint8_t> node_key;
    for (int level = 0;; ++level) {
      PinnedElement pin = Fetch(page_number, level, false);
      if (!pin) {
        restart = true;
        break;
      }
      const TPage& page = *pin.As<TPage>();
      if (level > 0) CheckFirstKey(page, node_key);
      const int pos = last ? page.Count() : 1;
      path_.Levels[level] = {pin->Number(), pos};
      path_.Depth = level + 1;
      before += page.CountBefore(pos);
      if (page.IsLeaf()) {
        TakeCurrent(page, pos);
        path_.Ordinal = before;
        return true;
      }
      page_number = page.Pointer(pos);
      node_key.assign(page.Key(pos), page.Key(pos) + key_size_);
      if (page_number == 0) file_.RaiseIndexCorrupt();
    }
    if (!restart) break;
  }
  path_.Clear();
  file_.RaiseIndexCorrupt();
}

bool TIndexTree::First() {
  return DescendToEdge(false);
}
bool TIndexTree::Last() {
  return DescendToEdge(true);
}

bool TIndexTree::Step(bool forward) {
  if (!Positioned()) return forward ? First() : Last();
  for (int attempt = 0; attempt < kMaxRestarts; ++attempt) {
    TTreeLevel& leaf_level = path_.Levels[path_.Depth - 1];
    PinnedElement pin = Fetch(leaf_level.Page, path_.Depth - 1, false);
    if (pin) {
      const TPage& leaf = *pin.As<TPage>();
      if (!leaf.IsLeaf()) file_.RaiseIndexCorrupt();
      int pos = leaf_level.Position;
      if (pos < 1 || pos > leaf.Count()) file_.RaiseIndexCorrupt();
      if (forward ? pos < leaf.Count() : pos > 1) {
        pos += forward ? 1 : -1;
        leaf_level.Position = pos;
        TakeCurrent(leaf, pos);
        path_.Ordinal += forward ? 1 : -1;
        return true;
      }
      const uint32_t neighbour = forward ? leaf.Next() : leaf.Prev();
      if (neighbour == 0) return false;
      PinnedElement next_pin = Fetch(neighbour, std::max(1, path_.Depth - 1), false);
      if (next_pin) {
        const TPage& next = *next_pin.As<TPage>();
        // The neighbour must link back, continue the key order, and a walk
        // cannot pass more keys than the tree holds (a cycle in the chain).
        const uint32_t back = forward ? next.Prev() : next.Next();
        const bool beyond = forward ? path_.Ordinal + 1 >= KeyCount() : path_.Ordinal == 0;
        if (next.Type() != ptLeaf || back != leaf_level.Page || beyond) file_.RaiseIndexCorrupt();
        pos = forward ? 1 : next.Count();
        const int order = Compare(next.Key(pos), path_.Key.data(), key_size_);
        if (forward ? order <= 0 : order >= 0) file_.RaiseIndexCorrupt();
        leaf_level = {neighbour, pos};
        TakeCurrent(next, pos);
        path_.Ordinal += forward ? 1 : -1;
        return true;
      }
    }
    // The table changed under us: find the current key again.
    std::vector<uint8_t> key = path_.Key;
    Found f = Descend(key.data(), key_size_, Mode::kNearest, false);
    if (f.restart) continue;
    if (f.empty) {
      path_.Clear();
      return false;
    }
    const int c = Compare(path_.Key.data(), key.data(), key_size_);
    if (c == 0) continue;  // still there: step from it
    // The key is gone; we stand on its successor (or, all below, on its
    // predecessor).
    if (forward) {
      if (c > 0) return true;
      continue;
    }
    if (c < 0) return true;
  }
  file_.RaiseIndexCorrupt();
}

bool TIndexTree::Next() {
  return Step(true);
}

uint32_t TIndexTree::RecordsInSequence(uint32_t limit) {
  if (!Positioned() || limit <= 1) return 1;
  const TTreeLevel& leaf_level = path_.Levels[path_.Depth - 1];
  if (!file_.IsCached(leaf_level.Page)) return 1;
  PinnedElement pin = Fetch(leaf_level.Page, path_.Depth - 1, false);
  if (!pin) return 1;
  const TPage& leaf = *pin.As<TPage>();
  if (!leaf.IsLeaf() || leaf_level.Position < 1 || leaf_level.Position > leaf.Count()) return 1;
  uint32_t n = 1;
  for (int pos = leaf_level.Position + 1; pos <= leaf.Count() && n < limit; ++pos, ++n)
    if (leaf.Pointer(pos) != path_.Record + n) break;
  return n;
}
bool TIndexTree::StandsOn(const uint8_t* key) {
  if (!Positioned()) return false;
  const TTreeLevel& leaf_level = path_.Levels[path_.Depth - 1];
  PinnedElement pin = Fetch(leaf_level.Page, path_.Depth - 1, false);
  if (!pin) return false;
  const TPage& leaf = *pin.As<TPage>();
  return leaf.IsLeaf() && leaf_level.Position >= 1 && leaf_level.Position <= leaf.Count() &&
         std::memcmp(leaf.Key(leaf_level.Position), key, key_size_) == 0 &&
         std::memcmp(path_.Key.data(), key, key_size_) == 0;
}

bool TIndexTree::Prior() {
  return Step(false);
}

bool TIndexTree::DescendToOrdinal(uint64_t ordinal, bool& restart) {
  restart = false;
  path_.Clear();
  uint32_t page_number = file_.Root(slot_);
  if (page_number == 0) return false;
  uint64_t rest = ordinal;
  std::vector<uint8_t> node_key;
  for (int level = 0;; ++level) {
    PinnedElement pin = Fetch(page_number, level, false);
    if (!pin) {
      restart = true;
      path_.Clear();
      return false;
    }
    const TPage& page = *pin.As<TPage>();
    if (level > 0) CheckFirstKey(page, node_key);
    if (page.IsLeaf()) {
      if (rest >= static_cast<uint64_t>(page.Count())) {
        if (level == 0) return false;
        file_.RaiseIndexCorrupt();  // the counts above promised more keys
      }
      const int pos = static_cast<int>(rest) + 1;
      path_.Levels[level] = {pin->Number(), pos};
      path_.Depth = level + 1;
      TakeCurrent(page, pos);
      path_.Ordinal = ordinal;
      return true;
    }
    int pos = 1;
    for (; pos <= page.Count(); ++pos) {
      const uint64_t count = page.SubtreeCount(pos);
      if (rest < count) break;
      rest -= count;
    }
    if (pos > page.Count()) {
      path_.Clear();
      if (level == 0) return false;
      file_.RaiseIndexCorrupt();
    }
    path_.Levels[level] = {pin->Number(), pos};
    path_.Depth = level + 1;
    page_number = page.Pointer(pos);
    node_key.assign(page.Key(pos), page.Key(pos) + key_size_);
    if (page_number == 0) file_.RaiseIndexCorrupt();
  }
}

bool TIndexTree::GoToOrdinal(uint64_t ordinal) {
  if (file_.Descriptor(slot_).NoCounts()) return false;
  for (int attempt = 0; attempt < kMaxRestarts; ++attempt) {
    bool restart = false;
    const bool found = DescendToOrdinal(ordinal, restart);
    if (!restart) return found;
  }
  file_.RaiseIndexCorrupt();
}

uint64_t TIndexTree::KeyCount() {
  const uint32_t root = file_.Root(slot_);
  if (root == 0) return 0;
  for (int attempt = 0; attempt < kMaxRestarts; ++attempt) {
    PinnedElement pin = Fetch(root, 0, false);
    if (pin) return pin.As<TPage>()->Total();
  }
  file_.RaiseIndexCorrupt();
}

// ---- Insertion ------------------------------------------------------------------------

TIndexTree::ChangeScope::~ChangeScope() {
  tree_.ReleasePins();
  tree_.path_.Clear();
}

TIndexTree::Found TIndexTree::DescendPinned(const uint8_t* key, Mode mode) {
  for (int attempt = 0; attempt < kMaxRestarts; ++attempt) {
    // A change leaves the tree unpositioned: it needs no ordinal.
    Found f = Descend(key, key_size_, mode, true, /*ordinal=*/false);
    if (!f.restart) return f;
  }
  file_.RaiseIndexCorrupt();
}

void TIndexTree::InsertKey(const uint8_t* key, uint32_t record) {
  ChangeScope scope(*this);
  if (file_.Root(slot_) == 0) {
    PinnedElement pin = file_.AllocatePage(cursor_, slot_);
    TPage& page = *pin.As<TPage>();
    page.SetType(ptRootLeaf);
    page.InsertEntry(0, key, record);
    file_.SetRoot(slot_, pin->Number());
    return;
  }
  const Found f = DescendPinned(key, Mode::kInsert);
  const int leaf = path_.Depth - 1;
  TPage& page = PathPage(leaf);
  const int pos = f.leaf_position;
  if (pos >= 1 && Compare(page.Key(pos), key, key_size_) == 0)
    file_.RaiseIndexError(QUIRAM_KEYVIOL, file_.IndexDisplayName(slot_));
  for (int level = 0; level < leaf; ++level)
    PathPage(level).AddToSubtreeCount(path_.Levels[level].Position, 1);
  page.InsertEntry(pos, key, record);
  path_.Levels[leaf].Position = pos + 1;
  if (pos == 0) PropagateFirstKey(leaf, key);
  if (page.Overflows()) Split(leaf);
}

void TIndexTree::PropagateFirstKey(int level, const uint8_t* key) {
  for (int l = level; l > 0 && path_.Levels[l].Position == 1; --l)
    PathPage(l - 1).ReplaceKey(path_.Levels[l - 1].Position, key);
}

void TIndexTree::Split(int level) {
  TPage& x = PathPage(level);
  const bool was_root = x.IsRoot();
  const bool node = x.IsNode();
  const int n = x.Count();
  PinnedElement y_pin = file_.AllocatePage(cursor_, slot_);
  TPage& y = *y_pin.As<TPage>();
  y.SetType(node ? ptNode : ptLeaf);
  x.SetType(node ? ptNode : ptLeaf);
  x.MoveTailTo(y, n - n / 2 + 1);
  // Links of the level: X, Y, X's old next.
  const uint32_t old_next = x.Next();
  y.SetNext(old_next);
  if (old_next != 0) {
    PinnedElement after = Fetch(old_next, std::max(level, 1), true);
    after.As<TPage>()->SetPrev(y.Number());
  }
  x.SetNext(y.Number());
  y.SetPrev(x.Number());
  if (x.CompressedLeaf()) {
    const uint32_t usable = x.Usable();
    if (x.CompressedLength() > usable) {
      while (x.CompressedLength() > usable && x.Count() > 1) y.TakeEntriesFrom(x, 1, false);
    } else {
      while (y.CompressedLength() > usable && y.Count() > 1) x.TakeEntriesFrom(y, 1, true);
    }
    if (x.Overflows() || y.Overflows()) file_.RaiseIndexCorrupt();
  }
  if (was_root) {
    if (level != 0) file_.RaiseIndexCorrupt();
    if (path_.Depth >= kMaxTreeLevels) file_.RaiseIndexError(QUIRAM_TABLEFULL);
    PinnedElement r_pin = file_.AllocatePage(cursor_, slot_);
    TPage& r = *r_pin.As<TPage>();
    r.SetType(ptRootNode);
    r.InsertEntry(0, x.Key(1), x.Number(), static_cast<uint32_t>(x.Total()));
    r.InsertEntry(1, y.Key(1), y.Number(), static_cast<uint32_t>(y.Total()));
    file_.SetRoot(slot_, r.Number());
    return;
  }
  TPage& parent = PathPage(level - 1);
  const int at = path_.Levels[level - 1].Position;
  parent.SetSubtreeCount(at, static_cast<uint32_t>(x.Total()));
  parent.InsertEntry(at, y.Key(1), y.Number(), static_cast<uint32_t>(y.Total()));
  if (parent.Overflows()) Split(level - 1);
}

// ---- Deletion ---------------------------------------------------------------------------

void TIndexTree::DeleteKey(const uint8_t* key) {
  ChangeScope scope(*this);
  if (file_.Root(slot_) == 0) file_.RaiseIndexCorrupt();
  const Found f = DescendPinned(key, Mode::kExact);
  const int leaf = path_.Depth - 1;
  const int pos = f.leaf_position;
  if (pos < 1 || Compare(PathPage(leaf).Key(pos), key, key_size_) != 0) file_.RaiseIndexCorrupt();
  for (int level = 0; level < leaf; ++level)
    PathPage(level).AddToSubtreeCount(path_.Levels[level].Position, -1);
  RemoveEntry(leaf, pos);
}

void TIndexTree::Unlink(TPage& page) {
  const uint32_t prev = page.Prev(), next = page.Next();
  if (prev != 0) Fetch(prev, 1, true).As<TPage>()->SetNext(next);
  if (next != 0) Fetch(next, 1, true).As<TPage>()->SetPrev(prev);
  page.SetPrev(0);
  page.SetNext(0);
}

void TIndexTree::RemoveEntry(int level, int position) {
  TPage& page = PathPage(level);
  page.DeleteEntry(position);
  if (page.Count() > 0 && position == 1) PropagateFirstKey(level, page.Key(1));
  if (page.IsLeaf()) {
    if (page.Count() > 0) return;
    if (page.Type() == ptRootLeaf) {
      file_.FreePage(page);
      file_.SetRoot(slot_, 0);
      return;
    }
    if (level == 0) file_.RaiseIndexCorrupt();
    Unlink(page);
    file_.FreePage(page);
    RemoveEntry(level - 1, path_.Levels[level - 1].Position);
    return;
  }
  if (page.Count() < page.Capacity() / 2) Rebalance(level);
}

// A node page that fell below half its capacity.
//
// The sibling rules merge or redistribute with a neighbour under the same
// parent. A page that is the only entry of its parent has no such neighbour
// (its neighbours on the level belong to other parents); this happens only
// when a node holds three entries or fewer, where half a page is one entry.
// Such a page is left as it is while it holds an entry: an underfull node is
// still a sound node, its key and count in the parent stay right. Once it
// holds none, it is unlinked and freed like an empty leaf and its entry
// leaves the parent, which the same rules then look after. A root node left
// without entries (its last child went that way) is freed and the tree is
// empty.
void TIndexTree::Rebalance(int level) {
  TPage& page = PathPage(level);
  if (level == 0) {
    if (page.Count() == 1) {
      const uint32_t child_number = page.Pointer(1);
      PinnedElement child_pin = Fetch(child_number, 1, true);
      TPage& child = *child_pin.As<TPage>();
      child.SetType(child.IsLeaf() ? ptRootLeaf : ptRootNode);
      child.SetPrev(0);
      child.SetNext(0);
      file_.SetRoot(slot_, child_number);
      file_.FreePage(page);
    } else if (page.Count() == 0) {
      file_.FreePage(page);
      file_.SetRoot(slot_, 0);
    }
    return;
  }
  TPage& parent = PathPage(level - 1);
  const int at = path_.Levels[level - 1].Position;
  if (parent.Count() == 1) {
    if (page.Count() > 0) return;
    Unlink(page);
    file_.FreePage(page);
    RemoveEntry(level - 1, at);
    return;
  }
  const bool use_next = at == 1;
  const int sibling_at = use_next ? 2 : at - 1;
  const uint32_t sibling_number = parent.Pointer(sibling_at);
  if (sibling_number == 0 || sibling_number != (use_next ? page.Next() : page.Prev()))
    file_.RaiseIndexCorrupt();
  PinnedElement sibling_pin = Fetch(sibling_number, level, true);
  TPage& sibling = *sibling_pin.As<TPage>();
  if (!sibling.IsNode()) file_.RaiseIndexCorrupt();

  if (page.Count() + sibling.Count() < page.Capacity()) {
    // Merge: the sibling takes the page's entries and its place on the level.
    sibling.TakeAllFrom(page, !use_next);
    if (use_next) {
      const uint32_t prev = page.Prev();
      sibling.SetPrev(prev);
      if (prev != 0) Fetch(prev, level, true).As<TPage>()->SetNext(sibling_number);
    } else {
      const uint32_t next = page.Next();
      sibling.SetNext(next);
      if (next != 0) Fetch(next, level, true).As<TPage>()->SetPrev(sibling_number);
    }
    page.SetPrev(0);
    page.SetNext(0);
    file_.FreePage(page);
    parent.SetSubtreeCount(sibling_at, static_cast<uint32_t>(sibling.Total()));
    if (use_next) parent.ReplaceKey(sibling_at, sibling.Key(1));
    RemoveEntry(level - 1, at);
    return;
  }
  // Redistribute: the sibling gets ceil(total / 2) entries, the page the rest.
  const int total = page.Count() + sibling.Count();
  const int sibling_share = (total + 1) / 2;
  if (use_next) {
    const bool was_empty = page.Count() == 0;
    if (sibling.Count() > sibling_share)
      page.TakeEntriesFrom(sibling, sibling.Count() - sibling_share, true);
    else
      sibling.TakeEntriesFrom(page, sibling_share - sibling.Count(), false);
    parent.ReplaceKey(sibling_at, sibling.Key(1));
    // A page left empty (possible only with one-entry half pages) has a new
    // first key now, and it is the first entry of its parent.
    if (was_empty) {
      parent.ReplaceKey(at, page.Key(1));
      PropagateFirstKey(level - 1, page.Key(1));
    }
  } else {
    if (sibling.Count() > sibling_share)
      page.TakeEntriesFrom(sibling, sibling.Count() - sibling_share, false);
    else
      sibling.TakeEntriesFrom(page, sibling_share - sibling.Count(), true);
    parent.ReplaceKey(at, page.Key(1));
  }
  parent.SetSubtreeCount(at, static_cast<uint32_t>(page.Total()));
  parent.SetSubtreeCount(sibling_at, static_cast<uint32_t>(sibling.Total()));
}

// ---- Whole trees -------------------------------------------------------------------------

void TIndexTree::FreeTree(uint32_t root) {
  if (root == 0) return;
  std::unordered_set<uint32_t> seen;
  // Depth first, children before their node; a page met twice is damage.
  struct Walker {
    TIndexTree& tree;
    std::unordered_set<uint32_t>& seen;
    void Free(uint32_t n, int level) {
      if (!seen.insert(n).second) tree.file_.RaiseIndexCorrupt();
      PinnedElement pin = tree.Fetch(n, level, true);
      TPage& page = *pin.As<TPage>();
      if (page.IsNode()) {
        std::vector<uint32_t> children;
        for (int pos = 1; pos <= page.Count(); ++pos) children.push_back(page.Pointer(pos));
        for (uint32_t child : children) {
          if (child == 0) tree.file_.RaiseIndexCorrupt();
          Free(child, level + 1);
        }
      }
      tree.file_.FreePage(page);
    }
  } walker{*this, seen};
  path_.Clear();
  walker.Free(root, 0);
}

void TIndexTree::RebuildPrimaryIndex(TRecordSource& records) {
  records.SetRecordCount(0);
  uint32_t count = 0;
  std::vector<uint8_t> record;
  std::vector<uint8_t> key(key_size_);
  const uint32_t slots = records.PhysicalRecordCount();
  for (uint32_t n = 1; n <= slots; ++n) {
    if (!records.ReadRecord(n, record)) continue;
    ++count;
    records.SetRecordCount(count);
    BuildKey(layout_, record, key.data());
    InsertKey(key.data(), n);
  }
}

}  // namespace quiram
