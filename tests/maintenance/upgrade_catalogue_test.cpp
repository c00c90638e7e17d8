// The catalogue of old tables: each is written by the old-table writer,
// upgraded, then read back through the engine and compared with its
// description: every record and field, every BLOB value, the order of every
// index; a verification afterwards finds nothing.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>

#include "engine/data_engine.h"
#include "engine/directory.h"
#include "engine/engine_error.h"
#include "engine/session.h"
#include "maintenance/old_table_format.h"
#include "maintenance/upgrade_plan.h"
#include "maintenance/verify_repair.h"
#include "storage/bcd.h"
#include "storage/data_file_format.h"
#include "support/date_time.h"
#include "tests/maintenance/upgrade_fixture.h"
#include "tests/testing/every_row.h"
#include "tests/testing/file_fault.h"
#include "tests/testing/write_workload.h"

namespace quiram::testing {
namespace {

struct CatalogueCase {
  const char* name;
  std::function<OldTable()> make;
  // Expected texts of old BCD fields, by field number, one per active record.
  std::map<int, std::vector<std::string>> bcd_texts{};
  // The first field's integer values in the order of each index slot.
  std::vector<std::vector<int32_t>> index_orders{};
};

OldTable People(uint8_t version, uint32_t block_size = 512) {
  OldTable t;
  t.version = version;
  t.blob_block_size = block_size;
  t.description = "People of " + std::to_string(version);
  t.fields = {OldField{"ID", 6}, OldField{"Name", 1, 0, 20}, OldField{"Notes", 3, 22}};
  t.records.push_back({{OldI32(3), OldText("Cid"), std::string(700, 'c')}});
  t.records.push_back({{OldI32(1), OldText("ann"), std::string("")}});
  t.records.push_back({{OldI32(2), OldText("Bob"), std::nullopt}});
  t.indexes = {OldIndex{"", {1}, /*unique=*/true}, OldIndex{"ByName", {2}}};
  t.last_auto_inc = 3;
  return t;
}

const std::vector<std::vector<int32_t>> kPeopleOrders = {{1, 2, 3}, {2, 3, 1}};

std::string Bcd(const char* text, uint8_t scale) {
  const auto bcd = TextToBcd(text, scale);
  return std::string(reinterpret_cast<const char*>(bcd->data()), bcd->size());
}

// Every field type, with the smallest values, the largest ones and NULLs.
OldTable AllTypes(uint8_t version) {
  OldTable t;
  t.version = version;
  t.blob_block_size = 256;
  t.fields = {OldField{"AI", 6, 29},   OldField{"S", 1, 0, 10}, OldField{"D", 2},
              OldField{"B", 4},        OldField{"SI", 5},       OldField{"I", 6},
              OldField{"F", 7},        OldField{"M", 7, 21},    OldField{"N", 8, 0, 0, 2},
              OldField{"BY", 9, 0, 4}, OldField{"T", 10},       OldField{"TS", 11},
              OldField{"W", 12},       OldField{"LI", 18},      OldField{"WS", 1, 32, 5},
              OldField{"MEMO", 3, 22}, OldField{"PIC", 3, 26},  OldField{"G", 1, 50, 38}};
  const bool new_bcd = version == kOldVersion300;
  t.records.push_back(
      {{OldI32(1), OldText(""), OldI32(1), OldI16(0), OldI16(-32768), OldI32(INT32_MIN),
        OldF64(-DBL_MAX), OldF64(-0.01), new_bcd ? Bcd("-1234567.89", 2) : OldBcd(-1234567892),
        std::string("\0\0\0\0", 4), OldI32(0), OldF64(TimestampOf(1, 0)), OldI16(0),
        OldI64(INT64_MIN), OldText("\xC3\x84\xC3\x96"), std::string(1, 'm'),
        std::string(3000, '\xFF'), OldText("{00000000-0000-0000-0000-000000000000}")}});
  t.records.push_back({{OldI32(2), OldText("ZZZZZZZZZZ"), OldI32(3652059), OldI16(1), OldI16(32767),
                        OldI32(INT32_MAX), OldF64(DBL_MAX), OldF64(922337203685477.5),
                        new_bcd ? Bcd("0.45", 2) : OldBcd(452), std::string("\xFF\xFF\xFF\xFF", 4),
                        OldI32(86399999), OldF64(TimestampOf(3652059, 86399999)), OldI16(-1),
                        OldI64(INT64_MAX), OldText("abcde"), std::string(""), std::string(1, '\0'),
                        OldText("{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}")}});
  t.records.push_back({{OldI32(3)}});  // everything else null
  t.indexes = {OldIndex{"", {1}, true}, OldIndex{"ByI", {6}}, OldIndex{"ByS", {2}}};
  t.last_auto_inc = 3;
  return t;
}

const std::map<int, std::vector<std::string>> kAllTypesBcd = {{9, {"-1234567.89", "0.45", ""}}};
const std::vector<std::vector<int32_t>> kAllTypesOrders = {{1, 2, 3}, {3, 1, 2}, {3, 1, 2}};

OldTable Blobs(uint8_t version, uint32_t block_size) {
  OldTable t;
  t.version = version;
  t.blob_block_size = block_size;
  t.fields = {OldField{"ID", 6}, OldField{"A", 3}, OldField{"B", 3, 22}};
  const uint32_t payload = block_size - 18;
  const std::vector<size_t> sizes = {0, 1, payload, payload + 1, 5 * payload + 3, 20000};
  int32_t id = 0;
  for (size_t n : sizes) {
    std::string value(n, '\0');
    for (size_t i = 0; i < n; ++i) value[i] = static_cast<char>('a' + (i * 7 + n) % 26);
    ++id;
    t.records.push_back({{OldI32(id), value, value.substr(0, n / 2)}});
  }
  t.free_blob_blocks = 3;
  t.indexes = {OldIndex{"", {1}, true}};
  return t;
}

OldTable Deleted(uint8_t version) {
  OldTable t = People(version, 100);
  t.records.push_back({{OldI32(4), OldText("Del"), std::string(300, 'd')}, /*deleted=*/true});
  t.records.push_back({{OldI32(5), OldText("Eve"), std::string(90, 'e')}});
  t.records.push_back({{OldI32(6), OldText("Gone")}, /*deleted=*/true});
  return t;
}

OldTable Secondaries(uint8_t version) {
  OldTable t = People(version);
  t.fields.push_back(OldField{"City", 1, 0, 12});
  t.records[0].values.push_back(OldText("Oslo"));
  t.records[1].values.push_back(OldText("bergen"));
  t.records[2].values.push_back(OldText("Bergen"));
  t.indexes = {OldIndex{"", {1}, true},
               OldIndex{"NameCI", {2}, false, false, /*case_insensitive=*/true},
               OldIndex{"IdDesc", {1}, true, /*descending=*/true},
               OldIndex{"CityName", {4, 2}, false, false, false, /*compression=*/3},
               OldIndex{"CityCI", {4, 1}, true, false, true, 1}};
  return t;
}
// Bob Bergen, ann bergen, Cid Oslo.
const std::vector<std::vector<int32_t>> kSecondaryOrders = {
    {1, 2, 3}, {1, 2, 3}, {3, 2, 1}, {2, 3, 1}, {1, 2, 3}};

std::vector<CatalogueCase> Cases() {
  std::vector<CatalogueCase> cases;
  const char* version_names[] = {"Version100", "Version102", "Version104",
                                 "Version108", "Version200", "Version300"};
  for (uint8_t v = 0; v <= kOldVersion300; ++v)
    cases.push_back({version_names[v], [v] { return People(v); }, {}, kPeopleOrders});
  cases.push_back(
      {"AllTypes104", [] { return AllTypes(kOldVersion104); }, kAllTypesBcd, kAllTypesOrders});
  cases.push_back(
      {"AllTypes200", [] { return AllTypes(kOldVersion200); }, kAllTypesBcd, kAllTypesOrders});
  cases.push_back({"AllTypes300", [] { return AllTypes(kOldVersion300); }, {}, kAllTypesOrders});
  for (uint8_t v : {kOldVersion102, kOldVersion108, kOldVersion200, kOldVersion300}) {
    cases.push_back({v == kOldVersion102   ? "Encrypted102"
                     : v == kOldVersion108 ? "Encrypted108"
                     : v == kOldVersion200 ? "Encrypted200"
                                           : "Encrypted300",
                     [v] {
                       OldTable t = People(v, 100);
                       t.password = "Open Sesame";
                       t.free_blob_blocks = 2;
                       return t;
                     },
                     {},
                     kPeopleOrders});
  }
  cases.push_back({"EncryptedAllTypes108",
                   [] {
                     OldTable t = AllTypes(kOldVersion108);
                     t.password = "pw";
                     return t;
                   },
                   kAllTypesBcd, kAllTypesOrders});
  // 100 definitions of 768 bytes: 76800 bytes, scrambled over their first
  // 11264 bytes only up to 1.08, entirely from 2.00 on.
  for (uint8_t v : {kOldVersion108, kOldVersion200}) {
    cases.push_back(
        {v == kOldVersion108 ? "HundredFieldsEncrypted108" : "HundredFieldsEncrypted200",
         [v] {
           OldTable t;
           t.version = v;
           t.password = "many";
           for (int i = 1; i <= 100; ++i) t.fields.push_back(OldField{"F" + std::to_string(i), 6});
           for (int r = 1; r <= 2; ++r) {
             OldRecord rec;
             for (int i = 1; i <= 100; ++i) rec.values.push_back(OldI32(r * 1000 + i));
             t.records.push_back(rec);
           }
           t.indexes = {OldIndex{"", {1}, true}, OldIndex{"ByLast", {100}}};
           return t;
         },
         {},
         {{1001, 2001}, {1001, 2001}}});
  }
  cases.push_back({"Blobs100", [] { return Blobs(kOldVersion104, 100); }});
  cases.push_back({"Blobs250", [] { return Blobs(kOldVersion200, 250); }});
  cases.push_back({"Blobs4096", [] { return Blobs(kOldVersion300, 4096); }});
  // More records and BLOB blocks than the conversions read at a time,
  // encrypted, so that every run of elements is unscrambled and converted.
  cases.push_back({"ManyReadsEncrypted200", [] {
                     OldTable t = People(kOldVersion200, 100);
                     t.password = "runs";
                     t.fields[1].size = 200;
                     t.records.clear();
                     for (int r = 1; r <= 3000; ++r) {
                       const std::string name = "N" + std::to_string(r);
                       t.records.push_back(
                           {{OldI32(r), OldText(name),
                             std::string(100 + r % 150, static_cast<char>('a' + r % 26))}});
                     }
                     return t;
                   }});
  cases.push_back({"Deleted104", [] { return Deleted(kOldVersion104); }, {}, {{1, 2, 3, 5}}});
  cases.push_back({"Deleted300", [] { return Deleted(kOldVersion300); }, {}, {{1, 2, 3, 5}}});
  cases.push_back({"NoIndexFile", [] {
                     OldTable t = People(kOldVersion200);
                     t.write_index_file = false;
                     return t;
                   }});
  cases.push_back({"DefaultPrimary",
                   [] {
                     OldTable t = People(kOldVersion200);
                     t.default_primary = true;
                     return t;
                   },
                   {},
                   {{3, 1, 2}, {2, 3, 1}}});
  cases.push_back(
      {"Secondaries108", [] { return Secondaries(kOldVersion108); }, {}, kSecondaryOrders});
  cases.push_back(
      {"Secondaries104", [] { return Secondaries(kOldVersion104); }, {}, kSecondaryOrders});
  cases.push_back(
      {"TextIndex300",
       [] {
         OldTable t = People(kOldVersion300);
         t.text_index_fields = {2};
         // Text data pages: the page type 4, then the page
         // header's other fields (the writer sets the link).
         const std::string header = std::string(1, '\x04') + std::string(12, '\0');
         t.text_pages = {{7, header + std::string(100, 'x')}, {3, header + std::string(50, 'y')}};
         return t;
       },
       {},
       kPeopleOrders});
  return cases;
}

// ---- One pass against two ------------------------------------------------------------
// The upgrade's final repair takes the conversion's record hashes and reads
// the records once for its checks and the index keys; run as a plain repair
// it hashes and reads them again. Both must leave the same files and find
// the same.

// The outcome of one upgrade, with what may differ between two runs taken
// out: the change counters of the files, the data file's time of the last
// update and the time of the lost-and-found file's header.
struct UpgradeOutcome {
  std::string error;  // what refused the upgrade, or empty
  std::vector<std::string> findings;
  uint32_t records = 0;
  uint32_t lost_items = 0;
  std::vector<std::pair<std::string, std::string>> files;

