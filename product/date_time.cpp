/*
 * Writes and reads local date-time text by pattern, and gives the current time and today's
 * midnight from a supplied clock. Formatting and parsing share one pattern walker, which cuts the
 * pattern into pieces and hands them to a visitor, so both directions follow the same rules. The
 * visitor either appends text or consumes it, and can stop the walk by answering false.
 * Process-wide settings sit behind a mutex and are copied out, so no lock is held while text is
 * built or read.
 */
#include "product/date_time.h"

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "platform/os/ascii.h"
#include "platform/os/mutex.h"

namespace product {

namespace {

struct SettingsState {
  platform::Mutex mu;
  LocaleFormat settings GUARDED_BY(mu);
};
SettingsState& Settings() {
  static auto* state = new SettingsState();  // leaked: read during exit
  return *state;
}

struct LocalParts {
  struct tm tm {};
  int ms = 0;
};

// Flooring, not truncating, keeps the milliseconds from 0 to 999 before 1970 as well: one
// millisecond before the epoch becomes second -1 and 999 ms.
LocalParts ToLocal(DateTime t) {
  LocalParts parts;
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  parts.ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count());
  time_t tt = std::chrono::system_clock::to_time_t(secs);
  localtime_r(&tt, &parts.tm);
  return parts;
}

// Pads with zeros up to `width` but never cuts: 5 in width 2 gives "05", 123 stays "123". The sign
// is not counted in the width.
void AppendNumber(std::string& out, long value, int width) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  if (value < 0) out += '-';
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out += '0';
  out += digits;
}

// Length of the run of `c` (any case) at `pos`.
size_t RunLength(std::string_view s, size_t pos, char c) {
  // Just the text is lowered, so `c` must already be lower case for letters to match.
  size_t n = 0;
  while (pos + n < s.size() && platform::ascii::Lower(s[pos + n]) == c) ++n;
  return n;
}

}  // namespace

DateTime Now(os::Clock& clock) { return clock.SystemNow(); }

DateTime Date(os::Clock& clock) {
  LocalParts parts = ToLocal(Now(clock));
  parts.tm.tm_hour = 0;
  parts.tm.tm_min = 0;
  parts.tm.tm_sec = 0;
  parts.tm.tm_isdst = -1;  // let mktime find the offset of midnight itself
  // Goes back through mktime because midnight may have another offset from UTC than the current
  // hour, on a day when the clocks change.
  return std::chrono::system_clock::from_time_t(mktime(&parts.tm));
}

LocaleFormat FormatSettings() {
  SettingsState& s = Settings();
  platform::MutexLock lock(s.mu);
  return s.settings;
}

void SetFormatSettings(const LocaleFormat& settings) {
  SettingsState& s = Settings();
  platform::MutexLock lock(s.mu);
  s.settings = settings;
}

std::string FormatDateTime(std::string_view pattern, DateTime t) {
  return FormatDateTime(pattern, t, FormatSettings());
}

namespace {

enum class Field { kYear, kMonth, kDay, kHour, kMinute, kSecond, kMillisecond, kText };

// One piece of a pattern: a field with the width it is written in (0: no
// padding), or text that stands as it is.
struct Piece {
  Field field;
  int width = 0;
  std::string_view text;
};

// Walks `pattern` piece by piece, by the rules FormatDateTime states; stops
// when `visit` answers false. The separators come from `settings`.
template <class Visit>
bool ForEachPiece(std::string_view pattern, const LocaleFormat& settings, Visit&& visit) {
  // Text pieces leave this as it is, so in "hh:mm" the colon does not stop "mm" from meaning
  // minutes; any other field clears it, so in "hh:nn mm" it is the month.
  bool after_hour = false;  // "mm" right after an hour means minutes
  size_t i = 0;
  while (i < pattern.size()) {
    const char raw = pattern[i];
    const char c = platform::ascii::Lower(raw);
    if (raw == '"' || raw == '\'') {
      size_t end = pattern.find(raw, i + 1);
      // A quote left open takes the rest of the pattern as text.
      if (end == std::string_view::npos) end = pattern.size();
      if (!visit(Piece{Field::kText, 0, pattern.substr(i + 1, end - i - 1)})) return false;
      i = end + 1;
      continue;
    }
    // The run decides the width and how far to advance. Letters beyond a field's cap start a new
    // piece: "ddd" is read as "dd" and then "d". A year has no cap, so its whole run is one piece.
    size_t run = RunLength(pattern, i, c);
    const int two = run >= 2 ? 2 : 1;
    // Starts as the single character itself, in its original case, which the default branch leaves
    // untouched.
    Piece piece{Field::kText, 0, pattern.substr(i, 1)};
    switch (c) {
      case 'y':
        piece = {Field::kYear, run >= 3 ? 4 : 2, {}};
        break;
      case 'm':
        run = std::min<size_t>(run, 2);
        piece = {after_hour ? Field::kMinute : Field::kMonth, two, {}};
        break;
      case 'd':
        run = std::min<size_t>(run, 2);
        piece = {Field::kDay, two, {}};
        break;
      case 'h':
        run = std::min<size_t>(run, 2);
        piece = {Field::kHour, two, {}};
        break;
      case 'n':
        run = std::min<size_t>(run, 2);
        piece = {Field::kMinute, two, {}};
        break;
      case 's':
        run = std::min<size_t>(run, 2);
        piece = {Field::kSecond, two, {}};
        break;
      case 'z':
        run = std::min<size_t>(run, 3);
        piece = {Field::kMillisecond, run >= 3 ? 3 : 1, {}};
        break;
      case '/':
        run = 1;
        // The view points into `settings`, so the settings must outlive the use of the piece.
        piece.text = std::string_view(&settings.date_separator, 1);
        break;
      case ':':
        run = 1;
        piece.text = std::string_view(&settings.time_separator, 1);
        break;
      default:
        run = 1;
        break;
    }
    if (piece.field != Field::kText) after_hour = piece.field == Field::kHour;
    if (!visit(piece)) return false;
    i += run;
  }
  return true;
}

}  // namespace

