// Index file conversion: old definitions in the current slots, the default
// primary index and the text index of the newer old versions, and the copy
// of a 3.00 text page chain.
#include "maintenance/index_conversion.h"

#include <gtest/gtest.h>

#include "engine/engine_file.h"
#include "engine/format_settings.h"
#include "maintenance/header_conversion.h"
#include "maintenance/old_table_format.h"
#include "storage/index_file_format.h"
#include "support/coding.h"
#include "tests/testing/cursor_fixture.h"
#include "tools/old_tables/old_table_writer.h"

namespace quiram {
namespace {

class IndexConversionTest : public ::testing::Test {
 protected:
  // Converts t.idx of the described table; returns the new file's bytes.
  std::string Convert(const testing::OldTable& t, bool write = true) {
    if (write) testing::WriteOldTable(db.File("t"), t);
    TDataCursor cursor(db.directory(), "t");
    TUpgradeContext context;
    context.cursor = &cursor;
    context.table = "t";
    context.version = t.version;
    TEngineFile old_file;
    old_file.FileName = db.File("t.idx");
    old_file.Exclusive = true;
    old_file.Open();
    TEngineFile new_file;
    new_file.FileName = db.File("new.idx");
    new_file.CreateNew();
    // The table's fields as the data file's conversion makes them.
    const std::string dat = testing::ReadFileBytes(db.File("t.dat"));
    std::vector<TFieldDescriptor> fields;
    uint32_t running = kRecordHeaderSize;
    for (size_t i = 0; i < t.fields.size(); ++i) {
      const TOldFieldDefinition old{reinterpret_cast<const uint8_t*>(dat.data()) + kOldHeaderSize +
                                        i * OldDefinitionSize(t.version),
                                    t.version};
      fields.push_back(ConvertFieldDefinition(old, static_cast<uint16_t>(i + 1), running,
                                              AnsiFormatSettings(), {}));
    }
    ConvertIndexFile(context, fields, old_file, new_file);
    new_file.Close();
    return testing::ReadFileBytes(db.File("new.idx"));
  }

  static const uint8_t* Slot(const std::string& file, int slot) {
    return reinterpret_cast<const uint8_t*>(file.data()) + kIndexDescriptorAreaOffset +
           slot * kIndexDescriptorSize;
  }
  static int32_t HeaderI32(const std::string& file, size_t at) {
    return DecodeInt32LE(reinterpret_cast<const uint8_t*>(file.data()) + at);
  }

  // The text index slot, without key fields.
  static void ExpectTextIndexSlot(const std::string& file) {
    const uint8_t* text = Slot(file, kFullTextSlot);
    EXPECT_EQ(GetShortString(text, kDescNameFieldSize), "Sys Text");
    EXPECT_EQ(DecodeFixed16LE(text + kDescOffsetKeySize), kFullTextKeySize);
    EXPECT_EQ(text[kDescOffsetCompression], icFull);
    EXPECT_EQ(text[kDescOffsetNoCounts], 1);
    EXPECT_EQ(text[kDescOffsetFieldCount], 0);
  }

  testing::OldTable Table(uint8_t version) {
    testing::OldTable t;
    t.version = version;
    t.fields = {testing::OldField{"ID", 6}, testing::OldField{"Name", 1, 0, 20}};
    // The stored key sizes are those of the old key formats; the converted
    // ones follow the fields.
    t.indexes = {testing::OldIndex{"", {1}, true, false, false, 0, 4},
                 testing::OldIndex{"ByName", {2, 1}, false, true, true, 2, 26},
                 testing::OldIndex{"Unique", {2}, true, false, false, 3, 20}};
    return t;
  }

  testing::CursorSession db;
};

TEST_F(IndexConversionTest, Version104DefinitionsFillSlotsZeroToTwoAndTheTextIndexSlot) {
  const std::string f = Convert(Table(kOldVersion104));
  ASSERT_EQ(f.size(), kIndexFirstPageOffset);
  EXPECT_EQ(f[kIdxOffsetVersion], 6);
  EXPECT_EQ(f[kIdxOffsetSecondaryCount], 2);
  EXPECT_EQ(HeaderI32(f, kIdxOffsetNextPageNumber), 1);
  const uint8_t* by_name = Slot(f, 1);
  EXPECT_EQ(GetShortString(by_name, kDescNameFieldSize), "ByName");
  // Name (21 bytes) and ID (4), each with its flag byte, and the record
  // ID of a non-unique index.
  EXPECT_EQ(DecodeFixed16LE(by_name + kDescOffsetKeySize), 22 + 5 + 4);
  EXPECT_EQ(DecodeFixed16LE(Slot(f, 0) + kDescOffsetKeySize), 5);
  EXPECT_EQ(DecodeFixed16LE(Slot(f, 2) + kDescOffsetKeySize), 22);
  EXPECT_EQ(by_name[kDescOffsetDescending], 1);
  EXPECT_EQ(by_name[kDescOffsetCaseInsensitive], 1);
  EXPECT_EQ(by_name[kDescOffsetCompression], 0);  // 76-byte definitions have none
  EXPECT_EQ(by_name[kDescOffsetFieldCount], 2);
  EXPECT_EQ(by_name[kDescOffsetDescFields + 127], 1);
  EXPECT_EQ(DecodeFixed16LE(by_name + kDescOffsetFieldNumbers), 2);
  EXPECT_EQ(DecodeFixed16LE(by_name + kDescOffsetFieldNumbers + 2), 1);
  EXPECT_EQ(Slot(f, 2)[kDescOffsetUnique], 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Slot(f, 3)), 768), std::string(768, '\0'));
  ExpectTextIndexSlot(f);
}

