/*
 * Tests the log writers with real files in a temporary folder and a fake clock. The fixture points
 * the program folder and the log folder there and holds the time at 2024-03-05 07:08:09.045, so
 * that whole lines can be compared as text. The folders, the logging permission and the reloaded
 * settings outlive a single fixture object, so TearDown puts them back after each test. Failures
 * are produced by putting a plain file where the log folder belongs, which makes a write fail
 * until that file is removed.
 */
#include "product/package_logs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/db/testing/local_time.h"
#include "platform/os/program_paths.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/temp_dir.h"
#include "platform/settings/settings.h"
#include "product/date_time.h"
#include "product/nconfig.h"
#include "product/startup.h"

namespace product {

namespace os = platform::os;
namespace settings = platform::settings;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty list, so a check on the number of lines also fails
// when the file was never written.
std::vector<std::string> ReadLines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class PackageLogs : public ::testing::Test {
 protected:
  void SetUp() override {
    os::SetProgramFolderForTest(dir_.path().string());
    SetPastaLogs(Logs().string());
    // The last argument is milliseconds: 7, 8, 9, 45 appears in the lines as 07:08:09.045.
    clock_.SetSystemNow(platform::db::testing::LocalTime(2024, 3, 5, 7, 8, 9, 45));
  }
  void TearDown() override {
    SetPastaLogs({});
    SetPodeGravarLogs(false);
    // The settings file goes before the reload, and the program folder is reset after it, so that
    // the reload no longer finds the LogJobs value of the finished test.
    fs::remove(dir_.path() / settings::kSettingsFileName);
    nConfig().Recarregar();
    os::SetProgramFolderForTest({});
  }
  fs::path Logs() const { return dir_.path() / "logs"; }
  void SetLogJobs(bool on) {
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // reload reads the file.
    std::ofstream(dir_.path() / settings::kSettingsFileName) << "[Orvane]\nLogJobs=" << (on ? 1 : 0) << "\n";
    nConfig().Recarregar();
  }
  // Makes the log folder unusable: a plain file stands where it should be.
  void BlockFolder() {
    // The folder may already hold log files, and fs::remove would fail on a folder that is not
    // empty.
    fs::remove_all(Logs());
    std::ofstream(Logs()) << "x";
  }

  os::testing::TempDir dir_{"logs"};
  os::testing::FakeClock clock_;
};

TEST_F(PackageLogs, WriteLogAppendsTimeStampedLines) {
  // A line number of -1 leaves the "[linha N]" part out, while 7 writes it. The ".log" ending is
  // added even to a name with a dot, so "Outro.log2" becomes "Outro.log2.log".
  WriteLog("primeira", -1, "Error", clock_);
  WriteLog("segunda", 7, "Error", clock_);
  WriteLog("outra", -1, "Outro.log2", clock_);
  EXPECT_EQ(ReadLines(Logs() / "Error.log"),
            (std::vector<std::string>{"2024-03-05 07:08:09.045 primeira", "2024-03-05 07:08:09.045 [linha 7] segunda"}));
  EXPECT_EQ(ReadLines(Logs() / "Outro.log2.log"), (std::vector<std::string>{"2024-03-05 07:08:09.045 outra"}));
}

TEST_F(PackageLogs, DefaultFolderIsLogInTheProgramFolder) {
  SetPastaLogs({});
  EXPECT_EQ(PastaLogs(), dir_.path().string() + "/log/");
  WriteLog("x", -1, "Error", clock_);
  EXPECT_EQ(ReadLines(dir_.path() / "log" / "Error.log").size(), 1u);
}

TEST_F(PackageLogs, NamesThatAreNotPlainFileNamesAreRefused) {
  for (const char* bad : {"", "../Error", "a/b", ".oculto", "com espaço", "x\n"}) {
    EXPECT_THROW(WriteLog("t", -1, bad, clock_), std::invalid_argument) << bad;
  }
  // "../Error" would have landed here, one level above the log folder.
  EXPECT_FALSE(fs::exists(dir_.path() / "Error.log"));
}

TEST_F(PackageLogs, UnwritableFolderRaises) {
  BlockFolder();
  EXPECT_THROW(WriteLog("t", -1, "Error", clock_), std::system_error);
}

TEST_F(PackageLogs, RetriesUntilTheWriteSucceeds) {
  BlockFolder();
  clock_.SetInstantWaits([&](int waits) {
    // Three failed attempts make three pauses, and the fourth attempt writes the line. The
    // blocking entry is a plain file, so a simple remove is enough.
    if (waits == 3) fs::remove(Logs());  // the folder comes back after the third pause
  });
  WriteLogComTentativas("depois de falhas", -1, "Error", clock_);
  EXPECT_EQ(clock_.TakeWaits().size(), 3u);
  EXPECT_EQ(ReadLines(Logs() / "Error.log").size(), 1u);
}

TEST_F(PackageLogs, RetriesGiveUpAfterTheLastAttempt) {
  BlockFolder();
  clock_.SetInstantWaits();
  const os::Clock::MonoTime start = clock_.Now();
  EXPECT_THROW(WriteLogComTentativas("nunca", -1, "Error", clock_), std::system_error);
  // Pauses fall only between attempts, so there is one fewer than attempts and none after the last
  // failure.
  EXPECT_EQ(clock_.TakeWaits(), std::vector<std::chrono::milliseconds>(kWriteLogAttempts - 1, kWriteLogPause));
  EXPECT_EQ(clock_.Now() - start, (kWriteLogAttempts - 1) * kWriteLogPause);
}

TEST_F(PackageLogs, ConcurrentWritersDoNotInterleaveLines) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      // Each thread repeats one letter of its own, so a line mixed from two writers would show a
      // foreign letter or a wrong length.
      const std::string text(600, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) WriteLog(text, -1, "Concorrente", clock_);
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> lines = ReadLines(Logs() / "Concorrente.log");
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::vector<int> per_thread(kThreads);
  for (const std::string& line : lines) {
    // The prefix is 24 characters: 23 for the date and time and one space. Stopping on a wrong
    // length also keeps the access to line[24] in range.
    ASSERT_EQ(line.size(), 24u + 600u) << line.substr(0, 40);
    const char c = line[24];
    ASSERT_EQ(line.substr(24), std::string(600, c));
    ++per_thread[c - 'a'];
  }
  for (int n : per_thread) EXPECT_EQ(n, kLines);
}

