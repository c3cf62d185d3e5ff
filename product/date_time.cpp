#include "product/date_time.h"

#include <time.h>

#include <algorithm>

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

LocalParts ToLocal(DateTime t) {
  LocalParts parts;
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  parts.ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count());
  time_t tt = std::chrono::system_clock::to_time_t(secs);
  localtime_r(&tt, &parts.tm);
  return parts;
}

void AppendNumber(std::string& out, long value, int width) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  if (value < 0) out += '-';
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out += '0';
  out += digits;
}

// Length of the run of `c` (any case) at `pos`.
size_t RunLength(std::string_view s, size_t pos, char c) {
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

std::string FormatDateTime(std::string_view pattern, DateTime t, const LocaleFormat& settings) {
  const LocalParts parts = ToLocal(t);
  const struct tm& tm = parts.tm;
  std::string out;
  bool after_hour = false;  // "mm" right after an hour means minutes
  size_t i = 0;
  while (i < pattern.size()) {
    const char raw = pattern[i];
    const char c = platform::ascii::Lower(raw);
    if (raw == '"' || raw == '\'') {
      size_t end = pattern.find(raw, i + 1);
      if (end == std::string_view::npos) end = pattern.size();
      out.append(pattern.substr(i + 1, end - i - 1));
      i = end + 1;
      continue;
    }
    size_t run = RunLength(pattern, i, c);
    switch (c) {
      case 'y':
        if (run >= 3) AppendNumber(out, tm.tm_year + 1900, 4);
        else AppendNumber(out, (tm.tm_year + 1900) % 100, 2);
        after_hour = false;
        break;
      case 'm':
        run = std::min<size_t>(run, 2);
        if (after_hour) AppendNumber(out, tm.tm_min, static_cast<int>(run));
        else AppendNumber(out, tm.tm_mon + 1, static_cast<int>(run));
        after_hour = false;
        break;
      case 'd':
        run = std::min<size_t>(run, 2);
        AppendNumber(out, tm.tm_mday, static_cast<int>(run));
        after_hour = false;
        break;
      case 'h':
        run = std::min<size_t>(run, 2);
        AppendNumber(out, tm.tm_hour, static_cast<int>(run));
        after_hour = true;
        break;
      case 'n':
        run = std::min<size_t>(run, 2);
        AppendNumber(out, tm.tm_min, static_cast<int>(run));
        after_hour = false;
        break;
      case 's':
        run = std::min<size_t>(run, 2);
        AppendNumber(out, tm.tm_sec, static_cast<int>(run));
        after_hour = false;
        break;
      case 'z':
        run = std::min<size_t>(run, 3);
        AppendNumber(out, parts.ms, run >= 3 ? 3 : 1);
        after_hour = false;
        break;
      case '/':
        run = 1;
        out += settings.date_separator;
        break;
      case ':':
        run = 1;
        out += settings.time_separator;
        break;
      default:
        run = 1;
        out += raw;
        break;
    }
    i += run;
  }
  return out;
}

}  // namespace product