TEST_F(IndexConversionTest, Version200GetsTheDefaultPrimaryAndAnEmptyTextIndex) {
  testing::OldTable t = Table(kOldVersion200);
  t.default_primary = true;
  const std::string f = Convert(t);
  const uint8_t* primary = Slot(f, 0);
  EXPECT_EQ(DecodeFixed16LE(primary + kDescOffsetKeySize), kDefaultPrimaryKeySize);
  EXPECT_EQ(primary[kDescOffsetFieldCount], 1);
  EXPECT_EQ(DecodeFixed16LE(primary + kDescOffsetFieldNumbers), kKeyFieldRecordID);
  EXPECT_EQ(Slot(f, 2)[kDescOffsetCompression], 3);
  ExpectTextIndexSlot(f);
}

TEST_F(IndexConversionTest, AVersion300TextPageChainIsCopiedInChainOrder) {
  testing::OldTable t = Table(kOldVersion300);
  t.text_index_fields = {2};
  t.text_pages = {{7, "seven"}, {3, "three"}};
  const std::string f = Convert(t);
  ASSERT_EQ(f.size(), kIndexFirstPageOffset + 2 * 4096);
  EXPECT_EQ(HeaderI32(f, kIdxOffsetNextPageNumber), 3);
  EXPECT_EQ(HeaderI32(f, kIdxOffsetDataRoots + 4 * kFullTextSlot), 1);
  EXPECT_EQ(Slot(f, kFullTextSlot)[kDescOffsetFieldCount], 1);
  EXPECT_EQ(DecodeFixed16LE(Slot(f, kFullTextSlot) + kDescOffsetFieldNumbers), 2);
  // Contents unchanged; the links name the copied pages.
  EXPECT_EQ(f.substr(kIndexFirstPageOffset, 5), "seven");
  EXPECT_EQ(HeaderI32(f, kIndexFirstPageOffset + 7), 2);
  EXPECT_EQ(f.substr(kIndexFirstPageOffset + 4096, 5), "three");
  EXPECT_EQ(HeaderI32(f, kIndexFirstPageOffset + 4096 + 7), 0);
}

// A damaged chain is copied until it leaves the old file or has copied as
// many pages as the file holds; its last copied page ends the chain.
TEST_F(IndexConversionTest, ADamagedTextPageChainIsCopiedAsFarAsTheFileHolds) {
  struct Case {
    const char* name;
    std::vector<testing::OldTextPage> pages;
    bool loops;
    int32_t patched_link;  // the first page's link, when not 0
    int copied;
  };
  const Case cases[] = {{"loop", {{2, "a"}, {1, "b"}}, true, 0, 3},
                        {"link beyond the file", {{1, "a"}, {2, "b"}}, false, 40, 1},
                        {"negative link", {{1, "a"}, {2, "b"}}, false, -3, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::OldTable t = Table(kOldVersion300);
    t.text_index_fields = {2};
    t.text_pages = c.pages;
    t.text_chain_loops = c.loops;
    testing::WriteOldTable(db.File("t"), t);
    if (c.patched_link != 0) {
      std::string idx = testing::ReadFileBytes(db.File("t.idx"));
      const std::string link = testing::OldI32(c.patched_link);
      idx.replace(4096 * c.pages[0].page + 7, 4, link);
      testing::WriteFileBytes(db.File("t.idx"), idx);
    }
    const std::string f = Convert(t, /*write=*/c.patched_link == 0);
    ASSERT_EQ(f.size(), kIndexFirstPageOffset + c.copied * 4096u);
    EXPECT_EQ(HeaderI32(f, kIdxOffsetNextPageNumber), c.copied + 1);
    EXPECT_EQ(HeaderI32(f, kIndexFirstPageOffset + (c.copied - 1) * 4096 + 7), 0);
  }
}

}  // namespace
}  // namespace quiram
