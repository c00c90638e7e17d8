/*
 * Tests TDataDirectory's registry of shared tables and its transactions. The fake tables record
 * each open, start, flush, commit, rollback, close, delete and copy in a journal. The fixture
 * narrows the engine-wide transaction-lock retries and wait time, creates alpha.dat and beta.dat,
 * and opens one directory on the temp path. Take drains the journal, so each check covers only the
 * calls made since the previous Take. AnythingLocked probes quiram.lck to show that every lock was
 * given back.
 */
#include "engine/directory.h"

#include <gtest/gtest.h>

#include "engine/data_engine.h"
#include "engine/engine_file.h"
#include "engine/lock_areas.h"
#include "engine/session.h"
#include "support/platform_thread.h"
#include "tests/testing/error_code.h"
#include "tests/testing/fake_table.h"
#include "tests/testing/lock_probe.h"
#include "tests/testing/temp_dir.h"

namespace quiram {
namespace {

using testing::CodeOf;
using testing::ProbeLock;
using testing::TempDir;
using Calls = std::vector<std::string>;

class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::InstallFakeTables(&journal_);
    // These limits are engine-wide, so TearDown restores them with ResetSettings. They keep a
    // refused transaction lock to a couple of short attempts.
    Engine().SetTableTransLockRetryCount(2);
    Engine().SetTableTransLockWaitTime(1);
    // Slots in the lock file: alpha 1, beta 2.
    testing::WriteFileBytes(dir_.File("alpha.dat"), "x");
    testing::WriteFileBytes(dir_.File("beta.dat"), "x");
    session_ = Engine().CreateSession();
    // The directory is opened under the alias db on the temp path; errors later report the path,
    // not the alias.
    directory_ = session_->OpenDirectory("db", dir_.path());
  }
  void TearDown() override {
    Engine().FreeSession(session_);
    testing::InstallFakeTables(nullptr);
    Engine().ResetSettings();
  }

  // The journal from now on.
  Calls Take() {
    // A moved-from vector is valid but its contents are unspecified, so clear() makes sure the
    // journal starts empty again.
    Calls calls = std::move(journal_.calls);
    journal_.calls.clear();
    return calls;
  }
  // A probe of quiram.lck at offset 0 with length 0 tells whether any lock at all is still held on
  // it.
  bool AnythingLocked() { return ProbeLock(dir_.File("quiram.lck"), 0, 0).held; }

  TempDir dir_;
  testing::FakeTableJournal journal_;
  TDataSession* session_ = nullptr;
  TDataDirectory* directory_ = nullptr;
};

// ---- Table registry ------------------------------------------------------------------

TEST_F(DirectoryTest, SharedTablesAreCountedAndFreedAtTheLastClose) {
  TDirectoryTable* first = directory_->OpenSharedTable("beta", false);
  // Lookup ignores case, so BETA finds the table opened as beta and only raises its count; the
  // journal shows a single open.
  TDirectoryTable* second = directory_->OpenSharedTable("BETA", false);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->OpenCount(), 2);
  EXPECT_EQ(Take(), (Calls{"open:beta"}));
  EXPECT_EQ(first->TableLocks()->Slot(), 2u);

  // The first close only lowers the count, and the table stays registered until the count reaches
  // zero.
  directory_->CloseSharedTable(first);
  EXPECT_EQ(directory_->FindSharedTable("beta"), first);
  directory_->CloseSharedTable(first);
  EXPECT_EQ(directory_->FindSharedTable("beta"), nullptr);
  EXPECT_EQ(Take(), (Calls{"close:beta"}));
  try {
    // Closing a table that has left the registry raises QUIRAM_OSENOENT.
    directory_->CloseSharedTable(first);
    FAIL() << "closed a table that is gone";
  } catch (const EQUIRAMEngineError& e) {
    EXPECT_EQ(e.ErrorCode, QUIRAM_OSENOENT);
  }
}

