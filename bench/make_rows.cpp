// Writes the rows of the benchmarks, the same values in the forms each side
// reads: JSON lines for quiramtool insert, CSV for the baseline's import, and
// the two schemas (the table's JSON schema, the baseline's SQL).
//
//   make_rows ROWS DIR [--no-secondary] [--index-page-size N]
//
// Rows are about 100 bytes: an integer key in ascending order, a random name
// (so that the name index is filled in random order), a city of 500, an
// amount, a date and a code. The same seed gives the same rows every run.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {

bool WriteText(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

std::string TableSchema(bool secondary, long page_size) {
  std::string s = R"({
  "fields": [
    {"name": "id", "type": "integer", "required": true},
    {"name": "name", "type": "varchar", "size": 40},
    {"name": "city", "type": "varchar", "size": 24},
    {"name": "amount", "type": "money"},
    {"name": "born", "type": "date"},
    {"name": "code", "type": "char", "size": 8}
  ],
  "indexes": [
    {"fields": ["id"], "primary": true})";
  if (secondary) {
    s += R"(,
    {"name": "by_name", "fields": ["name"]},
    {"name": "by_city_born", "fields": ["city", "born"]})";
  }
  s += "\n  ]";
  if (page_size > 0) s += ",\n  \"index_page_size\": " + std::to_string(page_size);
  s += "\n}\n";
  return s;
}

std::string SqlSchema(bool secondary) {
  std::string s =
      "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, city TEXT, amount REAL, born TEXT, "
      "code TEXT);\n";
  if (secondary) {
    s += "CREATE INDEX by_name ON t(name);\n";
    s += "CREATE INDEX by_city_born ON t(city, born);\n";
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: make_rows ROWS DIR [--no-secondary] [--index-page-size N]\n");
    return 2;
  }
  const long rows = std::strtol(argv[1], nullptr, 10);
  const std::string dir = argv[2];
  bool secondary = true;
  long page_size = 0;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-secondary") == 0) {
      secondary = false;
    } else if (std::strcmp(argv[i], "--index-page-size") == 0 && i + 1 < argc) {
      page_size = std::strtol(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "make_rows: unknown argument %s\n", argv[i]);
      return 2;
    }
  }

  std::FILE* jsonl = std::fopen((dir + "/rows.jsonl").c_str(), "wb");
  std::FILE* csv = std::fopen((dir + "/rows.csv").c_str(), "wb");
  if (jsonl == nullptr || csv == nullptr) {
    std::fprintf(stderr, "make_rows: cannot write into %s\n", dir.c_str());
    return 1;
  }
  std::mt19937 rng(20240611);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (long i = 1; i <= rows; ++i) {
    const int name = pick(0, 99999999), city = pick(0, 499), whole = pick(0, 9999),
              cents = pick(0, 99), year = pick(0, 99), month = pick(1, 12), day = pick(1, 28);
    std::fprintf(jsonl,
                 "{\"id\":%ld,\"name\":\"name %08d xyzzy\",\"city\":\"city %d\",\"amount\":%d.%02d,"
                 "\"born\":\"19%02d-%02d-%02d\",\"code\":\"C%06ld\"}\n",
                 i, name, city, whole, cents, year, month, day, i);
    std::fprintf(csv, "%ld,name %08d xyzzy,city %d,%d.%02d,19%02d-%02d-%02d,C%06ld\n", i, name,
                 city, whole, cents, year, month, day, i);
  }
  const bool ok = std::fclose(jsonl) == 0 && std::fclose(csv) == 0 &&
                  WriteText(dir + "/schema.json", TableSchema(secondary, page_size)) &&
                  WriteText(dir + "/schema.sql", SqlSchema(secondary));
  if (!ok) {
    std::fprintf(stderr, "make_rows: writing into %s failed\n", dir.c_str());
    return 1;
  }
  return 0;
}
