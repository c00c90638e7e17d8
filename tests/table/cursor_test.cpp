/*
 * Tests one process's cursor on tables created in a temporary directory: walking indexes and
 * physical order, exact, nearest and partial key searches, ranges and ordinals, updates, deletes,
 * key violations, BLOB values, error codes for wrong states, and constraints with auto-increment.
 * Most tests build the People table through PeopleDefinition and fill it with Fill, which inserts
 * IDs 1..n out of order. Two tests damage the data file's header or a record's status byte
 * directly, to check a maintenance open and how readers pass over index entries whose slot holds
 * no record. The fixture's single CursorSession is shared by the test body, and TearDown resets
 * engine settings after each test.
 */
#include "table/cursor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/data_engine.h"
#include "engine/directory.h"
#include "engine/session.h"
#include "storage/data_file.h"
#include "storage/data_file_format.h"
#include "support/coding.h"
#include "tests/testing/cursor_fixture.h"
#include "tests/testing/temp_dir.h"

namespace quiram {
namespace {

using testing::CodeOf;
using testing::CursorSession;
using testing::GetI32;
using testing::GetText;
using testing::I32;
using testing::Set;
using testing::Text;

// People: a unique primary key on ID, a non-unique index on Name and a
// two-field index (City, Name).
TTableDefinition PeopleDefinition() {
  TTableDefinition def = testing::Definition(
      {testing::IntField("ID"), testing::TextField("Name", 20), testing::TextField("City", 12)});
  def.Indexes = {testing::Index("", {"ID"}, true), testing::Index("ByName", {"Name"}),
                 testing::Index("ByCityName", {"City", "Name"})};
  return def;
}

void InsertPerson(TDataCursor& c, int32_t id, std::string_view name, std::string_view city) {
  c.Append();
  Set(c, "ID", I32(id));
  Set(c, "Name", Text(name));
  Set(c, "City", Text(city));
  c.Post();
}

// The IDs in the order the current index (or physical order) gives.
std::vector<int32_t> IdsForward(TDataCursor& c) {
  return testing::I32sForward(c, "ID");
}
std::vector<int32_t> IdsBackward(TDataCursor& c) {
  return testing::I32sBackward(c, "ID");
}

class CursorTest : public ::testing::Test {
 protected:
  void TearDown() override { Engine().ResetSettings(); }

  // Inserts ID i with name "N<9-i%10>" and city "C<i%3>" for i in 1..n, in
  // a scrambled order.
  void Fill(TDataCursor& c, int n) {
    for (int k = 0; k < n; ++k) {
      // Since 7 shares no factor with the n values used (5, 10, 30, 50), (k * 7) % n + 1 visits
      // each ID once. For n = 10 the order is 1, 8, 5, 2, 9, 6, 3, 10, 7, 4.
      const int id = (k * 7) % n + 1;
      // For example, id 17 gets name "N2" (9 - 7) and city "C2" (17 % 3).
      InsertPerson(c, id, "N" + std::to_string(9 - id % 10), "C" + std::to_string(id % 3));
    }
  }

