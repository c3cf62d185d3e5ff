#include "product/date_time.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/db/testing/local_time.h"
#include "platform/os/testing/fake_clock.h"

namespace product {

namespace os = platform::os;

namespace {

using namespace std::chrono_literals;

// 2024-03-05 07:08:09.045 local time.
DateTime SampleTime() { return platform::db::testing::LocalTime(2024, 3, 5, 7, 8, 9, 45); }

TEST(FormatDateTime, PatternsOfTheCallers) {
  LocaleFormat neutral;
  struct Case {
    const char* pattern;
    const char* expected;
  } cases[] = {
      {"yyyy-mm-dd hh:nn:ss.zzz", "2024-03-05 07:08:09.045"},
      {"hhmmsszzz", "070809045"},  // mm right after hh is minutes
      {"hhnnsszzz0", "0708090450"},
      {"DDMMYYYYhhnnsszzz", "05032024070809045"},
      {"dd/mm/yyyy hh:mm", "05/03/2024 07:08"},
      {"DD/MM/YYYY hh:nn:ss:zzz", "05/03/2024 07:08:09:045"},
      {"d/m/yy h:n:s", "5/3/24 7:8:9"},
      {"ddmmyyyyhhnnsss", "050320240708099"},  // a third 's' is the seconds again, unpadded
      {"'dia' dd \"h\"hh", "dia 05 h07"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDateTime(c.pattern, SampleTime(), neutral), c.expected) << c.pattern;
  }
}

TEST(FormatDateTime, SeparatorsFollowTheSettings) {
  LocaleFormat settings;
  settings.date_separator = '-';
  settings.time_separator = '.';
  EXPECT_EQ(FormatDateTime("dd/mm/yyyy hh:nn", SampleTime(), settings), "05-03-2024 07.08");

  const LocaleFormat saved = FormatSettings();
  SetFormatSettings(settings);
  EXPECT_EQ(FormatDateTime("dd/mm", SampleTime()), "05-03");
  SetFormatSettings(saved);
}

class InjectedClockTest : public ::testing::Test {
 protected:
  os::testing::FakeClock clock_;
};

TEST_F(InjectedClockTest, NowAndDateComeFromTheInjectedClock) {
  clock_.SetSystemNow(SampleTime());
  EXPECT_EQ(Now(clock_), SampleTime());
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", Date(clock_), {}), "2024-03-05 00:00:00.000");
  clock_.Advance(17h);  // past midnight
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", Date(clock_), {}), "2024-03-06 00:00:00.000");
}

}  // namespace
}  // namespace product
