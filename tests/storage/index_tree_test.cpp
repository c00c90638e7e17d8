// The tree algorithms on small, exactly known trees: the first and last key,
// the documented split, the leftmost path, duplicates, prefix searches and
// ranges, the single-child node rule, damaged trees, restarts after another
// user's change, freeing a tree and rebuilding the primary index.
#include "storage/index_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tests/storage/index_fixture.h"

namespace quiram {
namespace {

using testing::Bytes;
using testing::Definition;
using testing::ErrorOf;
using testing::IndexTable;
using testing::KeyModel;
using testing::KeyOrder;
using testing::NumberNameTable;
using testing::TreeChecker;

// Builds the key of a record with the given values in the slot's layout.
struct Keys {
  IndexTable& table;
  const TKeyLayout& layout;
  // Makes a fresh record with the given ID, field 1 = number and field 2 = name, then builds that
  // record's key into a buffer of exactly KeySize bytes.
  Bytes Of(int32_t id, int32_t number, const std::string& name = "") const {
    Bytes r = table.NewRecord(id);
    table.SetInt(r, 1, number);
    table.SetText(r, 2, name);
    Bytes key(layout.KeySize());
    BuildKey(layout, r, key.data());
    return key;
  }
};

// A table of the default shape and the tree of its primary index (slot 0,
// keyed on RecordID: K = 5).
struct PrimaryTree {
  // Members are initialized in declaration order, and each one uses the ones above it: file refers
  // into table, layout comes from file, and tree uses all three.
  IndexTable table = NumberNameTable();
  TIndexFile& file = table.file();
  TKeyLayout layout = file.KeyLayoutOf(0, 0);
  TTreePath path;
  TIndexTree tree{file, 0, layout, path};
};

TEST(IndexTree, FirstKeyMakesARootLeafAndTheLastOneFreesIt) {
  PrimaryTree primary;
  auto& [table, file, layout, path, tree] = primary;
  Keys keys{table, layout};
  // An empty tree has no first key and no nearest key.
  EXPECT_FALSE(tree.First());
  EXPECT_FALSE(tree.FindNearest(keys.Of(1, 0).data(), layout.KeySize()));
  tree.InsertKey(keys.Of(1, 0).data(), 7);
  const uint32_t root = file.Root(0);
  ASSERT_NE(root, 0u);
  // A single key needs only one page, and that page is typed as a root leaf.
  EXPECT_EQ(file.FetchPage(nullptr, 0, root).As<TPage>()->Type(), ptRootLeaf);
  ASSERT_TRUE(tree.First());
  EXPECT_EQ(tree.CurrentRecord(), 7u);
  tree.DeleteKey(keys.Of(1, 0).data());
  EXPECT_EQ(file.Root(0), 0u);
  // The freed root page becomes the head of the free-page list.
  EXPECT_EQ(file.FreePageHead(), root);
  // Deleting a key that is not there is reported as corruption, not ignored.
  EXPECT_EQ(ErrorOf([&] { tree.DeleteKey(keys.Of(1, 0).data()); }), QUIRAM_INDEXCORRUPT);
}

TEST(IndexTree, RootLeafOf112EntriesSplitsInto57And56) {
  PrimaryTree primary;
  auto& [table, file, layout, path, tree] = primary;
  Keys keys{table, layout};
  for (int32_t id = 1; id <= 112; ++id) tree.InsertKey(keys.Of(id, 0).data(), id);
  {
    PinnedElement root = file.FetchPage(nullptr, 0, file.Root(0));
    EXPECT_EQ(root.As<TPage>()->Type(), ptRootLeaf);
    EXPECT_EQ(root.As<TPage>()->Count(), 112);
  }
  // The 113th key splits the 112-entry root leaf into 57 + 56 = 113 entries under a new root node.
  tree.InsertKey(keys.Of(113, 0).data(), 113);
  PinnedElement root = file.FetchPage(nullptr, 0, file.Root(0));
  const TPage& r = *root.As<TPage>();
  ASSERT_EQ(r.Type(), ptRootNode);
  ASSERT_EQ(r.Count(), 2);
  EXPECT_EQ(r.Capacity(), 77);
  // Each root entry's subtree count equals the entry count of the leaf it points to.
  EXPECT_EQ(r.SubtreeCount(1), 57u);
  EXPECT_EQ(r.SubtreeCount(2), 56u);
  EXPECT_EQ(file.FetchPage(nullptr, 0, r.Pointer(1)).As<TPage>()->Count(), 57);
  EXPECT_EQ(file.FetchPage(nullptr, 0, r.Pointer(2)).As<TPage>()->Count(), 56);
  EXPECT_EQ(TreeChecker(file, layout, 0).Check(nullptr), "");
}

TEST(IndexTree, SmallestKeyBecomesTheFirstKeyOfEveryPageOnTheLeftmostPath) {
  IndexTable table = NumberNameTable(1024, 100);
  const int slot = table.AddIndex(Definition("ByName", {{2, false}}, false));
  TKeyLayout layout = table.file().KeyLayoutOf(slot, 0);
  TTreePath path;
  TIndexTree tree(table.file(), slot, layout, path);
  Keys keys{table, layout};
  for (int32_t id = 1; id <= 400; ++id)
    tree.InsertKey(keys.Of(id, 0, "m" + std::to_string(id * 7919 % 1000)).data(), id);
  const Bytes smallest = keys.Of(1000, 0, "a");
  tree.InsertKey(smallest.data(), 1000);
  uint32_t n = table.file().Root(slot);
  int levels = 0;
  // Follows the first pointer down from the root. Every page on the way must start with the new
  // smallest key, and there must be at least three levels.
  while (n != 0) {
    PinnedElement pin = table.file().FetchPage(nullptr, slot, n);
    const TPage& page = *pin.As<TPage>();
    EXPECT_EQ(std::memcmp(page.Key(1), smallest.data(), smallest.size()), 0);
    ++levels;
    n = page.IsNode() ? page.Pointer(1) : 0;
  }
  EXPECT_GE(levels, 3);
}

TEST(IndexTree, DuplicatesAreRefusedInUniqueIndexesAndOrderedByRecordIdOtherwise) {
  IndexTable table = NumberNameTable();
  const int unique = table.AddIndex(Definition("ByName", {{2, false}}, true, icFull, true));
  const int plain = table.AddIndex(Definition("Names", {{2, false}}, false, icFull, true));
  TKeyLayout unique_layout = table.file().KeyLayoutOf(unique, 0);
  TKeyLayout plain_layout = table.file().KeyLayoutOf(plain, 0);
  TTreePath path;
  TIndexTree unique_tree(table.file(), unique, unique_layout, path);
  unique_tree.InsertKey(Keys{table, unique_layout}.Of(1, 0, "abc").data(), 1);
  try {
    // "abc" and "ABC" are treated as the same key here, so the second insert is refused. The catch
    // also checks the index name carried by the error.
    unique_tree.InsertKey(Keys{table, unique_layout}.Of(2, 0, "ABC").data(), 2);
    FAIL() << "no key violation";
  } catch (const EQUIRAMEngineError& e) {
    EXPECT_EQ(e.ErrorCode, QUIRAM_KEYVIOL);
    EXPECT_EQ(e.ErrorIndexName, "ByName");
  }
  TIndexTree plain_tree(table.file(), plain, plain_layout, path);
  // Records 130, 96 and 112 for IDs 30, −4 and 12. Equal names are ordered by record ID, −4 < 12 <
  // 30, so the walk yields 96, 112, 130.
  for (int32_t id : {30, -4, 12})
    plain_tree.InsertKey(Keys{table, plain_layout}.Of(id, 0, "Abc").data(),
                         static_cast<uint32_t>(id + 100));
  std::vector<uint32_t> order;
  for (bool ok = plain_tree.First(); ok; ok = plain_tree.Next())
    order.push_back(plain_tree.CurrentRecord());
  EXPECT_EQ(order, (std::vector<uint32_t>{96, 112, 130}));
}

TEST(IndexTree, PrefixSearchesAndPaddedRangesFindExactlyTheMatchingKeys) {
  IndexTable table = NumberNameTable(1024, 30);
  const int slot =
      table.AddIndex(Definition("ByNumberName", {{1, false}, {2, true}}, false, icDuplicateByte));
  TKeyLayout layout = table.file().KeyLayoutOf(slot, 0);
  TTreePath path;
  TIndexTree tree(table.file(), slot, layout, path);
  Keys keys{table, layout};
  KeyModel model{KeyOrder{&layout}};
  std::mt19937 rng(3);
  for (int32_t id = 1; id <= 1500; ++id) {
    // Few numbers, so that equal first fields span several leaves.
    const Bytes key =
        keys.Of(id, static_cast<int32_t>(rng() % 5), "n" + std::to_string(rng() % 50));
    tree.InsertKey(key.data(), static_cast<uint32_t>(id));
    model.emplace(key, id);
  }
  // Length of the key's first field, used as a partial-key length.
  const size_t prefix = KeyPrefixLength(layout, 1);
  // rng() % 5 gives numbers 0..4, so 5 exercises the case where no key has that number.
  for (int32_t number = 0; number < 6; ++number) {
    const Bytes probe = keys.Of(0, number);
    Bytes low = probe, high = probe;
    // Padding the rest of the probe low and high gives the smallest and largest possible keys with
    // that number. The model's bounds on them are the expected range.
    PadKeyLow(layout, low.data(), prefix);
    PadKeyHigh(layout, high.data(), prefix);
    auto first = model.lower_bound(low);
    auto end = model.upper_bound(high);
    const bool any = first != end;
    // The first key whose first field matches, from the partial key.
    EXPECT_EQ(tree.FindKey(probe.data(), prefix), any) << number;
    if (any) {
      EXPECT_EQ(tree.CurrentRecord(), first->second) << number;
    }
    // The padded range holds exactly the model's keys of that number.
    size_t count = 0;
    if (tree.FindNearest(low.data(), layout.KeySize())) {
      do {
        // The walk stops at the first key above the high bound.
        if (CompareKeys(layout, tree.CurrentKey(), high.data(), layout.KeySize()) > 0) break;
        ++count;
      } while (tree.Next());
    }
    EXPECT_EQ(count, static_cast<size_t>(std::distance(first, end))) << number;
  }
  // The check before a change finds exactly the whole keys there are (keys
  // between, below and above all others are not) and leaves no position.
  const int empty_slot = table.AddIndex(Definition("Empty", {{1, false}}, false, icNone));
  const TKeyLayout empty_layout = table.file().KeyLayoutOf(empty_slot, 0);
  TTreePath empty_path;
  TIndexTree empty(table.file(), empty_slot, empty_layout, empty_path);
  EXPECT_FALSE(empty.ContainsKey(Keys{table, empty_layout}.Of(1, 0).data()));
  for (const auto& [key, id] : model) {
    ASSERT_TRUE(tree.ContainsKey(key.data())) << id;
    EXPECT_FALSE(tree.Positioned()) << id;
    Bytes missing = key;
    // Bumping the last byte gives a neighbouring key that may or may not exist, so the expected
    // answer comes from the model.
    ++missing[layout.KeySize() - 1];
    EXPECT_EQ(tree.ContainsKey(missing.data()), model.count(missing) > 0) << id;
  }
  // Number −1 lies below every stored key, and 9 with "zz" lies above every one.
  EXPECT_FALSE(tree.ContainsKey(keys.Of(0, -1).data()));
  EXPECT_FALSE(tree.ContainsKey(keys.Of(0, 9, "zz").data()));
}

// Counts non-root node pages that are the only entry of their parent.
int SingleChildNodes(TIndexFile& file, int slot, uint32_t n, int parent_count, int level) {
  PinnedElement pin = file.FetchPage(nullptr, slot, n);
  const TPage& page = *pin.As<TPage>();
  if (!page.IsNode()) return 0;
  int found = level > 0 && parent_count == 1 ? 1 : 0;
  std::vector<uint32_t> children;
  for (int pos = 1; pos <= page.Count(); ++pos) children.push_back(page.Pointer(pos));
  const int count = page.Count();
  pin.Release();
  for (uint32_t child : children) found += SingleChildNodes(file, slot, child, count, level + 1);
  return found;
}

TEST(IndexTree, NodesWithoutASiblingUnderTheirParentStaySoundUntilEmpty) {
  // Keys of 332 bytes: two node entries or three leaf entries to a page, so
  // half a node is one entry and nodes can be the only child of their parent.
  IndexTable table = NumberNameTable(1024, 330);
  const int slot = table.AddIndex(Definition("ByName", {{2, false}}, true));
  TKeyLayout layout = table.file().KeyLayoutOf(slot, 0);
  ASSERT_EQ(layout.KeySize(), 332u);
  TTreePath path;
  Keys keys{table, layout};
  KeyModel model{KeyOrder{&layout}};
  std::vector<Bytes> present;
  std::mt19937 rng(11);
  int single_children = 0;
  uint32_t record = 1;
  for (int step = 0; step < 1500; ++step) {
    TIndexTree tree(table.file(), slot, layout, path);
    // The first 700 steps insert two times in three, and later steps one time in three, so the
    // tree grows and then shrinks.
    const bool grow = step < 700 ? rng() % 3 != 0 : rng() % 3 == 0;
    if (grow || present.empty()) {
      const Bytes key = keys.Of(0, 0, "k" + std::to_string(rng() % 100000));
      // A name already present is skipped, but the step still counts.
      if (model.count(key)) continue;
      tree.InsertKey(key.data(), record);
      model.emplace(key, record++);
      present.push_back(key);
    } else {
      const size_t i = rng() % present.size();
      tree.DeleteKey(present[i].data());
      model.erase(present[i]);
      present[i] = present.back();
      present.pop_back();
    }
    ASSERT_EQ(TreeChecker(table.file(), layout, slot).Check(&model, {0}), "") << "step " << step;
    // Counted on every step, so one tree shape may be counted many times. Only a nonzero total is
    // required.
    if (table.file().Root(slot) != 0)
      single_children += SingleChildNodes(table.file(), slot, table.file().Root(slot), 0, 0);
  }
  EXPECT_GT(single_children, 0) << "the single-child case never came up";
  TIndexTree tree(table.file(), slot, layout, path);
  // Deletes the remaining keys so that the single-child nodes go all the way down to an empty
  // tree.
  for (const Bytes& key : present) tree.DeleteKey(key.data());
  EXPECT_EQ(table.file().Root(slot), 0u);
  model.clear();
  EXPECT_EQ(TreeChecker(table.file(), layout, slot).Check(&model, {0}), "");
}

// A three-level tree on a long string key, flushed to disk.
struct DamageFixture {
  IndexTable table = NumberNameTable(1024, 100);
  int slot = table.AddIndex(Definition("ByName", {{2, false}}, true));
  TKeyLayout layout = table.file().KeyLayoutOf(slot, 0);
  TTreePath path;
  std::vector<Bytes> keys;
  DamageFixture() {
    TIndexTree tree(table.file(), slot, layout, path);
    Keys make{table, layout};
    for (int32_t i = 0; i < 300; ++i) {
      // Names "k1000" to "k1299" are inserted in ascending order. The test below asserts that they
      // make at least three levels.
      keys.push_back(make.Of(0, 0, "k" + std::to_string(1000 + i)));
      tree.InsertKey(keys.back().data(), static_cast<uint32_t>(i + 1));
    }
  }
  uint32_t Root() { return table.file().Root(slot); }
  // Page numbers along the leftmost path, root first.
  std::vector<uint32_t> LeftPath() {
    std::vector<uint32_t> pages;
    for (uint32_t n = Root(); n != 0;) {
      pages.push_back(n);
      PinnedElement pin = table.file().FetchPage(nullptr, slot, n);
      n = pin.As<TPage>()->IsNode() ? pin.As<TPage>()->Pointer(1) : 0;
    }
    return pages;
  }
  // File offset of page n for 1024-byte pages.
  uint64_t PageAt(uint32_t n) { return IndexPageOffset(n, 1024); }
  // Offset of the child pointer of entry `pos` in node page n (K = 102).
  uint64_t ChildAt(uint32_t n, int pos) {
    // Node entries are 110 bytes: the 102-byte key, then 8 bytes from which the child pointer is
    // read at the key's end.
    return PageAt(n) + kPageHeaderSize + (pos - 1) * (102 + 8) + 102;
  }
  // Search and Walk each build a fresh tree and return the error code ErrorOf reports.
  uint16_t Search() {
    return ErrorOf([&] {
      TIndexTree tree(table.file(), slot, layout, path);
      tree.FindNearest(keys[150].data(), layout.KeySize());
    });
  }
  uint16_t Walk() {
    return ErrorOf([&] {
      TIndexTree tree(table.file(), slot, layout, path);
      for (bool ok = tree.First(); ok; ok = tree.Next()) {
      }
    });
  }
  // The page after page n on its level.
  uint32_t NextOf(uint32_t n) {
    return table.file().FetchPage(nullptr, slot, n).As<TPage>()->Next();
  }
  // Replaces the first character of the first key's text in page n ("k1...").
  void PatchFirstText(uint32_t n, uint8_t c) {
    Bytes text;
    {
      PinnedElement pin = table.file().FetchPage(nullptr, slot, n);
      // Copies five bytes starting one byte into the first key. The stored page bytes are then
      // searched for that sequence instead of computing the offset from the in-memory key, and the
      // first byte of the match is overwritten.
      const uint8_t* key = pin.As<TPage>()->Key(1);
      text.assign(key + 1, key + 6);
    }
    const Bytes page = table.StoredPage(n);
    const auto at = std::search(page.begin(), page.end(), text.begin(), text.end());
    ASSERT_NE(at, page.end());
    table.Patch(PageAt(n) + static_cast<uint64_t>(at - page.begin()), {c});
  }
};

TEST(IndexTree, DamagedTreesRaiseIndexCorruptInsteadOfLooping) {
  // Each case runs on a fresh fixture and must end in QUIRAM_INDEXCORRUPT.
  struct Case {
    const char* name;
    std::function<uint16_t(DamageFixture&)> run;
  };
  const std::vector<Case> cases = {
      {"root of leaf type",
       [](DamageFixture& d) {
         // Overwrites the root page's first byte with the leaf type.
         d.table.Patch(d.PageAt(d.Root()), {ptLeaf});
         return d.Search();
       }},
      {"leaf without entries",
       [](DamageFixture& d) {
         const std::vector<uint32_t> left = d.LeftPath();
         // Zeroes the two-byte entry count of the leftmost leaf.
         d.table.Patch(d.PageAt(left.back()) + kPageOffsetCount, {0, 0});
         return ErrorOf([&] {
           TIndexTree tree(d.table.file(), d.slot, d.layout, d.path);
           tree.First();
         });
       }},
      {"child pointing back at its own node",
       [](DamageFixture& d) {
         const std::vector<uint32_t> left = d.LeftPath();
         // Points the first child of the second-level page back at that page. Only the low byte is
         // set, with the upper three zero.
         d.table.Patch(d.ChildAt(left[1], 1),
                       testing::Bytes{static_cast<uint8_t>(left[1]), 0, 0, 0});
         return ErrorOf([&] {
           TIndexTree tree(d.table.file(), d.slot, d.layout, d.path);
           tree.First();
         });
       }},
      {"child past the end of the file",
       [](DamageFixture& d) {
         // Child page number 0xFFFF, given as little-endian bytes.
         d.table.Patch(d.ChildAt(d.Root(), 1), {0xFF, 0xFF, 0, 0});
         return ErrorOf([&] {
           TIndexTree tree(d.table.file(), d.slot, d.layout, d.path);
           tree.First();
         });
       }},
      {"cycle in the leaf chain",
       [](DamageFixture& d) {
         const std::vector<uint32_t> left = d.LeftPath();
         const uint32_t first = left.back();
         uint32_t second;
         {
           PinnedElement pin = d.table.file().FetchPage(nullptr, d.slot, first);
           second = pin.As<TPage>()->Next();
         }
         Bytes back(4), ahead(4);
         EncodeFixed32LE(back.data(), first);
         EncodeFixed32LE(ahead.data(), second);
         // The second leaf's Next now points back at the first, and the first's Prev points at the
         // second, so a forward walk would go round forever.
         d.table.Patch(d.PageAt(second) + kPageOffsetNext, back);
         d.table.Patch(d.PageAt(first) + kPageOffsetPrev, ahead);
         return ErrorOf([&] {
           TIndexTree tree(d.table.file(), d.slot, d.layout, d.path);
           for (bool ok = tree.First(); ok; ok = tree.Next()) {
           }
         });
       }},
      {"key to delete not in the tree",
       [](DamageFixture& d) {
         return ErrorOf([&] {
           TIndexTree tree(d.table.file(), d.slot, d.layout, d.path);
           Bytes key = d.keys[5];
           // Changing one byte gives a key absent from the tree, so deleting it is corruption, as
           // in the first test.
           key[3] = 'z';
           tree.DeleteKey(key.data());
         });
       }},
      {"two node entries for one child, freed",
       [](DamageFixture& d) {
         const std::vector<uint32_t> left = d.LeftPath();
         Bytes child(4);
         EncodeFixed32LE(child.data(), left[2]);
         // The second entry of the second-level page now points at the same child as the first, so
         // freeing the tree meets that page twice.
         d.table.Patch(d.ChildAt(left[1], 2), child);
         return ErrorOf([&] {
           TIndexTree tree(d.table.file(), d.slot, d.layout, d.path);
           tree.FreeTree(d.Root());
         });
       }},
      // Keys out of order send searches and walks that find their place
      // again by key in circles.
      {"leaf whose keys do not ascend",
       [](DamageFixture& d) {
         // The second leaf's first key becomes "z…", above the keys after it.
         d.PatchFirstText(d.NextOf(d.LeftPath().back()), 'z');
         return d.Walk();
       }},
      {"leaf chain going back in key order",
       [](DamageFixture& d) {
         // The second leaf's first key becomes "a…", below the last key of the leaf before it.
         d.PatchFirstText(d.NextOf(d.LeftPath().back()), 'a');
         return d.Walk();
       }},
      {"node key that is not its child's first key",
       [](DamageFixture& d) {
         const std::vector<uint32_t> left = d.LeftPath();
         // The second-level page's first key becomes "a…", so it no longer equals its first
         // child's first key.
         d.PatchFirstText(left[1], 'a');
         return ErrorOf([&] {
           TIndexTree tree(d.table.file(), d.slot, d.layout, d.path);
           tree.FindNearest(d.keys[0].data(), d.layout.KeySize());
         });
       }},
  };
  for (const Case& c : cases) {
    DamageFixture d;
    // Cases index left[1] and left[2], so the fixture must have at least three levels.
    ASSERT_GE(d.LeftPath().size(), 3u);
    EXPECT_EQ(c.run(d), QUIRAM_INDEXCORRUPT) << c.name;
  }
}

TEST(IndexTree, MoreThan64LevelsRaiseIndexCorrupt) {
  IndexTable table = NumberNameTable();
  TIndexFile& file = table.file();
  TKeyLayout layout = file.KeyLayoutOf(0, 0);
  const Bytes key = {1, 0x80, 0, 0, 1};
  // Pages 1..65 are nodes with one entry each, page 66 the leaf.
  for (uint32_t n = 1; n <= 66; ++n) {
    PinnedElement pin = file.AllocatePage(nullptr, 0);
    TPage& page = *pin.As<TPage>();
    page.SetType(n == 1 ? ptRootNode : n == 66 ? ptLeaf : ptNode);
    // Each node's only entry points at the next page, and the leaf holds record 1. This relies on
    // AllocatePage handing out pages 1..66 in order, giving 65 node levels above the leaf.
    page.InsertEntry(0, key.data(), n == 66 ? 1 : n + 1, 1);
  }
  file.SetRoot(0, 1);
  // Reopening means the hand-built pages are read back from the file.
  table.Reopen();
  TTreePath path;
  TIndexTree tree(table.file(), 0, layout, path);
  // Search, Last and GoToOrdinal each must stop at the depth limit.
  EXPECT_EQ(ErrorOf([&] { tree.FindNearest(key.data(), 5); }), QUIRAM_INDEXCORRUPT);
  EXPECT_EQ(ErrorOf([&] { tree.Last(); }), QUIRAM_INDEXCORRUPT);
  EXPECT_EQ(ErrorOf([&] { tree.GoToOrdinal(0); }), QUIRAM_INDEXCORRUPT);
}

TEST(IndexTree, ADescriptorThatDoesNotFitItsKeysIsRefused) {
  IndexTable table = NumberNameTable();
  const int slot = table.AddIndex(Definition("ByNumber", {{1, false}}));
  TKeyLayout layout = table.file().KeyLayoutOf(slot, 0);
  // Sets the descriptor's key size to 900, which no longer matches the layout; the tree
  // constructor must refuse it.
  table.file().MutableDescriptor(slot).SetKeySize(900);
  TTreePath path;
  EXPECT_EQ(ErrorOf([&] { TIndexTree tree(table.file(), slot, layout, path); }),
            QUIRAM_INDEXCORRUPT);
}

// Reports the table changed at the first cache misses it is asked about.
class ChangingCursor : public TCacheCursor {
 public:
  ChangingCursor(TIndexFile& file, int changes) : file_(file), changes_(changes) {}
  // The first `changes` calls drop every cached page and report a change; later calls report none.
  // asked counts every call.
  bool TableChangedByOtherUser() override {
    ++asked;
    if (changes_ == 0) return false;
    --changes_;
    file_.DropAll();
    return true;
  }
  // Always reports one consecutive element.
  uint32_t ConsecutiveElements(uint32_t, int, uint32_t) override { return 1; }
  int asked = 0;

