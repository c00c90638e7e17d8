// Verification and repair of a whole table: a sound table, the catalogue
// of damages, forced rebuilds and the preconditions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "engine/data_engine.h"
#include "engine/error_codes.h"
#include "engine/session.h"
#include "storage/blob_file_format.h"
#include "support/charcase.h"
#include "tests/maintenance/repair_fixture.h"

namespace quiram::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs on the fixture's table kRepairTable, with its helpers for running verification and repair
// and for patching and reading back the table's files.
class VerifyRepairTest : public RepairFixture {};

// The equal directory snapshots show that verifying a sound table changes nothing in its
// directory.
TEST_F(VerifyRepairTest, SoundTableVerifiesWithStartAndEndLinesOnly) {
  const auto before = DirectorySnapshot(db_.path());
  const RepairRun run = Verify();
  EXPECT_TRUE(run.result);
  ASSERT_EQ(run.log.size(), 2u) << ::testing::PrintToString(run.log);
  EXPECT_THAT(run.log[0], StartsWith("Verification of table parts started at "));
  EXPECT_THAT(run.log[1], StartsWith("Verification of table parts completed at "));
  EXPECT_EQ(DirectorySnapshot(db_.path()), before);
}

// Logs only its opening and closing lines, leaves every record as it was and leaves a table that
// still verifies.
TEST_F(VerifyRepairTest, SoundTableRepairsWithoutFindings) {
  const RepairRun run = Repair();
  EXPECT_TRUE(run.result) << ::testing::PrintToString(run.log);
  ASSERT_EQ(run.log.size(), 2u);
  EXPECT_THAT(run.log[0], StartsWith("Repair of table parts started at "));
  EXPECT_EQ(Records(), SoundRecords());
  EXPECT_TRUE(Verify().result);
}

// The assertion makes sure record 3 had memo blocks, so the test really sees the delete clear the
// slot's first-block reference; verification must then accept that slot.
TEST_F(VerifyRepairTest, ADeletedRecordWithAMemoLeavesASlotThatVerifies) {
  ASSERT_NE(MemoFirstBlock(3), 0);
  {
    TDataCursor c(db_.directory(), kRepairTable);
    c.Open();
    c.SetIndex(0);
    ASSERT_TRUE(c.FindKey({I32(3)}));
    c.Delete();
  }
  // The deleted slot no longer names the blocks its value gave back.
  EXPECT_EQ(MemoFirstBlock(3), 0);
  const RepairRun run = Verify();
  EXPECT_TRUE(run.result) << ::testing::PrintToString(run.log);
}

// Repair(true) forces the rebuild; the order under index 1 is taken before and must be the same
// after, and the forced rebuild adds no finding to the two log lines.
TEST_F(VerifyRepairTest, ForcedRebuildKeepsEveryRecordInEveryIndex) {
  const std::vector<PartValues> by_name = Records(1);
  const RepairRun run = Repair(true);
  EXPECT_TRUE(run.result) << ::testing::PrintToString(run.log);
  EXPECT_EQ(run.log.size(), 2u);
  EXPECT_EQ(Records(0), SoundRecords());
  EXPECT_EQ(Records(1), by_name);
  EXPECT_TRUE(Verify().result);
}

// With 20 steps the long passes report every five percent: verification sends the headers at 0 and
// 100, the record, index and BLOB pass at 5 through 100, and the index pass once at 100. The
// forced repair is checked only for its first report and its rebuild reports.
TEST_F(VerifyRepairTest, ProgressWithTwentyStepsFollowsTheProtocol) {
  db_.session().SetProgressSteps(20);
  const RepairRun run = Verify();
  std::vector<std::pair<std::string, int>> expected = {{"Verifying headers", 0},
                                                       {"Verifying headers", 100}};
  for (int p = 5; p <= 100; p += 5)
    expected.emplace_back("Verifying record, index, and BLOB data", p);
  expected.emplace_back("Verifying index data", 100);
  EXPECT_EQ(run.progress, expected);

  const RepairRun forced = Run(false, true);
  ASSERT_FALSE(forced.progress.empty());
  EXPECT_EQ(forced.progress.front(), std::make_pair(std::string("Repairing headers"), 0));
  std::vector<int> rebuild;
  for (const auto& [message, p] : forced.progress)
    if (message == "Rebuilding indexes") rebuild.push_back(p);
  std::vector<int> every_five;
  for (int p = 5; p <= 100; p += 5) every_five.push_back(p);
  EXPECT_EQ(rebuild, every_five);
}

