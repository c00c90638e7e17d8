// The read batch's locking contract, with another user of the same table
// (a second session, which locks against the first like another process).
#include "table/read_batch.h"

#include <gtest/gtest.h>

#include <chrono>

#include "engine/data_engine.h"
#include "engine/error_codes.h"
#include "engine/table_locks.h"
#include "table/cursor.h"
#include "table/data_table.h"
#include "tests/testing/cursor_fixture.h"
#include "tests/testing/manual_clock.h"

namespace quiram {
namespace {

using testing::CodeOf;
using testing::CursorSession;
using testing::I32;
using testing::Set;

// Each test starts with three records in "people", opened as mine_ by one session and as theirs_
// by a second session on the same directory.
class ReadBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writer who finds the table locked gives up at once.
    Engine().SetTableWriteLockRetryCount(2);
    Engine().SetTableWriteLockWaitTime(1);
    TTableDefinition def = testing::Definition({testing::IntField("ID")});
    def.Indexes = {testing::Index("", {"ID"}, true)};
    mine_ = &db_.Create("people", def);
    for (int32_t id = 1; id <= 3; ++id) Insert(*mine_, id);
    theirs_ = &other_user_.Open("people");
  }
  void TearDown() override { Engine().ResetSettings(); }

  static void Insert(TDataCursor& c, int32_t id) {
    c.Append();
    Set(c, "ID", I32(id));
    c.Post();
  }
  bool ReadLocked() const { return mine_->Table()->TableLocks()->ReadLocked(); }

  CursorSession db_;
  // other_user_ is declared after db_, so db_.path() is ready when it is built.
  CursorSession other_user_{db_.path()};
  TDataCursor* mine_ = nullptr;
  TDataCursor* theirs_ = nullptr;
};

TEST_F(ReadBatchTest, HoldsTheReadLockFromRecordToRecordUntilItEnds) {
  {
    TReadBatch batch(*mine_);
    batch.Begin();
    ASSERT_TRUE(mine_->First());
    // One row done is fewer than kBatchRows with no time passed, so the batch and its read lock go
    // on into Next.
    batch.RowDone();
    batch.Begin();
    ASSERT_TRUE(mine_->Next());
    EXPECT_TRUE(ReadLocked());
    EXPECT_EQ(CodeOf([&] { Insert(*theirs_, 10); }), QUIRAM_WRITELOCK);
    // Cancel drops the append the lock refused, so theirs_ can append again after End.
    theirs_->Cancel();
    batch.End();
    EXPECT_FALSE(ReadLocked());
    Insert(*theirs_, 10);

    batch.Begin();
    EXPECT_TRUE(ReadLocked());
  }
  EXPECT_FALSE(ReadLocked()) << "the destructor ends the batch";
  Insert(*theirs_, 11);
}

TEST_F(ReadBatchTest, RowDoneEndsTheBatchAfterItsRowsOrItsTime) {
  testing::ManualClock clock;
  TReadBatch batch(*mine_);
  batch.Begin();
  // With kBatchRows of 3, say, this loop calls RowDone twice, and the batch still runs until the
  // third call below.
  for (uint32_t i = 1; i < TReadBatch::kBatchRows; ++i) batch.RowDone();
  // Rows done with no time passing: the count ends the batch.
  EXPECT_TRUE(mine_->InReadBatch());
  batch.RowDone();
  EXPECT_FALSE(mine_->InReadBatch());

  batch.Begin();
  batch.RowDone();
  EXPECT_TRUE(mine_->InReadBatch());
  clock.Advance(TReadBatch::kBatchTime - std::chrono::milliseconds(1));
  batch.RowDone();
  EXPECT_TRUE(mine_->InReadBatch()) << "not yet its time";
  // At exactly kBatchTime since Begin, RowDone ends the batch, so reaching the time counts, not
  // only passing it.
  clock.Advance(std::chrono::milliseconds(1));
  batch.RowDone();
  EXPECT_FALSE(mine_->InReadBatch());
  // Ending the batch by its time also lets go of the table's read lock.
  EXPECT_FALSE(ReadLocked());
}

}  // namespace
}  // namespace quiram