TEST_F(DirectoryTest, ExclusiveUseConflictsBothWays) {
  TDirectoryTable* shared = directory_->OpenSharedTable("alpha", false);
  try {
    // A shared open blocks an exclusive one of the same table, and the error names both the table
    // and the directory path.
    directory_->OpenSharedTable("alpha", true);
    FAIL() << "exclusive open of a shared table";
  } catch (const EQUIRAMEngineError& e) {
    EXPECT_EQ(e.ErrorCode, QUIRAM_OSEACCES);
    EXPECT_EQ(e.ErrorTableName, "alpha");
    EXPECT_EQ(e.ErrorDatabaseName, dir_.path());
  }
  directory_->CloseSharedTable(shared);

  TDirectoryTable* exclusive = directory_->OpenSharedTable("gamma", true);
  EXPECT_TRUE(exclusive->Exclusive());
  // The reverse holds too: an exclusive table cannot be opened shared.
  EXPECT_EQ(CodeOf([&] { directory_->OpenSharedTable("gamma", false); }), QUIRAM_OSEACCES);
  // An exclusive table takes no slot in the lock file.
  EXPECT_EQ(exclusive->TableLocks(), nullptr);
  // The lock file still lists only its two slots, and gamma's name is never written into it.
  EXPECT_EQ(directory_->Locks()->Tables().size(), 2u);
  EXPECT_EQ(testing::ReadFileBytes(dir_.File("quiram.lck")).find("gamma"), std::string::npos);
}

TEST_F(DirectoryTest, CreatingAndDeletingTablesInUse) {
  EXPECT_EQ(CodeOf([&] {
              // An initializer that raises leaves nothing registered, and its error passes out of
              // CreateSharedTable unchanged.
              directory_->CreateSharedTable("broken", [](TDirectoryTable&) {
                Engine().RaiseError(QUIRAM_WRITEERR, {.table = "broken"});
              });
            }),
            QUIRAM_WRITEERR);
  EXPECT_EQ(directory_->FindSharedTable("broken"), nullptr);

  TDirectoryTable* created =
      directory_->CreateSharedTable("fresh", [](TDirectoryTable& t) { t.Open(false); });
  // A table made by CreateSharedTable is exclusive, even though the initializer opened it with
  // false.
  EXPECT_TRUE(created->Exclusive());
  EXPECT_EQ(directory_->FindSharedTable("fresh"), created);
  // While fresh is open, each of these calls is refused with QUIRAM_OSEACCES: recreating it,
  // deleting it under another case, and copying from it or onto it.
  for (auto change : std::vector<std::function<void()>>{
           [&] { directory_->CreateSharedTable("fresh", [](TDirectoryTable&) {}); },
           [&] { directory_->DeleteTable("FRESH"); },
           [&] { directory_->CopyTable("fresh", *directory_, "other"); },
           [&] { directory_->CopyTable("alpha", *directory_, "fresh"); }}) {
    EXPECT_EQ(CodeOf(change), QUIRAM_OSEACCES);
  }
  // The journal entries from the refused attempts are dropped, so only the calls below are
  // checked.
  Take();
  directory_->CloseSharedTable(created);
  // Once closed, the same table can be deleted, and the journal shows close, delete and copy in
  // that order.
  directory_->DeleteTable("fresh");
  directory_->CopyTable("alpha", *directory_, "alpha2");
  EXPECT_EQ(Take(), (Calls{"close:fresh", "delete:fresh", "copy:alpha>alpha2"}));
}

