// A wall-clock time given in local calendar terms, for tests that check texts
// written in local time.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <string>

namespace platform::db::testing {

inline std::chrono::system_clock::time_point LocalTime(int year, int month, int day, int hour, int minute,
                                                       int second, int millisecond = 0) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&tm)) + std::chrono::milliseconds(millisecond);
}

// Local time follows `tz` (a TZ value, e.g. "CET-1CEST,M3.5.0,M10.5.0/3")
// while it lives; the zone before comes back after. One at a time, and not
// while other threads read local time.
class TestTimeZone {
 public:
  explicit TestTimeZone(const char* tz) {
    const char* antes = getenv("TZ");
    tinha_ = antes != nullptr;
    if (tinha_) antes_ = antes;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TestTimeZone() {
    if (tinha_) {
      setenv("TZ", antes_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  TestTimeZone(const TestTimeZone&) = delete;
  TestTimeZone& operator=(const TestTimeZone&) = delete;

 private:
  bool tinha_ = false;
  std::string antes_;
};

}  // namespace platform::db::testing
