// Field values in records: the byte encoding of every type, the storing
// rules, defaults of new records and value constraints.

#include "storage/field_value.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/data_engine.h"
#include "engine/error_codes.h"
#include "support/coding.h"
#include "support/date_time.h"
#include "tests/testing/error_code.h"
#include "tests/testing/hex.h"
#include "tests/testing/table_builder.h"

namespace quiram {
namespace {

using test::FromHex;
using testing::Checked;
using testing::CodeOf;
using testing::Field;

// The value bytes and null flag that storing `bytes` into a one-field record
// leaves behind.
struct Stored {
  // This is true when the flag byte before the value is set to kNullFlagHasValue.
  bool has_value;
  std::vector<uint8_t> value;
};

// The record is zeroed and sized for the header plus one flag and one value, rounded as real
// records are. This fits only a field at the first slot, such as those made by One. Storing passes
// empty = false, and the flag and the following PhysicalSize bytes are then read back.
Stored StoreInto(const TFieldDescriptor& field, const uint8_t* bytes, size_t length,
                 uint32_t locale = 0) {
  std::vector<uint8_t> record(RoundRecordSize(kRecordHeaderSize + 1 + field.PhysicalSize()), 0);
  SetFieldValue(field, record.data(), bytes, length, false, locale);
  Stored out;
  out.has_value = record[field.RecordOffset()] == kNullFlagHasValue;
  out.value.assign(record.begin() + field.RecordOffset() + 1,
                   record.begin() + field.RecordOffset() + 1 + field.PhysicalSize());
  return out;
}

Stored StoreText(const TFieldDescriptor& field, std::string_view text, uint32_t locale = 0) {
  // The length is passed explicitly, so no terminating zero is needed or stored from the text.
  return StoreInto(field, reinterpret_cast<const uint8_t*>(text.data()), text.size(), locale);
}

TFieldDescriptor One(uint8_t type, uint8_t sub = 0, uint16_t size = 0, uint8_t scale = 0) {
  // The definition is run through Checked, so the single field numbered 1 and named "F" gets its
  // offset and physical size filled in.
  return Checked({Field(1, "F", type, sub, size, scale)})[0];
}

// ---- Encodings of literal values, one row per case ---------------------------------

struct EncodingCase {
  const char* name;
  uint8_t type;
  uint8_t sub;
  uint16_t size;
  uint8_t scale;
  const char* literal;
  const char* hex;  // the PhysicalSize value bytes
};

// This returns the hex text of n zero bytes, which is 2n characters.
std::string Zeros(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "00";
  return s;
}

// Values are stored little-endian. A date is a day number, where 0001-01-01 is day 1 and
// 1899-12-30 is 0x0A955A = 693594. A time is milliseconds since midnight, so 12:30:15.250 gives
// 45015250 = 0x02AEE0D2 and 1:30 PM gives 48600000. A timestamp is a double, and a time given
// alone lands on day 693594.
const EncodingCase kEncodings[] = {
    {"smallint", kFieldTypeSmallInt, 0, 0, 0, "-2", "FEFF"},
    {"integer", kFieldTypeInteger, 0, 0, 0, "100", "64000000"},
    {"integer_min", kFieldTypeInteger, 0, 0, 0, "-2147483648", "00000080"},
    {"word", kFieldTypeWord, 0, 0, 0, "65535", "FFFF"},
    {"largeint", kFieldTypeLargeInt, 0, 0, 0, "-1", "FFFFFFFFFFFFFFFF"},
    {"boolean_true", kFieldTypeBoolean, 0, 0, 0, "true", "0100"},
    {"boolean_false", kFieldTypeBoolean, 0, 0, 0, "FALSE", "0000"},
    {"float", kFieldTypeFloat, 0, 0, 0, "1.5", "000000000000F83F"},
    {"money", kFieldTypeFloat, kSubTypeMoney, 0, 0, "1.5", "000000000000F83F"},
    {"date_first_day", kFieldTypeDate, 0, 0, 0, "0001-01-01", "01000000"},
    {"date_1899_12_30", kFieldTypeDate, 0, 0, 0, "1899-12-30", "5A950A00"},
    {"time", kFieldTypeTime, 0, 0, 0, "12:30:15.250", "D2E0AE02"},
    {"time_12_am", kFieldTypeTime, 0, 0, 0, "12:00 AM", "00000000"},
    {"time_12_pm", kFieldTypeTime, 0, 0, 0, "12:00 pm", "002E9302"},
    {"time_1_30_pm", kFieldTypeTime, 0, 0, 0, "1:30 PM", "C093E502"},
    {"timestamp_first_second", kFieldTypeTimestamp, 0, 0, 0, "0001-01-01 00:00:01",
     "000000A07F999441"},
    {"timestamp_date_alone", kFieldTypeTimestamp, 0, 0, 0, "1899-12-30", "00002C845D40CB42"},
    {"timestamp_time_alone", kFieldTypeTimestamp, 0, 0, 0, "12:00", "0000C3CD5E40CB42"},
};

class EncodingTest : public ::testing::TestWithParam<EncodingCase> {};

// The literal's encoding is stored, and the bytes read back must match unchanged with the flag
// set.
TEST_P(EncodingTest, LiteralStoresItsEncoding) {
  const EncodingCase& c = GetParam();
  const TFieldDescriptor field = One(c.type, c.sub, c.size, c.scale);
  auto value = LiteralValue(field, c.literal);
  ASSERT_TRUE(value.has_value()) << c.literal;
  const Stored stored = StoreInto(field, value->data(), value->size());
  EXPECT_TRUE(stored.has_value);
  EXPECT_EQ(stored.value, FromHex(c.hex));
}

INSTANTIATE_TEST_SUITE_P(EveryType, EncodingTest, ::testing::ValuesIn(kEncodings),
                         [](const auto& info) { return std::string(info.param.name); });

struct BcdCase {
  const char* name;
  uint8_t scale;
  const char* literal;
  std::string hex;
};

class BcdEncodingTest : public ::testing::TestWithParam<BcdCase> {};

// BCD takes 34 bytes in every case here. Byte 0 is 0x20. Byte 1 holds the scale, plus 0x80 when
// the value is negative. The unscaled digits are packed two per byte, right-aligned to end at byte
// 17, and the last 16 bytes stay zero. For example, -123.4 at scale 1 becomes 1234 in bytes 16 and
// 17 with byte 1 = 0x81.
TEST_P(BcdEncodingTest, LiteralStoresPackedDigits) {
  const BcdCase& c = GetParam();
  const TFieldDescriptor field = One(kFieldTypeBCD, 0, 0, c.scale);
  ASSERT_EQ(field.PhysicalSize(), 34);
  auto value = LiteralValue(field, c.literal);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, FromHex(c.hex));
}

INSTANTIATE_TEST_SUITE_P(
    Scales, BcdEncodingTest,
    ::testing::Values(BcdCase{"positive_scale_2", 2, "0.45", "2002" + Zeros(15) + "45" + Zeros(16)},
                      BcdCase{"negative_scale_1", 1, "-123.4",
                              "2081" + Zeros(14) + "1234" + Zeros(16)},
                      BcdCase{"scale_0", 0, "12345", "2000" + Zeros(13) + "012345" + Zeros(16)},
                      BcdCase{"scale_4", 4, "-3.0001", "2084" + Zeros(13) + "030001" + Zeros(16)},
                      BcdCase{"negative_zero_has_no_sign", 2, "-0", "2002" + Zeros(32)}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Storing rules ------------------------------------------------------------------

struct StringCase {
  const char* name;
  uint8_t sub;
  uint16_t size;
  std::string input;
  // A null value stores all zero bytes, so this can be compared against the stored bytes like any
  // other text.
  std::string expected;  // the stored text; empty means null
};

class StringStoringTest : public ::testing::TestWithParam<StringCase> {};

// The expected bytes are the text padded with zeros to the physical size.
TEST_P(StringStoringTest, StoresText) {
  const StringCase& c = GetParam();
  const TFieldDescriptor field = One(kFieldTypeString, c.sub, c.size);
  const Stored stored = StoreText(field, c.input);
  EXPECT_EQ(stored.has_value, !c.expected.empty());
  std::vector<uint8_t> expected(field.PhysicalSize(), 0);
  std::memcpy(expected.data(), c.expected.data(), c.expected.size());
  EXPECT_EQ(stored.value, expected);
}

// Wide strings count size in characters. "a" followed by two 2-byte UTF-8 characters, at size 2,
// keeps "a" and the first of them, which is 3 bytes. Text of blanks only in a varchar becomes
// null, like empty text.
INSTANTIATE_TEST_SUITE_P(
    Rules, StringStoringTest,
    ::testing::Values(
        StringCase{"varchar_drops_trailing_blanks", 0, 5, "abc  ", "abc"},
        StringCase{"char_keeps_trailing_blanks", kSubTypeFixedChar, 5, "abc  ", "abc  "},
        StringCase{"varchar_cuts_to_size", 0, 3, "abcdef", "abc"},
        StringCase{"empty_is_null", 0, 5, "", ""},
        StringCase{"blanks_into_varchar_are_null", 0, 5, "   ", ""},
        StringCase{"stops_at_zero_byte", 0, 8, std::string("ab\0cd", 5), "ab"},
        StringCase{"wide_cut_at_character", kSubTypeWideString, 2, "a\xC3\xA9\xC3\xA9",
                   "a\xC3\xA9"},
        StringCase{"guid_text", kSubTypeGuid, 38, "{00000000-0000-0000-0000-000000000000}",
                   "{00000000-0000-0000-0000-000000000000}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StoringRules, CharCaseFollowsTheWindows1252MappingForLocaleZero) {
  TFieldDescriptor upper = One(kFieldTypeString, 0, 10);
  upper.SetCharCase(kCharCaseUpper);
  // With locale 0, uppercasing maps byte 0xE9 to 0xC9, and lowercasing changes ASCII letters.
  EXPECT_EQ(StoreText(upper, "caf\xE9").value[3], 0xC9);
  TFieldDescriptor lower = One(kFieldTypeString, 0, 10);
  lower.SetCharCase(kCharCaseLower);
  EXPECT_EQ(StoreText(lower, "ABC").value[0], 'a');
}

TEST(StoringRules, BooleanStoresAnyNonZeroAsOne) {
  // Any non-zero 16-bit input, even one whose only set bit is in the high byte, is stored as 01
  // 00.
  const TFieldDescriptor field = One(kFieldTypeBoolean);
  const uint8_t five[2] = {5, 0};
  EXPECT_EQ(StoreInto(field, five, 2).value, FromHex("0100"));
  const uint8_t high[2] = {0, 1};
  EXPECT_EQ(StoreInto(field, high, 2).value, FromHex("0100"));
}

TEST(StoringRules, NoneMakesTheFieldNullWithZeroBytes) {
  // Storing nullptr with length 0 clears both the flag and the value bytes. GetFieldValue returns
  // true for a null field and false for one with a value.
  const TFieldDescriptor field = One(kFieldTypeInteger);
  std::vector<uint8_t> record(32, 0);
  const uint8_t v[4] = {1, 2, 3, 4};
  SetFieldValue(field, record.data(), v, 4, false, 0);
  SetFieldValue(field, record.data(), nullptr, 0, false, 0);
  EXPECT_EQ(record, std::vector<uint8_t>(32, 0));
  EXPECT_TRUE(GetFieldValue(field, record.data(), nullptr));
}

TEST(StoringRules, BlobReferenceNullFlagFollowsTheReference) {
  // The BLOB slot holds a flag byte, then a 4-byte reference at +1 and a 4-byte stamp at +5.
  const TFieldDescriptor field = One(kFieldTypeBlob, kSubTypeMemo);
  std::vector<uint8_t> record(40, 0);
  const uint32_t off = field.RecordOffset();
  EncodeFixed32LE(record.data() + off + 5, 0xABCD);  // stamp
  struct {
    int32_t reference;
    bool empty;
    bool has_value;
  } cases[] = {{7, false, true}, {0, false, false}, {-3, false, true}, {-3, true, false}};
  for (const auto& c : cases) {
    uint8_t ref[4];
    EncodeInt32LE(ref, c.reference);
    SetFieldValue(field, record.data(), ref, 4, c.empty, 0);
    EXPECT_EQ(record[off] == 1, c.has_value) << c.reference;
    EXPECT_EQ(DecodeInt32LE(record.data() + off + 1), c.reference);
    EXPECT_EQ(DecodeFixed32LE(record.data() + off + 5), 0xABCDu) << "the stamp stays";
  }
}

TEST(GetFieldValueTest, SystemFieldsAreNeverNullAndBlobsGiveFourBytes) {
  std::vector<uint8_t> record(40, 0);
  // The record id is read from the header at kRecRecordID and counts as not null even though its
  // value is never flagged.
  EncodeInt32LE(record.data() + kRecRecordID, 42);
  uint8_t id[4];
  EXPECT_FALSE(GetFieldValue(RecordIDDescriptor(), record.data(), id));
  EXPECT_EQ(DecodeInt32LE(id), 42);

  const TFieldDescriptor blob = One(kFieldTypeBlob);
  record[blob.RecordOffset()] = 1;
  EncodeInt32LE(record.data() + blob.RecordOffset() + 1, 9);
  EncodeInt32LE(record.data() + blob.RecordOffset() + 5, 77);
  // The 0xEE filler shows that only 4 bytes are written, so a BLOB gives out its reference and
  // never its stamp.
  uint8_t target[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_FALSE(GetFieldValue(blob, record.data(), target));
  EXPECT_EQ(DecodeInt32LE(target), 9);
  EXPECT_EQ(target[4], 0xEE) << "only the block number is handed out";
}

// ---- Defaults --------------------------------------------------------------------------

class DefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every CURRENT_ keyword now sees 2024-02-29 at 13:45:30.500. TearDown clears this fixed clock
    // so later tests do not see it.
    SetLocalClock([] { return TLocalDateTime{2024, 2, 29, 13, 45, 30, 500}; });
  }
  void TearDown() override { SetLocalClock({}); }
};

TEST_F(DefaultsTest, InitRecordAppliesEveryDefault) {
  std::vector<TFieldDescriptor> defs = {
      Field(1, "Name", kFieldTypeString, 0, 10),
      Field(2, "Guid", kFieldTypeString, kSubTypeGuid, 38),
      Field(3, "Day", kFieldTypeDate),
      Field(4, "At", kFieldTypeTime),
      Field(5, "Now", kFieldTypeTimestamp),
      Field(6, "Today", kFieldTypeTimestamp),
      Field(7, "Clock", kFieldTypeTimestamp),
      Field(8, "Flag", kFieldTypeBoolean),
      Field(9, "Amount", kFieldTypeBCD, 0, 0, 2),
      Field(10, "Count", kFieldTypeSmallInt),
      Field(11, "Memo", kFieldTypeBlob, kSubTypeMemo),
      Field(12, "Nothing", kFieldTypeInteger),
  };
  // The trailing blanks of the varchar default are dropped on storing. The lowercase keyword shows
  // that keywords ignore case.
  const char* defaults[] = {"hello  ",
                            "current_guid",
                            "CURRENT_DATE",
                            "CURRENT_TIME",
                            "CURRENT_TIMESTAMP",
                            "CURRENT_DATE",
                            "CURRENT_TIME",
                            "TRUE",
                            "12.345",
                            "-7",
                            "some memo text",
                            ""};
  for (size_t i = 0; i < defs.size(); ++i) defs[i].SetDefaultValue(defaults[i]);
  const auto fields = Checked(defs);
  // The 0xFF fill makes it visible which bytes InitRecord writes.
  std::vector<uint8_t> record(256, 0xFF);
  InitRecord(fields, record.data(), record.size(), 0);

  auto value = [&](int i) { return record.data() + fields[i].RecordOffset() + 1; };
  auto has = [&](int i) { return record[fields[i].RecordOffset()] == 1; };
  const int32_t today = DayNumberOf(2024, 2, 29);
  // This is 49530500 milliseconds.
  const int32_t ms = MillisecondsOf(13, 45, 30, 500);

  EXPECT_EQ(std::string(reinterpret_cast<const char*>(value(0))), "hello");
  const std::string guid(reinterpret_cast<const char*>(value(1)));
  ASSERT_EQ(guid.size(), 38u);
  EXPECT_EQ(guid.front(), '{');
  EXPECT_EQ(guid[9], '-');
  EXPECT_EQ(guid.back(), '}');
  EXPECT_EQ(DecodeInt32LE(value(2)), today);
  EXPECT_EQ(DecodeInt32LE(value(3)), ms);
  EXPECT_EQ(DecodeDoubleLE(value(4)), TimestampOf(today, ms));
  // On a timestamp, CURRENT_DATE gives midnight of today. CURRENT_TIME gives the current time on
  // day 693594, the day that 1899-12-30 encodes to.
  EXPECT_EQ(DecodeDoubleLE(value(5)), TimestampOf(today, 0));
  EXPECT_EQ(DecodeDoubleLE(value(6)), TimestampOf(693594, ms));
  EXPECT_EQ(DecodeFixed16LE(value(7)), 1);
  // Through a 4-decimal value to scale 2: 12.345 rounds to 12.35.
  EXPECT_EQ(value(8)[17], 0x35);
  EXPECT_EQ(value(8)[16], 0x12);
  EXPECT_EQ(DecodeInt16LE(value(9)), -7);
  EXPECT_FALSE(has(10)) << "a BLOB default never becomes a reference";
  // The reference is left at 0 and the empty default leaves its field null.
  EXPECT_EQ(DecodeInt32LE(value(10)), 0);
  EXPECT_FALSE(has(11));
  // Everything outside the fields was zero-filled.
  EXPECT_EQ(record[0], 0);
  EXPECT_EQ(record.back(), 0);
}

TEST_F(DefaultsTest, GuidsDiffer) {
  // Each call produces fresh text.
  EXPECT_NE(NewGuidText(), NewGuidText());
}

// ---- Constraints ----------------------------------------------------------------------

TEST(ConstraintsTest, RequiredMinimumAndMaximumInFieldOrder) {
  std::vector<TFieldDescriptor> defs = {
      Field(1, "Qty", kFieldTypeInteger),
      Field(2, "Code", kFieldTypeString, 0, 5),
      Field(3, "Day", kFieldTypeDate),
  };
  defs[0].SetMinValue("1");
  defs[0].SetMaxValue("10");
  defs[1].SetRequired(true);
  defs[2].SetMaxValue("2000-12-31");
  const auto fields = Checked(defs);
  // RecordImage gives a 64-byte record whose setters write fields by name.
  testing::RecordImage record(fields, 64);

  auto check = [&] {
    return CodeOf([&] { CheckConstraints(fields, record.data(), 0, {.table = "t"}); });
  };
  // Qty null compares as 0, below the minimum.
  record.Text("Code", "x");
  EXPECT_EQ(check(), QUIRAM_MINVALERR);
  record.Int32("Qty", 11);
  EXPECT_EQ(check(), QUIRAM_MAXVALERR);
  record.Int32("Qty", 10);
  EXPECT_EQ(check(), 0);
  record.Null("Code");
  EXPECT_EQ(check(), QUIRAM_REQDERR);
  record.Text("Code", "x");
  // 1899-12-30 lies below the maximum 2000-12-31 and passes, while 2001-01-01 exceeds it.
  record.Raw("Day", FromHex("5A950A00"));  // 1899-12-30
  EXPECT_EQ(check(), 0);
  uint8_t late[4];
  EncodeInt32LE(late, DayNumberOf(2001, 1, 1));
  record.Raw("Day", {late, late + 4});
  EXPECT_EQ(check(), QUIRAM_MAXVALERR);

  try {
    record.Int32("Qty", 0);
    CheckConstraints(fields, record.data(), 0, {.table = "t"});
    FAIL();
  } catch (const EQUIRAMEngineError& e) {
    EXPECT_EQ(e.ErrorCode, QUIRAM_MINVALERR) << "the first failing field is reported";
    EXPECT_EQ(e.ErrorFieldName, "Qty");
  }
}

TEST(ConstraintsTest, StringsAndBcdCompareInTheirType) {
  std::vector<TFieldDescriptor> defs = {
      Field(1, "Name", kFieldTypeString, 0, 5),
      Field(2, "Price", kFieldTypeBCD, 0, 0, 2),
  };
  defs[0].SetMinValue("B");
  defs[1].SetMaxValue("99.99");
  const auto fields = Checked(defs);
  testing::RecordImage record(fields, 80);
  auto check = [&] { return CodeOf([&] { CheckConstraints(fields, record.data(), 0, {}); }); };
  // "Bob" is not below the minimum "B", but "A" is, so strings compare as text.
  record.Text("Name", "Bob");
  record.Raw("Price", *LiteralValue(fields[1], "99.99"));
  EXPECT_EQ(check(), 0);
  record.Raw("Price", *LiteralValue(fields[1], "100"));
  EXPECT_EQ(check(), QUIRAM_MAXVALERR);
  // -100 passes the maximum 99.99, so the BCD sign is taken into account rather than the raw
  // bytes.
  record.Raw("Price", *LiteralValue(fields[1], "-100"));
  EXPECT_EQ(check(), 0);
  record.Text("Name", "A");
  EXPECT_EQ(check(), QUIRAM_MINVALERR);
}

}  // namespace
}  // namespace quiram