TEST_F(DirectoryTest, NamesOfTablesAndFiles) {
  EXPECT_TRUE(directory_->TableExists("alpha"));
  // TableExists ignores case and accepts the name with or without .dat.
  EXPECT_TRUE(directory_->TableExists("ALPHA.dat"));
  EXPECT_FALSE(directory_->TableExists("gamma"));
  directory_->OpenSharedTable("gamma", true);
  // After gamma is opened exclusively it counts as existing, under any case.
  EXPECT_TRUE(directory_->TableExists("Gamma"));
  // TableFileName joins the directory path, the table name and the given extension.
  EXPECT_EQ(directory_->TableFileName("alpha", ".idx"), dir_.path() + "/alpha.idx");

  // Unique names start with the first five digits of the thread id. With an id of 1234567 the
  // first name is 123450.dat, and once that file exists the next name is 123451.dat.
  const std::string digits = std::to_string(platform::CurrentThreadId()).substr(0, 5);
  const std::string unique = directory_->UniqueTableName();
  EXPECT_EQ(unique, digits + "0.dat");
  testing::WriteFileBytes(dir_.File(unique), "x");
  EXPECT_EQ(directory_->UniqueTableName(), digits + "1.dat");
}

TEST(MemoryDirectory, ListsTablesOfTheInMemoryRegistry) {
  TDataSession* session = Engine().CreateSession();
  TDataDirectory* directory = session->OpenDirectory("memory", "shelf");
  // Only files directly under shelf with a .dat extension, in any case, count as tables, so
  // books.idx, elsewhere/maps.dat and shelf/sub/deep.dat are left out.
  for (const char* name : {"shelf/Books.dat", "shelf/books.idx", "elsewhere/maps.dat",
                           "shelf/sub/deep.dat", "shelf/Atlas.DAT"}) {
    TEngineFile file;
    file.FileName = name;
    file.InMemory = true;
    // Each file stays in the in-memory registry after its TEngineFile goes out of scope, which the
    // listing below relies on.
    file.CreateNew();
  }
  // Names come back without their extension, in their own case, and sorted: Atlas comes before
  // Books although it was created later.
  EXPECT_EQ(directory->ListTables(), (std::vector<std::string>{"Atlas", "Books"}));
  EXPECT_TRUE(directory->TableExists("books"));
  EXPECT_FALSE(directory->TableExists("maps"));
  Engine().FreeSession(session);
}

// ---- Transactions ---------------------------------------------------------------------

TEST_F(DirectoryTest, RestrictedTransactionGoesInSlotOrder) {
  directory_->OpenSharedTable("beta", false);   // slot 2
  directory_->OpenSharedTable("solo", true);    // no slot
  directory_->OpenSharedTable("alpha", false);  // slot 1
  // Clearing the journal leaves only the transaction's calls to check.
  Take();

  directory_->StartTransaction({"gamma"});  // opened for the transaction, slot 3
  EXPECT_TRUE(directory_->TransactionActive());
  EXPECT_TRUE(directory_->RestrictedTransaction());
  // Tables start in slot order; solo, which has no slot, comes first here. Gamma gets slot 3 from
  // the lock file.
  EXPECT_EQ(Take(),
            (Calls{"open:gamma", "start:solo", "start:alpha", "start:beta", "start:gamma"}));
  TDirectoryTable* gamma = directory_->FindSharedTable("gamma");
  // Gamma is held only by the transaction, so its open count is 0.
  EXPECT_EQ(gamma->OpenCount(), 0);
  EXPECT_EQ(gamma->TableLocks()->Slot(), 3u);
  EXPECT_TRUE(gamma->TableLocks()->TransactionLocked());
  // Nothing happens while a transaction is active.
  directory_->StartTransaction();
  EXPECT_TRUE(Take().empty());

  directory_->Commit({.end_transaction = true});
  EXPECT_FALSE(directory_->TransactionActive());
  // Commits run in the reverse of the start order, and gamma, which no caller opened, is closed
  // once the transaction ends.
  EXPECT_EQ(Take(),
            (Calls{"commit:gamma", "commit:beta", "commit:alpha", "commit:solo", "close:gamma"}));
  EXPECT_EQ(directory_->FindSharedTable("gamma"), nullptr);
  EXPECT_FALSE(AnythingLocked());
}

