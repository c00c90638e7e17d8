// Value texts of versions before 3.00, written in the table locale's
// formats, and their canonical forms.
#include "maintenance/value_text_conversion.h"

#include <gtest/gtest.h>

#include "storage/data_file_format.h"

namespace quiram {
namespace {

// A day-month-year locale with "," as the decimal separator and a 12-hour
// clock with its own day-half texts.
TFormatSettings European() {
  // Only these fields change from the ANSI settings; the cases depend on ',' being the decimal
  // point and on the day, month, year order, so "31.12.1999" gives 1999-12-31.
  TFormatSettings f = AnsiFormatSettings();
  f.DecimalSeparator = ',';
  f.ThousandSeparator = '.';
  f.DateSeparator = '.';
  f.ShortDateFormat = "dd.MM.yyyy";
  f.TimeSeparator = ':';
  // These replace the day-half texts, so "8:30 nachm." in the cases gives 20:30.
  f.TimeAMString = "vorm.";
  f.TimePMString = "nachm.";
  return f;
}

// Keeps the ANSI decimal point and day-half texts, which the cases rely on: "0.1" stays "0.1" and
// "8:30 PM" gives 20:30, while the month comes first, as in "12/31/1999".
TFormatSettings American() {
  TFormatSettings f = AnsiFormatSettings();
  f.DateSeparator = '/';
  f.ShortDateFormat = "M/d/yyyy";
  return f;
}

// type is a kFieldType constant, old_text the pre-3.00 text, canonical the exact text expected
// back, and european picks European() over American().
struct TextCase {
  uint8_t type;
  const char* old_text;
  const char* canonical;
  bool european;
};

class OldValueTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(OldValueTextTest, TakesItsCanonicalForm) {
  const TextCase& c = GetParam();
  EXPECT_EQ(ConvertOldValueText(c.type, c.old_text, c.european ? European() : American()),
            c.canonical);
}

// The cases fix the rules: DATE, TIME and NOW become CURRENT_ keywords in any case; a date or time
// that does not parse, as "2/30/2001" or "25:00", comes back unchanged; zero seconds are dropped
// and a fraction gets three digits; a float keeps 15 significant digits; BCD rounds to four
// decimals ("12,34567" gives "12.3457"); string and integer texts stay as they are.
INSTANTIATE_TEST_SUITE_P(
    Cases, OldValueTextTest,
    ::testing::Values(
        TextCase{kFieldTypeDate, "DATE", "CURRENT_DATE", false},
        TextCase{kFieldTypeDate, "date", "CURRENT_DATE", true},
        TextCase{kFieldTypeDate, "12/31/1999", "1999-12-31", false},
        TextCase{kFieldTypeDate, "31.12.1999", "1999-12-31", true},
        TextCase{kFieldTypeDate, "1.2.2003", "2003-02-01", true},
        TextCase{kFieldTypeDate, "not a date", "not a date", false},
        TextCase{kFieldTypeDate, "2/30/2001", "2/30/2001", false},
        TextCase{kFieldTypeTime, "TIME", "CURRENT_TIME", false},
        TextCase{kFieldTypeTime, "8:30:15 AM", "08:30:15", false},
        TextCase{kFieldTypeTime, "8:30:00 AM", "08:30", false},
        TextCase{kFieldTypeTime, "8:30 PM", "20:30", false},
        TextCase{kFieldTypeTime, "12:05 AM", "00:05", false},
        TextCase{kFieldTypeTime, "08:30:15", "08:30:15", true},
        TextCase{kFieldTypeTime, "8:30 nachm.", "20:30", true},
        TextCase{kFieldTypeTime, "23:59:59,5", "23:59:59.500", true},
        TextCase{kFieldTypeTime, "25:00", "25:00", true},
        TextCase{kFieldTypeTimestamp, "NOW", "CURRENT_TIMESTAMP", false},
        TextCase{kFieldTypeTimestamp, "DATE", "CURRENT_DATE", false},
        TextCase{kFieldTypeTimestamp, "TIME", "CURRENT_TIME", false},
        TextCase{kFieldTypeTimestamp, "12/31/1999 11:59:58 PM", "1999-12-31 23:59:58", false},
        TextCase{kFieldTypeTimestamp, "31.12.1999 07:00", "1999-12-31 07:00", true},
        TextCase{kFieldTypeTimestamp, "31.12.1999", "1999-12-31", true},
        TextCase{kFieldTypeTimestamp, "07:00:01", "07:00:01", true},
        TextCase{kFieldTypeFloat, "1,50", "1.5", true},
        TextCase{kFieldTypeFloat, "-0,000012", "-0.000012", true},
        TextCase{kFieldTypeFloat, "123456789012345678", "1.23456789012346E+17", false},
        TextCase{kFieldTypeFloat, "0.1", "0.1", false},
        TextCase{kFieldTypeBCD, "12,34567", "12.3457", true},
        TextCase{kFieldTypeBCD, "-7,50", "-7.5", true},
        TextCase{kFieldTypeBCD, "100", "100", false},
        TextCase{kFieldTypeString, "DATE", "DATE", false},
        TextCase{kFieldTypeInteger, "1,5", "1,5", true}));

// Unlike a date, a number that does not parse throws instead of passing through; "1.5" fails under
// European() because its decimal point is ','.
TEST(OldValueTextTest, ANumberThatDoesNotParseIsAConversionError) {
  EXPECT_THROW(ConvertOldValueText(kFieldTypeFloat, "1.5", European()), EConvertError);
  EXPECT_THROW(ConvertOldValueText(kFieldTypeBCD, "abc", American()), EConvertError);
  try {
    ConvertOldValueText(kFieldTypeFloat, "x1", American());
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'x1' is not a valid floating point value");
  }
}

// "M" is the month unpadded, "dd" and "MM" padded, "AMPM" makes the hour 12-hour with the
// settings' day-half text, and "mm" after "yyyy-" is the month, so "yyyy-mm-dd" gives
// "2024-03-07".
TEST(FormatDateTimeTextTest, WritesTheSettingsFormats) {
  const TLocalDateTime t{2024, 3, 7, 15, 4, 5, 0};
  EXPECT_EQ(FormatDateTimeText("M/d/yyyy", t, American()), "3/7/2024");
  EXPECT_EQ(FormatDateTimeText("dd.MM.yyyy", t, European()), "07.03.2024");
  EXPECT_EQ(FormatDateTimeText("h:mm:ss AMPM", t, American()), "3:04:05 PM");
  EXPECT_EQ(FormatDateTimeText("hh:mm:ss", t, AnsiFormatSettings()), "15:04:05");
  EXPECT_EQ(FormatDateTimeText("yyyy-mm-dd", t, AnsiFormatSettings()), "2024-03-07");
}

}  // namespace
}  // namespace quiram
