// A test fixture with a /proc of fixed files in a temporary folder, for the
// probes and everything built on them.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace platform::os::testing {

class FakeProcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = std::filesystem::path(::testing::TempDir()) /
            ("fake_proc_" + std::string(info->name()) + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void Write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories((root_ / path).parent_path());
    std::ofstream(root_ / path) << text;
  }
  // The machine's cpu lines: user nice system idle iowait irq softirq steal guest guest_nice.
  void MachineCpu(const std::string& columns) {
    Write("stat", "cpu  " + columns + "\ncpu0 " + columns + "\nbtime 1700000000\n");
  }
  // One process's stat file with the given user and system ticks.
  void ProcessCpu(pid_t pid, int utime, int stime) {
    std::string line = std::to_string(pid) + " (w) S 1 1";
    for (int field = 6; field <= 52; ++field) {
      line += " " + std::to_string(field == 14 ? utime : field == 15 ? stime : field == 20 ? 1 : 0);
    }
    Write(std::to_string(pid) + "/stat", line + "\n");
  }
  std::string Root() const { return root_.string(); }

  std::filesystem::path root_;
};

}  // namespace platform::os::testing