  bool operator==(const UpgradeOutcome&) const = default;
};

void Blank(std::string& bytes, size_t from, size_t count) {
  for (size_t i = from; i < from + count && i < bytes.size(); ++i) bytes[i] = 0;
}

UpgradeOutcome UpgradeWith(CursorSession& s, const std::string& table, bool single_pass) {
  UpgradeOutcome out;
  try {
    TDataCursor cursor(s.directory(), table, /*exclusive=*/true);
    const TUpgradeResult r = UpgradeTable(cursor, {.single_pass = single_pass});
    out.findings = r.repair_findings;
    out.records = r.records;
    out.lost_items = r.lost_items;
  } catch (const std::exception& e) {
    out.error = e.what();
    for (size_t at = out.error.find(s.path()); at != std::string::npos;
         at = out.error.find(s.path()))
      out.error.replace(at, s.path().size(), "DIR");
  }
  out.files = DirectorySnapshot(s.path());
  for (auto& [name, bytes] : out.files) {
    const std::string ext = name.substr(name.find_last_of('.') + 1);
    if (ext == "dat" || ext == "idx" || ext == "blb") Blank(bytes, 0, 4);
    if (ext == "dat") Blank(bytes, kDhLastUpdated, 8);
    if (ext == "lost") {
      const std::string key = "\"time\": \"";
      for (size_t at = bytes.find(key); at != std::string::npos; at = bytes.find(key, at + 1))
        Blank(bytes, at + key.size(), bytes.find('"', at + key.size()) - at - key.size());
    }
  }
  return out;
}

// Upgrades the table at `one` in one pass and a copy of its files in two.
void ExpectOnePassAsTwo(CursorSession& one, const std::string& table, const std::string& password) {
  CursorSession two;
  for (const auto& [name, bytes] : DirectorySnapshot(one.path()))
    WriteFileBytes(two.File(name), bytes);
  if (!password.empty()) two.session().AddPassword(password);
  const UpgradeOutcome single = UpgradeWith(one, table, true);
  const UpgradeOutcome plain = UpgradeWith(two, table, false);
  EXPECT_EQ(single.error, plain.error);
  EXPECT_EQ(single.findings, plain.findings);
  EXPECT_EQ(single.records, plain.records);
  EXPECT_EQ(single.lost_items, plain.lost_items);
  ASSERT_EQ(single.files.size(), plain.files.size());
  for (size_t i = 0; i < single.files.size(); ++i) {
    EXPECT_EQ(single.files[i].first, plain.files[i].first);
    EXPECT_TRUE(single.files[i].second == plain.files[i].second) << single.files[i].first;
  }
}

class UpgradeCatalogueTest : public UpgradeFixture,
                             public ::testing::WithParamInterface<CatalogueCase> {
 protected:
  // Makes the dry run of the table's upgrade, then upgrades it, and checks
  // that the upgrade does what the plan said: raises the refusal's very
  // error, or converts (or not) as it said, within the space it asked for.
  // The dry run writes nothing. Returns whether the upgrade failed; its
  // error passes on only through that.
  bool UpgradeAsPlanned(const std::string& table);
};

uint64_t BytesIn(const std::string& dir) {
  uint64_t bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.is_regular_file()) bytes += entry.file_size();
  return bytes;
}

std::optional<uint16_t> ErrorCodeOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const EQUIRAMEngineError& engine) {
    return engine.ErrorCode;
  } catch (...) {
    return std::nullopt;
  }
}

