/*
 * Turns default-value texts written under an old locale into canonical text for their field type.
 * Dates become YYYY-MM-DD and times become HH:MM with optional seconds and milliseconds; floats
 * are rewritten in general format and BCD values as fixed decimals. Text that parses as neither
 * date nor time is kept as it was, but float and BCD text that fails to parse throws
 * EConvertError. ConvertOldValueText picks the parser by type code. FormatDateTimeText goes the
 * other way, rendering a local date-time through a format of letter runs, quoted literals and
 * separators.
 */
#include "maintenance/value_text_conversion.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "storage/bcd.h"
#include "storage/data_file_format.h"

namespace quiram {

namespace {

// Filled by ParseLocaleTime; parts a text does not give stay zero, so "9:05" has second 0 and
// millisecond 0.
struct TParsedTime {
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};

// An all-blank text trims to an empty view.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Compares byte by byte after toupper, so "now" equals "NOW"; different lengths never match.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// An empty prefix never matches, so an empty day-half word could never strip anything.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return !prefix.empty() && s.size() >= prefix.size() &&
         EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
  return !suffix.empty() && s.size() >= suffix.size() &&
         EqualsNoCase(s.substr(s.size() - suffix.size()), suffix);
}

// Pads to two digits, e.g. 7 gives "07"; values above 99 print in full.
std::string TwoDigits(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

// The order of day, month and year in a short date format: a string of
// 'D', 'M', 'Y' in the order they first appear.
std::string DateOrder(std::string_view format) {
  std::string order;
  bool quoted = false;
  for (char c : format) {
    // Either quote character toggles quoting, and letters inside quotes are skipped, so a literal
    // "d" in quotes does not count.
    if (c == '\'' || c == '"') quoted = !quoted;
    if (quoted) continue;
    const char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if ((u == 'D' || u == 'M' || u == 'Y') && order.find(u) == std::string::npos) order += u;
  }
  // Any of the three letters missing falls back to month, day, year; e.g. a format "d/m" gives
  // "DM" and so "MDY".
  if (order.size() != 3) return "MDY";
  return order;
}

// Splits a text of digits and separators into numbers; nothing when another
// character appears or a number is too long.
std::optional<std::vector<std::string>> Numbers(std::string_view text, char separator) {
  // Starts with one empty part that digits go into.
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (std::isdigit(static_cast<unsigned char>(c))) {
      // Nine digits at most, so the later atoi cannot overflow an int.
      if (parts.back().size() >= 9) return std::nullopt;
      parts.back() += c;
    } else if (c == separator || c == '/' || c == '-' || c == '.') {
      // A leading separator or two in a row leaves an empty part and rejects the text. The locale
      // separator, '/', '-' and '.' are all accepted, whatever the locale uses.
      if (parts.back().empty()) return std::nullopt;
      parts.emplace_back();
    } else {
      return std::nullopt;
    }
  }
  // A trailing separator is rejected the same way.
  if (parts.back().empty()) return std::nullopt;
  return parts;
}

// Example: format "dd/mm/yyyy" and text "3/4/24" give order "DMY", so day 3, month 4 and the
// two-digit year 24. In 2025 that becomes 2024.
std::optional<int32_t> ParseLocaleDate(std::string_view text, const TFormatSettings& settings) {
  text = Trim(text);
  const auto parts = Numbers(text, settings.DateSeparator);
  if (!parts || parts->size() < 2 || parts->size() > 3) return std::nullopt;
  std::string order = DateOrder(settings.ShortDateFormat);
  int year = 0, month = 0, day = 0;
  TLocalDateTime now = LocalNow();
  if (parts->size() == 2) {
    // Day and month alone: this year.
    order.erase(order.find('Y'), 1);
    year = now.year;
  }
  bool two_digit_year = false;
  for (size_t i = 0; i < parts->size(); ++i) {
    const int v = std::atoi((*parts)[i].c_str());
    switch (order[i]) {
      case 'D':
        day = v;
        break;
      case 'M':
        month = v;
        break;
      default:
        year = v;
        two_digit_year = (*parts)[i].size() <= 2;
    }
  }
  // The year lands in (now-50, now+50]. In 2025, "99" gives 2099, which is above 2075, so it
  // becomes 1999; "75" stays 2075.
  if (two_digit_year) {
    // Within fifty years of this one.
    const int century = now.year / 100 * 100;
    year += century;
    if (year > now.year + 50) year -= 100;
    if (year <= now.year - 50) year += 100;
  }
  // Rejects impossible dates such as day 31 of month 2 or month 0.
  if (!IsValidDate(year, month, day)) return std::nullopt;
  return DayNumberOf(year, month, day);
}

std::optional<TParsedTime> ParseLocaleTime(std::string_view text, const TFormatSettings& settings) {
  text = Trim(text);
  // The day-half text, before or after the time.
  int half = 0;  // 0 none, 1 AM, 2 PM
  // Empty locale day-half strings fall back to AM and PM.
  const std::string am = settings.TimeAMString.empty() ? "AM" : settings.TimeAMString;
  const std::string pm = settings.TimePMString.empty() ? "PM" : settings.TimePMString;
  // The locale words are tried before the English ones, and the first match stops the loop. A
  // suffix is checked before a prefix, e.g. "2:30 pm" leaves "2:30" with PM.
  for (const auto& [word, value] :
       {std::pair<std::string, int>{am, 1}, {pm, 2}, {"AM", 1}, {"PM", 2}}) {
    if (half != 0) break;
    if (EndsWithNoCase(text, word)) {
      text = Trim(text.substr(0, text.size() - word.size()));
      half = value;
    } else if (StartsWithNoCase(text, word)) {
      text = Trim(text.substr(word.size()));
      half = value;
    }
  }
  std::vector<std::string> parts(1);
  std::string fraction;
  bool in_fraction = false;
  for (char c : text) {
    if (std::isdigit(static_cast<unsigned char>(c))) {
      std::string& target = in_fraction ? fraction : parts.back();
      // Each part and the fraction hold at most three digits; hour 123 passes here and is rejected
      // by IsValidTime.
      if (target.size() >= 3) return std::nullopt;
      target += c;
    } else if (!in_fraction && (c == settings.TimeSeparator || c == ':')) {
      if (parts.back().empty()) return std::nullopt;
      parts.emplace_back();
    } else if (!in_fraction && parts.size() == 3 && (c == settings.DecimalSeparator || c == '.')) {
      in_fraction = true;
    } else {
      return std::nullopt;
    }
  }
  if (parts.back().empty() || parts.size() < 2 || parts.size() > 3) return std::nullopt;
  if (in_fraction && fraction.empty()) return std::nullopt;
  TParsedTime t;
  t.hour = std::atoi(parts[0].c_str());
  t.minute = std::atoi(parts[1].c_str());
  if (parts.size() == 3) t.second = std::atoi(parts[2].c_str());
  if (!fraction.empty()) {
    while (fraction.size() < 3) fraction += '0';
    t.millisecond = std::atoi(fraction.c_str());
  }
  // With a day-half the hour must be 1 to 12. "12 AM" becomes 0, "12 PM" stays 12 and "3 PM"
  // becomes 15.
  if (half != 0) {
    if (t.hour < 1 || t.hour > 12) return std::nullopt;
    if (half == 1 && t.hour == 12) t.hour = 0;
    if (half == 2 && t.hour != 12) t.hour += 12;
  }
  if (!IsValidTime(t.hour, t.minute, t.second, t.millisecond)) return std::nullopt;
  return t;
}

std::string CanonicalDate(int32_t day_number) {
  int y = 0, m = 0, d = 0;
  DateOfDayNumber(day_number, y, m, d);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
  return buf;
}

// Seconds are written only when seconds or milliseconds are nonzero, e.g. 9:05:00 gives "09:05".
std::string CanonicalTime(const TParsedTime& t) {
  std::string out = TwoDigits(t.hour) + ":" + TwoDigits(t.minute);
  // Appended piece by piece: g++ 12 at -O3 reports a false -Wrestrict
  // overlap for `":" + std::string&&`.
  if (t.second != 0 || t.millisecond != 0) out.append(":").append(TwoDigits(t.second));
  if (t.millisecond != 0) out.append(".").append(std::to_string(t.millisecond));
  return out;
}

// A number text with the locale's decimal separator as a plain decimal with
// "."; nothing when it is not a number.
std::optional<std::string> PlainNumber(std::string_view text, const TFormatSettings& settings) {
  text = Trim(text);
  std::string plain;
  for (char c : text) {
    // Only the locale's separator marks the decimals.
    if (c == '.' && settings.DecimalSeparator != '.') return std::nullopt;
    plain += c == settings.DecimalSeparator ? '.' : c;
  }
  if (plain.empty()) return std::nullopt;
  // Only the allowed characters are checked here; their order is left to strtod or ParseDecimal.
  for (char c : plain)
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '+' &&
        c != 'e' && c != 'E')
      return std::nullopt;
  return plain;
}

