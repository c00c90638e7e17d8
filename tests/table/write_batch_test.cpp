// The write batch's locking contract, with another user of the same table
// (a second session, which locks against the first like another process).
#include "table/write_batch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/data_engine.h"
#include "engine/error_codes.h"
#include "table/cursor.h"
#include "table/data_table.h"
#include "tests/testing/cursor_fixture.h"
#include "tests/testing/manual_clock.h"

namespace quiram {
namespace {

using testing::CodeOf;
using testing::CursorSession;
using testing::DirectorySnapshot;
using testing::I32;
using testing::Set;

class WriteBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Another user who finds the table locked gives up at once.
    Engine().SetTableReadLockRetryCount(2);
    Engine().SetTableReadLockWaitTime(1);
    Engine().SetTableWriteLockRetryCount(2);
    Engine().SetTableWriteLockWaitTime(1);
    TTableDefinition def = testing::Definition({testing::IntField("ID")});
    def.Indexes = {testing::Index("", {"ID"}, true)};
    mine_ = &db_.Create("people", def);
    theirs_ = &other_user_.Open("people");
  }
  void TearDown() override { Engine().ResetSettings(); }

  static void Insert(TDataCursor& c, int32_t id) {
    c.Append();
    Set(c, "ID", I32(id));
    c.Post();
  }
  // The IDs as the cursor finds them after looking for other users' changes
  // (a read batch looks once at its start).
  static std::vector<int32_t> Ids(TDataCursor& c) {
    c.BeginReadBatch();
    std::vector<int32_t> ids = testing::I32sForward(c, "ID");
    c.EndReadBatch();
    return ids;
  }

  CursorSession db_;
  CursorSession other_user_{db_.path()};
  TDataCursor* mine_ = nullptr;
  TDataCursor* theirs_ = nullptr;
};

TEST_F(WriteBatchTest, OthersWaitForTheWholeBatchAndThenSeeAllOfIt) {
  const auto before = DirectorySnapshot(db_.path());
  TWriteBatch batch(*mine_, /*enabled=*/true);
  for (int32_t id = 1; id <= 20; ++id) {
    batch.Begin();
    Insert(*mine_, id);
  }
  EXPECT_TRUE(batch.Begun());
  EXPECT_TRUE(mine_->Table()->WriteLocked());
  EXPECT_EQ(DirectorySnapshot(db_.path()), before) << "nothing is written before the end";
  EXPECT_NE(CodeOf([&] { Insert(*theirs_, 100); }), 0) << "no other writer meanwhile";
  theirs_->Cancel();
  EXPECT_NE(CodeOf([&] { theirs_->BeginReadBatch(); }), 0) << "no other reader meanwhile";

  batch.End();
  EXPECT_FALSE(batch.Begun());
  EXPECT_FALSE(mine_->Table()->WriteLocked());
  EXPECT_NE(DirectorySnapshot(db_.path()), before);
  std::vector<int32_t> expected;
  for (int32_t id = 1; id <= 20; ++id) expected.push_back(id);
  EXPECT_EQ(Ids(*theirs_), expected);
  Insert(*theirs_, 100);
  batch.End();  // a second end does nothing
  EXPECT_EQ(Ids(*mine_).back(), 100);
}

TEST_F(WriteBatchTest, RowDoneEndsTheBatchOnceItHasLastedItsTime) {
  testing::ManualClock clock;
  TWriteBatch batch(*mine_, true);
  batch.Begin();
  Insert(*mine_, 1);
  batch.RowDone();
  EXPECT_TRUE(batch.Begun()) << "a fresh batch goes on";
  clock.Advance(TWriteBatch::kBatchTime - std::chrono::milliseconds(1));
  batch.RowDone();
  EXPECT_TRUE(batch.Begun()) << "not yet its time";
  clock.Advance(std::chrono::milliseconds(1));
  batch.RowDone();
  EXPECT_FALSE(batch.Begun());
  EXPECT_FALSE(mine_->Table()->WriteLocked());
  EXPECT_EQ(Ids(*theirs_), std::vector<int32_t>{1});
  batch.RowDone();  // outside a batch: nothing
  EXPECT_FALSE(batch.Begun());
}

TEST_F(WriteBatchTest, TheDestructorWritesWhatTheBatchChangedBeforeAFailure) {
  EXPECT_THROW(
      {
        TWriteBatch batch(*mine_, true);
        batch.Begin();
        Insert(*mine_, 1);
        Insert(*mine_, 2);
        throw std::runtime_error("the next row cannot be read");
      },
      std::runtime_error);
  EXPECT_FALSE(mine_->Table()->WriteLocked());
  EXPECT_EQ(Ids(*theirs_), (std::vector<int32_t>{1, 2}));
}

TEST_F(WriteBatchTest, ABeginThatCannotLockTheTableGivesTheWriteLockBack) {
  Insert(*theirs_, 1);
  // Another user holds a record lock: the table cannot be locked as a whole.
  ASSERT_TRUE(theirs_->First());
  theirs_->Edit();
  TWriteBatch batch(*mine_, true);
  EXPECT_NE(CodeOf([&] { batch.Begin(); }), 0);
  EXPECT_FALSE(batch.Begun());
  EXPECT_FALSE(mine_->Table()->WriteLocked());
  // So the other user can write.
  Set(*theirs_, "ID", I32(5));
  theirs_->Post();
  EXPECT_EQ(Ids(*mine_), std::vector<int32_t>{5});
}

TEST_F(WriteBatchTest, ADisabledBatchTakesNoLock) {
  TWriteBatch batch(*mine_, /*enabled=*/false);
  batch.Begin();
  EXPECT_FALSE(batch.Begun());
  EXPECT_FALSE(mine_->Table()->WriteLocked());
  Insert(*mine_, 1);
  Insert(*theirs_, 2);
  batch.RowDone();
  batch.End();
  EXPECT_EQ(Ids(*mine_), (std::vector<int32_t>{1, 2}));
}

}  // namespace
}  // namespace quiram
