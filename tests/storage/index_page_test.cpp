// Index pages: capacities, the stored form of every leaf compression byte
// for byte, the prefix and trailing-count rules, node entries with and
// without counts, and images that cannot be pages.
#include "storage/index_page.h"

#include <gtest/gtest.h>

#include "engine/data_engine.h"
#include "tests/storage/index_fixture.h"

namespace quiram {
namespace {

using testing::Bytes;
using testing::Definition;
using testing::HexBytes;
using testing::IndexTable;

// A table with an integer, a short string and a long string field.
IndexTable MakeTable(uint32_t page_size = 1024) {
  // Fields are referred to by position from 1 in index definitions and SetText: 1 is the integer,
  // 2 the 8-character string, 3 the 300-character string.
  return IndexTable(page_size, {MakeFieldDescriptor(0, "Number", kFieldTypeInteger),
                                MakeFieldDescriptor(0, "Name", kFieldTypeString, 0, 8),
                                MakeFieldDescriptor(0, "Long", kFieldTypeString, 0, 300)});
}

std::unique_ptr<TPage> NewPage(TIndexFile& file, int slot, uint8_t type) {
  // The page takes its format from the slot it is bound to, so entry size and capacity depend on
  // that slot's key layout. The type then chooses between leaf and node entries.
  auto page = std::make_unique<TPage>(file);
  page->Bind(slot, file.PageFormatOf(slot));
  page->SetType(type);
  return page;
}

Bytes Image(const TPage& page) {
  // The buffer holds one whole page of the slot's format, header included, as CopyOut writes it.
  Bytes image(page.Format().PageSize);
  page.CopyOut(image.data());
  return image;
}

// The stored entries: bytes from offset 13 on, as far as `length`.
std::string Entries(const Bytes& image, size_t length) {
  // Hex of the entry area after the 13-byte header; Entries(image, n) shows n bytes.
  return HexBytes(image.data() + kPageHeaderSize, length);
}

TEST(IndexPage, CapacitiesFollowKeySizeAndPageSize) {
  IndexTable table = MakeTable();
  TIndexFile& file = table.file();
  // Slot 0 is the default primary index: K = 5.
  EXPECT_EQ(NewPage(file, 0, ptRootLeaf)->Capacity(), 112);  // (1024 - 13) div 9
  EXPECT_EQ(NewPage(file, 0, ptRootNode)->Capacity(), 77);   // (1024 - 13) div 13
  // The full-text slot's nodes carry no counts: K + 4 bytes per entry.
  EXPECT_EQ(NewPage(file, kFullTextSlot, ptNode)->Capacity(), 1011 / 72);
  std::unique_ptr<TPage> leaf_owner = NewPage(file, 0, ptRootLeaf);
  TPage& leaf = *leaf_owner;
  Bytes key = {1, 0x80, 0, 0, 0};
  // Keys rise with their last byte from 0 to 111, so all 112 entries stay in order and exactly
  // fill the leaf.
  for (int i = 0; i < 112; ++i) {
    key[4] = static_cast<uint8_t>(i);
    leaf.InsertEntry(i, key.data(), static_cast<uint32_t>(i + 1));
  }
  EXPECT_FALSE(leaf.Overflows());
  key[4] = 200;
  // Inserting past capacity is accepted; the page then reports that it overflows.
  leaf.InsertEntry(112, key.data(), 113);
  EXPECT_TRUE(leaf.Overflows());
}

TEST(IndexPage, NodeEntriesStoreKeyChildAndCount) {
  IndexTable table = MakeTable();
  std::unique_ptr<TPage> node_owner = NewPage(table.file(), 0, ptRootNode);
  TPage& node = *node_owner;
  const Bytes key = {1, 0x80, 0, 0, 9};
  node.InsertEntry(0, key.data(), 0x0102, 0x030405);
  node.SetPrev(7);
  node.SetNext(0x01020304);
  const Bytes image = Image(node);
  // The header is a type byte, a 16-bit count of 1, a 32-bit prev of 7, a 32-bit next of
  // 0x01020304, then two zero bytes, all little-endian.
  EXPECT_EQ(HexBytes(image.data(), kPageHeaderSize), "00 01 00 07 00 00 00 04 03 02 01 00 00");
  // Each node entry is the 5-byte key, then child page 0x0102 and count 0x030405, each as 4
  // little-endian bytes.
  EXPECT_EQ(Entries(image, 14), "01 80 00 00 09 02 01 00 00 05 04 03 00 00");
  // With one entry, the page total equals that entry's count.
  EXPECT_EQ(node.Total(), 0x030405u);
  // Without counts the next entry follows the child page at once.
  std::unique_ptr<TPage> text_owner = NewPage(table.file(), kFullTextSlot, ptNode);
  TPage& text = *text_owner;
  Bytes text_key(kFullTextKeySize, 0x41);
  text.InsertEntry(0, text_key.data(), 3, 99);
  text.InsertEntry(1, text_key.data(), 4, 99);
  const Bytes text_image = Image(text);
  // After the 68-byte key comes child 3, and straight away the next key's 41 bytes. The count 99
  // is not stored, so SubtreeCount reads 0.
  EXPECT_EQ(HexBytes(text_image.data() + kPageHeaderSize + 68, 6), "03 00 00 00 41 41");
  EXPECT_EQ(text.SubtreeCount(1), 0u);
}

struct CompressionCase {
  const char* name;
  TIndexCompression compression;
  bool unique;
  std::vector<std::pair<std::string, int32_t>> values;  // text, record ID
  const char* stored;                                   // the stored entries
  uint16_t compressed_length;
};

// Each stored entry ends with the record number as 4 little-endian bytes. With duplicate byte, a
// leading count gives the bytes shared with the previous key: the second key shares flag and
// "ABCDEFG", 8 bytes, and stores only 49 00. With trailing byte, a leading count gives the zeros
// dropped: dropping 7 of the unique key's 10 bytes leaves 01 41 42. In the non-unique key, the 7
// zeros before the suffix go, while the suffix 80 00 01 00 keeps its zero.
TEST(IndexPage, LeafCompressionsStoreTheDocumentedBytes) {
  // Keys on the 8-character string: flag, 9 bytes, and for a non-unique
  // index the record-ID suffix (K = 10 or 14). Record numbers 1, 2, ...
  const std::vector<CompressionCase> cases = {
      {"none", icNone, true, {{"AB", 1}}, "01 41 42 00 00 00 00 00 00 00 01 00 00 00", 0},
      {"duplicate byte: second key differs in the last byte",
       icDuplicateByte,
       true,
       {{"ABCDEFGH", 1}, {"ABCDEFGI", 2}},
       "00 01 41 42 43 44 45 46 47 48 00 01 00 00 00 "
       "08 49 00 02 00 00 00",
       22},
      {"trailing byte, unique: zeros after the text dropped",
       icTrailingByte,
       true,
       {{"AB", 1}},
       "07 01 41 42 01 00 00 00",
       8},
      {"trailing byte, non-unique: the suffix with its zero bytes stays",
       icTrailingByte,
       false,
       {{"AB", 256}},
       "07 01 41 42 80 00 01 00 01 00 00 00",
       12},
      {"full, unique: prefix and trailing zeros",
       icFull,
       true,
       {{"ABC", 1}, {"ABD", 2}},
       "00 06 01 41 42 43 01 00 00 00 "
       "03 06 44 02 00 00 00",
       17},
      {"full, non-unique: suffix kept, prefix into the suffix region",
       icFull,
       false,
       {{"AB", 1}, {"AB", 2}},
       "00 07 01 41 42 80 00 00 01 01 00 00 00 "
       "0D 00 02 02 00 00 00",
       20},
  };
  // Full compression stores a prefix count, then a trailing count. The unique "ABD" shares 3
  // bytes, drops 6 zeros and stores 44. The non-unique second key shares the 10 field bytes plus
  // 80 00 00 of the suffix, 13 in all, and stores only 02. The compressed length sums the stored
  // bytes: 15 + 7 = 22, 10 + 7 = 17 and 13 + 7 = 20. icNone keeps it at 0.
  for (const CompressionCase& c : cases) {
    IndexTable table = MakeTable();
    const int slot = table.AddIndex(Definition("ByName", {{2, false}}, c.unique, c.compression));
    TKeyLayout layout = table.file().KeyLayoutOf(slot, 0);
    std::unique_ptr<TPage> page_owner = NewPage(table.file(), slot, ptRootLeaf);
    TPage& page = *page_owner;
    uint32_t record = 1;
    for (const auto& [text, id] : c.values) {
      Bytes r = table.NewRecord(id);
      table.SetText(r, 2, text);
      Bytes key(layout.KeySize());
      BuildKey(layout, r, key.data());
      // Appending at page.Count() keeps the values in the given order, with record numbers 1, 2,
      // ... as pointers.
      page.InsertEntry(page.Count(), key.data(), record++);
    }
    const Bytes image = Image(page);
    // Each byte takes three characters in the expected string except the last, which has no
    // trailing space. For example, "01 41" is 5 characters, and (5 + 1) / 3 = 2.
    const size_t length = (std::string(c.stored).size() + 1) / 3;
    EXPECT_EQ(Entries(image, length), c.stored) << c.name;
    EXPECT_EQ(page.CompressedLength(), c.compressed_length) << c.name;
    // The same length is held in the header at kPageOffsetCompressedLength, little-endian.
    EXPECT_EQ(DecodeFixed16LE(image.data() + kPageOffsetCompressedLength), c.compressed_length)
        << c.name;
    // Loading the image gives back the same expanded entries.
    TPage loaded(table.file());
    loaded.Bind(slot, table.file().PageFormatOf(slot));
    // Modify loads a stored image into a page bound to the same slot, expanding compressed entries
    // back to full keys.
    loaded.Modify(image.data());
    ASSERT_FALSE(loaded.Damaged()) << c.name;
    ASSERT_EQ(loaded.Count(), page.Count());
    for (int pos = 1; pos <= page.Count(); ++pos) {
      EXPECT_EQ(HexBytes(loaded.Key(pos), layout.KeySize()),
                HexBytes(page.Key(pos), layout.KeySize()))
          << c.name;
      EXPECT_EQ(loaded.Pointer(pos), page.Pointer(pos));
    }
  }
}

TEST(IndexPage, PrefixCountsStopAt254AndAreMaintainedOnEveryChange) {
  IndexTable table = MakeTable(4096);
  const int slot = table.AddIndex(Definition("ByLong", {{3, false}}, true, icDuplicateByte));
  TKeyLayout layout = table.file().KeyLayoutOf(slot, 0);
  std::unique_ptr<TPage> page_owner = NewPage(table.file(), slot, ptRootLeaf);
  TPage& page = *page_owner;
  auto key_of = [&](const std::string& text) {
    Bytes r = table.NewRecord(1);
    table.SetText(r, 3, text);
    Bytes key(layout.KeySize());
    BuildKey(layout, r, key.data());
    return key;
  };
  const std::string base(299, 'q');
  // Both keys on the 300-character field share the flag and 299 'q', 300 bytes in all, but the
  // prefix count is capped at 254.
  page.InsertEntry(0, key_of(base + "a").data(), 1);
  page.InsertEntry(1, key_of(base + "c").data(), 2);
  EXPECT_EQ(page.PrefixCount(2), 254);  // 300 equal bytes
  auto recount = [&] {
    size_t sum = 0;
    // Sums each entry's stored size; CompressedLength must equal this after every change.
    for (int pos = 1; pos <= page.Count(); ++pos) sum += page.StoredSize(pos);
    return sum;
  };
  // Inserting between them, deleting the first and replacing a key keep the
  // following entry's prefix and the page's compressed length right.
  page.InsertEntry(1, key_of("r").data(), 3);
  EXPECT_EQ(page.PrefixCount(2), 1);  // the NULL flags agree
  EXPECT_EQ(page.PrefixCount(3), 1);
  EXPECT_EQ(page.CompressedLength(), recount());
  // Deleting the first entry makes "r" first, and a first entry shares nothing.
  page.DeleteEntry(1);
  EXPECT_EQ(page.PrefixCount(1), 0);
  EXPECT_EQ(page.CompressedLength(), recount());
  // Replacing "r" with base + "b" makes the following base + "c" share 300 bytes again, stored as
  // 254.
  page.ReplaceKey(1, key_of(base + "b").data());
  EXPECT_EQ(page.PrefixCount(2), 254);
  EXPECT_EQ(page.CompressedLength(), recount());
}

TEST(IndexPage, FirstEntryPrefixByteIsIgnoredWhenLoading) {
  IndexTable table = MakeTable();
  const int slot = table.AddIndex(Definition("ByNumber", {{1, false}}, true, icDuplicateByte));
  Bytes image(1024, 0);
  image[kPageOffsetType] = ptRootLeaf;
  image[kPageOffsetCount] = 1;
  // The entry is a prefix byte, the 5-byte integer key and the 4-byte pointer 9. The first entry
  // has no previous key, so the loader reads all five key bytes whatever the prefix byte says.
  const Bytes entry = {3, 1, 0x80, 0, 0, 7, 9, 0, 0, 0};  // p = 3 on the first entry
  std::copy(entry.begin(), entry.end(), image.begin() + kPageHeaderSize);
  TPage page(table.file());
  page.Bind(slot, table.file().PageFormatOf(slot));
  page.Modify(image.data());
  ASSERT_FALSE(page.Damaged());
  EXPECT_EQ(HexBytes(page.Key(1), 5), "01 80 00 00 07");
  EXPECT_EQ(page.Pointer(1), 9u);
}

TEST(IndexPage, ImagesThatCannotBePagesLoadAsDamaged) {
  IndexTable table = MakeTable();
  // A non-unique full-compression index on the 8-character string: K = 14, with the suffix taking
  // the last 4 bytes.
  const int full = table.AddIndex(Definition("Full", {{2, false}}, false, icFull));
  struct Case {
    const char* name;
    int slot;
    Bytes head;   // header bytes
    Bytes entry;  // first entry bytes
  };
  // The head bytes are a type byte, then a 16-bit count. Type 9 is unknown. 200 leaf entries
  // exceed the 112 a 1024-byte page holds for slot 0, and 78 node entries exceed 77. A trailing
  // count of 200 exceeds the 14-byte key, and one of 11 reaches past the 10 field bytes into the
  // suffix.
  const std::vector<Case> cases = {
      {"unknown type", 0, {9, 1, 0}, {}},
      {"more plain entries than the page holds", 0, {ptRootLeaf, 200, 0}, {}},
      {"node entries past the page", 0, {ptRootNode, 78, 0}, {}},
      {"prefix longer than the key", full, {ptRootLeaf, 2, 0}, {0, 0}},
      {"trailing count longer than the key", full, {ptRootLeaf, 1, 0}, {0, 200}},
      {"trailing zeros dropped from the record-ID suffix", full, {ptRootLeaf, 1, 0}, {0, 11}},
  };
  for (const Case& c : cases) {
    Bytes image(1024, 0);
    std::copy(c.head.begin(), c.head.end(), image.begin());
    std::copy(c.entry.begin(), c.entry.end(), image.begin() + kPageHeaderSize);
    // The first entry stores prefix 0 and trailing 0, so its 14 key bytes and 4-byte pointer
    // follow. The second entry's prefix byte therefore sits at 2 + 14 + 4.
    if (std::string(c.name) == "prefix longer than the key") {
      // First entry: K = 14, all stored; second entry claims p = 20.
      image[kPageHeaderSize + 0] = 0;
      image[kPageHeaderSize + 1] = 0;
      image[kPageHeaderSize + 2 + 14 + 4] = 20;
    }
    TPage page(table.file());
    page.Bind(c.slot, table.file().PageFormatOf(c.slot));
    page.Modify(image.data());
    EXPECT_TRUE(page.Damaged()) << c.name;
    // A damaged page keeps the count from its header.
    EXPECT_EQ(page.Count(), DecodeFixed16LE(image.data() + kPageOffsetCount)) << c.name;
    // Its bytes are kept as they were.
    EXPECT_EQ(Image(page), image) << c.name;
  }
}

TEST(IndexPage, EncryptedPagesAreEncipheredOnDiskAndReadBack) {
  IndexTable table = MakeTable();
  const std::string password = "secret";
  std::vector<uint8_t> context =
      Engine().CryptoInit(reinterpret_cast<const uint8_t*>(password.data()), password.size());
  table.file().SetCipherContext(context.data());
  table.file().WriteHeader(true);
  table.file().WriteIndexDescriptors(true);
  TTreePath path;
  TKeyLayout layout = table.file().KeyLayoutOf(0, 0);
  {
    // The tree lives in its own scope so it is gone before Reopen. The 300 records carry only
    // their IDs and are keyed on the default primary index, with each ID as the pointer.
    TIndexTree tree(table.file(), 0, layout, path);
    for (int32_t id = 1; id <= 300; ++id) {
      Bytes r = table.NewRecord(id);
      Bytes key(layout.KeySize());
      BuildKey(layout, r, key.data());
      tree.InsertKey(key.data(), static_cast<uint32_t>(id));
    }
  }
  table.Reopen();
  // On disk neither header nor pages show their plain form.
  const std::string content = testing::ReadFileBytes(table.path());
  // The version byte on disk no longer reads as kCurrentTableVersion, so the header is not stored
  // in plain form.
  EXPECT_NE(static_cast<uint8_t>(content[kIdxOffsetVersion]), kCurrentTableVersion);
  const Bytes stored = table.StoredPage(1);
  Bytes plain(1024);
  // FetchPage returns the deciphered page, which must differ from the raw stored bytes of page 1.
  table.file().FetchPage(nullptr, 0, 1).As<TPage>()->CopyOut(plain.data());
  EXPECT_NE(stored, plain);
  TIndexTree tree(table.file(), 0, layout, path);
  EXPECT_EQ(tree.KeyCount(), 300u);
  // GoToOrdinal counts from zero: ordinal 299 is the 300th and highest key, the one for record
  // 300.
  ASSERT_TRUE(tree.GoToOrdinal(299));
  EXPECT_EQ(tree.CurrentRecord(), 300u);
}

}  // namespace
}  // namespace quiram
