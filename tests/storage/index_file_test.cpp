// The index file: a new file's header and descriptors, the checks made when
// it is opened and when the first cursor opens the table, header writes and
// change detection, emptying, the free-page list, and every definition
// change with its errors.
#include "storage/index_file.h"

#include <gtest/gtest.h>

#include "engine/data_engine.h"
#include "support/md5.h"
#include "tests/storage/index_fixture.h"

namespace quiram {
namespace {

using testing::Bytes;
using testing::Definition;
using testing::ErrorOf;
using testing::IndexTable;

// Builds the four-field table that most tests here use. The field numbers passed as 0 are replaced
// by positions 1 to 4, so the blob "Notes" is field 3 and the 400-byte string "Huge" is field 4.
IndexTable MakeTable(uint32_t page_size = 1024) {
  return IndexTable(page_size, {MakeFieldDescriptor(0, "Number", kFieldTypeInteger),
                                MakeFieldDescriptor(0, "Name", kFieldTypeString, 0, 20),
                                MakeFieldDescriptor(0, "Notes", kFieldTypeBlob, kSubTypeMemo),
                                MakeFieldDescriptor(0, "Huge", kFieldTypeString, 0, 400)});
}

TEST(IndexFile, NewFileHasEmptyHeaderAndFixedDescriptors) {
  IndexTable table = MakeTable();
  // Reopen writes the file and opens it again, so every value checked below is read back from
  // disk.
  table.Reopen();
  TIndexFile& file = table.file();
  EXPECT_EQ(file.Version(), 6);
  EXPECT_EQ(file.NextPageNumber(), 1u);
  EXPECT_EQ(file.FreePageHead(), 0u);
  EXPECT_EQ(file.SecondaryCount(), 0);
  for (int slot = 0; slot < kIndexSlotCount; ++slot) EXPECT_EQ(file.Root(slot), 0u);
  const std::string bytes = testing::ReadFileBytes(table.path());
  // No page has been allocated yet, so the file holds only the header and descriptors and stops
  // where page 1 would begin.
  ASSERT_EQ(bytes.size(), kIndexFirstPageOffset);
  EXPECT_EQ(
      std::memcmp(bytes.data() + kIdxOffsetSignatureDigest, Engine().SignatureDigest().data(), 16),
      0);
  const TIndexDescriptor& primary = file.Descriptor(kPrimarySlot);
  EXPECT_EQ(primary.Name(), "");
  EXPECT_EQ(primary.KeySize(), 5);
  EXPECT_TRUE(primary.Unique());
  EXPECT_TRUE(primary.IsDefaultPrimary());
  const TIndexDescriptor& text = file.Descriptor(kFullTextSlot);
  EXPECT_EQ(text.Name(), "Sys Text");
  EXPECT_EQ(text.KeySize(), 68);
  EXPECT_EQ(text.Compression(), icFull);
  EXPECT_TRUE(text.NoCounts());
  EXPECT_FALSE(text.Unique());
  EXPECT_NO_THROW(file.CheckStructure());
}

// Each case writes the table, overwrites a few header bytes and reopens it. The open must fail
// with the listed code and leave the file closed.
TEST(IndexFile, OpenRefusesWrongVersionSignatureAndCounts) {
  struct Case {
    const char* name;
    uint64_t offset;
    Bytes bytes;
    uint16_t error;
  };
  const std::vector<Case> cases = {
      {"older version", kIdxOffsetVersion, {5}, QUIRAM_OLDVERSION},
      {"unknown version", kIdxOffsetVersion, {7}, QUIRAM_BADSIGNATURE},
      {"foreign signature", kIdxOffsetSignatureDigest, {1, 2, 3}, QUIRAM_BADSIGNATURE},
      {"31 secondary indexes", kIdxOffsetSecondaryCount, {31}, QUIRAM_HEADERCORRUPT},
  };
  for (const Case& c : cases) {
    IndexTable table = MakeTable();
    // Patch ends with Reopen, so the open's exception is what ErrorOf turns into a code.
    const uint16_t error = ErrorOf([&] { table.Patch(c.offset, c.bytes); });
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_FALSE(table.file().IsOpen) << c.name;
  }
  {
    // A file that ends before its first page opens with what it holds, for
    // a repair; the structure check of an ordinary open refuses it.
    IndexTable table = MakeTable();
    table.file().Close();
    testing::WriteFileBytes(table.path(), std::string(100, '\0'));
    EXPECT_EQ(ErrorOf([&] { table.Reopen(); }), 0);
    // The point where the definitions were cut equals the 100 bytes that the file actually holds.
    EXPECT_EQ(table.file().DefinitionsCutAt(), 100);
    EXPECT_EQ(table.file().SecondaryCount(), 0);
    EXPECT_EQ(table.file().NextPageNumber(), 1u);
    EXPECT_EQ(ErrorOf([&] { table.file().CheckStructure(); }), QUIRAM_READERR);
  }
  // A file written under the default signature opens under any signature.
  IndexTable table = MakeTable();
  const MD5Digest standard = MD5Text(kDefaultSignature);
  // A result of 0 means the reopen inside Patch accepted the patched digest.
  EXPECT_EQ(ErrorOf([&] {
              table.Patch(kIdxOffsetSignatureDigest, Bytes(standard.begin(), standard.end()));
            }),
            0);
}

// Each case adds two secondary indexes, confirms the structure passes, damages one value in memory
// and expects the structure check to reject it as a corrupt header.
TEST(IndexFile, StructureCheckFindsDamagedDefinitions) {
  struct Case {
    const char* name;
    std::function<void(TIndexFile&)> damage;
  };
  // The file has no pages yet (NextPageNumber is 1), so page 1 as free-list head and page 2 as a
  // root both lie past the end. Slot 1 is ByName over fields 2 and 1, slot 2 is ByNumber, field 3
  // is the blob, and field 9 does not exist.
  const std::vector<Case> cases = {
      {"free list head past the last page", [](TIndexFile& f) { f.SetFreePageHead(1); }},
      {"root past the last page", [](TIndexFile& f) { f.SetRoot(1, 2); }},
      {"named primary index", [](TIndexFile& f) { f.MutableDescriptor(0).SetName("P"); }},
      {"primary index not unique", [](TIndexFile& f) { f.MutableDescriptor(0).SetUnique(false); }},
      {"no key fields", [](TIndexFile& f) { f.MutableDescriptor(1).SetFieldCount(0); }},
      {"gap in the field list",
       [](TIndexFile& f) {
         f.MutableDescriptor(1).SetFieldNumber(1, 0);
         f.MutableDescriptor(1).SetFieldNumber(2, 1);
       }},
      {"unknown key field", [](TIndexFile& f) { f.MutableDescriptor(1).SetFieldNumber(0, 9); }},
      {"BLOB key field", [](TIndexFile& f) { f.MutableDescriptor(1).SetFieldNumber(0, 3); }},
      {"key size not the fields' size",
       [](TIndexFile& f) { f.MutableDescriptor(1).SetKeySize(7); }},
      {"secondary name starting with a digit",
       [](TIndexFile& f) { f.MutableDescriptor(2).SetName("2nd"); }},
      {"two secondary indexes with one name",
       [](TIndexFile& f) { f.MutableDescriptor(2).SetName(" byname "); }},
      {"full-text slot renamed", [](TIndexFile& f) { f.MutableDescriptor(31).SetName("Text"); }},
      {"full-text key field not a string",
       [](TIndexFile& f) {
         f.MutableDescriptor(31).SetKeyFields({{1, false}});
       }},
  };
  for (const Case& c : cases) {
    IndexTable table = MakeTable();
    // Each pair is a field number and a descending flag; ByName is not unique.
    table.AddIndex(Definition("ByName", {{2, false}, {1, true}}, false));
    table.AddIndex(Definition("ByNumber", {{1, false}}));
    ASSERT_NO_THROW(table.file().CheckStructure()) << c.name;
    c.damage(table.file());
    EXPECT_EQ(ErrorOf([&] { table.file().CheckStructure(); }), QUIRAM_HEADERCORRUPT) << c.name;
  }
  // Memo fields may carry the full-text index.
  IndexTable table = MakeTable();
  // The full-text slot over field 2 (a string) and field 3 (a memo blob) passes the check.
  table.file().ReplaceIndexDefinition(kFullTextSlot, FullTextDescriptor({2, 3}));
  EXPECT_NO_THROW(table.file().CheckStructure());
}

TEST(IndexFile, HeaderIsWrittenWhenChangedOrForcedAndChangesAreSeenByOthers) {
  IndexTable table = MakeTable();
  table.Reopen();
  TIndexFile& file = table.file();
  // The test works from the current change count rather than a fixed number.
  const int32_t start = file.ChangeCount();
  EXPECT_FALSE(file.WriteHeader(false));
  file.SetRoot(3, 0);  // no change, nothing to write
  EXPECT_FALSE(file.WriteHeader(false));
  // The free-page head is already 0, so only the forced write puts the header on disk and raises
  // the count by one.
  file.SetFreePageHead(0);
  EXPECT_TRUE(file.WriteHeader(true));
  EXPECT_EQ(file.ChangeCount(), start + 1);

  // A second object opened on the same path sees the first object's header writes.
  TIndexFile other(nullptr);
  table.Configure(other, 1024);
  other.FileName = table.path();
  other.Open();
  EXPECT_FALSE(other.HeaderChanged());
  file.MarkHeaderChanged();
  EXPECT_TRUE(file.WriteHeader(false));
  // Between the forced write and this one, the count has advanced by two.
  EXPECT_EQ(file.ChangeCount(), start + 3);
  EXPECT_TRUE(other.HeaderChanged());
  // Reading the changed header gives the other object the new count. Because it is then up to
  // date, the next HeaderChanged call returns false.
  EXPECT_EQ(other.ChangeCount(), start + 3);
  EXPECT_FALSE(other.HeaderChanged());
  // The modified flag at 290 is dropped on reading.
  EXPECT_EQ(other.HeaderImage()[kIdxOffsetHeaderModified], 0);
  other.Close();
}

TEST(IndexFile, FreedPagesAreReusedBeforeTheFileGrowsAndEmptyForgetsAllPages) {
  IndexTable table = MakeTable();
  TIndexFile& file = table.file();
  uint32_t first, second;
  {
    // The pins live only inside this block, so both pages are released before the checks that
    // follow.
    PinnedElement a = file.AllocatePage(nullptr, 0);
    PinnedElement b = file.AllocatePage(nullptr, 0);
    first = a->Number();
    second = b->Number();
    EXPECT_EQ(file.NextPageNumber(), 3u);
    file.FreePage(*a.As<TPage>());
    file.FreePage(*b.As<TPage>());
  }
  // Freed pages form a last-in-first-out list: b was freed last, so it heads the list.
  EXPECT_EQ(file.FreePageHead(), second);
  {
    // Reuse takes the head and moves the head to the next free page; the page comes back bound to
    // the requested slot and holds no entries.
    PinnedElement c = file.AllocatePage(nullptr, 1);
    EXPECT_EQ(c->Number(), second);
    EXPECT_EQ(file.FreePageHead(), first);
    EXPECT_EQ(c.As<TPage>()->Slot(), 1);
    EXPECT_EQ(c.As<TPage>()->Count(), 0);
  }
  // The page came from the free list, so the file did not grow.
  EXPECT_EQ(file.NextPageNumber(), 3u);

  table.AddIndex(Definition("ByNumber", {{1, false}}));
  file.SetRoot(1, second);
  // Empty drops every page, the free list and the roots, but keeps the secondary definitions.
  file.Empty();
  file.DropAll();
  EXPECT_EQ(file.NextPageNumber(), 1u);
  EXPECT_EQ(file.FreePageHead(), 0u);
  EXPECT_EQ(file.Root(1), 0u);
  EXPECT_EQ(file.SecondaryCount(), 1);
  EXPECT_EQ(file.Descriptor(1).Name(), "ByNumber");
  table.Reopen();
  EXPECT_EQ(testing::ReadFileBytes(table.path()).size(), kIndexFirstPageOffset);
  // Page 1 now lies past the end of the file, so fetching it reports a corrupt index.
  EXPECT_EQ(ErrorOf([&] { table.file().FetchPage(nullptr, 0, 1); }), QUIRAM_INDEXCORRUPT);
}

TEST(IndexFile, DefinitionChangesCheckTheirArgumentsInOrder) {
  IndexTable table = MakeTable();
  TIndexFile& file = table.file();
  // The default primary index may be replaced once.
  file.SetPrimaryIndex(Definition("", {{2, false}}));
  // The primary index stays unique whatever the definition asks for.
  EXPECT_EQ(file.Descriptor(0).KeySize(), 22);
  EXPECT_TRUE(file.Descriptor(0).Unique());
  EXPECT_EQ(ErrorOf([&] {
              file.SetPrimaryIndex(Definition("", {{1, false}}));
            }),
            QUIRAM_PRIMARYKEYREDEFINE);

  // The field count is set directly, past what SetKeyFields would build.
  TIndexDescriptor too_many = Definition("Many", {{1, false}});
  too_many.SetFieldCount(129);
  struct Case {
    const char* name;
    TIndexDescriptor definition;
    uint16_t error;
  };
  const std::vector<Case> cases = {
      {"129 key fields", too_many, QUIRAM_INDEXLIMIT},
      {"empty name", Definition("", {{1, false}}), QUIRAM_INDEXNAMEREQUIRED},
      {"blank name", Definition("   ", {{1, false}}), QUIRAM_INDEXNAMEREQUIRED},
      {"digit first", Definition("1st", {{1, false}}), QUIRAM_INVALIDINDEXNAME},
      {"duplicate name", Definition(" byname ", {{1, false}}), QUIRAM_INDEXEXISTS},
      {"BLOB key field", Definition("ByNotes", {{3, false}}), QUIRAM_SEARCHCOLREQD},
      {"unknown key field", Definition("ByGhost", {{8, false}}), QUIRAM_SEARCHCOLREQD},
      {"key too long for three to a page", Definition("ByHuge", {{4, false}}), QUIRAM_INDEXLIMIT},
      {"no key fields", Definition("Nothing", {}), QUIRAM_INDEXLIMIT},
  };
  // ByName is added first so that the duplicate-name case has an index to collide with. Its key is
  // 4 bytes longer than the primary's 22 because of the record-ID suffix.
  table.AddIndex(Definition("ByName", {{2, false}}, false, icFull));
  EXPECT_EQ(file.Descriptor(1).KeySize(), 26);  // 22 + the record-ID suffix
  // Each case names the first check it fails. For example, the 129-field definition fails on its
  // count before its name or fields are looked at.
  for (const Case& c : cases)
    EXPECT_EQ(ErrorOf([&] { file.AddSecondaryIndex(c.definition); }), c.error) << c.name;
  // The name lookup ignores case and the blanks around a name, which is what makes " byname " a
  // duplicate above.
  EXPECT_TRUE(file.IndexNameExists(" BYNAME "));
  EXPECT_FALSE(file.IndexNameExists("ByNumber"));
  // Names of 128..254 are letters of other alphabets.
  table.AddIndex(Definition("\xC9tat", {{1, false}}));
  // With ByName and the accented name in slots 1 and 2, this fills slots 3 to 30, so all 30
  // secondary slots are in use.
  for (int i = 3; i <= 30; ++i) table.AddIndex(Definition("I" + std::to_string(i), {{1, false}}));
  EXPECT_EQ(ErrorOf([&] {
              file.AddSecondaryIndex(Definition("More", {{1, false}}));
            }),
            QUIRAM_INDEXLIMIT);
}

TEST(IndexFile, RemovingAndReplacingDefinitions) {
  IndexTable table = MakeTable();
  TIndexFile& file = table.file();
  // Root i is 100+i and data root i is 200+i, so the test can see which slot's values moved where.
  for (int i = 1; i <= 30; ++i) {
    table.AddIndex(Definition("I" + std::to_string(i), {{1, false}}));
    file.SetRoot(i, 100 + i);
    file.SetDataRoot(i, 200 + i);
  }
  // Removing with shift moves slots 4 to 30 down by one and clears the last slot.
  file.RemoveIndex(3, true);
  EXPECT_EQ(file.SecondaryCount(), 29);
  for (int slot = 3; slot <= 29; ++slot) {
    EXPECT_EQ(file.Descriptor(slot).Name(), "I" + std::to_string(slot + 1));
    EXPECT_EQ(file.Root(slot), 100u + slot + 1);
    EXPECT_EQ(file.DataRoot(slot), 200u + slot + 1);
  }
  EXPECT_EQ(file.Descriptor(30).Name(), "");
  EXPECT_EQ(file.Root(30), 0u);
  EXPECT_TRUE(file.DescriptorsModified());

  file.RemoveIndex(2, false);  // without shift only the root goes
  EXPECT_EQ(file.Root(2), 0u);
  EXPECT_EQ(file.Descriptor(2).Name(), "I2");

  // Removing the default primary index without shift leaves even its root in place.
  file.SetRoot(0, 5);
  file.RemoveIndex(0, false);  // the default primary index stays as it is
  EXPECT_EQ(file.Root(0), 5u);
  file.SetRoot(0, 0);
  // Once the primary has been replaced, removing it restores the default definition (key size 5)
  // and clears the root.
  file.SetPrimaryIndex(Definition("", {{2, false}}));
  file.SetRoot(0, 7);
  file.RemoveIndex(0, false);
  EXPECT_TRUE(file.Descriptor(0).IsDefaultPrimary());
  EXPECT_EQ(file.Descriptor(0).KeySize(), 5);
  EXPECT_EQ(file.Root(0), 0u);

  // The replacement is case-insensitive, uses trailing-byte compression and has a descending first
  // field. Reserved bytes are set on both the new and the old descriptor to show that the
  // replacement leaves them zero.
  TIndexDescriptor replacement = Definition("New", {{2, true}}, false, icTrailingByte, true);
  replacement.SetKeySize(26);
  replacement.Data()[kDescOffsetReserved516] = 9;
  replacement.Data()[700] = 9;
  file.MutableDescriptor(4).Data()[700] = 5;
  file.SetRoot(4, 44);
  file.ReplaceIndexDefinition(4, replacement);
  const TIndexDescriptor& d = file.Descriptor(4);
  EXPECT_EQ(d.Name(), "New");
  EXPECT_EQ(d.KeySize(), 26);
  EXPECT_TRUE(d.CaseInsensitive());
  EXPECT_EQ(d.Compression(), icTrailingByte);
  EXPECT_TRUE(d.DescField(0));
  EXPECT_EQ(d.Data()[kDescOffsetReserved516], 0);
  EXPECT_EQ(d.Data()[700], 0);
  // Replacing a definition drops the slot's root.
  EXPECT_EQ(file.Root(4), 0u);

  file.SetRoot(5, 55);
  // Only the name and key fields are taken: uniqueness and compression (icNone) stay as they were,
  // and so does the root.
  file.UpdateIndexNameAndFields(5, Definition("Renamed", {{2, false}}, false, icFull));
  EXPECT_EQ(file.Descriptor(5).Name(), "Renamed");
  EXPECT_EQ(file.Descriptor(5).FieldNumber(0), 2);
  EXPECT_TRUE(file.Descriptor(5).Unique());  // kept
  EXPECT_EQ(file.Descriptor(5).Compression(), icNone);
  EXPECT_EQ(file.Root(5), 55u);
}

}  // namespace
}  // namespace quiram