bool UpgradeCatalogueTest::UpgradeAsPlanned(const std::string& table) {
  const auto before = DirectorySnapshot(db.path());
  const TUpgradePlan plan =
      PlanUpgrade({.session = &db.session(),
                   .data_file_name = db.directory().TableFileName(table, Engine().DataExtension()),
                   .table = table,
                   .database = db.directory().DatabaseNameForMessages()},
                  {.dry_run = true, .count_records = true});
  EXPECT_EQ(DirectorySnapshot(db.path()), before) << "the dry run wrote";
  const uint64_t start = BytesIn(db.path());
  uint64_t peak = start;
  std::exception_ptr error;
  {
    // Files only grow between deletes: the directory is at its fullest
    // just before a delete, a rename or a write, or at the end.
    ScopedFileFault watch([&](platform::FileCall, const std::string&) {
      peak = std::max(peak, BytesIn(db.path()));
      return 0;
    });
    try {
      Upgrade(table);
    } catch (const std::exception&) {
      error = std::current_exception();
    }
  }
  peak = std::max(peak, BytesIn(db.path()));
  if (plan.Refused()) {
    EXPECT_TRUE(error) << "refused by the plan, converted by the upgrade";
    if (error) {
      EXPECT_EQ(ErrorCodeOf(error), ErrorCodeOf(plan.refusal));
    }
    return true;
  }
  EXPECT_FALSE(error) << "planned, but the upgrade failed with "
                      << (ErrorCodeOf(error) ? *ErrorCodeOf(error) : 0);
  if (error) return true;
  EXPECT_EQ(plan.WouldConvert(), result.converted);
  EXPECT_EQ(plan.from_version, result.from_version);
  if (result.converted) {
    EXPECT_GE(plan.space_needed, peak - start);
  }
  return false;
}