// Each refusal (shared cursor, cursor already open, read-only cursor asked to repair) throws its
// code before logging, so the two log lines come only from the read-only verification, which is
// allowed.
TEST_F(VerifyRepairTest, PreconditionsAreCheckedBeforeAnythingIsLogged) {
  std::vector<std::string> log;
  auto logger = [&](void*, const std::string& m) { log.push_back(m); };
  {
    TDataCursor shared(db_.directory(), kRepairTable, false);
    shared.SetLogCallback(logger, nullptr);
    EXPECT_EQ(CodeOf([&] { VerifyRepairTable(shared, {.verify_only = true}); }),
              QUIRAM_NEEDEXCLACCESS);
  }
  {
    TDataCursor open(db_.directory(), kRepairTable, true);
    open.SetLogCallback(logger, nullptr);
    open.Open();
    EXPECT_EQ(CodeOf([&] { VerifyRepairTable(open, {.verify_only = true}); }), QUIRAM_TABLEOPEN);
  }
  {
    TDataCursor read_only(db_.directory(), kRepairTable, true);
    read_only.SetLogCallback(logger, nullptr);
    read_only.SetReadOnly(true);
    EXPECT_EQ(CodeOf([&] { VerifyRepairTable(read_only, {.verify_only = false}); }),
              QUIRAM_OSEACCES);
    EXPECT_TRUE(VerifyRepairTable(read_only, {.verify_only = true}));
  }
  EXPECT_EQ(log.size(), 2u);
}

// What neither can check nor mend is refused as the open refuses it, and
// nothing is written: keys in a locale the platform lacks, and a BLOB file
// of another version (also when the header's BLOB field count hides it).
class RefusedUntouchedTest : public VerifyRepairTest, public ::testing::WithParamInterface<int> {};

// Each case damages the table one way; both a verification and a repair must fail with the code
// the open would give, log nothing and leave the three files byte for byte.
TEST_P(RefusedUntouchedTest, NothingIsLoggedOrWritten) {
  uint16_t expected = 0;
  switch (GetParam()) {
    case 0:
      Patch32(".dat", kDhLocaleID, static_cast<int32_t>(0xFFFFF600u));
      expected = QUIRAM_CANNOTLOADLDDRV;
      break;
    case 1:
      Patch(".blb", kBhVersion, {4});
      expected = QUIRAM_OLDVERSION;
      break;
    default:
      Patch(".blb", kBhVersion, {4});
      Patch(".dat", kDhBlobFieldCount, {0, 0});
      expected = QUIRAM_OLDVERSION;
      break;
  }
  // Taken after patching, so the comparisons at the end show that neither run wrote anything.
  const std::string data = Bytes(".dat"), index = Bytes(".idx"), blobs = Bytes(".blb");
  std::vector<std::string> log;
  for (bool verify_only : {true, false}) {
    TDataCursor c(db_.directory(), kRepairTable, true);
    c.SetLogCallback([&](void*, const std::string& m) { log.push_back(m); }, nullptr);
    EXPECT_EQ(CodeOf([&] { VerifyRepairTable(c, {.verify_only = verify_only}); }), expected);
  }
  EXPECT_THAT(log, ::testing::IsEmpty());
  EXPECT_EQ(Bytes(".dat"), data);
  EXPECT_EQ(Bytes(".idx"), index);
  EXPECT_EQ(Bytes(".blb"), blobs);
}

// The names follow the switch cases by index, so a new case needs its name at the same position.
std::string RefusalName(const ::testing::TestParamInfo<int>& info) {
  static const char* const kNames[] = {"LocaleThePlatformLacks", "BlobFileOfAnotherVersion",
                                       "BlobFileOfAnotherVersionBehindAZeroCount"};
  return kNames[info.param];
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedUntouchedTest, ::testing::Values(0, 1, 2), RefusalName);

