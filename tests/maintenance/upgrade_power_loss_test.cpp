// The upgrade of old tables under a power cut at each of its operations
// (every write, truncation, create, rename, remove and sync in the table's
// directory), with each way a disk may lose what was not synced: after the
// power comes back the user upgrades again, and the table must then be the
// one an uninterrupted upgrade gives, every record and value whole, with
// the original files kept as the backups.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <sstream>

#include "engine/session.h"
#include "maintenance/old_table_format.h"
#include "maintenance/table_upgrade.h"
#include "storage/data_file_format.h"
#include "tests/testing/cursor_fixture.h"
#include "tests/testing/every_row.h"
#include "tests/testing/power_cut.h"
#include "tests/testing/temp_dir.h"
#include "tools/old_tables/old_table_writer.h"

namespace quiram::testing {
namespace {

constexpr const char* kPassword = "pw";

// An old table of `version`: an ID, a name and a memo whose values run from
// nothing to many BLOB blocks, one record deleted, a primary and a
// secondary index.
OldTable Sample(uint8_t version, bool encrypted, uint32_t block_size) {
  OldTable t;
  t.version = version;
  t.blob_block_size = block_size;
  if (encrypted) t.password = kPassword;
  t.fields = {OldField{"ID", 6}, OldField{"Name", 1, 0, 12}, OldField{"Notes", 3, 22}};
  const size_t sizes[] = {0, 1, 90, 700, 3000, 40};
  for (int i = 1; i <= 6; ++i) {
    std::string notes(sizes[i - 1], '\0');
    for (size_t k = 0; k < notes.size(); ++k)
      notes[k] = static_cast<char>('a' + (k * 7 + static_cast<size_t>(i)) % 26);
    OldRecord r{{OldI32(7 - i), OldText("n" + std::to_string(i)), notes}};
    r.deleted = i == 4;
    t.records.push_back(r);
  }
  t.indexes = {OldIndex{"", {1}, true}, OldIndex{"ByName", {2}}};
  return t;
}

struct Scenario {
  const char* name;
  uint8_t version;
  bool encrypted = false;
  uint32_t block_size = 512;
};

void PrintTo(const Scenario& s, std::ostream* out) {
  *out << s.name;
}

const Scenario kScenarios[] = {
    {"Version100", kOldVersion100},      {"Version102", kOldVersion102},
    {"Version104", kOldVersion104},      {"Version108", kOldVersion108},
    {"Version200", kOldVersion200},      {"Version300", kOldVersion300},
    {"Encrypted", kOldVersion200, true}, {"BlobsOverManyBlocks", kOldVersion104, false, 64},
};

void Upgrade(const std::string& path) {
  CursorSession db(path);
  db.session().SetPrivateDirectory(path);
  db.session().AddPassword(kPassword);
  TDataCursor cursor(db.directory(), "t", /*exclusive=*/true);
  UpgradeTable(cursor);
}

std::string Content(const std::string& path) {
  return testing::TableContent(path, "t", kPassword);
}

class UpgradePowerLossTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(UpgradePowerLossTest, AfterACutAnywhereTheNextUpgradeGivesTheWholeTable) {
  const Scenario& s = GetParam();
  TempDir originals;
  WriteOldTable(originals.File("t"), Sample(s.version, s.encrypted, s.block_size));

  TempDir reference;
  testing::CopyDirectoryFiles(originals.path(), reference.path());
  int64_t operations = 0;
  {
    PowerCut count(reference.path());
    Upgrade(reference.path());
    operations = count.Operations();
  }
  const std::string expected = Content(reference.path());
  ASSERT_GT(operations, 10);

  const std::vector<PowerCutPoint> points = PowerCutPoints(operations);
  std::cout << "[ power    ] " << s.name << ": " << operations << " operations, " << points.size()
            << " cuts\n";
  for (const PowerCutPoint& point : points) {
    SCOPED_TRACE(point.Describe(operations));
    TempDir dir;
    testing::CopyDirectoryFiles(originals.path(), dir.path());
    {
      PowerCut cut(dir.path());
      cut.CutAt(point.operation, point.loss, point.seed);
      try {
        Upgrade(dir.path());
      } catch (const std::exception&) {
      }
      cut.CutNow();
      cut.Restore();
    }
    const PowerCut quick_syncs(dir.path());
    ASSERT_NO_THROW(Upgrade(dir.path()));
    EXPECT_EQ(Content(dir.path()), expected);
    ExpectEveryRowReads(dir.path(), "t", s.encrypted ? kPassword : "");
    EXPECT_FALSE(PathExists(dir.File("t.uip")));
    // The originals are kept whole as the backups.
    EXPECT_EQ(ReadFileBytes(dir.File("t.dup")), ReadFileBytes(originals.File("t.dat")));
    EXPECT_EQ(ReadFileBytes(dir.File("t.iup")), ReadFileBytes(originals.File("t.idx")));
    EXPECT_EQ(ReadFileBytes(dir.File("t.bup")), ReadFileBytes(originals.File("t.blb")));
    if (::testing::Test::HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Catalogue, UpgradePowerLossTest, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quiram::testing
