/*
 * Appends stamped lines to named log files. WriteLog checks the name, builds the whole line,
 * resolves the folder and hands both to AppendLine, throwing on failure. The other writers go
 * through it: one retries, while the job log and the run history swallow the error and report it
 * once through a flag they share.
 */
#include "product/package_logs.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <stop_token>
#include <system_error>

#include "platform/os/file_io.h"
#include "platform/os/mutex.h"
#include "platform/os/program_paths.h"
#include "platform/rest/logging.h"
#include "product/date_time.h"
#include "product/nconfig.h"
#include "product/startup.h"

namespace product {

namespace os = platform::os;

namespace {

struct FolderState {
  platform::Mutex mu;
  std::string override_folder GUARDED_BY(mu);
};
FolderState& Folder() {
  static auto* state = new FolderState();  // leaked: read during exit
  return *state;
}

// Serialises this process's appends; O_APPEND keeps other processes' lines whole.
platform::Mutex& WriteMutex() {
  static auto* mu = new platform::Mutex();
  return *mu;
}

// The name is joined to the log folder, so refusing '/' and a leading '.' keeps the file inside
// it. Emptiness is tested first because front() needs a character.
void CheckName(std::string_view nome) {
  bool ok = !nome.empty() && nome.front() != '.';
  for (char c : nome) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '_' || c == '-' || c == '.';
    ok = ok && allowed;
  }
  if (!ok) throw std::invalid_argument("nome de log inválido: \"" + std::string(nome) + "\"");
}

void AppendLine(const std::string& path, const std::string& line) {
  platform::MutexLock lock(WriteMutex());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open log file " + path);
  // The result is kept until the descriptor is closed, so a failed write does not leak it.
  const int err = os::WriteAll(fd, line);
  ::close(fd);
  if (err != 0) throw std::system_error(err, std::generic_category(), "cannot write log file " + path);
}

// Reports the first failure after a success, so a broken folder does not flood the log.
std::atomic<bool> g_failure_reported{false};

void ReportFailure(std::string_view what, const std::exception& e) {
  // exchange returns the old value, so of several threads failing together only one reports.
  if (!g_failure_reported.exchange(true)) {
    platform::log::Format(platform::log::kError, "", "{}: não foi possível gravar: {}", what, e.what());
  }
}

}  // namespace

std::string PastaLogs() {
  std::string folder;
  {
    // The lock covers only the copy of the setting; the file system work below runs without it.
    FolderState& f = Folder();
    platform::MutexLock lock(f.mu);
    folder = f.override_folder;
  }
  if (folder.empty()) folder = os::ProgramFolder() + "log";
  if (folder.back() != '/') folder += '/';
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec || !std::filesystem::is_directory(folder)) {
    // Covers a path that produced no error yet is not a directory, so the exception never carries
    // an empty code.
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    throw std::system_error(ec, "cannot create log folder " + folder);
  }
  return folder;
}

void SetPastaLogs(std::string folder) {
  FolderState& f = Folder();
  platform::MutexLock lock(f.mu);
  f.override_folder = std::move(folder);
}

void WriteLog(std::string_view texto, int linha, std::string_view nome, os::Clock& clock) {
  CheckName(nome);
  std::string line = FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", Now(clock), LocaleFormat{});
  line += ' ';
  // Zero counts as a line number; callers without one pass -1.
  if (linha >= 0) line += "[linha " + std::to_string(linha) + "] ";
  line += texto;
  line += '\n';
  AppendLine(PastaLogs() + std::string(nome) + ".log", line);
}

void WriteLogComTentativas(std::string_view texto, int linha, std::string_view nome, os::Clock& clock) {
  for (int attempt = 1;; ++attempt) {
    try {
      WriteLog(texto, linha, nome, clock);
      return;
    } catch (const std::system_error&) {
      // Attempt 51 rethrows without pausing, so at most 50 pauses of 20 ms, one second, are spent.
      // An invalid name throws std::invalid_argument, which is not caught here and fails at once.
      if (attempt >= kWriteLogAttempts) throw;
    }
    clock.SleepFor(kWriteLogPause, std::stop_token());
  }
}

void GerarLogJobs(std::string_view texto, bool forcar, os::Clock& clock) {
  if (!PodeGravarLogs()) return;
  if (!forcar && !nConfig().GetLogJobs()) return;
  try {
    WriteLog(texto, -1, kLogJobsNome, clock);
    // A success re-arms the report, so the next failure is logged again.
    g_failure_reported.store(false);
  } catch (const std::exception& e) {
    ReportFailure("GerarLogJobs", e);
  }
}

// Catches everything derived from std::exception, because an exception leaving a destructor during
// unwinding would end the process.
void TnZabriHistorico::RegistrarLog(std::string_view nome, int origem, int status, os::Clock& clock) {
  try {
    WriteLog(std::string(nome) + ";" + std::to_string(origem) + ";" + std::to_string(status), -1, kNome, clock);
    g_failure_reported.store(false);
  } catch (const std::exception& e) {
    ReportFailure("TnZabriHistorico.RegistrarLog", e);
  }
}

}  // namespace product
