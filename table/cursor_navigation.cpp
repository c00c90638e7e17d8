/*
 * Positions the cursor on records, either by walking the data file's slots in order (physical
 * order) or by walking the index tree of the current slot. It keeps the current record's key so
 * that each move can find its place again. Moves run inside Retry: a slot pin that fails, or an
 * index entry naming an empty slot after another user's change, yields kRestart, and the move
 * starts over up to kMoveAttempts times before raising QUIRAM_READLOCK. Moves share path_, whose
 * recorded change count lets Next step in place; key maintenance, ordinals and counts use
 * work_path_ so that path_ stays put. Key layouts are built per slot on first use and kept until
 * Reset.
 */
#include "table/cursor_navigation.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "storage/data_file.h"
#include "storage/field_value.h"
#include "storage/index_file.h"
#include "storage/index_key.h"
#include "storage/record.h"
#include "table/cursor_operation.h"

namespace quiram {

namespace {

// How often one move starts over after another user changed the table
// before it gives up; each start drops stale caches, so more than a few
// means the table is changing faster than it can be read.
constexpr int kMoveAttempts = 16;

// Most records a walk in index order reads in one go.
constexpr uint32_t kMaxReadAhead = 256;

// Reads the records of the data file for a rebuild of the primary index.
class TDataFileRecords : public TRecordSource {
 public:
  TDataFileRecords(TDataFile& file, TCacheCursor* cursor) : file_(file), cursor_(cursor) {}
  uint32_t PhysicalRecordCount() override { return file_.SlotCount(); }
  // A pin can fail after another user's change, so it is tried up to kMoveAttempts times; if it
  // still fails, the file raises its corruption error. A deleted slot returns false and is left
  // out of the rebuilt index.
  bool ReadRecord(uint32_t n, std::vector<uint8_t>& record) override {
    PinnedElement slot;
    for (int attempt = 0; !slot && attempt < kMoveAttempts; ++attempt)
      slot = file_.PinElement(cursor_, 0, kDirectionForward, true, n);
    if (!slot) file_.RaiseCorrupt();
    if (slot.As<TRecord>()->Deleted()) return false;
    record.assign(slot->Data(), slot->Data() + slot->DataSize());
    return true;
  }
  void SetRecordCount(uint32_t count) override {
    file_.SetRecordCount(static_cast<int32_t>(count));
  }

