#include "engine/table_locks.h"

#include <gtest/gtest.h>

#include "engine/data_engine.h"
#include "engine/directory.h"
#include "engine/lock_areas.h"
#include "engine/lock_file.h"
#include "engine/session.h"
#include "tests/testing/child_process.h"
#include "tests/testing/error_code.h"
#include "tests/testing/fake_table.h"
#include "tests/testing/lock_probe.h"
#include "tests/testing/temp_dir.h"

namespace quiram {
namespace {

using testing::ChildProcess;
using testing::CodeOf;
using testing::HeldLock;
using testing::ProbeLock;
using testing::TempDir;

class TableLocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::InstallFakeTables(&journal_);
    // Small retry counts keep failing locks quick.
    Engine().SetTableReadLockRetryCount(3);
    Engine().SetTableReadLockWaitTime(1);
    Engine().SetTableWriteLockRetryCount(3);
    Engine().SetTableWriteLockWaitTime(1);
    Engine().SetTableTransLockRetryCount(3);
    Engine().SetTableTransLockWaitTime(1);
    testing::WriteFileBytes(dir_.File("customer.dat"), "x");
    testing::WriteFileBytes(dir_.File("orders.dat"), "x");
  }
  void TearDown() override {
    for (TDataSession* s : sessions_) Engine().FreeSession(s);
    testing::InstallFakeTables(nullptr);
    Engine().ResetSettings();
    Engine().Stop();
    Engine().Start();
  }

  // A new session's directory on the test directory.
  TDataDirectory* OpenDirectory() {
    sessions_.push_back(Engine().CreateSession());
    return sessions_.back()->OpenDirectory("db", dir_.path());
  }
  // Creates the lock file and closes it again, so that child processes
  // forked afterwards open it themselves.
  void PrepareLockFile() {
    TDataSession* s = Engine().CreateSession();
    s->OpenDirectory("db", dir_.path());
    Engine().FreeSession(s);
  }
  std::string LockFile() const { return dir_.File(kLockFileName); }

  TempDir dir_;
  testing::FakeTableJournal journal_;
  std::vector<TDataSession*> sessions_;
};

TEST_F(TableLocksTest, ReadersInOtherProcessesShutOutAWriterUntilTheyLeave) {
  PrepareLockFile();
  auto reader = [&](ChildProcess::Pipe& pipe) {
    TDataSession* s = Engine().CreateSession();
    TDataTableLocks* locks = s->OpenDirectory("db", dir_.path())->Locks()->TableLocksFor("orders");
    if (!locks->ReadLock()) return 1;
    pipe.Signal('R');
    pipe.Wait();
    locks->ReadUnlock();
    return 0;
  };
  ChildProcess first(reader);
  ChildProcess second(reader);
  ASSERT_EQ(first.pipe().Wait(), 'R');
  ASSERT_EQ(second.pipe().Wait(), 'R');

  TDataDirectory* directory = OpenDirectory();
  TDataTableLocks* orders = directory->Locks()->TableLocksFor("orders");
  ASSERT_EQ(orders->Slot(), 2u);
  const TLockLayout& layout = Engine().Layout();
  try {
    orders->WriteLock(true);
    FAIL() << "the write lock was granted beside two readers";
  } catch (const EQUIRAMEngineError& e) {
    EXPECT_EQ(e.ErrorCode, QUIRAM_WRITELOCK);
    EXPECT_EQ(e.ErrorTableName, "orders");
    EXPECT_EQ(e.ErrorDatabaseName, dir_.path());
  }
  EXPECT_FALSE(orders->WriteLocked());
  EXPECT_FALSE(orders->TransactionLocked());
  // Nobody holds the transaction byte: the failed write lock gave it back.
  EXPECT_FALSE(ProbeLock(LockFile(), TableTransactionByte(layout, 2).Offset).held);
  // The readers' bytes lie inside the table's region.
  TLockArea region = TableWriteRange(layout, 2);
  HeldLock reader_byte = ProbeLock(LockFile(), region.Offset, region.Length);
  ASSERT_TRUE(reader_byte.held);
  EXPECT_EQ(reader_byte.length, 1u);
  EXPECT_GE(reader_byte.start, region.Offset);
  EXPECT_LT(reader_byte.start, region.Offset + region.Length - 1);

  first.pipe().Signal();
  second.pipe().Signal();
  EXPECT_EQ(first.Join(), 0);
  EXPECT_EQ(second.Join(), 0);

  EXPECT_TRUE(orders->WriteLock(true));
  EXPECT_EQ(ProbeLock(LockFile(), region.Offset), (HeldLock{true, region.Offset, 65535}));
  orders->WriteUnlock(true);
  EXPECT_FALSE(ProbeLock(LockFile(), 0, 0).held);
}

