/*
 * Converts between calendar dates, day numbers, milliseconds since midnight, timestamps and the
 * platform's date-time double, and reads the local clock. LocalNow goes through an optional
 * replacement clock held behind a mutex and otherwise reads the system clock. The fuzzing build
 * swaps the system clock for a fixed one.
 */
#include "support/date_time.h"

#include <ctime>
#include <mutex>
#include <utility>

namespace quiram {

namespace {

// Row 1 is for leap years, chosen by IsLeapYear; columns are January to December.
constexpr int kDaysInMonth[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                                     {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};

// Built on first call, so the lock and the override exist before any caller uses them.
std::mutex& ClockLock() {
  static std::mutex lock;
  return lock;
}

std::function<TLocalDateTime()>& ClockOverride() {
  static std::function<TLocalDateTime()> clock;
  return clock;
}

#ifdef QUIRAM_FUZZ_DETERMINISTIC

// The fuzzing build reads a clock that stands still, so that a run repeats;
// its zone is UTC.
TLocalDateTime SystemNow(bool /*universal*/) {
  TLocalDateTime t;
  t.year = 2024;
  t.month = 6;
  t.day = 15;
  t.hour = 10;
  t.minute = 30;
  return t;
}

#else

TLocalDateTime SystemNow(bool universal) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  time_t seconds = ts.tv_sec;
  if (universal) {
    gmtime_r(&seconds, &local);
  } else {
    localtime_r(&seconds, &local);
  }
  TLocalDateTime t;
  t.year = local.tm_year + 1900;
  t.month = local.tm_mon + 1;
  t.day = local.tm_mday;
  t.hour = local.tm_hour;
  t.minute = local.tm_min;
  t.second = local.tm_sec > 59 ? 59 : local.tm_sec;  // leap second
  // Truncates toward zero, giving 0..999.
  t.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
  return t;
}

#endif

}  // namespace

bool IsLeapYear(int year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

bool IsValidDate(int year, int month, int day) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  return day <= kDaysInMonth[IsLeapYear(year) ? 1 : 0][month - 1];
}

bool IsValidTime(int hour, int minute, int second, int millisecond) {
  return hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second < 60 &&
         millisecond >= 0 && millisecond < 1000;
}

int32_t DayNumberOf(int year, int month, int day) {
  const int leap = IsLeapYear(year) ? 1 : 0;
  int32_t days = day;
  for (int m = 1; m < month; ++m) days += kDaysInMonth[leap][m - 1];
  const int32_t y = year - 1;
  // Example, 1899-12-30: y = 1898, so 692770 + 474 - 18 + 4 = 693230, plus 334 days for January to
  // November and 30 gives 693594.
  return y * 365 + y / 4 - y / 100 + y / 400 + days;
}

bool DateOfDayNumber(int32_t day_number, int& year, int& month, int& day) {
  // The upper bound is 3652059.
  if (day_number < 1 || day_number > DayNumberOf(9999, 12, 31)) return false;
  // Count whole 400-, 100-, 4- and 1-year periods from 0001-01-01.
  int32_t d = day_number - 1;
  int32_t y = 1;
  y += 400 * (d / 146097);
  d %= 146097;
  // c reaches 4 only on the last day of a 400-year cycle (d = 146096), which belongs to the
  // cycle's leap year, so it is held at 3.
  int32_t c = d / 36524;
  if (c == 4) c = 3;
  y += 100 * c;
  d -= c * 36524;
  y += 4 * (d / 1461);
  d %= 1461;
  // n reaches 4 only on the 366th day of a leap year, so it is held at 3 in the same way.
  int32_t n = d / 365;
  if (n == 4) n = 3;
  y += n;
  d -= n * 365;
  const int leap = IsLeapYear(y) ? 1 : 0;
  int m = 1;
  while (d >= kDaysInMonth[leap][m - 1]) {
    d -= kDaysInMonth[leap][m - 1];
    ++m;
  }
  year = y;
  month = m;
  day = d + 1;
  return true;
}

int32_t MillisecondsOf(int hour, int minute, int second, int millisecond) {
  return ((hour * 60 + minute) * 60 + second) * 1000 + millisecond;
}

double TimestampOf(int32_t day_number, int32_t milliseconds) {
  return static_cast<double>(day_number) * static_cast<double>(kMsPerDay) +
         static_cast<double>(milliseconds);
}

double DateTimeOf(const TLocalDateTime& t) {
  // Days before the epoch come out negative.
  const double days = DayNumberOf(t.year, t.month, t.day) - kDateTimeEpochDay;
  const double fraction =
      static_cast<double>(MillisecondsOf(t.hour, t.minute, t.second, t.millisecond)) /
      static_cast<double>(kMsPerDay);
  // Before 1899-12-30 the platform's doubles keep the time as a positive
  // fraction subtracted from the (negative) day count.
  return days >= 0 ? days + fraction : days - fraction;
}

TLocalDateTime LocalNow() {
  // The clock is copied under the lock and called after the lock is released, so a slow clock does
  // not block SetLocalClock.
  std::function<TLocalDateTime()> clock;
  {
    std::lock_guard<std::mutex> guard(ClockLock());
    clock = ClockOverride();
  }
  return clock ? clock() : SystemNow(false);
}

TLocalDateTime UniversalNow() {
  return SystemNow(true);
}

int32_t TodayDayNumber() {
  // Each call reads the clock on its own, so near midnight TodayDayNumber and NowMilliseconds may
  // come from different instants.
  const TLocalDateTime t = LocalNow();
  return DayNumberOf(t.year, t.month, t.day);
}

int32_t NowMilliseconds() {
  const TLocalDateTime t = LocalNow();
  return MillisecondsOf(t.hour, t.minute, t.second, t.millisecond);
}

void SetLocalClock(std::function<TLocalDateTime()> clock) {
  std::lock_guard<std::mutex> guard(ClockLock());
  ClockOverride() = std::move(clock);
}

}  // namespace quiram
