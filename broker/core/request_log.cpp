// DESIGN
// ------
// Threads: producers on any thread; one writer thread per object, started by
// the constructor and ended by Stop.
//
// Queue: a list of lines under mu_. Append masks and escapes the text before it
// takes the lock, then only pushes the line, so a producer never waits for the
// disk. The writer wakes once a second on the Clock, swaps the list out under
// the lock and writes the batch outside it in one append.
//
// File: opened on the first batch (folders created, mode 0600, the byte-order
// mark written into a new or empty file). After each batch, once the file has
// 100 lines, its size decides a rotation: generation 4 is deleted, 3..0 move
// up by one, and a fresh file is opened. Any failure is logged and the writer
// goes on; the lines of a failed batch are lost, and a closed file is opened
// again by the next batch.
//
// Shutdown: Stop clears the active flag under the lock (later lines are
// refused), then stops and joins the writer, whose last flush writes every
// line accepted before; the file is closed after it.
#include "broker/core/request_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "broker/core/masking.h"
#include "platform/os/file_io.h"
#include "platform/rest/logging.h"

namespace broker::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

void LogError(std::string_view prefix, const std::exception& e) {
  platform::log::Write(platform::log::kError, "", std::string(prefix) + e.what());
}

// One line per request: a line break inside the text is shown, not obeyed.
std::string OneLine(std::string texto) {
  if (texto.find_first_of("\r\n") == std::string::npos) return texto;
  std::string out;
  out.reserve(texto.size() + 8);
  for (char c : texto) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

RequestLogWriter::RequestLogWriter(RequestLogOptions options, platform::os::Clock& clock)
    : options_(std::move(options)), clock_(clock) {
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

RequestLogWriter::~RequestLogWriter() { Stop(); }

bool RequestLogWriter::Append(std::string_view text) {
  std::string linha = OneLine(LimparUrlInteira(text));
  platform::MutexLock lock(mu_);
  if (!active_) return false;
  pending_.push_back(std::move(linha));
  return true;
}

void RequestLogWriter::Stop() {
  {
    platform::MutexLock lock(mu_);
    active_ = false;
  }
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  Close();
}

bool RequestLogWriter::Active() const {
  platform::MutexLock lock(mu_);
  return active_;
}

size_t RequestLogWriter::Pending() const {
  platform::MutexLock lock(mu_);
  return pending_.size();
}

std::string RequestLogWriter::GenerationPath(const std::string& path, int n) {
  if (n == 0) return path;
  const fs::path p(path);
  return (p.parent_path() / (p.stem().string() + "." + std::to_string(n) + p.extension().string())).string();
}

void RequestLogWriter::Run(std::stop_token stop) {
  // A stop ends the wait straight into the last flush.
  while (clock_.WaitUntil(clock_.Now() + kFlushPeriod, stop)) {
    try {
      Flush();
    } catch (const std::exception& e) {
      LogError("nThreadFileLog Worker erro: ", e);
    }
  }
  try {
    Flush();
  } catch (const std::exception& e) {
    LogError("nThreadFileLog Worker flush final erro: ", e);
  }
  Close();
}

void RequestLogWriter::Flush() {
  std::vector<std::string> linhas;
  {
    platform::MutexLock lock(mu_);
    if (pending_.empty()) return;
    linhas.swap(pending_);
  }
  if (fd_ < 0) Open();
  std::string lote;
  for (const std::string& l : linhas) {
    lote += l;
    lote += "\r\n";
  }
  if (int erro = platform::os::WriteAll(fd_, lote); erro != 0) {
    throw std::system_error(erro, std::generic_category(), "cannot write the request log " + options_.path);
  }
  lines_since_rotation_ += linhas.size();
  if (lines_since_rotation_ < kLinesBeforeSizeCheck) return;
  struct stat st{};
  if (::fstat(fd_, &st) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot measure the request log " + options_.path);
  }
  if (static_cast<uint64_t>(st.st_size) >= options_.rotate_bytes) Rotate();
}

void RequestLogWriter::Open() {
  Close();
  const fs::path pasta = fs::path(options_.path).parent_path();
  if (!pasta.empty()) fs::create_directories(pasta);
  const int fd = ::open(options_.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open the request log " + options_.path);
  struct stat st{};
  int erro = ::fstat(fd, &st) == 0 ? 0 : errno;
  // Request texts are for the program's own user alone, also in a file left
  // behind with a wider mode.
  if (erro == 0 && (st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) erro = errno;
  if (erro == 0 && st.st_size == 0) erro = platform::os::WriteAll(fd, kBom);
  if (erro != 0) {
    ::close(fd);
    throw std::system_error(erro, std::generic_category(), "cannot prepare the request log " + options_.path);
  }
  fd_ = fd;
}

void RequestLogWriter::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RequestLogWriter::Rotate() {
  Close();
  const std::string ultima = GenerationPath(options_.path, kGenerations);
  if (fs::exists(ultima)) fs::remove(ultima);
  for (int n = kGenerations - 1; n >= 0; --n) {
    const std::string origem = GenerationPath(options_.path, n);
    if (fs::exists(origem)) fs::rename(origem, GenerationPath(options_.path, n + 1));
  }
  Open();
  lines_since_rotation_ = 0;
}

}  // namespace broker::core