// Three secondary indexes whose damaged names are alike: the name the
// duplicate "Dup" would get ("_Dup") is the first index's, so it gets
// another, and the repaired table opens with three different names.
TEST_F(VerifyRepairTest, DuplicateIndexNamesEndDifferentWhateverTheyWere) {
  const std::string table = "names";
  {
    TTableDefinition def = Definition({IntField("ID"), TextField("Name", 10)});
    def.Indexes = {Index("", {"ID"}, true), Index("Aa", {"Name"}), Index("Bb", {"Name"}),
                   Index("Cc", {"Name"})};
    TDataCursor maker(db_.directory(), table);
    maker.CreateTable(def);
    TDataCursor c(db_.directory(), table);
    c.Open();
    for (int id = 1; id <= 3; ++id) {
      c.Append();
      Set(c, "ID", I32(id));
      Set(c, "Name", Text("n" + std::to_string(id)));
      c.Post();
    }
  }
  const std::vector<std::string> damaged = {"_Dup", "Dup", "DUP"};
  // Each damaged name is written over the start of a secondary index slot's name, as a length byte
  // at offset at followed by the characters.
  std::string index = ReadFileBytes(db_.File(table + ".idx"));
  for (size_t slot = 1; slot <= damaged.size(); ++slot) {
    const size_t at = 512 + 768 * slot;
    index[at] = static_cast<char>(damaged[slot - 1].size());
    index.replace(at + 1, damaged[slot - 1].size(), damaged[slot - 1]);
  }
  WriteFileBytes(db_.File(table + ".idx"), index);

  const auto run = [&](bool verify_only) {
    TDataCursor c(db_.directory(), table, true);
    return VerifyRepairTable(
        c, {.verify_only = verify_only, .log_wanted = true, .progress_wanted = true});
  };
  // The repair answers false because it mended something; the verification after it finds the
  // names sound.
  EXPECT_FALSE(run(false));
  EXPECT_TRUE(run(true));
  TDataCursor c(db_.directory(), table);
  ASSERT_NO_THROW(c.Open());
  std::set<std::string> names;
  // Names are compared upper-cased, so three entries prove they differ even without regard to
  // case, which "Dup" and "DUP" did not.
  for (int slot = 1; slot <= c.SecondaryIndexCount(); ++slot)
    names.insert(UpperCase1252(c.IndexInfo(slot).Name));
  EXPECT_EQ(names.size(), 3u);
}

TEST_F(VerifyRepairTest, TwoRecordsWithOneUniqueKeyKeepTheFirst) {
  // Record 7 takes record 6's ID: the rebuild of the primary index (on ID)
  // takes record 7 out of the table, keeping its bytes, and frees its memo.
  Patch32(".dat", RecordOffset(7) + ValueOffset(1), 6);
  Patch32(".dat", RecordOffset(7) + 9, 0);  // so that only the hash and the index notice
  const RepairRun run = Repair();
  EXPECT_FALSE(run.result);
  EXPECT_THAT(run.Findings(),
              ::testing::Contains("Error rebuilding index keys for physical record # 7, error "
                                  "fixed but physical record deleted"));
  // begin() + 6 is the seventh record, ID 7, the one the rebuild removed.
  std::vector<PartValues> expected = SoundRecords();
  expected.erase(expected.begin() + 6);  // ID 7
  EXPECT_EQ(Records(), expected);
  const std::string data = Bytes(".dat");
  const uint8_t* slot = reinterpret_cast<const uint8_t*>(data.data()) + RecordOffset(7);
  EXPECT_EQ(slot[0], 1);                               // deleted
  EXPECT_EQ(DecodeInt32LE(slot + ValueOffset(1)), 6);  // its bytes kept
  EXPECT_EQ(Read32(".dat", 41), 18);                   // RecordCount
  EXPECT_EQ(Read32(".dat", 25), 7);                    // head of the free chain
  EXPECT_TRUE(Verify().result);
}