TEST_F(TableLocksTest, WritersInSeveralProcessesNeverOverlap) {
  PrepareLockFile();
  // Contention is the point here: wait as long as it takes.
  Engine().SetTableReadLockRetryCount(30000);
  Engine().SetTableWriteLockRetryCount(30000);
  const std::string counter = dir_.File("counter");
  testing::WriteFileBytes(counter, "0");
  constexpr int kProcesses = 3;
  constexpr int kRounds = 40;
  auto worker = [&](ChildProcess::Pipe& pipe) {
    pipe.Wait();
    TDataSession* s = Engine().CreateSession();
    TDataTableLocks* locks = s->OpenDirectory("db", dir_.path())->Locks()->TableLocksFor("orders");
    for (int round = 0; round < kRounds; ++round) {
      {
        // Writers inside a transaction hold its byte already; the write
        // range alone must keep them apart from the others.
        TableWriteLock write(*locks, round % 2 == 0);
        // Read, modify, write: a second writer inside would lose an update.
        const int value = std::stoi(testing::ReadFileBytes(counter));
        testing::WriteFileBytes(counter, std::to_string(value + 1));
        write.Release();
      }
      TableReadLock read(*locks);
      // A reader never sees a file half written.
      if (testing::ReadFileBytes(counter).empty()) return 1;
    }
    return 0;
  };
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int p = 0; p < kProcesses; ++p) children.push_back(std::make_unique<ChildProcess>(worker));
  for (auto& child : children) child->pipe().Signal();
  for (auto& child : children) EXPECT_EQ(child->Join(), 0);
  EXPECT_EQ(testing::ReadFileBytes(counter), std::to_string(kProcesses * kRounds));
  EXPECT_FALSE(ProbeLock(LockFile(), 0, 0).held);
}

TEST_F(TableLocksTest, LockBitsAndErrorsBetweenTwoSessions) {
  TDataTableLocks* mine = OpenDirectory()->Locks()->TableLocksFor("customer");
  TDataTableLocks* theirs = OpenDirectory()->Locks()->TableLocksFor("customer");
  ASSERT_NE(mine, theirs);

  // A session in a transaction holds the table's transaction byte ...
  EXPECT_TRUE(mine->TransactionLock());
  EXPECT_FALSE(mine->TransactionLock());
  // ... so nobody writes the table outside a transaction.
  EXPECT_EQ(CodeOf([&] { theirs->WriteLock(true); }), QUIRAM_WRITELOCK);
  EXPECT_FALSE(theirs->TransactionLocked());
  try {
    theirs->TransactionLock();
    FAIL() << "two sessions hold one transaction byte";
  } catch (const EQUIRAMEngineError& e) {
    EXPECT_EQ(e.ErrorCode, QUIRAM_TRANSLOCK);
    EXPECT_EQ(e.MessageText(), "Transaction cannot lock the database '" + dir_.path() + "'");
  }
  // The transaction's own writes need only the write range.
  EXPECT_FALSE(mine->WriteLock(true));
  EXPECT_TRUE(mine->WriteLocked());
  // A reader is refused while the writer holds the region.
  EXPECT_EQ(CodeOf([&] { theirs->ReadLock(); }), QUIRAM_READLOCK);
  EXPECT_FALSE(theirs->ReadLocked());
  // Holding any lock makes ReadLock a no-op.
  EXPECT_FALSE(mine->ReadLock());
  mine->WriteUnlock(false);
  EXPECT_TRUE(mine->TransactionLocked());
  mine->TransactionUnlock();

  EXPECT_TRUE(theirs->WriteLock(true));
  EXPECT_FALSE(theirs->WriteLock(true));
  theirs->WriteUnlock(true);
  EXPECT_FALSE(theirs->TransactionLocked());
  EXPECT_FALSE(ProbeLock(LockFile(), 0, 0).held);
}

