// The table component: table names with directories, the maintenance frame
// (inactive check, the database held for the call only, engine errors
// passing through), creating, opening, emptying and deleting a table, and
// the descending flags of indexes defined through the component, and the
// result of the last upgrade.
#include "components/quiram_table.h"

#include <gtest/gtest.h>

#include "components/quiram_database.h"
#include "components/quiram_engine.h"
#include "components/quiram_session.h"
#include "engine/error_codes.h"
#include "storage/data_file_format.h"
#include "tests/support/error_code.h"
#include "tests/support/old_table_writer.h"
#include "tests/support/temp_dir.h"

namespace quiram {
namespace {

using testing::CodeOf;
using testing::PathExists;
using testing::TempDir;

class TableComponentTest : public ::testing::Test {
 protected:
  void TearDown() override { FinalizeComponents(); }

  // A table "people" (ID, Name, Born) with a primary index and two
  // secondary ones, created through the component.
  void CreatePeople(TQUIRAMTable& table) {
    table.SetDatabaseName(dir_.path());
    table.SetTableName("people.dat");
    table.FieldDefs = {{.Name = "ID", .DataType = kFieldTypeInteger},
                       {.Name = "Name", .DataType = kFieldTypeString, .Size = 20},
                       {.Name = "Born", .DataType = kFieldTypeInteger}};
    table.IndexDefs = {{.Name = "", .Fields = "ID", .Options = ixPrimary},
                       {.Name = "ByNameBorn", .Fields = "Name;Born", .DescFields = "Born"},
                       {.Name = "Newest", .Fields = "Born;ID", .Options = ixDescending}};
    table.CreateTable();
  }

  TempDir dir_;
};

std::string DatabaseErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EDatabaseError& e) {
    return e.what();
  }
  return {};
}

TEST_F(TableComponentTest, ATableNameWithADirectorySetsTheDatabaseName) {
  struct Case {
    std::string given, database, table;
  };
  const Case cases[] = {
      {"/data/proj/NAME.dat", "/data/proj/", "NAME.dat"},
      {"C:\\Data\\NAME.dat", "C:/Data/", "NAME.dat"},
      {"./NAME.dat", "./", "NAME.dat"},
      {"NAME.dat", "", "NAME.dat"},
      {"C:NAME.dat", "", "C:NAME.dat"},  // a colon is an ordinary character
  };
  for (const Case& c : cases) {
    TQUIRAMTable table;
    table.SetTableName(c.given);
    EXPECT_EQ(table.DatabaseName(), c.database) << c.given;
    EXPECT_EQ(table.TableName(), c.table) << c.given;
  }
}

TEST_F(TableComponentTest, CreatedTableOpensWithItsRecordsAndIndexFlags) {
  TQUIRAMTable table;
  CreatePeople(table);
  EXPECT_EQ(table.Database(), nullptr);  // held only during the call
  EXPECT_TRUE(PathExists(dir_.File("people.dat")));
  EXPECT_EQ(CodeOf([&] { table.CreateTable(); }), QUIRAM_TABLEEXISTS);

  table.Open();
  TDataCursor& cursor = *table.Cursor();
  EXPECT_TRUE(table.DatabaseFlags().test(kDatabaseFlagOpen));
  const int by_name = cursor.IndexSlot("ByNameBorn");
  const int newest = cursor.IndexSlot("Newest");
  ASSERT_GT(by_name, 0);
  ASSERT_GT(newest, 0);
  // Named descending fields flag only those fields; a descending index
  // without named fields flags them all.
  EXPECT_EQ(cursor.IndexInfo(by_name).DescendingFields, (std::vector<bool>{false, true}));
  EXPECT_EQ(cursor.IndexInfo(newest).DescendingFields, (std::vector<bool>{true, true}));
  EXPECT_TRUE(cursor.IndexInfo(by_name).Descending);
  EXPECT_TRUE(cursor.IndexInfo(newest).Descending);
  EXPECT_FALSE(cursor.IndexInfo(0).Descending);

  EXPECT_EQ(DatabaseErrorOf([&] { table.SetTableName("other.dat"); }),
            "Cannot perform this operation on an open dataset");
  EXPECT_EQ(DatabaseErrorOf([&] { table.UpgradeTable(); }),
            "Cannot perform this operation on an open dataset");
  EXPECT_EQ(DatabaseErrorOf([&] { table.DeleteTable(); }),
            "Cannot perform this operation on an open dataset");
  table.Close();
  EXPECT_TRUE(table.DatabaseFlags().none());
}

