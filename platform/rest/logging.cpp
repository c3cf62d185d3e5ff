/*
 * Sends log lines to a file, optionally to the console, and to a capture that tests can install.
 * Init builds an spdlog logger and publishes it in a shared state; WriteLine copies the pointer
 * under the mutex and formats outside it, and Shutdown takes the pointer away. The set of enabled
 * levels lives apart in an atomic, which Init and the capture change through SetLevels.
 */
#include "platform/rest/logging.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <iostream>
#include <stdexcept>
#include <system_error>

namespace platform::log {

namespace internal {
std::atomic<LevelSet> g_levels{kNoLevels};
}  // namespace internal

namespace {

// The open log and the test capture. Writers copy the logger pointer under the
// mutex and write outside it, so Shutdown never pulls a logger from under them.
struct State {
  Mutex mu;
  std::shared_ptr<spdlog::logger> logger GUARDED_BY(mu);
  std::filesystem::path path GUARDED_BY(mu);
  CaptureForTest* capture GUARDED_BY(mu) = nullptr;
};

// The first call creates the state; C++ makes that initialisation safe when several threads arrive
// together.
State& GetState() {
  // Never destroyed: threads may still write while statics are torn down.
  static State* state = new State;
  return *state;
}

spdlog::level::level_enum SpdLevel(Level level) {
  switch (level) {
    case kError:
    case kException:
    case kOsException:
      return spdlog::level::err;
    case kWarning:
      return spdlog::level::warn;
    case kDebug:
      return spdlog::level::debug;
    case kTrace:
      return spdlog::level::trace;
    default:
      return spdlog::level::info;  // info and the custom levels
  }
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case kError: return "ERROR";
    case kWarning: return "WARN";
    case kInfo: return "INFO";
    case kDebug: return "DEBUG";
    case kTrace: return "TRACE";
    case kCustom1: return "CUST1";
    case kCustom2: return "CUST2";
    case kCustom4: return "CUST4";
    case kException: return "EXC";
    case kOsException: return "OSERR";
  }
  return "?";
}

// Everything that can fail while opening comes before the shared state is touched, so a throw
// leaves an earlier log in use. Calling it again replaces that log.
void Init(const Options& options) {
  if (options.program.empty()) throw std::invalid_argument("log: program name is empty");
  std::error_code ec;
  std::filesystem::create_directories(options.folder, ec);
  std::filesystem::path path = options.folder / (options.program + ".log");
  if (ec) throw std::runtime_error("log: cannot create folder " + options.folder.string() + ": " + ec.message());
  std::vector<spdlog::sink_ptr> sinks;
  try {
    // `false` means do not truncate: lines from earlier runs stay and new ones are appended.
    sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string(), false));
  } catch (const spdlog::spdlog_ex& e) {
    throw std::runtime_error("log: cannot open " + path.string() + ": " + e.what());
  }
  if (options.console_echo) sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  auto logger = std::make_shared<spdlog::logger>(options.program, sinks.begin(), sinks.end());
  // The level tag is written by us; spdlog's own level only drives flushing.
  logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %t %v");
  // spdlog loggers start at info, which would drop debug and trace lines here.
  logger->set_level(spdlog::level::trace);
  // Lines that must reach the file by default (errors, custom levels) are
  // flushed at once; debug and trace lines wait for the buffer.
  logger->flush_on(spdlog::level::info);

  State& s = GetState();
  std::shared_ptr<spdlog::logger> old;
  {
    MutexLock lock(s.mu);
    old = std::move(s.logger);
    s.logger = std::move(logger);
    s.path = path;
  }
  // Flushed outside the lock so that other writers need not wait for the disk. A thread that
  // copied the old pointer keeps that logger alive until its line is written.
  if (old) old->flush();
  SetLevels(options.levels);
}

// The enabled levels stay as they were; later lines find no logger and reach only an installed
// capture. A second call finds nothing to flush.
void Shutdown() {
  State& s = GetState();
  std::shared_ptr<spdlog::logger> old;
  {
    MutexLock lock(s.mu);
    old = std::move(s.logger);
    s.path.clear();
  }
  if (old) old->flush();
}

void Flush() {
  State& s = GetState();
  std::shared_ptr<spdlog::logger> logger;
  {
    MutexLock lock(s.mu);
    logger = s.logger;
  }
  if (logger) logger->flush();
}

// Empty before a successful Init and after Shutdown.
std::filesystem::path FilePath() {
  State& s = GetState();
  MutexLock lock(s.mu);
  return s.path;
}

void internal::WriteLine(Level level, std::string_view instance, std::string_view text) {
  State& s = GetState();
  std::shared_ptr<spdlog::logger> logger;
  {
    MutexLock lock(s.mu);
    logger = s.logger;
    // Add runs with the state mutex held, so the capture's destructor, which needs the same mutex,
    // cannot finish in the middle of it. The lock order is state first, then the capture's own
    // mutex.
    if (s.capture) s.capture->Add(level, instance, text);
  }
  if (!logger) return;
  std::string_view tag = LevelName(level);
  if (instance.empty()) {
    // The tag is padded to five columns, so "WARN" gets one extra space and texts line up with
    // those after "ERROR". The text is an argument, not the format, so braces in it are written as
    // they stand.
    logger->log(SpdLevel(level), "{:<5} {}", tag, text);
  } else {
    logger->log(SpdLevel(level), "{:<5} {}: {}", tag, instance, text);
  }
}

CaptureForTest::CaptureForTest(LevelSet levels) : saved_levels_(Levels()) {
  State& s = GetState();
  {
    MutexLock lock(s.mu);
    // Thrown before the levels change, and the destructor does not run for a half-built object, so
    // the first capture stays installed.
    if (s.capture) throw std::logic_error("log: a capture is already installed");
    s.capture = this;
  }
  SetLevels(levels);
}

CaptureForTest::~CaptureForTest() {
  State& s = GetState();
  {
    MutexLock lock(s.mu);
    s.capture = nullptr;
  }
  // Puts back the levels read at construction, undoing any change made meanwhile, including one by
  // Init.
  SetLevels(saved_levels_);
}

void CaptureForTest::Add(Level level, std::string_view instance, std::string_view text) {
  MutexLock lock(mu_);
  lines_.push_back({level, std::string(instance), std::string(text)});
}

// Returns a copy, so the caller can walk it while other threads keep logging.
std::vector<CaptureForTest::Line> CaptureForTest::Lines() const {
  MutexLock lock(mu_);
  return lines_;
}

// The level must match exactly and the fragment is case-sensitive; the instance is not searched.
bool CaptureForTest::Contains(Level level, std::string_view fragment) const {
  MutexLock lock(mu_);
  for (const auto& l : lines_) {
    if (l.level == level && l.text.find(fragment) != std::string::npos) return true;
  }
  return false;
}

void CaptureForTest::Clear() {
  MutexLock lock(mu_);
  lines_.clear();
}

void WriteFatal(std::string_view instance, std::string_view text) {
  Write(kError, instance, text);
  // Goes to stderr whether or not a log is open, and endl flushes it at once.
  std::cerr << text << std::endl;
}

}  // namespace platform::log
