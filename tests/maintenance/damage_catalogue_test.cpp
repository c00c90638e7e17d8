// The catalogue of damages: each case damages a sound table in one place,
// then checks what a verification finds (leaving every file as it was),
// what a repair logs, that a verification afterwards finds nothing, and
// that every record that could be read is still there with its values.
// Whenever a verification answers true, and after every repair, the whole
// table reads in every order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>

#include "tests/maintenance/repair_fixture.h"
#include "tests/testing/every_row.h"
#include "tests/testing/write_workload.h"

namespace quiram::testing {
namespace {

using ::testing::Contains;

// The fixture's hooks, reachable from a case's damage.
class DamageFixture : public RepairFixture {
 public:
  using RepairFixture::BlockOffset;
  using RepairFixture::Bytes;
  using RepairFixture::DescriptorOffset;
  using RepairFixture::MemoFirstBlock;
  using RepairFixture::Patch;
  using RepairFixture::Patch32;
  using RepairFixture::Read32;
  using RepairFixture::RecordOffset;
  using RepairFixture::Truncate;
  using RepairFixture::ValueOffset;
};

struct DamageCase {
  const char* name;
  std::function<void(DamageFixture&)> damage;
  // Lines the verification must log (among others it may log).
  std::vector<std::string> verify_lines;
  // Lines the repair must log.
  std::vector<std::string> repair_lines;
  // Records (by ID) whose values a repair may change: the damage hit them.
  std::set<int> changed = {};
  // Records (by ID) that cannot be read any more: the damage destroyed them.
  std::set<int> lost = {};
  // The finding is mended in place and leaves the answer true.
  bool verify_answer = false;
  // The repair's answer where it differs: a flag mended in place first makes
  // the checks after it pass.
  std::optional<bool> repair_answer = std::nullopt;
};

// Offsets of the files' headers and descriptors.
constexpr size_t kDhNextRecordNumberAt = 29, kDhLastRecordIDAt = 33, kDhLastAutoIncAt = 37,
                 kDhRecordCountAt = 41, kDhFirstFreeAt = 25, kDhRecordSizeAt = 45,
                 kDhBlobFieldCountAt = 49;
constexpr size_t kFdNameAt = 2, kFdSizeAt = 166, kFdScaleAt = 168, kFdOffsetAt = 172,
                 kFdNumberAt = 0, kFdDefaultAt = 378;
constexpr size_t kIdxFreeHeadAt = 25, kIdxRootsAt = 34;
size_t IndexDescriptor(int slot) {
  return 512 + 768 * static_cast<size_t>(slot);
}
size_t IndexPage(uint32_t n) {
  return 25088 + static_cast<size_t>(n - 1) * kRepairPageSize;
}
std::vector<uint8_t> ShortText(std::string_view text) {
  std::string bytes(1, static_cast<char>(text.size()));
  bytes.append(text);
  return {bytes.begin(), bytes.end()};
}
std::vector<uint8_t> U16(uint16_t v) {
  return {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8)};
}
const std::string kIndexesInvalid = "Indexes do not match record data and are invalid";
const std::string kIndexesFixing =
    "Indexes do not match record data and are invalid, starting to fix indexes";
const std::string kIndexesFixed = "Invalid indexes fixed";

std::vector<DamageCase> Catalogue() {
  using F = DamageFixture;
  return {
      // ---- Data file header ----
      {"RecordCount",
       [](F& f) { f.Patch32(".dat", kDhRecordCountAt, 25); },
       {"Invalid total record count of 25"},
       {"Invalid total record count of 25, error fixed"}},
      {"LastRecordID",
       [](F& f) { f.Patch32(".dat", kDhLastRecordIDAt, 3); },
       {"Invalid next available record ID of 3"},
       {"Invalid next available record ID of 3, error fixed"}},
      {"LastAutoIncValue",
       [](F& f) { f.Patch32(".dat", kDhLastAutoIncAt, 2); },
       {"Invalid next available auto-increment value of 2"},
       {"Invalid next available auto-increment value of 2, error fixed"}},
      {"NextRecordNumber",
       [](F& f) { f.Patch32(".dat", kDhNextRecordNumberAt, 25); },
       {"Physical record count not correct"},
       {"Physical record count not correct, error fixed"}},
      {"FirstFreeRecordOutsideFile",
       [](F& f) { f.Patch32(".dat", kDhFirstFreeAt, 99); },
       {"Invalid next free record pointer"},
       {"Invalid next free record pointer, error fixed"}},
      {"RecordSize",
       [](F& f) { f.Patch(".dat", kDhRecordSizeAt, U16(80)); },
       {"Invalid physical record length in table header"},
       {"Invalid physical record length in table header, error fixed"}},
      // A size no record can have leaves the maintenance open without record
      // buffers: nothing may touch them before the header is mended.
      {"RecordSizeZero",
       [](F& f) { f.Patch(".dat", kDhRecordSizeAt, U16(0)); },
       {"Invalid physical record length in table header"},
       {"Invalid physical record length in table header, error fixed"}},
      {"BlobFieldCount",
       [](F& f) { f.Patch(".dat", kDhBlobFieldCountAt, U16(2)); },
       {"Invalid BLOB field count in table header"},
       {"Invalid BLOB field count in table header, error fixed"}},
      // A count that hides the BLOB field: the BLOB file is still checked
      // and every memo keeps its value.
      {"BlobFieldCountZero",
       [](F& f) { f.Patch(".dat", kDhBlobFieldCountAt, U16(0)); },
       {"Invalid BLOB field count in table header"},
       {"Invalid BLOB field count in table header, error fixed"}},
      // ---- Field descriptors ----
      {"FieldOffset",
       [](F& f) { f.Patch(".dat", f.DescriptorOffset(2) + kFdOffsetAt, U16(31)); },
       {"Invalid field offset for field Name in table header"},
       {"Invalid field offset for field Name in table header, error fixed"}},
      {"FieldNumber",
       [](F& f) { f.Patch(".dat", f.DescriptorOffset(4) + kFdNumberAt, U16(7)); },
       {"Invalid field number for field Seq in table header"},
       {"Invalid field number for field Seq in table header, error fixed"}},
      {"BlankFieldName",
       [](F& f) { f.Patch(".dat", f.DescriptorOffset(4) + kFdNameAt, ShortText("   ")); },
       {"Invalid field name (blank) for field # 4 in table header"},
       {"Invalid field name (blank) for field # 4 in table header, error fixed"}},
      {"FieldNameFirstCharacter",
       [](F& f) { f.Patch(".dat", f.DescriptorOffset(4) + kFdNameAt, ShortText("9Seq")); },
       {"Invalid field name (first character) for field 9Seq in table header"},
       {"Invalid field name (first character) for field 9Seq in table header, error fixed"}},
      // The opener checks the name as stored: neither trimmed nor in capitals
      // (the capital of 0xFF is 0x9F, a valid first character).
      {"FieldNameLeadingBlank",
       [](F& f) { f.Patch(".dat", f.DescriptorOffset(4) + kFdNameAt, ShortText(" Seq")); },
       {"Invalid field name (first character) for field  Seq in table header"},
       {"Invalid field name (first character) for field  Seq in table header, error fixed"}},
      {"FieldNameFirstCharacterFF",
       [](F& f) { f.Patch(".dat", f.DescriptorOffset(4) + kFdNameAt, ShortText("\xFFSeq")); },
       {"Invalid field name (first character) for field \xFFSeq in table header"},
       {"Invalid field name (first character) for field \xFFSeq in table header, error fixed"}},
      {"DuplicateFieldName",
       [](F& f) { f.Patch(".dat", f.DescriptorOffset(4) + kFdNameAt, ShortText("NAME")); },
       {"Invalid field name (duplicate) for field Name in table header",
        "Invalid field name (duplicate) for field NAME in table header"},
       {"Invalid field name (duplicate) for field Name in table header, error fixed"}},
      // The duplicate's first choice of name ("_2Name") is an earlier field's.
      {"DuplicateFieldNameWhoseNewNameIsTaken",
       [](F& f) {
         f.Patch(".dat", f.DescriptorOffset(1) + kFdNameAt, ShortText("_2Name"));
         f.Patch(".dat", f.DescriptorOffset(4) + kFdNameAt, ShortText("NAME"));
       },
       {"Invalid field name (duplicate) for field Name in table header"},
       {"Invalid field name (duplicate) for field Name in table header, error fixed"}},
      {"StringSizeTooLarge",
       [](F& f) { f.Patch(".dat", f.DescriptorOffset(2) + kFdSizeAt, U16(600)); },
       {"Invalid field length for field Name in table header (600)"},
       {"Invalid field length for field Name in table header (600), error fixed"}},
      {"SizeOnInteger",
       [](F& f) { f.Patch(".dat", f.DescriptorOffset(1) + kFdSizeAt, U16(4)); },
       {"Invalid field length for field ID in table header"},
       {"Invalid field length for field ID in table header, error fixed"}},
      {"InvalidDefaultValue",
       [](F& f) { f.Patch(".dat", f.DescriptorOffset(1) + kFdDefaultAt, ShortText("abc")); },
       {"Invalid default value for field ID in table header"},
       {"Invalid default value for field ID in table header, error fixed"}},
      {"ScaleOnInteger",
       [](F& f) { f.Patch(".dat", f.DescriptorOffset(1) + kFdScaleAt, {2}); },
       {"Invalid field decimals for field ID in table header"},
       {"Invalid field decimals for field ID in table header, error fixed"}},
      // ---- Index file header and descriptors ----
      {"IndexFreePageHead",
       [](F& f) { f.Patch32(".idx", kIdxFreeHeadAt, 999); },
       {"Invalid free index page pointer", kIndexesInvalid},
       {"Invalid free index page pointer, error fixed", kIndexesFixing, kIndexesFixed}},
      {"IndexRoot",
       [](F& f) { f.Patch32(".idx", kIdxRootsAt + 4, 999); },
       {"Invalid root page pointer for index ByName", kIndexesInvalid},
       {"Invalid root page pointer for index ByName, error fixed", kIndexesFixing, kIndexesFixed}},
      {"SecondaryKeySize",
       [](F& f) { f.Patch(".idx", IndexDescriptor(1) + 61, U16(99)); },
       {"Invalid key size of 99 for index ByName", kIndexesInvalid},
       {"Invalid key size of 99 for index ByName, error fixed", kIndexesFixing, kIndexesFixed}},
      // An index name's first character is checked as stored, as for fields.
      {"IndexNameLeadingBlank",
       [](F& f) { f.Patch(".idx", IndexDescriptor(1), ShortText(" ByNam")); },
       {"Invalid index name for index  ByNam"},
       {"Invalid index name for index  ByNam, error fixed"}},
      {"IndexNameFirstCharacterFF",
       [](F& f) { f.Patch(".idx", IndexDescriptor(1), ShortText("\377ByNam")); },
       {"Invalid index name for index \377ByNam"},
       {"Invalid index name for index \377ByNam, error fixed"}},
      {"IndexKeyFieldNumber",
       [](F& f) { f.Patch(".idx", IndexDescriptor(1) + 259, U16(9)); },
       {"Invalid field number 9 in index ByName", "Invalid key size of 0 for index ByName"},
       {"Invalid field number 9 in index ByName, error fixed and field removed from index",
        "Invalid key size of 0 for index ByName, error fixed and index removed"}},
      // A BLOB field gives no key: the opener refuses an index that names one.
      {"IndexKeyFieldIsBlob",
       [](F& f) { f.Patch(".idx", IndexDescriptor(1) + 259, U16(3)); },
       {"Invalid field number 3 in index ByName", "Invalid key size of 0 for index ByName"},
       {"Invalid field number 3 in index ByName, error fixed and field removed from index",
        "Invalid key size of 0 for index ByName, error fixed and index removed"}},
      {"TextIndexOnIntegerField",
       [](F& f) {
         f.Patch(".idx", IndexDescriptor(31) + 130, {1});
         f.Patch(".idx", IndexDescriptor(31) + 259, U16(1));
       },
       {"Invalid field number 1 in index Sys Text",
        "Invalid key field count of 1 for index Sys Text"},
       {"Invalid field number 1 in index Sys Text, error fixed and field removed from index",
        "Invalid key field count of 1 for index Sys Text, error fixed"}},
      // The opener takes only 1 for the text index's flag, and only its exact
      // name. Mended in place, these need no rebuild; both answers are false,
      // as the table does not open as it is.
      {"TextIndexNoCountsFlag",
       [](F& f) { f.Patch(".idx", IndexDescriptor(31) + 515, {115}); },
       {"Invalid index definition for index Sys Text"},
       {"Invalid index definition for index Sys Text, error fixed"},
       {},
       {},
       false},
      {"TextIndexNameInCapitals",
       [](F& f) { f.Patch(".idx", IndexDescriptor(31), ShortText("SYS TEXT")); },
       {"Invalid index definition for index SYS TEXT"},
       {"Invalid index definition for index SYS TEXT, error fixed"},
       {},
       {},
       false},
      // A definition in a slot past the index count: the opener refuses it.
      {"IndexDescriptorPastTheCount",
       [](F& f) { f.Patch(".idx", IndexDescriptor(5), ShortText("Lost")); },
       {"Invalid index definition after the last index", kIndexesInvalid},
       {"Invalid index definition after the last index, error fixed", kIndexesFixing,
        kIndexesFixed}},
      {"PrimaryIndexUniqueFlag",  // the opener takes only 1
       [](F& f) { f.Patch(".idx", IndexDescriptor(0) + 128, {187}); },
       {"Invalid primary index definition", "Invalid key size of 5 for index "},
       {"Invalid primary index definition, error fixed"},
       {},
       {},
       false},
      {"PrimaryIndexName",
       [](F& f) { f.Patch(".idx", IndexDescriptor(0), ShortText("X")); },
       {"Invalid primary index definition"},
       {"Invalid primary index definition, error fixed"},
       {},
       {},
       false},
      // ---- Records ----
      {"RecordHash",
       [](F& f) { f.Patch(".dat", f.RecordOffset(3) + 9, {0xEE}); },
       {"Checksum for logical record # 3 (logical record ID of 3) is invalid and the data is "
        "most likely corrupted"},
       {"Checksum for logical record # 3 (logical record ID of 3) is invalid and the data is "
        "most likely corrupted, error fixed"}},
      {"FieldValue",
       [](F& f) { f.Patch(".dat", f.RecordOffset(4) + f.ValueOffset(2), {'Q'}); },
       {"Checksum for logical record # 4 (logical record ID of 4) is invalid and the data is "
        "most likely corrupted",
        kIndexesInvalid},
       {"Checksum for logical record # 4 (logical record ID of 4) is invalid and the data is "
        "most likely corrupted, error fixed",
        kIndexesFixing, kIndexesFixed},
       {4}},
      {"DuplicateRecordID",
       [](F& f) { f.Patch32(".dat", f.RecordOffset(5) + 5, 4); },
       {"Logical record ID 4 for physical record # 5 is invalid"},
       {"Logical record ID 4 for physical record # 5 is invalid, error fixed"}},
      {"RecordIDZeroBehindTheCounter",  // the counter would give slot 2's ID again
       [](F& f) {
         f.Patch32(".dat", f.RecordOffset(3) + 5, 0);
         f.Patch32(".dat", kDhLastRecordIDAt, 1);
       },
       {"Logical record ID 0 for physical record # 3 is invalid"},
       {"Logical record ID 0 for physical record # 3 is invalid, error fixed"}},
      {"RecordIDZeroWithADamagedCounter",  // the counter's next value would be 0 again
       [](F& f) {
         f.Patch32(".dat", f.RecordOffset(6) + 5, 0);
         f.Patch32(".dat", kDhLastRecordIDAt, -1);
       },
       {"Logical record ID 0 for physical record # 6 is invalid"},
       {"Logical record ID 0 for physical record # 6 is invalid, error fixed"}},
      {"RecordIDZero",
       [](F& f) { f.Patch32(".dat", f.RecordOffset(6) + 5, 0); },
       {"Logical record ID 0 for physical record # 6 is invalid"},
       {"Logical record ID 0 for physical record # 6 is invalid, error fixed"}},
      // A record whose status says deleted while the indexes still hold it:
      // a cursor's walk meets an entry without its record.
      {"RecordMarkedDeleted",
       [](F& f) { f.Patch(".dat", f.RecordOffset(4), {1}); },
       {"Invalid BLOB offset into BLOB file for physical record # 4", kIndexesInvalid,
        "Invalid total record count of 19"},
       {"Invalid BLOB offset into BLOB file for physical record # 4, error fixed", kIndexesFixing,
        kIndexesFixed, "Invalid total record count of 19, error fixed"},
       {},
       {4}},
      {"BrokenFreeChain",
       [](F& f) { f.Patch32(".dat", f.RecordOffset(10) + 1, 3); },
       {"Invalid next free record pointer for physical record # 10"},
       {"Invalid next free record pointer for physical record # 10, error fixed"}},
      // ---- BLOB chains ----
      {"BlobChainCut",
       [](F& f) { f.Patch32(".blb", f.BlockOffset(f.MemoFirstBlock(19)) + 4, 0); },
       {"BLOB size mismatch in BLOB file for physical record # 19"},
       {"BLOB size mismatch in BLOB file for physical record # 19, error fixed"},
       {19}},
      {"BlobChainHoldingNothing",  // its repair once set the length to 0, still a mismatch
       [](F& f) {
         const size_t first = f.BlockOffset(f.MemoFirstBlock(19));
         f.Patch32(".blb", first + 4, 0);
         f.Patch(".blb", first + 8, {0, 0});
       },
       {"BLOB size mismatch in BLOB file for physical record # 19"},
       {"BLOB size mismatch in BLOB file for physical record # 19, error fixed"},
       {19}},
      {"BlobChainLooped",
       [](F& f) {
         const int32_t first = f.MemoFirstBlock(19);
         const int32_t second = f.Read32(".blb", f.BlockOffset(first) + 4);
         f.Patch32(".blb", f.BlockOffset(second) + 4, first);
       },
       {"Recursive intra-block pointer in BLOB file for physical record # 19"},
       {"Recursive intra-block pointer in BLOB file for physical record # 19, error fixed"},
       {19}},
      // The last block claims more than a block holds and the length agrees:
      // the reader would stop at the block's end.
      {"BlobLastBlockLongerThanABlock",
       [](F& f) {
         const int32_t first = f.MemoFirstBlock(19);
         int32_t last = first;
         while (f.Read32(".blb", f.BlockOffset(last) + 4) != 0)
           last = f.Read32(".blb", f.BlockOffset(last) + 4);
         constexpr uint16_t kClaimed = kRepairBlockSize - 18 + 4;
         f.Patch(".blb", f.BlockOffset(last) + 8, U16(kClaimed));
         f.Patch32(".blb", f.BlockOffset(first) + 14, 2 * (kRepairBlockSize - 18) + kClaimed);
       },
       {"Invalid block size in BLOB file for physical record # 19"},
       {"Invalid block size in BLOB file for physical record # 19, error fixed",
        "BLOB size mismatch in BLOB file for physical record # 19, error fixed"},
       {19}},
      // The length ends with the second block, which still links to a third
      // that holds nothing: the sums agree, the reader refuses the link.
      {"BlobChainLinkedPastItsLength",
       [](F& f) {
         const int32_t first = f.MemoFirstBlock(19);
         const int32_t second = f.Read32(".blb", f.BlockOffset(first) + 4);
         const int32_t third = f.Read32(".blb", f.BlockOffset(second) + 4);
         f.Patch32(".blb", f.BlockOffset(first) + 14, 2 * (kRepairBlockSize - 18));
         f.Patch(".blb", f.BlockOffset(third) + 8, U16(0));
       },
       {"Invalid intra-block pointer in BLOB file for physical record # 19"},
       {"Invalid intra-block pointer in BLOB file for physical record # 19, error fixed"},
       {19}},
      // The last block holds nothing: a repair sets the length to the blocks
      // before it and ends the chain there.
      {"BlobLastBlockEmpty",
       [](F& f) {
         const int32_t first = f.MemoFirstBlock(19);
         const int32_t second = f.Read32(".blb", f.BlockOffset(first) + 4);
         const int32_t third = f.Read32(".blb", f.BlockOffset(second) + 4);
         f.Patch(".blb", f.BlockOffset(third) + 8, U16(0));
       },
       {"BLOB size mismatch in BLOB file for physical record # 19"},
       {"BLOB size mismatch in BLOB file for physical record # 19, error fixed"},
       {19}},
      {"BlobChainSharedByTwoRecords",
       [](F& f) { f.Patch32(".dat", f.RecordOffset(18) + f.ValueOffset(3), f.MemoFirstBlock(19)); },
       {"Invalid BLOB offset in BLOB file for physical record # 18"},
       {"Invalid BLOB offset in BLOB file for physical record # 18, error fixed"},
       {18}},
      {"BlobWrongStamp",
       [](F& f) { f.Patch32(".blb", f.BlockOffset(f.MemoFirstBlock(17)) + 10, 12345); },
       {"Invalid BLOB offset in BLOB file for physical record # 17"},
       {"Invalid BLOB offset in BLOB file for physical record # 17, error fixed"},
       {17}},
      {"BlobOffsetBeyondFile",
       [](F& f) { f.Patch32(".dat", f.RecordOffset(16) + f.ValueOffset(3), 9999); },
       {"Invalid BLOB offset into BLOB file for physical record # 16"},
       {"Invalid BLOB offset into BLOB file for physical record # 16, error fixed"},
       {16}},
      // ---- Index pages ----
      {"IndexPageOverwritten",
       [](F& f) { f.Patch(".idx", IndexPage(1), std::vector<uint8_t>(kRepairPageSize, 0xAB)); },
       {kIndexesInvalid},
       {kIndexesFixing, kIndexesFixed}},
      {"IndexEntryMissing",
       [](F& f) {
         const uint32_t root = static_cast<uint32_t>(f.Read32(".idx", kIdxRootsAt));
         const std::string file = f.Bytes(".idx");
         const uint16_t count =
             DecodeFixed16LE(reinterpret_cast<const uint8_t*>(file.data()) + IndexPage(root) + 1);
         f.Patch(".idx", IndexPage(root) + 1, U16(static_cast<uint16_t>(count - 1)));
       },
       {kIndexesInvalid},
       {kIndexesFixing, kIndexesFixed}},
      {"IndexEntryExtra",
       [](F& f) {
         const uint32_t root = static_cast<uint32_t>(f.Read32(".idx", kIdxRootsAt));
         const std::string file = f.Bytes(".idx");
         const uint16_t count =
             DecodeFixed16LE(reinterpret_cast<const uint8_t*>(file.data()) + IndexPage(root) + 1);
         f.Patch(".idx", IndexPage(root) + 1, U16(static_cast<uint16_t>(count + 1)));
       },
       {kIndexesInvalid},
       {kIndexesFixing, kIndexesFixed}},
      // ---- Truncated files ----
      {"TruncatedDataFile",
       [](F& f) { f.Truncate(".dat", 10); },
       {"Physical records not aligned on even record size boundaries",
        "Physical record count not correct"},
       {"Physical records not aligned on even record size boundaries, error fixed",
        "Physical record count not correct, error fixed"},
       {},
       {20}},
      {"TruncatedIndexFile",
       [](F& f) { f.Truncate(".idx", 100); },
       {kIndexesInvalid},
       {kIndexesFixing, kIndexesFixed}},
      {"TruncatedBlobFile",
       [](F& f) { f.Truncate(".blb", 10); },
       {"BLOB blocks not aligned on even block size boundaries",
        "Physical BLOB block count not correct"},
       {"BLOB blocks not aligned on even block size boundaries, error fixed",
        "Physical BLOB block count not correct, error fixed"},
       {19}},
  };
}

class DamageTest : public DamageFixture, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamageTest, VerificationFindsRepairMendsAndKeepsEveryReadableRecord) {
  const DamageCase& c = GetParam();
  c.damage(*this);
  const auto damaged = DirectorySnapshot(db_.path());

