// Small helpers of the runtime packages: current time (`Now`, `Date`),
// date-time text, the stopwatch (`TempoInicio`, `TempoFinal`), folders and the
// text helpers the services call (`PegarEntre`, `StrToStrArray`, `TnUrlDecoder`).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/clock.h"
#include "platform/rest/http_types.h"

namespace product {

namespace os = platform::os;
namespace rest = platform::rest;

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
struct TnFormatSettings {
  char date_separator = '/';
  char time_separator = ':';
  char decimal_separator = '.';
  char thousand_separator = ',';
  std::string short_date_format = "mm/dd/yyyy";
  std::string long_time_format = "hh:nn:ss";
};

// A copy of the process-wide settings. Safe for concurrent use.
TnFormatSettings FormatSettings();
// Replaces them. Safe for concurrent use; meant for start-up.
void SetFormatSettings(const TnFormatSettings& settings);

// Local time `t` written by a pattern of the packages' form:
//   yyyy year, yy two-digit year, mm month (minutes right after hh or h),
//   m month without padding, dd day, d day without padding, hh hour, h hour
//   without padding, nn minutes, ss seconds, zzz milliseconds,
//   '/' the date separator, ':' the time separator,
//   text in double or single quotes as it stands; any other character as it stands.
// Letters are read without regard to case. Safe for concurrent use.
std::string FormatDateTime(std::string_view pattern, DateTime t);
// FormatDateTime with the given settings instead of the process-wide ones.
std::string FormatDateTime(std::string_view pattern, DateTime t, const TnFormatSettings& settings);

// ---- Stopwatch ---------------------------------------------------------------

// Elapsed time as "hh:nn:ss.zzz" (hours grow past two digits when needed;
// negative durations read as zero), e.g. "00:00:01.250" or "26:03:00.000".
std::string TempoFinalFormat(os::Clock::Duration elapsed);

// A stopwatch mark. One thread at a time; copies are independent marks.
class TnTempo {
 public:
  // Started at construction.
  explicit TnTempo(os::Clock& clock);

  // Restarts the mark now.
  void TempoInicio();
  // Time since the mark.
  os::Clock::Duration Decorrido() const;
  int64_t DecorridoMs() const;
  // Time since the mark, as TempoFinalFormat writes it.
  std::string TempoFinal() const;

 private:
  os::Clock* clock_;
  os::Clock::MonoTime inicio_;
};

// A mark started now; TempoFinal gives its elapsed text.
inline TnTempo TempoInicio(os::Clock& clock) { return TnTempo(clock); }
inline std::string TempoFinal(const TnTempo& mark) { return mark.TempoFinal(); }

// ---- Folders -----------------------------------------------------------------

// The packages' temporary folder: "<program folder>temp/", created when missing.
// Throws std::system_error when it cannot be made.
std::string PegarDirTemp();
// The folder of the packages' INI files: the program folder, with a trailing '/'.
std::string PegarDirInis();
// The purge of temporary files (`LimparTemp`): deletes the regular files
// directly inside `pasta` last written before `antes`. Logs (names holding
// ".log"), sockets, sub-folders (the result cache) and symbolic links are left
// alone; a file that cannot be deleted is skipped. Answers how many went.
// Throws std::system_error when the folder cannot be read.
size_t LimparTemp(std::string_view pasta, DateTime antes);

// ---- Text helpers ------------------------------------------------------------

// The text between the first occurrence of `inicio` and the next occurrence of
// `fim` after it. Empty when `inicio` does not occur or a marker is empty;
// when `fim` does not follow, everything after `inicio` (so that maskers cut
// a secret that runs to the end of the text). Case-sensitive.
std::string PegarEntre(std::string_view texto, std::string_view inicio, std::string_view fim);

// Splits `texto` at every `separador`, keeping empty items: "a!!b!" gives
// {"a", "", "b", ""} and "" gives {""}. An empty separator gives the whole text.
std::vector<std::string> StrToStrArray(std::string_view texto, std::string_view separador);

// Reads a URL ("scheme://user@host:port/path?query#fragment"; the scheme and
// authority may be missing, as in "/path?query" or "path?query"). The host of
// an IPv6 address is given without its brackets. Immutable: safe for concurrent reads.
class TnUrlDecoder {
 public:
  explicit TnUrlDecoder(std::string_view url);

  // Lower-cased scheme ("http"); empty when none.
  const std::string& Protocolo() const { return protocolo_; }
  const std::string& Host() const { return host_; }
  // The port given, else 80 for http/ws, 443 for https/wss, else 0.
  int Porta() const { return porta_; }
  // The path as sent, not decoded, starting with '/' when the URL has an authority.
  const std::string& Caminho() const { return caminho_; }
  // The raw query (after '?', before '#'), not decoded.
  const std::string& Query() const { return query_; }
  // Decoded query items in order ('+' reads as blank).
  const rest::UrlParams& Parametros() const { return params_; }
  // The first item whose name equals `nome` without regard to ASCII case.
  std::optional<std::string> Parametro(std::string_view nome) const;

 private:
  std::string protocolo_;
  std::string host_;
  int porta_ = 0;
  std::string caminho_;
  std::string query_;
  rest::UrlParams params_;
};

}  // namespace product
