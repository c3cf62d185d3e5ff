/*
 * Checks the logger from outside, through its public calls, and reads the results back in two
 * ways: from the log file once Shutdown has closed it, and from a CaptureForTest that holds the
 * lines in memory. The level set and the open log belong to the process, so a test that opens a
 * log closes it again before it ends. A small type that counts its own formatting shows whether
 * Format does any work for a disabled level.
 */
#include "platform/rest/logging.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/os/testing/temp_dir.h"

namespace platform::log {
namespace {

namespace fs = std::filesystem;
using platform::os::testing::TempDir;

std::vector<std::string> ReadLines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool AnyLineHas(const std::vector<std::string>& lines, std::string_view fragment) {
  for (const auto& l : lines) {
    if (l.find(fragment) != std::string::npos) return true;
  }
  return false;
}

// Seven lines are written and three must reach the file: two under the first set and one while the
// verbose set is active. The folder is two levels deep and does not exist yet, so Init has to make
// both.
TEST(Log, WritesEnabledLevelsToProgramFileInCreatedFolder) {
  TempDir dir;
  fs::path folder = dir.path() / "a" / "temp";
  Init({.program = "VemoExe", .folder = folder, .levels = kError | kCustom4});
  EXPECT_EQ(FilePath(), folder / "VemoExe.log");

  Write(kError, "TnCloneControl", "falhou a porta");
  Write(kCustom4, "", "linha padrao");
  Write(kInfo, "TnCloneControl", "nao deve aparecer");
  Write(kCustom1, "TVemoDMBase", "nem esta");
  // Levels change at run time: the verbose set lets the custom local lines in.
  SetLevels(kVerbose);
  Write(kCustom1, "TVemoDMBase", "passo local");
  SetLevels(kError);
  Write(kCustom1, "TVemoDMBase", "de novo fora");
  Shutdown();
  // kError is in the set chosen last, so this line tests the closed log and not the level filter.
  Write(kError, "", "depois do fim");

  auto lines = ReadLines(folder / "VemoExe.log");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("ERROR TnCloneControl: falhou a porta"), std::string::npos) << lines[0];
  // With an empty instance the text follows the tag directly, without a colon.
  EXPECT_NE(lines[1].find("CUST4 linha padrao"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("CUST1 TVemoDMBase: passo local"), std::string::npos) << lines[2];
  EXPECT_TRUE(FilePath().empty());
}

TEST(Log, InitAppendsToAnExistingLog) {
  TempDir dir;
  Init({.program = "Zolt", .folder = dir.path(), .levels = kInfo});
  Write(kInfo, "", "primeira");
  Shutdown();
  Init({.program = "Zolt", .folder = dir.path(), .levels = kInfo});
  Write(kInfo, "", "segunda");
  Shutdown();
  auto lines = ReadLines(dir.path() / "Zolt.log");
  // Exactly two lines: the second Init neither truncated the file nor added a line of its own.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(AnyLineHas(lines, "primeira"));
  EXPECT_TRUE(AnyLineHas(lines, "segunda"));
}

TEST(Log, InitFailsClearlyWhenTheFolderCannotBeMade) {
  TempDir dir;
  fs::path blocker = dir.path() / "file";
  // The temporary stream closes at the end of the statement and leaves a regular file, under which
  // no folder can be made.
  std::ofstream(blocker) << "x";
  try {
    Init({.program = "VemoExe", .folder = blocker / "sub", .levels = kError});
    // FAIL also returns from the test, so the check after the handler is then not run.
    FAIL() << "Init succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(blocker.string()), std::string::npos) << e.what();
  }
  // The folder is usable here, so the empty program name alone causes the failure, and its
  // exception type differs from that of a folder error.
  EXPECT_THROW(Init({.program = "", .folder = dir.path()}), std::invalid_argument);
}

// The count is static, shared by all objects of the type, so a test sets it to 0 before relying on
// it.
struct Counted {
  static inline std::atomic<int> formatted{0};
};

}  // namespace
}  // namespace platform::log

// A specialisation of an fmt template cannot be declared inside platform::log, so the namespaces
// close before it and reopen after it. It must also come before the first Format call that takes a
// Counted. Parsing of the braces is inherited from the string_view formatter.
template <>
struct fmt::formatter<platform::log::Counted> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const platform::log::Counted&, Ctx& ctx) const {
    ++platform::log::Counted::formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace platform::log {
namespace {

TEST(Log, DisabledLevelFormatsNothing) {
  CaptureForTest capture(kError);
  Counted::formatted = 0;
  Format(kTrace, "", "valor {}", Counted{});
  EXPECT_EQ(Counted::formatted, 0);
  Format(kError, "X", "valor {}", Counted{});
  EXPECT_EQ(Counted::formatted, 1);
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "valor counted");
  EXPECT_EQ(lines[0].instance, "X");
}

TEST(Log, CaptureSeesEnabledLinesAndRestoresTheLevels) {
  // Gives the final check a known value: the set goes from kError to the capture's two levels and
  // back to kError.
  SetLevels(kError);
  {
    CaptureForTest capture(kCustom1 | kCustom2);
    Write(kCustom2, "", "sem componente");
    Write(kCustom1, "TVemoDMBase", "com componente");
    Write(kError, "", "desligado");
    EXPECT_TRUE(capture.Contains(kCustom2, "sem comp"));
    EXPECT_TRUE(capture.Contains(kCustom1, "com comp"));
    // The fragment was logged, but at kCustom2; level and text must match in the same line.
    EXPECT_FALSE(capture.Contains(kCustom1, "sem comp"));
    EXPECT_FALSE(capture.Contains(kError, "desligado"));
    EXPECT_EQ(capture.Lines().size(), 2u);
    EXPECT_THROW(CaptureForTest second, std::logic_error);
    capture.Clear();
    EXPECT_TRUE(capture.Lines().empty());
  }
  EXPECT_EQ(Levels(), kError);
}

TEST(Log, ConcurrentWritersWhileLevelsChange) {
  TempDir dir;
  Init({.program = "Conc", .folder = dir.path(), .levels = kError});
  CaptureForTest capture(kError);
  constexpr int kThreads = 4, kLines = 200;
  std::atomic<bool> stop{false};
  std::thread toggler([&] {
    // Both sets hold kError and each store replaces the whole set at once, so no error line may be
    // lost. Whether a debug line passes depends on timing.
    while (!stop) {
      SetLevels(kError | kDebug);
      SetLevels(kError);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        Format(kError, "W", "t{} i{}", t, i);
        Format(kDebug, "W", "debug t{} i{}", t, i);
      }
    });
  }
  // The writers are joined before the toggler is stopped, so the levels keep changing during all
  // the writing.
  for (auto& w : writers) w.join();
  stop = true;
  toggler.join();
  int errors = 0;
  for (const auto& l : capture.Lines()) errors += l.level == kError;
  EXPECT_EQ(errors, kThreads * kLines);
  Shutdown();
  auto lines = ReadLines(dir.path() / "Conc.log");
  // Only a lower bound is certain: 4 * 200 = 800 error lines, plus however many debug lines got
  // through, at most 800 more.
  EXPECT_GE(lines.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace platform::log
