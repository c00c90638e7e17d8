// The upgrade driver: version decisions, passwords, the checks that refuse a
// damaged old table before anything is written, the log and progress
// protocol, reserved names, backups, and the marker that makes an upgrade cut
// off at any point undo itself.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "engine/data_engine.h"
#include "engine/error_codes.h"
#include "engine/format_settings.h"
#include "engine/session.h"
#include "maintenance/old_table_format.h"
#include "maintenance/value_text_conversion.h"
#include "maintenance/verify_repair.h"
#include "storage/data_file_format.h"
#include "support/coding.h"
#include "support/platform_file.h"
#include "support/stop_request.h"
#include "tests/maintenance/upgrade_fixture.h"
#include "tests/testing/error_code.h"
#include "tests/testing/every_row.h"
#include "tests/testing/temp_dir.h"

namespace quiram::testing {
namespace {

using TableFiles = std::vector<std::pair<std::string, std::string>>;

OldTable People(uint8_t version) {
  OldTable t;
  t.version = version;
  t.blob_block_size = 100;
  t.fields = {OldField{"ID", 6}, OldField{"Name", 1, 0, 20}, OldField{"Notes", 3, 22}};
  t.records.push_back({{OldI32(1), OldText("Ann"), std::string(250, 'a')}});
  t.records.push_back({{OldI32(2), OldText("Bob"), std::nullopt}});
  t.indexes = {OldIndex{"", {1}, /*unique=*/true}};
  return t;
}

void Patch(const std::string& path, size_t at, const std::string& bytes) {
  std::string s = ReadFileBytes(path);
  s.replace(at, bytes.size(), bytes);
  WriteFileBytes(path, s);
}

using UpgradeDriverTest = UpgradeFixture;

TEST_F(UpgradeDriverTest, CurrentAndNewerTablesAreLeftAsTheyAre) {
  WriteOldTable(db.File("old"), People(kOldVersion300));
  Patch(db.File("old.dat"), 8, std::string(1, '\x06'));
  const TableFiles current = DirectorySnapshot(db.path());
  Upgrade("old");
  EXPECT_EQ(log, std::vector<std::string>{
                     "old is already at the highest table version of 4.00, upgrade aborted"});
  EXPECT_EQ(DirectorySnapshot(db.path()), current);

  log.clear();
  Patch(db.File("old.dat"), 8, std::string(1, '\x07'));
  const TableFiles newer = DirectorySnapshot(db.path());
  Upgrade("old");
  EXPECT_EQ(log, std::vector<std::string>{"old is already at a higher table version then the "
                                          "current engine version, upgrade aborted"});
  EXPECT_EQ(DirectorySnapshot(db.path()), newer);
  EXPECT_TRUE(progress.empty());
}

// The caller's report flags decide what the upgrade and its final repair
// report, whatever callbacks the cursor has.
TEST_F(UpgradeDriverTest, TheReportFlagsGateTheLogAndTheProgress) {
  for (const bool log_wanted : {false, true}) {
    for (const bool progress_wanted : {false, true}) {
      SCOPED_TRACE(std::string("log ") + (log_wanted ? "wanted" : "not wanted") + ", progress " +
                   (progress_wanted ? "wanted" : "not wanted"));
      const std::string table =
          std::string("t") + (log_wanted ? "l" : "") + (progress_wanted ? "p" : "");
      WriteOldTable(db.File(table), People(kOldVersion200));
      TDataCursor cursor(db.directory(), table, /*exclusive=*/true);
      size_t logs = 0;
      size_t reports = 0;
      cursor.SetLogCallback([&](void*, const std::string&) { ++logs; }, nullptr);
      cursor.SetProgressCallback([&](void*, const std::string&, int) { ++reports; }, nullptr);
      const TUpgradeResult r =
          UpgradeTable(cursor, {.log_wanted = log_wanted, .progress_wanted = progress_wanted});
      EXPECT_TRUE(r.converted);
      EXPECT_EQ(logs > 0, log_wanted);
      EXPECT_EQ(reports > 0, progress_wanted);
    }
  }
}

TEST_F(UpgradeDriverTest, AnEncryptedTableWithoutItsPasswordIsRefusedWithNothingWritten) {
  OldTable t = People(kOldVersion104);
  t.password = "Secret";
  WriteOldTable(db.File("locked"), t);
  const TableFiles before = DirectorySnapshot(db.path());
  int requests = 0;
  db.session().SetPasswordCallback([&](TDataSession&) { return ++requests < 2; });
  EXPECT_EQ(CodeOf([&] { Upgrade("locked"); }), QUIRAM_NOTSUFFTABLERIGHTS);
  EXPECT_EQ(requests, 2);
  EXPECT_EQ(DirectorySnapshot(db.path()), before);
}

// Damaged old tables. What no defined table can come out of is refused
// with 8961 before anything is written, the files byte for byte as they
// were and no temporary file left; any other damage is converted, and the
// final repair mends it, says so, and leaves a table that reads in every
// order, with the originals kept as backups.
struct DamageCase {
  const char* name;
  uint8_t version;
  std::function<void(OldTable&)> describe;
  std::function<void(const std::string& base, const OldTableLayout&)> damage;
  // Mended damage: lines the final repair must log among its findings.
  std::vector<std::string> findings = {};
};

class UpgradeDamageTest : public UpgradeFixture, public ::testing::WithParamInterface<DamageCase> {
 protected:
  OldTable WriteDamaged() {
    const DamageCase& c = GetParam();
    OldTable t = People(c.version);
    if (c.describe) c.describe(t);
    const OldTableLayout layout = WriteOldTable(db.File("bad"), t);
    if (c.damage) c.damage(db.File("bad"), layout);
    return t;
  }
};

using UpgradeRefusalTest = UpgradeDamageTest;
using UpgradeMendTest = UpgradeDamageTest;

TEST_P(UpgradeRefusalTest, IsRefusedBeforeAnythingIsWritten) {
  WriteDamaged();
  const TableFiles before = DirectorySnapshot(db.path());
  EXPECT_EQ(CodeOf([&] { Upgrade("bad"); }), QUIRAM_HEADERCORRUPT);
  EXPECT_EQ(DirectorySnapshot(db.path()), before);
}

const std::string kAnnMemoCut =
    "Invalid BLOB offset into BLOB file for physical record # 1, error fixed";

TEST_P(UpgradeMendTest, IsConvertedAndMendedByTheFinalRepair) {
  WriteDamaged();
  const std::string original = ReadFileBytes(db.File("bad.dat"));
  Upgrade("bad");
  ASSERT_TRUE(result.converted);
  for (const std::string& line : GetParam().findings)
    EXPECT_NE(std::find(result.repair_findings.begin(), result.repair_findings.end(), line),
              result.repair_findings.end())
        << line;
  ExpectEveryRowReads(db.path(), "bad");
  EXPECT_EQ(result.backups,
            (std::vector<std::string>{db.File("bad.dup"), db.File("bad.iup"), db.File("bad.bup")}));
  EXPECT_EQ(ReadFileBytes(db.File("bad.dup")), original);
  for (const std::string& backup : result.backups) EXPECT_TRUE(PathExists(backup)) << backup;
  // An emptied reference is saved before the repair gives it up.
  if (GetParam().findings == std::vector<std::string>{kAnnMemoCut}) {
    ASSERT_EQ(result.lost_file, db.File("bad.lost"));
    EXPECT_GE(result.lost_items, 1u);
    const std::string lost = ReadFileBytes(result.lost_file);
    EXPECT_NE(lost.find("\"operation\": \"upgrade\""), std::string::npos) << lost;
    EXPECT_NE(lost.find("\"reason\": \"" + kAnnMemoCut + "\""), std::string::npos) << lost;
  }
}

// Records with memos of two blocks each, beyond the first reads of the
// upgrade's checks.
constexpr int kManyRecords = 6000;
void ManyRecords(OldTable& t) {
  for (int r = 0; r < kManyRecords; ++r)
    t.records.push_back({{OldI32(10 + r), OldText("Many"), std::string(150, 'm')}});
}

std::string U16(uint16_t v) {
  return OldI16(static_cast<int16_t>(v));
}

// The offset of the first record's memo reference in the old data file.
size_t AnnMemo(const OldTableLayout& l) {
  return l.records_offset + l.field_offsets[2] + 1;
}

const std::string kBlockCountMended = "Physical BLOB block count not correct, error fixed";
const std::string kBlobFieldCountMended = "Invalid BLOB field count in table header, error fixed";

INSTANTIATE_TEST_SUITE_P(
    Cases, UpgradeRefusalTest,
    ::testing::Values(DamageCase{"FieldCountAbove1024", kOldVersion104, nullptr,
                                 [](const std::string& b, const OldTableLayout&) {
                                   Patch(b + ".dat", 23, U16(1025));
                                 }},
                      DamageCase{"IndexCountAbove30", kOldVersion200, nullptr,
                                 [](const std::string& b, const OldTableLayout&) {
                                   Patch(b + ".idx", 13, std::string(1, '\x1F'));
                                 }},
                      DamageCase{"FieldBeyondTheRecord", kOldVersion108, nullptr,
                                 [](const std::string& b, const OldTableLayout& l) {
                                   Patch(b + ".dat", 21,
                                         U16(static_cast<uint16_t>(l.record_size - 3)));
                                 }},
                      DamageCase{"TextFieldOfNoSize", kOldVersion300,
                                 [](OldTable& t) { t.fields[1].size = 0; }, nullptr},
                      DamageCase{"UnknownTypeCode", kOldVersion100,
                                 [](OldTable& t) { t.fields[1].type = 99; }, nullptr},
                      DamageCase{"MoreRecordsThanTheFileHolds", kOldVersion102, nullptr,
                                 [](const std::string& b, const OldTableLayout&) {
                                   Patch(b + ".dat", 13, OldI32(9));
                                 }},
                      DamageCase{"BlobFileShorterThanItsHeader", kOldVersion300, nullptr,
                                 [](const std::string& b, const OldTableLayout&) {
                                   WriteFileBytes(b + ".blb",
                                                  ReadFileBytes(b + ".blb").substr(0, 300));
                                 }}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Cases, UpgradeMendTest,
    ::testing::Values(
        // Ann's memo names a block far beyond the BLOB file: it is emptied.
        DamageCase{"BlobReferenceOutsideTheFile",
                   kOldVersion104,
                   nullptr,
                   [](const std::string& b, const OldTableLayout& l) {
                     Patch(b + ".dat", AnnMemo(l), OldI32(512 + 100 * 100));
                   },
                   {kAnnMemoCut}},
        // A byte offset inside a block names no block, not the block it
        // falls into (which may be another value's).
        DamageCase{"BlobReferenceInsideABlock",
                   kOldVersion200,
                   nullptr,
                   [](const std::string& b, const OldTableLayout& l) {
                     Patch(b + ".dat", AnnMemo(l), OldI32(512 + 50));
                   },
                   {kAnnMemoCut}},
        // The BLOB header's next-block offset is 0: every block is
        // converted all the same, and the count recounted.
        DamageCase{
            "NextBlockOffsetZero",
            kOldVersion102,
            nullptr,
            [](const std::string& b, const OldTableLayout&) { Patch(b + ".blb", 13, OldI32(0)); },
            {kBlockCountMended}},
        DamageCase{
            "BlockCountBeyondTheFile",
            kOldVersion300,
            nullptr,
            [](const std::string& b, const OldTableLayout&) { Patch(b + ".blb", 13, OldI32(90)); },
            {kBlockCountMended}},
        DamageCase{"FreeBlockOutsideTheFile",
                   kOldVersion108,
                   nullptr,
                   [](const std::string& b, const OldTableLayout&) {
                     Patch(b + ".blb", 9, OldI32(512 + 100 * 70));
                   },
                   {"Invalid free BLOB block pointer in header, error fixed"}},
        DamageCase{"BlobChainOutsideTheFile",
                   kOldVersion300,
                   nullptr,
                   [](const std::string& b, const OldTableLayout&) {
                     Patch(b + ".blb", 512 + 4, OldI32(77));
                   },
                   {"Invalid intra-block pointer in BLOB file for physical record # 1, error "
                    "fixed"}},
        // The data header's BLOB field count is not the fields': the
        // fields decide, and the repair mends the count.
        DamageCase{
            "BlobFieldCountAboveTheFields",
            kOldVersion200,
            nullptr,
            [](const std::string& b, const OldTableLayout&) { Patch(b + ".dat", 25, U16(3)); },
            {kBlobFieldCountMended}},
        DamageCase{
            "BlobFieldCountZero",
            kOldVersion104,
            nullptr,
            [](const std::string& b, const OldTableLayout&) { Patch(b + ".dat", 25, U16(0)); },
            {kBlobFieldCountMended}},
        DamageCase{
            "FreeRecordPointerOutsideTheFile",
            kOldVersion104,
            nullptr,
            [](const std::string& b, const OldTableLayout&) { Patch(b + ".dat", 9, OldI32(40)); },
            {"Invalid next free record pointer, error fixed"}},
        // A text page chain that runs in a circle, or out of the file, is
        // copied as far as the file holds; the rebuild replaces it.
        DamageCase{"TextPageChainInACircle", kOldVersion300,
                   [](OldTable& t) {
                     t.text_index_fields = {2};
                     t.text_pages = {{2, "a"}, {1, "b"}};
                     t.text_chain_loops = true;
                   },
                   nullptr},
        DamageCase{"TextPageChainOutsideTheFile", kOldVersion300,
                   [](OldTable& t) {
                     t.text_index_fields = {2};
                     t.text_pages = {{1, "a"}};
                   },
                   [](const std::string& b, const OldTableLayout&) {
                     Patch(b + ".idx", 4096 + 7, OldI32(40));
                   }},
        // The files are read in runs of elements: damage in the last record
        // and the last block is mended too.
        DamageCase{"LastBlobReferenceOutsideTheFile",
                   kOldVersion200,
                   ManyRecords,
                   [](const std::string& b, const OldTableLayout& l) {
                     Patch(b + ".dat",
                           l.records_offset + (kManyRecords + 1) * l.record_size +
                               l.field_offsets[2] + 1,
                           OldI32(512 + 100 * static_cast<int32_t>(l.blob_blocks)));
                   },
                   {"Invalid BLOB offset into BLOB file for physical record # " +
                    std::to_string(kManyRecords + 2) + ", error fixed"}},
        DamageCase{"LastBlobLinkOutsideTheFile", kOldVersion300, ManyRecords,
                   [](const std::string& b, const OldTableLayout& l) {
                     Patch(b + ".blb", 512 + (l.blob_blocks - 1) * 100 + 4,
                           OldI32(static_cast<int32_t>(l.blob_blocks) + 1));
                   }}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

// A BLOB header that counts no block (or fewer than the file holds) loses
// no value: every block the file holds is converted.
TEST_F(UpgradeDriverTest, EveryValueSurvivesABlobHeaderThatCountsNoBlock) {
  for (uint8_t version : {kOldVersion102, kOldVersion300}) {
    SCOPED_TRACE(int{version});
    OldTable t = People(version);
    for (int i = 3; i <= 8; ++i)
      t.records.push_back({{OldI32(i), OldText("P" + std::to_string(i)),
                            std::string(static_cast<size_t>(i * 40), static_cast<char>('a' + i))}});
    const std::string table = "zero" + std::to_string(version);
    WriteOldTable(db.File(table), t);
    Patch(db.File(table + ".blb"), 13, OldI32(0));
    Upgrade(table);
    EXPECT_EQ(result.repair_findings, std::vector<std::string>{kBlockCountMended});
    TDataCursor c(db.directory(), table);
    c.Open();
    c.SetIndex(kPhysicalOrder);
    size_t r = 0;
    for (bool more = c.First(); more; more = c.Next(), ++r) {
      ASSERT_LT(r, t.records.size());
      const std::vector<uint8_t> value = c.ReadBlobValue(3);
      EXPECT_EQ(std::string(value.begin(), value.end()), t.records[r].values[2].value_or(""));
    }
    EXPECT_EQ(r, t.records.size());
    c.Close();
    ExpectEveryRowReads(db.path(), table);
  }
}

// A table large enough that the conversion hashes its records on a second
// thread and the repair sorts its keys beside the scan.
constexpr int kLargeRecords = 25000;

OldTable LargeTable(const std::string& password) {
  OldTable t;
  t.version = kOldVersion200;
  t.password = password;
  t.blob_block_size = 100;
  t.fields = {OldField{"ID", 6}, OldField{"Name", 1, 0, 40}, OldField{"City", 1, 0, 24},
              OldField{"Notes", 3, 22}};
  t.indexes = {OldIndex{"", {1}, /*unique=*/true}, OldIndex{"ByName", {2}},
               OldIndex{"ByCity", {3}}};
  for (int i = 1; i <= kLargeRecords; ++i) {
    // Names share long prefixes and cities repeat, so sorts tie on their
    // first bytes.
    const int k = static_cast<int>((static_cast<uint32_t>(i) * 2654435761u) % kLargeRecords);
    t.records.push_back(
        {{OldI32(i), OldText("A common prefix of names " + std::to_string(k)),
          OldText("City " + std::to_string(k % 300)),
          i % 7 == 0 ? std::optional<std::string>(std::string(static_cast<size_t>(i % 150), 'n'))
                     : std::nullopt}});
  }
  return t;
}

// Every record, hash and index entry comes out as a verification expects,
// encrypted or not.
TEST_F(UpgradeDriverTest, ALargeTableUpgradedOnTwoThreadsVerifiesSound) {
  constexpr int kRecords = kLargeRecords;
  for (const std::string password : {"", "Secret"}) {
    SCOPED_TRACE(password.empty() ? "plain" : "encrypted");
    const OldTable t = LargeTable(password);
    const std::string table = password.empty() ? "large" : "largex";
    WriteOldTable(db.File(table), t);
    if (!password.empty()) db.session().AddPassword(password);
    Upgrade(table);
    ASSERT_TRUE(result.converted);
    EXPECT_EQ(result.records, static_cast<uint32_t>(kRecords));
    EXPECT_EQ(result.repair_findings, std::vector<std::string>{});
    {
      TDataCursor verifier(db.directory(), table, /*exclusive=*/true);
      EXPECT_TRUE(VerifyRepairTable(verifier, {.verify_only = true}));
    }
    TDataCursor c(db.directory(), table);
    c.Open();
    c.SetIndex(1);
    std::string previous;
    int rows = 0;
    for (bool more = c.First(); more; more = c.Next(), ++rows) {
      std::string name(40, '\0');
      c.GetFieldValue(2, reinterpret_cast<uint8_t*>(name.data()));
      name.resize(std::strlen(name.c_str()));
      ASSERT_LE(previous, name);
      previous = name;
    }
    EXPECT_EQ(rows, kRecords);
    c.Close();
    ExpectEveryRowReads(db.path(), table, password);
  }
}

// Damaged the same way on the threaded paths: records that repeat a unique
// key after thousands of rising ones. The later holders are taken out with a
// copy in the lost-and-found file, and what the upgrade calls converted
// verifies sound and reads whole.
TEST_F(UpgradeDriverTest, ALargeDamagedTableUpgradedOnTwoThreadsIsMendedAndReadsWhole) {
  OldTable t = LargeTable("");
  t.records[20000].values[0] = OldI32(10000);
  t.records[kLargeRecords - 1].values[0] = OldI32(3);
  WriteOldTable(db.File("damaged"), t);
  Upgrade("damaged");
  ASSERT_TRUE(result.converted);
  EXPECT_EQ(result.records, static_cast<uint32_t>(kLargeRecords - 2));
  EXPECT_EQ(result.lost_items, 2u);
  EXPECT_FALSE(result.repair_findings.empty());
  {
    TDataCursor verifier(db.directory(), "damaged", /*exclusive=*/true);
    EXPECT_TRUE(VerifyRepairTable(verifier, {.verify_only = true}));
  }
  ExpectEveryRowReads(db.path(), "damaged");
}

TEST_F(UpgradeDriverTest, LogsAndProgressFollowThePhasesByteForByte) {
  OldTable t = People(kOldVersion104);
  for (int i = 0; i < 4; ++i) t.fields.push_back(OldField{"F" + std::to_string(i), 5});
  t.indexes.push_back(OldIndex{"ByName", {2}});
  t.indexes.push_back(OldIndex{"ByNameDesc", {2}, false, true});
  WriteOldTable(db.File("people"), t);
  db.session().SetProgressSteps(20);
  Upgrade("people");

  EXPECT_EQ(Percentages("Upgrading field definitions for people"),
            (std::vector<int>{14, 28, 42, 57, 71, 85, 100}));
  EXPECT_EQ(Percentages("Upgrading records for people"), (std::vector<int>{50, 100}));
  EXPECT_EQ(Percentages("Upgrading index definitions for people"), (std::vector<int>{50, 100}));
  // 250 bytes in blocks of 82 payload bytes: 4 blocks.
  EXPECT_EQ(Percentages("Upgrading BLOB blocks for people"), (std::vector<int>{25, 50, 75, 100}));
  ASSERT_GE(log.size(), 6u);
  EXPECT_EQ(log[0].rfind("Upgrade of table people to version 4.00 started at ", 0), 0u);
  const std::vector<std::string> phases(log.begin() + 1, log.begin() + 6);
  EXPECT_EQ(phases, (std::vector<std::string>{
                        "Field definitions of people upgraded to latest table version 4.00",
                        "2 records of people upgraded to latest table version 4.00",
                        "Index definitions of people upgraded to latest table version 4.00",
                        "BLOB header of people upgraded to latest table version 4.00",
                        "4 BLOB blocks of people upgraded to latest table version 4.00"}));
  EXPECT_EQ(log.back().rfind("Upgrade of table people to version 4.00 completed at ", 0), 0u);
}

TEST_F(UpgradeDriverTest, ReservedFieldNamesAreRenamedAndReported) {
  OldTable t = People(kOldVersion200);
  t.fields.push_back(OldField{"recordid", 6});
  t.fields.push_back(OldField{"RecordHash", 1, 0, 10});
  WriteOldTable(db.File("people"), t);
  Upgrade("people");
  EXPECT_TRUE(
      Logged("Field name 'recordid' is a reserved field name and has been changed to "
             "'_recordid'"));
  EXPECT_TRUE(
      Logged("Field name 'RecordHash' is a reserved field name and has been changed to "
             "'_RecordHash'"));
  TDataCursor c(db.directory(), "people");
  c.Open();
  EXPECT_EQ(c.FieldNumber("_recordid"), 4);
  EXPECT_EQ(c.FieldNumber("_RecordHash"), 5);
}

// A blank or duplicate name is damage of the old table: the final repair
// names the field by its position, and says so.
TEST_F(UpgradeDriverTest, BlankAndDuplicateFieldNamesAreNamedByTheirPositions) {
  OldTable t = People(kOldVersion104);
  t.fields[1].name = "  ";
  t.fields.push_back(OldField{"Notes", 1, 0, 10});
  t.fields.push_back(OldField{"City", 1, 0, 10});
  WriteOldTable(db.File("people"), t);
  Upgrade("people");
  EXPECT_EQ(result.repair_findings,
            (std::vector<std::string>{
                "Invalid field name (blank) for field # 2 in table header, error fixed",
                "Invalid field name (duplicate) for field Notes in table header, error fixed"}));
  TDataCursor c(db.directory(), "people");
  c.Open();
  EXPECT_EQ(c.Field(2).FieldName(), "Repaired_Fld2");
  EXPECT_EQ(c.Field(3).FieldName(), "_3Notes");
  EXPECT_EQ(c.Field(4).FieldName(), "Notes");
  c.Close();
  ExpectEveryRowReads(db.path(), "people");
}

TEST_F(UpgradeDriverTest, OldValueTextsTakeTheCanonicalForms) {
  OldTable t = People(kOldVersion200);
  t.fields.push_back(OldField{"Born", 2, 0, 0, 0, -1, false, 0, "", "", "DATE"});
  t.fields.push_back(OldField{"Starts", 10, 0, 0, 0, -1, false, 0, "08:30:15", "20:00:00"});
  t.fields.push_back(OldField{"Rate", 7, 0, 0, 0, -1, false, 0, "", "", "1.50"});
  WriteOldTable(db.File("people"), t);
  Upgrade("people");
  TDataCursor c(db.directory(), "people");
  c.Open();
  EXPECT_EQ(c.Field(4).DefaultValue(), "CURRENT_DATE");
  EXPECT_EQ(c.Field(5).MinValue(), "08:30:15");
  EXPECT_EQ(c.Field(5).MaxValue(), "20:00");
  EXPECT_EQ(c.Field(6).DefaultValue(), "1.5");
}

TEST_F(UpgradeDriverTest, ATableInALocaleThePlatformLacksIsRefusedWithNothingWritten) {
  OldTable t = People(kOldVersion200);
  t.sort_id = 0x7FFF;  // the table could not be opened once converted
  WriteOldTable(db.File("people"), t);
  const TableFiles before = DirectorySnapshot(db.path());
  EXPECT_EQ(CodeOf([&] { Upgrade("people"); }), QUIRAM_CANNOTLOADLDDRV);
  EXPECT_EQ(DirectorySnapshot(db.path()), before);
}

// A failure after the files were swapped (here the primary index built
// anew on record IDs for a table without its index file meets an ID twice)
// puts the originals back: the table is as it was, with no marker left.
TEST_F(UpgradeDriverTest, AFailureAfterTheSwapLeavesTheTableAsItWas) {
  OldTable t = People(kOldVersion200);
  t.records.push_back({{OldI32(3), OldText("Cat"), std::nullopt}, false, 1});
  WriteOldTable(db.File("people"), t);
  std::filesystem::remove(db.File("people.idx"));
  const TableFiles before = DirectorySnapshot(db.path());
  EXPECT_EQ(CodeOf([&] { Upgrade("people"); }), QUIRAM_KEYVIOL);
  EXPECT_EQ(DirectorySnapshot(db.path()), before);
}

TEST_F(UpgradeDriverTest, AValueTextThatIsNotANumberFailsTheUpgradeAndLeavesNothingBehind) {
  OldTable t = People(kOldVersion200);
  t.fields.push_back(OldField{"Rate", 7, 0, 0, 0, -1, false, 0, "", "", "x1"});
  WriteOldTable(db.File("people"), t);
  const TableFiles before = DirectorySnapshot(db.path());
  try {
    Upgrade("people");
    ADD_FAILURE() << "the upgrade went through";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'x1' is not a valid floating point value");
  }
  // No converted file is left in the private directory (the database's).
  EXPECT_EQ(DirectorySnapshot(db.path()), before);
}

TEST_F(UpgradeDriverTest, ValueTextsAreReadInTheTablesLocale) {
  constexpr uint16_t kGerman = 0x0407;
  TFormatSettings german;
  Engine().LocaleFormatSettings(kGerman, german);
  ASSERT_EQ(german.DecimalSeparator, ',');
  ASSERT_EQ(german.DateSeparator, '.');
  OldTable t = People(kOldVersion104);
  t.language_id = kGerman;
  t.fields.push_back(OldField{"Born", 2, 0, 0, 0, -1, false, 0, "31.12.1999", "", "DATE"});
  t.fields.push_back(OldField{"Rate", 7, 0, 0, 0, -1, false, 0, "0,25", "", "1,5"});
  t.fields.push_back(OldField{"Price", 8, 0, 0, 2, -1, false, 0, "", "12,34567"});
  WriteOldTable(db.File("people"), t);
  Upgrade("people");
  TDataCursor c(db.directory(), "people");
  c.Open();
  EXPECT_EQ(c.LocaleID(), kGerman);
  EXPECT_EQ(c.Field(4).MinValue(), "1999-12-31");
  EXPECT_EQ(c.Field(4).DefaultValue(), "CURRENT_DATE");
  EXPECT_EQ(c.Field(5).MinValue(), "0.25");
  EXPECT_EQ(c.Field(5).DefaultValue(), "1.5");
  EXPECT_EQ(c.Field(6).MaxValue(), "12.3457");
  // The process's own formats are back.
  EXPECT_EQ(Engine().CurrentFormatSettings(), AnsiFormatSettings());
}

TEST_F(UpgradeDriverTest, DeletedSlotsStayFreeForNewRecords) {
  OldTable t = People(kOldVersion102);
  t.records.insert(t.records.begin() + 1, OldRecord{{OldI32(7), OldText("Old")}, true});
  t.records.push_back(OldRecord{{OldI32(8), OldText("Older")}, true});
  WriteOldTable(db.File("people"), t);
  Upgrade("people");
  TDataCursor c(db.directory(), "people");
  c.Open();
  EXPECT_EQ(c.RecordCount(), 2u);
  std::vector<uint32_t> slots;
  for (int32_t id : {10, 11, 12}) {
    c.Append();
    Set(c, "ID", I32(id));
    c.Post();
    slots.push_back(c.RecordNumber());
  }
  std::sort(slots.begin(), slots.end());
  EXPECT_EQ(slots, (std::vector<uint32_t>{2, 4, 5}));
}

TEST_F(UpgradeDriverTest, ABackupOfAnEarlierRunIsReplacedByThisRunsOriginal) {
  WriteOldTable(db.File("people"), People(kOldVersion108));
  const std::string original = ReadFileBytes(db.File("people.dat"));
  WriteFileBytes(db.File("people.dup"), "an earlier run's backup");
  Upgrade("people");
  EXPECT_EQ(ReadFileBytes(db.File("people.dup")), original);
  EXPECT_TRUE(PathExists(db.File("people.iup")));
  EXPECT_TRUE(PathExists(db.File("people.bup")));
  EXPECT_FALSE(PathExists(db.File("people.uip")));
}

TEST_F(UpgradeDriverTest, AMarkerLeftByAnUpgradeCutOffRestoresTheOriginalsFirst) {
  // A state an upgrade cut off after its data swap leaves: the new data
  // file in place, the original as the backup, the marker beside them.
  WriteOldTable(db.File("people"), People(kOldVersion104));
  const std::string original = ReadFileBytes(db.File("people.dat"));
  std::filesystem::rename(db.File("people.dat"), db.File("people.dup"));
  WriteFileBytes(db.File("people.dat"), std::string(600, '\x06'));
  WriteFileBytes(db.File("people.uip"), "table upgrade in progress\n.dat swap\n");
  Upgrade("people");
  EXPECT_EQ(log.front(),
            "Unfinished upgrade of table people undone, the original files were restored from "
            "their backups");
  // The upgrade then ran on the original table: its first phases logged.
  EXPECT_TRUE(Logged("2 records of people upgraded to latest table version 4.00"));
  EXPECT_EQ(ReadFileBytes(db.File("people.dup")), original);
  EXPECT_FALSE(PathExists(db.File("people.uip")));
}

TEST_F(UpgradeDriverTest, AMarkerHeldByARunningUpgradeIsLeftAlone) {
  WriteOldTable(db.File("people"), People(kOldVersion104));
  std::filesystem::rename(db.File("people.dat"), db.File("people.dup"));
  WriteFileBytes(db.File("people.dat"), "the running upgrade's new data file");
  WriteFileBytes(db.File("people.uip"), "table upgrade in progress\n.dat swap\n");
  const TableFiles before = DirectorySnapshot(db.path());
  // Another upgrade holds its marker.
  const int held = platform::CreateAlways(db.File("people.uip"));
  ASSERT_GE(held, 0);
  WriteFileBytes(db.File("people.uip"), "table upgrade in progress\n.dat swap\n");
  EXPECT_EQ(CodeOf([&] { Upgrade("people"); }), QUIRAM_OSEACCES);
  platform::CloseDescriptor(held);
  EXPECT_EQ(DirectorySnapshot(db.path()), before);
}

TEST_F(UpgradeDriverTest, TheNextUpgradeRemovesExactlyTheTemporaryFilesTheMarkerNames) {
  WriteOldTable(db.File("people"), People(kOldVersion104));
  const std::string odd = db.File("odd\nname%");
  std::filesystem::create_directory(odd);
  struct Temporary {
    std::string name;
    std::string line;  // in the marker
    bool removed;
  };
  const Temporary files[] = {
      {odd + "/81230.blb", "temp " + db.path() + "/odd%0Aname%25/81230.blb\n", true},
      {db.File("81230.dat"), "temp " + db.File("81230.dat") + "\n", true},
      // Swapped in, and its name taken since by a table named by a number.
      {db.File("81231.dat"),
       "temp " + db.File("81231.dat") + "\nplaced " + db.File("81231.dat") + "\n", false},
      // Only full names count.
      {db.File("81232.idx"), "temp 81232.idx\n", false},
      // A name in a broken line names nothing.
      {db.File("81233.idx"), "temp " + db.File("81233%.idx") + "\n", false},
      // Never named: a file that merely looks like a temporary one.
      {db.File("81234.blb"), "", false},
      // The last line, cut off by a crash before its line break.
      {db.File("81235.blb"), "temp " + db.File("81235.blb"), false},
      // Named, but no name the upgrade makes (a marker written by hand).
      {db.File("notes.dat"), "temp " + db.File("notes.dat") + "\n", false},
      {db.File("81236.txt"), "temp " + db.File("81236.txt") + "\n", false},
  };
  std::string marker = "table upgrade in progress\n.dat swap\n.idx swap\n.blb swap\n";
  for (const Temporary& t : files) {
    WriteFileBytes(t.name, "bytes of " + t.name);
    marker += t.line;
  }
  WriteFileBytes(db.File("people.uip"), marker);
  Upgrade("people");
  std::vector<std::string> removed;
  for (const Temporary& t : files) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(PathExists(t.name), !t.removed);
    if (!t.removed) continue;
    removed.push_back(t.name);
    EXPECT_TRUE(Logged("Temporary file " + t.name +
                       " of the unfinished upgrade of table people "
                       "removed"));
  }
  EXPECT_EQ(result.removed_temporaries, removed);
  EXPECT_TRUE(result.converted);
  EXPECT_FALSE(PathExists(db.File("people.uip")));
}

TEST_F(UpgradeDriverTest, AStopAtAnyItemLeavesTheTableAsItWasAndNoTemporaryFile) {
  OldTable table = People(kOldVersion200);
  for (int i = 3; i <= 300; ++i)
    table.records.push_back({{OldI32(i), OldText("n" + std::to_string(i)), std::string(i, 'x')}});
  WriteOldTable(db.File("people"), table);
  const std::string temporaries = db.File("private dir");
  std::filesystem::create_directory(temporaries);
  db.session().SetPrivateDirectory(temporaries);
  const TableFiles before = DirectorySnapshot(db.path());

  // Every report of a whole upgrade, then a stop at each of them in turn.
  size_t reports = 0;
  {
    CursorSession counting;
    WriteOldTable(counting.File("people"), table);
    TDataCursor cursor(counting.directory(), "people", true);
    cursor.SetProgressCallback([&](void*, const std::string&, int) { ++reports; }, nullptr);
    UpgradeTable(cursor);
  }
  ASSERT_GT(reports, 10u);
  for (size_t stop_at = 1; stop_at <= reports; ++stop_at) {
    SCOPED_TRACE(stop_at);
    size_t seen = 0;
    bool stopped = false;
    {
      TDataCursor cursor(db.directory(), "people", true);
      cursor.SetProgressCallback(
          [&](void*, const std::string&, int) {
            if (++seen == stop_at) RequestStop(SIGINT);
          },
          nullptr);
      try {
        UpgradeTable(cursor);
      } catch (const TStopRequested& stop) {
        stopped = true;
        EXPECT_EQ(stop.signal, SIGINT);
      }
    }
    ClearStopRequest();
    EXPECT_TRUE(std::filesystem::is_empty(temporaries));
    if (stopped) {
      EXPECT_EQ(DirectorySnapshot(db.path()), before);
      continue;
    }
    // Past the last safe point the upgrade finishes: only the closing
    // reports of the final repair come after it.
    EXPECT_GT(stop_at, reports - 3);
    EXPECT_FALSE(PathExists(db.File("people.uip")));
    break;
  }
}

}  // namespace
}  // namespace quiram::testing
