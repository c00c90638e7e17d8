// What an upgrade returns: the version it found, whether it converted, the
// records, BLOB blocks and backups, what the final repair mended, and an
// unfinished earlier upgrade undone; each checked against the table itself.
#include "maintenance/upgrade_result.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "engine/session.h"
#include "maintenance/table_upgrade.h"
#include "table/cursor.h"
#include "tests/testing/cursor_fixture.h"
#include "tests/testing/temp_dir.h"
#include "tools/old_tables/old_table_writer.h"

namespace quiram::testing {
namespace {

OldTable People(uint8_t version, int records) {
  OldTable t;
  t.version = version;
  t.blob_block_size = 100;
  t.fields = {OldField{"ID", 6}, OldField{"Name", 1, 0, 20}, OldField{"Notes", 3, 22}};
  for (int i = 1; i <= records; ++i)
    t.records.push_back({{OldI32(i), OldText("p" + std::to_string(i)), std::string(250, 'a')},
                         /*deleted=*/i == 2});
  t.indexes = {OldIndex{"", {1}, /*unique=*/true}};
  return t;
}

class UpgradeResultTest : public ::testing::Test {
 protected:
  UpgradeResultTest() { db.session().SetPrivateDirectory(db.path()); }

  TUpgradeResult Upgrade(const std::string& table) {
    log.clear();
    TDataCursor cursor(db.directory(), table, /*exclusive=*/true);
    cursor.SetLogCallback([this](void*, const std::string& m) { log.push_back(m); }, nullptr);
    return UpgradeTable(cursor);
  }

  // The lines the final repair logged between its opening and closing ones.
  std::vector<std::string> RepairLines(const std::string& table) const {
    const auto opening = std::find_if(log.begin(), log.end(), [&](const std::string& l) {
      return l.rfind("Repair of table " + table + " started at ", 0) == 0;
    });
    const auto closing = std::find_if(log.begin(), log.end(), [&](const std::string& l) {
      return l.rfind("Repair of table " + table + " completed at ", 0) == 0;
    });
    if (opening == log.end() || closing == log.end()) return {"no repair logged"};
    return {opening + 1, closing};
  }

  uint32_t RecordCount(const std::string& table) {
    TDataCursor& cursor = db.Open(table);
    const uint32_t count = cursor.RecordCount();
    cursor.Close();
    return count;
  }

  CursorSession db;
  std::vector<std::string> log;
};

TEST_F(UpgradeResultTest, AConversionAndThenATableAlreadyCurrent) {
  const OldTableLayout layout = WriteOldTable(db.File("people"), People(2, 5));
  const TUpgradeResult first = Upgrade("people");
  EXPECT_EQ(first.from_version, 2);
  EXPECT_TRUE(first.converted);
  EXPECT_FALSE(first.undid_unfinished);
  EXPECT_EQ(first.records, 4);
  EXPECT_EQ(first.blob_blocks, layout.blob_blocks);
  EXPECT_EQ(first.repair_findings, RepairLines("people"));
  EXPECT_EQ(first.backups, (std::vector<std::string>{db.File("people.dup"), db.File("people.iup"),
                                                     db.File("people.bup")}));
  for (const std::string& backup : first.backups) EXPECT_TRUE(PathExists(backup)) << backup;
  EXPECT_EQ(RecordCount("people"), 4u);

  const TUpgradeResult again = Upgrade("people");
  EXPECT_EQ(again.from_version, 6);
  EXPECT_FALSE(again.converted);
  EXPECT_EQ(again.records, 4);
  EXPECT_EQ(again.blob_blocks, 0u);
  EXPECT_TRUE(again.backups.empty());
}

TEST_F(UpgradeResultTest, OnlyTheFilesTheTableHadAreBackedUp) {
  OldTable t = People(4, 3);
  t.fields.pop_back();
  for (OldRecord& r : t.records) r.values.pop_back();
  t.write_index_file = false;
  WriteOldTable(db.File("plain"), t);
  const TUpgradeResult result = Upgrade("plain");
  EXPECT_TRUE(result.converted);
  EXPECT_EQ(result.blob_blocks, 0u);
  EXPECT_EQ(result.backups, std::vector<std::string>{db.File("plain.dup")});
}

TEST_F(UpgradeResultTest, WhatTheFinalRepairMendedIsReturned) {
  // Two records with the same key of the unique primary index: the rebuild
  // keeps one of them.
  OldTable t = People(3, 3);
  t.records[2].values[0] = OldI32(1);
  WriteOldTable(db.File("twice"), t);
  const TUpgradeResult result = Upgrade("twice");
  EXPECT_TRUE(result.converted);
  EXPECT_EQ(result.repair_findings, RepairLines("twice"));
  // The same table without the duplicate: one finding fewer at least.
  WriteOldTable(db.File("once"), People(3, 3));
  EXPECT_GT(result.repair_findings.size(), Upgrade("once").repair_findings.size());
  EXPECT_EQ(result.records, 1);
  EXPECT_EQ(RecordCount("twice"), 1u);
}

TEST_F(UpgradeResultTest, WhatTheFinalRepairRemovedIsSavedAndCounted) {
  // The third record takes the first one's key: the rebuild drops it, after
  // saving its slot and the blocks of its notes, under a header line that
  // names the upgrade.
  OldTable t = People(3, 3);
  for (OldRecord& r : t.records) r.deleted = false;
  t.records[2].values[0] = OldI32(1);
  WriteOldTable(db.File("twice"), t);
  const TUpgradeResult result = Upgrade("twice");
  EXPECT_EQ(result.records, 2);
  EXPECT_EQ(result.lost_file, db.File("twice.lost"));
  EXPECT_EQ(result.lost_items, 1u + 3u);  // 250 bytes in blocks of 86
  std::istringstream lost(ReadFileBytes(db.File("twice.lost")));
  std::vector<std::string> lines;
  for (std::string line; std::getline(lost, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 1u + result.lost_items);
  EXPECT_NE(lines[0].find("\"operation\": \"upgrade\""), std::string::npos) << lines[0];
  for (size_t i = 1; i < lines.size(); ++i)
    EXPECT_NE(lines[i].find("\"slot\": 3,"), std::string::npos) << lines[i];
}

TEST_F(UpgradeResultTest, AnUnfinishedUpgradeUndoneIsSaid) {
  // What an upgrade cut off after its data swap leaves behind.
  WriteOldTable(db.File("people"), People(1, 3));
  std::filesystem::rename(db.File("people.dat"), db.File("people.dup"));
  WriteFileBytes(db.File("people.dat"), std::string(600, '\x06'));
  WriteFileBytes(db.File("people.uip"), "table upgrade in progress\n.dat swap\n");
  const TUpgradeResult result = Upgrade("people");
  EXPECT_TRUE(result.undid_unfinished);
  EXPECT_EQ(result.from_version, 1);
  EXPECT_TRUE(result.converted);
  EXPECT_EQ(result.records, 2);
}

}  // namespace
}  // namespace quiram::testing
