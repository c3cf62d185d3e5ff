/*
 * Gathers helpers for dates, elapsed time, temporary files, text splitting and URLs. Date
 * formatting takes the shared separators as a copy made under a lock, breaks the time into local
 * calendar parts and walks the pattern once. The stopwatch reads its clock on each call, while
 * file cleaning compares wall-clock times. The URL decoder does its work in the constructor, and
 * later parameter lookups only search the parsed list.
 */
#include "product/util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>


#include "platform/os/ascii.h"
#include "platform/os/mutex.h"
#include "platform/os/program_paths.h"

namespace product {

namespace os = platform::os;
namespace rest = platform::rest;

namespace {

struct SettingsState {
  platform::Mutex mu;
  TnFormatSettings settings GUARDED_BY(mu);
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
  // Floor, not truncation, keeps the milliseconds in 0..999 before 1970 as well: -1 ms becomes
  // second -1 plus 999 ms.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  parts.ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count());
  time_t tt = std::chrono::system_clock::to_time_t(secs);
  localtime_r(&tt, &parts.tm);
  return parts;
}

// `width` is a minimum and does not count the sign: 7 in width 3 gives 007, -5 in width 2 gives
// -05, 120 in width 2 stays 120.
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

TnFormatSettings FormatSettings() {
  SettingsState& s = Settings();
  platform::MutexLock lock(s.mu);
  return s.settings;
}

void SetFormatSettings(const TnFormatSettings& settings) {
  SettingsState& s = Settings();
  platform::MutexLock lock(s.mu);
  s.settings = settings;
}

std::string FormatDateTime(std::string_view pattern, DateTime t) {
  return FormatDateTime(pattern, t, FormatSettings());
}

std::string FormatDateTime(std::string_view pattern, DateTime t, const TnFormatSettings& settings) {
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
      // A quote with no partner takes the rest of the pattern as literal text; `i` then passes the
      // end and the loop stops.
      if (end == std::string_view::npos) end = pattern.size();
      out.append(pattern.substr(i + 1, end - i - 1));
      i = end + 1;
      continue;
    }
    size_t run = RunLength(pattern, i, c);
    switch (c) {
      case 'y':
        // The whole run is used up, whatever its length: in 2024, yyy and yyyy write 2024, y and
        // yy write 24.
        if (run >= 3) AppendNumber(out, tm.tm_year + 1900, 4);
        else AppendNumber(out, (tm.tm_year + 1900) % 100, 2);
        after_hour = false;
        break;
      case 'm':
        // Letters past the second are left for the next turn. The flag survives separators, quotes
        // and other characters, so in dd/mm hh:mm the first mm is the month and the second the
        // minutes.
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
        // Only zzz pads: 7 ms gives 007, while z and zz give 7.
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

std::string TempoFinalFormat(os::Clock::Duration elapsed) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // Without this, each nonzero part would carry its own minus sign.
  if (ms < 0) ms = 0;
  std::string out;
  AppendNumber(out, static_cast<long>(ms / 3'600'000), 2);
  out += ':';
  AppendNumber(out, static_cast<long>(ms / 60'000 % 60), 2);
  out += ':';
  AppendNumber(out, static_cast<long>(ms / 1000 % 60), 2);
  out += '.';
  AppendNumber(out, static_cast<long>(ms % 1000), 3);
  return out;
}

// Holds the clock by address, so the clock must outlive the mark and its copies.
TnTempo::TnTempo(os::Clock& clock) : clock_(&clock), inicio_(clock.Now()) {}

void TnTempo::TempoInicio() { inicio_ = clock_->Now(); }

os::Clock::Duration TnTempo::Decorrido() const { return clock_->Now() - inicio_; }

int64_t TnTempo::DecorridoMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Decorrido()).count();
}

std::string TnTempo::TempoFinal() const { return TempoFinalFormat(Decorrido()); }

std::string PegarDirTemp() { return os::TempFolder(); }

std::string PegarDirInis() { return os::ProgramFolder(); }

size_t LimparTemp(std::string_view pasta, DateTime antes) {
  const std::string dir(pasta);
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) throw std::system_error(errno, std::generic_category(), "LimparTemp " + dir);
  const int dfd = ::dirfd(d.get());
  // File times are wall-clock times: compared on the system clock.
  const auto limite = std::chrono::duration_cast<std::chrono::seconds>(antes.time_since_epoch()).count();
  size_t removidos = 0;
  while (dirent* e = ::readdir(d.get())) {
    const std::string_view nome = e->d_name;
    // The text may stand anywhere in the name, so app.log.1 is kept as well as app.log; the match
    // is case-sensitive.
    if (nome == "." || nome == ".." || nome.find(".log") != std::string_view::npos) continue;
    struct stat st{};
    // Relative to the open folder and without following links: what is
    // deleted is what was looked at.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // Whole seconds are compared: with a limit of 100.7 s, a file from 100.2 s stays and one from
    // 99.9 s goes.
    if (st.st_mtim.tv_sec >= limite) continue;
    if (::unlinkat(dfd, e->d_name, 0) == 0) ++removidos;
  }
  return removidos;
}

std::string PegarEntre(std::string_view texto, std::string_view inicio, std::string_view fim) {
  if (inicio.empty() || fim.empty()) return {};
  size_t start = texto.find(inicio);
  if (start == std::string_view::npos) return {};
  // The end mark is sought only after the start mark, so both may be the same text: #a#b with #
  // for both gives a.
  start += inicio.size();
  size_t end = texto.find(fim, start);
  if (end == std::string_view::npos) end = texto.size();
  return std::string(texto.substr(start, end - start));
}

std::vector<std::string> StrToStrArray(std::string_view texto, std::string_view separador) {
  std::vector<std::string> parts;
  // An empty separator would be found at `start` each time without moving on, and the loop would
  // not end.
  if (separador.empty()) return {std::string(texto)};
  size_t start = 0;
  while (true) {
    size_t pos = texto.find(separador, start);
    if (pos == std::string_view::npos) {
      // n separators give n + 1 parts, empty ones included: a,,b gives a, an empty part and b, and
      // empty text gives one empty part.
      parts.emplace_back(texto.substr(start));
      return parts;
    }
    parts.emplace_back(texto.substr(start, pos - start));
    start = pos + separador.size();
  }
}

TnUrlDecoder::TnUrlDecoder(std::string_view url) {
  std::string_view rest = url;
  // The fragment goes first and the query next, so a ? after # starts no query and a :// inside
  // the query is not taken for a protocol.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query_ = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  bool has_authority = false;
  if (size_t sep = rest.find("://"); sep != std::string_view::npos && rest.substr(0, sep).find('/') == std::string_view::npos) {
    protocolo_ = platform::ascii::ToLower(rest.substr(0, sep));
    rest = rest.substr(sep + 3);
    has_authority = true;
  } else if (rest.starts_with("//")) {
    rest = rest.substr(2);
    has_authority = true;
  }
  if (has_authority) {
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last @ ends the user part, so an @ inside a password does not reach the host.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view port_text;
    // Bracketed hosts contain colons themselves, so they are split before the search for a port:
    // [::1]:8080 gives host ::1 and port 8080.
    if (authority.starts_with('[')) {
      size_t close = authority.find(']');
      host_ = std::string(authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
      if (close != std::string_view::npos && authority.substr(close + 1).starts_with(':')) {
        port_text = authority.substr(close + 2);
      }
    } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      host_ = std::string(authority.substr(0, colon));
      port_text = authority.substr(colon + 1);
    } else {
      host_ = std::string(authority);
    }
    // Decoded only after the split, so an encoded : or @ stays part of the host.
    host_ = rest::UrlDecode(host_);
    std::optional<int64_t> port = platform::ascii::ParseInt64(port_text);
    // A port outside 1..65535 gives way to the protocol's default; protocols other than these four
    // set none here.
    if (port && *port > 0 && *port <= 65535) {
      porta_ = static_cast<int>(*port);
    } else if (protocolo_ == "http" || protocolo_ == "ws") {
      porta_ = 80;
    } else if (protocolo_ == "https" || protocolo_ == "wss") {
      porta_ = 443;
    }
  }
  caminho_ = std::string(rest);
  params_ = rest::ParseQuery(query_);
}

std::optional<std::string> TnUrlDecoder::Parametro(std::string_view nome) const {
  // The first match wins when a name repeats, ignoring case; no result differs from a parameter
  // present with an empty value.
  for (const auto& [name, value] : params_) {
    if (platform::ascii::IEquals(name, nome)) return value;
  }
  return std::nullopt;
}

}  // namespace product
