#include "table/cursor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "engine/data_engine.h"
#include "engine/directory.h"
#include "engine/session.h"
#include "storage/data_file.h"
#include "storage/data_file_format.h"
#include "support/coding.h"
#include "tests/support/cursor_fixture.h"
#include "tests/support/temp_dir.h"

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
      const int id = (k * 7) % n + 1;
      InsertPerson(c, id, "N" + std::to_string(9 - id % 10), "C" + std::to_string(id % 3));
    }
  }

  CursorSession db_;
};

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
  EXPECT_EQ(physical.front(), 1);  // the first insert took slot 1
  EXPECT_EQ(IdsBackward(c), std::vector<int32_t>(physical.rbegin(), physical.rend()));
}

TEST_F(CursorTest, FindsExactNearestAndPartialKeys) {
  TDataCursor& c = db_.Create("people", PeopleDefinition());
  Fill(c, 30);
  EXPECT_TRUE(c.FindKey({I32(17)}));
  EXPECT_EQ(GetI32(c, "ID"), 17);
  EXPECT_FALSE(c.FindKey({I32(31)}));
  EXPECT_FALSE(c.HasRecord());

  c.Append();
  Set(c, "ID", I32(40));
  c.Post();
  EXPECT_TRUE(c.FindKey({I32(35)}, /*nearest=*/true));
  EXPECT_EQ(GetI32(c, "ID"), 40);

  // Partial key on the two-field index: the first record of city C1.
  c.SetIndex(c.IndexSlot("ByCityName"));
  ASSERT_TRUE(c.FindKey({Text("C1")}));
  EXPECT_EQ(GetText(c, "City"), "C1");
  EXPECT_EQ(GetText(c, "Name"), "N0");  // the lowest name among ids 1, 4, ..., 28
  ASSERT_TRUE(c.FindKey({Text("C2"), Text("N7")}));
  EXPECT_EQ(GetI32(c, "ID"), 2);
}

TEST_F(CursorTest, RangesLimitNavigationCountsAndOrdinals) {
  TDataCursor& c = db_.Create("people", PeopleDefinition());
  Fill(c, 30);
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
  EXPECT_EQ(c.RecordCount(), 10u);
  for (bool ok = c.First(); ok; ok = c.Next()) EXPECT_EQ(GetText(c, "City"), "C0");

  c.CancelRange();
  c.SetIndex(0);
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
  InsertPerson(c, 50, "Z", "C9");
  EXPECT_EQ(c.RecordNumber(), slot);
  EXPECT_EQ(IdsForward(c), (std::vector<int32_t>{1, 2, 4, 6, 7, 8, 9, 10, 33, 50}));

  // Deleting the last record moves to the prior one.
  ASSERT_TRUE(c.Last());
  c.Delete();
  EXPECT_EQ(GetI32(c, "ID"), 33);
}

TEST_F(CursorTest, KeyViolationWritesNothing) {
  TDataCursor& c = db_.Create("people", PeopleDefinition());
  Fill(c, 5);
  const auto before = testing::DirectorySnapshot(db_.path());
  c.Append();
  Set(c, "ID", I32(3));
  EXPECT_EQ(CodeOf([&] { c.Post(); }), QUIRAM_KEYVIOL);
  c.Cancel();
  EXPECT_EQ(testing::DirectorySnapshot(db_.path()), before);
  EXPECT_EQ(c.RecordCount(), 5u);
  // The failed insert did not use up a RecordID.
  InsertPerson(c, 6, "X", "Y");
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
  EXPECT_EQ(c.ReadBlob(notes, 4998, 8, part), 2u);
  c.CloseBlob(notes);
  ASSERT_TRUE(c.FindKey({I32(2)}));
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
  EXPECT_EQ(c.RecordCount(), 1u);
}

TEST_F(CursorTest, StateChecksGiveTheirCodes) {
  TDataCursor& c = db_.Create("people", PeopleDefinition());
  EXPECT_EQ(CodeOf([&] { c.SetTableName("other"); }), QUIRAM_TABLEOPEN);
  EXPECT_EQ(CodeOf([&] { c.CheckMaintenancePreconditions(); }), QUIRAM_TABLEOPEN);
  TDataCursor shared(db_.directory(), "people");
  EXPECT_EQ(CodeOf([&] { shared.CheckMaintenancePreconditions(); }), QUIRAM_NEEDEXCLACCESS);
  TDataCursor exclusive(db_.directory(), "people", /*exclusive=*/true);
  exclusive.SetReadOnly(true);
  EXPECT_EQ(CodeOf([&] { exclusive.CheckMaintenancePreconditions(); }), QUIRAM_OSEACCES);
  EXPECT_NO_THROW(
      exclusive.CheckMaintenancePreconditions(TDataCursor::TMaintenanceAccess::kReadOnly));
  // The table is in use: an exclusive open conflicts.
  EXPECT_EQ(CodeOf([&] { exclusive.Open(); }), QUIRAM_OSEACCES);
  EXPECT_EQ(CodeOf([&] { c.Edit(); }), QUIRAM_NOCURRREC);
  EXPECT_EQ(CodeOf([&] { db_.Create("people", PeopleDefinition()); }), QUIRAM_TABLEEXISTS);
}

TEST_F(CursorTest, MaintenanceOpenSkipsTheStructureCheckForThatOpenOnly) {
  TDataCursor& maker = db_.Create("people", PeopleDefinition());
  InsertPerson(maker, 1, "Ann", "C1");
  maker.Close();
  // A free chain that starts beyond the slots fails the first user's check.
  std::string data = testing::ReadFileBytes(db_.File("people.dat"));
  EncodeInt32LE(reinterpret_cast<uint8_t*>(data.data()) + kDhFirstFreeRecord, 99);
  testing::WriteFileBytes(db_.File("people.dat"), data);

  TDataCursor c(db_.directory(), "people", /*exclusive=*/true);
  EXPECT_EQ(CodeOf([&] { c.Open(); }), QUIRAM_HEADERCORRUPT);
  c.OpenForMaintenance();
  EXPECT_TRUE(c.IsOpen());
  EXPECT_FALSE(c.MaintenanceOpen());
  EXPECT_TRUE(c.First());
  EXPECT_EQ(GetI32(c, "ID"), 1);
  c.Close();
  EXPECT_EQ(CodeOf([&] { c.Open(); }), QUIRAM_HEADERCORRUPT);
}

TEST_F(CursorTest, ConstraintsAndAutoIncrementFollowTheRecordRules) {
  TTableDefinition def =
      testing::Definition({testing::FieldOf("No", 6, 29), testing::TextField("Code", 5)});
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
  EXPECT_EQ(GetI32(c, "No"), 101);
  EXPECT_EQ(c.RecordCount(), 3u);
}

}  // namespace
}  // namespace quiram
