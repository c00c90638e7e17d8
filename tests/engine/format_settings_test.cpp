/*
 * Tests how the engine builds and switches number, currency, date and time formats.
 * LocaleFormatSettings fills a TFormatSettings record for a numeric locale id. Id 0 gives a fixed
 * record, an unknown id gives fallback values, and known ids give values specific to that locale.
 * ApplyFormatSettings sets the engine's current record, which CurrentFormatSettings and
 * SaveFormatSettings read back. TLocaleFormatScope applies a locale for one block while holding
 * the engine's main lock, and restores the earlier record and releases the lock whether the block
 * ends normally or by an exception.
 */
#include "engine/format_settings.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/data_engine.h"

namespace quiram {
namespace {

// English names that locale 0, the fallback case and Japanese are compared against.
const std::array<std::string, 12> kEnglishMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
const std::array<std::string, 7> kEnglishDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                 "Thursday", "Friday", "Saturday"};

// Locale 0 overwrites every field, including a CurrencyString preset to "junk". Its dates use
// "yyyy-mm-dd" with '-' and its currency string is empty.
TEST(FormatSettings, LocaleZeroIsFixed) {
  TDataEngine engine;
  TFormatSettings f;
  f.CurrencyString = "junk";
  engine.LocaleFormatSettings(0, f);
  EXPECT_EQ(f.CurrencyString, "");
  EXPECT_EQ(f.CurrencyFormat, 0);
  EXPECT_EQ(f.NegCurrFormat, 0);
  EXPECT_EQ(f.ThousandSeparator, ',');
  EXPECT_EQ(f.DecimalSeparator, '.');
  EXPECT_EQ(f.CurrencyDecimals, 2);
  EXPECT_EQ(f.DateSeparator, '-');
  EXPECT_EQ(f.ShortDateFormat, "yyyy-mm-dd");
  EXPECT_EQ(f.LongDateFormat, "dddd, mmmm dd, yyyy");
  EXPECT_EQ(f.TimeSeparator, ':');
  EXPECT_EQ(f.TimeAMString, "AM");
  EXPECT_EQ(f.TimePMString, "PM");
  EXPECT_EQ(f.ShortTimeFormat, "hh:mm");
  EXPECT_EQ(f.LongTimeFormat, "hh:mm:ss");
  EXPECT_EQ(f.LongMonthNames, kEnglishMonths);
  EXPECT_EQ(f.ShortMonthNames[0], "Jan");
  EXPECT_EQ(f.ShortMonthNames[11], "Dec");
  EXPECT_EQ(f.LongDayNames, kEnglishDays);
  EXPECT_EQ(f.ShortDayNames[0], "Sun");
  EXPECT_EQ(f.ShortDayNames[6], "Sat");
  // A new engine starts with this record.
  EXPECT_EQ(engine.CurrentFormatSettings(), f);
}

// An id that matches no locale takes the fallback for each field. These differ from locale 0 in
// currency string, date separator and date patterns.
TEST(FormatSettings, UnknownLocaleTakesEveryFallback) {
  TDataEngine engine;
  TFormatSettings f;
  engine.LocaleFormatSettings(0x12345, f);
  EXPECT_EQ(f.CurrencyString, "$");
  EXPECT_EQ(f.CurrencyFormat, 0);
  EXPECT_EQ(f.NegCurrFormat, 0);
  EXPECT_EQ(f.ThousandSeparator, ',');
  EXPECT_EQ(f.DecimalSeparator, '.');
  EXPECT_EQ(f.CurrencyDecimals, 2);
  EXPECT_EQ(f.DateSeparator, '/');
  EXPECT_EQ(f.ShortDateFormat, "M/d/yyyy");
  EXPECT_EQ(f.LongDateFormat, "dddd, MMMM dd, yyyy");
  EXPECT_EQ(f.TimeSeparator, ':');
  EXPECT_EQ(f.TimeAMString, "AM");
  EXPECT_EQ(f.TimePMString, "PM");
  EXPECT_EQ(f.LongMonthNames, kEnglishMonths);
  EXPECT_EQ(f.LongDayNames, kEnglishDays);
}

// Each row lists the expected separators, patterns, currency string, currency format codes and the
// names of March and Sunday.
TEST(FormatSettings, LocalesFromIcu) {
  struct Case {
    uint32_t lcid;
    char decimal, thousands, date_separator, time_separator;
    const char *short_date, *long_date, *short_time, *long_time, *currency;
    uint8_t currency_format, neg_currency_format;
    const char *march, *sunday;
  } cases[] = {
      {0x0409, '.', ',', '/', ':', "M/d/yyyy", "dddd, MMMM d, yyyy", "h:mm AMPM", "h:mm:ss AMPM",
       "$", 0, 1, "March", "Sunday"},
      {0x0407, ',', '.', '.', ':', "dd.MM.yyyy", "dddd, d. MMMM yyyy", "hh:mm", "hh:mm:ss", "\x80",
       3, 8, "M\xE4rz", "Sonntag"},
      {0x0413, ',', '.', '-', ':', "dd-MM-yyyy", "dddd d MMMM yyyy", "hh:mm", "hh:mm:ss", "\x80", 2,
       12, "maart", "zondag"},
      {0x040B, ',', '\xA0', '.', '.', "d.M.yyyy", "dddd d. MMMM yyyy", "h:mm", "h:mm:ss", "\x80", 3,
       8, "maaliskuu", "sunnuntai"},
      // Russian names in windows-1251; the long date keeps its quoted literal.
      {0x0419, ',', '\xA0', '.', ':', "dd.MM.yyyy", "dddd, d MMMM yyyy\xA0'\xE3'.", "hh:mm",
       "hh:mm:ss", "RUB", 3, 8, "\xEC\xE0\xF0\xF2", "\xE2\xEE\xF1\xEA\xF0\xE5\xF1\xE5\xED\xFC\xE5"},
      // Direction marks of the Arabic patterns are dropped.
      {0x0401, '.', ',', '/', ':', "d/M/yyyy", "dddd\xA1 d MMMM yyyy", "h:mm AMPM", "h:mm:ss AMPM",
       nullptr, 3, 8, nullptr, nullptr},
  };
  TDataEngine engine;
  for (const Case& c : cases) {
    // The locale id is traced in hex, as written in the rows.
    SCOPED_TRACE(testing::Message() << std::hex << c.lcid);
    TFormatSettings f;
    engine.LocaleFormatSettings(c.lcid, f);
    EXPECT_EQ(f.DecimalSeparator, c.decimal);
    EXPECT_EQ(f.ThousandSeparator, c.thousands);
    EXPECT_EQ(f.DateSeparator, c.date_separator);
    EXPECT_EQ(f.TimeSeparator, c.time_separator);
    EXPECT_EQ(f.ShortDateFormat, c.short_date);
    EXPECT_EQ(f.LongDateFormat, c.long_date);
    EXPECT_EQ(f.ShortTimeFormat, c.short_time);
    EXPECT_EQ(f.LongTimeFormat, c.long_time);
    // A null currency or name in a row skips that check; the Arabic row uses this.
    if (c.currency) {
      EXPECT_EQ(f.CurrencyString, c.currency);
    }
    EXPECT_EQ(f.CurrencyFormat, c.currency_format);
    EXPECT_EQ(f.NegCurrFormat, c.neg_currency_format);
    // Every row expects 2 currency decimals. Id 0x0411 is checked separately below because it has
    // 0.
    EXPECT_EQ(f.CurrencyDecimals, 2);
    if (c.march) {
      EXPECT_EQ(f.LongMonthNames[2], c.march);
      EXPECT_EQ(f.LongDayNames[0], c.sunday);
    }
  }
  TFormatSettings yen;
  engine.LocaleFormatSettings(0x0411, yen);
  EXPECT_EQ(yen.CurrencyDecimals, 0);
  EXPECT_EQ(yen.ShortDateFormat, "yyyy/MM/dd");
  // Japanese names do not fit the locale's code page: the English ones stay.
  EXPECT_EQ(yen.LongMonthNames, kEnglishMonths);
}

// Applying a record makes Current and Save return it. Applying AnsiFormatSettings brings back '.'
// as the decimal separator.
TEST(FormatSettings, ApplyAndSave) {
  TDataEngine engine;
  TFormatSettings german;
  engine.LocaleFormatSettings(0x0407, german);
  engine.ApplyFormatSettings(german);
  EXPECT_EQ(engine.CurrentFormatSettings(), german);
  TFormatSettings saved;
  engine.SaveFormatSettings(saved);
  EXPECT_EQ(saved, german);
  engine.ApplyFormatSettings(AnsiFormatSettings());
  EXPECT_EQ(engine.CurrentFormatSettings().DecimalSeparator, '.');
}

// While the scope lives, 0x0407 is applied and MainLock is held, so try_lock fails on this thread.
TEST(FormatSettings, ScopeRestoresAndUnlocksOnEveryPath) {
  TDataEngine engine;
  const TFormatSettings before = engine.CurrentFormatSettings();
  {
    TLocaleFormatScope scope(engine, 0x0407);
    EXPECT_EQ(engine.CurrentFormatSettings().DecimalSeparator, ',');
    EXPECT_FALSE(engine.MainLock().try_lock());
  }
  EXPECT_EQ(engine.CurrentFormatSettings(), before);
  // A successful try_lock is undone at once so later steps can take the lock.
  ASSERT_TRUE(engine.MainLock().try_lock());
  engine.MainLock().unlock();

  EXPECT_THROW(
      {
        TLocaleFormatScope scope(engine, 0x0407);
        throw std::runtime_error("work failed");
      },
      std::runtime_error);
  EXPECT_EQ(engine.CurrentFormatSettings(), before);
  ASSERT_TRUE(engine.MainLock().try_lock());
  engine.MainLock().unlock();
}

}  // namespace
}  // namespace quiram
