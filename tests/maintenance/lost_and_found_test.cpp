// The lost-and-found file of a repair: every item it saves holds the bytes
// the table's files held at the offset it names before the repair (still
// enciphered for an encrypted table), nothing else is saved, each run
// appends after a header line of its own, and the file is made private to
// the owner of the table.
#include "maintenance/lost_and_found.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "engine/data_engine.h"
#include "engine/engine_error.h"
#include "engine/password_check.h"
#include "storage/blob_file_format.h"
#include "storage/data_file_format.h"
#include "support/base64.h"
#include "tests/maintenance/repair_fixture.h"
#include "tests/testing/every_row.h"
#include "tests/testing/file_fault.h"
#include "tests/testing/power_cut.h"
#include "tests/testing/temp_dir.h"

namespace quiram::testing {
namespace {

using nlohmann::json;

std::vector<uint8_t> FromBase64(const std::string& text) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(DecodeBase64(text, out)) << "not base64: " << text;
  return out;
}

// The parsed lines of a lost-and-found file.
std::vector<json> LostLines(const std::string& path) {
  std::vector<json> lines;
  std::istringstream in(ReadFileBytes(path));
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

bool IsHeader(const json& line) {
  return line.contains("operation");
}

// What an item must say, its bytes aside.
struct ExpectedItem {
  std::string reason;
  uint32_t slot;
  std::string field;  // empty: the item is a record slot
  std::string file;
  size_t offset;
  size_t length;
};

// Each item's place, its origin and its bytes against the files as they
// were before the repair (`before`: file name -> contents).
void ExpectItems(const std::vector<json>& items, const std::vector<ExpectedItem>& expected,
                 const std::map<std::string, std::string>& before, const std::string& table) {
  ASSERT_EQ(items.size(), expected.size()) << json(items).dump(1);
  for (size_t i = 0; i < items.size(); ++i) {
    const json& item = items[i];
    const ExpectedItem& want = expected[i];
    SCOPED_TRACE(item.dump());
    EXPECT_EQ(item["table"], table);
    EXPECT_EQ(item["reason"], want.reason);
    EXPECT_EQ(item["slot"], want.slot);
    EXPECT_EQ(item["file"], want.file);
    EXPECT_EQ(item["offset"], want.offset);
    if (want.field.empty())
      EXPECT_FALSE(item.contains("field"));
    else
      EXPECT_EQ(item["field"], want.field);
    const std::string& file = before.at(want.file);
    ASSERT_LE(want.offset + want.length, file.size());
    const std::vector<uint8_t> stored(
        file.begin() + static_cast<std::ptrdiff_t>(want.offset),
        file.begin() + static_cast<std::ptrdiff_t>(want.offset + want.length));
    EXPECT_EQ(FromBase64(item["bytes"].get<std::string>()), stored);
  }
}

class LostAndFoundTest : public RepairFixture {
 protected:
  std::string LostFile() const { return FileOf(".lost"); }
  bool LostFileExists() const { return std::filesystem::exists(LostFile()); }
  std::map<std::string, std::string> Snapshot() const {
    return {{"parts.dat", Bytes(".dat")}, {"parts.blb", Bytes(".blb")}};
  }
  // The blocks of record n's memo, in chain order, as the file holds them.
  std::vector<uint32_t> MemoBlocks(uint32_t n) const {
    std::vector<uint32_t> blocks;
    for (int32_t b = MemoFirstBlock(n); b != 0; b = Read32(".blb", BlockOffset(b) + 4))
      blocks.push_back(static_cast<uint32_t>(b));
    return blocks;
  }
  ExpectedItem Block(const std::string& reason, uint32_t slot, uint32_t block) const {
    return {reason, slot, "Memo", "parts.blb", BlockOffset(block), kRepairBlockSize};
  }
  ExpectedItem Slot(const std::string& reason, uint32_t slot) const {
    return {reason, slot, "", "parts.dat", RecordOffset(slot), RecordSize()};
  }

  // Record 7 takes record 6's key (a duplicate in the primary index): the
  // rebuild drops it with its two-block memo. Record 8's memo loses its
  // length (the value is emptied); record 19's second block claims a wrong
  // used length (its chain is cut after it, and the third block goes).
  std::vector<ExpectedItem> DamageThreeWays() {
    const std::vector<uint32_t> memo7 = MemoBlocks(7), memo8 = MemoBlocks(8),
                                memo19 = MemoBlocks(19);
    EXPECT_EQ(memo7.size(), 2u);
    EXPECT_EQ(memo8.size(), 2u);
    EXPECT_EQ(memo19.size(), 3u);
    Patch32(".dat", RecordOffset(7) + ValueOffset(1), 6);
    Patch32(".blb", BlockOffset(memo8[0]) + kBlkTotalLength, 0);
    Patch(".blb", BlockOffset(memo19[1]) + kBlkUsedLength, {40, 0});
    const std::string emptied =
        "BLOB size mismatch in BLOB file for physical record # 8, error fixed";
    const std::string cut = "Invalid block size in BLOB file for physical record # 19, error fixed";
    const std::string dropped =
        "Error rebuilding index keys for physical record # 7, error fixed but physical record "
        "deleted";
    return {Block(emptied, 8, memo8[0]), Block(emptied, 8, memo8[1]),
            Block(cut, 19, memo19[2]),   Slot(dropped, 7),
            Block(dropped, 7, memo7[0]), Block(dropped, 7, memo7[1])};
  }

  // The blocks of the BLOB file's free chain.
  std::set<uint32_t> FreeBlocks() const {
    std::set<uint32_t> blocks;
    for (int32_t n = Read32(".blb", kBhFirstFreeBlock); n != 0;
         n = Read32(".blb", BlockOffset(static_cast<uint32_t>(n)) + kBlkNextBlock)) {
      if (!blocks.insert(static_cast<uint32_t>(n)).second) break;
    }
    return blocks;
  }
};

TEST_F(LostAndFoundTest, ARepairSavesWhatItDropsCutsAndEmptiesAsTheFilesHeldIt) {
  const std::vector<ExpectedItem> expected = DamageThreeWays();
  const auto before = Snapshot();
  const RepairRun repair = Repair();
  EXPECT_FALSE(repair.result);
  ExpectEveryRowReads(db_.path(), kRepairTable);
  EXPECT_TRUE(Verify().result);

  const std::vector<json> lines = LostLines(LostFile());
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(IsHeader(lines[0])) << lines[0].dump();
  EXPECT_EQ(lines[0]["operation"], "repair");
  EXPECT_EQ(lines[0]["table"], "parts");
  // "yyyy-mm-ddThh:mm:ssZ"
  const std::string time = lines[0]["time"].get<std::string>();
  const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
  ASSERT_EQ(time.size(), shape.size()) << time;
  for (size_t i = 0; i < shape.size(); ++i)
    EXPECT_TRUE(shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(time[i])) != 0
                                : time[i] == shape[i])
        << time;
  const std::vector<json> items(lines.begin() + 1, lines.end());
  ExpectItems(items, expected, before, "parts");
  // Every reason is a line of the repair's log, as logged.
  for (const json& item : items)
    EXPECT_THAT(repair.Findings(), ::testing::Contains(item["reason"].get<std::string>()));
  // Every block saved is free again: the values lost them, or the dropped
  // record's values were removed with it.
  const std::set<uint32_t> free_blocks = FreeBlocks();
  for (const ExpectedItem& item : expected) {
    if (item.file != "parts.blb") continue;
    EXPECT_EQ(free_blocks.count(static_cast<uint32_t>((item.offset - 512) / kRepairBlockSize + 1)),
              1u)
        << item.offset;
  }
  // A new value takes them (and more): the allocator finds none still linked.
  {
    TDataCursor c(db_.directory(), kRepairTable);
    c.Open();
    c.Append();
    Set(c, "ID", I32(21));
    const std::string memo(300, 'n');
    c.WriteBlobValue(c.FieldNumber("Memo"), memo.data(), memo.size());
    c.Post();
    c.Close();
  }
  EXPECT_TRUE(FreeBlocks().empty());
  ExpectEveryRowReads(db_.path(), kRepairTable);
  EXPECT_TRUE(Verify().result);
  // The record IDs as the slots held them.
  for (const json& item : items) {
    const uint32_t slot = item["slot"];
    EXPECT_EQ(item["record_id"],
              DecodeInt32LE(reinterpret_cast<const uint8_t*>(before.at("parts.dat").data()) +
                            RecordOffset(slot) + kRecRecordID));
  }
}

// A power cut anywhere in a repair loses nothing it removes: each place it
// saves holds afterwards either its bytes as before the repair, or a whole
// line of the lost-and-found file holds them. The file is synced before the
// table's first write, not after each item, so this is the order that counts.
TEST_F(LostAndFoundTest, APowerCutAnywhereLeavesEachSavedPlaceInTheTableOrInTheFile) {
  const std::vector<ExpectedItem> expected = DamageThreeWays();
  const auto before = Snapshot();
  TempDir originals;
  CopyDirectoryFiles(db_.path(), originals.path());
  const auto repair = [](const std::string& path) {
    CursorSession db(path);
    TDataCursor c(db.directory(), kRepairTable, true);
    VerifyRepairTable(c, {.verify_only = false});
  };
  int64_t operations = 0;
  {
    TempDir reference;
    CopyDirectoryFiles(originals.path(), reference.path());
    PowerCut count(reference.path());
    repair(reference.path());
    operations = count.Operations();
  }
  ASSERT_GT(operations, 5);
  for (const PowerCutPoint& point : PowerCutPoints(operations)) {
    SCOPED_TRACE(point.Describe(operations));
    TempDir dir;
    CopyDirectoryFiles(originals.path(), dir.path());
    {
      PowerCut cut(dir.path());
      cut.CutAt(point.operation, point.loss, point.seed);
      try {
        repair(dir.path());
      } catch (const std::exception&) {
      }
      cut.CutNow();
      cut.Restore();
    }
    // Whole lines only: a line cut by the power saves nothing.
    std::vector<json> saved;
    std::istringstream in(ReadFileBytes(dir.File("parts.lost")));
    for (std::string line; std::getline(in, line);) {
      json parsed = json::parse(line, nullptr, false);
      if (!parsed.is_discarded() && parsed.contains("bytes")) saved.push_back(std::move(parsed));
    }
    for (const ExpectedItem& item : expected) {
      const std::string& was = before.at(item.file);
      const std::string old(was, item.offset, item.length);
      const std::string now = ReadFileBytes(dir.File(item.file));
      if (now.size() >= item.offset + item.length &&
          now.compare(item.offset, item.length, old) == 0)
        continue;
      const bool kept = std::any_of(saved.begin(), saved.end(), [&](const json& line) {
        const std::vector<uint8_t> bytes = FromBase64(line["bytes"].get<std::string>());
        return line["file"] == item.file && line["offset"] == item.offset &&
               std::string(bytes.begin(), bytes.end()) == old;
      });
      EXPECT_TRUE(kept) << item.reason << " at " << item.file << " " << item.offset << "; saved "
                        << saved.size() << " lines";
    }
    if (::testing::Test::HasFailure()) break;
  }
}

TEST_F(LostAndFoundTest, ASecondRepairAppendsAfterAHeaderOfItsOwn) {
  DamageThreeWays();
  Repair();
  const std::string first_run = ReadFileBytes(LostFile());
  ASSERT_FALSE(first_run.empty());

  // Record 12 takes record 11's key.
  const std::vector<uint32_t> memo12 = MemoBlocks(12);
  Patch32(".dat", RecordOffset(12) + ValueOffset(1), 11);
  const auto before = Snapshot();
  Repair();
  const std::string both_runs = ReadFileBytes(LostFile());
  ASSERT_GT(both_runs.size(), first_run.size());
  EXPECT_EQ(both_runs.substr(0, first_run.size()), first_run) << "the first run's lines changed";

  const std::vector<json> lines = LostLines(LostFile());
  std::vector<size_t> headers;
  for (size_t i = 0; i < lines.size(); ++i)
    if (IsHeader(lines[i])) headers.push_back(i);
  ASSERT_EQ(headers, (std::vector<size_t>{0, 7}));
  const std::string dropped =
      "Error rebuilding index keys for physical record # 12, error fixed but physical record "
      "deleted";
  std::vector<ExpectedItem> expected = {Slot(dropped, 12)};
  for (const uint32_t block : memo12) expected.push_back(Block(dropped, 12, block));
  ExpectItems({lines.begin() + 8, lines.end()}, expected, before, "parts");
}

TEST_F(LostAndFoundTest, NoFileForASoundRepairOrAnyVerification) {
  EXPECT_TRUE(Repair().result);
  EXPECT_TRUE(Repair(true).result);
  EXPECT_FALSE(LostFileExists());
  DamageThreeWays();
  EXPECT_FALSE(Verify().result);
  EXPECT_FALSE(LostFileExists());
}

TEST_F(LostAndFoundTest, TheFileIsPrivateWhateverTheUmask) {
  DamageThreeWays();
  const mode_t mask = ::umask(0277);
  Repair();
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(LostFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(LostAndFoundTest, TheFileBelongsToTheOwnerOfTheDataFile) {
  // Only root may give a file to another user; CI runs as root, where this
  // case must run. The case below makes the same condition for every user.
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can give a file to another user";
  ASSERT_EQ(::chown(FileOf(".dat").c_str(), 4321, 8765), 0);
  DamageThreeWays();
  Repair();
  struct stat st {};
  ASSERT_EQ(::stat(LostFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 8765u);
}

TEST_F(LostAndFoundTest, TheFileBelongsToTheRecordedOwnerOfTheDataFile) {
  ScopedFileOwners owners;
  const uint32_t mode = platform::StatPath(FileOf(".dat")).mode;
  ASSERT_EQ(platform::SetOwnerAndMode(FileOf(".dat"), 4321, 8765, mode), 0);
  DamageThreeWays();
  Repair();
  const platform::PathInfo lost = platform::StatPath(LostFile());
  ASSERT_TRUE(lost.exists);
  EXPECT_EQ(lost.owner, 4321u);
  EXPECT_EQ(lost.group, 8765u);
  EXPECT_EQ(lost.mode & 07777, 0600u);
}

// A place is saved once per run, with the bytes of its first save: a record
// whose two values both lose their blocks is one slot in the file, as the
// table held it before the first mend. The next run saves it again.
TEST(LostAndFoundOnce, APlaceIsSavedOncePerRun) {
  TempDir dir;
  WriteFileBytes(dir.File("parts.dat"), "");
  const auto item = [](const std::string& reason, const std::string& file, int64_t offset,
                       uint8_t byte) {
    return TLostItem{reason, {.slot = 3}, file, offset, {byte, byte}};
  };
  {
    TLostAndFound lost("parts", dir.path(), dir.File("parts.dat"), "repair", 0);
    lost.Save({item("first value", "parts.dat", 100, 1), item("block", "parts.blb", 100, 2)});
    lost.Save({item("second value", "parts.dat", 100, 9), item("block", "parts.blb", 612, 3)});
    lost.Save({item("again", "parts.blb", 100, 4)});
    EXPECT_EQ(lost.ItemsSaved(), 3u);
  }
  std::vector<json> lines = LostLines(dir.File("parts.lost"));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1]["reason"], "first value");
  EXPECT_EQ(FromBase64(lines[1]["bytes"]), (std::vector<uint8_t>{1, 1}));
  EXPECT_EQ(lines[3]["offset"], 612);
  {
    TLostAndFound lost("parts", dir.path(), dir.File("parts.dat"), "repair", 0);
    lost.Save({item("next run", "parts.dat", 100, 5)});
  }
  lines = LostLines(dir.File("parts.lost"));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[5]["reason"], "next run");
}

// A lost-and-found file that cannot take the items ends the repair with
// the error before it discards anything: no block of a value is given up,
// and no record taken out. Case 0: a link in the file's place (never
// followed); case 1: a full disk.
class LostFileRefusedTest : public LostAndFoundTest, public ::testing::WithParamInterface<int> {};

TEST_P(LostFileRefusedTest, TheRepairStopsBeforeItDiscardsAnything) {
  const std::string target = db_.File("elsewhere");
  if (GetParam() == 0) {
    WriteFileBytes(target, "keep me");
    ASSERT_EQ(::symlink(target.c_str(), LostFile().c_str()), 0);
  }
  DamageThreeWays();
  const std::string blocks = Bytes(".blb").substr(kBlobHeaderSize);
  ScopedFileFault full([](platform::FileCall call, const std::string& path) {
    const bool lost = path.size() > 5 && path.compare(path.size() - 5, 5, ".lost") == 0;
    return call == platform::FileCall::kWrite && lost ? ENOSPC : 0;
  });
  EXPECT_THROW(Repair(), EQUIRAMEngineError);
  EXPECT_EQ(Bytes(".blb").substr(kBlobHeaderSize), blocks);
  EXPECT_EQ(Bytes(".dat")[RecordOffset(7) + kRecStatus], 0) << "record 7 was taken out";
  if (GetParam() == 0) {
    EXPECT_EQ(ReadFileBytes(target), "keep me");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LostFileRefusedTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == 0 ? "ALink" : "AFullDisk");
                         });

