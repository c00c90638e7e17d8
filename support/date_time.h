// Dates and times as the table files store them, and the local clock.
//
//   day number    days since 0001-01-01 plus 1 (proleptic Gregorian calendar):
//                 0001-01-01 is 1, 1899-12-30 is 693594
//   time          milliseconds since midnight, 0..86399999
//   timestamp     day number * 86400000 + milliseconds, held in a double
//   date-time     the platform's double: days since 1899-12-30, the time of
//                 day as the fraction (used for the data file's LastUpdated)
//
// The local clock can be replaced for tests, so that values derived from
// "now" are reproducible.
#pragma once

#include <cstdint>
#include <functional>

namespace quiram {

inline constexpr int64_t kMsPerDay = 86400000;
inline constexpr int32_t kDateTimeEpochDay = 693594;  // day number of 1899-12-30

struct TLocalDateTime {
  int year = 1;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

bool IsLeapYear(int year);
bool IsValidDate(int year, int month, int day);
bool IsValidTime(int hour, int minute, int second, int millisecond);

// The day number of a valid date (1..3652059 for years 1..9999).
int32_t DayNumberOf(int year, int month, int day);
// The date of a day number; false (and nothing written) outside years 1..9999.
bool DateOfDayNumber(int32_t day_number, int& year, int& month, int& day);

int32_t MillisecondsOf(int hour, int minute, int second, int millisecond);
double TimestampOf(int32_t day_number, int32_t milliseconds);

// The platform date-time double of a local date and time.
double DateTimeOf(const TLocalDateTime& t);

// The current local date and time (through the replaceable clock).
TLocalDateTime LocalNow();
// The current date and time in UTC, from the system clock (the fuzzing
// build's clock stands still here too). Not replaced by SetLocalClock.
TLocalDateTime UniversalNow();
int32_t TodayDayNumber();
int32_t NowMilliseconds();

// Replaces the clock behind LocalNow; an empty function restores the system
// clock. Meant for tests.
void SetLocalClock(std::function<TLocalDateTime()> clock);

}  // namespace quiram
