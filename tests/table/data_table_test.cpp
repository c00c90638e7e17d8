/*
 * Tests the shared table that lies behind cursors, using the CursorSession test helper. Cursors of
 * one session share one table object. The data, index and blob files can be opened, rebuilt,
 * rejected, created, renamed, copied, emptied and made read-only. Transactions and table locks
 * keep changes off disk until commit or unlock. Each test starts from ItemsDefinition, and most
 * fill the table with InsertItem and read it back in index order with Ids. A second CursorSession
 * on the same path acts as another user who reads the files anew, and DirectorySnapshot
 * comparisons tell whether anything reached disk.
 */
#include "table/data_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/data_engine.h"
#include "engine/directory.h"
#include "engine/session.h"
#include "storage/data_file.h"
#include "storage/index_file.h"
#include "table/cursor.h"
#include "tests/testing/cursor_fixture.h"

namespace quiram {
namespace {

using testing::CodeOf;
using testing::CursorSession;
using testing::GetI32;
using testing::GetText;
using testing::I32;
using testing::Set;
using testing::Text;

// An integer ID, a text Name and a memo Notes, with a unique primary index on ID and a ByName
// index without the unique flag.
TTableDefinition ItemsDefinition() {
  TTableDefinition def = testing::Definition(
      {testing::IntField("ID"), testing::TextField("Name", 16), testing::MemoField("Notes")});
  def.Indexes = {testing::Index("", {"ID"}, true), testing::Index("ByName", {"Name"})};
  return def;
}

// Notes is written only for a non-empty string, so InsertItem(c, 2, "two") leaves the blob field
// unset.
void InsertItem(TDataCursor& c, int32_t id, std::string_view name, std::string_view notes = {}) {
  c.Append();
  Set(c, "ID", I32(id));
  Set(c, "Name", Text(name));
  if (!notes.empty()) c.WriteBlobValue(c.FieldNumber("Notes"), notes.data(), notes.size());
  c.Post();
}

// Walks the cursor's current index, so the order follows the last SetIndex: after SetIndex on
// ByName the IDs come in name order.
std::vector<int32_t> Ids(TDataCursor& c) {
  return testing::I32sForward(c, "ID");
}

class DataTableTest : public ::testing::Test {
 protected:
  void TearDown() override { Engine().ResetSettings(); }
  CursorSession db_;
};

// Opening by name in the same session reuses the table the first cursor created, so both counts
// reach 2 on one object.
TEST_F(DataTableTest, CursorsOfOneSessionShareTheTable) {
  TDataCursor& first = db_.Create("items", ItemsDefinition());
  TDataCursor& second = db_.Open("items");
  ASSERT_EQ(first.Table(), second.Table());
  EXPECT_EQ(first.Table()->OpenCount(), 2);
  EXPECT_EQ(first.Table()->HandleCount(), 2);

  // A change through one cursor is seen by the other at its next move.
  InsertItem(first, 1, "one");
  EXPECT_TRUE(second.First());
  EXPECT_EQ(GetText(second, "Name"), "one");

  // After the first close the files stay open for the remaining cursor, and only the last close
  // drops the table from the directory.
  first.Close();
  EXPECT_EQ(second.Table()->OpenCount(), 1);
  EXPECT_TRUE(second.Table()->FilesOpen());
  second.Close();
  EXPECT_EQ(db_.directory().FindSharedTable("items"), nullptr);
}

TEST_F(DataTableTest, MissingIndexFileIsRecreatedWithTheDefaultPrimaryIndex) {
  {
    TDataCursor& c = db_.Create("items", ItemsDefinition());
    for (int id : {30, 10, 20}) InsertItem(c, id, "n" + std::to_string(id));
    c.Close();
  }
  // Only the index file is removed, so the data stays and the next open must build a new index
  // file.
  ASSERT_EQ(std::remove(db_.File("items.idx").c_str()), 0);
  TDataCursor& c = db_.Open("items");
  // ByName is gone: the rebuilt file holds only a unique primary index on the record ID field.
  EXPECT_EQ(c.SecondaryIndexCount(), 0);
  const TIndexInfo primary = c.IndexInfo(0);
  EXPECT_TRUE(primary.Unique);
  EXPECT_EQ(primary.FieldNumbers, std::vector<int>{kRecordIDFieldNumber});
  // RecordID order is insertion order.
  EXPECT_EQ(Ids(c), (std::vector<int32_t>{30, 10, 20}));
  EXPECT_EQ(c.RecordCount(), 3u);
  c.Close();

  // The rebuilt file was written: another session opens it as it is.
  CursorSession other(db_.path());
  TDataCursor& again = other.Open("items");
  EXPECT_EQ(Ids(again), (std::vector<int32_t>{30, 10, 20}));
  // The new record lands last, after 30, 10 and 20, because the rebuilt primary orders by record
  // ID and not by the ID field.
  InsertItem(again, 5, "five");
  EXPECT_EQ(Ids(again), (std::vector<int32_t>{30, 10, 20, 5}));
}

TEST_F(DataTableTest, DamagedHeaderStopsTheFirstOpen) {
  {
    TDataCursor& c = db_.Create("items", ItemsDefinition());
    InsertItem(c, 1, "one");
    c.Close();
  }
  // One byte more than whole slots: the slot count no longer matches.
  std::string bytes = testing::ReadFileBytes(db_.File("items.dat"));
  testing::WriteFileBytes(db_.File("items.dat"), bytes + "x");
  // The cursor is built directly so that a failed Open can be checked; it must stay closed and
  // leave no shared table behind.
  TDataCursor c(db_.directory(), "items");
  EXPECT_EQ(CodeOf([&] { c.Open(); }), QUIRAM_HEADERCORRUPT);
  EXPECT_FALSE(c.IsOpen());
  EXPECT_EQ(db_.directory().FindSharedTable("items"), nullptr);
}

TEST_F(DataTableTest, FailedCreationLeavesNoFiles) {
  TTableDefinition def = ItemsDefinition();
  def.Indexes.push_back(testing::Index("Bad", {"NoSuchField"}));
  TDataCursor c(db_.directory(), "items");
  // The index names an unknown field, so creation fails, and no file is left whether or not any
  // was written first.
  EXPECT_EQ(CodeOf([&] { c.CreateTable(def); }), QUIRAM_SEARCHCOLREQD);
  EXPECT_TRUE(testing::DirectorySnapshot(db_.path()).empty());
  EXPECT_EQ(db_.directory().FindSharedTable("items"), nullptr);
}

TEST_F(DataTableTest, ExclusiveTableWritesItsCacheWhenItCloses) {
  TDataCursor& c = db_.Create("items", ItemsDefinition(), /*exclusive=*/true);
  // An exclusive table has no lock object, yet the record and its note must reach the files by the
  // close.
  EXPECT_EQ(c.Table()->TableLocks(), nullptr);
  InsertItem(c, 1, "one", "note");
  InsertItem(c, 2, "two");
  c.Close();
  TDataCursor& again = db_.Open("items");
  EXPECT_EQ(Ids(again), (std::vector<int32_t>{1, 2}));
  ASSERT_TRUE(again.First());
  const std::vector<uint8_t> note = again.ReadBlobValue(again.FieldNumber("Notes"));
  EXPECT_EQ(std::string(note.begin(), note.end()), "note");
}

TEST_F(DataTableTest, RollbackLeavesTheFilesAsTheyWere) {
  TDataCursor& c = db_.Create("items", ItemsDefinition());
  for (int id = 1; id <= 20; ++id) InsertItem(c, id, "n" + std::to_string(id), "note");
  const auto before = testing::DirectorySnapshot(db_.path());

  // Runs once for a transaction restricted to "items" and once for the whole database, given as an
  // empty list.
  for (bool restricted : {true, false}) {
    SCOPED_TRACE(restricted ? "restricted" : "whole database");
    db_.directory().StartTransaction(restricted ? std::vector<std::string>{"items"}
                                                : std::vector<std::string>{});
    ASSERT_TRUE(c.Table()->InTransaction());
    // With the delete and the edit below, these 300 inserts with 600-byte blobs touch the data,
    // both indexes and the blob file, yet the snapshot must not change.
    for (int id = 100; id < 400; ++id) InsertItem(c, id, "t", std::string(600, 'b'));
    ASSERT_TRUE(c.FindKey({I32(5)}));
    c.Delete();
    ASSERT_TRUE(c.FindKey({I32(7)}));
    c.Edit();
    Set(c, "Name", Text("changed"));
    c.Post();
    // Nothing reached the files during the transaction.
    EXPECT_EQ(testing::DirectorySnapshot(db_.path()), before);
    db_.directory().Rollback();
    EXPECT_FALSE(c.Table()->InTransaction());
    EXPECT_EQ(testing::DirectorySnapshot(db_.path()), before);
    // Rollback restores the in-memory state too: 20 records, 5 present again and 7 named n7 again.
    EXPECT_EQ(c.RecordCount(), 20u);
    ASSERT_TRUE(c.FindKey({I32(7)}));
    EXPECT_EQ(GetText(c, "Name"), "n7");
    EXPECT_TRUE(c.FindKey({I32(5)}));
  }
}

TEST_F(DataTableTest, CommitWritesTheTransactionForOtherSessions) {
  TDataCursor& c = db_.Create("items", ItemsDefinition());
  InsertItem(c, 1, "one");
  int32_t next = 2;
  for (bool restricted : {true, false}) {
    SCOPED_TRACE(restricted ? "restricted" : "whole database");
    db_.directory().StartTransaction(restricted ? std::vector<std::string>{"items"}
                                                : std::vector<std::string>{});
    const int32_t first = next;
    // The first pass inserts 2..31 and deletes 2, the second inserts 32..61 and deletes 32.
    for (; next < first + 30; ++next) InsertItem(c, next, "x", "blob value");
    ASSERT_TRUE(c.FindKey({I32(first)}));
    c.Delete();
    // end_transaction ends the transaction as well as writing it, which the two checks below
    // confirm.
    db_.directory().Commit({.end_transaction = true});
    EXPECT_FALSE(c.Table()->InTransaction());
    EXPECT_FALSE(db_.directory().TransactionActive());

    // A fresh session reads only the files, so matching c's IDs shows the commit reached disk.
    CursorSession other(db_.path());
    TDataCursor& seen = other.Open("items");
    std::vector<int32_t> expected = Ids(c);
    EXPECT_EQ(Ids(seen), expected);
    EXPECT_EQ(seen.RecordCount(), expected.size());
    // Last is the highest ID just inserted, whose note must read back from the blob file.
    ASSERT_TRUE(seen.Last());
    const std::vector<uint8_t> note = seen.ReadBlobValue(seen.FieldNumber("Notes"));
    EXPECT_EQ(std::string(note.begin(), note.end()), "blob value");
  }
  // 1 record, plus 2 × 30 inserts, less 2 deletes, gives 59.
  EXPECT_EQ(c.RecordCount(), 59u);
}

TEST_F(DataTableTest, IndexBackupRestoresTheIndexFile) {
  TDataCursor& c = db_.Create("items", ItemsDefinition(), /*exclusive=*/true);
  InsertItem(c, 1, "one");
  TDataTable& table = *c.Table();
  table.BackupIndexFile(db_.path());
  EXPECT_TRUE(testing::PathExists(db_.File("items.ibk")));
  const std::string saved = testing::ReadFileBytes(db_.File("items.ibk"));
  InsertItem(c, 2, "two");
  // The flush puts the second record into the index file, so it now differs from the backup.
  table.Flush();
  EXPECT_NE(testing::ReadFileBytes(db_.File("items.idx")), saved);
  // With keep false and cleanup true, the backup is copied back and then removed.
  table.RestoreIndexFile(db_.path(), /*keep=*/false, /*cleanup=*/true);
  EXPECT_EQ(testing::ReadFileBytes(db_.File("items.idx")), saved);
  EXPECT_FALSE(testing::PathExists(db_.File("items.ibk")));
  // The restored tree knows only the first record.
  EXPECT_FALSE(c.FindKey({I32(2)}));
  EXPECT_TRUE(c.FindKey({I32(1)}));
}

TEST_F(DataTableTest, RenameAndDeleteMoveAllThreeFiles) {
  db_.Create("items", ItemsDefinition()).Close();
  // A table object made without a cursor, after the last cursor closed, renames the index and blob
  // files along with the data file.
  TDataTable table(db_.directory(), "items");
  table.RenameFiles(db_.path(), "stock.dat", /*as_backup=*/false);
  for (const char* name : {"stock.dat", "stock.idx", "stock.blb"})
    EXPECT_TRUE(testing::PathExists(db_.File(name))) << name;
  EXPECT_FALSE(testing::PathExists(db_.File("items.dat")));
  TDataCursor stock(db_.directory(), "stock");
  stock.Open();
  stock.Close();
  // Deleting the renamed table removes all three files, leaving the directory empty.
  stock.DeleteTable();
  EXPECT_TRUE(testing::DirectorySnapshot(db_.path()).empty());
}

TEST_F(DataTableTest, CopiedTableOpensInTheOtherDirectory) {
  db_.Create("items", ItemsDefinition());
  InsertItem(db_.Open("items"), 3, "three", "note");
  EXPECT_EQ(CodeOf([&] { db_.directory().CopyTable("items", db_.directory(), "copy"); }),
            QUIRAM_OSEACCES);  // the table is in use
  // A second session on the same path has no cursor on the table, so copying through it succeeds.
  CursorSession closed(db_.path());
  CursorSession target;
  closed.directory().CopyTable("items", target.directory(), "copy");
  TDataCursor& copy = target.Open("copy");
  EXPECT_EQ(Ids(copy), std::vector<int32_t>{3});
  ASSERT_TRUE(copy.First());
  const std::vector<uint8_t> note = copy.ReadBlobValue(copy.FieldNumber("Notes"));
  EXPECT_EQ(std::string(note.begin(), note.end()), "note");
}

TEST_F(DataTableTest, EmptyTableRemovesEveryRecordKeepingTheDefinitions) {
  TDataCursor& c = db_.Create("items", ItemsDefinition(), /*exclusive=*/true);
  for (int id = 1; id <= 40; ++id) InsertItem(c, id, "n", std::string(300, 'z'));
  // Emptying is done on an exclusive table; the check at the end shows a shared one is refused.
  c.EmptyTable();
  EXPECT_EQ(c.RecordCount(), 0u);
  EXPECT_FALSE(c.First());
  c.Close();
  TDataCursor& again = db_.Open("items");
  EXPECT_EQ(again.RecordCount(), 0u);
  EXPECT_EQ(again.SecondaryIndexCount(), 1);
  InsertItem(again, 7, "seven", "note");
  // Numbering restarts, so the first record after emptying is number 1.
  EXPECT_EQ(again.RecordNumber(), 1u);
  EXPECT_EQ(Ids(again), std::vector<int32_t>{7});
  again.SetIndex(again.IndexSlot("ByName"));
  EXPECT_EQ(Ids(again), std::vector<int32_t>{7});
  // Emptying needs the table for exclusive use.
  EXPECT_EQ(CodeOf([&] { again.EmptyTable(); }), QUIRAM_NEEDEXCLACCESS);
}

TEST_F(DataTableTest, TableLockKeepsChangesUntilItIsReleased) {
  TDataCursor& c = db_.Create("items", ItemsDefinition());
  InsertItem(c, 1, "one");
  const auto before = testing::DirectorySnapshot(db_.path());
  // Under the table lock, the inserts and the edit below stay in memory, and the snapshot must
  // match the one taken before.
  c.LockTable();
  for (int id = 2; id <= 6; ++id) InsertItem(c, id, "n", "note");
  ASSERT_TRUE(c.FindKey({I32(1)}));
  c.Edit();
  Set(c, "Name", Text("uno"));
  c.Post();
  EXPECT_EQ(testing::DirectorySnapshot(db_.path()), before);

  // Another session cannot lock a record meanwhile. With strict change
  // detection it sees the changes as soon as they are written.
  CursorSession other(db_.path());
  other.session().SetStrictChangeDetection(true);
  // One retry with a short wait makes the failing Edit below return quickly.
  other.session().SetLockRetryCount(1);
  other.session().SetLockWaitTime(1);
  TDataCursor& theirs = other.Open("items");
  ASSERT_TRUE(theirs.First());
  EXPECT_EQ(CodeOf([&] { theirs.Edit(); }), QUIRAM_RECLOCKFAILED);

  // Unlocking writes the held changes, so the files now differ and the other session sees all six
  // records and "uno".
  c.UnlockTable();
  EXPECT_NE(testing::DirectorySnapshot(db_.path()), before);
  EXPECT_EQ(Ids(theirs), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
  ASSERT_TRUE(theirs.First());
  EXPECT_EQ(GetText(theirs, "Name"), "uno");
  // Once the lock is gone, the other session can lock and change a record.
  theirs.Edit();
  Set(theirs, "Name", Text("eins"));
  theirs.Post();
}

TEST_F(DataTableTest, ReadOnlyFilesMakeAReadOnlyTableWithoutLockSlot) {
  {
    TDataCursor& c = db_.Create("items", ItemsDefinition());
    InsertItem(c, 1, "one", "note");
    c.Close();
  }
  for (const char* name : {"items.dat", "items.idx", "items.blb"})
    ASSERT_EQ(::chmod(db_.File(name).c_str(), 0444), 0);
  const auto before = testing::DirectorySnapshot(db_.path());
  TDataCursor& c = db_.Open("items");
  EXPECT_TRUE(c.ReadOnly());
  EXPECT_TRUE(c.ReadOnlyMedia());
  EXPECT_EQ(c.Table()->TableLocks(), nullptr);
  ASSERT_TRUE(c.First());
  EXPECT_EQ(GetText(c, "Name"), "one");
  const std::vector<uint8_t> note = c.ReadBlobValue(c.FieldNumber("Notes"));
  EXPECT_EQ(std::string(note.begin(), note.end()), "note");
  EXPECT_EQ(CodeOf([&] { c.Append(); }), QUIRAM_OSEACCES);
  EXPECT_EQ(CodeOf([&] { c.Edit(); }), QUIRAM_OSEACCES);
  c.Close();
  // An unchanged snapshot shows that the read-only open and close wrote nothing to the directory.
  EXPECT_EQ(testing::DirectorySnapshot(db_.path()), before);
  for (const char* name : {"items.dat", "items.idx", "items.blb"})
    ::chmod(db_.File(name).c_str(), 0644);
}

}  // namespace
}  // namespace quiram