TEST_F(VerifyRepairTest, UnreadableTextParametersAreReplacedByTheDefaults) {
  // The full-text slot's data root names the primary index's root page,
  // which is no data page.
  Patch32(".idx", 162 + 4 * 31, Read32(".idx", 34));
  const RepairRun verification = Verify();
  EXPECT_TRUE(verification.result);  // this finding alone leaves the answer true
  EXPECT_THAT(verification.Findings(),
              ElementsAre("Invalid or corrupt text indexing parameters in index"));

  // The repair resets the parameters, then finds the indexes not matching the record data and
  // rebuilds them; with findings the answer is false.
  const RepairRun repair = Repair();
  EXPECT_FALSE(repair.result);
  EXPECT_THAT(repair.Findings(),
              ElementsAre("Invalid or corrupt text indexing parameters in index, error fixed",
                          "Indexes do not match record data and are invalid, starting to fix "
                          "indexes",
                          "Invalid indexes fixed"));
  // The default written back is zero in the slot that held the root page number.
  EXPECT_EQ(Read32(".idx", 162 + 4 * 31), 0);
  EXPECT_EQ(Records(), SoundRecords());
  EXPECT_TRUE(Verify().result);
}

TEST(VerifyRepairEncrypted, FindsAndMendsWithTheSessionsPassword) {
  CursorSession db;
  TTableDefinition def = Definition({IntField("ID"), TextField("Name", 20), MemoField("Memo")});
  def.Indexes = {Index("", {"ID"}, true), Index("ByName", {"Name"})};
  def.Encrypted = true;
  def.Password = "Secret 1";
  {
    TDataCursor maker(db.directory(), "vault");
    maker.CreateTable(def);
  }
  {
    TDataCursor c(db.directory(), "vault");
    c.Open();
    for (int id = 1; id <= 12; ++id) {
      c.Append();
      Set(c, "ID", I32(id));
      Set(c, "Name", Text("Secret " + std::to_string(id)));
      const std::string memo(static_cast<size_t>(id) * 100, static_cast<char>('a' + id));
      c.WriteBlobValue(3, memo.data(), memo.size());
      c.Post();
    }
    c.Close();
  }
  // The data file's header is never enciphered: its RecordCount at 41.
  std::string data = ReadFileBytes(db.File("vault.dat"));
  // Twelve records were appended, so 40 is a wrong total that verification reports and repair sets
  // right.
  data[41] = 40;
  WriteFileBytes(db.File("vault.dat"), data);
  auto run = [&](bool verify_only, std::vector<std::string>& log) {
    TDataCursor c(db.directory(), "vault", true);
    c.SetLogCallback([&](void*, const std::string& m) { log.push_back(m); }, nullptr);
    return VerifyRepairTable(c, {.verify_only = verify_only});
  };
  std::vector<std::string> verify_log, repair_log, after_log;
  EXPECT_FALSE(run(true, verify_log));
  EXPECT_THAT(verify_log, ::testing::Contains("Invalid total record count of 40"));
  EXPECT_FALSE(run(false, repair_log));
  // One line beyond the opening and closing ones: the wrong count is the only finding.
  EXPECT_EQ(repair_log.size(), 3u) << ::testing::PrintToString(repair_log);
  EXPECT_TRUE(run(true, after_log)) << ::testing::PrintToString(after_log);
  TDataCursor c(db.directory(), "vault");
  c.Open();
  c.SetIndex(1);
  // Index 1 is ByName, which orders the names as text, so "Secret 10" to "Secret 12" come before
  // "Secret 2": IDs 1, 10, 11, 12, then 2 and on.
  EXPECT_EQ(I32sForward(c, "ID"), (std::vector<int32_t>{1, 10, 11, 12, 2, 3, 4, 5, 6, 7, 8, 9}));
  ASSERT_TRUE(c.First());
  // The first record under ByName is ID 1, whose memo is 100 bytes of 'a' + 1, that is 'b';
  // reading it shows the memo came through the repair whole.
  EXPECT_EQ(c.ReadBlobValue(3), std::vector<uint8_t>(100, 'b'));
  c.Close();
}

}  // namespace
}  // namespace quiram::testing