TEST_F(TableLocksTest, GuardsReleaseWhatTheyTook) {
  TDataTableLocks* locks = OpenDirectory()->Locks()->TableLocksFor("customer");
  const TLockLayout& layout = Engine().Layout();
  {
    TableWriteLock write(*locks, true);
    EXPECT_TRUE(write.Taken());
    EXPECT_TRUE(write.TransactionByteTaken());
    EXPECT_TRUE(ProbeLock(LockFile(), TableTransactionByte(layout, 1).Offset).held);
    // Nested guards of a lock already held take nothing.
    TableReadLock read(*locks);
    EXPECT_FALSE(read.Taken());
  }
  EXPECT_FALSE(locks->WriteLocked());
  EXPECT_FALSE(locks->TransactionLocked());
  {
    TableTransactionLock transaction(*locks);
    EXPECT_TRUE(transaction.Taken());
    TableWriteLock write(*locks, true);
    EXPECT_FALSE(write.TransactionByteTaken());
  }
  EXPECT_FALSE(locks->TransactionLocked());
  try {
    TableReadLock read(*locks);
    EXPECT_TRUE(locks->ReadLocked());
    throw std::runtime_error("failing operation");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(locks->ReadLocked());
  EXPECT_FALSE(ProbeLock(LockFile(), 0, 0).held);
}

// ---- Every area, probed from another process ------------------------------------------

// Checks in a child process that each area is held exactly: the byte at its
// offset belongs to a lock of exactly its extent, and the bytes just outside
// it are free. Returns the child's exit code (0 when all hold).
int ProbeInChild(const std::string& path, const std::vector<TLockArea>& areas) {
  ChildProcess child([&](ChildProcess::Pipe&) {
    int check = 0;
    for (const TLockArea& area : areas) {
      if (ProbeLock(path, area.Offset) != HeldLock{true, area.Offset, area.Length})
        return 10 + check;
      if (ProbeLock(path, area.Offset - 1).held) return 11 + check;
      if (ProbeLock(path, area.Offset + area.Length).held) return 12 + check;
      check += 3;
    }
    return 0;
  });
  return child.Join();
}

TEST_F(TableLocksTest, EveryAreaIsHeldAtItsOffsetInBothLayouts) {
  for (bool large : {false, true}) {
    SCOPED_TRACE(large ? "large files" : "small files");
    Engine().Stop();
    Engine().SetLargeFileSupport(large);
    Engine().Start();
    const TLockLayout& l = Engine().Layout();
    {
      TDataDirectory* directory = OpenDirectory();
      TDataDirectoryLocks& locks = *directory->Locks();
      TDataTableLocks* customer = locks.TableLocksFor("customer");
      TDataTableLocks* orders = locks.TableLocksFor("orders");
      ASSERT_EQ(orders->Slot(), 2u);
      const std::string lock_file = LockFile();

      locks.ReadLockLockFile();
      {
        // The byte drawn is not visible through the interface; find it.
        HeldLock held = ProbeLock(lock_file, LockFileReadBase(l), kLockFileRegionLength);
        ASSERT_TRUE(held.held);
        EXPECT_EQ(ProbeInChild(lock_file, {{held.start, 1}}), 0);
        EXPECT_LT(held.start - LockFileReadBase(l), kMaxReadByte);
      }
      locks.ReadUnlockLockFile();

      locks.WriteLockLockFile();
      EXPECT_EQ(ProbeInChild(lock_file, {LockFileWriteRange(l)}), 0);
      locks.WriteUnlockLockFile();

      ASSERT_TRUE(orders->ReadLock());
      EXPECT_EQ(ProbeInChild(lock_file, {TableReadByte(l, 2, orders->ReadByte())}), 0);
      orders->ReadUnlock();

      ASSERT_TRUE(orders->WriteLock(true));
      EXPECT_EQ(ProbeInChild(lock_file, {TableWriteRange(l, 2), TableTransactionByte(l, 2)}), 0);
      orders->WriteUnlock(true);

      ASSERT_TRUE(customer->TransactionLock());
      EXPECT_EQ(ProbeInChild(lock_file, {TableTransactionByte(l, 1)}), 0);
      customer->TransactionUnlock();

      locks.LockDatabaseTransaction();
      EXPECT_TRUE(orders->TransactionLocked());
      EXPECT_EQ(ProbeInChild(lock_file, {DatabaseTransactionRange(l)}), 0);
      locks.UnlockDatabaseTransaction();
      EXPECT_FALSE(orders->TransactionLocked());

      locks.WriteLockAllTables();
      EXPECT_TRUE(customer->WriteLocked());
      EXPECT_EQ(ProbeInChild(lock_file, {AllTableWriteRange(l)}), 0);
      locks.WriteUnlockAllTables();
      EXPECT_FALSE(customer->WriteLocked());

      // The data file's areas, through a table's data-file locks.
      auto* table = static_cast<testing::FakeTable*>(directory->OpenSharedTable("orders", false));
      TDataFileLocks& data = table->DataLocks();
      const std::string data_file = dir_.File("orders.dat");
      data.LockRecord(1);
      data.LockRecord(l.MaxRecordCount);
      EXPECT_EQ(
          ProbeInChild(data_file, {RecordLockByte(l, 1), RecordLockByte(l, l.MaxRecordCount)}), 0);
      data.UnlockRecord(1);
      data.UnlockRecord(l.MaxRecordCount);
      table->ReadUnlock();
      data.LockTable();
      EXPECT_EQ(ProbeInChild(data_file, {TableLockRange(l)}), 0);
      data.UnlockTable();
      ASSERT_TRUE(data.LockSemaphore(1));
      ASSERT_TRUE(data.LockSemaphore(1024));
      EXPECT_EQ(ProbeInChild(data_file, {SemaphoreByte(l, 1), SemaphoreByte(l, 1024)}), 0);
      EXPECT_TRUE(data.UnlockSemaphore(1));
      EXPECT_TRUE(data.UnlockSemaphore(1024));

      EXPECT_FALSE(ProbeLock(lock_file, 0, 0).held);
      EXPECT_FALSE(ProbeLock(data_file, 0, 0).held);
      directory->CloseSharedTable(table);
    }
    for (TDataSession* s : sessions_) Engine().FreeSession(s);
    sessions_.clear();
  }
}

}  // namespace
}  // namespace quiram
