/*
 * Tests the conversion of field values between JSON and their stored byte forms. ValueFromJson
 * turns a JSON value into a TFieldInput (bytes plus null and rounded flags) for a field
 * descriptor, and ValueToJson turns stored bytes back into JSON. The cases cover round trips for
 * each field type, the exact stored encodings, decimals read from their written digits, and
 * refusals raised as TToolError. They also cover written forms of unusual stored values that read
 * back to the same bytes, and the strict signed date and time forms. Every descriptor comes from
 * Field, so each error message is expected to name "field 'f'".
 */
#include "tools/quiramtool/values.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/coding.h"
#include "tools/quiramtool/tool_error.h"

namespace quiram::tool {
namespace {

using nlohmann::json;

// Builds a descriptor with id 1 and name "f"; size and scale default to 0 for the fixed-size types
// that need neither.
TFieldDescriptor Field(uint8_t type, uint8_t sub = kSubTypeNone, uint16_t size = 0,
                       uint8_t scale = 0) {
  return MakeFieldDescriptor(1, "f", type, sub, size, scale);
}

// Converts `in` to bytes and back again; a null input returns JSON null at once, without calling
// ValueToJson.
json RoundTrip(const TFieldDescriptor& field, const json& in) {
  const TFieldInput input = ValueFromJson(field, in, 0);
  if (input.null) return nullptr;
  if (!field.IsBlob()) {
    // A converter that writes more or fewer bytes than the field's physical size fails here, even
    // when the text it reads back matches.
    EXPECT_EQ(input.bytes.size(), field.PhysicalSize());
  }
  return ValueToJson(field, input.bytes.data(), input.bytes.size(), 0);
}

// `out` may differ from `in`; for example, "13:45:07.5" reads back as "13:45:07.500".
struct RoundTripCase {
  const char* what;
  TFieldDescriptor field;
  json in;
  json out;
};

TEST(QuiramtoolValues, EveryTypeReadsBackAsWritten) {
  // Where `out` differs from `in`, the normalizing rules show. Blanks past the size are dropped, a
  // short time fraction is padded to milliseconds, and missing seconds become ":00". "T" in a
  // timestamp becomes a blank, 0 reads as false and 42.0 reads as 42. A decimal keeps the field's
  // scale (7 gives "7.00", and 1.005 at scale 2 gives "1.01"). Bytes are padded with zeros and
  // written as hex, and blob bytes are written as base64.
  const RoundTripCase cases[] = {
      {"varchar, windows-1252 letter", Field(kFieldTypeString, 0, 10), "h\u00e9llo", "h\u00e9llo"},
      {"char keeps blanks", Field(kFieldTypeString, kSubTypeFixedChar, 5), "ab ", "ab "},
      {"char drops blanks past its size", Field(kFieldTypeString, kSubTypeFixedChar, 3), "abc   ",
       "abc"},
      {"varchar drops blanks past its size", Field(kFieldTypeString, 0, 3), "abc  ", "abc"},
      {"widechar drops blanks past its bytes", Field(kFieldTypeString, kSubTypeWideString, 1),
       "\u00e9 ", "\u00e9"},
      {"widechar keeps UTF-8", Field(kFieldTypeString, kSubTypeWideString, 3), "\u65e5\u672c",
       "\u65e5\u672c"},
      {"guid", Field(kFieldTypeString, kSubTypeGuid, 38), "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}",
       "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}"},
      {"date", Field(kFieldTypeDate), "2024-02-29", "2024-02-29"},
      {"first date", Field(kFieldTypeDate), "0001-01-01", "0001-01-01"},
      {"time with ms", Field(kFieldTypeTime), "13:45:07.250", "13:45:07.250"},
      {"time, short fraction", Field(kFieldTypeTime), "13:45:07.5", "13:45:07.500"},
      {"time without seconds", Field(kFieldTypeTime), "08:30", "08:30:00"},
      {"timestamp", Field(kFieldTypeTimestamp), "1999-12-31 23:59:59.999",
       "1999-12-31 23:59:59.999"},
      {"timestamp with T", Field(kFieldTypeTimestamp), "2000-01-01T00:00:00",
       "2000-01-01 00:00:00"},
      {"boolean", Field(kFieldTypeBoolean), true, true},
      {"boolean from 0", Field(kFieldTypeBoolean), 0, false},
      {"smallint low", Field(kFieldTypeSmallInt), -32768, -32768},
      {"integer high", Field(kFieldTypeInteger), 2147483647, 2147483647},
      {"integral float into integer", Field(kFieldTypeInteger), 42.0, 42},
      {"word high", Field(kFieldTypeWord), 65535, 65535},
      {"largeint low as string", Field(kFieldTypeLargeInt), "-9223372036854775808", INT64_MIN},
      {"largeint high", Field(kFieldTypeLargeInt), INT64_MAX, INT64_MAX},
      {"float", Field(kFieldTypeFloat), 0.1, 0.1},
      {"money", Field(kFieldTypeFloat, kSubTypeMoney), -12.5, -12.5},
      {"float infinity", Field(kFieldTypeFloat), "-Infinity", "-Infinity"},
      {"decimal string", Field(kFieldTypeBCD, 0, 0, 2), "-123.45", "-123.45"},
      {"decimal number rounds half away", Field(kFieldTypeBCD, 0, 0, 2), 1.005, "1.01"},
      {"decimal integer keeps scale", Field(kFieldTypeBCD, 0, 0, 2), 7, "7.00"},
      {"bytes padded to size",
       Field(kFieldTypeBytes, 0, 4),
       {{"hex", "01FF"}},
       {{"hex", "01ff0000"}}},
      {"bytes from base64",
       Field(kFieldTypeBytes, 0, 3),
       {{"base64", "AQID"}},
       {{"hex", "010203"}}},
      {"memo text", Field(kFieldTypeBlob, kSubTypeMemo), "line 1\nline 2", "line 1\nline 2"},
      {"blob", Field(kFieldTypeBlob), {{"hex", "00ff10"}}, {{"base64", "AP8Q"}}},
      {"graphic",
       Field(kFieldTypeBlob, kSubTypeGraphic),
       {{"base64", "AP8Q"}},
       {{"base64", "AP8Q"}}},
      {"null", Field(kFieldTypeInteger), nullptr, nullptr},
  };
  for (const RoundTripCase& c : cases) {
    // Names the failing case in the test output, because the loop itself gives no clue which entry
    // failed.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RoundTrip(c.field, c.in), c.out);
  }
}

TEST(QuiramtoolValues, StoredEncodingsAreTheRecordForms) {
  // The day number of 1899-12-30 and the timestamp of the first second.
  TFieldInput date = ValueFromJson(Field(kFieldTypeDate), "1899-12-30", 0);
  // Day numbers count 0001-01-01 as day 1, as ParseDate("+000001-01-01") shows below.
  EXPECT_EQ(DecodeInt32LE(date.bytes.data()), 693594);
  TFieldInput ts = ValueFromJson(Field(kFieldTypeTimestamp), "0001-01-01 00:00:01", 0);
  // Timestamps are milliseconds from the start of day 0: day 1 begins at 1 × 86400000, and one
  // second more gives 86401000.
  EXPECT_EQ(DecodeDoubleLE(ts.bytes.data()), 86401000.0);
  // Strings are zero-terminated single-byte text of the code page.
  TFieldInput text = ValueFromJson(Field(kFieldTypeString, 0, 4), "\u00e9t\u00e9", 0);
  // Field size 4 gives 5 bytes: each "é" becomes the single byte 0xE9, and zeros fill the rest.
  EXPECT_EQ(text.bytes, (std::vector<uint8_t>{0xE9, 't', 0xE9, 0, 0}));
}

// A decimal given as a JSON number is read from its written digits: the
// same bytes as the same digits given as a string, rounded by the same rule
// (half away from zero), never through the nearest double.
TEST(QuiramtoolValues, ADecimalNumberStoresTheDigitsAsWritten) {
  // Each case is the JSON text, the field's scale, whether storing it should report rounding, and
  // the form written back.
  const struct {
    const char* text;
    uint8_t scale;
    bool rounded;
    const char* stored;
  } cases[] = {
      {"-94018297639582.38", 2, false, "-94018297639582.38"},  // the double is ...582.375
      {"13722279793042.312", 3, false, "13722279793042.312"},  // the double is ...042.3125
      {"0.1", 1, false, "0.1"},
      {"1.2300", 2, false, "1.23"},  // zeros past the scale lose nothing
      {"1.235", 2, true, "1.24"},
      {"-1.235", 2, true, "-1.24"},
      {"1.2349999", 2, true, "1.23"},
      {"-0.001", 2, true, "0.00"},
      {"12345678901234567890123.5", 1, false, "12345678901234567890123.5"},
      {"2.5e-3", 3, true, "0.003"},
      {"1.5E2", 0, false, "150"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const TFieldDescriptor field = Field(kFieldTypeBCD, 0, 0, c.scale);
    const std::string text = c.text;
    // Every text has a fraction or an exponent, so nlohmann parses it as a float; the assertion
    // keeps an integer case from slipping into this loop.
    const json number = json::parse(text);
    ASSERT_TRUE(number.is_number_float());
    // The fourth argument hands over the original text, so the digits are taken from it rather
    // than from the parsed double.
    const TFieldInput from_number = ValueFromJson(field, number, 0, &text);
    const TFieldInput from_string = ValueFromJson(field, text, 0);
    // The number and the string must agree byte for byte and in the rounded flag. For example,
    // "1.2300" at scale 2 drops only zeros, so it is not rounded, while "-0.001" rounds to "0.00"
    // with no sign.
    EXPECT_EQ(from_number.bytes, from_string.bytes);
    EXPECT_EQ(from_number.rounded, c.rounded);
    EXPECT_EQ(from_string.rounded, c.rounded);
    EXPECT_EQ(ValueToJson(field, from_number.bytes.data(), from_number.bytes.size(), 0), c.stored);
  }
  // An integer is exact in JSON, and a float field keeps the nearest double.
  EXPECT_FALSE(ValueFromJson(Field(kFieldTypeBCD, 0, 0, 2), 5, 0).rounded);
  const std::string text = "0.1";
  // A float field ignores the text and stores the parsed double itself.
  const TFieldInput f = ValueFromJson(Field(kFieldTypeFloat), json(0.1), 0, &text);
  EXPECT_EQ(DecodeDoubleLE(f.bytes.data()), 0.1);
}

struct RefusalCase {
  const char* what;
  TFieldDescriptor field;
  json in;
};

// Each value must be refused outright rather than truncated, clamped or converted to fit.
TEST(QuiramtoolValues, ValuesThatDoNotFitAreRefusedNotBent) {
  const RefusalCase cases[] = {
      {"text longer than the field", Field(kFieldTypeString, 0, 3), "abcd"},
      {"letter after blanks past the size", Field(kFieldTypeString, kSubTypeFixedChar, 3),
       "abc  d"},
      {"character outside the code page", Field(kFieldTypeString, 0, 10), "\u65e5"},
      {"zero character", Field(kFieldTypeString, 0, 10), std::string("a\0b", 3)},
      {"number for a string", Field(kFieldTypeString, 0, 10), 5},
      {"wide text beyond its bytes", Field(kFieldTypeString, kSubTypeWideString, 2),
       "\u65e5\u672c"},
      {"smallint overflow", Field(kFieldTypeSmallInt), 32768},
      {"fraction for an integer", Field(kFieldTypeInteger), 1.5},
      {"negative word", Field(kFieldTypeWord), -1},
      {"integer as string", Field(kFieldTypeInteger), "12"},
      {"largeint garbage", Field(kFieldTypeLargeInt), "12x"},
      {"largeint overflow", Field(kFieldTypeLargeInt), "9223372036854775808"},
      {"boolean word", Field(kFieldTypeBoolean), "yes"},
      {"boolean 2", Field(kFieldTypeBoolean), 2},
      {"no such day", Field(kFieldTypeDate), "2023-02-29"},
      {"unpadded date", Field(kFieldTypeDate), "2023-2-3"},
      {"trailing blank", Field(kFieldTypeDate), "2023-02-03 "},
      {"hour 24", Field(kFieldTypeTime), "24:00:00"},
      {"four fraction digits", Field(kFieldTypeTime), "12:00:00.1234"},
      {"date for a timestamp", Field(kFieldTypeTimestamp), "2023-01-01"},
      {"float as text", Field(kFieldTypeFloat), "1.5"},
      {"decimal overflow", Field(kFieldTypeBCD, 0, 0, 2), "1e40"},
      {"decimal garbage", Field(kFieldTypeBCD, 0, 0, 2), "abc"},
      {"bytes longer than the field", Field(kFieldTypeBytes, 0, 2), {{"hex", "010203"}}},
      {"bad hex", Field(kFieldTypeBytes, 0, 2), {{"hex", "0g"}}},
      {"odd hex", Field(kFieldTypeBytes, 0, 2), {{"hex", "012"}}},
      {"bad base64", Field(kFieldTypeBytes, 0, 2), {{"base64", "!!"}}},
      {"two encodings", Field(kFieldTypeBytes, 0, 2), {{"hex", "00"}, {"base64", "AA=="}}},
      {"plain text for a blob", Field(kFieldTypeBlob), "abc"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      // Any exception other than TToolError escapes the catch and fails the test as well.
      ValueFromJson(c.field, c.in, 0);
      ADD_FAILURE() << "accepted";
    } catch (const TToolError& e) {
      // The message must name the field, so a user loading many fields can tell which one was
      // refused.
      EXPECT_NE(std::string(e.what()).find("field 'f'"), std::string::npos) << e.what();
    }
  }
}

TEST(QuiramtoolValues, AnImpossibleDateSaysWhy) {
  // A malformed shape gets the generic "expected a date" message, while a well-formed date out of
  // range names the part that is wrong: day, month or year.
  const std::pair<json, std::string> cases[] = {
      {"2021-02-30", "field 'f': 2021-02-30: no such day"},
      {"2021-13-01", "field 'f': 2021-13-01: no such month"},
      {"0000-01-01", "field 'f': 0000-01-01: no such year"},
      {"21-02-03", "field 'f': expected a date \"YYYY-MM-DD\""},
  };
  for (const auto& [text, message] : cases) {
    try {
      ValueFromJson(Field(kFieldTypeDate), text, 0);
      ADD_FAILURE() << text << " accepted";
    } catch (const TToolError& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
  try {
    // The date part of a timestamp is checked by the same rule, and the message quotes only that
    // part.
    ValueFromJson(Field(kFieldTypeTimestamp), "2023-02-29 10:00:00", 0);
    ADD_FAILURE() << "accepted";
  } catch (const TToolError& e) {
    EXPECT_EQ(std::string(e.what()), "field 'f': 2023-02-29: no such day");
  }
}

// Stored values that no ordinary text names (a damaged or foreign record):
// each is written in a form that reads back to the very same bytes.
TEST(QuiramtoolValues, EveryStoredValueIsWrittenInAFormThatGoesBackIn) {
  // These helpers encode a value little-endian into 4 or 8 bytes, the width of a stored date or
  // time and of a stored timestamp.
  const auto i32 = [](int32_t v) {
    std::vector<uint8_t> b(4);
    EncodeInt32LE(b.data(), v);
    return b;
  };
  const auto f64 = [](double v) {
    std::vector<uint8_t> b(8);
    EncodeDoubleLE(b.data(), v);
    return b;
  };
  std::vector<uint8_t> bad_bcd(kBcdSize, 0);
  bad_bcd[0] = 32, bad_bcd[1] = 2, bad_bcd[2] = 0xAB;  // a nibble above 9
  std::vector<uint8_t> fine_bcd(kBcdSize, 0);
  fine_bcd[0] = 32, fine_bcd[1] = 4, fine_bcd[17] = 0x15;  // 0.0015 at scale 4
  // The byte 0xC3 must be followed by a continuation byte in UTF-8, so 'x' makes this text
  // invalid; it is written as hex with the trailing zeros left off.
  std::vector<uint8_t> not_utf8(11, 0);
  not_utf8[0] = 0xC3, not_utf8[1] = 'x';
  const struct {
    const char* what;
    TFieldDescriptor field;
    std::vector<uint8_t> bytes;
    json written;
  } cases[] = {
      {"day 0", Field(kFieldTypeDate), i32(0), "+000000-12-31"},
      {"a day before year 0", Field(kFieldTypeDate), i32(-366), "-000001-12-31"},
      {"the last day", Field(kFieldTypeDate), i32(INT32_MAX), "+5879611-07-11"},
      {"the first day", Field(kFieldTypeDate), i32(INT32_MIN), "-5879610-06-22"},
      {"year 10000", Field(kFieldTypeDate), i32(3652060), "+010000-01-01"},
      {"before midnight", Field(kFieldTypeTime), i32(-5), "-00:00:00.005"},
      {"the next midnight", Field(kFieldTypeTime), i32(86400000), "+24:00:00"},
      {"the longest time", Field(kFieldTypeTime), i32(INT32_MIN), "-596:31:23.648"},
      {"moment of day 0", Field(kFieldTypeTimestamp), f64(1000), "+000000-12-31 00:00:01"},
      {"moment before day 0", Field(kFieldTypeTimestamp), f64(-1), "+000000-12-30 23:59:59.999"},
      {"beyond every date", Field(kFieldTypeTimestamp), f64(6.311787015776441e+247),
       6.311787015776441e+247},
      {"part of a millisecond", Field(kFieldTypeTimestamp), f64(63745056000000.5),
       63745056000000.5},
      {"minus zero", Field(kFieldTypeTimestamp), f64(-0.0), -0.0},
      {"not a number", Field(kFieldTypeTimestamp), f64(std::nan("")), "NaN"},
      {"infinite", Field(kFieldTypeTimestamp), f64(-HUGE_VAL), "-Infinity"},
      {"a nibble above 9", Field(kFieldTypeBCD, 0, 0, 2), bad_bcd,
       json{{"hex", EncodeHex(bad_bcd.data(), kBcdSize)}}},
      {"digits past the scale", Field(kFieldTypeBCD, 0, 0, 2), fine_bcd,
       json{{"hex", EncodeHex(fine_bcd.data(), kBcdSize)}}},
      {"a wide text that is not UTF-8", Field(kFieldTypeString, kSubTypeWideString, 5), not_utf8,
       json{{"hex", "c378"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const json written = ValueToJson(c.field, c.bytes.data(), c.bytes.size(), 0);
    // Comparing the dumped text tells -0.0 from 0.0, which JSON equality treats as equal.
    EXPECT_EQ(written.dump(), c.written.dump());
    const TFieldInput back = ValueFromJson(c.field, written, 0);
    ASSERT_FALSE(back.null);
    std::vector<uint8_t> expected = c.bytes;
    // The converter always produces the field's full physical size, so a shorter input vector is
    // compared with zero bytes after it.
    expected.resize(c.field.PhysicalSize(), 0);
    EXPECT_EQ(back.bytes, expected);
  }
}

// A value is written as storing it again would leave it.
TEST(QuiramtoolValues, StoredValuesAreWrittenAsTheStoringRulesLeaveThem) {
  // The string is padded with zero bytes to `size`; field size 5 uses 6 bytes, as in the stored
  // encodings above.
  const auto text = [](std::string s, size_t size) {
    s.resize(size, '\0');
    return std::vector<uint8_t>(s.begin(), s.end());
  };
  std::vector<uint8_t> bcd(kBcdSize, 0);
  bcd[0] = 20, bcd[1] = 1, bcd[11] = 0x15;  // 1.5 at scale 1, precision 20
  const struct {
    const char* what;
    TFieldDescriptor field;
    std::vector<uint8_t> bytes;
    json written;
  } cases[] = {
      {"a varchar without its trailing blanks", Field(kFieldTypeString, 0, 5), text("ab  ", 6),
       "ab"},
      {"a char keeps them", Field(kFieldTypeString, kSubTypeFixedChar, 5), text("ab  ", 6), "ab  "},
      {"no zero byte: cut at the size", Field(kFieldTypeString, 0, 3), text("abcd", 4), "abc"},
      {"empty: null", Field(kFieldTypeString, 0, 3), text("", 4), nullptr},
      {"only blanks: null", Field(kFieldTypeString, 0, 3), text("  ", 4), nullptr},
      {"a decimal at the field's scale", Field(kFieldTypeBCD, 0, 0, 2), bcd, "1.50"},
      {"a boolean 5 is true", Field(kFieldTypeBoolean), {5, 0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ValueToJson(c.field, c.bytes.data(), c.bytes.size(), 0), c.written);
  }
}

// The signed forms are the only other forms a date or time takes.
TEST(QuiramtoolValues, SignedDateAndTimeFormsAreStrict) {
  int32_t day = 0, ms = 0;
  // These forms are refused: a signed year without exactly six digits, the year -0, a day that
  // does not exist, a missing month and day, and an unsigned year beyond four digits or equal to
  // 0.
  for (const char* bad : {"+10000-01-01", "-000000-01-01", "+000001-02-30", "+0000001",
                          "+9999999999-01-01", "10000-01-01", "0000-12-31"})
    EXPECT_FALSE(ParseDate(bad, day)) << bad;
  EXPECT_TRUE(ParseDate("+000001-01-01", day));
  EXPECT_EQ(day, 1);
  // "+596:31:23.648" is refused because 596·3600000 + 31·60000 + 23648 = 2147483648, one past
  // INT32_MAX. The signed form also needs a two-digit hour and three fraction digits, and the
  // plain form stops before 24:00:00.
  for (const char* bad : {"+1:00:00", "+24:60:00", "-00:00:00.5", "+596:31:23.648", "24:00:00"})
    EXPECT_FALSE(ParseTime(bad, ms)) << bad;
  // The negative limit fits, since INT32_MIN is -2147483648.
  EXPECT_TRUE(ParseTime("-596:31:23.648", ms));
  EXPECT_EQ(ms, INT32_MIN);
  const TFieldDescriptor date = Field(kFieldTypeDate);
  EXPECT_THROW(ValueFromJson(date, 0, 0), TToolError);  // a number is no date
}

TEST(QuiramtoolValues, Hex) {
  std::vector<uint8_t> out;
  // Decoding accepts either letter case, and encoding writes lowercase.
  ASSERT_TRUE(DecodeHex("00Ff", out));
  EXPECT_EQ(EncodeHex(out.data(), out.size()), "00ff");
  // An odd number of digits and a non-hex character are both refused.
  EXPECT_FALSE(DecodeHex("0", out));
  EXPECT_FALSE(DecodeHex("0g", out));
}

}  // namespace
}  // namespace quiram::tool
