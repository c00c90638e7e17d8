// Field definitions of a new table: the checks in their order with their
// codes, the literal rules of every type, the record layout, and the
// structure check of descriptors read back from a file.

#include "storage/field_definition.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/data_engine.h"
#include "engine/error_codes.h"
#include "storage/field_literals.h"
#include "tests/testing/error_code.h"
#include "tests/testing/table_builder.h"

namespace quiram {
namespace {

using testing::CodeOf;
using testing::Field;

// Each call checks the definition for a table named "t" and returns the code that CodeOf catches,
// which is 0 when the check passes. The fields are taken by copy, so changes the check makes never
// reach the caller's vector.
uint16_t CheckCode(std::vector<TFieldDescriptor> fields, TNewTableSettings settings = {}) {
  return CodeOf([&] { CheckNewTableDefinition(settings, fields, {.table = "t"}); });
}

TEST(NewTableChecks, CompletesDefinitionsWithOffsetsAndSizes) {
  // The check trims the name, clears the size and scale that an unsized type was given, and fills
  // in sizes and offsets. A string of size 9 takes 10 bytes. The first field starts at offset 25,
  // and each field takes one flag byte plus its physical size: 25 + 1 + 10 = 36 for Qty, and 36 +
  // 1 + 4 = 41 for the end of the record.
  std::vector<TFieldDescriptor> fields = {Field(1, "  Name  ", kFieldTypeString, 0, 9),
                                          Field(2, "Qty", kFieldTypeInteger, 0, 77, 3)};
  CheckNewTableDefinition({}, fields, {});
  EXPECT_EQ(fields[0].FieldName(), "Name");
  EXPECT_EQ(fields[0].PhysicalSize(), 10);
  EXPECT_EQ(fields[0].RecordOffset(), 25);
  EXPECT_EQ(fields[1].FieldSize(), 0) << "unsized types get size 0";
  EXPECT_EQ(fields[1].Scale(), 0) << "only BCD keeps a scale";
  EXPECT_EQ(fields[1].PhysicalSize(), 4);
  EXPECT_EQ(fields[1].RecordOffset(), 36);
  EXPECT_EQ(LayoutRecord(fields, {}).record_size, 48u) << "41 bytes round up to 48";
}

// A string takes its size plus one byte, a wide string takes twice its size plus one, and a GUID
// string takes 38 + 1 bytes. Bytes and VarBytes take exactly their size. The unsized types get a
// fixed width, and a BLOB slot always takes 8 bytes.
TEST(NewTableChecks, PhysicalSizesOfEveryType) {
  struct {
    uint8_t type, sub;
    uint16_t size;
    uint16_t physical;
  } cases[] = {{kFieldTypeString, 0, 10, 11},
               {kFieldTypeString, kSubTypeWideString, 10, 21},
               {kFieldTypeString, kSubTypeGuid, 38, 39},
               {kFieldTypeDate, 0, 0, 4},
               {kFieldTypeBlob, kSubTypeGraphic, 0, 8},
               {kFieldTypeBoolean, 0, 0, 2},
               {kFieldTypeSmallInt, 0, 0, 2},
               {kFieldTypeInteger, kSubTypeAutoInc, 0, 4},
               {kFieldTypeFloat, 0, 0, 8},
               {kFieldTypeBCD, 0, 0, 34},
               {kFieldTypeBytes, 0, 16, 16},
               {kFieldTypeTime, 0, 0, 4},
               {kFieldTypeTimestamp, 0, 0, 8},
               {kFieldTypeWord, 0, 0, 2},
               {kFieldTypeVarBytes, 0, 300, 300},
               {kFieldTypeLargeInt, 0, 0, 8}};
  for (const auto& c : cases) {
    std::vector<TFieldDescriptor> fields = {Field(1, "F", c.type, c.sub, c.size)};
    CheckNewTableDefinition({}, fields, {});
    EXPECT_EQ(fields[0].PhysicalSize(), c.physical) << int(c.type) << "/" << int(c.sub);
  }
}

TEST(NewTableChecks, TableLevelChecksComeFirst) {
  // The empty name would fail the field checks on its own. Because each bad setting below is
  // paired with it and still yields its own table-level code, the table settings are shown to be
  // checked before any field.
  const std::vector<TFieldDescriptor> bad_name = {Field(1, "", kFieldTypeInteger)};
  TNewTableSettings encrypted;
  encrypted.encrypted = true;
  // A password of blanks only is rejected, as is one of 129 characters, while 128 characters are
  // accepted.
  encrypted.password = "   ";
  EXPECT_EQ(CheckCode(bad_name, encrypted), QUIRAM_INVALIDPASSWORD);
  encrypted.password = std::string(129, 'p');
  EXPECT_EQ(CheckCode(bad_name, encrypted), QUIRAM_INVALIDPASSWORD);
  encrypted.password = std::string(128, 'p');
  EXPECT_EQ(CheckCode({Field(1, "A", kFieldTypeInteger)}, encrypted), 0);

  TNewTableSettings locale;
  // A locale id the engine cannot load is reported before the bad field name.
  locale.locale_id = 0x7FFF0000;
  EXPECT_EQ(CheckCode(bad_name, locale), QUIRAM_CANNOTLOADLDDRV);

  // Both an empty field list and 1025 fields give QUIRAM_FLDLIMIT. The 1025 fields all have
  // distinct valid names, so only their count can fail.
  EXPECT_EQ(CheckCode({}), QUIRAM_FLDLIMIT);
  std::vector<TFieldDescriptor> many;
  for (int i = 1; i <= 1025; ++i) many.push_back(Field(i, "F" + std::to_string(i), 4));
  EXPECT_EQ(CheckCode(many), QUIRAM_FLDLIMIT);

  // Only values just outside each range are tried here, so these lines do not show whether the
  // bounds themselves are accepted.
  for (uint32_t page : {1023u, 16385u}) {
    TNewTableSettings s;
    s.index_page_size = page;
    EXPECT_EQ(CheckCode(bad_name, s), QUIRAM_INDEXLIMIT);
  }
  TNewTableSettings indexes;
  indexes.index_count = 31;
  EXPECT_EQ(CheckCode(bad_name, indexes), QUIRAM_INDEXLIMIT);
  for (uint32_t block : {63u, 65537u}) {
    TNewTableSettings s;
    s.blob_block_size = block;
    EXPECT_EQ(CheckCode(bad_name, s), QUIRAM_BLOBLIMIT);
  }
}

TEST(NewTableChecks, FieldNames) {
  // A name must start with a letter, an underscore or, as with byte 0xC4, certain high bytes, but
  // not 0xFF. The names RecordID and RecordHash are reserved in any letter case.
  struct {
    const char* name;
    uint16_t code;
  } cases[] = {{"Name", 0},
               {"_x", 0},
               {"\xC4rger", 0},
               {"", QUIRAM_INVALIDFIELDNAME},
               {"   ", QUIRAM_INVALIDFIELDNAME},
               {"RecordID", QUIRAM_INVALIDFIELDNAME},
               {"recordid", QUIRAM_INVALIDFIELDNAME},
               {"RECORDHASH", QUIRAM_INVALIDFIELDNAME},
               {"1st", QUIRAM_INVALIDFIELDNAME},
               {"-x", QUIRAM_INVALIDFIELDNAME},
               {"\xFFx", QUIRAM_INVALIDFIELDNAME}};
  for (const auto& c : cases) {
    EXPECT_EQ(CheckCode({Field(1, c.name, kFieldTypeInteger)}), c.code) << c.name;
  }
  // Names are compared after trimming and regardless of case, so " name " clashes with "Name".
  EXPECT_EQ(CheckCode({Field(1, "Name", 6), Field(2, " name ", 6)}), QUIRAM_INVALIDFIELDNAME);
  // An overlong name is cut to 60 characters rather than rejected.
  std::vector<TFieldDescriptor> long_name = {Field(1, std::string(61, 'a'), 6)};
  CheckNewTableDefinition({}, long_name, {});
  EXPECT_EQ(long_name[0].FieldName().size(), 60u) << "cut to 60 characters";
}

TEST(NewTableChecks, FieldTypesSizesAndFlags) {
  // The helper copies the descriptor, applies one change to the copy and wraps it as a
  // single-field definition.
  auto with = [](TFieldDescriptor d, const std::function<void(TFieldDescriptor&)>& change) {
    change(d);
    return std::vector<TFieldDescriptor>{d};
  };
  // Field numbers must be unique and must equal their 1-based position. Type 0 and unknown types
  // are rejected with the same code.
  EXPECT_EQ(CheckCode({Field(1, "A", 6), Field(1, "B", 6)}), QUIRAM_INVALIDFLDTYPE);
  EXPECT_EQ(CheckCode({Field(2, "A", 6)}), QUIRAM_INVALIDFLDTYPE) << "number is not its position";
  EXPECT_EQ(CheckCode({Field(1, "A", 0)}), QUIRAM_INVALIDFLDTYPE);
  EXPECT_EQ(CheckCode({Field(1, "A", 13)}), QUIRAM_INVALIDFLDTYPE) << "unknown type";
  // A string of size 0 is rejected while 512 passes, and Bytes of size 513 fails. Wide strings
  // allow only up to 256.
  EXPECT_EQ(CheckCode({Field(1, "A", kFieldTypeString, 0, 0)}), QUIRAM_INVALIDFLDTYPE);
  EXPECT_EQ(CheckCode({Field(1, "A", kFieldTypeString, 0, 512)}), 0);
  EXPECT_EQ(CheckCode({Field(1, "A", kFieldTypeBytes, 0, 513)}), QUIRAM_INVALIDFLDTYPE);
  EXPECT_EQ(CheckCode({Field(1, "A", kFieldTypeString, kSubTypeWideString, 256)}), 0);
  EXPECT_EQ(CheckCode({Field(1, "A", kFieldTypeString, kSubTypeWideString, 257)}),
            QUIRAM_INVALIDFLDTYPE);
  // BLOB compression levels are accepted up to 9. Any compression, or a computed flag, on an
  // Integer field is a type error.
  EXPECT_EQ(CheckCode(with(Field(1, "A", kFieldTypeBlob),
                           [](TFieldDescriptor& d) { d.SetCompression(9); })),
            0);
  EXPECT_EQ(CheckCode(with(Field(1, "A", kFieldTypeBlob),
                           [](TFieldDescriptor& d) { d.SetCompression(10); })),
            QUIRAM_INVALIDFLDTYPE);
  EXPECT_EQ(CheckCode(with(Field(1, "A", kFieldTypeInteger),
                           [](TFieldDescriptor& d) { d.SetCompression(1); })),
            QUIRAM_INVALIDFLDTYPE);
  EXPECT_EQ(CheckCode(with(Field(1, "A", kFieldTypeInteger),
                           [](TFieldDescriptor& d) { d.SetComputed(true); })),
            QUIRAM_INVALIDFLDTYPE);
  // A default or bound that is not a valid literal of the field's type gives
  // QUIRAM_INVALIDVCHKSTRUCT. 2023-02-29 fails because 2023 has no 29 February.
  EXPECT_EQ(CheckCode(with(Field(1, "A", kFieldTypeInteger),
                           [](TFieldDescriptor& d) { d.SetDefaultValue("x"); })),
            QUIRAM_INVALIDVCHKSTRUCT);
  EXPECT_EQ(CheckCode(with(Field(1, "A", kFieldTypeDate),
                           [](TFieldDescriptor& d) { d.SetMaxValue("2023-02-29"); })),
            QUIRAM_INVALIDVCHKSTRUCT);
}

TEST(NewTableChecks, ErrorsNameTheField) {
  // The error names the first field that fails, and the table name is taken from the context
  // argument.
  std::vector<TFieldDescriptor> fields = {Field(1, "Good", 6), Field(2, "Bad", 0)};
  try {
    CheckNewTableDefinition({}, fields, {.table = "orders"});
    FAIL();
  } catch (const EQUIRAMEngineError& e) {
    EXPECT_EQ(e.ErrorFieldName, "Bad");
    EXPECT_EQ(e.ErrorTableName, "orders");
  }
}

// ---- Literals -----------------------------------------------------------------------------

struct LiteralCase {
  // This is the field type the text is checked against.
  uint8_t type;
  const char* text;
  // This is the expected result of IsValidLiteral.
  bool valid;
};

class LiteralTest : public ::testing::TestWithParam<LiteralCase> {};

TEST_P(LiteralTest, Validity) {
  const LiteralCase& c = GetParam();
  EXPECT_EQ(IsValidLiteral(c.type, c.text), c.valid) << int(c.type) << " '" << c.text << "'";
}

// The cases cover several rules. Text, BLOB and Bytes types take any text, and an empty Integer
// literal is valid. Integer types keep their exact ranges and reject decimals. Floats reject
// commas, NaN and values beyond double range. BCD accepts up to 922337203685477.5807. Dates need
// the yyyy-mm-dd form of a real calendar day with a year from 1. Keywords ignore case but must
// suit the type, and a timestamp accepts a date, a time, both, or either keyword.
INSTANTIATE_TEST_SUITE_P(
    EveryType, LiteralTest,
    ::testing::Values(
        LiteralCase{kFieldTypeString, "anything at all", true},
        LiteralCase{kFieldTypeBlob, "x", true}, LiteralCase{kFieldTypeBytes, "x", true},
        LiteralCase{kFieldTypeInteger, "", true}, LiteralCase{kFieldTypeSmallInt, "-32768", true},
        LiteralCase{kFieldTypeSmallInt, "32768", false}, LiteralCase{kFieldTypeWord, "65535", true},
        LiteralCase{kFieldTypeWord, "-1", false},
        LiteralCase{kFieldTypeInteger, "2147483647", true},
        LiteralCase{kFieldTypeInteger, "2147483648", false},
        LiteralCase{kFieldTypeInteger, "+12", true}, LiteralCase{kFieldTypeInteger, "1.0", false},
        LiteralCase{kFieldTypeLargeInt, "-9223372036854775808", true},
        LiteralCase{kFieldTypeLargeInt, "9223372036854775808", false},
        LiteralCase{kFieldTypeBoolean, "true", true}, LiteralCase{kFieldTypeBoolean, "yes", false},
        LiteralCase{kFieldTypeFloat, "-1.25e3", true}, LiteralCase{kFieldTypeFloat, "1,5", false},
        LiteralCase{kFieldTypeFloat, "1e400", false}, LiteralCase{kFieldTypeFloat, "nan", false},
        LiteralCase{kFieldTypeBCD, "922337203685477.5807", true},
        LiteralCase{kFieldTypeBCD, "922337203685478", false},
        LiteralCase{kFieldTypeBCD, "-0.00005", true},
        LiteralCase{kFieldTypeDate, "current_date", true},
        LiteralCase{kFieldTypeDate, "2024-02-29", true},
        LiteralCase{kFieldTypeDate, "2023-02-29", false},
        LiteralCase{kFieldTypeDate, "0000-01-01", false},
        LiteralCase{kFieldTypeDate, "2024/01/01", false},
        LiteralCase{kFieldTypeDate, "CURRENT_TIME", false},
        LiteralCase{kFieldTypeTime, "Current_Time", true},
        LiteralCase{kFieldTypeTime, "23:59:59.999", true},
        LiteralCase{kFieldTypeTime, "24:00", false}, LiteralCase{kFieldTypeTime, "11:60", false},
        LiteralCase{kFieldTypeTime, "11:30 pm", true},
        LiteralCase{kFieldTypeTime, "13:30 PM", false}, LiteralCase{kFieldTypeTime, "12", false},
        LiteralCase{kFieldTypeTimestamp, "CURRENT_DATE", true},
        LiteralCase{kFieldTypeTimestamp, "CURRENT_TIME", true},
        LiteralCase{kFieldTypeTimestamp, "2024-01-31 08:15", true},
        LiteralCase{kFieldTypeTimestamp, "08:15 AM", true},
        LiteralCase{kFieldTypeTimestamp, "2024-01-31", true},
        LiteralCase{kFieldTypeTimestamp, "2024-01-32", false},
        LiteralCase{kFieldTypeTimestamp, "2024-01-31 25:00", false}));

// ---- Layout --------------------------------------------------------------------------------

TEST(RecordLayoutTest, BlobFieldAndRecordSizeLimits) {
  // The 129 BLOB fields pass the definition check, so the limit of 128 BLOB fields is enforced
  // only by LayoutRecord.
  std::vector<TFieldDescriptor> blobs;
  for (int i = 1; i <= 129; ++i) blobs.push_back(Field(i, "B" + std::to_string(i), 3));
  CheckNewTableDefinition({}, blobs, {});
  EXPECT_EQ(CodeOf([&] { LayoutRecord(blobs, {}); }), QUIRAM_BLOBLIMIT);
  blobs.pop_back();
  EXPECT_EQ(LayoutRecord(blobs, {}).blob_field_count, 128);

  // 25 + 64 x 513 = 32857 bytes: too big. 25 + 63 x 513 + 1 + 423 = 32768 fits.
  std::vector<TFieldDescriptor> wide;
  // As the sums above show, each of these fields takes its size plus one flag byte, 513 bytes at
  // size 512.
  for (int i = 1; i <= 64; ++i) wide.push_back(Field(i, "S" + std::to_string(i), 9, 0, 512));
  CheckNewTableDefinition({}, wide, {});
  EXPECT_EQ(CodeOf([&] { LayoutRecord(wide, {}); }), QUIRAM_RECTOOBIG);
  wide.back() = Field(64, "Last", 9, 0, 423);
  CheckNewTableDefinition({}, wide, {});
  // The limit is inclusive, so a record of exactly 32768 bytes is accepted.
  EXPECT_EQ(LayoutRecord(wide, {}).record_size, 32768u);
  wide.back() = Field(64, "Last", 9, 0, 424);  // 32769 rounds up past the limit
  CheckNewTableDefinition({}, wide, {});
  EXPECT_EQ(CodeOf([&] { LayoutRecord(wide, {}); }), QUIRAM_RECTOOBIG);
}

// ---- Structure check of stored descriptors ----------------------------------------------

TEST(DescriptorStructureTest, FindsEveryInconsistency) {
  // The layout of the good fields is 25 + 12 for A and + 5 for B, which gives 42, stored as a
  // record size of 48. The helper copies these fields, applies one damage and runs the structure
  // check against the record size.
  const std::vector<TFieldDescriptor> good =
      testing::Checked({Field(1, "A", kFieldTypeString, 0, 10), Field(2, "B", 6)});
  auto code = [&](const std::function<void(std::vector<TFieldDescriptor>&)>& damage,
                  uint32_t record_size = 48) {
    std::vector<TFieldDescriptor> fields = good;
    damage(fields);
    return CodeOf([&] { CheckDescriptorStructure(fields, record_size, {}); });
  };
  EXPECT_EQ(code([](auto&) {}), 0);
  // A record size that disagrees with the recomputed layout is rejected.
  EXPECT_EQ(code([](auto&) {}, 56), QUIRAM_HEADERCORRUPT);
  // B must start at offset 37, right after A's flag and 11 value bytes.
  EXPECT_EQ(code([](auto& f) { f[1].SetRecordOffset(38); }), QUIRAM_HEADERCORRUPT);
  EXPECT_EQ(code([](auto& f) { f[1].SetFieldNumber(1); }), QUIRAM_HEADERCORRUPT);
  // "a" duplicates "A" because names are compared regardless of case.
  EXPECT_EQ(code([](auto& f) { f[1].SetFieldName("a"); }), QUIRAM_HEADERCORRUPT);
  EXPECT_EQ(code([](auto& f) { f[1].SetFieldName(""); }), QUIRAM_HEADERCORRUPT);
  // A raw byte is written straight into the stored name data, bypassing SetFieldName.
  EXPECT_EQ(code([](auto& f) { f[1].Data()[kFdFieldName] = 61; }), QUIRAM_HEADERCORRUPT);
  EXPECT_EQ(code([](auto& f) { f[1].SetDataType(0); }), QUIRAM_HEADERCORRUPT);
  // A stored size on an unsized type, or a scale on a non-BCD field, is rejected, as is a string
  // size above 512.
  EXPECT_EQ(code([](auto& f) { f[1].SetFieldSize(4); }), QUIRAM_HEADERCORRUPT);
  EXPECT_EQ(code([](auto& f) { f[1].SetScale(2); }), QUIRAM_HEADERCORRUPT);
  EXPECT_EQ(code([](auto& f) { f[0].SetFieldSize(513); }), QUIRAM_HEADERCORRUPT);
  EXPECT_EQ(code([](auto& f) { f[1].SetDefaultValue("abc"); }), QUIRAM_HEADERCORRUPT);
  // A wrong stored physical size is recomputed, not trusted.
  EXPECT_EQ(code([](auto& f) { f[0].SetPhysicalSize(1000); }), 0);
}

}  // namespace
}  // namespace quiram
