// Writes a table of an earlier table version for the upgrade benchmark,
// streamed record by record through the old-table writer of the tests, so any
// number of records fits in a few megabytes of memory.
//
//   make_old_table RECORDS BASE [--shape photos|small-blobs] [--password P]
//                                  (writes BASE.dat, BASE.idx, BASE.blb)
//
// photos (the default), version 3.00: an integer ID (the primary index), a
// random name, a city of 500 and a date (the indexes "ByName" and
// "ByCityBorn"), an amount, a memo in half of the records (20 to 300 bytes,
// one BLOB block) and a graphic in one of twenty (300 to 3000 bytes, several
// blocks).
//
// small-blobs, version 2.00: records of about 200 bytes (ID, name, street,
// city, date, amount, phone, code, count, flag) with the same three indexes,
// a small memo in one of ten records and a small binary value in one of
// twenty (one BLOB block each): about 80 MB at 300,000 records.
//
// With --password the table is encrypted as the old versions did it. The same
// arguments give the same table every run.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <random>
#include <string>
#include <vector>

#include "tools/old_tables/old_table_writer.h"

namespace {

using quiram::testing::OldF64;
using quiram::testing::OldField;
using quiram::testing::OldI16;
using quiram::testing::OldI32;
using quiram::testing::OldIndex;
using quiram::testing::OldRecord;
using quiram::testing::OldTable;
using quiram::testing::OldTableStream;
using quiram::testing::OldText;
using quiram::testing::OldValue;

constexpr uint8_t kVersion200 = 4;
constexpr uint8_t kVersion300 = 5;
constexpr uint8_t kString = 1;
constexpr uint8_t kDate = 2;
constexpr uint8_t kBlob = 3;
constexpr uint8_t kBoolean = 4;
constexpr uint8_t kSmallInt = 5;
constexpr uint8_t kInteger = 6;
constexpr uint8_t kFloat = 7;
constexpr uint8_t kMemo = 22;
constexpr uint8_t kGraphic = 26;

// The values of the records, drawn from one seed.
class Maker {
 public:
  std::string Text(size_t length) {
    std::string s(length, ' ');
    for (char& c : s) c = static_cast<char>('a' + rng_() % 26);
    return s;
  }
  std::string Bytes(size_t length) {
    std::string s(length, '\0');
    for (char& c : s) c = static_cast<char>(rng_());
    return s;
  }
  uint64_t Below(uint64_t n) { return rng_() % n; }

  // The fields both shapes have.
  std::string Name(uint64_t spread) { return OldText("Name " + Text(4 + Below(spread))); }
  std::string City() { return OldText("City " + std::to_string(Below(500))); }
  std::string Born() { return OldI32(static_cast<int32_t>(700000 + Below(30000))); }
  std::string Amount() { return OldF64(static_cast<double>(Below(1000000)) / 100); }
  // In one of `one_in` records `least` plus up to `spread` - 1 letters (or
  // bytes), else none.
  OldValue SomeText(uint64_t one_in, size_t least, uint64_t spread) {
    if (Below(one_in) != 0) return std::nullopt;
    return Text(least + Below(spread));
  }
  OldValue SomeBytes(uint64_t one_in, size_t least, uint64_t spread) {
    if (Below(one_in) != 0) return std::nullopt;
    return Bytes(least + Below(spread));
  }

