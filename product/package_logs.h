// The packages' own log files, kept apart from the program's log family: named
// logs (`WriteLog`, e.g. the "Error" log of the error journals), the job log
// (`GerarLogJobs`) and the automation run history (`TnZabriHistorico`).
//
// Every file lives in the log folder, "<program folder>log/" unless set, and
// gets one line per entry: "<yyyy-mm-dd hh:nn:ss.zzz> <text>". A line is
// written by one append of the whole line, so concurrent writers (threads or
// processes) never interleave inside a line. Files are opened per write, so a
// file deleted or moved away is simply started again. Every writer takes the
// clock whose wall-clock time stamps its lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/os/clock.h"

namespace product {

namespace os = platform::os;

// The log folder, with a trailing '/'; created (with its parents) when missing.
// Throws std::system_error when it cannot be made. Safe for concurrent use.
std::string PastaLogs();
// Sets the log folder; empty restores "<program folder>log/". Safe for concurrent use.
void SetPastaLogs(std::string folder);

// Log names become file names: letters, digits, '_', '-' and '.', not starting
// with '.'. Anything else throws std::invalid_argument.
//
// Appends one line with `texto` to "<log folder><nome>.log", stamped with the
// wall-clock time of `clock`. `linha` is a line number of the caller; when not
// negative it goes into the line as "[linha N] ".
// Throws std::system_error when the folder or the file cannot be written.
// Safe for concurrent use.
void WriteLog(std::string_view texto, int linha, std::string_view nome, os::Clock& clock);

// The retry rule of the error journals: WriteLog, and after each failure a
// pause of kWriteLogPause on `clock` and another attempt; the failure of the
// last of kWriteLogAttempts attempts propagates. Safe for concurrent use.
inline constexpr int kWriteLogAttempts = 51;
inline constexpr std::chrono::milliseconds kWriteLogPause{20};
void WriteLogComTentativas(std::string_view texto, int linha, std::string_view nome, os::Clock& clock);

// The job log, "<log folder>Jobs.log". A line is written only while the
// packages may write their own logs (PodeGravarLogs, startup.h) and either the
// job-trace setting `LogJobs` (nconfig.h) is on or `forcar` is true; the
// callers' ordinary lines pass false. Errors of the file system do not reach
// the caller (a trace must never fail the job it traces): the first failure
// after a success goes to the program's log at error level. Safe for concurrent use.
inline constexpr std::string_view kLogJobsNome = "Jobs";
void GerarLogJobs(std::string_view texto, bool forcar, os::Clock& clock);

// The automation run history, "<log folder>ZabriHistorico.log", one line per
// call: "<name>;<origin>;<status>". Origins of the callers: 0 the scheduler's
// own start and end, 1 an automation routine, 2 a post to the job service;
// status 0 start, 1 end. Written whatever the log settings say (it is a record
// of runs, not a trace). Callers record from destructors, so errors are
// reported as GerarLogJobs reports them, never thrown. Safe for concurrent use.
class TnZabriHistorico {
 public:
  static constexpr std::string_view kNome = "ZabriHistorico";
  static void RegistrarLog(std::string_view nome, int origem, int status, os::Clock& clock);
};

}  // namespace product