TEST_F(TableComponentTest, EmptyAndDeleteWorkOnTheClosedTable) {
  TQUIRAMTable table;
  CreatePeople(table);
  table.SetExclusive(true);
  table.Open();
  for (int32_t id = 1; id <= 3; ++id) {
    table.Cursor()->Append();
    table.Cursor()->SetFieldValue(1, &id, sizeof id);
    table.Cursor()->Post();
  }
  EXPECT_EQ(table.Cursor()->RecordCount(), 3u);
  table.Close();
  table.EmptyTable();
  table.Open();
  EXPECT_EQ(table.Cursor()->RecordCount(), 0u);
  table.Close();

  table.DeleteTable();
  EXPECT_FALSE(PathExists(dir_.File("people.dat")));
  EXPECT_EQ(CodeOf([&] { table.Open(); }), QUIRAM_OSENOENT);
  EXPECT_FALSE(table.Active());
  EXPECT_TRUE(table.DatabaseFlags().none());
}

TEST_F(TableComponentTest, AnOpenNeedsATableName) {
  TQUIRAMTable table;
  table.SetDatabaseName(dir_.path());
  EXPECT_EQ(DatabaseErrorOf([&] { table.Open(); }), "Missing table name");
  EXPECT_FALSE(table.Active());
  EXPECT_TRUE(table.DatabaseFlags().none());
}

TEST_F(TableComponentTest, AFailedMaintenanceCallLeavesNoHoldAndPassesTheEngineErrorOn) {
  TQUIRAMTable table;
  table.SetDatabaseName(dir_.path());
  table.SetTableName("missing.dat");
  EXPECT_EQ(CodeOf([&] { table.DeleteTable(); }), QUIRAM_OSENOENT);
  EXPECT_TRUE(table.DatabaseFlags().none());
  EXPECT_EQ(table.Database(), nullptr);
  // Nothing holds the database: its name may change.
  table.SetDatabaseName("/elsewhere");
  EXPECT_EQ(table.DatabaseName(), "/elsewhere");
}

TEST_F(TableComponentTest, TheLastUpgradeResultIsOfTheLastCallThatReturned) {
  testing::OldTable old;
  old.version = 3;
  old.fields = {testing::OldField{"ID", kFieldTypeInteger}};
  for (int i = 1; i <= 4; ++i) old.records.push_back({{testing::OldI32(i)}});
  old.indexes = {testing::OldIndex{"", {1}, /*unique=*/true}};
  testing::WriteOldTable(dir_.File("old"), old);
  DefaultSession().SetPrivateDir(dir_.path());
  TQUIRAMTable table;
  table.SetDatabaseName(dir_.path());
  table.SetTableName("old.dat");
  EXPECT_EQ(table.LastUpgradeResult().records, -1);
  table.UpgradeTable();
  EXPECT_EQ(table.LastUpgradeResult().from_version, 3);
  EXPECT_TRUE(table.LastUpgradeResult().converted);
  EXPECT_EQ(table.LastUpgradeResult().records, 4);
  table.UpgradeTable();
  EXPECT_FALSE(table.LastUpgradeResult().converted);
  EXPECT_EQ(table.LastUpgradeResult().records, 4);

  // A call that raises leaves no result of an earlier one behind.
  table.SetTableName("missing.dat");
  EXPECT_EQ(CodeOf([&] { table.UpgradeTable(); }), QUIRAM_OSENOENT);
  EXPECT_FALSE(table.LastUpgradeResult().converted);
  EXPECT_EQ(table.LastUpgradeResult().records, -1);
}

TEST_F(TableComponentTest, TheDatabaseNameCannotChangeWhileAReasonHoldsIt) {
  TQUIRAMTable table;
  table.SetDatabaseName(dir_.path());
  table.SetDatabaseFlag(kDatabaseFlagMaintenance, true);
  EXPECT_EQ(DatabaseErrorOf([&] { table.SetDatabaseName("/elsewhere"); }),
            "Cannot perform this operation on an open database");
  // Nor can the database be disconnected under a running maintenance call.
  EXPECT_EQ(DatabaseErrorOf([&] { table.Database()->SetConnected(false); }),
            "Cannot perform this operation on an open database");
  table.SetDatabaseFlag(kDatabaseFlagMaintenance, false);
}

TEST_F(TableComponentTest, DisconnectingTheDatabaseClosesItsOpenTables) {
  TQUIRAMTable table;
  CreatePeople(table);
  table.Open();
  TQUIRAMDatabase* database = table.Database();
  database->SetConnected(false);
  EXPECT_FALSE(table.Active());
  EXPECT_EQ(table.Database(), nullptr);
  EXPECT_TRUE(database->DataSets().empty());
}

}  // namespace
}  // namespace quiram
