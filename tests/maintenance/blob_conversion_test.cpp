// BLOB file conversion: byte offsets become block numbers and blocks grow to
// a multiple of 8 bytes, block numbers unchanged.
#include "maintenance/blob_conversion.h"

#include <gtest/gtest.h>

#include "engine/engine_file.h"
#include "maintenance/old_table_format.h"
#include "storage/blob_file_format.h"
#include "support/coding.h"
#include "tests/testing/cursor_fixture.h"
#include "tools/old_tables/old_table_writer.h"

namespace quiram {
namespace {

// For each old version, a table with a BLOB field is written with 100-byte blocks and converted to
// 104-byte blocks. Each block keeps its payload at byte 18, so 82 payload bytes fit in an old
// block.
TEST(BlobConversionTest, OffsetsBecomeBlockNumbersInBlocksOfAMultipleOf8) {
  for (uint8_t version : {kOldVersion104, kOldVersion300}) {
    SCOPED_TRACE(int{version});
    testing::CursorSession db;
    testing::OldTable t;
    t.version = version;
    t.blob_block_size = 100;
    t.fields = {testing::OldField{"B", 3}};
    // 200 bytes take three blocks of 82, 82 and 36 payload bytes.
    t.records.push_back({{std::string(200, 'a')}});  // blocks 1 to 3
    t.records.push_back({{std::string(5, 'b')}});    // block 4
    t.free_blob_blocks = 1;                          // block 5
    testing::WriteOldTable(db.File("t"), t);

    TDataCursor cursor(db.directory(), "t");
    TUpgradeContext context;
    context.cursor = &cursor;
    context.table = "t";
    context.version = version;
    context.old_block_size = 100;
    // 104 is the smallest multiple of 8 that is not below 100.
    context.new_block_size = 104;
    TEngineFile old_file;
    old_file.FileName = db.File("t.blb");
    old_file.Open();
    TEngineFile new_file;
    new_file.FileName = db.File("new.blb");
    new_file.CreateNew();
    // The returned count covers all five blocks: three for the first value, one for the second and
    // one free.
    EXPECT_EQ(ConvertBlobFile(context, old_file, new_file), 5u);
    new_file.Close();

    const std::string f = testing::ReadFileBytes(db.File("new.blb"));
    const auto* b = reinterpret_cast<const uint8_t*>(f.data());
    // There is a 512-byte header and then one 104-byte block per old block: 512 + 520 = 1032.
    ASSERT_EQ(f.size(), 512u + 5 * 104);
    EXPECT_EQ(b[kBhVersion], 6);
    // The next block number is one past the last block, here 6.
    EXPECT_EQ(DecodeInt32LE(b + kBhNextBlockNumber), 6);
    EXPECT_EQ(DecodeInt32LE(b + kBhFirstFreeBlock), 5);
    // Block numbers start at 1, so block 1 starts right after the header at 512 and block 4 at
    // 824.
    auto block = [&](int n) { return b + 512 + (n - 1) * 104; };
    EXPECT_EQ(DecodeInt32LE(block(1) + kBlkNextBlock), 2);
    EXPECT_EQ(DecodeInt32LE(block(2) + kBlkPrevBlock), 1);
    EXPECT_EQ(DecodeInt32LE(block(2) + kBlkNextBlock), 3);
    EXPECT_EQ(DecodeInt32LE(block(3) + kBlkPrevBlock), 2);
    // The value's full length is stored only in its first block.
    EXPECT_EQ(DecodeInt32LE(block(1) + kBlkTotalLength), 200);
    // The old payload of 82 bytes is kept, the 4 new bytes are zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block(1)) + 18, 82), std::string(82, 'a'));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block(1)) + 100, 4), std::string(4, '\0'));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block(4)) + 18, 5), "bbbbb");
  }
}

}  // namespace
}  // namespace quiram
