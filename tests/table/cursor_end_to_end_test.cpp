// One encrypted table with a field of every type, a primary key and
// secondary indexes of every compression, driven through a cursor by seeded
// random inserts, updates and deletes, and compared with an in-memory model
// after reopening: every value, every index order. Then the index file is
// deleted and the table reopened with the default primary index.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/data_engine.h"
#include "engine/session.h"
#include "storage/bcd.h"
#include "storage/data_file_format.h"
#include "support/coding.h"
#include "table/cursor.h"
#include "tests/testing/cursor_fixture.h"

namespace quiram {
namespace {

using testing::Bytes;
using testing::CursorSession;
using testing::FieldOf;

// The table is created with this password, and both later sessions must add it before they can
// open the table.
constexpr const char* kPassword = "tiger lily";

// Field numbers of the table.
enum : int {
  // Field numbers are 1-based and follow the order of the definition below: Key is 1 and Code is
  // 21, so kFieldCount is 21.
  kKey = 1,
  kName,
  kFixed,
  kWide,
  kGuid,
  kDay,
  kData,
  kMemo,
  kPic,
  kFlag,
  kSmall,
  kAuto,
  kReal,
  kCash,
  kDec,
  kRaw,
  kVar,
  kClock,
  kStamp,
  kWord,
  kCode,
  kFieldCount = kCode
};

TTableDefinition EveryTypeDefinition() {
  TTableDefinition def = testing::Definition({
      FieldOf("Key", kFieldTypeInteger),
      FieldOf("Name", kFieldTypeString, 0, 20),
      FieldOf("Fixed", kFieldTypeString, kSubTypeFixedChar, 8),
      FieldOf("Wide", kFieldTypeString, kSubTypeWideString, 10),
      FieldOf("Guid", kFieldTypeString, kSubTypeGuid, 38),
      FieldOf("Day", kFieldTypeDate),
      FieldOf("Data", kFieldTypeBlob),
      FieldOf("Memo", kFieldTypeBlob, kSubTypeMemo),
      FieldOf("Pic", kFieldTypeBlob, kSubTypeGraphic),
      FieldOf("Flag", kFieldTypeBoolean),
      FieldOf("Small", kFieldTypeSmallInt),
      FieldOf("Auto", kFieldTypeInteger, kSubTypeAutoInc),
      FieldOf("Real", kFieldTypeFloat),
      FieldOf("Cash", kFieldTypeFloat, kSubTypeMoney),
      FieldOf("Dec", kFieldTypeBCD, 0, 0, 2),
      FieldOf("Raw", kFieldTypeBytes, 0, 6),
      FieldOf("Var", kFieldTypeVarBytes, 0, 10),
      FieldOf("Clock", kFieldTypeTime),
      FieldOf("Stamp", kFieldTypeTimestamp),
      FieldOf("Word", kFieldTypeWord),
      FieldOf("Code", kFieldTypeLargeInt),
  });
  // Fields is 0-based, hence kData - 1.
  def.Fields[kData - 1].SetCompression(6);
  TIndexDefinition by_name = testing::Index("ByName", {"Name"});
  by_name.CaseInsensitive = true;
  by_name.Compression = icDuplicateByte;
  TIndexDefinition by_code = testing::Index("ByCode", {"Code"}, false, true);
  by_code.Compression = icTrailingByte;
  // Descending applies to both Day and Small, so the expected order below swaps the arguments for
  // both.
  TIndexDefinition by_day = testing::Index("ByDayDesc", {"Day", "Small"});
  by_day.Descending = true;
  by_day.Compression = icFull;
  TIndexDefinition by_multi = testing::Index("ByMulti", {"Flag", "Word", "Real"});
  // Only Real runs descending; Flag and Word stay ascending.
  by_multi.DescendingFields = {"Real"};
  // The Key index comes first, so slot 0, used later with SetIndex(0), is the primary order.
  def.Indexes = {testing::Index("", {"Key"}, true), by_name, by_code, by_day, by_multi};
  def.Encrypted = true;
  def.Password = kPassword;
  def.IndexPageSize = 1024;  // small pages: trees of several levels
  // Data values run to 4000 bytes and memos to 1200, so most BLOB values span several 256-byte
  // blocks.
  def.BlobBlockSize = 256;
  return def;
}

// One model row per table record. record_id is read back from the cursor after Post, and blobs
// holds only non-empty values.
struct Row {
  int32_t record_id = 0;
  // Stored value bytes of fields 1..F (index 0 unused); nullopt is NULL.
  std::vector<std::optional<Bytes>> values = std::vector<std::optional<Bytes>>(kFieldCount + 1);
  std::map<int, Bytes> blobs;

