// Writes the seed corpora of the fuzz harnesses from the test builders:
// small sound tables (plain and encrypted, with and without BLOB fields,
// empty) and a few compressed values. Run by scripts/fuzz --seeds; the
// corpora are kept in tests/fuzz/corpus/<harness>/.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/data_engine.h"
#include "table/cursor.h"
#include "tests/fuzz/table_input.h"
#include "tests/support/cursor_fixture.h"
#include "tests/support/temp_dir.h"

namespace quiram::fuzz {
namespace {

using testing::FieldOf;

struct Seed {
  const char* name;
  bool encrypted;
  bool blobs;
  int rows;
};

TTableDefinition SeedDefinition(const Seed& seed) {
  std::vector<TFieldDescriptor> fields = {
      FieldOf("Key", kFieldTypeInteger), FieldOf("Name", kFieldTypeString, 0, 12),
      FieldOf("Day", kFieldTypeDate), FieldOf("Amount", kFieldTypeBCD, 0, 0, 2),
      FieldOf("Code", kFieldTypeLargeInt)};
  if (seed.blobs) {
    fields.push_back(FieldOf("Memo", kFieldTypeBlob, kSubTypeMemo));
    fields.push_back(FieldOf("Data", kFieldTypeBlob));
    fields.back().SetCompression(6);
  }
  TTableDefinition def = testing::Definition(fields);
  TIndexDefinition by_name = testing::Index("ByName", {"Name"});
  by_name.CaseInsensitive = true;
  by_name.Compression = icFull;
  TIndexDefinition by_code = testing::Index("ByCode", {"Code", "Day"}, false, true);
  by_code.DescendingFields = {"Day"};
  def.Indexes = {testing::Index("", {"Key"}, true), by_name, by_code};
  def.IndexPageSize = kMinIndexPageSize;
  def.BlobBlockSize = 64;
  def.Encrypted = seed.encrypted;
  if (seed.encrypted) def.Password = "damson";
  return def;
}

std::string BuildTable(const Seed& seed) {
  testing::CursorSession db;
  TDataCursor& c = db.Create("fuzzed", SeedDefinition(seed));
  for (int key = 1; key <= seed.rows; ++key) {
    c.Append();
    testing::Set(c, "Key", testing::I32(key));
    testing::Set(c, "Name",
                 testing::Text(std::string(static_cast<size_t>(key % 9), 'a' + key % 5)));
    testing::Set(c, "Day", testing::I32(730000 + key * 3));
    testing::Set(c, "Code", testing::I64(int64_t{key} * 7919 % 100));
    if (seed.blobs) {
      const std::string memo(static_cast<size_t>(key * 23 % 150), static_cast<char>('m' + key % 7));
      c.WriteBlobValue(6, memo.data(), memo.size());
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
  if (seed.blobs) files.blob = testing::ReadFileBytes(db.File("fuzzed" + Engine().BlobExtension()));
  return JoinTableInput(files);
}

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
  const std::filesystem::path root = argc > 1 ? argv[1] : "tests/fuzz/corpus";
  const Seed seeds[] = {{"plain", false, true, 24},
                        {"encrypted", true, true, 12},
                        {"no_blobs", false, false, 30},
                        {"empty", false, true, 0}};
  for (const Seed& seed : seeds) Write(root / "table_fuzz" / seed.name, BuildTable(seed));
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
