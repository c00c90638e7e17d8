// The reader of old tables: what it reports of a table of each earlier
// version, that its space estimate covers what the upgrade then writes, and
// that damaged headers are engine errors.
#include "maintenance/old_table_facts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/error_codes.h"
#include "engine/session.h"
#include "maintenance/table_upgrade.h"
#include "maintenance/upgrade_result.h"
#include "storage/data_file_format.h"
#include "support/platform_file.h"
#include "table/cursor.h"
#include "tests/testing/cursor_fixture.h"
#include "tests/testing/error_code.h"
#include "tests/testing/temp_dir.h"
#include "tools/old_tables/old_table_writer.h"

namespace quiram::testing {
namespace {

const ErrorContext kWhere{.table = "shop"};

// Every kind of slot that changes width in the upgrade: an auto-increment,
// a BCD value, a BLOB reference; two indexes; one deleted record.
OldTable Shop(uint8_t version, const std::string& password) {
  OldTable t;
  t.version = version;
  t.password = password;
  t.description = "the shop's goods";
  t.blob_block_size = 100;
  t.language_id = 0x0409;
  t.user_major = 3;
  t.user_minor = 7;
  t.default_primary = false;
  t.fields = {OldField{"ID", kFieldTypeInteger, kSubTypeAutoInc}, OldField{"Name", 1, 0, 20},
              OldField{"Price", kFieldTypeBCD, 0, 0, 2}, OldField{"Notes", kFieldTypeBlob, 22}};
  for (int i = 1; i <= 40; ++i) {
    // Versions before 3.00 store BCD values as digit integers.
    const OldValue price = version < 5 ? OldValue(OldBcd(i * 1000 + 2)) : std::nullopt;
    t.records.push_back({{OldI32(i), OldText("item " + std::to_string(i)), price,
                          std::string(150 + i, static_cast<char>('a' + i % 26))},
                         /*deleted=*/i == 7});
  }
  t.indexes = {OldIndex{"", {1}, /*unique=*/true}, OldIndex{"ByName", {2, 1}, false, true, true}};
  return t;
}

uint64_t FileSize(const std::string& path) {
  const platform::PathInfo info = platform::StatPath(path);
  return info.exists ? static_cast<uint64_t>(info.size) : 0;
}

struct VersionCase {
  uint8_t version;
  const char* password;
};

class OldTableFactsTest : public ::testing::TestWithParam<VersionCase> {
 protected:
  CursorSession db;
};

TEST_P(OldTableFactsTest, ReportsWhatTheFilesSayAndTheSpaceTheUpgradeTakes) {
  const VersionCase c = GetParam();
  const OldTable t = Shop(c.version, c.password);
  const OldTableLayout layout = WriteOldTable(db.File("shop"), t);

  const TOldTableFacts facts =
      ReadOldTableFacts(db.File("shop.dat"), {.indexes = true, .count_active = true}, kWhere);
  EXPECT_EQ(facts.version, c.version);
  EXPECT_TRUE(facts.Earlier());
  const TOldDataHeader& h = facts.header;
  EXPECT_EQ(h.Encrypted(), !t.password.empty());
  EXPECT_EQ(h.Password(), t.password);
  EXPECT_EQ(h.Description(), t.description);
  EXPECT_EQ(h.RecordSize(), layout.record_size);
  EXPECT_EQ(h.FieldCount(), 4);
  EXPECT_EQ(h.BlobFieldCount(), 1);
  EXPECT_EQ(h.BlobBlockSize(), 100u);
  EXPECT_EQ(h.LocaleID(), 0x0409u);
  EXPECT_EQ(h.UserMajorVersion(), 3);
  EXPECT_EQ(h.UserMinorVersion(), 7);
  EXPECT_EQ(h.HasLastBlobStamp(), c.version >= 4);
  if (h.HasLastBlobStamp()) {
    EXPECT_EQ(h.LastBlobStamp(), static_cast<int32_t>(layout.last_blob_stamp));
  }

  ASSERT_EQ(facts.fields.size(), t.fields.size());
  for (size_t i = 0; i < t.fields.size(); ++i) {
    SCOPED_TRACE(t.fields[i].name);
    EXPECT_EQ(facts.fields[i].Name(), t.fields[i].name);
    EXPECT_EQ(facts.fields[i].Type(), t.fields[i].type);
    EXPECT_EQ(facts.fields[i].RecordOffset(), layout.field_offsets[i]);
  }
  EXPECT_EQ(facts.RecordsOffset(), layout.records_offset);
  EXPECT_EQ(facts.slots, 40u);
  EXPECT_EQ(facts.active, 39);

  EXPECT_TRUE(facts.has_index_file);
  ASSERT_EQ(facts.indexes.size(), 2u);
  EXPECT_NE(facts.indexes[0].unique, 0);
  EXPECT_EQ(facts.indexes[0].field_count, 1);
  EXPECT_EQ(facts.indexes[1].name, "ByName");
  EXPECT_EQ(facts.indexes[1].field_count, 2);
  EXPECT_EQ(facts.indexes[1].fields[0], 2);
  EXPECT_EQ(facts.indexes[1].fields[1], 1);
  EXPECT_NE(facts.indexes[1].descending, 0);
  EXPECT_NE(facts.indexes[1].case_insensitive, 0);
  EXPECT_EQ(facts.default_primary, false);

  // The estimate covers the three files the upgrade writes.
  if (!t.password.empty()) db.session().AddPassword(t.password);
  db.session().SetPrivateDirectory(db.path());
  TDataCursor cursor(db.directory(), "shop", /*exclusive=*/true);
  const TUpgradeResult result = UpgradeTable(cursor);
  ASSERT_TRUE(result.converted);
  const uint64_t written =
      FileSize(db.File("shop.dat")) + FileSize(db.File("shop.idx")) + FileSize(db.File("shop.blb"));
  EXPECT_GE(facts.space_needed, written);
  EXPECT_LT(facts.space_needed, 4 * written);

  // Of a current table the reader gives the version and the record count.
  const TOldTableFacts current = ReadOldTableFacts(db.File("shop.dat"), {}, kWhere);
  EXPECT_EQ(current.version, kCurrentTableVersion);
  EXPECT_FALSE(current.Earlier());
  EXPECT_EQ(current.current_record_count, 39);
  EXPECT_EQ(current.space_needed, 0u);
}

INSTANTIATE_TEST_SUITE_P(EveryEarlierVersion, OldTableFactsTest,
                         ::testing::Values(VersionCase{0, ""}, VersionCase{1, "pw1"},
                                           VersionCase{2, ""}, VersionCase{3, "secret"},
                                           VersionCase{4, ""}, VersionCase{5, "pw5"}),
                         [](const auto& info) {
                           return "Version" + std::to_string(info.param.version);
                         });

TEST(OldTableFactsSpaceTest, BcdValuesBeforeVersion300AreCountedAtTheirNewWidth) {
  // Records of four BCD values and little else: the 8-byte values of 2.00
  // become 34-byte ones, and the data file outgrows every other margin.
  CursorSession db;
  OldTable t;
  t.version = 4;
  t.fields = {OldField{"ID", kFieldTypeInteger}};
  for (const char* name : {"A", "B", "C", "D"})
    t.fields.push_back(OldField{name, kFieldTypeBCD, 0, 0, 2});
  for (int i = 1; i <= 2000; ++i)
    t.records.push_back({{OldI32(i), OldBcd(i * 10 + 2), OldBcd(2), OldBcd(i), OldBcd(71)}});
  t.indexes = {OldIndex{"", {1}, /*unique=*/true}};
  WriteOldTable(db.File("sums"), t);
  const uint64_t needed = ReadOldTableFacts(db.File("sums.dat"), {}, kWhere).space_needed;

  db.session().SetPrivateDirectory(db.path());
  TDataCursor cursor(db.directory(), "sums", /*exclusive=*/true);
  ASSERT_TRUE(UpgradeTable(cursor).converted);
  EXPECT_GE(needed, FileSize(db.File("sums.dat")) + FileSize(db.File("sums.idx")));
}

// Damage the reader meets: each an engine error, never a crash or a guess.
struct DamageCase {
  const char* name;
  size_t at;          // byte of the data file to patch (npos: cut the file)
  std::string bytes;  // written there; the cut length for npos
  TOldTableFactsOptions options;
  uint16_t code;
};

class OldTableFactsDamageTest : public ::testing::TestWithParam<DamageCase> {
 protected:
  CursorSession db;
};

TEST_P(OldTableFactsDamageTest, IsAnEngineError) {
  const DamageCase c = GetParam();
  WriteOldTable(db.File("shop"), Shop(3, ""));
  std::string bytes = ReadFileBytes(db.File("shop.dat"));
  if (c.at == std::string::npos)
    bytes.resize(std::stoul(c.bytes));
  else
    bytes.replace(c.at, c.bytes.size(), c.bytes);
  WriteFileBytes(db.File("shop.dat"), bytes);
  EXPECT_EQ(CodeOf([&] { ReadOldTableFacts(db.File("shop.dat"), c.options, kWhere); }), c.code);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OldTableFactsDamageTest,
    ::testing::Values(
        DamageCase{"HeaderCut", std::string::npos, "100", {}, QUIRAM_READERR},
        DamageCase{"NoFields", 23, std::string("\0\0", 2), {}, QUIRAM_HEADERCORRUPT},
        DamageCase{"TooManyFields", 23, std::string("\x01\x08", 2), {}, QUIRAM_HEADERCORRUPT},
        DamageCase{"DefinitionsCut", std::string::npos, "1000", {}, QUIRAM_READERR},
        // The header alone is still read.
        DamageCase{
            "DefinitionsCutHeaderOnly", std::string::npos, "1000", {.definitions = false}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OldTableFactsFilesTest, MissingFilesAndShortSlotsAndAnIndexCountAbove30) {
  CursorSession db;
  EXPECT_EQ(CodeOf([&] { ReadOldTableFacts(db.File("none.dat"), {}, kWhere); }), QUIRAM_OSENOENT);

  const OldTableLayout layout = WriteOldTable(db.File("shop"), Shop(1, ""));
  // Slots announced beyond the end of the file: the count is unknown.
  std::string data = ReadFileBytes(db.File("shop.dat"));
  data.resize(layout.records_offset + 3 * layout.record_size + 1);
  WriteFileBytes(db.File("shop.dat"), data);
  EXPECT_EQ(ReadOldTableFacts(db.File("shop.dat"), {.count_active = true}, kWhere).active, -1);

  std::string index = ReadFileBytes(db.File("shop.idx"));
  index[13] = 31;  // the index count
  WriteFileBytes(db.File("shop.idx"), index);
  EXPECT_EQ(CodeOf([&] { ReadOldTableFacts(db.File("shop.dat"), {.indexes = true}, kWhere); }),
            QUIRAM_HEADERCORRUPT);
  // Without the index file the table simply has none.
  platform::RemoveFile(db.File("shop.idx"));
  const TOldTableFacts facts = ReadOldTableFacts(db.File("shop.dat"), {.indexes = true}, kWhere);
  EXPECT_FALSE(facts.has_index_file);
  EXPECT_TRUE(facts.indexes.empty());
}

}  // namespace
}  // namespace quiram::testing
