#include "tools/quiramtool/row_writer.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "tests/testing/cursor_fixture.h"
#include "tools/quiramtool/csv.h"
#include "tools/quiramtool/values.h"

namespace quiram::tool {
namespace {

using nlohmann::json;
using testing::FieldOf;

std::string Dumped(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The rows as the general conversion writes them: every value through
// ValueToJson, then the JSON text or the CSV field of that value.
std::string GeneralRow(TDataCursor& cursor, TDataFormat format) {
  const bool csv = format == TDataFormat::kCsv;
  std::string line =
      csv ? std::to_string(cursor.RecordID()) + "," + std::to_string(cursor.RecordNumber())
          : "{\"_RecordID\":" + std::to_string(cursor.RecordID()) +
                ",\"_slot\":" + std::to_string(cursor.RecordNumber());
  for (int n = 1; n <= static_cast<int>(cursor.Fields().size()); ++n) {
    const TFieldDescriptor& field = cursor.Field(n);
    line += ',';
    if (!csv) line += Dumped(json(TextFromCodePage(field.FieldName(), 0))) + ":";
    std::vector<uint8_t> bytes(field.PhysicalSize(), 0);
    if (cursor.GetFieldValue(n, bytes.data())) {
      if (!csv) line += "null";
      continue;
    }
    if (field.IsBlob()) bytes = cursor.ReadBlobValue(n);
    const json value = ValueToJson(field, bytes.data(), bytes.size(), 0);
    line += csv ? JsonToCsvField(value) : Dumped(value);
  }
  return line + (csv ? "\r\n" : "}\n");
}

class RowWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TTableDefinition definition = testing::Definition({
        FieldOf("text", kFieldTypeString, kSubTypeNone, 20),
        FieldOf("fixed", kFieldTypeString, kSubTypeFixedChar, 8),
        FieldOf("wide", kFieldTypeString, kSubTypeWideString, 8),
        FieldOf("flag", kFieldTypeBoolean),
        FieldOf("small", kFieldTypeSmallInt),
        FieldOf("int", kFieldTypeInteger),
        FieldOf("word", kFieldTypeWord),
        FieldOf("large", kFieldTypeLargeInt),
        FieldOf("real", kFieldTypeFloat),
        FieldOf("money", kFieldTypeFloat, kSubTypeMoney),
        FieldOf("day", kFieldTypeDate),
        FieldOf("time", kFieldTypeTime),
        FieldOf("stamp", kFieldTypeTimestamp),
        FieldOf("decimal", kFieldTypeBCD, kSubTypeNone, 20, 2),
        FieldOf("memo", kFieldTypeBlob, kSubTypeMemo),
        FieldOf("bytes", kFieldTypeBytes, kSubTypeNone, 4),
        FieldOf("na\"me, odd", kFieldTypeInteger),
    });
    cursor_ = &db_.Create("t", definition);
  }

  // Adds a row of JSON values by field name (what the tool reads), then
  // raw record encodings for values the tool would refuse.
  void AddRow(const json& values, const std::vector<std::pair<std::string, testing::Bytes>>& raw) {
    TDataCursor& c = *cursor_;
    c.Append();
    for (const auto& [name, value] : values.items()) {
      const int n = c.FieldNumber(name);
      ASSERT_GT(n, 0) << name;
      const TFieldInput input = ValueFromJson(c.Field(n), value, 0);
      if (input.null)
        c.SetFieldNull(n);
      else if (c.Field(n).IsBlob())
        c.WriteBlobValue(n, input.bytes.data(), input.bytes.size());
      else
        c.SetFieldValue(n, input.bytes.data(), input.bytes.size());
    }
    for (const auto& [name, bytes] : raw) testing::Set(c, name, bytes);
    c.Post();
  }

  std::string Written(TDataFormat format) {
    std::ostringstream out;
    TRowWriter writer(*cursor_, format, out);
    for (bool found = cursor_->First(); found; found = cursor_->Next()) writer.WriteRow();
    writer.Flush();
    return out.str();
  }