[[noreturn]] void NotAFloat(std::string_view text) {
  // The message quotes the text as given; BCD failures use it too.
  throw EConvertError("'" + std::string(text) + "' is not a valid floating point value");
}

// General format with at most 15 significant digits, without an exponent
// where the value allows it.
std::string GeneralFloat(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  std::string out = buf;
  if (out.find('e') == std::string::npos) return out;
  const double magnitude = std::fabs(v);
  // Values of 1e15 and above, or below 1e-18, keep the exponent form with a capital 'E'.
  if (magnitude >= 1e15 || magnitude < 1e-18) {
    for (char& c : out) c = c == 'e' ? 'E' : c;
    return out;
  }
  // Other exponent forms become fixed notation with 15 significant digits. For 1.5e-05 the
  // exponent is -5, so there are 19 places; trailing zeros are then cut, leaving "0.000015".
  const int exponent = static_cast<int>(std::floor(std::log10(magnitude)));
  const int places = std::max(0, 14 - exponent);
  std::snprintf(buf, sizeof buf, "%.*f", places, v);
  out = buf;
  // Zeros are cut only after a decimal point, so an integer such as "100" keeps its zeros.
  if (out.find('.') != std::string::npos) {
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
  }
  return out;
}

std::string ConvertFloatText(std::string_view text, const TFormatSettings& settings) {
  const auto plain = PlainNumber(text, settings);
  if (!plain) NotAFloat(text);
  char* end = nullptr;
  const double v = std::strtod(plain->c_str(), &end);
  // strtod must use the whole text, and infinite results such as "1e999" are rejected.
  if (end != plain->c_str() + plain->size() || !std::isfinite(v)) NotAFloat(text);
  return GeneralFloat(v);
}