TEST(LostAndFoundEncrypted, ItemsAreEncipheredAsStored) {
  CursorSession db;
  TTableDefinition def = Definition({IntField("ID"), TextField("Name", 20), MemoField("Memo")});
  def.Indexes = {Index("", {"ID"}, true)};
  def.Encrypted = true;
  def.Password = "Secret 1";
  def.BlobBlockSize = 64;
  {
    TDataCursor maker(db.directory(), "vault");
    maker.CreateTable(def);
  }
  {
    TDataCursor c(db.directory(), "vault");
    c.Open();
    for (int id = 1; id <= 6; ++id) {
      c.Append();
      Set(c, "ID", I32(id));
      Set(c, "Name", Text("Secret " + std::to_string(id)));
      const std::string memo(100, static_cast<char>('a' + id));
      c.WriteBlobValue(3, memo.data(), memo.size());
      c.Post();
    }
    c.Close();
  }
  // Slot 4 takes slot 3's key: deciphered, patched and enciphered again.
  std::string data = ReadFileBytes(db.File("vault.dat"));
  const auto* header = reinterpret_cast<const uint8_t*>(data.data());
  const size_t record_size = DecodeFixed16LE(header + kDhRecordSize);
  const size_t slot4 = kDataHeaderSize + 3 * kFieldDescriptorSize + 3 * record_size;
  std::vector<uint8_t> context = PasswordContext(PasswordKey("Secret 1"));
  std::vector<uint8_t> record(data.begin() + static_cast<std::ptrdiff_t>(slot4),
                              data.begin() + static_cast<std::ptrdiff_t>(slot4 + record_size));
  Engine().DecryptBuffer(context.data(), record.data(), record.size());
  ASSERT_EQ(DecodeInt32LE(record.data() + 26), 4);
  EncodeInt32LE(record.data() + 26, 3);
  const int32_t first_block = DecodeInt32LE(record.data() + 53);
  Engine().EncryptBuffer(context.data(), record.data(), record.size());
  std::memcpy(data.data() + slot4, record.data(), record.size());
  WriteFileBytes(db.File("vault.dat"), data);
  const std::map<std::string, std::string> before = {
      {"vault.dat", data}, {"vault.blb", ReadFileBytes(db.File("vault.blb"))}};

  {
    TDataCursor c(db.directory(), "vault", true);
    EXPECT_FALSE(VerifyRepairTable(c, {.verify_only = false}));
  }
  ExpectEveryRowReads(db.path(), "vault", "Secret 1");

  const std::vector<json> lines = LostLines(db.File("vault.lost"));
  ASSERT_EQ(lines.size(), 1u + 1u + 3u) << json(lines).dump(1);  // header, slot, three blocks
  const std::string dropped =
      "Error rebuilding index keys for physical record # 4, error fixed but physical record "
      "deleted";
  std::vector<ExpectedItem> expected = {{dropped, 4, "", "vault.dat", slot4, record_size}};
  const auto* blob = reinterpret_cast<const uint8_t*>(before.at("vault.blb").data());
  for (int32_t b = first_block, k = 0; k < 3; ++k) {
    const size_t at = kBlobHeaderSize + static_cast<size_t>(b - 1) * 64;
    expected.push_back({dropped, 4, "Memo", "vault.blb", at, 64});
    // The link as the block holds it, deciphered.
    std::vector<uint8_t> block(blob + at, blob + at + 64);
    Engine().DecryptBuffer(context.data(), block.data(), block.size());
    b = DecodeInt32LE(block.data() + kBlkNextBlock);
  }
  ExpectItems({lines.begin() + 1, lines.end()}, expected, before, "vault");
  // Nothing of the plain text is in the file.
  for (const json& item : std::vector<json>(lines.begin() + 1, lines.end())) {
    const std::vector<uint8_t> bytes = FromBase64(item["bytes"].get<std::string>());
    const std::string raw(bytes.begin(), bytes.end());
    EXPECT_EQ(raw.find("Secret 4"), std::string::npos);
    EXPECT_EQ(raw.find(std::string(20, 'e')), std::string::npos);
  }
}

}  // namespace
}  // namespace quiram::testing
