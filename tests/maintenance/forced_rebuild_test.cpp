// A forced rebuild of a sound table with every kind of index: leaf
// compressions, unique and non-unique, descending fields, case-insensitive
// strings, a table locale, several key fields, the system fields and a
// full-text slot. Afterwards every index walks the same records in the same
// order as before, and a verification (with its structure walk) is clean.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/session.h"
#include "maintenance/verify_repair.h"
#include "support/locale_text.h"
#include "table/cursor.h"
#include "tests/testing/cursor_fixture.h"

namespace quiram::testing {
namespace {

// The second locale the suite runs under; the test asserts it is installed before creating the
// table.
constexpr uint32_t kEnglishUS = 0x0409;

// Every index made here passes false as Index's third argument; only the compression is set on top
// of what Index returns.
TIndexDefinition IndexOf(std::string name, std::vector<std::string> fields, bool unique,
                         TIndexCompression compression) {
  TIndexDefinition index = Index(name, std::move(fields), false, unique);
  index.Compression = compression;
  return index;
}

// The table holds seven indexes in all: the unique primary on ID and six secondaries. This matches
// the seven orders the test expects after loading.
TTableDefinition EveryIndexKind(uint32_t locale_id) {
  TTableDefinition def = Definition({IntField("ID"), TextField("Name", 30), TextField("City", 12),
                                     FieldOf("Amount", 7), FieldOf("Day", 2), MemoField("Notes")});
  def.LocaleID = locale_id;
  def.IndexPageSize = 1024;
  TIndexDefinition by_name = IndexOf("ByName", {"Name"}, false, icFull);
  by_name.CaseInsensitive = true;
  TIndexDefinition by_amount = IndexOf("ByAmountDesc", {"Amount"}, false, icTrailingByte);
  by_amount.Descending = true;
  TIndexDefinition city_day = IndexOf("ByCityDay", {"City", "Day"}, false, icDuplicateByte);
  city_day.DescendingFields = {"Day"};
  def.Indexes = {Index("", {"ID"}, true),
                 by_name,
                 by_amount,
                 city_day,
                 IndexOf("UniqueCityID", {"City", "ID"}, true, icNone),
                 IndexOf("ByHash", {"RecordHash"}, true, icFull),
                 IndexOf("ByRecordID", {"RecordID"}, false, icTrailingByte)};
  def.TextFields = {"Name", "Notes"};
  return def;
}

// The IDs of the records in the order of each index.
std::vector<std::vector<int32_t>> OrderOfEveryIndex(TDataDirectory& directory) {
  TDataCursor c(directory, "kinds");
  c.Open();
  std::vector<std::vector<int32_t>> orders;
  // Slot 0 is the primary index, so the loop covers the secondary count plus one. That is 7
  // vectors for this table.
  for (int slot = 0; slot <= c.SecondaryIndexCount(); ++slot) {
    c.SetIndex(slot);
    orders.push_back(I32sForward(c, "ID"));
  }
  c.Close();
  return orders;
}

class ForcedRebuildTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(ForcedRebuildTest, EveryIndexKeepsItsRecordsAndOrder) {
  const uint32_t locale = GetParam();
  // Locale 0 means no table locale and needs no installed locale.
  ASSERT_TRUE(locale == 0 || IsLocaleInstalled(locale)) << locale;
  CursorSession db;
  {
    TDataCursor maker(db.directory(), "kinds");
    maker.CreateTable(EveryIndexKind(locale));
  }
  {
    TDataCursor c(db.directory(), "kinds");
    c.Open();
    // "Oslo" and "oslo" differ only in case, and the empty string is a key of its own, so the City
    // indexes meet these edge cases.
    const char* cities[] = {"Oslo", "oslo", "Bergen", "Ålesund", "Tromsø", ""};
    for (int id = 1; id <= 300; ++id) {
      c.Append();
      Set(c, "ID", I32(id));
      // Names repeat every 97 ids and change case on multiples of 3, so the case-insensitive
      // ByName holds equal keys. For example, id 3 gives "name 3" and id 100 gives "Name 3".
      Set(c, "Name", Text((id % 3 == 0 ? "name " : "Name ") + std::to_string(id % 97)));
      // Every eleventh record (id 11, 22, …) leaves City unset.
      if (id % 11 != 0) Set(c, "City", Text(cities[id % 6]));
      // Amounts run from -10 (id % 13 == 0) to 20 (id % 13 == 12), so they cross zero under the
      // descending index.
      Set(c, "Amount", F64((id % 13) * 2.5 - 10));
      Set(c, "Day", I32(730000 + id % 17));
      c.Post();
    }
    c.Close();
  }
  const auto before = OrderOfEveryIndex(db.directory());
  ASSERT_EQ(before.size(), 7u);
  ASSERT_EQ(before[0].size(), 300u);

  TDataCursor repair(db.directory(), "kinds", true);
  std::vector<std::string> log;
  repair.SetLogCallback([&](void*, const std::string& m) { log.push_back(m); }, nullptr);
  EXPECT_TRUE(VerifyRepairTable(repair, {.verify_only = false, .force_index_rebuild = true}))
      << ::testing::PrintToString(log);
  // A forced rebuild of this sound table must log exactly two messages.
  EXPECT_EQ(log.size(), 2u) << ::testing::PrintToString(log);

  // The same records in the same order for each of the seven indexes, compared slot by slot.
  EXPECT_EQ(OrderOfEveryIndex(db.directory()), before);
  TDataCursor verify(db.directory(), "kinds", true);
  // A fresh cursor only verifies, so it changes nothing.
  EXPECT_TRUE(VerifyRepairTable(verify, {.verify_only = true}));
}

INSTANTIATE_TEST_SUITE_P(Locales, ForcedRebuildTest, ::testing::Values(0u, kEnglishUS),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return info.param == 0 ? std::string("NoLocale")
                                                  : std::string("EnglishUS");
                         });

}  // namespace
}  // namespace quiram::testing
