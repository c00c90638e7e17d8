// The table component: table names with directories, the maintenance frame
// (inactive check, the database held for the call only, engine errors
// passing through), creating, opening, emptying and deleting a table, and
// the descending flags of indexes defined through the component, the
// result of the last upgrade, and an upgrade that its own event handlers
// cannot pull the session, engine or database out from under.
#include "components/quiram_table.h"

#include <gtest/gtest.h>

#include "components/quiram_database.h"
#include "components/quiram_engine.h"
#include "components/quiram_session.h"
#include "engine/error_codes.h"
#include "storage/data_file_format.h"
#include "tests/testing/error_code.h"
#include "tests/testing/every_row.h"
#include "tests/testing/temp_dir.h"
#include "tools/old_tables/old_table_writer.h"

namespace quiram {
namespace {

using testing::CodeOf;
using testing::DatabaseErrorOf;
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

// An old 1.08 table with records and BLOB values over several blocks and
// two indexes, encrypted when `password` is given.
testing::OldTable OldPeople(const std::string& password = {}) {
  testing::OldTable old;
  old.version = 3;
  old.password = password;
  old.fields = {testing::OldField{"ID", kFieldTypeInteger},
                testing::OldField{"Name", kFieldTypeString, 0, 20},
                testing::OldField{"Notes", kFieldTypeBlob, kSubTypeMemo}};
  for (int i = 1; i <= 60; ++i)
    old.records.push_back({{testing::OldI32(i), testing::OldText("N" + std::to_string(61 - i)),
                            std::string(700 + i, static_cast<char>('a' + i % 26))}});
  old.indexes = {testing::OldIndex{"", {1}, /*unique=*/true}, testing::OldIndex{"ByName", {2}}};
  return old;
}

// What an upgrade did, without the directory it did it in.
struct UpgradeFacts {
  uint8_t from_version;
  bool converted;
  int64_t records;
  uint64_t blob_blocks;
  std::vector<std::string> repair_findings;
  uint64_t lost_items;
  std::vector<std::string> backups;
  bool operator==(const UpgradeFacts&) const = default;
};

UpgradeFacts FactsOf(const TUpgradeResult& result) {
  UpgradeFacts facts{result.from_version,
                     result.converted,
                     result.records,
                     result.blob_blocks,
                     result.repair_findings,
                     result.lost_items,
                     {}};
  for (const std::string& backup : result.backups)
    facts.backups.push_back(backup.substr(backup.rfind('/') + 1));
  return facts;
}

// Upgrades `old` written to `dir` through a table component whose progress
// handler runs `attempt` on every call and keeps the first text it raised.
UpgradeFacts UpgradeWhileAttempting(const TempDir& dir, const testing::OldTable& old,
                                    const std::function<void(TQUIRAMTable&)>& attempt,
                                    std::vector<std::string>& refusals) {
  testing::WriteOldTable(dir.File("people"), old);
  DefaultSession().SetPrivateDir(dir.path());
  TQUIRAMTable table;
  table.SetDatabaseName(dir.path());
  table.SetTableName("people.dat");
  table.OnUpgradeProgress = [&](TComponent&, const std::string&, uint16_t) {
    if (!attempt) return;
    refusals.push_back(DatabaseErrorOf([&] { attempt(table); }));
  };
  table.UpgradeTable();
  EXPECT_TRUE(table.DatabaseFlags().none());
  return FactsOf(table.LastUpgradeResult());
}

TEST_F(TableComponentTest, NothingAnUpgradeUsesCanBeTakenAwayFromItsProgressHandler) {
  const struct {
    const char* what;
    std::function<void(TQUIRAMTable&)> attempt;
  } cases[] = {
      {"deactivating the session", [](TQUIRAMTable&) { DefaultSession().SetActive(false); }},
      {"deactivating the engine", [](TQUIRAMTable&) { DefaultEngine().SetActive(false); }},
      {"disconnecting the database",
       [](TQUIRAMTable& table) { table.Database()->SetConnected(false); }},
      {"giving the database's last use back",
       [](TQUIRAMTable& table) {
         table.Database()->SetKeepConnection(false);
         DefaultSession().CloseDatabase(table.Database());
       }},
      {"releasing the components", [](TQUIRAMTable&) { FinalizeComponents(); }},
  };
  std::vector<std::string> none;
  const TempDir reference_dir;
  const UpgradeFacts reference = UpgradeWhileAttempting(reference_dir, OldPeople(), {}, none);
  ASSERT_TRUE(reference.converted);
  ASSERT_EQ(reference.records, 60);
  FinalizeComponents();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir dir;
    std::vector<std::string> refusals;
    EXPECT_EQ(UpgradeWhileAttempting(dir, OldPeople(), c.attempt, refusals), reference);
    ASSERT_FALSE(refusals.empty());
    for (const std::string& refusal : refusals)
      EXPECT_EQ(refusal, "Cannot perform this operation on an open database");
    // Everything the upgrade used is still there, and the table is whole.
    EXPECT_TRUE(DefaultSession().Active());
    EXPECT_TRUE(DefaultEngine().Active());
    testing::ExpectEveryRowReads(dir.path(), "people");
    // Once the call has returned, the same requests are granted.
    DefaultEngine().SetActive(false);
    EXPECT_FALSE(DefaultSession().Active());
    FinalizeComponents();
  }
}

TEST_F(TableComponentTest, ThePasswordEventOfAnUpgradeCannotDeactivateItsSession) {
  const TempDir dir;
  testing::WriteOldTable(dir.File("people"), OldPeople("secret"));
  DefaultSession().SetPrivateDir(dir.path());
  std::string refusal;
  DefaultSession().OnPassword = [&](TQUIRAMSession& session, bool& again) {
    refusal = DatabaseErrorOf([&] { session.SetActive(false); });
    session.AddPassword("secret");
    again = true;
  };
  TQUIRAMTable table;
  table.SetDatabaseName(dir.path());
  table.SetTableName("people.dat");
  table.UpgradeTable();
  EXPECT_EQ(refusal, "Cannot perform this operation on an open database");
  EXPECT_EQ(table.LastUpgradeResult().records, 60);
  testing::ExpectEveryRowReads(dir.path(), "people", "secret");

  // Opening the table asks again: the open is a call of the session too.
  DefaultSession().RemoveAllPasswords();
  refusal.clear();
  table.Open();
  EXPECT_EQ(refusal, "Cannot perform this operation on an open database");
  EXPECT_EQ(table.Cursor()->RecordCount(), 60u);
  table.Close();
  DefaultSession().OnPassword = nullptr;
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
