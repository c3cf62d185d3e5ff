/*
 * Checks the stopwatch against a clock moved by hand, so the expected texts are exact, and the
 * elapsed-time text on its own with a table of durations.
 */
#include "product/stopwatch.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/os/testing/fake_clock.h"

namespace product {

namespace os = platform::os;

namespace {

using namespace std::chrono_literals;

TEST(Stopwatch, MeasuresOnTheClock) {
  os::testing::FakeClock clock;
  TnTempo mark = TempoInicio(clock);
  EXPECT_EQ(TempoFinal(mark), "00:00:00.000");
  clock.Advance(1500ms);
  EXPECT_EQ(TempoFinal(mark), "00:00:01.500");
  EXPECT_EQ(mark.DecorridoMs(), 1500);

  TnTempo copy = mark;
  // Only `mark` restarts; `copy` still counts from the first start, so the next advance brings it
  // to 1500 + 250 = 1750 ms.
  mark.TempoInicio();
  clock.Advance(250ms);
  EXPECT_EQ(mark.TempoFinal(), "00:00:00.250");
  EXPECT_EQ(copy.TempoFinal(), "00:00:01.750");  // copies are independent marks
}

TEST(TempoFinalFormat, ElapsedText) {
  struct Case {
    os::Clock::Duration d;
    const char* expected;
  } cases[] = {
      {0ms, "00:00:00.000"},
      {999us, "00:00:00.000"},
      {1250ms, "00:00:01.250"},
      {59999ms, "00:00:59.999"},
      {61s, "00:01:01.000"},
      {26h + 3min, "26:03:00.000"},
      {120h, "120:00:00.000"},
      {-5s, "00:00:00.000"},
  };
  // The cast to milliseconds truncates, which is why 999us reads as zero.
  for (const Case& c : cases) EXPECT_EQ(TempoFinalFormat(c.d), c.expected);
}

}  // namespace
}  // namespace product
