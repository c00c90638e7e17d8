// Every value a table holds goes back in: random bytes written into every
// field of every record (straight into the data file, as damage or another
// program would leave them, with the record hashes made to match), then
// schema + create + dump | insert. The copy's dump equals the source's, row
// for row, and verify and repair take such values as data: they leave them
// as they are.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "storage/data_file_format.h"
#include "storage/record_operations.h"
#include "support/base64.h"
#include "table/cursor.h"
#include "tests/testing/cursor_fixture.h"
#include "tests/tools/quiramtool/tool_runner.h"
#include "tools/quiramtool/values.h"

namespace quiram::tool::testing {
namespace {

constexpr int kRows = 80;

json EveryTypeSchema() {
  return json::parse(R"({
    "fields": [
      {"name": "vc", "type": "varchar", "size": 12},
      {"name": "up", "type": "varchar", "size": 8, "charcase": "upper"},
      {"name": "ch", "type": "char", "size": 6},
      {"name": "wide", "type": "widechar", "size": 5},
      {"name": "guid", "type": "guid"},
      {"name": "memo", "type": "memo"},
      {"name": "blob", "type": "blob"},
      {"name": "bytes", "type": "bytes", "size": 7},
      {"name": "flag", "type": "boolean"},
      {"name": "small", "type": "smallint"},
      {"name": "word", "type": "word"},
      {"name": "int", "type": "integer"},
      {"name": "auto", "type": "autoinc"},
      {"name": "large", "type": "largeint"},
      {"name": "float", "type": "float"},
      {"name": "money", "type": "money"},
      {"name": "dec", "type": "decimal", "scale": 3},
      {"name": "date", "type": "date"},
      {"name": "time", "type": "time"},
      {"name": "stamp", "type": "timestamp"}
    ]
  })");
}

class QuiramtoolRoundTrip : public QuiramtoolTest {
 protected:
  // Rows with BLOB values of random bytes, through the tool.
  void InsertRows() {
    std::string lines;
    for (int i = 0; i < kRows; ++i) {
      std::vector<uint8_t> memo(static_cast<size_t>(i % 7 == 0 ? 0 : 1 + rng_() % 90));
      std::vector<uint8_t> blob(static_cast<size_t>(rng_() % 200));
      for (uint8_t& b : memo) b = static_cast<uint8_t>(rng_());
      for (uint8_t& b : blob) b = static_cast<uint8_t>(rng_());
      json row = {{"auto", i + 1}};
      if (!memo.empty()) row["memo"] = {{"base64", EncodeBase64(memo.data(), memo.size())}};
      row["blob"] = {{"base64", EncodeBase64(blob.data(), blob.size())}};
      lines += row.dump() + "\n";
    }
    const ToolResult r = Run({"insert", db_.path(), "src"}, lines);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // Random bytes into every field that is no BLOB field, in every record
  // slot of the data file; the record hashes are computed again.
  void ScrambleValues() {
    std::vector<TFieldDescriptor> fields;
    uint32_t record_size = 0;
    {
      quiram::testing::CursorSession session(db_.path());
      TDataCursor& c = session.Open("src");
      fields = c.Fields();
      record_size = c.RecordSize();
      c.Close();
    }
    std::string dat = ReadFileBytes(db_.File("src.dat"));
    const size_t first = kDataHeaderSize + kFieldDescriptorSize * fields.size();
    ASSERT_EQ((dat.size() - first) % record_size, 0u);
    for (size_t slot = first; slot < dat.size(); slot += record_size) {
      auto* record = reinterpret_cast<uint8_t*>(dat.data() + slot);
      for (const TFieldDescriptor& f : fields) {
        if (f.IsBlob()) continue;
        uint8_t* flag = record + f.RecordOffset();
        uint8_t* value = flag + 1;
        // An autoinc field that is null would be numbered by the insert.
        const bool null = f.SubType() != kSubTypeAutoInc && rng_() % 8 == 0;
        *flag = null ? kNullFlagNull : kNullFlagHasValue;
        const bool text = f.DataType() == kFieldTypeString && rng_() % 3 == 0;
        for (uint32_t i = 0; i < f.PhysicalSize(); ++i) {
          // Some texts of letters and blanks (trailing blanks, lower case
          // in an upper-case field), the rest any bytes.
          const uint32_t r = rng_();
          value[i] = null   ? 0
                     : text ? static_cast<uint8_t>(r % 4 == 0 ? ' ' : 'a' + r % 26)
                            : static_cast<uint8_t>(r);
        }
      }
      const MD5Digest hash = ComputeRecordHash(fields, record, record_size);
      std::memcpy(record + kRecRecordHash, hash.data(), hash.size());
    }
    WriteFileBytes(db_.File("src.dat"), dat);
  }

  std::string DumpText(const std::string& table, const std::string& format = "json") {
    const ToolResult r = Run({"dump", db_.path(), table, "--format", format});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  }

  std::mt19937 rng_{20261214};
};

TEST_F(QuiramtoolRoundTrip, ADumpOfAnyValuesGoesBackIntoACopyWhole) {
  Create("src", EveryTypeSchema());
  InsertRows();
  ScrambleValues();
  const std::string scrambled = DumpText("src");
  ASSERT_EQ(ParseLines(scrambled).size(), static_cast<size_t>(kRows));

  // Data, not damage: a repair mends only the counters the scrambled
  // autoinc values pass, and leaves every value as it was.
  ToolResult r = Run({"repair", db_.path(), "src"});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  r = Run({"verify", db_.path(), "src"});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  const std::string source = DumpText("src");
  EXPECT_EQ(source, scrambled);

  r = Run({"schema", db_.path(), "src"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Create("copy", json::parse(r.out));
  r = Run({"insert", db_.path(), "copy"}, source);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string copy = DumpText("copy");
  const std::vector<json> source_rows = ParseLines(source);
  const std::vector<json> copy_rows = ParseLines(copy);
  ASSERT_EQ(copy_rows.size(), source_rows.size());
  for (size_t i = 0; i < source_rows.size(); ++i)
    EXPECT_EQ(copy_rows[i].dump(), source_rows[i].dump()) << "row " << i + 1;
  EXPECT_EQ(copy, source);
  r = Run({"verify", db_.path(), "copy"});
  EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
}

}  // namespace
}  // namespace quiram::tool::testing
