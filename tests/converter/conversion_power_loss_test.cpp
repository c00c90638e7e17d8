// A whole conversion (upgrade, stamp, removal of the backups) under a power
// cut at each of its operations, with each way a disk may lose what was not
// synced. When the power is back, a project stamped "2.0" must hold the
// whole table; one that still says "1.01" is converted by the user's next
// try, and then holds the whole table. No record is ever lost.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "components/quiram_engine.h"
#include "components/quiram_session.h"
#include "components/quiram_table.h"
#include "converter/conversion.h"
#include "tests/testing/cursor_fixture.h"
#include "tests/testing/every_row.h"
#include "tests/testing/power_cut.h"
#include "tests/testing/temp_dir.h"
#include "tools/old_tables/old_table_writer.h"

namespace quiram::converter {
namespace {

using testing::PowerCut;
using testing::PowerLoss;
using testing::TempDir;
using testing::WriteFileBytes;

// A version 1.04 table of IDs, names and memos of one to several BLOB
// blocks, with a primary and a secondary index, one record deleted.
testing::OldTable OldSample() {
  testing::OldTable t;
  t.version = 2;
  t.blob_block_size = 128;
  t.fields = {testing::OldField{"ID", 6}, testing::OldField{"Name", 1, 0, 20},
              testing::OldField{"Notes", 3, 22}};
  for (int i = 1; i <= 8; ++i) {
    testing::OldRecord r{
        {testing::OldI32(i), testing::OldText("name " + std::to_string(9 - i)),
         std::string(static_cast<size_t>(60 + 170 * i), static_cast<char>('a' + i))}};
    r.deleted = i == 5;
    t.records.push_back(r);
  }
  t.indexes = {testing::OldIndex{"", {1}, true}, testing::OldIndex{"ByName", {2}}};
  return t;
}

using Rows = std::vector<std::pair<int32_t, std::string>>;

// The active records' IDs and memos, in the order of the old table.
Rows Expected(const testing::OldTable& t) {
  Rows rows;
  for (const testing::OldRecord& r : t.records)
    if (!r.deleted) {
      int32_t id = 0;
      std::memcpy(&id, r.values[0]->data(), sizeof id);
      rows.emplace_back(id, *r.values[2]);
    }
  return rows;
}

// The IDs and memos of the converted table, in primary-index order.
Rows Converted(const std::string& dir) {
  testing::CursorSession db(dir);
  TDataCursor& c = db.Open("NAME");
  Rows rows;
  for (bool more = c.First(); more; more = c.Next()) {
    const std::vector<uint8_t> notes = c.ReadBlobValue(3);
    rows.emplace_back(testing::GetI32(c, "ID"), std::string(notes.begin(), notes.end()));
  }
  return rows;
}

// Writes the project: the old table, its settings file at "1.01" and two
// backups of an earlier rebuild.
void WriteProject(const std::string& dir, const testing::OldTable& old) {
  testing::WriteOldTable(dir + "/NAME", old);
  WriteFileBytes(dir + "/NAME.brx", "[Program]\r\nTableVersion=1.01\r\n");
  WriteFileBytes(dir + "/NAME.ibk", "earlier rebuild");
  WriteFileBytes(dir + "/NAME.dbk", "earlier rebuild");
}

TConvertOutcome ConvertIn(const std::string& dir) {
  TQUIRAMTable table;
  const TConvertOutcome outcome =
      Convert(TProject(dir + "/NAME.brx"), DefaultSession(), {.table = &table}).outcome;
  return outcome;
}

class ConversionPowerLossTest : public ::testing::Test {
 protected:
  void TearDown() override { FinalizeComponents(); }
};

TEST_F(ConversionPowerLossTest, AfterACutAnywhereTheProjectIsAsBeforeOrWhollyConverted) {
  const testing::OldTable old = OldSample();
  const Rows expected = Expected(old);
  int64_t operations = 0;
  {
    TempDir dir;
    WriteProject(dir.path(), old);
    PowerCut count(dir.path());
    ASSERT_EQ(ConvertIn(dir.path()), TConvertOutcome::kConverted);
    FinalizeComponents();
    operations = count.Operations();
    count.Restore();
    ASSERT_EQ(Converted(dir.path()), expected);
  }
  ASSERT_GT(operations, 20);

  const std::vector<testing::PowerCutPoint> points = testing::PowerCutPoints(operations);
  std::cout << "[ power    ] conversion: " << operations << " operations, " << points.size()
            << " cuts\n";
  int stamped_at_cut = 0;
  for (const testing::PowerCutPoint& point : points) {
    SCOPED_TRACE(point.Describe(operations));
    TempDir dir;
    WriteProject(dir.path(), old);
    {
      PowerCut cut(dir.path());
      cut.CutAt(point.operation, point.loss, point.seed);
      try {
        ConvertIn(dir.path());
      } catch (const std::exception&) {
      }
      FinalizeComponents();
      cut.CutNow();
      cut.Restore();
    }
    const PowerCut quick_syncs(dir.path());
    const std::string version = ReadTableVersion(dir.path() + "/NAME.brx");
    if (version == kConvertedVersion) {
      // Stamped: the table must already be whole.
      ++stamped_at_cut;
    } else {
      ASSERT_EQ(version, kConvertibleVersion);
      // Converted now, or found converted by the cut-off run and stamped.
      ASSERT_NO_THROW(EXPECT_NE(ConvertIn(dir.path()), TConvertOutcome::kNotConvertible));
      FinalizeComponents();
      EXPECT_EQ(ReadTableVersion(dir.path() + "/NAME.brx"), kConvertedVersion);
    }
    EXPECT_FALSE(testing::PathExists(dir.path() + "/NAME.uip"));
    EXPECT_EQ(Converted(dir.path()), expected);
    testing::ExpectEveryRowReads(dir.path(), "NAME");
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(stamped_at_cut, 0);
}

}  // namespace
}  // namespace quiram::converter