  // A NULL field reads as 0. Key is always set, so the key lookups never hit that case.
  int32_t I32(int field) const { return values[field] ? DecodeInt32LE(values[field]->data()) : 0; }
};

class EveryTypeModel {
 public:
  explicit EveryTypeModel(uint32_t seed) : rng_(seed) {}

  // Both bounds are inclusive.
  int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool Chance(int percent) { return Uniform(1, 100) <= percent; }

  std::string Letters(int min_length, int max_length) {
    // Sixteen characters mixing both cases, so the case-insensitive ByName index meets names that
    // differ only in case.
    static const char kAlphabet[] = "abcdeABCDExyzXYZ";
    std::string s(static_cast<size_t>(Uniform(min_length, max_length)), 'a');
    for (char& ch : s) ch = kAlphabet[Uniform(0, 15)];
    return s;
  }
  Bytes RandomBytes(size_t n) {
    Bytes b(n);
    for (uint8_t& x : b) x = static_cast<uint8_t>(Uniform(0, 255));
    return b;
  }
  // Zero-filled to the field's stored size.
  static Bytes Padded(const Bytes& value, size_t size) {
    Bytes b(size, 0);
    std::memcpy(b.data(), value.data(), std::min(size, value.size()));
    return b;
  }
  // The stored sizes used with it are each field's length plus one: Name 20 gives 21, Fixed 8
  // gives 9, Guid 38 gives 39. Wide 10 gives 21, two bytes per character plus one.
  static Bytes Text(const std::string& s, size_t size) {
    return Padded(Bytes(s.begin(), s.end()), size);
  }
  double NonZeroDouble(double scale) {
    double v = 0;
    while (v == 0) v = std::uniform_real_distribution<double>(-scale, scale)(rng_);
    return v;
  }

  // Fills every non-BLOB field but Key, Auto and Code with fresh values.
  void RandomValues(Row& row) {
    const std::string name = Letters(0, 14);
    // An empty name is stored as NULL, which ByName sorts before every non-NULL name.
    row.values[kName] = name.empty() ? std::nullopt : std::optional(Text(name, 21));
    row.values[kFixed] = Text(Letters(1, 8), 9);
    row.values[kWide] = Text(Letters(1, 10), 21);
    char guid[64];
    // Braces, hyphens and 8+4+4+4+12 hex digits make 38 characters. 2^30 * 977 is about 1.05e12,
    // which still fits in 12 hex digits.
    std::snprintf(guid, sizeof guid, "{%08X-%04X-%04X-%04X-%012llX}", Uniform(0, 1 << 30),
                  Uniform(0, 65535), Uniform(0, 65535), Uniform(0, 65535),
                  static_cast<unsigned long long>(Uniform(0, 1 << 30)) * 977);
    row.values[kGuid] = Text(guid, 39);
    row.values[kDay] = testing::I32(Uniform(700000, 740000));
    row.values[kFlag] = testing::U16(static_cast<uint16_t>(Uniform(0, 1)));
    row.values[kSmall] = testing::I16(static_cast<int16_t>(Uniform(-32768, 32767)));
    row.values[kReal] = testing::F64(NonZeroDouble(1e6));
    row.values[kCash] = testing::F64(Uniform(-100000, 100000) / 100.0);
    const auto bcd = TextToBcd(std::to_string(Uniform(-99999, 99999)) + ".25", 2);
    row.values[kDec] = Bytes(bcd->begin(), bcd->end());
    row.values[kRaw] = RandomBytes(6);
    row.values[kVar] = RandomBytes(10);
    row.values[kClock] = testing::I32(Uniform(0, 86399999));
    // A day count in milliseconds plus a time within that day.
    row.values[kStamp] = testing::F64(Uniform(700000, 740000) * 86400000.0 + Uniform(0, 86399999));
    row.values[kWord] = testing::U16(static_cast<uint16_t>(Uniform(0, 65535)));
  }

