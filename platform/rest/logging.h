// The program's log family: one log file per program, levels as a bit mask.
//
// Levels are independent bits, not an order: a program logs a set of them (its
// default set, or the verbose set with switch `log`) and may change the set at
// run time. Testing a level is one relaxed atomic load, so a disabled line costs
// nothing more; use Format (or test Enabled first) when building the text costs.
//
//   log::Init({.program = "VemoExe", .folder = dir, .levels = log::kError | log::kCustom4});
//   log::Write(log::kInfo, "TVemoDMServerContainer", "Servidor iniciado");
//   log::Format(log::kDebug, "", "porta {} ocupada", port);
//   log::Shutdown();
#pragma once

#include <fmt/core.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/mutex.h"

namespace platform::log {

enum Level : uint32_t {
  kError = 1u << 0,
  kWarning = 1u << 1,
  kInfo = 1u << 2,
  kDebug = 1u << 3,
  kTrace = 1u << 4,
  kCustom1 = 1u << 5,
  kCustom2 = 1u << 6,
  kCustom4 = 1u << 7,
  // Failures reported as exceptions, and as operating-system exceptions; the
  // trace switch of node control names them beside error.
  kException = 1u << 8,
  kOsException = 1u << 9,
};

using LevelSet = uint32_t;

inline constexpr LevelSet kNoLevels = 0;
// The verbose set: every level.
inline constexpr LevelSet kVerbose = (1u << 10) - 1;

// Short tag written in each line: "ERROR", "WARN", "INFO", "DEBUG", "TRACE",
// "CUST1", "CUST2", "CUST4", "EXC", "OSERR".
std::string_view LevelName(Level level);

struct Options {
  std::string program;            // file name <program>.log
  std::filesystem::path folder;   // created when missing
  LevelSet levels = kError;
  bool console_echo = false;      // also write the logged levels to stdout
};

// Opens the program's log (appending). Call once at start, from the main
// thread, before other threads write. Throws std::runtime_error naming the file
// when the folder or the file cannot be made.
void Init(const Options& options);
// Flushes and closes the log. Lines written afterwards are dropped. Main
// thread, at program stop. Idempotent.
void Shutdown();
// Flushes what was written. Safe for concurrent use.
void Flush();
// The log file's path; empty before Init. Safe for concurrent use.
std::filesystem::path FilePath();

namespace internal {
extern std::atomic<LevelSet> g_levels;
void WriteLine(Level level, std::string_view instance, std::string_view text);
}  // namespace internal

// The level set; safe for concurrent use.
inline void SetLevels(LevelSet levels) { internal::g_levels.store(levels, std::memory_order_relaxed); }
inline LevelSet Levels() { return internal::g_levels.load(std::memory_order_relaxed); }
inline bool Enabled(Level level) { return (Levels() & level) != 0; }

// Writes one line "<instance>: <text>" (just the text when `instance`, the
// writing object's class name, is empty). Safe for concurrent use.
inline void Write(Level level, std::string_view instance, std::string_view text) {
  if (Enabled(level)) internal::WriteLine(level, instance, text);
}

// A failure that ends the program: written at error level and to standard
// error, so the operator sees it whatever the log's levels and echo.
void WriteFatal(std::string_view instance, std::string_view text);

// As Write, formatting with fmt only when the level is enabled.
template <typename... Args>
void Format(Level level, std::string_view instance, fmt::format_string<Args...> format, Args&&... args) {
  if (Enabled(level)) internal::WriteLine(level, instance, fmt::format(format, std::forward<Args>(args)...));
}

// Collects the lines written while it lives, for tests that assert the few
// lines a behaviour requires. Sets the level set to `levels` and restores the
// previous set when it ends. One at a time; safe for concurrent writers.
class CaptureForTest {
 public:
  struct Line {
    Level level;
    std::string instance;
    std::string text;
  };

  explicit CaptureForTest(LevelSet levels = kVerbose);
  ~CaptureForTest();
  CaptureForTest(const CaptureForTest&) = delete;
  CaptureForTest& operator=(const CaptureForTest&) = delete;

  std::vector<Line> Lines() const;
  // Whether a line of `level` holds `fragment` in its text.
  bool Contains(Level level, std::string_view fragment) const;
  void Clear();

 private:
  friend void internal::WriteLine(Level, std::string_view, std::string_view);
  void Add(Level level, std::string_view instance, std::string_view text);

  LevelSet saved_levels_;
  mutable Mutex mu_;
  std::vector<Line> lines_ GUARDED_BY(mu_);
};

}  // namespace platform::log