TEST_F(PackageLogs, JobLogFollowsPermissionAndLogJobs) {
  // A line is written when `pode` holds and either `log_jobs` or `forcar` does: forcing overrides
  // LogJobs but not the missing permission.
  struct Case {
    bool pode;
    bool log_jobs;
    bool forcar;
    bool written;
  } cases[] = {
      {true, false, false, false},  // LogJobs off: ordinary lines are dropped
      {true, true, false, true},
      {true, false, true, true},
      {false, true, false, false},  // the packages may not log
      {false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pode << c.log_jobs << c.forcar);
    // Without this, the file of an earlier case would make a dropped line look written.
    fs::remove(Logs() / "Jobs.log");
    SetPodeGravarLogs(c.pode);
    SetLogJobs(c.log_jobs);
    GerarLogJobs("linha do job", c.forcar, clock_);
    EXPECT_EQ(fs::exists(Logs() / "Jobs.log"), c.written);
    if (c.written) {
      EXPECT_EQ(ReadLines(Logs() / "Jobs.log"), std::vector<std::string>{"2024-03-05 07:08:09.045 linha do job"});
    }
  }
}

TEST_F(PackageLogs, RunHistoryRecordsEveryCallAndNeverThrows) {
  TnZabriHistorico::RegistrarLog("TnThreadZabriFenwo", 0, 0, clock_);
  TnZabriHistorico::RegistrarLog("TnRotinaX", 2, 1, clock_);
  EXPECT_EQ(ReadLines(Logs() / "ZabriHistorico.log"),
            (std::vector<std::string>{"2024-03-05 07:08:09.045 TnThreadZabriFenwo;0;0",
                                      "2024-03-05 07:08:09.045 TnRotinaX;2;1"}));

  BlockFolder();
  // Both switches are on so that GerarLogJobs really tries to write into the blocked folder; a
  // line dropped beforehand would prove nothing about errors.
  SetPodeGravarLogs(true);
  SetLogJobs(true);
  EXPECT_NO_THROW(TnZabriHistorico::RegistrarLog("x", 1, 0, clock_));
  EXPECT_NO_THROW(GerarLogJobs("y", true, clock_));
}

}  // namespace
}  // namespace product
