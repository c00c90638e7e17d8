// TFormatSettings: the number, currency, date and time formats and the month
// and day names the engine uses when it converts values to and from text.
// The engine keeps one engine-wide record (never the C library's locale);
// code that switches it holds the engine's main lock, most simply through a
// TLocaleFormatScope.
//
// Texts are single-byte text in the code page of the locale the record was
// made for. Date and time formats use the engine's format-string syntax:
// d/dd day, ddd/dddd day name, M/MM month, MMM/MMMM month name, yy/yyyy
// year, h/hh hour, mm minutes, ss seconds, AMPM the day-half text, and
// literals in single quotes; letters compare without regard to case.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace quiram {

class TDataEngine;

struct TFormatSettings {
  std::string CurrencyString;
  uint8_t CurrencyFormat = 0;  // 0 "$1", 1 "1$", 2 "$ 1", 3 "1 $"
  uint8_t NegCurrFormat = 0;   // 0 "($1)" ... 15 "(1 $)"
  char ThousandSeparator = ',';
  char DecimalSeparator = '.';
  uint8_t CurrencyDecimals = 2;
  char DateSeparator = '-';
  std::string ShortDateFormat;
  std::string LongDateFormat;
  char TimeSeparator = ':';
  std::string TimeAMString;
  std::string TimePMString;
  std::string ShortTimeFormat;
  std::string LongTimeFormat;
  std::array<std::string, 12> ShortMonthNames;
  std::array<std::string, 12> LongMonthNames;
  std::array<std::string, 7> ShortDayNames;  // Sunday first
  std::array<std::string, 7> LongDayNames;

  bool operator==(const TFormatSettings&) const = default;
};

// The fixed record of locale 0.
TFormatSettings AnsiFormatSettings();

// Makes a locale's record the engine's current one for the scope's lifetime:
// takes the main lock, saves the current record, applies the locale's, and
// on leaving (normally or by an exception) applies the saved record again
// and releases the lock.
class TLocaleFormatScope {
 public:
  TLocaleFormatScope(TDataEngine& engine, uint32_t locale_id);
  ~TLocaleFormatScope();
  TLocaleFormatScope(const TLocaleFormatScope&) = delete;
  TLocaleFormatScope& operator=(const TLocaleFormatScope&) = delete;

 private:
  TDataEngine& engine_;
  TFormatSettings saved_;
};

}  // namespace quiram
