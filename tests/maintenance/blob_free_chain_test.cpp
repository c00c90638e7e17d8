// The BLOB file's free chain under damage, plain and encrypted: each damage
// is found by a verification; a repair rebuilds the chain, after which a
// workload of writes succeeds, a verification answers sound and every value
// written before reads back unchanged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "storage/blob_file.h"
#include "tests/testing/blob_store.h"
#include "tests/testing/every_row.h"

namespace quiram::testing {
namespace {

using ::testing::Contains;

// Pins the block with no owner and rewrites its next-block link, so each case can break one link
// in the chain.
void SetNext(TBlobFile& file, uint32_t block, int32_t next) {
  file.PinElement(nullptr, 0, kDirectionNone, false, block).As<TBlock>()->SetNextBlock(next);
}

// For example, ForBlock(7) gives " for BLOB block # 7", the suffix each finding about one block
// carries.
std::string ForBlock(uint32_t n) {
  return " for BLOB block # " + std::to_string(n);
}

// A case pairs a damage with the exact log line it must produce. The name only labels the
// instantiated test.
struct FreeChainDamage {
  const char* name;
  // Damages the chain of the store's layout.
  std::function<void(BlobStore&, const StoreLayout&)> damage;
  // The finding a verification logs.
  std::function<std::string(const StoreLayout&)> finding;
};

// The two cases that point the header's first free block at a block a value holds share this line.
const std::string kUsedInHeader = "Invalid free BLOB block pointer to used BLOB block in header";

// Each case reads block numbers from the layout of the sound store: memo.at(k) lists the blocks of
// one stored value, and free_chain lists the free blocks in chain order.
std::vector<FreeChainDamage> Damages() {
  using L = const StoreLayout&;
  return {
      {"HeadOnOneBlockValue",
       [](BlobStore& s, L l) {
         s.Damage([&](TBlobFile& f, L) { f.SetFirstFreeBlock(l.memo.at(3)[0]); });
       },
       [](L) { return kUsedInHeader; }},
      {"HeadOnMultiBlockValue",
       [](BlobStore& s, L l) {
         s.Damage([&](TBlobFile& f, L) { f.SetFirstFreeBlock(l.memo.at(4)[0]); });
       },
       [](L) { return kUsedInHeader; }},
      {"LinkOfMinusOne",
       [](BlobStore& s, L l) {
         s.Damage([&](TBlobFile& f, L) { SetNext(f, l.free_chain[0], -1); });
       },
       [](L l) { return "Invalid free BLOB block pointer" + ForBlock(l.free_chain[0]); }},
      {"LinkPastTheEnd",
       [](BlobStore& s, L l) {
         s.Damage([&](TBlobFile& f, L) {
           // A number three past the last block lies outside the file.
           SetNext(f, l.free_chain[1], static_cast<int32_t>(l.block_count + 3));
         });
       },
       [](L l) { return "Invalid free BLOB block pointer" + ForBlock(l.free_chain[1]); }},
      {"SelfLoop",
       [](BlobStore& s, L l) {
         s.Damage([&](TBlobFile& f, L) {
           SetNext(f, l.free_chain[0], static_cast<int32_t>(l.free_chain[0]));
         });
       },
       [](L l) { return "Recursive free BLOB block pointer" + ForBlock(l.free_chain[0]); }},
      {"LongerLoop",
       [](BlobStore& s, L l) {
         s.Damage([&](TBlobFile& f, L) {
           // Linking the third free block back to the first closes a loop of three. The finding
           // names the block where the loop closes.
           SetNext(f, l.free_chain[2], static_cast<int32_t>(l.free_chain[0]));
         });
       },
       [](L l) { return "Recursive free BLOB block pointer" + ForBlock(l.free_chain[2]); }},
      {"ChainIntoAValue",
       [](BlobStore& s, L l) {
         s.Damage([&](TBlobFile& f, L) {
           SetNext(f, l.free_chain[1], static_cast<int32_t>(l.memo.at(4)[1]));
         });
       },
       [](L l) {
         return "Invalid free BLOB block pointer to used BLOB block" + ForBlock(l.free_chain[1]);
       }},
      // The last block of the file is free, and the free chain links to it
      // from its third block.
      {"TruncatedBlobFile",
       [](BlobStore& s, L l) {
         ASSERT_EQ(l.free_chain[3], l.block_count);
         // Cutting 64 bytes leaves the last block incomplete, so the link from the third free
         // block now points at a block the file no longer holds whole.
         std::filesystem::resize_file(s.BlobFileName(),
                                      std::filesystem::file_size(s.BlobFileName()) - 64);
       },
       [](L l) { return "Invalid free BLOB block pointer" + ForBlock(l.free_chain[2]); }},
  };
}

class FreeChainDamageTest : public ::testing::TestWithParam<std::tuple<FreeChainDamage, bool>> {};

TEST_P(FreeChainDamageTest, VerifyFindsItRepairRebuildsTheChainAndWritesSucceed) {
  const auto& [c, encrypted] = GetParam();
  BlobStore store(encrypted);
  // A sound store logs exactly two lines. The later runs compare against that count.
  const BlobStore::Run sound = store.Verify();
  ASSERT_TRUE(sound.result) << ::testing::PrintToString(sound.log);
  ASSERT_EQ(sound.log.size(), 2u) << ::testing::PrintToString(sound.log);
  const StoreLayout layout = store.Layout();
  // The cases index free_chain up to [3], so at least four free blocks are needed.
  ASSERT_GE(layout.free_chain.size(), 4u);
  // The layout is taken before the damage, so the expected finding names the original block
  // numbers.
  c.damage(store, layout);

  const BlobStore::Run verification = store.Verify();
  EXPECT_FALSE(verification.result);
  EXPECT_THAT(verification.log, Contains(c.finding(layout)))
      << ::testing::PrintToString(verification.log);

  const BlobStore::Run repair = store.Repair();
  // Repair answers false because it found damage, even though it logs the fix.
  EXPECT_FALSE(repair.result);
  EXPECT_THAT(repair.log, Contains(c.finding(layout) + ", error fixed"))
      << ::testing::PrintToString(repair.log);
  const BlobStore::Run repaired = store.Verify();
  EXPECT_TRUE(repaired.result) << ::testing::PrintToString(repaired.log);
  // A third line would be the leaked-block report shown below, meaning the rebuilt chain missed a
  // block.
  EXPECT_EQ(repaired.log.size(), 2u)
      << "no block left out: " << ::testing::PrintToString(repaired.log);
  EXPECT_EQ(store.Read(), store.Built());

  StoreContent expected = store.Built();
  // The workload starts from the built content, and afterwards the store must read back whatever
  // it ends up holding.
  store.WriteWorkload(expected);
  const BlobStore::Run after = store.Verify();
  EXPECT_TRUE(after.result) << ::testing::PrintToString(after.log);
  EXPECT_EQ(after.log.size(), 2u) << ::testing::PrintToString(after.log);
  EXPECT_EQ(store.Read(), expected);
  // This reads every row through a cursor, using the store's password when the store is encrypted.
  ExpectEveryRowReads(store.path(), kStoreTable, store.Password());
}

INSTANTIATE_TEST_SUITE_P(
    Damages, FreeChainDamageTest,
    ::testing::Combine(::testing::ValuesIn(Damages()), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<FreeChainDamage, bool>>& info) {
      // Names look like "SelfLoopEncrypted" or "LinkPastTheEndPlain".
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "Encrypted" : "Plain");
    });

// Blocks that neither a value nor the free chain holds harm no write: they
// are reported, but the table is sound.
TEST(BlobFreeChain, LeakedBlocksAreReportedButNoFinding) {
  BlobStore store(false);
  const StoreLayout layout = store.Layout();
  // The chain ends after its second block: the rest is held by nothing.
  store.Damage([&](TBlobFile& f, const StoreLayout&) { SetNext(f, layout.free_chain[1], 0); });
  const BlobStore::Run run = store.Verify();
  // Leaked blocks alone leave the answer true.
  EXPECT_TRUE(run.result) << ::testing::PrintToString(run.log);
  // The two lines of a sound run plus the leak report, which comes second.
  ASSERT_EQ(run.log.size(), 3u) << ::testing::PrintToString(run.log);
  // Only the first two chain blocks stay linked, so every later free block is counted: with four
  // free blocks, the count is 2.
  EXPECT_EQ(run.log[1], "BLOB blocks held by neither a value nor the free chain: " +
                            std::to_string(layout.free_chain.size() - 2));
}

}  // namespace
}  // namespace quiram::testing
