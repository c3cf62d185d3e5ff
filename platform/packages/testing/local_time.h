// A wall-clock time given in local calendar terms, for tests that check texts
// written in local time.
#pragma once

#include <time.h>

#include <chrono>

namespace platform::packages::testing {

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

}  // namespace platform::packages::testing
