// Packed decimals: parsing, rounding, the 4-decimal fixed-point limit,
// decoding of stored (and damaged) values, ordering; and the day numbers
// the date encodings rest on.

#include "storage/bcd.h"

#include <gtest/gtest.h>

#include <string>

#include "support/date_time.h"

namespace quiram {
namespace {

// Checks the packed decimal codec and the day arithmetic that dates rest on. TextToBcd parses text
// at a scale and rounds half away from zero, so 12.345 at scale 2 gives 12.35 and -12.345 gives
// -12.35. BcdToString prints exactly scale fraction digits and prints -0 as 0. ParseDecimal and
// DecimalToBcd enforce syntax and a 32-digit precision, BcdToDecimal copes with damaged stored
// bytes, and CompareDecimal orders by value.
TEST(BcdTest, TextRoundTripsThroughTheRecordForm) {
  struct {
    const char* text;
    uint8_t scale;
    const char* shown;
  } cases[] = {{"0.45", 2, "0.45"},    {"-123.4", 1, "-123.4"},  {"1.5", 2, "1.50"},
               {"12.345", 2, "12.35"}, {"-12.345", 2, "-12.35"}, {"0.00004", 4, "0.0000"},
               {"1e3", 0, "1000"},     {"-0", 0, "0"},           {"999.99995", 4, "1000.0000"},
               {"+.5", 1, "0.5"}};
  for (const auto& c : cases) {
    auto bcd = TextToBcd(c.text, c.scale);
    ASSERT_TRUE(bcd.has_value()) << c.text;
    EXPECT_EQ(BcdToString(bcd->data()), c.shown) << c.text;
  }
  EXPECT_DOUBLE_EQ(BcdToDouble(TextToBcd("-123.4", 1)->data()), -123.4);
}

TEST(BcdTest, LimitsAndRejectedTexts) {
  // At scale 4 the largest accepted magnitude is the signed 64-bit maximum divided by 10^4; one
  // unit more is rejected, and the negative side is bounded too.
  EXPECT_TRUE(TextToBcd("922337203685477.5807", 4).has_value());
  EXPECT_FALSE(TextToBcd("922337203685477.5808", 4).has_value());
  EXPECT_FALSE(TextToBcd("-922337203685477.5809", 4).has_value());
  for (const char* bad : {"", "-", ".", "1.2.3", "1e", "abc", "1 2", "0x10"}) {
    EXPECT_FALSE(ParseDecimal(bad).has_value()) << bad;
  }
  // Precision 32 leaves 32 - scale integer digits.
  auto wide = ParseDecimal("123456789012345678901234567890");  // 30 digits
  // 30 integer digits fit at scale 2 (32 - 2 = 30) but not at scale 3, which leaves 29; a scale of
  // 33 exceeds the precision itself.
  EXPECT_TRUE(DecimalToBcd(*wide, 2).has_value());
  EXPECT_FALSE(DecimalToBcd(*wide, 3).has_value());
  EXPECT_FALSE(DecimalToBcd(*wide, 33).has_value());
}

TEST(BcdTest, StoredValuesDecodeSafely) {
  TBcdBytes value{};
  value[0] = 200;  // more digits than 32 bytes of nibbles hold
  value[1] = 0x3F;
  for (size_t i = 2; i < value.size(); ++i) value[i] = 0x99;
  auto d = BcdToDecimal(value.data());
  ASSERT_TRUE(d.has_value());
  // The oversized digit count is clamped to the 64 nibbles the digit bytes hold, so decoding never
  // reads past the value.
  EXPECT_EQ(d->integer.size() + d->fraction.size(), 64u);
  value[5] = 0xA0;  // not a decimal digit
  EXPECT_FALSE(BcdToDecimal(value.data()).has_value());
  // When the nibbles do not decode, BcdToString falls back to printing 0 instead of failing.
  EXPECT_EQ(BcdToString(value.data()), "0");
}

TEST(BcdTest, OrderIsNumeric) {
  auto at = [](const char* text) { return *ParseDecimal(text); };
  EXPECT_LT(CompareDecimal(at("-2"), at("-1.5")), 0);
  EXPECT_LT(CompareDecimal(at("-0.1"), at("0")), 0);
  EXPECT_EQ(CompareDecimal(at("1.50"), at("1.5")), 0);
  EXPECT_GT(CompareDecimal(at("10"), at("9.99")), 0);
  EXPECT_EQ(CompareDecimal(at("-0"), at("0")), 0);
}

TEST(DayNumberTest, DatesAndDayNumbers) {
  EXPECT_EQ(DayNumberOf(1, 1, 1), 1);
  EXPECT_EQ(DayNumberOf(1899, 12, 30), 693594);
  EXPECT_EQ(DayNumberOf(2000, 1, 1), 693594 + 36526);
  EXPECT_EQ(DayNumberOf(9999, 12, 31), 3652059);
  for (int32_t day : {1, 59, 60, 365, 366, 693594, 730119, 730120, 3652059}) {
    int y, m, d;
    ASSERT_TRUE(DateOfDayNumber(day, y, m, d)) << day;
    EXPECT_EQ(DayNumberOf(y, m, d), day);
  }
  int y, m, d;
  EXPECT_FALSE(DateOfDayNumber(0, y, m, d));
  EXPECT_FALSE(DateOfDayNumber(3652060, y, m, d));
  EXPECT_FALSE(IsValidDate(1900, 2, 29));
  EXPECT_TRUE(IsValidDate(2000, 2, 29));
  // DateTimeOf counts days from 1899-12-30, day number 693594, plus the fraction of the day:
  // 2000-01-01 is 36526 days later and noon adds 0.5.
  EXPECT_EQ(DateTimeOf({2000, 1, 1, 12, 0, 0, 0}), 36526.5);
  // Before the origin the time of day extends away from zero: the day before plus a quarter day
  // gives -1.25, not -0.75.
  EXPECT_EQ(DateTimeOf({1899, 12, 29, 6, 0, 0, 0}), -1.25);
}

}  // namespace
}  // namespace quiram
