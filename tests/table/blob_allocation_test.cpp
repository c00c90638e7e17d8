// A write takes and checks every BLOB block it needs before it changes
// anything: each damage of the free chain or of the record's own values
// that the allocator can tell is refused with 8963, and the table's files
// stay as they were (plain and encrypted, shared and exclusive). The one
// damage it cannot tell, a free-chain head on another record's one-block
// value, is found by a verification.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/error_codes.h"
#include "storage/blob_file.h"
#include "tests/testing/blob_store.h"

namespace quiram::testing {
namespace {

void SetNext(TBlobFile& file, uint32_t block, int32_t next) {
  file.PinElement(nullptr, 0, kDirectionNone, false, block).As<TBlock>()->SetNextBlock(next);
}

void Insert(TDataCursor& c, size_t memo_length) {
  c.Append();
  Set(c, "ID", I32(200));
  const Bytes memo = StoreValue(200, kStoreMemo, memo_length);
  c.WriteBlobValue(kStoreMemo, memo.data(), memo.size());
  c.Post();
}

void UpdateMemo(TDataCursor& c, int32_t id, size_t memo_length) {
  ASSERT_TRUE(c.FindKey({I32(id)}));
  c.Edit();
  const Bytes memo = StoreValue(id, kStoreMemo, memo_length);
  c.WriteBlobValue(kStoreMemo, memo.data(), memo.size());
  c.Post();
}

struct RefusedWrite {
  const char* name;
  std::function<void(TBlobFile&, const StoreLayout&)> damage;
  std::function<void(TDataCursor&)> write;
};

std::vector<RefusedWrite> RefusedWrites() {
  using L = const StoreLayout&;
  return {
      {"FreeLinkOfMinusOne", [](TBlobFile& f, L l) { SetNext(f, l.free_chain[0], -1); },
       [](TDataCursor& c) { Insert(c, 30); }},
      {"FreeLinkPastTheEnd",
       [](TBlobFile& f, L l) {
         SetNext(f, l.free_chain[0], static_cast<int32_t>(l.block_count + 1));
       },
       [](TDataCursor& c) { Insert(c, 30); }},
      {"HeadLinksToItself",
       [](TBlobFile& f, L l) {
         SetNext(f, l.free_chain[0], static_cast<int32_t>(l.free_chain[0]));
       },
       [](TDataCursor& c) { Insert(c, 30); }},
      // The chain runs back to its head: the fourth block would be the first.
      {"BlockTakenTwice",
       [](TBlobFile& f, L l) {
         SetNext(f, l.free_chain[2], static_cast<int32_t>(l.free_chain[0]));
       },
       [](TDataCursor& c) { Insert(c, 150); }},
      // Record 2's memo grows into the block of its own data value.
      {"BlockOfAnotherValueOfTheRecord",
       [](TBlobFile& f, L l) { f.SetFirstFreeBlock(static_cast<int32_t>(l.data.at(2)[0])); },
       [](TDataCursor& c) { UpdateMemo(c, 2, 200); }},
      // Record 3's memo of one block grows into that same block.
      {"BlockOfTheValueBeingWritten",
       [](TBlobFile& f, L l) { f.SetFirstFreeBlock(static_cast<int32_t>(l.memo.at(3)[0])); },
       [](TDataCursor& c) { UpdateMemo(c, 3, 60); }},
      {"MidChainBlockOfAnotherRecord",
       [](TBlobFile& f, L l) { f.SetFirstFreeBlock(static_cast<int32_t>(l.memo.at(4)[1])); },
       [](TDataCursor& c) { Insert(c, 30); }},
      {"FirstBlockOfAnotherRecordsLongValue",
       [](TBlobFile& f, L l) { f.SetFirstFreeBlock(static_cast<int32_t>(l.memo.at(4)[0])); },
       [](TDataCursor& c) { Insert(c, 30); }},
      // A value that cannot be removed whole: the record keeps its keys.
      {"DeleteOfALoopedValue",
       [](TBlobFile& f, L l) {
         SetNext(f, l.memo.at(7)[2], static_cast<int32_t>(l.memo.at(7)[0]));
       },
       [](TDataCursor& c) {
         ASSERT_TRUE(c.FindKey({I32(7)}));
         c.Delete();
       }},
  };
}

class RefusedWriteTest : public ::testing::TestWithParam<std::tuple<RefusedWrite, bool, bool>> {};

TEST_P(RefusedWriteTest, IsRefusedWith8963AndChangesNothing) {
  const auto& [c, encrypted, exclusive] = GetParam();
  BlobStore store(encrypted);
  store.Damage(c.damage);
  const auto damaged = DirectorySnapshot(store.path());
  {
    TDataCursor cursor(store.db().directory(), kStoreTable, exclusive);
    cursor.Open();
    cursor.SetIndex(0);
    EXPECT_EQ(CodeOf([&] { c.write(cursor); }), QUIRAM_MEMOCORRUPT);
    cursor.Close();
  }
  EXPECT_EQ(DirectorySnapshot(store.path()), damaged) << "the refused write changed the table";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedWriteTest,
    ::testing::Combine(::testing::ValuesIn(RefusedWrites()), ::testing::Bool(), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<RefusedWrite, bool, bool>>& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "Encrypted" : "Plain") +
             (std::get<2>(info.param) ? "Exclusive" : "Shared");
    });

// A freed block keeps its header, so a head on another record's one-block
// value looks like a free block to the allocator: a verification finds it.
TEST(BlobAllocation, HeadOnAnotherRecordsOneBlockValueIsFoundByVerification) {
  BlobStore store(false);
  store.Damage([](TBlobFile& f, const StoreLayout& l) {
    f.SetFirstFreeBlock(static_cast<int32_t>(l.memo.at(3)[0]));
  });
  const BlobStore::Run run = store.Verify();
  EXPECT_FALSE(run.result);
  EXPECT_THAT(run.log,
              ::testing::Contains("Invalid free BLOB block pointer to used BLOB block in header"));
}

}  // namespace
}  // namespace quiram::testing