  CursorSession db_;
};

// The table is filled in one scope and then read through a second session, so the order checked is
// the one stored in the files.
TEST_F(CursorTest, WalksEveryIndexInOrderAfterReopening) {
  const int n = 50;
  {
    TDataCursor& c = db_.Create("people", PeopleDefinition());
    Fill(c, n);
    EXPECT_EQ(c.RecordCount(), 50u);
  }
  CursorSession other(db_.path());
  TDataCursor& c = other.Open("people");
  std::vector<int32_t> expected(n);
  for (int i = 0; i < n; ++i) expected[i] = i + 1;
  EXPECT_EQ(IdsForward(c), expected);
  std::vector<int32_t> reversed(expected.rbegin(), expected.rend());
  EXPECT_EQ(IdsBackward(c), reversed);

  // ByName: names ascend, equal names in RecordID (insertion) order.
  c.SetIndex(c.IndexSlot("ByName"));
  std::vector<std::pair<std::string, int32_t>> by_name;
  for (bool ok = c.First(); ok; ok = c.Next())
    by_name.push_back({GetText(c, "Name"), c.RecordID()});
  ASSERT_EQ(by_name.size(), 50u);
  EXPECT_TRUE(std::is_sorted(by_name.begin(), by_name.end()));

  // Physical order: the slots in order, each record once.
  c.SetIndex(kPhysicalOrder);
  std::vector<int32_t> physical = IdsForward(c);
  std::vector<int32_t> sorted = physical;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, expected);
  // The first inserted record has ID 1 (k = 0).
  EXPECT_EQ(physical.front(), 1);  // the first insert took slot 1
  EXPECT_EQ(IdsBackward(c), std::vector<int32_t>(physical.rbegin(), physical.rend()));
}

TEST_F(CursorTest, FindsExactNearestAndPartialKeys) {
  TDataCursor& c = db_.Create("people", PeopleDefinition());
  Fill(c, 30);
  EXPECT_TRUE(c.FindKey({I32(17)}));
  EXPECT_EQ(GetI32(c, "ID"), 17);
  // A miss leaves no current record.
  EXPECT_FALSE(c.FindKey({I32(31)}));
  EXPECT_FALSE(c.HasRecord());

  c.Append();
  Set(c, "ID", I32(40));
  c.Post();
  // IDs 1..30 and 40 exist, so the nearest search for 35 lands on the next higher key, 40.
  EXPECT_TRUE(c.FindKey({I32(35)}, /*nearest=*/true));
  EXPECT_EQ(GetI32(c, "ID"), 40);

  // Partial key on the two-field index: the first record of city C1.
  c.SetIndex(c.IndexSlot("ByCityName"));
  ASSERT_TRUE(c.FindKey({Text("C1")}));
  EXPECT_EQ(GetText(c, "City"), "C1");
  EXPECT_EQ(GetText(c, "Name"), "N0");  // the lowest name among ids 1, 4, ..., 28
  // Name N7 needs id % 10 == 2, and city C2 needs id % 3 == 2. Among 2, 12 and 22 only 2
  // qualifies.
  ASSERT_TRUE(c.FindKey({Text("C2"), Text("N7")}));
  EXPECT_EQ(GetI32(c, "ID"), 2);
}

TEST_F(CursorTest, RangesLimitNavigationCountsAndOrdinals) {
  TDataCursor& c = db_.Create("people", PeopleDefinition());
  Fill(c, 30);
  // The range is inclusive at both ends: IDs 10..19 make 10 records.
  c.SetRange({I32(10)}, {I32(19)});
  EXPECT_EQ(c.RecordCount(), 10u);
  std::vector<int32_t> ids = IdsForward(c);
  ASSERT_EQ(ids.size(), 10u);
  EXPECT_EQ(ids.front(), 10);
  EXPECT_EQ(ids.back(), 19);
  EXPECT_EQ(IdsBackward(c).front(), 19);
  c.CancelRange();
  EXPECT_EQ(c.RecordCount(), 30u);

  // The range of one city on the two-field index.
  c.SetIndex(c.IndexSlot("ByCityName"));
  c.SetRange({Text("C0")}, {Text("C0")});
  // The IDs divisible by 3 in 1..30 give C0 ten records.
  EXPECT_EQ(c.RecordCount(), 10u);
  for (bool ok = c.First(); ok; ok = c.Next()) EXPECT_EQ(GetText(c, "City"), "C0");

  c.CancelRange();
  c.SetIndex(0);
  // The IDs are dense 1..30 on the primary index, so ordinal 12 is ID 12, and 31 is past the end.
  ASSERT_TRUE(c.GoToOrdinal(12));
  EXPECT_EQ(GetI32(c, "ID"), 12);
  EXPECT_EQ(c.OrdinalPosition(), 12u);
  EXPECT_FALSE(c.GoToOrdinal(31));
}

TEST_F(CursorTest, UpdateMovesKeysAndDeleteFreesTheSlot) {
  TDataCursor& c = db_.Create("people", PeopleDefinition());
  Fill(c, 10);
  ASSERT_TRUE(c.FindKey({I32(3)}));
  c.Edit();
  Set(c, "ID", I32(33));
  Set(c, "Name", Text("AAA"));
  // ID 3 moves to 33 in the primary index, and "AAA" sorts before every "N<digit>" name, so it
  // becomes the first record on ByName.
  c.Post();
  EXPECT_EQ(GetI32(c, "ID"), 33);
  EXPECT_FALSE(c.FindKey({I32(3)}));
  c.SetIndex(c.IndexSlot("ByName"));
  ASSERT_TRUE(c.First());
  EXPECT_EQ(GetI32(c, "ID"), 33);

  // Deleting moves to the successor; the freed slot is the next one used.
  c.SetIndex(0);
  ASSERT_TRUE(c.FindKey({I32(5)}));
  const uint32_t slot = c.RecordNumber();
  c.Delete();
  EXPECT_EQ(GetI32(c, "ID"), 6);
  EXPECT_EQ(c.RecordCount(), 9u);
  // The insert reuses the slot that deleting ID 5 freed.
  InsertPerson(c, 50, "Z", "C9");
  EXPECT_EQ(c.RecordNumber(), slot);
  EXPECT_EQ(IdsForward(c), (std::vector<int32_t>{1, 2, 4, 6, 7, 8, 9, 10, 33, 50}));

  // Deleting the last record moves to the prior one.
  ASSERT_TRUE(c.Last());
  // The last record is 50, so the cursor falls back to 33.
  c.Delete();
  EXPECT_EQ(GetI32(c, "ID"), 33);
}

TEST_F(CursorTest, KeyViolationWritesNothing) {
  TDataCursor& c = db_.Create("people", PeopleDefinition());
  Fill(c, 5);
  // The directory's files are compared before the failed post and after it, to show that nothing
  // was written.
  const auto before = testing::DirectorySnapshot(db_.path());
  c.Append();
  Set(c, "ID", I32(3));
  EXPECT_EQ(CodeOf([&] { c.Post(); }), QUIRAM_KEYVIOL);
  c.Cancel();
  EXPECT_EQ(testing::DirectorySnapshot(db_.path()), before);
  EXPECT_EQ(c.RecordCount(), 5u);
  // The failed insert did not use up a RecordID.
  InsertPerson(c, 6, "X", "Y");
  // IDs 1..5 used RecordIDs 1..5, so the next one is 6.
  EXPECT_EQ(c.RecordID(), 6);

  // A change that would duplicate a key fails as well and keeps the record.
  ASSERT_TRUE(c.FindKey({I32(2)}));
  c.Edit();
  Set(c, "ID", I32(4));
  EXPECT_EQ(CodeOf([&] { c.Post(); }), QUIRAM_KEYVIOL);
  c.Cancel();
  EXPECT_TRUE(c.FindKey({I32(2)}));
}

TEST_F(CursorTest, BlobValuesRoundTripShrinkAndGoWithTheirRecord) {
  TTableDefinition def = testing::Definition(
      {testing::IntField("ID"), testing::MemoField("Notes"), testing::FieldOf("Packed", 3, 0)});
  def.Fields[2].SetCompression(6);
  def.Indexes = {testing::Index("", {"ID"}, true)};
  TDataCursor& c = db_.Create("notes", def);
  const int notes = c.FieldNumber("Notes");
  const int packed = c.FieldNumber("Packed");
  std::string long_text(5000, 'x');
  // Every seventh character is set to a letter, so the text is not one repeated byte.
  for (size_t i = 0; i < long_text.size(); i += 7) long_text[i] = static_cast<char>('a' + i % 26);
  c.Append();
  Set(c, "ID", I32(1));
  c.WriteBlobValue(notes, long_text.data(), long_text.size());
  c.WriteBlobValue(packed, long_text.data(), long_text.size());
  c.Post();
  c.Append();
  Set(c, "ID", I32(2));
  c.Post();

  ASSERT_TRUE(c.FindKey({I32(1)}));
  std::vector<uint8_t> read = c.ReadBlobValue(notes);
  EXPECT_EQ(std::string(read.begin(), read.end()), long_text);
  read = c.ReadBlobValue(packed);
  EXPECT_EQ(std::string(read.begin(), read.end()), long_text);
  EXPECT_EQ(c.OpenBlob(notes), 5000u);
  char part[8] = {};
  // Only 2 bytes remain after offset 4998 of 5000.
  EXPECT_EQ(c.ReadBlob(notes, 4998, 8, part), 2u);
  c.CloseBlob(notes);
  ASSERT_TRUE(c.FindKey({I32(2)}));
  // Record 2 never had Notes written, so the field reads as null and empty.
  EXPECT_TRUE(c.IsNull(notes));
  EXPECT_TRUE(c.ReadBlobValue(notes).empty());

  // Shrinking keeps the record's hash: BLOB slots do not count in it.
  ASSERT_TRUE(c.FindKey({I32(1)}));
  const MD5Digest hash = c.RecordHash();
  c.Edit();
  c.WriteBlobValue(notes, "short", 5);
  c.Post();
  EXPECT_EQ(c.RecordHash(), hash);
  read = c.ReadBlobValue(notes);
  EXPECT_EQ(std::string(read.begin(), read.end()), "short");

  c.Delete();
  c.Close();
  c.Open();
  // Only record 2 remains after record 1 was deleted.
  EXPECT_EQ(c.RecordCount(), 1u);
}

TEST_F(CursorTest, StateChecksGiveTheirCodes) {
  TDataCursor& c = db_.Create("people", PeopleDefinition());
  // The created cursor is open, so renaming and maintenance checks fail with the table-open code.
  EXPECT_EQ(CodeOf([&] { c.SetTableName("other"); }), QUIRAM_TABLEOPEN);
  EXPECT_EQ(CodeOf([&] { c.CheckMaintenancePreconditions(); }), QUIRAM_TABLEOPEN);
  // This cursor is constructed without the exclusive flag and is never opened, so maintenance asks
  // for exclusive access.
  TDataCursor shared(db_.directory(), "people");
  EXPECT_EQ(CodeOf([&] { shared.CheckMaintenancePreconditions(); }), QUIRAM_NEEDEXCLACCESS);
  TDataCursor exclusive(db_.directory(), "people", /*exclusive=*/true);
  exclusive.SetReadOnly(true);
  // An exclusive but read-only cursor fails the default check and passes when read-only
  // maintenance is asked for.
  EXPECT_EQ(CodeOf([&] { exclusive.CheckMaintenancePreconditions(); }), QUIRAM_OSEACCES);
  EXPECT_NO_THROW(
      exclusive.CheckMaintenancePreconditions(TDataCursor::TMaintenanceAccess::kReadOnly));
  // The table is in use: an exclusive open conflicts.
  EXPECT_EQ(CodeOf([&] { exclusive.Open(); }), QUIRAM_OSEACCES);
  // The table is empty, so there is no record to edit.
  EXPECT_EQ(CodeOf([&] { c.Edit(); }), QUIRAM_NOCURRREC);
  EXPECT_EQ(CodeOf([&] { db_.Create("people", PeopleDefinition()); }), QUIRAM_TABLEEXISTS);
}

TEST_F(CursorTest, MaintenanceOpenSkipsTheStructureCheckForThatOpenOnly) {
  TDataCursor& maker = db_.Create("people", PeopleDefinition());
  InsertPerson(maker, 1, "Ann", "C1");
  maker.Close();
  // A free chain that starts beyond the slots fails the first user's check.
  std::string data = testing::ReadFileBytes(db_.File("people.dat"));
  // The header is given a first free record of 99 while the file has a single slot.
  EncodeInt32LE(reinterpret_cast<uint8_t*>(data.data()) + kDhFirstFreeRecord, 99);
  testing::WriteFileBytes(db_.File("people.dat"), data);

  TDataCursor c(db_.directory(), "people", /*exclusive=*/true);
  EXPECT_EQ(CodeOf([&] { c.Open(); }), QUIRAM_HEADERCORRUPT);
  c.OpenForMaintenance();
  EXPECT_TRUE(c.IsOpen());
  // The maintenance flag is off again once the open has finished, which is why the later plain
  // Open fails on the same header.
  EXPECT_FALSE(c.MaintenanceOpen());
  EXPECT_TRUE(c.First());
  EXPECT_EQ(GetI32(c, "ID"), 1);
  c.Close();
  EXPECT_EQ(CodeOf([&] { c.Open(); }), QUIRAM_HEADERCORRUPT);
}

TEST_F(CursorTest, ConstraintsAndAutoIncrementFollowTheRecordRules) {
  TTableDefinition def =
      testing::Definition({testing::FieldOf("No", 6, 29), testing::TextField("Code", 5)});
  // Code is required, so the first post, with only No left to fill, fails.
  def.Fields[1].SetRequired(true);
  def.Indexes = {testing::Index("", {"No"}, true)};
  TDataCursor& c = db_.Create("auto", def);
  c.Append();
  EXPECT_EQ(CodeOf([&] { c.Post(); }), QUIRAM_REQDERR);
  Set(c, "Code", Text("a"));
  c.Post();
  EXPECT_EQ(GetI32(c, "No"), 1);
  c.Append();
  Set(c, "Code", Text("b"));
  Set(c, "No", I32(100));
  c.Post();
  c.Append();
  Set(c, "Code", Text("c"));
  c.Post();
  // After an explicit 100, the next automatic value is 101, not 3.
  EXPECT_EQ(GetI32(c, "No"), 101);
  EXPECT_EQ(c.RecordCount(), 3u);
}

// Walks the current index from the first record on (or from the last back),
// going on past each entry whose record cannot be read; the IDs read and
// the slots of the entries passed, in the order met.
struct SkippingWalk {
  // ids holds the IDs read, in the order they were met.
  std::vector<int32_t> ids;
  // unreadable holds the slots of the entries that were passed over.
  std::vector<uint32_t> unreadable;
};
SkippingWalk WalkSkippingUnreadable(TDataCursor& c, bool forward) {
  SkippingWalk walk;
  // step starts as First or Last, becomes SkipUnreadable after an entry whose record cannot be
  // read, and becomes Next or Prior after each record read. The walk ends when a step returns
  // false.
  std::function<bool()> step = [&] { return forward ? c.First() : c.Last(); };
  for (;;) {
    bool found = false;
    try {
      found = step();
    } catch (const EQUIRAMEngineError& e) {
      EXPECT_EQ(e.ErrorCode, QUIRAM_INDEXCORRUPT);
      // An index error that names no slot cannot be skipped, so it goes to the caller.
      if (c.UnreadableSlot() == 0) throw;
      walk.unreadable.push_back(c.UnreadableSlot());
      step = [&] { return c.SkipUnreadable(); };
      continue;
    }
    if (!found) return walk;
    walk.ids.push_back(GetI32(c, "ID"));
    step = [&] { return forward ? c.Next() : c.Prior(); };
  }
}

TEST_F(CursorTest, AReaderGoesOnPastIndexEntriesWhoseSlotHoldsNoRecord) {
  constexpr int n = 30;
  const struct {
    const char* what;
    // damaged lists IDs in ascending order, which is the order the primary index meets their
    // slots.
    std::vector<int32_t> damaged;  // IDs whose slot is marked deleted
  } cases[] = {
      {"one in the middle", {13}},
      {"the first and the last", {1, n}},
      {"two neighbours", {14, 15}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    testing::CursorSession db;
    std::map<int32_t, uint32_t> slot_of;
    size_t data_offset = 0;
    uint32_t record_size = 0;
    {
      TDataCursor& maker = db.Create("people", PeopleDefinition());
      Fill(maker, n);
      for (bool ok = maker.First(); ok; ok = maker.Next())
        slot_of[GetI32(maker, "ID")] = maker.RecordNumber();
      // Records follow the header and one descriptor per field. Slots are numbered from 1, so slot
      // s starts at data_offset + (s - 1) * record_size.
      data_offset = kDataHeaderSize + kFieldDescriptorSize * maker.Fields().size();
      record_size = maker.RecordSize();
      maker.Close();
    }
    std::string data = testing::ReadFileBytes(db.File("people.dat"));
    for (int32_t id : test.damaged)
      data[data_offset + (slot_of.at(id) - 1) * record_size + kRecStatus] = kRecordDeleted;
    testing::WriteFileBytes(db.File("people.dat"), data);

    CursorSession reader(db.path());
    TDataCursor& c = reader.Open("people");
    for (const char* index : {"", "ByName"}) {
      c.SetIndex(c.IndexSlot(index));
      // Every sound record once: in ID order on the primary index.
      std::vector<int32_t> sound;
      for (int32_t id = 1; id <= n; ++id)
        if (std::find(test.damaged.begin(), test.damaged.end(), id) == test.damaged.end())
          sound.push_back(id);
      const SkippingWalk forward = WalkSkippingUnreadable(c, true);
      const SkippingWalk backward = WalkSkippingUnreadable(c, false);
      std::vector<uint32_t> slots;
      for (int32_t id : test.damaged) slots.push_back(slot_of.at(id));
      std::vector<int32_t> ids = forward.ids;
      std::vector<uint32_t> met = forward.unreadable;
      // On ByName, equal names are met in an order other than ID order, so IDs and slots are
      // compared as sorted sets. The primary index must match exactly.
      if (*index != '\0') {
        std::sort(ids.begin(), ids.end());
        std::sort(met.begin(), met.end());
        std::sort(slots.begin(), slots.end());
      }
      EXPECT_EQ(ids, sound) << index;
      EXPECT_EQ(met, slots) << index;
      // Walking backward meets the same entries and records in the reverse order.
      EXPECT_EQ(backward.unreadable,
                std::vector<uint32_t>(forward.unreadable.rbegin(), forward.unreadable.rend()));
      EXPECT_EQ(backward.ids, std::vector<int32_t>(forward.ids.rbegin(), forward.ids.rend()));
    }
    // Physical order finds those slots deleted and reads every other one.
    c.SetIndex(kPhysicalOrder);
    // The physical walk reads the status bytes directly, so it counts only the records that were
    // not marked deleted.
    EXPECT_EQ(IdsForward(c).size(), static_cast<size_t>(n) - test.damaged.size());
  }
}

TEST_F(CursorTest, AFailedMoveLeavesTheCursorWhereItStood) {
  TDataCursor& maker = db_.Create("people", PeopleDefinition());
  Fill(maker, 5);
  ASSERT_TRUE(maker.FindKey({I32(3)}));
  const uint32_t slot = maker.RecordNumber();
  const size_t at = kDataHeaderSize + kFieldDescriptorSize * maker.Fields().size() +
                    (slot - 1) * maker.RecordSize() + kRecStatus;
  maker.Close();
  std::string data = testing::ReadFileBytes(db_.File("people.dat"));
  data[at] = kRecordDeleted;
  testing::WriteFileBytes(db_.File("people.dat"), data);

  CursorSession reader(db_.path());
  TDataCursor& c = reader.Open("people");
  // A freshly opened cursor has met no unreadable entry, so there is nothing to skip.
  EXPECT_EQ(c.UnreadableSlot(), 0u);
  EXPECT_THROW(c.SkipUnreadable(), EDatabaseError);
  ASSERT_TRUE(c.FindKey({I32(2)}));
  // Without a skip, the move meets the same entry again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // From ID 2, Next meets the damaged entry for ID 3. It fails without moving, and each retry
    // fails the same way.
    EXPECT_EQ(CodeOf([&] { c.Next(); }), QUIRAM_INDEXCORRUPT);
    EXPECT_EQ(c.UnreadableSlot(), slot);
    EXPECT_EQ(GetI32(c, "ID"), 2);
  }
  // Any other move forgets the entry.
  ASSERT_TRUE(c.FindKey({I32(4)}));
  EXPECT_EQ(c.UnreadableSlot(), 0u);
  // From 4, Prior meets ID 3's entry, and the skip goes on in that direction to 2.
  EXPECT_EQ(CodeOf([&] { c.Prior(); }), QUIRAM_INDEXCORRUPT);
  ASSERT_TRUE(c.SkipUnreadable());
  EXPECT_EQ(GetI32(c, "ID"), 2);
  EXPECT_EQ(c.UnreadableSlot(), 0u);
}

}  // namespace
}  // namespace quiram