std::string ConvertBcdText(std::string_view text, const TFormatSettings& settings) {
  const auto plain = PlainNumber(text, settings);
  if (!plain) NotAFloat(text);
  const auto decimal = ParseDecimal(*plain);
  if (!decimal) NotAFloat(text);
  const auto fixed = DecimalToFixedPoint4(*decimal);
  if (!fixed) NotAFloat(text);
  const bool negative = *fixed < 0;
  // Negating in unsigned arithmetic also handles the most negative value without signed overflow.
  const uint64_t magnitude =
      negative ? 0 - static_cast<uint64_t>(*fixed) : static_cast<uint64_t>(*fixed);
  std::string out = negative ? "-" : "";
  out += std::to_string(magnitude / 10000);
  std::string fraction = std::to_string(magnitude % 10000);
  // The code reads the fixed value as ten-thousandths. 12345 gives "1.2345"; 10050 gives "50",
  // padded to "0050" and trimmed to "005", so "1.005".
  fraction.insert(0, 4 - fraction.size(), '0');
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (!fraction.empty()) out += "." + fraction;
  return out;
}

std::string ConvertTimestampText(std::string_view text, const TFormatSettings& settings) {
  const std::string_view t = Trim(text);
  if (EqualsNoCase(t, "NOW")) return "CURRENT_TIMESTAMP";
  if (EqualsNoCase(t, "DATE")) return "CURRENT_DATE";
  if (EqualsNoCase(t, "TIME")) return "CURRENT_TIME";
  // A date and a time, split at the first blank.
  const size_t blank = t.find(' ');
  if (blank != std::string_view::npos) {
    const auto date = ParseLocaleDate(t.substr(0, blank), settings);
    const auto time = ParseLocaleTime(t.substr(blank + 1), settings);
    if (date && time) return CanonicalDate(*date) + " " + CanonicalTime(*time);
  }
  if (const auto date = ParseLocaleDate(t, settings)) return CanonicalDate(*date);
  if (const auto time = ParseLocaleTime(t, settings)) return CanonicalTime(*time);
  // The original text is returned, untrimmed, when nothing parses.
  return std::string(text);
}

}  // namespace

std::string ConvertOldValueText(uint8_t data_type, std::string_view text,
                                const TFormatSettings& settings) {
  // Empty text is returned unchanged for every type.
  if (text.empty()) return std::string(text);
  switch (data_type) {
    case kFieldTypeDate: {
      // Only "DATE" is a date keyword here; "NOW" is kept as text.
      if (EqualsNoCase(Trim(text), "DATE")) return "CURRENT_DATE";
      if (const auto date = ParseLocaleDate(text, settings)) return CanonicalDate(*date);
      return std::string(text);
    }
    case kFieldTypeTime: {
      if (EqualsNoCase(Trim(text), "TIME")) return "CURRENT_TIME";
      if (const auto time = ParseLocaleTime(text, settings)) return CanonicalTime(*time);
      return std::string(text);
    }
    case kFieldTypeTimestamp:
      return ConvertTimestampText(text, settings);
    case kFieldTypeFloat:
      return ConvertFloatText(text, settings);
    case kFieldTypeBCD:
      return ConvertBcdText(text, settings);
    // Other type codes keep their text unchanged.
    default:
      return std::string(text);
  }
}

