// A real program of ours, run by an integration test in a program folder of
// its own (the program's settings, temp folder and sockets live there), with
// its output in a file, stopped by SIGTERM (the service stop) and killed
// should the test end early.
//
//   ProgramUnderTest zolt(ZOLT_PATH, "Zolt", {"/porta:" + std::to_string(port)});
//   ASSERT_TRUE(zolt.WaitReady(port)) << zolt.Output();
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/process.h"
#include "platform/os/testing/temp_dir.h"

namespace platform::rest::testing {

class ProgramUnderTest {
 public:
  // Links (or copies) `built_path` into a new folder as `name`, writes a
  // Versao.ini beside it and `before_start` may add files; then starts it
  // with `args` plus /bind:127.0.0.1.
  ProgramUnderTest(const std::string& built_path, const std::string& name, std::vector<std::string> args,
                   const std::function<void(const std::filesystem::path& folder)>& before_start = {});

  // Polls `GET <probe>` on the loopback port until it answers 200 (bounded);
  // false when the program ended first.
  bool WaitReady(uint16_t port, const std::string& probe = "/root/timestamp");
  // The same over a Unix socket.
  bool WaitReadyUnix(const std::string& socket_path, const std::string& probe);

  void Signal(int signal);
  std::optional<os::ExitStatus> Wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::optional<os::ExitStatus> Terminate();
  pid_t Pid() const;

  // What it wrote to stdout and stderr so far.
  std::string Output() const;
  const std::filesystem::path& Folder() const { return dir_.path(); }

 private:
  template <class Probe>
  bool WaitFor(Probe probe);

  os::testing::TempDir dir_;
  os::ProcessPtr process_;
};

}  // namespace platform::rest::testing
