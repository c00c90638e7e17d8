// Writes the seed corpora of the fuzz harnesses from the test builders:
// small sound tables (plain and encrypted, with and without BLOB fields,
// empty), tables of each earlier version and a few compressed values. Run by scripts/fuzz --seeds;
// the corpora are kept in tests/fuzz/corpus/<harness>/.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/data_engine.h"
#include "storage/bcd.h"
#include "table/cursor.h"
#include "tests/fuzz/table_input.h"
#include "tests/testing/cursor_fixture.h"
#include "tests/testing/temp_dir.h"
#include "tools/old_tables/old_table_writer.h"

namespace quiram::fuzz {
namespace {

using testing::FieldOf;

// The password of the encrypted seeds (the harnesses know it).
constexpr const char* kOldPassword = "damson";

// One seed of the current table format: name becomes the file name under table_fuzz, rows is how
// many records are appended, and blobs adds the two BLOB fields and a BLOB file to the seed.
struct Seed {
  const char* name;
  bool encrypted;
  bool blobs;
  int rows;
};

// Builds the schema of a seed; with blobs, Memo and Data become the sixth and seventh fields, the
// numbers BuildTable passes to WriteBlobValue.
TTableDefinition SeedDefinition(const Seed& seed) {
  std::vector<TFieldDescriptor> fields = {
      FieldOf("Key", kFieldTypeInteger), FieldOf("Name", kFieldTypeString, 0, 12),
      FieldOf("Day", kFieldTypeDate), FieldOf("Amount", kFieldTypeBCD, 0, 0, 2),
      FieldOf("Code", kFieldTypeLargeInt)};
  if (seed.blobs) {
    fields.push_back(FieldOf("Memo", kFieldTypeBlob, kSubTypeMemo));
    fields.push_back(FieldOf("Data", kFieldTypeBlob));
    // Only Data is compressed, so a seed with blobs holds both plain and compressed BLOB values.
    fields.back().SetCompression(6);
  }
  TTableDefinition def = testing::Definition(fields);
  TIndexDefinition by_name = testing::Index("ByName", {"Name"});
  by_name.CaseInsensitive = true;
  by_name.Compression = icFull;
  TIndexDefinition by_code = testing::Index("ByCode", {"Code", "Day"}, false, true);
  by_code.DescendingFields = {"Day"};
  // The unnamed index on Key is passed true where the others are not, and FindKey in BuildTable
  // searches by a Key value alone.
  def.Indexes = {testing::Index("", {"Key"}, true), by_name, by_code};
  def.IndexPageSize = kMinIndexPageSize;
  // Memo values run up to 149 bytes and Data values up to 299, longer than one 64-byte block.
  def.BlobBlockSize = 64;
  def.Encrypted = seed.encrypted;
  // Same text as kOldPassword, the one password the harnesses are given.
  if (seed.encrypted) def.Password = "damson";
  return def;
}

// Creates the table through a cursor, appends and then deletes records, and returns its data,
// index and (with blobs) BLOB files joined into one harness input.
std::string BuildTable(const Seed& seed) {
  testing::CursorSession db;
  TDataCursor& c = db.Create("fuzzed", SeedDefinition(seed));
  for (int key = 1; key <= seed.rows; ++key) {
    c.Append();
    testing::Set(c, "Key", testing::I32(key));
    // Name is key % 9 copies of one letter, so key 7 gives "ccccccc" and every multiple of 9 gives
    // an empty name.
    testing::Set(c, "Name",
                 testing::Text(std::string(static_cast<size_t>(key % 9), 'a' + key % 5)));
    testing::Set(c, "Day", testing::I32(730000 + key * 3));
    // 7919 leaves 19 modulo 100, and 19 is coprime to 100, so Code stays distinct for up to 100
    // rows; key 3 gives 57.
    testing::Set(c, "Code", testing::I64(int64_t{key} * 7919 % 100));
    if (seed.blobs) {
      // Memo length and letter vary with the key: key 1 gives 23 bytes of 'n', key 7 gives 11
      // bytes of 'm'.
      const std::string memo(static_cast<size_t>(key * 23 % 150), static_cast<char>('m' + key % 7));
      c.WriteBlobValue(6, memo.data(), memo.size());
      // Data bytes all equal the key: key 1 gives 41 bytes of 0x01, key 8 gives 28 bytes of 0x08.
      const std::string data(static_cast<size_t>(key * 41 % 300), static_cast<char>(key));
      c.WriteBlobValue(7, data.data(), data.size());
    }
    c.Post();
  }
  // Deleted records and changed values, so that free chains exist.
  for (int key = 2; key <= seed.rows; key += 3) {
    if (c.FindKey({testing::I32(key)})) c.Delete();
  }
  c.Close();
  TableFiles files;
  files.data = testing::ReadFileBytes(db.File("fuzzed" + Engine().DataExtension()));
  files.index = testing::ReadFileBytes(db.File("fuzzed" + Engine().IndexExtension()));
  // Without blobs, files.blob is left as constructed.
  if (seed.blobs) files.blob = testing::ReadFileBytes(db.File("fuzzed" + Engine().BlobExtension()));
  return JoinTableInput(files);
}

// An earlier-version table of each kind: BLOB fields (with free blocks),
// a primary and two secondary indexes, deleted records; scrambled when it
// has a password; 3.00 with a text index.
struct OldSeed {
  const char* name;
  uint8_t version;
  bool encrypted;
  bool text_index;
};

// Writes one earlier-version table with the old table writer in a temporary directory and returns
// its three files joined into one harness input.
std::string BuildOldTable(const OldSeed& seed) {
  using namespace testing;
  OldTable t;
  t.version = seed.version;
  t.blob_block_size = 100;
  t.free_blob_blocks = 1;
  if (seed.encrypted) t.password = kOldPassword;
  t.fields = {OldField{"ID", 6},  OldField{"Name", 1, 0, 12},     OldField{"Notes", 3, 22},
              OldField{"Day", 2}, OldField{"Amount", 8, 0, 0, 2}, OldField{"Pic", 3, 26}};
  // Seeds of version 5 store Amount through TextToBcd, id 2 giving "24.34" at scale 2; earlier
  // ones use OldBcd(id * 1234).
  const bool new_bcd = seed.version >= 5;
  for (int32_t id = 1; id <= 5; ++id) {
    std::string amount = OldBcd(id * 1234);
    if (new_bcd) {
      const auto bcd = TextToBcd(std::to_string(id * 12) + ".34", 2);
      amount.assign(reinterpret_cast<const char*>(bcd->data()), bcd->size());
    }
    // Record id has a Name of id copies of 'a' + id (id 1 gives "b"), Notes of id * 61 % 250 bytes
    // (id 3 gives 183), a Pic of 30 bytes of 0x7f only for odd ids, and id 4 is marked deleted.
    t.records.push_back({{OldI32(id), OldText(std::string(static_cast<size_t>(id), 'a' + id)),
                          std::string(static_cast<size_t>(id * 61 % 250), 'n'), OldI32(730000 + id),
                          amount, id % 2 == 0 ? OldValue{} : OldValue{std::string(30, '\x7f')}},
                         /*deleted=*/id == 4});
  }
  t.indexes = {OldIndex{"", {1}, true}, OldIndex{"ByName", {2}, false, false, true},
               OldIndex{"ByDay", {4, 1}, true, true}};
  t.last_auto_inc = 5;
  // Only seeds with text_index get text index fields and pages.
  if (seed.text_index) {
    t.text_index_fields = {2};
    t.text_pages = {{2, std::string(40, 'x')}, {1, std::string(20, 'y')}};
  }
  TempDir dir;
  WriteOldTable(dir.File("old"), t);
  TableFiles files;
  files.data = ReadFileBytes(dir.File("old.dat"));
  files.index = ReadFileBytes(dir.File("old.idx"));
  // The BLOB file is read for every old seed, since each one has BLOB fields.
  files.blob = ReadFileBytes(dir.File("old.blb"));
  return JoinTableInput(files);
}

// quiramtool's JSON: a schema, a NUL byte, then one row per line.
struct JsonSeed {
  const char* name;
  std::string_view schema;
  std::string_view rows;
};

// main joins each schema and its rows with a NUL byte; every_type has an empty schema part, and
// its rows mix objects and arrays.
const JsonSeed kJsonSeeds[] = {
    {"orders",
     R"({"fields": [{"name": "id", "type": "autoinc"},
 {"name": "code", "type": "char", "size": 8, "required": true, "charcase": "upper", "min": "A"},
 {"name": "amount", "type": "decimal", "scale": 2, "default": 0, "max": 1000.5},
 {"name": "flag", "type": "boolean", "default": true}, {"name": "id2", "type": "guid"},
 {"name": "photo", "type": "graphic", "compression": 6}, {"name": "notes", "type": "memo"}],
 "indexes": [{"fields": ["id"], "primary": true},
 {"name": "by_code", "fields": ["code", "amount"], "descending_fields": ["amount"],
  "unique": true, "case_insensitive": true, "compression": "trailing"}],
 "locale": 1031, "index_page_size": 4096, "blob_block_size": 1024,
 "description": "Orders", "user_major": 3, "user_minor": 7, "text_fields": ["notes"]})",
     R"({"code": "AB", "amount": "12.50", "flag": false, "photo": {"hex": "00ff"}}
{"code": "ZZ", "amount": 999.99, "id2": "{01234567-89AB-CDEF-0123-456789ABCDEF}", "notes": "x"}
{"_RecordID": 1, "_slot": 1, "code": "ab", "notes": {"base64": "aGk="}}
)"},
    {"every_type", "",
     R"({"name": "Ann", "code": "A1", "wide": "été", "day": "2024-02-29", "flag": true}
{"small": -32768, "count": 2147483647, "ratio": "NaN", "price": 1.25, "amount": "-123456789.123"}
{"raw": {"hex": "0102030405"}, "varraw": {"base64": "AQI="}, "at": "23:59:59.999"}
{"stamp": "0001-01-01 00:00:00.000", "w": 65535, "big": "-9223372036854775808"}
[null, "Bob", "B", null, null, "9999-12-31", {"hex": ""}, "memo", {"hex": "89504e47"}, 0]
)"},
    {"default_primary",
     R"({"fields": [{"name": "name", "type": "varchar", "size": 20},
 {"name": "at", "type": "timestamp"}, {"name": "data", "type": "blob", "compression": 9}],
 "indexes": [{"name": "by_at", "fields": ["at"], "descending": true}], "locale": 1044})",
     R"({"name": "one", "at": "2020-01-02 03:04:05", "data": {"base64": "AAAA"}}