std::string Padded(const std::string& value, size_t width) {
  std::string out = value.substr(0, width);
  out.resize(width, '\0');
  return out;
}

TEST_P(UpgradeCatalogueTest, HoldsExactlyTheOldContent) {
  const CatalogueCase& c = GetParam();
  const OldTable t = c.make();
  WriteOldTable(db.File("t"), t);
  if (!t.password.empty()) db.session().AddPassword(t.password);
  Upgrade("t");

  TDataCursor cursor(db.directory(), "t");
  cursor.Open();
  ASSERT_EQ(cursor.Fields().size(), t.fields.size());
  cursor.SetIndex(kPhysicalOrder);
  size_t active = 0;
  bool more = cursor.First();
  for (size_t r = 0; r < t.records.size(); ++r) {
    const OldRecord& rec = t.records[r];
    if (rec.deleted) continue;
    ASSERT_TRUE(more) << "record " << r + 1;
    EXPECT_EQ(cursor.RecordNumber(), r + 1);
    for (size_t i = 0; i < t.fields.size(); ++i) {
      const OldField& f = t.fields[i];
      const int n = static_cast<int>(i + 1);
      const OldValue value = i < rec.values.size() ? rec.values[i] : OldValue{};
      SCOPED_TRACE("record " + std::to_string(r + 1) + " field " + f.name);
      const bool auto_inc = f.type == kFieldTypeInteger && f.sub_type == kSubTypeAutoInc;
      if (f.type == kFieldTypeBlob) {
        EXPECT_EQ(cursor.IsNull(n), !value.has_value());
        const std::vector<uint8_t> stored = cursor.ReadBlobValue(n);
        EXPECT_EQ(std::string(stored.begin(), stored.end()), value.value_or(""));
        continue;
      }
      if (c.bcd_texts.count(n) != 0) {
        const std::string& expected = c.bcd_texts.at(n)[active];
        EXPECT_EQ(cursor.IsNull(n), expected.empty());
        uint8_t bcd[kBcdSize] = {};
        cursor.GetFieldValue(n, bcd);
        if (!expected.empty()) {
          EXPECT_EQ(BcdToString(bcd), expected);
        }
        continue;
      }
      EXPECT_EQ(cursor.IsNull(n), !value.has_value() && !auto_inc);
      if (!value) continue;
      const TFieldDescriptor& d = cursor.Field(n);
      std::string stored(d.PhysicalSize(), '\0');
      cursor.GetFieldValue(n, reinterpret_cast<uint8_t*>(stored.data()));
      EXPECT_EQ(stored, Padded(*value, d.PhysicalSize()));
    }
    ++active;
    more = cursor.Next();
  }
  EXPECT_FALSE(more);
  EXPECT_EQ(cursor.RecordCount(), active);

  for (size_t slot = 0; slot < c.index_orders.size(); ++slot) {
    cursor.SetIndex(static_cast<int>(slot));
    std::vector<int32_t> order;
    for (bool ok = cursor.First(); ok; ok = cursor.Next()) {
      int32_t v = 0;
      cursor.GetFieldValue(1, reinterpret_cast<uint8_t*>(&v));
      order.push_back(v);
    }
    EXPECT_EQ(order, c.index_orders[slot]) << "index slot " << slot;
  }
  cursor.Close();

  {
    TDataCursor verifier(db.directory(), "t", /*exclusive=*/true);
    EXPECT_TRUE(VerifyRepairTable(verifier, {.verify_only = true}));
  }
  // And the user's next writes work on it.
  ExpectWriteWorkloadHolds(db.path(), "t", t.password);
}

