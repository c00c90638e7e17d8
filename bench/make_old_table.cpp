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

#include "tests/support/old_table_writer.h"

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

 private:
  std::mt19937_64 rng_{20261213};
};

void WritePhotos(const std::string& base, long records, const std::string& password) {
  OldTable t;
  t.version = kVersion300;
  t.password = password;
  t.fields = {OldField{"ID", kInteger},          OldField{"Name", kString, 0, 40},
              OldField{"City", kString, 0, 24},  OldField{"Born", kDate},
              OldField{"Amount", kFloat},        OldField{"Notes", kBlob, kMemo},
              OldField{"Photo", kBlob, kGraphic}};
  t.indexes = {OldIndex{"", {1}, /*unique=*/true}, OldIndex{"ByName", {2}},
               OldIndex{"ByCityBorn", {3, 4}}};
  OldTableStream out(base, t);
  Maker m;
  OldRecord r;
  for (long i = 1; i <= records; ++i) {
    r.values.clear();
    r.values.push_back(OldI32(static_cast<int32_t>(i)));
    r.values.push_back(OldText("Name " + m.Text(4 + m.Below(20))));
    r.values.push_back(OldText("City " + std::to_string(m.Below(500))));
    r.values.push_back(OldI32(static_cast<int32_t>(700000 + m.Below(30000))));
    r.values.push_back(OldF64(static_cast<double>(m.Below(1000000)) / 100));
    if (m.Below(2) == 0) {
      r.values.push_back(m.Text(20 + m.Below(281)));
    } else {
      r.values.push_back(std::nullopt);
    }
    if (m.Below(20) == 0) r.values.push_back(m.Bytes(300 + m.Below(2701)));
    out.Add(r);
  }
  out.Finish();
}

void WriteSmallBlobs(const std::string& base, long records, const std::string& password) {
  OldTable t;
  t.version = kVersion200;
  t.password = password;
  t.fields = {OldField{"ID", kInteger},
              OldField{"Name", kString, 0, 40},
              OldField{"Street", kString, 0, 40},
              OldField{"City", kString, 0, 24},
              OldField{"Born", kDate},
              OldField{"Amount", kFloat},
              OldField{"Phone", kString, 0, 20},
              OldField{"Code", kString, 0, 16},
              OldField{"Count", kSmallInt},
              OldField{"Active", kBoolean},
              OldField{"Notes", kBlob, kMemo},
              OldField{"Data", kBlob}};
  t.indexes = {OldIndex{"", {1}, /*unique=*/true}, OldIndex{"ByName", {2}},
               OldIndex{"ByCityBorn", {4, 5}}};
  OldTableStream out(base, t);
  Maker m;
  OldRecord r;
  for (long i = 1; i <= records; ++i) {
    r.values.clear();
    r.values.push_back(OldI32(static_cast<int32_t>(i)));
    r.values.push_back(OldText("Name " + m.Text(4 + m.Below(30))));
    r.values.push_back(OldText(std::to_string(1 + m.Below(300)) + " Street " + m.Text(8)));
    r.values.push_back(OldText("City " + std::to_string(m.Below(500))));
    r.values.push_back(OldI32(static_cast<int32_t>(700000 + m.Below(30000))));
    r.values.push_back(OldF64(static_cast<double>(m.Below(1000000)) / 100));
    r.values.push_back(OldText("+31 " + std::to_string(100000000 + m.Below(899999999))));
    r.values.push_back(OldText("C-" + m.Text(10)));
    r.values.push_back(OldI16(static_cast<int16_t>(m.Below(1000))));
    r.values.push_back(OldI16(static_cast<int16_t>(m.Below(2))));
    if (m.Below(10) == 0) {
      r.values.push_back(m.Text(20 + m.Below(200)));
    } else {
      r.values.push_back(std::nullopt);
    }
    if (m.Below(20) == 0) r.values.push_back(m.Bytes(16 + m.Below(300)));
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
      WritePhotos(argv[2], records, password);
    } else if (shape == "small-blobs") {
      WriteSmallBlobs(argv[2], records, password);
    } else {
      return Usage();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_old_table: %s\n", e.what());
    return 1;
  }
  return 0;
}