std::string FormatDateTimeText(std::string_view format, const TLocalDateTime& t,
                               const TFormatSettings& settings) {
  std::string out;
  // A run of one or two 'm' right after an hour run is read as minutes. Separators in between do
  // not clear this, so "hh:mm" prints minutes.
  bool after_hour = false;
  bool twelve_hour = false;
  // "AMPM" anywhere in the format switches every hour to the 12-hour clock.
  for (size_t k = 0; k + 4 <= format.size(); ++k)
    if (EqualsNoCase(format.substr(k, 4), "AMPM")) twelve_hour = true;
  const int weekday = (DayNumberOf(t.year, t.month, t.day) - 1) % 7;  // 0: Monday (0001-01-01)
  // The day-name arrays are indexed from Sunday, so a Monday (weekday 0) reads entry 1.
  const int sunday_first = (weekday + 1) % 7;
  size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    const char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The run counts the same letter case-insensitively, e.g. "yyYY" is a run of 4.
    size_t run = 1;
    while (i + run < format.size() &&
           std::toupper(static_cast<unsigned char>(format[i + run])) == u)
      ++run;
    // Quoted text is copied as it stands; an unclosed quote copies the rest of the format.
    if (c == '\'' || c == '"') {
      const size_t close = format.find(c, i + 1);
      const size_t stop = close == std::string_view::npos ? format.size() : close;
      out.append(format.substr(i + 1, stop - i - 1));
      i = stop + 1;
      continue;
    }
    // This is checked before the letter switch, so "AMPM" is never read as letters. The AM string
    // is chosen for hours below 12.
    if (StartsWithNoCase(format.substr(i), "AMPM")) {
      out += t.hour < 12 ? settings.TimeAMString : settings.TimePMString;
      i += 4;
      continue;
    }
    switch (u) {
      case 'D':
        if (run == 1)
          out += std::to_string(t.day);
        else if (run == 2)
          out += TwoDigits(t.day);
        else if (run == 3)
          out += settings.ShortDayNames[sunday_first];
        else
          out += settings.LongDayNames[sunday_first];
        break;
      case 'M':
        if (after_hour && run <= 2) {
          out += run == 1 ? std::to_string(t.minute) : TwoDigits(t.minute);
          after_hour = false;
        } else if (run == 1)
          out += std::to_string(t.month);
        else if (run == 2)
          out += TwoDigits(t.month);
        else if (run == 3)
          out += settings.ShortMonthNames[t.month - 1];
        else
          out += settings.LongMonthNames[t.month - 1];
        break;
      case 'Y': {
        char buf[8];
        // A run of one or two gives two digits and longer runs give four, e.g. 2024 with "yy"
        // gives "24".
        if (run <= 2)
          std::snprintf(buf, sizeof buf, "%02d", t.year % 100);
        else
          std::snprintf(buf, sizeof buf, "%04d", t.year);
        out += buf;
        break;
      }
      case 'H': {
        int h = t.hour;
        // On the 12-hour clock hour 0 prints as 12 and hour 13 as 1.
        if (twelve_hour) {
          h %= 12;
          if (h == 0) h = 12;
        }
        out += run == 1 ? std::to_string(h) : TwoDigits(h);
        after_hour = true;
        i += run;
        continue;
      }
      case 'N':
        out += run == 1 ? std::to_string(t.minute) : TwoDigits(t.minute);
        break;
      case 'S':
        out += run == 1 ? std::to_string(t.second) : TwoDigits(t.second);
        break;
      case 'Z': {
        char buf[8];
        // A run of three or more pads milliseconds to three digits, e.g. 5 gives "005".
        std::snprintf(buf, sizeof buf, run >= 3 ? "%03d" : "%d", t.millisecond);
        out += buf;
        break;
      }
      // '/' and ':' print the locale separators once per character in the run.
      case '/':
        out.append(run, settings.DateSeparator);
        break;
      case ':':
        out.append(run, settings.TimeSeparator);
        break;
      // Any other character run is copied as a literal.
      default:
        out.append(format.substr(i, run));
    }
    i += run;
  }
  return out;
}

}  // namespace quiram