// The conversion writes what the final repair checks, so that the repair of
// a sound old table has nothing to report: a user can tell a clean table
// from a damaged one by the log.
TEST_P(UpgradeCatalogueTest, ReportsNothingToFix) {
  const OldTable t = GetParam().make();
  WriteOldTable(db.File("t"), t);
  if (!t.password.empty()) db.session().AddPassword(t.password);
  Upgrade("t");
  ASSERT_TRUE(result.converted);
  EXPECT_EQ(result.repair_findings, std::vector<std::string>{});
  for (const std::string& line : log)
    EXPECT_EQ(line.find("error fixed"), std::string::npos) << line;
}

TEST_P(UpgradeCatalogueTest, DoesWhatItsDryRunSays) {
  const OldTable t = GetParam().make();
  WriteOldTable(db.File("t"), t);
  if (!t.password.empty()) db.session().AddPassword(t.password);
  EXPECT_FALSE(UpgradeAsPlanned("t"));
  EXPECT_TRUE(result.converted);
  // Once converted, the plan says there is nothing to convert.
  EXPECT_FALSE(UpgradeAsPlanned("t"));
  EXPECT_FALSE(result.converted);
}

TEST_P(UpgradeCatalogueTest, OnePassLeavesWhatTwoLeave) {
  const OldTable t = GetParam().make();
  WriteOldTable(db.File("t"), t);
  if (!t.password.empty()) db.session().AddPassword(t.password);
  ExpectOnePassAsTwo(db, "t", t.password);
}

