/*
 * Tests record, table and semaphore locks on a table's data file between two sessions of one
 * process. The fixture installs a fake-table journal, writes a one-byte parts.dat and opens the
 * table through two sessions. Each session is limited to 2 lock retries with a wait time of 1.
 * Results are checked through the lock object's own queries and also by probing byte ranges of
 * parts.dat with ProbeLock. The last test uses a lock file without write permission: the lock
 * calls then report success, yet no byte is locked.
 */
#include "engine/data_file_locks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/data_engine.h"
#include "engine/directory.h"
#include "engine/lock_file.h"
#include "engine/session.h"
#include "tests/testing/error_code.h"
#include "tests/testing/fake_table.h"
#include "tests/testing/lock_probe.h"
#include "tests/testing/temp_dir.h"

namespace quiram {
namespace {

using testing::CodeOf;
using testing::FakeTable;
using testing::ProbeLock;
using testing::TempDir;

// Two sessions with the table "parts" open; they lock against each other as
// two processes would.
class DataFileLocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake-table hook has to be in place before any table opens, so that the directory builds
    // the FakeTable objects that OpenTable casts to.
    testing::InstallFakeTables(&journal_);
    // parts.dat has to exist on disk for the table to open, and RecordByteHeld and ProbeLock later
    // look for locks on this same path.
    testing::WriteFileBytes(dir_.File("parts.dat"), "x");
    mine_ = OpenTable();
    // Each call makes a new session, so mine_ and theirs_ are separate holders whose locks on
    // parts.dat conflict.
    theirs_ = OpenTable();
  }
  void TearDown() override {
    // Every session that OpenTable created is in sessions_, so each one is freed even when a test
    // stops early.
    for (TDataSession* s : sessions_) Engine().FreeSession(s);
    // The hook points at journal_, a fixture member, so it is cleared here before the fixture is
    // destroyed.
    testing::InstallFakeTables(nullptr);
  }

  FakeTable* OpenTable() {
    TDataSession* session = Engine().CreateSession();
    // Two retries with a wait time of 1 keep a lock held by the other session to a couple of short
    // attempts before it is refused.
    session->SetLockRetryCount(2);
    session->SetLockWaitTime(1);
    sessions_.push_back(session);
    TDataDirectory* directory = session->OpenDirectory("db", dir_.path());
    return static_cast<FakeTable*>(directory->OpenSharedTable("parts", false));
  }
  bool RecordByteHeld(uint64_t record) {
    // RecordLockByte gives the offset of the byte that stands for this record under the engine's
    // layout, and ProbeLock reports whether any holder has that byte of parts.dat locked.
    return ProbeLock(dir_.File("parts.dat"), RecordLockByte(Engine().Layout(), record).Offset).held;
  }

  TempDir dir_;
  testing::FakeTableJournal journal_;
  std::vector<TDataSession*> sessions_;
  FakeTable* mine_ = nullptr;
  FakeTable* theirs_ = nullptr;
};

TEST_F(DataFileLocksTest, SemaphoresAreNumberedFromOneTo1024) {
  TDataFileLocks& mine = mine_->DataLocks();
  // 0 and 1025 lie just outside 1..1024, so both are refused, and the probe at offset 0 with
  // length 0 finds nothing left locked by the attempts.
  EXPECT_FALSE(mine.LockSemaphore(0));
  EXPECT_FALSE(mine.LockSemaphore(1025));
  EXPECT_FALSE(ProbeLock(dir_.File("parts.dat"), 0, 0).held);

  EXPECT_TRUE(mine.LockSemaphore(7));
  // A semaphore is not re-entrant: the holder's own second attempt fails just as the other
  // session's does.
  EXPECT_FALSE(mine.LockSemaphore(7));
  EXPECT_FALSE(theirs_->DataLocks().LockSemaphore(7));
  EXPECT_TRUE(theirs_->DataLocks().LockSemaphore(8));
  // Semaphore 8 belongs to the other session, so this one cannot release it, and 0 is refused as
  // out of range.
  EXPECT_FALSE(mine.UnlockSemaphore(8));
  EXPECT_FALSE(mine.UnlockSemaphore(0));
  EXPECT_TRUE(mine.UnlockSemaphore(7));
  EXPECT_FALSE(mine.UnlockSemaphore(7));
  // Once released, 7 is free for the other session.
  EXPECT_TRUE(theirs_->DataLocks().LockSemaphore(7));
}