  const RepairRun verification = Verify();
  EXPECT_EQ(verification.result, c.verify_answer) << ::testing::PrintToString(verification.log);
  for (const std::string& line : c.verify_lines)
    EXPECT_THAT(verification.Findings(), Contains(line))
        << ::testing::PrintToString(verification.log);
  EXPECT_EQ(DirectorySnapshot(db_.path()), damaged) << "the verification changed the files";
  if (verification.result) ExpectEveryRowReads(db_.path(), kRepairTable);

  const RepairRun repair = Repair();
  EXPECT_EQ(repair.result, c.repair_answer.value_or(c.verify_answer))
      << ::testing::PrintToString(repair.log);
  for (const std::string& line : c.repair_lines)
    EXPECT_THAT(repair.Findings(), Contains(line)) << ::testing::PrintToString(repair.log);
  ExpectEveryRowReads(db_.path(), kRepairTable);

  const RepairRun after = Verify();
  EXPECT_TRUE(after.result) << ::testing::PrintToString(after.log);

  const std::vector<PartValues> records = Records();
  for (const PartValues& sound : SoundRecords()) {
    if (c.lost.count(sound.id) != 0) continue;
    const auto found = std::find_if(records.begin(), records.end(),
                                    [&](const PartValues& r) { return r.id == sound.id; });
    ASSERT_NE(found, records.end()) << "record " << sound.id << " was lost";
    if (c.changed.count(sound.id) == 0) {
      EXPECT_EQ(*found, sound) << "record " << sound.id;
    }
  }
  // Sound means usable: the next writes work and touch no committed value.
  ExpectWriteWorkloadHolds(db_.path(), kRepairTable);
}

INSTANTIATE_TEST_SUITE_P(Catalogue, DamageTest, ::testing::ValuesIn(Catalogue()),
                         [](const ::testing::TestParamInfo<DamageCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace quiram::testing