  std::string Expected(TDataFormat format) {
    std::string text;
    if (format == TDataFormat::kCsv) {
      text = "_RecordID,_slot";
      for (const TFieldDescriptor& field : cursor_->Fields())
        text += "," + CsvField(TextFromCodePage(field.FieldName(), 0));
      text += "\r\n";
    }
    for (bool found = cursor_->First(); found; found = cursor_->Next())
      text += GeneralRow(*cursor_, format);
    return text;
  }

  testing::CursorSession db_;
  TDataCursor* cursor_ = nullptr;
};

// Every value is written byte for byte as the general conversion writes it,
// whichever way the writer takes: plain texts and numbers straight from
// their bytes, the rest through the conversion.
TEST_F(RowWriterTest, WritesEveryValueAsTheGeneralConversion) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  AddRow({{"text", "plain"},
          {"fixed", "ab"},
          {"wide", "w"},
          {"flag", true},
          {"small", -32768},
          {"int", 2147483647},
          {"word", 65535},
          {"large", -9223372036854775807LL - 1},
          {"real", 0.1},
          {"money", 2155.9},
          {"day", "1975-03-07"},
          {"time", "13:45:07.250"},
          {"stamp", "1999-12-31 23:59:59.999"},
          {"decimal", "-123.45"},
          {"memo", "memo text"},
          {"bytes", {{"hex", "00ff10ab"}}},
          {"na\"me, odd", 7}},
         {});
  // Texts that each form quotes or escapes, or that are not ASCII.
  const char* texts[] = {"",          "a\"b",       "back\\slash", "tab\there", "comma,here",
                         " lead",     "trail ",     "caf\u00e9",   "del\x7f",   "ctl\x01x",
                         "line\nend", "cr\rreturn", " ",           "{\"j\":1}", "0001-01-01"};
  int id = 0;
  for (const char* text : texts)
    AddRow({{"text", text}, {"wide", std::string(text).substr(0, 8)}, {"int", ++id}}, {});
  // Numbers at the edges of their forms.
  const double reals[] = {0.0, -0.0, 3.0, -2.5, 1e300, 1e-7, 123456789012345678.0, 5e-324};
  for (const double v : reals) AddRow({{"int", ++id}}, {{"real", testing::F64(v)}});
  for (const double v : {nan, inf, -inf})
    AddRow({{"int", ++id}}, {{"real", testing::F64(v)}, {"stamp", testing::F64(v)}});
  // Stored numbers that are no calendar day or time (damaged records).
  for (const int32_t day : {0, -5, 3652060, 2147483647})
    AddRow({{"int", ++id}}, {{"day", testing::I32(day)}, {"time", testing::I32(-1)}});
  // A row of nulls.
  AddRow({{"text", nullptr}, {"flag", nullptr}, {"day", nullptr}, {"real", nullptr}}, {});

  for (const TDataFormat format : {TDataFormat::kJson, TDataFormat::kCsv}) {
    SCOPED_TRACE(format == TDataFormat::kJson ? "json" : "csv");
    EXPECT_EQ(Written(format), Expected(format));
  }
}

// Rows pass to the stream in pieces as they fill the buffer; a failed write
// stops the walk with the output error instead of reading on.
TEST_F(RowWriterTest, HandsLargeOutputOnAndReportsFailedWrites) {
  for (int i = 1; i <= 3000; ++i)
    AddRow({{"int", i}, {"text", "row number " + std::to_string(i)}}, {});
  EXPECT_EQ(Written(TDataFormat::kJson), Expected(TDataFormat::kJson));

  std::ostringstream failing;
  failing.setstate(std::ios::badbit);
  TRowWriter writer(*cursor_, TDataFormat::kJson, failing);
  bool raised = false;
  try {
    for (bool found = cursor_->First(); found; found = cursor_->Next()) writer.WriteRow();
    writer.Flush();
  } catch (const std::exception&) {
    raised = true;
  }
  EXPECT_TRUE(raised);
}

}  // namespace
}  // namespace quiram::tool