std::string FormatDateTime(std::string_view pattern, DateTime t, const LocaleFormat& settings) {
  const LocalParts parts = ToLocal(t);
  const struct tm& tm = parts.tm;
  std::string out;
  // This visitor never stops the walk, so the result of ForEachPiece carries nothing to check.
  ForEachPiece(pattern, settings, [&](const Piece& piece) {
    switch (piece.field) {
      case Field::kYear:
        // A two-digit year keeps its leading zero through the width: 2005 % 100 is 5, written
        // "05".
        AppendNumber(out, piece.width == 4 ? tm.tm_year + 1900 : (tm.tm_year + 1900) % 100, piece.width);
        break;
      case Field::kMonth:
        AppendNumber(out, tm.tm_mon + 1, piece.width);
        break;
      case Field::kDay:
        AppendNumber(out, tm.tm_mday, piece.width);
        break;
      case Field::kHour:
        AppendNumber(out, tm.tm_hour, piece.width);
        break;
      case Field::kMinute:
        AppendNumber(out, tm.tm_min, piece.width);
        break;
      case Field::kSecond:
        AppendNumber(out, tm.tm_sec, piece.width);
        break;
      case Field::kMillisecond:
        AppendNumber(out, parts.ms, piece.width);
        break;
      case Field::kText:
        out.append(piece.text);
        break;
    }
    return true;
  });
  return out;
}

// Reads `text` from left to right with `at` as the position, collects the numbers, and checks them
// together at the end, since a day can be judged only once month and year are known.
std::optional<DateTime> ParseDateTime(std::string_view pattern, std::string_view text, const LocaleFormat& settings) {
  int64_t year = 1900, month = 1, day = 1, hour = 0, minute = 0, second = 0, ms = 0;
  bool two_digit_year = false;
  size_t at = 0;
  const bool whole = ForEachPiece(pattern, settings, [&](const Piece& piece) {
    if (piece.field == Field::kText) {
      // `at` moves only over matched characters, so it never exceeds the text's length, which
      // substr needs in order not to throw.
      if (text.substr(at, piece.text.size()) != piece.text) return false;
      at += piece.text.size();
      return true;
    }
    // Up to the field's width in digits (a year of four, milliseconds of
    // three, the others of two), at least one.
    const size_t most = piece.field == Field::kYear ? static_cast<size_t>(piece.width)
                        : piece.field == Field::kMillisecond ? 3
                                                              : 2;
    // Digits are taken greedily up to the limit, whatever the padding: "d" accepts "05" as well as
    // "5", and "yyyymmdd" splits "20240305" with no separators.
    size_t end = at;
    while (end < text.size() && end - at < most && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == at) return false;
    // At least one and at most four decimal digits are left here, so the number cannot overflow.
    const int64_t value = *platform::ascii::ParseInt64(text.substr(at, end - at));
    switch (piece.field) {
      case Field::kYear:
        year = value;
        // Decided by the digits found, not the pattern's width: under "yyyy" the text "24" also
        // becomes 2024.
        two_digit_year = end - at <= 2;
        break;
      case Field::kMonth:
        month = value;
        break;
      case Field::kDay:
        day = value;
        break;
      case Field::kHour:
        hour = value;
        break;
      case Field::kMinute:
        minute = value;
        break;
      case Field::kSecond:
        second = value;
        break;
      case Field::kMillisecond:
        ms = value;
        break;
      case Field::kText:
        break;
    }
    at = end;
    return true;
  });
  // Text left over after the pattern's end is a failure too, not ignored.
  if (!whole || at != text.size()) return std::nullopt;
  if (two_digit_year) year += 2000;
  const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(year)),
                                        std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // Must come before mktime, which would carry impossible values over: 30 February would become a
  // day in March instead of failing.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  struct tm tm {};
  tm.tm_year = static_cast<int>(year) - 1900;
  tm.tm_mon = static_cast<int>(month) - 1;
  tm.tm_mday = static_cast<int>(day);
  tm.tm_hour = static_cast<int>(hour);
  tm.tm_min = static_cast<int>(minute);
  tm.tm_sec = static_cast<int>(second);
  // A negative flag lets mktime work out whether summer time applies to that date.
  tm.tm_isdst = -1;
  const time_t secs = mktime(&tm);
  if (secs == static_cast<time_t>(-1)) return std::nullopt;
  // mktime counts whole seconds, so the milliseconds are added afterwards.
  return std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(ms);
}

std::string DateTimeText(DateTime t) {
  // One copy supplies both the pattern and the separators, so a change made by another thread in
  // between cannot mix old and new settings.
  const LocaleFormat settings = FormatSettings();
  return FormatDateTime(settings.short_date_format + " " + settings.long_time_format, t, settings);
}

std::optional<DateTime> ParseDateTimeText(std::string_view text) {
  const LocaleFormat settings = FormatSettings();
  // Builds the same pattern as DateTimeText, and the two must stay alike for its text to be read
  // back.
  return ParseDateTime(settings.short_date_format + " " + settings.long_time_format, text, settings);
}

}  // namespace product