// Old tables damaged at random, a few bytes or a length of one file (the
// BLOB file most often, encrypted tables too): every upgrade either refuses
// with an error and leaves the files as they were, or finishes with a table
// that reads in every order; and does what its dry run said.
class UpgradeRandomDamageTest : public UpgradeCatalogueTest {};

constexpr int kDamagesPerTable = 12;

// Damages one file of the table at `base` as the generator says.
void DamageAtRandom(const std::string& base, const OldTable& t, std::mt19937& random) {
  std::vector<std::string> files = {".dat"};
  if (t.write_index_file) files.push_back(".idx");
  bool has_blobs = false;
  for (const OldField& f : t.fields) has_blobs = has_blobs || f.type == kFieldTypeBlob;
  if (has_blobs) files.insert(files.end(), 3, ".blb");
  const std::string name = base + files[random() % files.size()];
  std::string bytes = ReadFileBytes(name);
  if (bytes.empty()) return;
  const auto at = [&] { return random() % bytes.size(); };
  switch (random() % 4) {
    case 0:  // a length the file did not have
      bytes.resize(at());
      break;
    case 1: {  // a 32-bit value: a small number, a large one, or -1
      const size_t where = at();
      const uint32_t values[] = {static_cast<uint32_t>(random() % 16),
                                 static_cast<uint32_t>(random()), 0xFFFFFFFFu, 512u + 100u};
      const uint32_t v = values[random() % 4];
      for (size_t i = 0; i < 4 && where + i < bytes.size(); ++i)
        bytes[where + i] = static_cast<char>(v >> (8 * i));
      break;
    }
    default:  // a few bytes anywhere
      for (int n = 1 + static_cast<int>(random() % 4); n > 0; --n)
        bytes[at()] = static_cast<char>(random());
      break;
  }
  WriteFileBytes(name, bytes);
}

