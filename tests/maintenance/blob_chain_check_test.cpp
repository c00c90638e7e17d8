// BLOB chains after an upgrade from a block size that is not a multiple of
// 8: the chains of the old blocks (payload S - 18) are checked under the old
// size and repacked into the current blocks (payload S8 - 18), keeping every
// value whole and its first block; the blocks no longer needed go to the
// free chain.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/maintenance/repair_fixture.h"

namespace quiram::testing {
namespace {

constexpr uint32_t kOldBlockSize = 61;  // the new blocks are 64 bytes
constexpr uint32_t kOldPayload = kOldBlockSize - 18;

class OldBlockSizeTest : public RepairFixture {
 protected:
  // Rewrites the BLOB file as a writer with 61-byte blocks left it (each
  // block stored in a 64-byte slot, as the upgrade converts them): every
  // value in blocks of 43 payload bytes. Returns the number of blocks.
  uint32_t LayOutOldChains() {
    std::string blob = Bytes(".blb").substr(0, 512);
    uint32_t next = 1;
    for (const PartValues& v : SoundRecords()) {
      if (v.memo.empty()) continue;
      const uint32_t record = static_cast<uint32_t>(v.id);  // slot n holds ID n
      const uint32_t stamp =
          static_cast<uint32_t>(Read32(".dat", RecordOffset(record) + ValueOffset(3) + 4));
      const uint32_t count = static_cast<uint32_t>((v.memo.size() + kOldPayload - 1) / kOldPayload);
      Patch32(".dat", RecordOffset(record) + ValueOffset(3), static_cast<int32_t>(next));
      for (uint32_t i = 0; i < count; ++i) {
        std::string block(kRepairBlockSize, '\0');
        uint8_t* b = reinterpret_cast<uint8_t*>(block.data());
        const size_t from = i * kOldPayload;
        const size_t used = std::min<size_t>(kOldPayload, v.memo.size() - from);
        EncodeInt32LE(b + 0, i == 0 ? 0 : static_cast<int32_t>(next + i - 1));
        EncodeInt32LE(b + 4, i + 1 < count ? static_cast<int32_t>(next + i + 1) : 0);
        EncodeFixed16LE(b + 8, static_cast<uint16_t>(used));
        EncodeFixed32LE(b + 10, stamp);
        EncodeFixed32LE(b + 14, i == 0 ? static_cast<uint32_t>(v.memo.size()) : 0);
        std::memcpy(b + 18, v.memo.data() + from, used);
        blob += block;
      }
      next += count;
    }
    uint8_t* header = reinterpret_cast<uint8_t*>(blob.data());
    EncodeInt32LE(header + 25, 0);
    EncodeInt32LE(header + 29, static_cast<int32_t>(next));
    WriteFileBytes(FileOf(".blb"), blob);
    return next - 1;
  }

  RepairRun RepairAfterUpgrade() {
    RepairRun run;
    TDataCursor c(db_.directory(), kRepairTable, true);
    c.SetLogCallback([&](void*, const std::string& m) { run.log.push_back(m); }, nullptr);
    run.result = VerifyRepairTable(c, {.verify_only = false,
                                       .adopt_blob_stamps = true,
                                       .force_index_rebuild = true,
                                       .old_blob_block_size = kOldBlockSize});
    return run;
  }

  // Blocks in the BLOB file's free chain.
  size_t FreeBlocks() const {
    size_t count = 0;
    for (int32_t n = Read32(".blb", 25); n != 0 && count < 1000; ++count)
      n = Read32(".blb", BlockOffset(static_cast<uint32_t>(n)) + 4);
    return count;
  }
};

TEST_F(OldBlockSizeTest, SoundChainsAreRepackedWhole) {
  const uint32_t blocks = LayOutOldChains();
  const RepairRun run = RepairAfterUpgrade();
  EXPECT_TRUE(run.result) << ::testing::PrintToString(run.log);
  EXPECT_EQ(run.log.size(), 2u) << ::testing::PrintToString(run.log);
  EXPECT_EQ(Records(), SoundRecords());
  EXPECT_TRUE(Verify().result);
  // The values of 91 and 133 bytes need one block less each.
  EXPECT_EQ(FreeBlocks(), 2u);
  EXPECT_EQ(Read32(".blb", 29), static_cast<int32_t>(blocks + 1));
}

TEST_F(OldBlockSizeTest, ChainDamagedUnderTheOldSizeIsCutThenRepacked) {
  LayOutOldChains();
  // Record 19 (133 bytes, four old blocks): its second block claims 40 bytes.
  const int32_t first = MemoFirstBlock(19);
  const int32_t second = Read32(".blb", BlockOffset(static_cast<uint32_t>(first)) + 4);
  Patch(".blb", BlockOffset(static_cast<uint32_t>(second)) + 8, {40, 0});
  const RepairRun run = RepairAfterUpgrade();
  EXPECT_FALSE(run.result);
  EXPECT_THAT(
      run.log,
      ::testing::Contains("Invalid block size in BLOB file for physical record # 19, error fixed"));
  EXPECT_THAT(
      run.log,
      ::testing::Contains("BLOB size mismatch in BLOB file for physical record # 19, error fixed"));
  std::vector<PartValues> expected = SoundRecords();
  const std::vector<PartValues> records = Records();
  ASSERT_EQ(records.size(), expected.size());
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].id != 19) {
      EXPECT_EQ(records[i], expected[i]);
      continue;
    }
    // What the chain held up to the cut: the first block and 40 bytes.
    const std::vector<uint8_t> whole = expected[i].memo;
    EXPECT_EQ(records[i].memo,
              std::vector<uint8_t>(whole.begin(), whole.begin() + kOldPayload + 40));
  }
  EXPECT_TRUE(Verify().result);
}

// Without stamps to tell the owner (they are adopted), two references to one
// chain must not both keep it: the value stays with one of them, the other
// loses its reference, and the repaired table verifies.
TEST_F(OldBlockSizeTest, AChainReferencedTwiceStaysWithOneRecord) {
  LayOutOldChains();
  Patch32(".dat", RecordOffset(18) + ValueOffset(3), MemoFirstBlock(19));
  const RepairRun run = RepairAfterUpgrade();
  EXPECT_FALSE(run.result);
  const RepairRun verified = Verify();
  EXPECT_TRUE(verified.result) << ::testing::PrintToString(verified.log);
  const std::vector<PartValues> expected = SoundRecords();
  const std::vector<PartValues> records = Records();
  ASSERT_EQ(records.size(), expected.size());
  std::vector<uint8_t> memo18, memo19;
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].id == 18)
      memo18 = records[i].memo;
    else if (records[i].id == 19)
      memo19 = records[i].memo;
    else
      EXPECT_EQ(records[i], expected[i]);
  }
  const std::vector<uint8_t> chain = expected[17].memo;  // record 19's value
  ASSERT_EQ(expected[17].id, 19);
  EXPECT_TRUE((memo18 == chain && memo19.empty()) || (memo18.empty() && memo19 == chain));
}

}  // namespace
}  // namespace quiram::testing