 private:
  TDataFile& file_;
  TCacheCursor* cursor_;
};

}  // namespace

TCursorNavigation::TCursorNavigation(TDataCursor& cursor) : cursor_(cursor) {}

void TCursorNavigation::Reset() {
  // Drops the cached key layouts along with position, range and unreadable entry; SetIndex, by
  // contrast, keeps the layouts.
  for (auto& layout : layouts_) layout.reset();
  path_.Clear();
  work_path_.Clear();
  state_ = TState::kBeforeFirst;
  current_key_.clear();
  unreadable_.slot = 0;
  has_range_ = false;
}

void TCursorNavigation::ForgetPositions() {
  // Keeps current_key_ and state_, so the next move finds its place again by searching the key;
  // clearing path_counted_ stops Next from trusting path_.
  path_.Clear();
  path_counted_ = false;
  work_path_.Clear();
}

void TCursorNavigation::SetIndex(int slot) {
  // A range belongs to one index, so switching index drops it; layouts stay cached per slot.
  cursor_.current_index_ = slot;
  path_.Clear();
  state_ = TState::kBeforeFirst;
  current_key_.clear();
  unreadable_.slot = 0;
  has_range_ = false;
}

void TCursorNavigation::NoRecord(TState state) {
  state_ = state;
  cursor_.has_record_ = false;
}

// ---- Keys ------------------------------------------------------------------------------

const TKeyLayout& TCursorNavigation::Layout(int slot) {
  // Physical order (-1) and slots past kIndexSlotCount have no key layout, and are reported as a
  // damaged index.
  if (slot < 0 || slot >= kIndexSlotCount) cursor_.RaiseError(QUIRAM_INDEXCORRUPT);
  std::unique_ptr<TKeyLayout>& layout = layouts_[static_cast<size_t>(slot)];
  if (!layout) {
    layout = std::make_unique<TKeyLayout>(
        cursor_.table_->IndexFile().KeyLayoutOf(slot, cursor_.locale_id_));
  }
  return *layout;
}

TIndexTree TCursorNavigation::Tree(int slot, TTreePath& path) {
  return TIndexTree(cursor_.table_->IndexFile(), slot, Layout(slot), path, &cursor_);
}

void TCursorNavigation::BuildKey(int slot, const uint8_t* record, std::vector<uint8_t>& key) {
  const TKeyLayout& layout = Layout(slot);
  // The key is zero-filled to the layout's full size before the key fields are written from the
  // record.
  key.assign(layout.KeySize(), 0);
  quiram::BuildKey(layout, std::span<const uint8_t>(record, cursor_.record_size_), key.data());
}

bool TCursorNavigation::KeyExists(int slot, const uint8_t* key) {
  return Tree(slot, work_path_).ContainsKey(key);
}

void TCursorNavigation::InsertKey(int slot, const uint8_t* key, uint32_t record) {
  Tree(slot, work_path_).InsertKey(key, record);
}

void TCursorNavigation::DeleteKey(int slot, const uint8_t* key) {
  Tree(slot, work_path_).DeleteKey(key);
}

void TCursorNavigation::RebuildPrimaryIndex() {
  TDataFileRecords records(cursor_.table_->DataFile(), &cursor_);
  Tree(kPrimarySlot, work_path_).RebuildPrimaryIndex(records);
}

size_t TCursorNavigation::KeyOfValues(const TKeyValues& values, std::vector<uint8_t>& key) {
  // The values are written into a zeroed scratch record and the key is built from that record, so
  // they get the same encoding as stored records. The function returns the byte length of the
  // given prefix, or 0 for no values. Example: for an index on two fields given one value, it
  // returns KeyPrefixLength for one field, and the second field's bytes come from the zeroed
  // record.
  const int slot = cursor_.current_index_;
  const TKeyLayout& layout = Layout(slot);
  const TIndexDescriptor& descriptor = cursor_.table_->IndexFile().Descriptor(slot);
  const std::vector<TIndexDescriptor::KeyFieldRef> fields = descriptor.KeyFields();
  if (values.size() > fields.size())
    throw EDatabaseError("More key values given than the index has fields");
  std::vector<uint8_t> record(cursor_.record_size_, 0);
  for (size_t i = 0; i < values.size(); ++i) {
    int number = fields[i].Number;
    // Key fields name RecordID and RecordHash by their own numbers; these are mapped to the
    // numbers that Field accepts.
    if (fields[i].Number == kKeyFieldRecordID) number = kRecordIDFieldNumber;
    if (fields[i].Number == kKeyFieldRecordHash) number = kRecordHashFieldNumber;
    const TFieldDescriptor& field = cursor_.Field(number);
    // System fields take the given bytes unchanged, cut to PhysicalSize, and a null value leaves
    // them zero; other fields go through SetFieldValue's storing rules.
    if (field.IsSystemField()) {
      if (values[i]) {
        const size_t n = std::min<size_t>(values[i]->size(), field.PhysicalSize());
        std::memcpy(record.data() + field.ValueOffset(), values[i]->data(), n);
      }
      continue;
    }
    if (values[i])
      SetFieldValue(field, record.data(), values[i]->data(), values[i]->size(), false,
                    cursor_.locale_id_);
    else
      SetFieldValue(field, record.data(), nullptr, 0, false, cursor_.locale_id_);
  }
  key.assign(layout.KeySize(), 0);
  quiram::BuildKey(layout, record, key.data());
  return values.empty() ? 0 : KeyPrefixLength(layout, values.size());
}

bool TCursorNavigation::InRange(const uint8_t* key) const {
  // The layout is dereferenced without a check: SetRange called Layout for this slot before
  // setting has_range_, and both SetIndex and Reset clear has_range_.
  if (!has_range_) return true;
  const TKeyLayout& layout = *layouts_[static_cast<size_t>(cursor_.current_index_)];
  const size_t k = layout.KeySize();
  return CompareKeys(layout, key, low_key_.data(), k) >= 0 &&
         CompareKeys(layout, key, high_key_.data(), k) <= 0;
}

// ---- Loading records -------------------------------------------------------------------

TCursorNavigation::TLoad TCursorNavigation::LoadSlot(uint32_t n, int direction) {
  // Returns kNone for a slot outside 1..SlotCount or a deleted slot, and kRestart when the pin
  // fails. Otherwise it copies the record into the current buffer and keeps its stored hash for
  // change detection.
  TDataCursor& c = cursor_;
  TDataFile& file = c.table_->DataFile();
  if (n == 0 || n > file.SlotCount()) return TLoad::kNone;
  PinnedElement slot = file.PinElement(&c, 0, direction, direction != kDirectionNone, n);
  if (!slot) return TLoad::kRestart;
  const TRecord& record = *slot.As<TRecord>();
  if (record.Deleted()) return TLoad::kNone;
  std::memcpy(c.current_->Data(), record.Data(), c.record_size_);
  c.record_number_ = n;
  std::memcpy(c.read_hash_.data(), record.Data() + kRecRecordHash, c.read_hash_.size());
  c.has_record_ = true;
  state_ = TState::kOnRecord;
  return TLoad::kLoaded;
}

TCursorNavigation::TLoad TCursorNavigation::LoadFromTree(TIndexTree& tree, bool forward) {
  // An entry past either range bound ends the walk in the direction of travel, with no record.
  if (!InRange(tree.CurrentKey())) {
    NoRecord(forward ? TState::kAfterLast : TState::kBeforeFirst);
    return TLoad::kNone;
  }
  const std::vector<uint8_t> key(tree.CurrentKey(), tree.CurrentKey() + tree.KeySize());
  // The recorded index change count lets the next Next step from path_ in place, as long as
  // nothing changed the index meanwhile.
  path_change_count_ = cursor_.table_->IndexFile().ChangeCount();
  path_counted_ = true;
  // A forward walk whose next entries name the following slots (an index
  // in the order the records were added) reads them together: the data
  // file asks ConsecutiveElements at a miss.
  read_ahead_from_ = tree.CurrentRecord();
  read_ahead_tree_ = forward ? &tree : nullptr;
  // The guard clears read_ahead_tree_ on every way out, including a raise, because it points at
  // the caller's local tree.
  struct TReadAheadEnd {
    TIndexTree*& tree;
    ~TReadAheadEnd() { tree = nullptr; }
  } read_ahead_end{read_ahead_tree_};
  // Backward loads pin with no direction, so read-ahead happens only on forward walks.
  const TLoad load = LoadSlot(tree.CurrentRecord(), forward ? kDirectionForward : kDirectionNone);
  if (load == TLoad::kRestart) return load;
  if (load == TLoad::kNone) {
    // The index names a slot that holds no record: the cached pages are
    // stale, or the index (or the record's slot) is damaged. The entry is
    // kept, so that a reader who wants every other record can go on past it.
    if (cursor_.TableChangedByOtherUser()) return TLoad::kRestart;
    unreadable_ = {tree.CurrentRecord(), key, forward};
    RaiseIndexCorrupt(tree);
  }
  current_key_ = key;
  return TLoad::kLoaded;
}

void TCursorNavigation::RaiseIndexCorrupt(const TIndexTree& tree) const {
  cursor_.RaiseError(QUIRAM_INDEXCORRUPT, {},
                     cursor_.table_->IndexFile().IndexDisplayName(tree.Slot()));
}

void TCursorNavigation::CheckStepped(const TIndexTree& tree, bool forward) const {
  // A step that does not leave the current key behind would hand out the
  // same records again and again: only a damaged index does that.
  const int order =
      CompareKeys(tree.Layout(), tree.CurrentKey(), current_key_.data(), tree.KeySize());
  if (forward ? order <= 0 : order >= 0) RaiseIndexCorrupt(tree);
}

template <class F>
bool TCursorNavigation::Retry(F&& attempt) {
  // Each move forgets the previous unreadable entry; LoadFromTree records a new one if this move
  // meets one.
  unreadable_.slot = 0;
  for (int i = 0; i < kMoveAttempts; ++i) {
    const TLoad load = attempt();
    if (load != TLoad::kRestart) return load == TLoad::kLoaded;
  }
  cursor_.RaiseError(QUIRAM_READLOCK);
}

// ---- Moves -----------------------------------------------------------------------------

bool TCursorNavigation::PhysicalStep(uint32_t from, bool forward) {
  // Scans from `from` in the given direction, skipping deleted slots, until one loads. n lives
  // outside the lambda, so a restarted attempt continues from the slot it reached. Example: a
  // forward scan from 5 in a file of 3 slots is clamped to 4, finds nothing, and leaves the cursor
  // after the last record.
  TDataFile& file = cursor_.table_->DataFile();
  const int direction = forward ? kDirectionForward : kDirectionBackward;
  uint32_t n = from;
  return Retry([&]() -> TLoad {
    const uint32_t count = file.SlotCount();
    if (n > count) n = forward ? count + 1 : count;
    while (n >= 1 && n <= count) {
      const TLoad load = LoadSlot(n, direction);
      if (load != TLoad::kNone) return load;
      n = forward ? n + 1 : n - 1;
    }
    NoRecord(forward ? TState::kAfterLast : TState::kBeforeFirst);
    return TLoad::kNone;
  });
}

bool TCursorNavigation::First() {
  if (!IndexOrder()) return PhysicalStep(1, true);
  return Retry([&]() -> TLoad {
    TIndexTree tree = Tree(cursor_.current_index_, path_);
    // With a range, the walk starts at the first key at or after the low bound; LoadFromTree ends
    // it if that key lies above the high bound.
    const bool found =
        has_range_ ? tree.FindNearest(low_key_.data(), low_key_.size()) : tree.First();
    if (!found) {
      NoRecord(TState::kAfterLast);
      return TLoad::kNone;
    }
    return LoadFromTree(tree, true);
  });
}

bool TCursorNavigation::Last() {
  if (!IndexOrder()) return PhysicalStep(cursor_.table_->DataFile().SlotCount(), false);
  return Retry([&]() -> TLoad {
    TIndexTree tree = Tree(cursor_.current_index_, path_);
    bool found;
    if (has_range_) {
      // The last key not above the range's end.
      found = tree.FindNearest(high_key_.data(), high_key_.size());
      if (found) {
        if (CompareKeys(tree.Layout(), tree.CurrentKey(), high_key_.data(), high_key_.size()) > 0)
          found = tree.Prior();
      } else {
        found = tree.Positioned();
      }
    } else {
      found = tree.Last();
    }
    if (!found) {
      NoRecord(TState::kBeforeFirst);
      return TLoad::kNone;
    }
    return LoadFromTree(tree, false);
  });
}

bool TCursorNavigation::Next() {
  // Cleared here as well, because the kAfterLast return never reaches Retry.
  unreadable_.slot = 0;
  if (state_ == TState::kBeforeFirst) return First();
  if (state_ == TState::kAfterLast) return false;
  // Physical order steps on from the slot after the current record.
  if (!IndexOrder()) return PhysicalStep(cursor_.record_number_ + 1, true);
  return Retry([&]() -> TLoad {
    TIndexTree tree = Tree(cursor_.current_index_, path_);
    const size_t k = tree.KeySize();
    bool found;
    // Nothing changed the index since the last move and its path still
    // stands on the current key: the next entry follows it in the leaves.
    const bool in_place = path_counted_ && current_key_.size() == k &&
                          cursor_.table_->IndexFile().ChangeCount() == path_change_count_ &&
                          tree.StandsOn(current_key_.data());
    if (in_place || tree.FindKey(current_key_.data(), k)) {
      found = tree.Next();
    } else {
      // The current record left the index: its successor is the first key
      // above where it stood.
      found = tree.Positioned() &&
              CompareKeys(tree.Layout(), tree.CurrentKey(), current_key_.data(), k) > 0;
    }
    if (!found) {
      NoRecord(TState::kAfterLast);
      return TLoad::kNone;
    }
    CheckStepped(tree, true);
    return LoadFromTree(tree, true);
  });
}

bool TCursorNavigation::Prior() {
  unreadable_.slot = 0;
  if (state_ == TState::kAfterLast) return Last();
  if (state_ == TState::kBeforeFirst) return false;
  // Physical order steps back from the slot before the current record, skipping deleted slots.
  if (!IndexOrder()) return PhysicalStep(cursor_.record_number_ - 1, false);
  return Retry([&]() -> TLoad {
    TIndexTree tree = Tree(cursor_.current_index_, path_);
    const size_t k = tree.KeySize();
    bool found;
    // FindNearest stands on the current key or on the first key above it, and Prior steps below
    // that; so a record that has gone from the index still yields the key just below where it
    // stood.
    if (tree.FindNearest(current_key_.data(), k)) {
      found = tree.Prior();
    } else {
      // Every key lies below where the record stood: the last one is prior.
      found = tree.Positioned();
    }
    if (!found) {
      NoRecord(TState::kBeforeFirst);
      return TLoad::kNone;
    }
    CheckStepped(tree, false);
    return LoadFromTree(tree, false);
  });
}

bool TCursorNavigation::FindKey(const TKeyValues& values, bool nearest) {
  // Key search needs an index, so physical order is refused.
  if (!IndexOrder()) throw EDatabaseError("No index is selected for a key search");
  std::vector<uint8_t> key;
  const size_t length = KeyOfValues(values, key);
  // With no values there is no prefix to match, so the search becomes First, which honours a
  // range.
  if (length == 0) return First();
  return Retry([&]() -> TLoad {
    TIndexTree tree = Tree(cursor_.current_index_, path_);
    // Both searches compare only the prefix, so trailing key fields that were not given play no
    // part. A key that is found but lies outside a set range still ends with no record, through
    // LoadFromTree.
    const bool found =
        nearest ? tree.FindNearest(key.data(), length) : tree.FindKey(key.data(), length);
    if (!found) {
      NoRecord(TState::kAfterLast);
      return TLoad::kNone;
    }
    return LoadFromTree(tree, true);
  });
}

void TCursorNavigation::SetRange(const TKeyValues& low, const TKeyValues& high) {
  if (!IndexOrder()) throw EDatabaseError("No index is selected for a range");
  // Both bounds become full-size keys: an empty list gives the lowest or highest key, and
  // otherwise PadKeyLow or PadKeyHigh fills in past the given prefix.
  const TKeyLayout& layout = Layout(cursor_.current_index_);
  const size_t low_length = KeyOfValues(low, low_key_);
  if (low.empty())
    LowestKey(layout, low_key_.data());
  else
    PadKeyLow(layout, low_key_.data(), low_length);
  const size_t high_length = KeyOfValues(high, high_key_);
  if (high.empty())
    HighestKey(layout, high_key_.data());
  else
    PadKeyHigh(layout, high_key_.data(), high_length);
  has_range_ = true;
  unreadable_.slot = 0;
  // After this, Next starts from the range's first key.
  NoRecord(TState::kBeforeFirst);
}

void TCursorNavigation::CancelRange() {
  // The current position is kept; only later moves see the whole index.
  has_range_ = false;
}

bool TCursorNavigation::GoToSlot(uint32_t slot) {
  // The load uses no direction, so there is no read-ahead, and the range is not checked.
  const bool found = Retry([&]() { return LoadSlot(slot, kDirectionNone); });
  if (!found) {
    NoRecord(TState::kBeforeFirst);
    return false;
  }
  // The key is rebuilt from the record so that later Next and Prior can step from it in the
  // current index.
  if (IndexOrder()) BuildKey(cursor_.current_index_, cursor_.current_->Data(), current_key_);
  return true;
}

bool TCursorNavigation::GoToOrdinal(uint32_t n) {
  // n counts from 1 while tree ordinals count from 0; physical order reads n as a slot number.
  if (n == 0) return false;
  if (!IndexOrder()) return GoToSlot(n);
  return Retry([&]() -> TLoad {
    TIndexTree tree = Tree(cursor_.current_index_, path_);
    if (!tree.GoToOrdinal(n - 1)) {
      NoRecord(TState::kAfterLast);
      return TLoad::kNone;
    }
    return LoadFromTree(tree, true);
  });
}

uint32_t TCursorNavigation::OrdinalPosition() {
  if (!IndexOrder()) return cursor_.record_number_;
  // The search runs on work_path_ so path_ stays where moves left it; a key that is no longer in
  // the index gives 0.
  TIndexTree tree = Tree(cursor_.current_index_, work_path_);
  if (!tree.FindKey(current_key_.data(), tree.KeySize())) return 0;
  return static_cast<uint32_t>(tree.CurrentOrdinal() + 1);
}

uint32_t TCursorNavigation::RecordCount() {
  TDataFile& file = cursor_.table_->DataFile();
  // Without a range, or in physical order, this is the data file's count, with a negative count
  // read as 0.
  if (!has_range_ || !IndexOrder()) {
    const int32_t count = file.RecordCount();
    return count > 0 ? static_cast<uint32_t>(count) : 0;
  }
  TIndexTree tree = Tree(cursor_.current_index_, work_path_);
  const uint64_t total = tree.KeyCount();
  const size_t k = tree.KeySize();
  // Keys below the range's start, and keys up to its end.
  const uint64_t below = tree.FindNearest(low_key_.data(), k) ? tree.CurrentOrdinal() : total;
  uint64_t up_to_end = total;
  if (tree.FindNearest(high_key_.data(), k)) {
    up_to_end = tree.CurrentOrdinal();
    if (CompareKeys(tree.Layout(), tree.CurrentKey(), high_key_.data(), k) == 0) ++up_to_end;
  }
  return up_to_end > below ? static_cast<uint32_t>(up_to_end - below) : 0;
}

uint32_t TCursorNavigation::ConsecutiveElements(uint32_t n, int direction, uint32_t limit) const {
  // A walk in physical order visits consecutive slots; index order jumps,
  // except where its next entries were found to name consecutive slots.
  if (cursor_.current_index_ == kPhysicalOrder && direction != kDirectionNone) return limit;
  if (direction == kDirectionForward && n == read_ahead_from_ && read_ahead_tree_ != nullptr)
    return read_ahead_tree_->RecordsInSequence(std::min(limit, kMaxReadAhead));
  return 1;
}

bool TCursorNavigation::SkipUnreadable() {
  if (unreadable_.slot == 0) throw EDatabaseError("No unreadable record to move past");
  // Standing on the entry's key, without a record, the move steps from
  // there as it would from a record read in its place.
  current_key_ = std::move(unreadable_.key);
  // The direction is kept before unreadable_ is reset, and the step may meet another unreadable
  // entry.
  const bool forward = unreadable_.forward;
  unreadable_ = {};
  state_ = TState::kOnRecord;
  cursor_.has_record_ = false;
  return forward ? Next() : Prior();
}

void TCursorNavigation::PositionOn(uint32_t slot, const uint8_t* record) {
  // Places the cursor on `slot` without reading it; the key comes from the given record image, and
  // Next checks path_ against the change count before trusting it.
  unreadable_.slot = 0;
  cursor_.record_number_ = slot;
  state_ = TState::kOnRecord;
  if (IndexOrder()) BuildKey(cursor_.current_index_, record, current_key_);
}

void TCursorNavigation::AfterDelete(const uint8_t* record) {
  const uint32_t slot = cursor_.record_number_;
  if (!IndexOrder()) {
    // If no live slot follows, the scan steps back from the deleted slot itself, which LoadSlot
    // skips as deleted.
    if (!PhysicalStep(slot + 1, true)) PhysicalStep(slot, false);
    return;
  }
  // Standing on the deleted record's key: Next lands on its successor.
  BuildKey(cursor_.current_index_, record, current_key_);
  state_ = TState::kOnRecord;
  if (!Next()) {
    // A failed Next leaves the state kAfterLast, and Prior would then jump to Last. Setting the
    // state back makes Prior step down from the deleted record's key.
    state_ = TState::kOnRecord;
    BuildKey(cursor_.current_index_, record, current_key_);
    Prior();
  }
}

}  // namespace quiram