TEST_P(UpgradeRandomDamageTest, RefusesLeavingTheFilesOrFinishesReadable) {
  const CatalogueCase& c = GetParam();
  const OldTable t = c.make();
  if (!t.password.empty()) db.session().AddPassword(t.password);
  std::mt19937 random(static_cast<uint32_t>(std::hash<std::string>{}(c.name)));
  for (int n = 0; n < kDamagesPerTable; ++n) {
    const std::string table = "d" + std::to_string(n);
    WriteOldTable(db.File(table), t);
    DamageAtRandom(db.File(table), t, random);
    const auto before = DirectorySnapshot(db.path());
    SCOPED_TRACE("damage " + std::to_string(n));
    const bool refused = UpgradeAsPlanned(table);
    if (refused) {
      EXPECT_EQ(DirectorySnapshot(db.path()), before);
    } else {
      EXPECT_EQ(ReadEveryRow(db.path(), table, t.password), "");
      EXPECT_EQ(WriteWorkloadHolds(db.path(), table, t.password), "");
    }
  }
}

// The same damages, each upgraded in one pass and in two.
TEST_P(UpgradeRandomDamageTest, OnePassLeavesWhatTwoLeave) {
  const CatalogueCase& c = GetParam();
  const OldTable t = c.make();
  if (!t.password.empty()) db.session().AddPassword(t.password);
  std::mt19937 random(static_cast<uint32_t>(std::hash<std::string>{}(c.name)));
  for (int n = 0; n < kDamagesPerTable; ++n) {
    SCOPED_TRACE("damage " + std::to_string(n));
    CursorSession one;
    if (!t.password.empty()) one.session().AddPassword(t.password);
    WriteOldTable(one.File("d"), t);
    DamageAtRandom(one.File("d"), t, random);
    ExpectOnePassAsTwo(one, "d", t.password);
  }
}

std::vector<CatalogueCase> DamageCases() {
  std::vector<CatalogueCase> cases;
  // The table of many records takes long and damages nothing the others
  // do not.
  for (CatalogueCase& c : Cases())
    if (std::string(c.name) != "ManyReadsEncrypted200") cases.push_back(std::move(c));
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Tables, UpgradeRandomDamageTest, ::testing::ValuesIn(DamageCases()),
                         [](const ::testing::TestParamInfo<CatalogueCase>& info) {
                           return std::string(info.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(Tables, UpgradeCatalogueTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<CatalogueCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace quiram::testing