TEST_F(DirectoryTest, FailedStartRollsBackWhatStarted) {
  directory_->OpenSharedTable("alpha", false);
  directory_->OpenSharedTable("beta", false);
  // The fake refuses to start beta, so any start that reaches beta fails.
  journal_.fail_start = {"beta"};
  Take();
  EXPECT_EQ(CodeOf([&] { directory_->StartTransaction({"gamma"}); }), QUIRAM_TRANSLOCK);
  EXPECT_FALSE(directory_->TransactionActive());
  EXPECT_FALSE(directory_->RestrictedTransaction());
  // Only alpha started before beta failed, so only alpha is rolled back; gamma, in slot 3, was
  // never reached but is still closed.
  EXPECT_EQ(Take(), (Calls{"open:gamma", "start:alpha", "rollback:alpha", "close:gamma"}));
  EXPECT_FALSE(AnythingLocked());

  // A whole-database start fails the same way and rolls back the same table.
  EXPECT_EQ(CodeOf([&] { directory_->StartTransaction(); }), QUIRAM_TRANSLOCK);
  EXPECT_FALSE(directory_->TransactionActive());
  EXPECT_EQ(Take(), (Calls{"start:alpha", "rollback:alpha"}));
  EXPECT_FALSE(AnythingLocked());
}

TEST_F(DirectoryTest, WholeDatabaseTransaction) {
  TDirectoryTable* alpha = directory_->OpenSharedTable("alpha", false);
  Take();
  directory_->StartTransaction();
  EXPECT_FALSE(directory_->RestrictedTransaction());
  const TLockArea database = DatabaseTransactionRange(Engine().Layout());
  EXPECT_EQ(ProbeLock(dir_.File("quiram.lck"), database.Offset),
            (testing::HeldLock{true, database.Offset, database.Length}));
  EXPECT_TRUE(alpha->TableLocks()->TransactionLocked());
  // A table opened during the transaction joins it at once.
  TDirectoryTable* beta = directory_->OpenSharedTable("beta", false);
  EXPECT_TRUE(beta->InTransaction());
  EXPECT_EQ(Take(), (Calls{"start:alpha", "open:beta", "start:beta"}));

  // A second session cannot start its own.
  TDataSession* other = Engine().CreateSession();
  // The other session's directory is on the same path, so its start finds the database range held
  // and fails once its retries are spent.
  EXPECT_EQ(CodeOf([&] { other->OpenDirectory("db", dir_.path())->StartTransaction(); }),
            QUIRAM_TRANSLOCK);
  Engine().FreeSession(other);

  directory_->Commit({.end_transaction = false});
  EXPECT_TRUE(directory_->TransactionActive());
  // A commit that keeps the transaction going only flushes the tables, in reverse order.
  EXPECT_EQ(Take(), (Calls{"flush:beta", "flush:alpha"}));
  directory_->CloseSharedTable(beta);  // stays for the transaction
  EXPECT_EQ(directory_->FindSharedTable("beta"), beta);
  directory_->Rollback();
  // Rollback runs in reverse order and then closes beta, whose last close came during the
  // transaction.
  EXPECT_EQ(Take(), (Calls{"rollback:beta", "rollback:alpha", "close:beta"}));
  EXPECT_FALSE(alpha->TableLocks()->TransactionLocked());
  EXPECT_FALSE(AnythingLocked());

  directory_->StartTransaction();
  directory_->Commit({.end_transaction = true});
  EXPECT_EQ(Take(), (Calls{"start:alpha", "commit:alpha"}));
  // A finished commit leaves alpha without a write lock, and quiram.lck holds no lock.
  EXPECT_FALSE(alpha->TableLocks()->WriteLocked());
  EXPECT_FALSE(AnythingLocked());
}

TEST_F(DirectoryTest, FreeingTheDirectoryRollsBack) {
  directory_->OpenSharedTable("alpha", false);
  directory_->StartTransaction();
  Take();
  // Closing the directory while a transaction is active rolls the transaction back before the
  // table is closed.
  session_->CloseDirectory(directory_);
  EXPECT_EQ(Take(), (Calls{"rollback:alpha", "close:alpha"}));
  EXPECT_FALSE(AnythingLocked());
}

}  // namespace
}  // namespace quiram
