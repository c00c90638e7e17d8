// TFormatSettings: the number, currency, date and time formats and the month
// and day names the engine uses when it converts values to and from text.
// The engine keeps one process-wide record (never the C library's locale);
// callers that switch it hold the engine's main lock.
#pragma once

#include <array>
#include <string>

namespace quiram {

struct TFormatSettings {
  std::string CurrencyString;
  uint8_t CurrencyFormat = 0;
  uint8_t NegCurrFormat = 0;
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

}  // namespace quiram
