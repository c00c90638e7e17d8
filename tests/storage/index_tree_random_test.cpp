// Seeded random inserts and deletes against a std::map model, per leaf
// compression, page size and uniqueness. The trees grow to several levels
// and shrink back to nothing, so that splits, root growth, leaf unlinking,
// merges, redistribution and root collapse all happen; the tree checker runs
// every few steps (every step while the tree is small) and the file is
// reopened halfway so that every page also makes the trip through the disk.
#include <gtest/gtest.h>

#include <random>
#include <tuple>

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

using Params = std::tuple<TIndexCompression, uint32_t, bool>;

// Each instance gets its leaf compression, page size in bytes and uniqueness from GetParam, which
// the test body unpacks first.
class RandomTree : public ::testing::TestWithParam<Params> {};

// Picks one of the seven prefixes, appends a number and, one time in four, up to 19 'x'
// characters. With few set the number is below 40, so names repeat often and equal names sit side
// by side in the tree.
std::string TextFor(std::mt19937& rng, bool few) {
  static const char* prefixes[] = {"", "a", "alpha", "alphabet", "beta", "\xE9t\xE9", "zz"};
  std::string s = prefixes[rng() % 7];
  const uint32_t range = few ? 40 : 1000000;
  s += std::to_string(rng() % range);
  if (rng() % 4 == 0) s += std::string(rng() % 20, 'x');
  return s;
}

TEST_P(RandomTree, MatchesTheModelThroughGrowthAndShrinking) {
  const auto [compression, page_size, unique] = GetParam();
  // Text field of 1/32 of the page: 32 bytes on 1024-byte pages, 128 on 4096-byte pages.
  const uint16_t text_size = static_cast<uint16_t>(page_size / 32);
  IndexTable table = NumberNameTable(page_size, text_size);
  const int slot =
      table.AddIndex(Definition("ByName", {{2, false}, {1, true}}, unique, compression));
  TKeyLayout layout = table.file().KeyLayoutOf(slot, 0);
  KeyModel model{KeyOrder{&layout}};
  std::vector<Bytes> keys;  // the model's keys, for picking one at random
  TTreePath path;

  // The seed depends only on the parameters, so each instance replays the same sequence of steps
  // every run.
  std::mt19937 rng(static_cast<uint32_t>(compression * 131 + page_size + unique));
  const size_t target = page_size == 1024 ? 2500 : 6000;
  int32_t next_id = 1;
  uint32_t next_record = 1;
  size_t step = 0;
  bool grown = false, reopened = false;
  size_t max_depth = 0;

  // ASSERT_* inside the lambda only returns from the lambda, which is why every call to check() is
  // followed by a HasFatalFailure test.
  auto check = [&] {
    TIndexTree tree(table.file(), slot, layout, path);
    TreeChecker checker(table.file(), layout, slot);
    const std::string problem = checker.Check(&model, {0});
    ASSERT_EQ(problem, "") << "after step " << step;
    ASSERT_EQ(tree.KeyCount(), model.size());
    // Ordinal positions and walks in both directions.
    for (int i = 0; i < 3 && !model.empty(); ++i) {
      const uint64_t ordinal = rng() % model.size();
      ASSERT_TRUE(tree.GoToOrdinal(ordinal));
      // std::next on a map is linear, which is acceptable at three probes per check.
      auto it = std::next(model.begin(), static_cast<long>(ordinal));
      ASSERT_EQ(Bytes(tree.CurrentKey(), tree.CurrentKey() + layout.KeySize()), it->first);
      ASSERT_EQ(tree.CurrentRecord(), it->second);
      if (tree.Next()) {
        ASSERT_NE(std::next(it), model.end());
        ASSERT_EQ(tree.CurrentOrdinal(), ordinal + 1);
        ASSERT_EQ(tree.CurrentRecord(), std::next(it)->second);
      } else {
        ASSERT_EQ(std::next(it), model.end());
      }
    }
    if (tree.Last()) {
      ASSERT_EQ(tree.CurrentRecord(), model.rbegin()->second);
      ASSERT_EQ(tree.CurrentOrdinal(), model.size() - 1);
      // Prior from the last key succeeds exactly when there is more than one key.
      ASSERT_EQ(tree.Prior(), model.size() > 1);
    }
    // The depth recorded in the shared path after these walks feeds the three-level expectation at
    // the end.
    max_depth = std::max<size_t>(max_depth, path.Depth);
  };

  while (!grown || !model.empty()) {
    ++step;
    if (!grown && model.size() >= target) grown = true;
    // Before the target size three steps in four insert; after it only one in four, so the tree
    // drains back to empty.
    const bool insert = grown ? rng() % 4 == 0 : rng() % 4 != 0;
    TIndexTree tree(table.file(), slot, layout, path);
    // An empty model forces an insert, because a delete needs a present key to pick.
    if (insert || model.empty()) {
      Bytes record = table.NewRecord(next_id++);
      table.SetText(record, 2, TextFor(rng, !unique));
      // Non-unique indexes get only three numbers and few names, so whole keys collide and the
      // refusal path below is taken.
      table.SetInt(record, 1, static_cast<int32_t>(rng() % (unique ? 1000 : 3)));
      Bytes key(layout.KeySize());
      BuildKey(layout, record, key.data());
      if (model.count(key)) {
        // A key already in the model must be refused with QUIRAM_KEYVIOL; the step then skips the
        // check, and next_id stays consumed.
        ASSERT_EQ(ErrorOf([&] { tree.InsertKey(key.data(), next_record); }), QUIRAM_KEYVIOL);
        continue;
      }
      tree.InsertKey(key.data(), next_record);
      model.emplace(key, next_record++);
      keys.push_back(key);
    } else {
      const size_t i = rng() % keys.size();
      tree.DeleteKey(keys[i].data());
      model.erase(keys[i]);
      // Swap-and-pop removal keeps random picking constant time; the order of keys does not
      // matter.
      keys[i] = keys.back();
      keys.pop_back();
    }
    // Every step is checked while the tree is under 150 keys, where merges and root collapse
    // happen; otherwise only every 97th step.
    if (model.size() < 150 || step % 97 == 0) {
      check();
      if (HasFatalFailure()) return;
    }
    if (grown && !reopened) {
      // Reopened once, on the first step after reaching the target. The layout is fetched again
      // from the reopened file before the next check uses it.
      table.Reopen();
      layout = table.file().KeyLayoutOf(slot, 0);
      reopened = true;
      check();
      if (HasFatalFailure()) return;
    }
  }
  check();
  // With every key deleted, the slot's root must be back to page 0.
  EXPECT_EQ(table.file().Root(slot), 0u);
  EXPECT_GE(max_depth, 3u) << "the tree never grew to three levels";
}

// Builds names such as "Full_4096_Unique". The names array is indexed by the compression value, so
// its order must match those enum values.
std::string ParamName(const ::testing::TestParamInfo<Params>& info) {
  static const char* names[] = {"None", "DuplicateByte", "TrailingByte", "Full"};
  return std::string(names[std::get<0>(info.param)]) + "_" +
         std::to_string(std::get<1>(info.param)) +
         (std::get<2>(info.param) ? "_Unique" : "_NonUnique");
}

// 4 compressions × 2 page sizes × 2 uniqueness values make 16 instances.
INSTANTIATE_TEST_SUITE_P(Compressions, RandomTree,
                         ::testing::Combine(::testing::Values(icNone, icDuplicateByte,
                                                              icTrailingByte, icFull),
                                            ::testing::Values(1024u, 4096u), ::testing::Bool()),
                         ParamName);

}  // namespace
}  // namespace quiram