 private:
  TIndexFile& file_;
  int changes_;
};

TEST(IndexTree, SearchesStartOverWhenAnotherUserChangedTheTable) {
  IndexTable table = NumberNameTable();
  TKeyLayout layout = table.file().KeyLayoutOf(0, 0);
  TTreePath path;
  Keys keys{table, layout};
  {
    TIndexTree tree(table.file(), 0, layout, path);
    for (int32_t id = 1; id <= 500; ++id) tree.InsertKey(keys.Of(id, 0).data(), id);
  }
  // Reopening empties the cache, so the search below has cache misses that consult the cursor.
  table.Reopen();
  ChangingCursor cursor(table.file(), 2);
  TIndexTree tree(table.file(), 0, layout, path, &cursor);
  ASSERT_TRUE(tree.FindKey(keys.Of(250, 0).data(), layout.KeySize()));
  EXPECT_EQ(tree.CurrentRecord(), 250u);
  // Ordinals are zero-based, so record 250 is at ordinal 249.
  EXPECT_EQ(tree.CurrentOrdinal(), 249u);
  // Two reported changes mean at least three calls: two restarts and one unchanged pass.
  EXPECT_GE(cursor.asked, 3);
  // A walk that meets a change finds its key again and goes on.
  ChangingCursor walking(table.file(), 0);
  TIndexTree walker(table.file(), 0, layout, path, &walking);
  ASSERT_TRUE(walker.First());
  // After First the shared path holds the position. Dropping the cache and building a new tree on
  // the same path makes the resumed walk recover its place by key.
  table.file().DropAll();
  // The walk starts on record 1, so seen starts at 1 and must reach 500.
  uint32_t seen = 1;
  ChangingCursor once(table.file(), 1);
  TIndexTree resumed(table.file(), 0, layout, path, &once);
  while (resumed.Next()) {
    ++seen;
    EXPECT_EQ(resumed.CurrentRecord(), seen);
  }
  EXPECT_EQ(seen, 500u);
}

class Records : public TRecordSource {
 public:
  Records(IndexTable& table, uint32_t count) : table_(table), count_(count) {}
  uint32_t PhysicalRecordCount() override { return count_; }
  bool ReadRecord(uint32_t n, std::vector<uint8_t>& record) override {
    // Slots that are multiples of 7 read as deleted.
    if (n % 7 == 0) return false;  // deleted
    // Record IDs run against the slot order.
    record = table_.NewRecord(static_cast<int32_t>(count_ - n + 1));
    return true;
  }
  void SetRecordCount(uint32_t count) override { record_count = count; }
  // Starts at 12345, so the count of 600 checked later can only come from the rebuild's call.
  uint32_t record_count = 12345;