 private:
  std::mt19937_64 rng_{20261213};
};

// A shape: its table's version, fields and indexes, and the values of
// record `id`.
struct Shape {
  uint8_t version;
  std::vector<OldField> fields;
  std::vector<OldIndex> indexes;
  std::vector<OldValue> (*values)(Maker& m, int32_t id);
};

const Shape kPhotos = {
    kVersion300,
    {OldField{"ID", kInteger}, OldField{"Name", kString, 0, 40}, OldField{"City", kString, 0, 24},
     OldField{"Born", kDate}, OldField{"Amount", kFloat}, OldField{"Notes", kBlob, kMemo},
     OldField{"Photo", kBlob, kGraphic}},
    {OldIndex{"", {1}, /*unique=*/true}, OldIndex{"ByName", {2}}, OldIndex{"ByCityBorn", {3, 4}}},
    [](Maker& m, int32_t id) -> std::vector<OldValue> {
      std::vector<OldValue> v;
      v.push_back(OldI32(id));
      v.push_back(m.Name(20));
      v.push_back(m.City());
      v.push_back(m.Born());
      v.push_back(m.Amount());
      v.push_back(m.SomeText(2, 20, 281));
      v.push_back(m.SomeBytes(20, 300, 2701));
      return v;
    }};

const Shape kSmallBlobs = {
    kVersion200,
    {OldField{"ID", kInteger}, OldField{"Name", kString, 0, 40}, OldField{"Street", kString, 0, 40},
     OldField{"City", kString, 0, 24}, OldField{"Born", kDate}, OldField{"Amount", kFloat},
     OldField{"Phone", kString, 0, 20}, OldField{"Code", kString, 0, 16},
     OldField{"Count", kSmallInt}, OldField{"Active", kBoolean}, OldField{"Notes", kBlob, kMemo},
     OldField{"Data", kBlob}},
    {OldIndex{"", {1}, /*unique=*/true}, OldIndex{"ByName", {2}}, OldIndex{"ByCityBorn", {4, 5}}},
    [](Maker& m, int32_t id) -> std::vector<OldValue> {
      std::vector<OldValue> v;
      v.push_back(OldI32(id));
      v.push_back(m.Name(30));
      v.push_back(OldText(std::to_string(1 + m.Below(300)) + " Street " + m.Text(8)));
      v.push_back(m.City());
      v.push_back(m.Born());
      v.push_back(m.Amount());
      v.push_back(OldText("+31 " + std::to_string(100000000 + m.Below(899999999))));
      v.push_back(OldText("C-" + m.Text(10)));
      v.push_back(OldI16(static_cast<int16_t>(m.Below(1000))));
      v.push_back(OldI16(static_cast<int16_t>(m.Below(2))));
      v.push_back(m.SomeText(10, 20, 200));
      v.push_back(m.SomeBytes(20, 16, 300));
      return v;
    }};

void Write(const std::string& base, long records, const std::string& password, const Shape& shape) {
  OldTable t;
  t.version = shape.version;
  t.password = password;
  t.fields = shape.fields;
  t.indexes = shape.indexes;
  OldTableStream out(base, t);
  Maker m;
  OldRecord r;
  for (long i = 1; i <= records; ++i) {
    r.values = shape.values(m, static_cast<int32_t>(i));
    out.Add(r);
  }
  out.Finish();
}

int Usage() {
  std::fprintf(stderr,
               "usage: make_old_table RECORDS BASE [--shape photos|small-blobs] [--password P]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  char* end = nullptr;
  const long records = std::strtol(argv[1], &end, 10);
  if (records < 0 || end == argv[1] || *end != '\0') {
    std::fprintf(stderr, "make_old_table: bad record count %s\n", argv[1]);
    return 2;
  }
  std::string shape = "photos";
  std::string password;
  for (int i = 3; i < argc; i += 2) {
    if (i + 1 >= argc) return Usage();
    if (std::strcmp(argv[i], "--shape") == 0) {
      shape = argv[i + 1];
    } else if (std::strcmp(argv[i], "--password") == 0) {
      password = argv[i + 1];
    } else {
      return Usage();
    }
  }
  try {
    if (shape == "photos") {
      Write(argv[2], records, password, kPhotos);
    } else if (shape == "small-blobs") {
      Write(argv[2], records, password, kSmallBlobs);
    } else {
      return Usage();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_old_table: %s\n", e.what());
    return 1;
  }
  return 0;
}
