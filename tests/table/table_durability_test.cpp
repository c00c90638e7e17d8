// What a session that asks for durability (ForceBufferFlush) is promised: a
// change, a write batch or a commit is on the disk when the call returns, so
// that a power cut right after it, with every write that was not synced
// lost, loses none of it; and a table's files that were created or removed
// keep or lose their names whole. A session that does not ask may lose all
// of it to the same cut, which shows that the disk's model tells them apart.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <string>

#include "engine/directory.h"
#include "engine/session.h"
#include "maintenance/verify_repair.h"
#include "table/cursor.h"
#include "table/write_batch.h"
#include "tests/testing/cursor_fixture.h"
#include "tests/testing/every_row.h"
#include "tests/testing/power_cut.h"
#include "tests/testing/temp_dir.h"

namespace quiram::testing {
namespace {

constexpr const char* kTable = "t";
// For CutAt: only the loss is chosen; the power goes at CutNow.
constexpr int64_t kNoCut = std::numeric_limits<int64_t>::max();

std::string Memo(int id, size_t length) {
  std::string memo(length, '\0');
  for (size_t i = 0; i < length; ++i)
    memo[i] = static_cast<char>('a' + (i * 7 + static_cast<size_t>(id)) % 26);
  return memo;
}

TTableDefinition TableDefinition() {
  TTableDefinition def = Definition({IntField("ID"), TextField("Name", 20), MemoField("Memo")});
  def.Indexes = {Index("", {"ID"}, /*primary=*/true), Index("ByName", {"Name"})};
  def.BlobBlockSize = 64;
  def.IndexPageSize = 1024;
  return def;
}

void Write(TDataCursor& c, int id, const std::string& name, size_t memo_length) {
  Set(c, "Name", Text(name));
  const std::string memo = Memo(id, memo_length);
  c.WriteBlobValue(c.FieldNumber("Memo"), memo.data(), memo.size());
  c.Post();
}

void Insert(TDataCursor& c, int id, size_t memo_length) {
  c.Append();
  Set(c, "ID", I32(id));
  Write(c, id, "name " + std::to_string(id), memo_length);
}

void CreateTable(const std::string& dir) {
  CursorSession db(dir);
  TDataCursor& c = db.Create(kTable, TableDefinition());
  for (int id = 1; id <= 8; ++id) Insert(c, id, static_cast<size_t>(id * 30));
  c.Close();
}

void Find(TDataCursor& c, int id) {
  c.SetIndex(0);
  ASSERT_TRUE(c.FindKey({I32(id)})) << "record " << id;
}

struct Change {
  const char* name;
  std::function<void(CursorSession& db, TDataCursor& c)> run;
};

void PrintTo(const Change& change, std::ostream* out) {
  *out << change.name;
}

const Change kChanges[] = {
    {"InsertOverSeveralBlocks", [](CursorSession&, TDataCursor& c) { Insert(c, 9, 500); }},
    {"UpdateThatGrowsItsValue",
     [](CursorSession&, TDataCursor& c) {
       Find(c, 2);
       c.Edit();
       Write(c, 2, "renamed 2", 900);
     }},
    {"Delete",
     [](CursorSession&, TDataCursor& c) {
       Find(c, 5);
       c.Delete();
     }},
    {"WriteBatch",
     [](CursorSession&, TDataCursor& c) {
       TWriteBatch batch(c, true);
       for (int id = 20; id < 60; ++id) {
         batch.Begin();
         Insert(c, id, static_cast<size_t>(id * 3));
       }
       batch.End();
     }},
    {"Transaction",
     [](CursorSession& db, TDataCursor& c) {
       db.directory().StartTransaction({kTable});
       Insert(c, 9, 300);
       Find(c, 3);
       c.Edit();
       Write(c, 3, "renamed 3", 400);
       Find(c, 6);
       c.Delete();
       db.directory().Commit({.end_transaction = true});
     }},
};

// Runs the change on the table in `dir` in a session that asks for
// durability or not; with `cut`, the power goes as soon as it returns,
// before anything is closed.
void RunChange(const std::string& dir, const Change& change, bool durable, PowerCut* cut) {
  try {
    CursorSession db(dir);
    db.session().SetForceBufferFlush(durable);
    TDataCursor& c = db.Open(kTable);
    change.run(db, c);
    if (cut != nullptr) cut->CutNow();
  } catch (const std::exception&) {
    // Only what the cut refused after the change: closing writes nothing
    // of a shared table, and a failure of the change itself shows below.
    EXPECT_TRUE(cut != nullptr && cut->PowerLost());
  }
}

class TableDurabilityTest : public ::testing::TestWithParam<Change> {};

TEST_P(TableDurabilityTest, ADurableChangeSurvivesAPowerCutRightAfterItReturns) {
  TempDir original;
  CreateTable(original.path());
  const std::string before = TableContent(original.path(), kTable);
  // What the table holds after the change, with the power on.
  TempDir reference;
  CopyDirectoryFiles(original.path(), reference.path());
  RunChange(reference.path(), GetParam(), true, nullptr);
  const std::string after = TableContent(reference.path(), kTable);
  ASSERT_NE(after, before);

  for (const bool durable : {true, false}) {
    SCOPED_TRACE(durable ? "durable" : "not durable");
    TempDir dir;
    CopyDirectoryFiles(original.path(), dir.path());
    PowerCut cut(dir.path());
    cut.CutAt(kNoCut, PowerLoss::kDropUnsynced);
    RunChange(dir.path(), GetParam(), durable, &cut);
    ASSERT_TRUE(cut.PowerLost());
    cut.Restore();
    // Without a sync nothing written since the copy is on the disk.
    EXPECT_EQ(TableContent(dir.path(), kTable), durable ? after : before);
    CursorSession db(dir.path());
    TDataCursor c(db.directory(), kTable, /*exclusive=*/true);
    EXPECT_TRUE(VerifyRepairTable(c, {.verify_only = true}));
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, TableDurabilityTest, ::testing::ValuesIn(kChanges),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Names ------------------------------------------------------------------------------

struct NameChange {
  const char* name;
  // Prepares the table in the directory before the power-cut layer watches.
  std::function<void(const std::string& dir)> prepare;
  std::function<void(CursorSession& db)> run;
  // Whether the table's data and index files exist after the change.
  bool files_after;
};

void PrintTo(const NameChange& change, std::ostream* out) {
  *out << change.name;
}

const NameChange kNameChanges[] = {
    {"CreateTable", [](const std::string&) {},
     [](CursorSession& db) {
       TDataCursor c(db.directory(), kTable);
       c.CreateTable(TableDefinition());
     },
     true},
    {"DeleteTable", CreateTable,
     [](CursorSession& db) {
       TDataCursor c(db.directory(), kTable);
       c.DeleteTable();
     },
     false},
    {"IndexFileMadeAnew",
     [](const std::string& dir) {
       CreateTable(dir);
       std::filesystem::remove(dir + "/" + kTable + ".idx");
     },
     [](CursorSession& db) { db.Open(kTable); }, true},
};

class TableNamesDurabilityTest : public ::testing::TestWithParam<NameChange> {};

// A name change the directory did not sync is undone by the cut, whether
// the files' bytes are lost too or not: a durable session syncs the files,
// then the directory, so its new names stay, naming whole files, and its
// removed ones stay gone.
TEST_P(TableNamesDurabilityTest, ADurableSessionSyncsTheDirectoryWhenTheTableFilesNamesChange) {
  const NameChange& change = GetParam();
  for (const PowerLoss loss : {PowerLoss::kDropUnsynced, PowerLoss::kUndoNames}) {
    for (const bool durable : {true, false}) {
      SCOPED_TRACE(std::string(PowerLossName(loss)) + (durable ? ", durable" : ", not durable"));
      TempDir dir;
      change.prepare(dir.path());
      const std::string index_file = dir.path() + "/" + kTable + ".idx";
      const bool index_before = PathExists(index_file);
      PowerCut cut(dir.path());
      cut.CutAt(kNoCut, loss);
      try {
        CursorSession db(dir.path());
        db.session().SetForceBufferFlush(durable);
        change.run(db);
        cut.CutNow();
      } catch (const std::exception&) {
        EXPECT_TRUE(cut.PowerLost());
      }
      ASSERT_TRUE(cut.PowerLost());
      cut.Restore();
      EXPECT_EQ(PathExists(index_file), durable ? change.files_after : index_before);
      if (durable && change.files_after) {
        EXPECT_TRUE(PathExists(dir.path() + "/" + kTable + ".dat"));
        ExpectEveryRowReads(dir.path(), kTable);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Names, TableNamesDurabilityTest, ::testing::ValuesIn(kNameChanges),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quiram::testing