["two", "1999-12-31 23:59:59.5", {"hex": "ff"}]
)"},
};

// Project settings files, each with a write to make after a NUL byte.
std::vector<std::pair<std::string, std::string>> IniSeeds() {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL in each string; built from a plain literal, the string
  // would stop at the NUL and drop the write that follows it.
  return {{"project",
           "[Program]\r\nTableVersion=1.01\r\nName = \"Stock \" \r\n; a comment\r\n[Other]\r\n"
           "Key='x'\r\n\0Program\nTableVersion\n2.0"s},
          {"odd_lines",
           "  [ program ]  \nTABLEVERSION =  \n=empty key\n[program]\nTableVersion=second\r[x\n"
           "[]\nk=v\n\0New\nKey\n value "s}};
}

// Creates the harness directory on demand, writes the bytes and prints the path and size.
void Write(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  testing::WriteFileBytes(path.string(), bytes);
  std::printf("%s: %zu bytes\n", path.c_str(), bytes.size());
}

}  // namespace
}  // namespace quiram::fuzz

int main(int argc, char** argv) {
  using namespace quiram;
  using namespace quiram::fuzz;
  // The first argument, when given, replaces the default corpus root.
  const std::filesystem::path root = argc > 1 ? argv[1] : "tests/fuzz/corpus";
  // The "empty" seed still has BLOB fields, so even a table with no records yields a BLOB file.
  const Seed seeds[] = {{"plain", false, true, 24},
                        {"encrypted", true, true, 12},
                        {"no_blobs", false, false, 30},
                        {"empty", false, true, 0}};
  for (const Seed& seed : seeds) Write(root / "table_fuzz" / seed.name, BuildTable(seed));
  // The second member is the version byte the old table writer stores; both 300 seeds share
  // version 5.
  const OldSeed old_seeds[] = {
      {"v100", 0, false, false},          {"v102", 1, false, false},
      {"v104_encrypted", 2, true, false}, {"v108", 3, false, false},
      {"v200_encrypted", 4, true, false}, {"v300_text_index", 5, false, true},
      {"v300_encrypted", 5, true, false}};
  for (const OldSeed& seed : old_seeds)
    Write(root / "old_table_fuzz" / seed.name, BuildOldTable(seed));
  for (const JsonSeed& seed : kJsonSeeds)
    Write(root / "quiramtool_json_fuzz" / seed.name,
          std::string(seed.schema) + std::string(1, '\0') + std::string(seed.rows));
  for (const auto& [name, text] : IniSeeds()) Write(root / "ini_fuzz" / name, text);
  // Inputs for the BLOB harness: an empty text, one byte, a repetitive text and 700 equal bytes,
  // each compressed at level 6 and stored as value0 to value3.
  const std::string texts[] = {"", "a", "hello hello hello hello", std::string(700, 'z')};
  int n = 0;
  for (const std::string& text : texts) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const std::vector<uint8_t> packed = Engine().Compress(bytes, text.size(), 6);
    Write(root / "blob_value_fuzz" / ("value" + std::to_string(n++)),
          std::string(packed.begin(), packed.end()));
  }
  return 0;
}
