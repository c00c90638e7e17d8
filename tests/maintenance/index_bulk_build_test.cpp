// The bulk build against the one-key-at-a-time build: on seeded random
// records, for every kind of index (compressions, unique or not, descending
// and case-insensitive key fields, the primary index), both trees hold the
// same keys in the same order and the bulk-built tree keeps every rule that
// insertions keep, also after deletions and insertions into it.
#include "maintenance/index_bulk_build.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "support/task_thread.h"
#include "tests/storage/index_fixture.h"

namespace quiram {
namespace {

using testing::Bytes;
using testing::Definition;
using testing::IndexTable;
using testing::KeyModel;
using testing::KeyOrder;
using testing::TreeChecker;

struct IndexCase {
  const char* name;
  std::vector<TIndexDescriptor::KeyFieldRef> fields;  // none: the primary index
  bool unique;
  TIndexCompression compression;
  bool case_insensitive;
  uint32_t page_size;
};

const IndexCase kCases[] = {
    {"primary", {}, true, icNone, false, 1024},
    {"number", {{1, false}}, false, icNone, false, 1024},
    {"unique number", {{1, false}}, true, icNone, false, 1024},
    {"name duplicate byte", {{2, false}}, false, icDuplicateByte, false, 1024},
    {"unique name trailing byte", {{2, false}}, true, icTrailingByte, true, 1024},
    {"descending name full", {{2, true}}, false, icFull, true, 1024},
    {"number descending, name full", {{1, true}, {2, false}}, true, icFull, false, 1024},
    {"name none, large pages", {{2, false}}, false, icNone, false, 16384},
    {"name descending, number descending",
     {{2, true}, {1, true}},
     false,
     icTrailingByte,
     true,
     1024},
    {"unique name descending, number", {{2, true}, {1, false}}, true, icNone, false, 1024},
};

// Random records: numbers from a small range and names with long common
// prefixes, some empty, so that keys repeat and compress.
struct Records {
  std::vector<int32_t> numbers;
  std::vector<std::string> names;
  Records(uint32_t seed, int count) {
    std::mt19937 rng(seed);
    for (int i = 0; i < count; ++i) {
      numbers.push_back(static_cast<int32_t>(rng() % 5000) - 2500);
      const uint32_t pick = rng() % 20;
      names.push_back(pick == 0   ? std::string()
                      : pick < 4  ? "Common prefix " + std::to_string(rng() % 50)
                      : pick < 10 ? "name " + std::to_string(rng() % 3000)
                                  : "NAME " + std::to_string(rng() % 3000));
    }
  }
  Bytes Key(IndexTable& table, const TKeyLayout& layout, size_t i) const {
    Bytes r = table.NewRecord(static_cast<int32_t>(i + 1));
    table.SetInt(r, 1, numbers[i]);
    table.SetText(r, 2, names[i]);
    Bytes key(layout.KeySize());
    BuildKey(layout, r, key.data());
    return key;
  }
};

// A table with the case's index; its slot and key layout.
struct CaseTable {
  IndexTable table;
  int slot;
  TKeyLayout layout;
  explicit CaseTable(const IndexCase& c)
      : table(testing::NumberNameTable(c.page_size, 40)),
        slot(c.fields.empty() ? 0
                              : table.AddIndex(Definition("Idx", c.fields, c.unique, c.compression,
                                                          c.case_insensitive))),
        layout(table.file().KeyLayoutOf(slot, 0)) {}
};

// Every leaf entry in key order: key bytes and record number.
std::vector<std::pair<Bytes, uint32_t>> Entries(CaseTable& t) {
  std::vector<std::pair<Bytes, uint32_t>> out;
  TTreePath path;
  TIndexTree tree(t.table.file(), t.slot, t.layout, path);
  for (bool ok = tree.First(); ok; ok = tree.Next())
    out.emplace_back(Bytes(tree.CurrentKey(), tree.CurrentKey() + t.layout.KeySize()),
                     tree.CurrentRecord());
  return out;
}

// The rule the deletion relies on: every node below the root holds at least
// half its capacity. Describes the first page that does not, or "".
std::string NodeFill(TIndexFile& file, int slot, uint32_t n, bool root) {
  std::vector<uint32_t> children;
  {
    PinnedElement pin = file.FetchPage(nullptr, slot, n);
    const TPage& page = *pin.As<TPage>();
    if (!page.IsNode()) return "";
    if (!root && page.Count() < page.Capacity() / 2)
      return "node " + std::to_string(n) + " holds " + std::to_string(page.Count()) + " of " +
             std::to_string(page.Capacity());
    for (int pos = 1; pos <= page.Count(); ++pos) children.push_back(page.Pointer(pos));
  }
  for (uint32_t child : children) {
    const std::string problem = NodeFill(file, slot, child, false);
    if (!problem.empty()) return problem;
  }
  return "";
}

// A memory budget, and whether sorts and spills run on a second thread.
class IndexBulkBuildTest : public ::testing::TestWithParam<std::tuple<size_t, bool>> {};

TEST_P(IndexBulkBuildTest, SameKeysAsInsertionsAndEveryTreeRule) {
  const auto [budget, beside] = GetParam();
  TTaskThread worker;
  for (const IndexCase& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + ", budget " + std::to_string(budget) +
                 (beside ? ", sorting beside" : ""));
    const Records records(static_cast<uint32_t>(std::hash<std::string>{}(c.name)), 3000);
    const size_t count = records.names.size();

    // One key at a time, refusing a unique key that is held already.
    CaseTable inserted(c);
    std::set<uint32_t> refused;
    {
      TTreePath path;
      TIndexTree tree(inserted.table.file(), inserted.slot, inserted.layout, path);
      for (size_t i = 0; i < count; ++i) {
        const Bytes key = records.Key(inserted.table, inserted.layout, i);
        if (c.unique && tree.FindKey(key.data(), key.size())) {
          refused.insert(static_cast<uint32_t>(i + 1));
          continue;
        }
        tree.InsertKey(key.data(), static_cast<uint32_t>(i + 1));
      }
    }

    CaseTable built(c);
    TIndexBulkBuild build(built.table.file(), built.slot, built.layout, budget);
    if (beside) build.SortBeside(&worker);
    for (size_t i = 0; i < count; ++i)
      build.Add(records.Key(built.table, built.layout, i).data(), static_cast<uint32_t>(i + 1));
    if (!c.unique) build.SortAhead();
    if (budget < 65536) {
      EXPECT_GT(build.SpilledRuns(), 1u);
    }
    const std::set<uint32_t> rejected =
        c.unique ? TIndexBulkBuild::Reject({&build}) : std::set<uint32_t>{};
    EXPECT_EQ(rejected, refused);
    build.Build(rejected);

    const auto expected = Entries(inserted);
    ASSERT_EQ(Entries(built), expected);
    TIndexFile& file = built.table.file();
    const std::vector<int> others = built.slot == 0 ? std::vector<int>{} : std::vector<int>{0};
    ASSERT_EQ(TreeChecker(file, built.layout, built.slot).Check(nullptr, others), "");
    ASSERT_EQ(NodeFill(file, built.slot, file.Root(built.slot), true), "");
    {
      PinnedElement root = file.FetchPage(nullptr, built.slot, file.Root(built.slot));
      EXPECT_EQ(root.As<TPage>()->Type(), ptRootNode) << "a tree of one level only";
    }

    // The tree goes on working: deletions rebalance its nodes, insertions
    // split its full pages.
    KeyModel model{KeyOrder{&built.layout}};
    for (const auto& [key, record] : expected) model.emplace(key, record);
    std::mt19937 rng(7);
    TTreePath path;
    TIndexTree tree(file, built.slot, built.layout, path);
    for (size_t i = 0; i < expected.size(); ++i) {
      if (rng() % 3 == 0) continue;
      tree.DeleteKey(expected[i].first.data());
      model.erase(expected[i].first);
    }
    ASSERT_EQ(TreeChecker(file, built.layout, built.slot).Check(&model, others), "");
    for (size_t i = 0; i < expected.size(); i += 2) {
      if (model.count(expected[i].first) != 0) continue;
      tree.InsertKey(expected[i].first.data(), expected[i].second);
      model.emplace(expected[i].first, expected[i].second);
    }
    ASSERT_EQ(TreeChecker(file, built.layout, built.slot).Check(&model, others), "");
  }
}

// In memory, and in runs of about 30 pairs merged from temporary files; on
// the caller's thread and beside it.
INSTANTIATE_TEST_SUITE_P(Budgets, IndexBulkBuildTest,
                         ::testing::Combine(::testing::Values(TIndexBulkBuild::kDefaultMemoryBudget,
                                                              size_t{4096}),
                                            ::testing::Bool()));

TEST(IndexBulkBuild, RecordsRefusedByOneUniqueIndexHoldNoKeyInAnother) {
  // Record 2 repeats record 1's number and goes; record 3 repeats record 2's
  // name, which is then not held, and stays; record 4 repeats record 3's name.
  IndexTable table = testing::NumberNameTable(1024, 40);
  const int by_number = table.AddIndex(Definition("ByNumber", {{1, false}}, true));
  const int by_name = table.AddIndex(Definition("ByName", {{2, false}}, true));
  const std::vector<std::pair<int32_t, std::string>> rows = {
      {1, "a"}, {1, "b"}, {2, "b"}, {3, "b"}, {4, "c"}};
  std::vector<TKeyLayout> layouts = {table.file().KeyLayoutOf(by_number, 0),
                                     table.file().KeyLayoutOf(by_name, 0)};
  TIndexBulkBuild numbers(table.file(), by_number, layouts[0]);
  TIndexBulkBuild names(table.file(), by_name, layouts[1]);
  for (size_t i = 0; i < rows.size(); ++i) {
    Bytes r = table.NewRecord(static_cast<int32_t>(i + 1));
    table.SetInt(r, 1, rows[i].first);
    table.SetText(r, 2, rows[i].second);
    for (TIndexBulkBuild* b : {&numbers, &names}) {
      Bytes key(layouts[b == &names].KeySize());
      BuildKey(layouts[b == &names], r, key.data());
      b->Add(key.data(), static_cast<uint32_t>(i + 1));
    }
  }
  const std::set<uint32_t> rejected = TIndexBulkBuild::Reject({&numbers, &names});
  EXPECT_EQ(rejected, (std::set<uint32_t>{2, 4}));
  numbers.Build(rejected);
  names.Build(rejected);
  for (int slot : {by_number, by_name}) {
    KeyModel model{KeyOrder{&layouts[slot == by_name]}};
    EXPECT_EQ(TreeChecker(table.file(), layouts[slot == by_name], slot)
                  .Check(nullptr, {0, slot == by_name ? by_number : by_name}),
              "");
    TTreePath path;
    TIndexTree tree(table.file(), slot, layouts[slot == by_name], path);
    std::vector<uint32_t> records;
    for (bool ok = tree.First(); ok; ok = tree.Next()) records.push_back(tree.CurrentRecord());
    EXPECT_EQ(records, (std::vector<uint32_t>{1, 3, 5}));
  }
}

TEST(IndexBulkBuild, AUniqueKeyRepeatedAfterRisingKeysIsFound) {
  // Keys that rise need no search for repeats; one that stops rising does.
  const struct {
    std::vector<int32_t> numbers;
    std::set<uint32_t> refused;
  } cases[] = {
      {{1, 2, 3, 4, 5}, {}},
      {{1, 2, 3, 4, 5, 5, 6}, {6}},
      {{1, 2, 3, 4, 2}, {5}},
      {{7, 7}, {2}},
  };
  for (const auto& c : cases) {
    IndexTable table = testing::NumberNameTable(1024, 40);
    const int slot = table.AddIndex(Definition("ByNumber", {{1, false}}, true));
    const TKeyLayout layout = table.file().KeyLayoutOf(slot, 0);
    TIndexBulkBuild build(table.file(), slot, layout);
    for (size_t i = 0; i < c.numbers.size(); ++i) {
      Bytes r = table.NewRecord(static_cast<int32_t>(i + 1));
      table.SetInt(r, 1, c.numbers[i]);
      Bytes key(layout.KeySize());
      BuildKey(layout, r, key.data());
      build.Add(key.data(), static_cast<uint32_t>(i + 1));
    }
    EXPECT_EQ(TIndexBulkBuild::Reject({&build}), c.refused);
  }
}

TEST(IndexBulkBuild, NoKeysLeaveTheTreeEmptyAndOneLeafIsARootLeaf) {
  IndexTable table = testing::NumberNameTable(1024, 40);
  TKeyLayout layout = table.file().KeyLayoutOf(0, 0);
  TIndexBulkBuild(table.file(), 0, layout).Build();
  EXPECT_EQ(table.file().Root(0), 0u);
  TIndexBulkBuild build(table.file(), 0, layout);
  for (uint32_t n = 1; n <= 3; ++n) {
    Bytes r = table.NewRecord(static_cast<int32_t>(n));
    Bytes key(layout.KeySize());
    BuildKey(layout, r, key.data());
    build.Add(key.data(), n);
  }
  build.Build();
  PinnedElement root = table.file().FetchPage(nullptr, 0, table.file().Root(0));
  EXPECT_EQ(root.As<TPage>()->Type(), ptRootLeaf);
  EXPECT_EQ(root.As<TPage>()->Count(), 3);
  EXPECT_EQ(TreeChecker(table.file(), layout, 0).Check(nullptr), "");
}

}  // namespace
}  // namespace quiram