  // With `all` set, every BLOB field gets a value, though it may be empty. Otherwise each field is
  // drawn with even odds, and fields left out keep their old value when stored.
  void RandomBlobs(Row& row, bool all) {
    if (all || Chance(50)) {
      Bytes data(static_cast<size_t>(Uniform(0, 4000)));
      const uint8_t period = static_cast<uint8_t>(Uniform(1, 40));
      // Repeating runs of period 1 to 40 make the data compressible for the compressed Data field.
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % period + 'A');
      row.blobs[kData] = data;
    }
    if (all || Chance(50)) {
      const std::string memo = Letters(0, 1200);
      row.blobs[kMemo] = Bytes(memo.begin(), memo.end());
    }
    if (all || Chance(50)) row.blobs[kPic] = RandomBytes(static_cast<size_t>(Uniform(0, 700)));
  }

  // A std::map keeps keys ascending, which is the primary index order that the reopened cursor is
  // walked against.
  std::map<int32_t, Row> rows;  // by Key
  int32_t next_key = 1;

 private:
  std::mt19937 rng_;
};

// Strictly increasing in key, so ByCode must match Key order. The values cross zero: key 1 gives
// -1998999997 and key 2000 gives 6000. int64 keeps the products from overflowing.
int64_t CodeOfKey(int32_t key) {
  return int64_t{key} * 1000003 - 2000000000;
}

// Writes the row's values (and BLOBs) into the cursor's edit record.
void Store(TDataCursor& c, const Row& row, bool with_auto) {
  for (int f = 1; f <= kFieldCount; ++f) {
    if (f == kData || f == kMemo || f == kPic) continue;
    // Inserts skip Auto so the table assigns it. Edits write the stored Auto back unchanged.
    if (f == kAuto && !with_auto) continue;
    if (row.values[f])
      c.SetFieldValue(f, row.values[f]->data(), row.values[f]->size());
    else
      c.SetFieldNull(f);
  }
}

// Writes BLOB values into the edit record and the model (empty: null).
void StoreBlobs(TDataCursor& c, Row& row, const std::map<int, Bytes>& blobs) {
  for (const auto& [field, value] : blobs) {
    c.WriteBlobValue(field, value.data(), value.size());
    // An empty value is the NULL form, so the model drops the field rather than keeping an empty
    // entry.
    if (value.empty())
      row.blobs.erase(field);
    else
      row.blobs[field] = value;
  }
}

void ExpectRow(TDataCursor& c, const Row& row) {
  const int32_t key = row.I32(kKey);
  ASSERT_EQ(c.RecordID(), row.record_id) << "key " << key;
  for (int f = 1; f <= kFieldCount; ++f) {
    if (f == kData || f == kMemo || f == kPic) {
      auto it = row.blobs.find(f);
      const Bytes expected = it == row.blobs.end() ? Bytes{} : it->second;
      // A BLOB field reads as NULL exactly when the model has no non-empty value for it.
      EXPECT_EQ(c.IsNull(f), expected.empty()) << "key " << key << " field " << f;
      EXPECT_EQ(c.ReadBlobValue(f), expected) << "key " << key << " field " << f;
      continue;
    }
    // Non-BLOB fields are compared as stored bytes, and nullopt stands for NULL.
    EXPECT_EQ(testing::Get(c, c.Field(f).FieldName()), row.values[f])
        << "key " << key << " field " << c.Field(f).FieldName();
  }
}

std::vector<int32_t> KeysInOrder(TDataCursor& c) {
  return testing::I32sForward(c, "Key");
}

// The expected order of an index: sort the model's rows by `less`, with
// equal keys in RecordID order.
template <class Less>
std::vector<int32_t> ExpectedOrder(const std::map<int32_t, Row>& rows, Less less) {
  std::vector<const Row*> sorted;
  for (const auto& [key, row] : rows) sorted.push_back(&row);
  // Rows with equal index keys are expected in RecordID order.
  std::stable_sort(sorted.begin(), sorted.end(), [&](const Row* a, const Row* b) {
    const int c = less(*a, *b);
    return c != 0 ? c < 0 : a->record_id < b->record_id;
  });
  std::vector<int32_t> keys;
  for (const Row* row : sorted) keys.push_back(row->I32(kKey));
  return keys;
}

template <class T>
int Cmp(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

std::string UpperName(const Row& row) {
  if (!row.values[kName]) return {};
  std::string s(reinterpret_cast<const char*>(row.values[kName]->data()));
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

double DoubleOf(const Row& row, int f) {
  return DecodeDoubleLE(row.values[f]->data());
}

void ExpectEveryIndexOrder(TDataCursor& c, const EveryTypeModel& model) {
  const auto& rows = model.rows;
  c.SetIndex(0);
  EXPECT_EQ(KeysInOrder(c), ExpectedOrder(rows, [](const Row& a, const Row& b) {
              return Cmp(a.I32(kKey), b.I32(kKey));
            }));
  c.SetIndex(c.IndexSlot("ByName"));
  EXPECT_EQ(KeysInOrder(c), ExpectedOrder(rows, [](const Row& a, const Row& b) {
              // false sorts before true, so NULL names come first.
              const int nulls = Cmp(a.values[kName].has_value(), b.values[kName].has_value());
              return nulls != 0 ? nulls : Cmp(UpperName(a), UpperName(b));
            }));
  c.SetIndex(c.IndexSlot("ByCode"));
  EXPECT_EQ(KeysInOrder(c), ExpectedOrder(rows, [](const Row& a, const Row& b) {
              return Cmp(CodeOfKey(a.I32(kKey)), CodeOfKey(b.I32(kKey)));
            }));
  c.SetIndex(c.IndexSlot("ByDayDesc"));
  EXPECT_EQ(KeysInOrder(c), ExpectedOrder(rows, [](const Row& a, const Row& b) {
              const int day = Cmp(b.I32(kDay), a.I32(kDay));
              if (day != 0) return day;
              return Cmp(DecodeInt16LE(b.values[kSmall]->data()),
                         DecodeInt16LE(a.values[kSmall]->data()));
            }));
  c.SetIndex(c.IndexSlot("ByMulti"));
  EXPECT_EQ(KeysInOrder(c), ExpectedOrder(rows, [](const Row& a, const Row& b) {
              const int flag = Cmp(DecodeFixed16LE(a.values[kFlag]->data()),
                                   DecodeFixed16LE(b.values[kFlag]->data()));
              if (flag != 0) return flag;
              const int word = Cmp(DecodeFixed16LE(a.values[kWord]->data()),
                                   DecodeFixed16LE(b.values[kWord]->data()));
              if (word != 0) return word;
              // Arguments are swapped for Real, which is descending.
              return Cmp(DoubleOf(b, kReal), DoubleOf(a, kReal));
            }));
}

TEST(CursorEndToEndTest, EveryTypeEveryIndexRandomChangesAgainstModel) {
  EveryTypeModel model(20260612);
  CursorSession db;
  {
    TDataCursor& c = db.Create("everything", EveryTypeDefinition());
    auto insert = [&] {
      Row row;
      const int32_t key = model.next_key;
      // Keys grow by 1 to 3, leaving gaps between them.
      model.next_key += model.Uniform(1, 3);
      row.values[kKey] = testing::I32(key);
      row.values[kCode] = testing::I64(CodeOfKey(key));
      model.RandomValues(row);
      Row fresh;
      model.RandomBlobs(fresh, true);
      c.Append();
      Store(c, row, false);
      StoreBlobs(c, row, fresh.blobs);
      c.Post();
      row.record_id = c.RecordID();
      // Auto is only known after Post, so the model takes the table's value.
      row.values[kAuto] = testing::Get(c, "Auto");
      model.rows[key] = row;
    };
    // There are always at least 500 rows to pick from: 2000 inserts against at most 1500 deletes.
    auto pick = [&]() -> Row& {
      auto it = model.rows.begin();
      std::advance(it, model.Uniform(0, static_cast<int>(model.rows.size()) - 1));
      return it->second;
    };
    for (int i = 0; i < 2000; ++i) insert();
    for (int i = 0; i < 1500; ++i) {
      // 1 to 3 inserts, 4 to 6 updates and 7 to 10 deletes: 30%, 30% and 40%.
      const int op = model.Uniform(1, 10);
      if (op <= 3) {
        insert();
      } else if (op <= 6) {
        Row& old = pick();
        ASSERT_TRUE(c.FindKey({old.values[kKey]}));
        Row row = old;
        model.RandomValues(row);
        Row fresh;
        model.RandomBlobs(fresh, false);
        const bool rekey = model.Chance(20);
        if (rekey) {
          // next_key is above every key in use, so a rekey never collides.
          const int32_t key = model.next_key++;
          row.values[kKey] = testing::I32(key);
          row.values[kCode] = testing::I64(CodeOfKey(key));
        }
        c.Edit();
        Store(c, row, true);
        StoreBlobs(c, row, fresh.blobs);
        c.Post();
        // The old key is erased before the new one is added, which covers both rekeyed and
        // unchanged keys. The key is read before the erase that invalidates `old`.
        model.rows.erase(old.I32(kKey));
        model.rows[row.I32(kKey)] = row;
      } else {
        Row& victim = pick();
        ASSERT_TRUE(c.FindKey({victim.values[kKey]}));
        c.Delete();
        model.rows.erase(victim.I32(kKey));
      }
    }
    EXPECT_EQ(c.RecordCount(), model.rows.size());
    c.Close();
  }

  // The files are enciphered: no name appears in plain text.
  const std::string data_bytes = testing::ReadFileBytes(db.File("everything.dat"));
  // Only the first name of at least ten characters is checked; a shorter name could turn up in the
  // bytes by chance.
  for (const auto& [key, row] : model.rows) {
    if (!row.values[kName] ||
        std::strlen(reinterpret_cast<const char*>(row.values[kName]->data())) < 10)
      continue;
    EXPECT_EQ(data_bytes.find(reinterpret_cast<const char*>(row.values[kName]->data())),
              std::string::npos);
    break;
  }

  CursorSession reader(db.path());
  reader.session().AddPassword(kPassword);
  {
    TDataCursor& c = reader.Open("everything");
    EXPECT_EQ(c.RecordCount(), model.rows.size());
    c.SetIndex(0);
    auto it = model.rows.begin();
    // The primary index order and the map's key order advance together, row by row.
    for (bool ok = c.First(); ok; ok = c.Next(), ++it) {
      ASSERT_NE(it, model.rows.end());
      ExpectRow(c, it->second);
    }
    EXPECT_EQ(it, model.rows.end());
    ExpectEveryIndexOrder(c, model);
    c.Close();
  }

  // Without its index file the table opens with the default primary index:
  // RecordID order, no secondary indexes.
  ASSERT_EQ(std::remove(db.File("everything.idx").c_str()), 0);
  CursorSession rebuilt(db.path());
  rebuilt.session().AddPassword(kPassword);
  TDataCursor& c = rebuilt.Open("everything");
  EXPECT_EQ(c.SecondaryIndexCount(), 0);
  std::vector<const Row*> by_id;
  for (const auto& [key, row] : model.rows) by_id.push_back(&row);
  // Without the index file the table is read in RecordID order, so the model is sorted the same
  // way.
  std::sort(by_id.begin(), by_id.end(),
            [](const Row* a, const Row* b) { return a->record_id < b->record_id; });
  size_t i = 0;
  for (bool ok = c.First(); ok; ok = c.Next(), ++i) {
    ASSERT_LT(i, by_id.size());
    ASSERT_EQ(c.RecordID(), by_id[i]->record_id);
  }
  EXPECT_EQ(i, by_id.size());
  ASSERT_TRUE(c.Last());
  // Only the last record is checked field by field; the loop above checks the RecordIDs.
  ExpectRow(c, *by_id.back());
}

}  // namespace
}  // namespace quiram