TEST_F(DataFileLocksTest, RecordLocksAgainstAnotherSession) {
  TDataFileLocks& mine = mine_->DataLocks();
  mine.LockRecord(42);
  EXPECT_TRUE(mine.RecordLocked(42));
  EXPECT_TRUE(RecordByteHeld(42));
  // Taking the record lock took the table's read lock for the operation.
  EXPECT_TRUE(mine_->TableLocks()->ReadLocked());
  // LockRecord left the table's read lock held, and only that lock is released here; the record
  // lock stays.
  mine_->ReadUnlock();

  try {
    theirs_->DataLocks().LockRecord(42);
    FAIL() << "one record locked by two sessions";
  } catch (const EQUIRAMEngineError& e) {
    // A refused record lock raises instead of returning false, and the error carries the table's
    // name.
    EXPECT_EQ(e.ErrorCode, QUIRAM_RECLOCKFAILED);
    EXPECT_EQ(e.ErrorTableName, "parts");
  }
  // The failed attempt left no read lock behind.
  EXPECT_FALSE(theirs_->TableLocks()->ReadLocked());
  EXPECT_FALSE(theirs_->DataLocks().RecordLocked(42));
  theirs_->DataLocks().LockRecord(43);

  // Unlocking a record this session never locked raises, here 43, which the other session holds.
  EXPECT_EQ(CodeOf([&] { mine.UnlockRecord(43); }), QUIRAM_UNLOCKFAILED);
  mine.UnlockRecord(42);
  EXPECT_FALSE(RecordByteHeld(42));
  // A second unlock of the same record raises as well.
  EXPECT_EQ(CodeOf([&] { mine.UnlockRecord(42); }), QUIRAM_UNLOCKFAILED);
  // Valid record numbers run from 1 to MaxRecordCount, so 0 and MaxRecordCount + 1 are both
  // refused.
  EXPECT_EQ(CodeOf([&] { mine.LockRecord(0); }), QUIRAM_RECLOCKFAILED);
  EXPECT_EQ(CodeOf([&] { mine.LockRecord(Engine().Layout().MaxRecordCount + 1); }),
            QUIRAM_RECLOCKFAILED);
}

TEST_F(DataFileLocksTest, TableLockExcludesRecordLocks) {
  TDataFileLocks& mine = mine_->DataLocks();
  mine.LockRecord(3);
  mine_->ReadUnlock();
  // While this session holds record 3, even this session cannot lock the whole table.
  EXPECT_EQ(CodeOf([&] { mine.LockTable(); }), QUIRAM_LOCKED);
  // Another session's table lock covers this record byte.
  EXPECT_EQ(CodeOf([&] { theirs_->DataLocks().LockTable(); }), QUIRAM_LOCKED);
  EXPECT_FALSE(theirs_->DataLocks().TableLocked());
  mine.UnlockRecord(3);

  mine.LockTable();
  EXPECT_TRUE(mine.TableLocked());
  // Table locks are not re-entrant either.
  EXPECT_EQ(CodeOf([&] { mine.LockTable(); }), QUIRAM_LOCKED);
  // Records of a table locked as a whole need no lock of their own.
  mine.LockRecord(5);
  EXPECT_FALSE(mine.RecordLocked(5));
  // The table lock still keeps the other session off record 5.
  EXPECT_EQ(CodeOf([&] { theirs_->DataLocks().LockRecord(5); }), QUIRAM_RECLOCKFAILED);
  mine.UnlockTable();
  // Unlocking a table that is no longer locked raises.
  EXPECT_EQ(CodeOf([&] { mine.UnlockTable(); }), QUIRAM_UNLOCKFAILED);
  theirs_->DataLocks().LockRecord(5);
}