 private:
  IndexTable& table_;
  uint32_t count_;
};

TEST(IndexTree, FreeTreeAndRebuildOfThePrimaryIndex) {
  PrimaryTree primary;
  auto& [table, file, layout, path, tree] = primary;
  Records records(table, 700);
  tree.RebuildPrimaryIndex(records);
  // 700 slots minus the 100 that are multiples of 7 leave 600 records.
  EXPECT_EQ(records.record_count, 600u);
  EXPECT_EQ(tree.KeyCount(), 600u);
  ASSERT_TRUE(tree.First());
  EXPECT_EQ(tree.CurrentRecord(), 699u);  // the lowest record ID is in the last slot but one
  EXPECT_EQ(TreeChecker(file, layout, 0).Check(nullptr), "");

  const uint32_t pages = file.NextPageNumber() - 1;
  // FreeTree leaves the slot's root alone, so the test sets it to 0 itself.
  tree.FreeTree(file.Root(0));
  file.SetRoot(0, 0);
  // Every page is on the free-page list now, and is reused before the file grows.
  KeyModel empty{KeyOrder{&layout}};
  EXPECT_EQ(TreeChecker(file, layout, 0).Check(&empty), "");
  tree.RebuildPrimaryIndex(records);
  // The rebuild takes its pages from the free list, so the file ends with the same number of pages
  // as before.
  EXPECT_EQ(file.NextPageNumber() - 1, pages);
  EXPECT_EQ(TreeChecker(file, layout, 0).Check(nullptr), "");
}

}  // namespace
}  // namespace quiram
