/*
 * Checks the formatting and parsing of dates by pattern, the settings shared by the whole process
 * and the reading of the current time from a clock that is passed in. One fixed local time serves
 * most cases; its day, month, hour, minute and second all differ, so swapped parts show up in the
 * text. Tests that replace the process settings save them first and restore them at the end,
 * because later tests in the same process would see the change.
 */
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

// Pattern letters work in either case, a single letter drops the leading zero (d gives 5, dd gives
// 05) and quoted text is copied as it stands.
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
  // The '/' and ':' of a pattern stand for the configured separators, so they come out here as '-'
  // and '.'.
  EXPECT_EQ(FormatDateTime("dd/mm/yyyy hh:nn", SampleTime(), settings), "05-03-2024 07.08");

  const LocaleFormat saved = FormatSettings();
  SetFormatSettings(settings);
  EXPECT_EQ(FormatDateTime("dd/mm", SampleTime()), "05-03");
  SetFormatSettings(saved);
}

TEST(ParseDateTime, ReadsWhatFormatDateTimeWrites) {
  LocaleFormat product;
  product.short_date_format = "dd/mm/yyyy";
  product.date_separator = '-';
  product.time_separator = '.';
  const DateTime seconds = platform::db::testing::LocalTime(2024, 3, 5, 7, 8, 9, 0);
  for (const char* pattern : {"dd/mm/yyyy hh:nn:ss", "mm/dd/yyyy hh:mm:ss", "yyyy-mm-dd hh:nn:ss.zzz", "d/m/yy h:n:s"}) {
    SCOPED_TRACE(pattern);
    // A pattern without zzz loses the 45 milliseconds, so only a time with zero milliseconds can
    // come back equal.
    const DateTime t = std::string_view(pattern).ends_with("zzz") ? SampleTime() : seconds;
    EXPECT_EQ(ParseDateTime(pattern, FormatDateTime(pattern, t, product), product), t);
  }

  struct Bad {
    const char* text;
    const char* why;
  } bad[] = {
      {"05-03-2024 07.08", "ends early"},
      {"05-03-2024 07.08.09 ", "text after the end"},
      {"05/03/2024 07.08.09", "other date separator"},
      {"32-03-2024 07.08.09", "no such day"},
      {"29-02-2023 07.08.09", "no such day in that year"},
      {"05-13-2024 07.08.09", "no such month"},
      {"05-03-2024 24.00.00", "no such hour"},
      {"05-03-2024 07.60.00", "no such minute"},
      {"05-03-x024 07.08.09", "not a number"},
      {"", "empty"},
  };
  for (const Bad& b : bad) {
    // One pattern is used throughout, so each text fails for the reason given beside it.
    EXPECT_EQ(ParseDateTime("dd/mm/yyyy hh:nn:ss", b.text, product), std::nullopt) << b.why;
  }
}

TEST(ParseDateTime, DateTimeTextRoundTripsOnTheProcessSettings) {
  const LocaleFormat saved = FormatSettings();
  LocaleFormat product;
  product.short_date_format = "dd/mm/yyyy";
  SetFormatSettings(product);
  const DateTime t = platform::db::testing::LocalTime(2024, 12, 31, 23, 59, 58, 0);
  // Day 31 cannot be a month, so a swapped day and month would not pass.
  EXPECT_EQ(DateTimeText(t), "31/12/2024 23:59:58");
  EXPECT_EQ(ParseDateTimeText("31/12/2024 23:59:58"), t);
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
  // 07:08:09.045 plus 17 hours is 00:08:09.045 on 6 March.
  clock_.Advance(17h);  // past midnight
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", Date(clock_), {}), "2024-03-06 00:00:00.000");
}

}  // namespace
}  // namespace product