TEST_F(DataFileLocksTest, UnlocksInsideATransactionWaitForItsEnd) {
  TDataFileLocks& mine = mine_->DataLocks();
  mine.LockRecord(9);
  mine_->ReadUnlock();
  TDataDirectory& directory = mine_->Directory();
  directory.StartTransaction({"parts"});
  ASSERT_TRUE(mine_->InTransaction());

  // Inside the transaction the unlock is only noted, and the byte on disk stays locked.
  mine.UnlockRecord(9);
  EXPECT_TRUE(mine.RecordUnlockDeferred(9));
  EXPECT_TRUE(RecordByteHeld(9));
  // A commit that keeps the transaction going leaves deferred unlocks waiting.
  directory.Commit({.end_transaction = false});
  EXPECT_TRUE(RecordByteHeld(9));
  // Ending the transaction carries out the deferred unlock.
  directory.Commit({.end_transaction = true});
  EXPECT_FALSE(RecordByteHeld(9));
  EXPECT_FALSE(mine.RecordLocked(9));

  mine.LockTable();
  directory.StartTransaction({"parts"});
  mine.UnlockTable();
  EXPECT_TRUE(mine.TableUnlockDeferred());
  // Until the transaction ends, the deferred table unlock still keeps the other session out.
  EXPECT_EQ(CodeOf([&] { theirs_->DataLocks().LockTable(); }), QUIRAM_LOCKED);
  // Rollback ends the transaction too, and it releases the table just as a closing commit does.
  directory.Rollback();
  EXPECT_FALSE(mine.TableLocked());
  theirs_->DataLocks().LockTable();
}

TEST(DataFileLocksReadOnly, ReadOnlyDatabaseLocksWithoutLocking) {
  TempDir dir;
  testing::FakeTableJournal journal;
  testing::InstallFakeTables(&journal);
  testing::WriteFileBytes(dir.File("parts.dat"), "x");
  // An existing lock file is written before its permissions are narrowed below.
  testing::WriteFileBytes(dir.File(kLockFileName), std::string("\x01\0\0\0\x04\0\0\0", 8));
  // Because the lock file is not writable, the directory opens read-only, as the assertion below
  // requires.
  ASSERT_EQ(chmod(dir.File(kLockFileName).c_str(), 0444), 0);
  TDataSession* session = Engine().CreateSession();
  TDataDirectory* directory = session->OpenDirectory("db", dir.path());
  ASSERT_TRUE(directory->ReadOnly());
  auto* table = static_cast<FakeTable*>(directory->OpenSharedTable("parts", false));
  // On a read-only directory the lock calls report success and keep their record state, yet the
  // probes find no byte locked in either file.
  table->DataLocks().LockRecord(1);
  EXPECT_TRUE(table->DataLocks().RecordLocked(1));
  EXPECT_TRUE(table->DataLocks().LockSemaphore(1));
  EXPECT_FALSE(ProbeLock(dir.File("parts.dat"), 0, 0).held);
  table->DataLocks().UnlockRecord(1);
  table->DataLocks().LockTable();
  EXPECT_FALSE(ProbeLock(dir.File("parts.dat"), 0, 0).held);
  EXPECT_FALSE(ProbeLock(dir.File(kLockFileName), 0, 0).held);
  // Without a fixture, the session and the fake-table hook are cleaned up by hand, in the same
  // order as in the fixture TearDown above.
  Engine().FreeSession(session);
  testing::InstallFakeTables(nullptr);
}

}  // namespace
}  // namespace quiram
