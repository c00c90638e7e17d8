#include "maintenance/date_time_text.h"

#include <cctype>
#include <cstdio>

#include "engine/data_engine.h"
#include "engine/format_settings.h"

namespace quiram {

namespace {

std::string Padded(int value, int width) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*d", width, value);
  return text;
}

// Day of the week, 0 = Sunday.
int WeekDay(const TLocalDateTime& t) {
  const int32_t day = DayNumberOf(t.year, t.month, t.day);
  // Day number 1 (0001-01-01) was a Monday.
  return static_cast<int>(day % 7);
}

}  // namespace

std::string FormatDateTimeText(const TFormatSettings& settings, std::string_view format,
                               const TLocalDateTime& t) {
  std::string out;
  bool after_hour = false;
  size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    if (c == '\'' || c == '"') {
      const size_t end = format.find(c, i + 1);
      const size_t stop = end == std::string_view::npos ? format.size() : end;
      out.append(format.substr(i + 1, stop - i - 1));
      i = stop == format.size() ? stop : stop + 1;
      continue;
    }
    if (format.substr(i, 4).size() == 4 &&
        std::toupper(static_cast<unsigned char>(format[i])) == 'A' &&
        std::toupper(static_cast<unsigned char>(format[i + 1])) == 'M' &&
        std::toupper(static_cast<unsigned char>(format[i + 2])) == 'P' &&
        std::toupper(static_cast<unsigned char>(format[i + 3])) == 'M') {
      out += t.hour < 12 ? settings.TimeAMString : settings.TimePMString;
      i += 4;
      continue;
    }
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    size_t run = 1;
    while (i + run < format.size() &&
           std::toupper(static_cast<unsigned char>(format[i + run])) == upper)
      ++run;
    switch (upper) {
      case 'Y':
        out += run <= 2 ? Padded(t.year % 100, 2) : Padded(t.year, 4);
        break;
      case 'D':
        if (run == 1)
          out += std::to_string(t.day);
        else if (run == 2)
          out += Padded(t.day, 2);
        else if (run == 3)
          out += settings.ShortDayNames[static_cast<size_t>(WeekDay(t))];
        else
          out += settings.LongDayNames[static_cast<size_t>(WeekDay(t))];
        break;
      case 'M':
        if (after_hour && run <= 2) {
          out += run == 1 ? std::to_string(t.minute) : Padded(t.minute, 2);
        } else if (run == 1) {
          out += std::to_string(t.month);
        } else if (run == 2) {
          out += Padded(t.month, 2);
        } else if (run == 3) {
          out += settings.ShortMonthNames[static_cast<size_t>(t.month - 1)];
        } else {
          out += settings.LongMonthNames[static_cast<size_t>(t.month - 1)];
        }
        break;
      case 'H': {
        int hour = t.hour;
        if (format.find_first_of("aA") != std::string_view::npos &&
            (format.find("AMPM") != std::string_view::npos ||
             format.find("ampm") != std::string_view::npos)) {
          hour %= 12;
          if (hour == 0) hour = 12;
        }
        out += run == 1 ? std::to_string(hour) : Padded(hour, 2);
        break;
      }
      case 'N':
        out += run == 1 ? std::to_string(t.minute) : Padded(t.minute, 2);
        break;
      case 'S':
        out += run == 1 ? std::to_string(t.second) : Padded(t.second, 2);
        break;
      default:
        out.append(run, c);
        break;
    }
    if (upper == 'H')
      after_hour = true;
    else if (upper == 'M' || upper == 'D' || upper == 'Y')
      after_hour = false;
    i += run;
  }
  return out;
}

std::string NowDateTimeText() {
  const TLocalDateTime now = LocalNow();
  const TFormatSettings& settings = Engine().CurrentFormatSettings();
  return FormatDateTimeText(settings, settings.ShortDateFormat, now) + " " +
         FormatDateTimeText(settings, settings.LongTimeFormat, now);
}

}  // namespace quiram
