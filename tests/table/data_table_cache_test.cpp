// The shared table's caches across record changes: a single writer keeps what
// its caches hold, and another user's change still empties them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

#include "engine/data_engine.h"
#include "engine/table_locks.h"
#include "storage/data_file.h"
#include "storage/index_file.h"
#include "table/cursor.h"
#include "table/data_table.h"
#include "tests/testing/cursor_fixture.h"

namespace quiram {
namespace {

using testing::CursorSession;
using testing::I32;
using testing::Set;
using testing::Text;

// Caches large enough for every page and record of these tables, set before
// the tables are opened (the cache limit is taken at open).
class DataTableCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Engine().SetMaxTableIndexBufferSize(16 << 20);
    Engine().SetMaxTableDataBufferSize(16 << 20);
  }
  void TearDown() override { Engine().ResetSettings(); }

  static TTableDefinition PeopleDefinition() {
    TTableDefinition def =
        testing::Definition({testing::IntField("ID"), testing::TextField("Name", 20)});
    def.Indexes = {testing::Index("", {"ID"}, true), testing::Index("ByName", {"Name"})};
    // Small pages give deep trees and many leaves.
    def.IndexPageSize = 1024;
    return def;
  }

  // Inserts records ID first..last with names in random order.
  void InsertPeople(TDataCursor& c, int32_t first, int32_t last) {
    for (int32_t id = first; id <= last; ++id) {
      c.Append();
      Set(c, "ID", I32(id));
      Set(c, "Name", Text("name " + std::to_string(rng_() % 100000000)));
      c.Post();
    }
  }

  // Element reads of the data and index files so far.
  static uint32_t DiskReads(const TDataCursor& c) {
    return c.Table()->DataFile().DiskReads() + c.Table()->IndexFile().DiskReads();
  }

  std::mt19937 rng_{20261213};
  CursorSession db_;
};

TEST_F(DataTableCacheTest, SingleWritersInsertsReadNothingAgainWhateverTheTableSize) {
  TDataCursor& c = db_.Create("people", PeopleDefinition());
  int32_t next_id = 1;
  for (const int32_t size : {300, 3000}) {
    InsertPeople(c, next_id, size);
    next_id = size + 1;
    const uint32_t before = DiskReads(c);
    InsertPeople(c, next_id, next_id + 99);
    next_id += 100;
    EXPECT_EQ(DiskReads(c) - before, 0u) << "100 inserts into a table of " << size << " records";
  }
  EXPECT_EQ(c.RecordCount(), 3100u);
  EXPECT_EQ(c.Table()->IndexFile().CheckCacheInvariants(), "");
}

TEST_F(DataTableCacheTest, IndexDescriptorsAreWrittenOnlyWhenTheyChange) {
  TDataCursor& c = db_.Create("people", PeopleDefinition());
  InsertPeople(c, 1, 3);
  TIndexFile& index = c.Table()->IndexFile();
  // The flush after each record forces the header, but the unchanged
  // descriptor area stays as it is on disk.
  EXPECT_FALSE(index.WriteIndexDescriptors(true));
  index.MutableDescriptor(1);
  EXPECT_TRUE(index.WriteIndexDescriptors(false));
  EXPECT_FALSE(index.WriteIndexDescriptors(true));
}

TEST_F(DataTableCacheTest, AnotherUsersChangeEmptiesTheCaches) {
  TDataCursor& mine = db_.Create("people", PeopleDefinition());
  InsertPeople(mine, 1, 500);
  CursorSession other_user(db_.path());
  TDataCursor& theirs = other_user.Open("people");
  InsertPeople(theirs, 501, 510);

  // The next insert finds the other user's change and reads the pages anew;
  // both users then see every record in both orders.
  const uint32_t before = DiskReads(mine);
  InsertPeople(mine, 511, 511);
  EXPECT_GT(DiskReads(mine) - before, 0u);
  for (TDataCursor* c : {&mine, &theirs}) {
    c->SetIndex(c->IndexSlot("ByName"));
    EXPECT_EQ(testing::I32sForward(*c, "ID").size(), 511u);
    c->SetIndex(0);
    const std::vector<int32_t> ids = testing::I32sForward(*c, "ID");
    ASSERT_EQ(ids.size(), 511u);
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], static_cast<int32_t>(i + 1));
  }
}

TEST_F(DataTableCacheTest, AWalkInIndexOrderReadsRecordsInSlotSequenceTogether) {
  TDataCursor& writer = db_.Create("people", PeopleDefinition());
  InsertPeople(writer, 1, 2000);
  // A reader of its own, with empty caches.
  CursorSession reader_session(db_.path());
  TDataCursor& reader = reader_session.Open("people");
  const TDataFile& data = reader.Table()->DataFile();

  // The primary index names the slots in order: the records come in runs.
  uint32_t before = data.DiskReads();
  const std::vector<int32_t> ids = testing::I32sForward(reader, "ID");
  ASSERT_EQ(ids.size(), 2000u);
  for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], static_cast<int32_t>(i + 1));
  EXPECT_LT(data.DiskReads() - before, 100u);

  // Names in random order jump between slots; the walk still sees each
  // record once, in name order.
  reader.SetIndex(reader.IndexSlot("ByName"));
  std::vector<std::string> names;
  for (bool found = reader.First(); found; found = reader.Next())
    names.push_back(testing::GetText(reader, "Name"));
  EXPECT_EQ(names.size(), 2000u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(data.CheckCacheInvariants(), "");
}

TEST_F(DataTableCacheTest, AReadBatchHoldsTheReadLockAcrossOperations) {
  Engine().SetTableWriteLockRetryCount(2);
  Engine().SetTableWriteLockWaitTime(1);
  TDataCursor& mine = db_.Create("people", PeopleDefinition());
  InsertPeople(mine, 1, 100);
  CursorSession other_user(db_.path());
  TDataCursor& theirs = other_user.Open("people");
  InsertPeople(theirs, 101, 101);

  // The batch sees what another user wrote before it started, and keeps
  // the table's read lock from operation to operation.
  mine.BeginReadBatch();
  EXPECT_EQ(mine.RecordCount(), 101u);
  ASSERT_TRUE(mine.First());
  ASSERT_TRUE(mine.Next());
  EXPECT_TRUE(mine.Table()->TableLocks()->ReadLocked());
  // Meanwhile no other user can write.
  EXPECT_EQ(testing::CodeOf([&] { InsertPeople(theirs, 102, 102); }), QUIRAM_WRITELOCK);
  theirs.Cancel();
  mine.EndReadBatch();
  EXPECT_FALSE(mine.Table()->TableLocks()->ReadLocked());
  InsertPeople(theirs, 102, 102);

  // Closing the cursor ends its batch and lets the lock go.
  mine.BeginReadBatch();
  EXPECT_TRUE(mine.Table()->TableLocks()->ReadLocked());
  TDataTableLocks* locks = mine.Table()->TableLocks();
  mine.Close();
  EXPECT_FALSE(locks->ReadLocked());
  InsertPeople(theirs, 103, 103);
}

}  // namespace
}  // namespace quiram
