// Writes a table of an earlier table version (3.00) for the upgrade
// benchmark, through the old-table writer of the tests.
//
//   make_old_table RECORDS BASE      (writes BASE.dat, BASE.idx, BASE.blb)
//
// Each record: an integer ID (the primary index), a random name, a city of
// 500 and a date (the indexes "ByName" and "ByCityBorn"), an amount, a memo
// in half of the records (20 to 300 bytes, one BLOB block) and a graphic in
// one of twenty (300 to 3000 bytes, several blocks). The same seed gives the
// same table every run.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <random>
#include <string>

#include "tests/support/old_table_writer.h"

namespace {

using quiram::testing::OldF64;
using quiram::testing::OldField;
using quiram::testing::OldI32;
using quiram::testing::OldIndex;
using quiram::testing::OldRecord;
using quiram::testing::OldTable;
using quiram::testing::OldText;

constexpr uint8_t kVersion300 = 5;
constexpr uint8_t kString = 1;
constexpr uint8_t kDate = 2;
constexpr uint8_t kBlob = 3;
constexpr uint8_t kInteger = 6;
constexpr uint8_t kFloat = 7;
constexpr uint8_t kMemo = 22;
constexpr uint8_t kGraphic = 26;

OldTable Table(long records) {
  OldTable t;
  t.version = kVersion300;
  t.fields = {OldField{"ID", kInteger},          OldField{"Name", kString, 0, 40},
              OldField{"City", kString, 0, 24},  OldField{"Born", kDate},
              OldField{"Amount", kFloat},        OldField{"Notes", kBlob, kMemo},
              OldField{"Photo", kBlob, kGraphic}};
  t.indexes = {OldIndex{"", {1}, /*unique=*/true}, OldIndex{"ByName", {2}},
               OldIndex{"ByCityBorn", {3, 4}}};
  t.records.reserve(static_cast<size_t>(records));
  std::mt19937_64 rng(20261213);
  auto text = [&](size_t length) {
    std::string s(length, ' ');
    for (char& c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
  };
  for (long i = 1; i <= records; ++i) {
    OldRecord r;
    r.values.push_back(OldI32(static_cast<int32_t>(i)));
    r.values.push_back(OldText("Name " + text(4 + rng() % 20)));
    r.values.push_back(OldText("City " + std::to_string(rng() % 500)));
    r.values.push_back(OldI32(static_cast<int32_t>(700000 + rng() % 30000)));
    r.values.push_back(OldF64(static_cast<double>(rng() % 1000000) / 100));
    if (rng() % 2 == 0) {
      r.values.push_back(text(20 + rng() % 281));
    } else {
      r.values.push_back(std::nullopt);
    }
    if (rng() % 20 == 0) {
      std::string photo(300 + rng() % 2701, '\0');
      for (char& c : photo) c = static_cast<char>(rng());
      r.values.push_back(std::move(photo));
    }
    t.records.push_back(std::move(r));
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_old_table RECORDS BASE\n");
    return 2;
  }
  const long records = std::strtol(argv[1], nullptr, 10);
  if (records < 0) {
    std::fprintf(stderr, "make_old_table: bad record count %s\n", argv[1]);
    return 2;
  }
  try {
    quiram::testing::WriteOldTable(argv[2], Table(records));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_old_table: %s\n", e.what());
    return 1;
  }
  return 0;
}
