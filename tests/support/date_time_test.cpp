// The universal clock: the system's time in UTC whatever the zone, and not
// the replaceable local clock of the tests.
#include "support/date_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace quiram {
namespace {

int64_t SecondsOf(const TLocalDateTime& t) {
  return int64_t{DayNumberOf(t.year, t.month, t.day)} * 86400 +
         MillisecondsOf(t.hour, t.minute, t.second, 0) / 1000;
}

// The seconds of the clock UniversalNow reads. std::time may read a coarser
// clock that lags it by up to a tick, so that near a second's boundary a
// bound read from it could fall before the time it is to bound.
std::time_t RealtimeSeconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

TLocalDateTime Utc(std::time_t seconds) {
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
          parts.tm_min,         parts.tm_sec,     0};
}

// Sets the process's zone for the test's length.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(UniversalNowTest, IsTheSystemTimeInUtcInAnyZoneAndWithAClockSet) {
  // Twelve hours east of UTC, so that local time differs by far more than
  // the reads apart.
  const ZoneScope zone("<+12>-12");
  SetLocalClock([] { return TLocalDateTime{2001, 2, 3, 4, 5, 6, 7}; });
  const std::time_t before = RealtimeSeconds();
  const TLocalDateTime now = UniversalNow();
  const std::time_t after = RealtimeSeconds();
  SetLocalClock({});

  ASSERT_TRUE(IsValidDate(now.year, now.month, now.day));
  ASSERT_TRUE(IsValidTime(now.hour, now.minute, now.second, now.millisecond));
  EXPECT_GE(SecondsOf(now), SecondsOf(Utc(before)));
  EXPECT_LE(SecondsOf(now), SecondsOf(Utc(after)));
}

}  // namespace
}  // namespace quiram
