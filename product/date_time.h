// The packages' current time (`Now`, `Date`) and date-time text: the
// process-wide format settings and the patterns of `FormatDateTime`.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/clock.h"

namespace product {

namespace os = platform::os;

// ---- Clock -------------------------------------------------------------------

using DateTime = std::chrono::system_clock::time_point;

// The current wall-clock time on `clock`. Safe for concurrent use.
DateTime Now(os::Clock& clock);
// Today's local midnight on `clock`. Safe for concurrent use.
DateTime Date(os::Clock& clock);

// ---- Date-time text ----------------------------------------------------------

// Separators and formats that date-time and number texts follow. The process
// starts with neutral settings; ConfigDefaultLocale (startup.h) applies the
// product's ones ("dd/mm/yyyy", decimal comma).
struct LocaleFormat {
  char date_separator = '/';
  char time_separator = ':';
  char decimal_separator = '.';
  char thousand_separator = ',';
  std::string short_date_format = "mm/dd/yyyy";
  std::string long_time_format = "hh:nn:ss";
};

// A copy of the process-wide settings. Safe for concurrent use.
LocaleFormat FormatSettings();
// Replaces them. Safe for concurrent use; meant for start-up.
void SetFormatSettings(const LocaleFormat& settings);

// Local time `t` written by a pattern of the packages' form:
//   yyyy year, yy two-digit year, mm month (minutes right after hh or h),
//   m month without padding, dd day, d day without padding, hh hour, h hour
//   without padding, nn minutes, ss seconds, zzz milliseconds,
//   '/' the date separator, ':' the time separator,
//   text in double or single quotes as it stands; any other character as it stands.
// Letters are read without regard to case. Safe for concurrent use.
std::string FormatDateTime(std::string_view pattern, DateTime t);
// FormatDateTime with the given settings instead of the process-wide ones.
std::string FormatDateTime(std::string_view pattern, DateTime t, const LocaleFormat& settings);

// The local time that `text` shows when read by `pattern` (as FormatDateTime
// writes it): each field takes one to its width in digits (a four-letter year
// up to four, milliseconds up to three); a two-digit year is of this century;
// fields the pattern lacks are those of 1900-01-01 00:00:00.000. Nullopt when
// the text does not follow the pattern to its end or names no real time. Safe
// for concurrent use.
std::optional<DateTime> ParseDateTime(std::string_view pattern, std::string_view text, const LocaleFormat& settings);

// The packages' date-time text: short date, a blank and long time of the
// process-wide settings ("05/03/2024 07:08:09" with the product's). Safe for
// concurrent use.
std::string DateTimeText(DateTime t);
// The time a DateTimeText shows, read with the process-wide settings; nullopt
// when it does not parse. Safe for concurrent use.
std::optional<DateTime> ParseDateTimeText(std::string_view text);

}  // namespace product
