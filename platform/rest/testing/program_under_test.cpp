/*
 * Runs a built program as a child process in a temporary folder and talks to it over HTTP. The
 * constructor prepares the folder and spawns the program, the readiness calls poll until it
 * answers or exits, and the rest signals it, waits for it or reads its output file.
 */
#include "platform/rest/testing/program_under_test.h"

#include <signal.h>

#include <fstream>
#include <sstream>

#include "platform/os/clock.h"
#include "platform/os/testing/wait.h"
#include "platform/rest/testing/raw_http.h"

namespace platform::rest::testing {

namespace fs = std::filesystem;

ProgramUnderTest::ProgramUnderTest(const std::string& built_path, const std::string& name,
                                   std::vector<std::string> args,
                                   const std::function<void(const fs::path& folder)>& before_start)
    : dir_(name) {
  fs::path program = dir_.path() / name;
  std::error_code ec;
  // A hard link is cheap but cannot cross file systems; the copy covers that case and throws if it
  // fails too.
  fs::create_hard_link(built_path, program, ec);
  if (ec) fs::copy_file(built_path, program);
  std::ofstream(dir_.path() / "Versao.ini") << "[Versao]\nVersao=1.2.3.4\nBuild=77\nDataBuild=2026-03-05\n";
  // Runs before the spawn, so the program finds these files when it starts.
  if (before_start) before_start(dir_.path());
  os::SpawnOptions o;
  o.program = program.string();
  o.args = std::move(args);
  o.args.push_back("/bind:127.0.0.1");
  o.stdout_target = os::OutputTarget::File((dir_.path() / "out.txt").string(), false);
  o.stderr_target = o.stdout_target;
  o.working_dir = dir_.path().string();
  o.kill_on_destroy = true;
  process_ = os::NewProcessSpawner(os::Clock::Real())->Spawn(o);
}

template <class Probe>
bool ProgramUnderTest::WaitFor(Probe probe) {
  bool ended = false;
  bool answered = os::testing::WaitForCondition(
      [&] {
        // A refused connection throws while the program is still starting, so an exception only
        // means "not yet".
        try {
          if (probe()) return true;
        } catch (const std::exception&) {
        }
        // A zero wait merely checks for an exit, and ending the poll here avoids sitting out all
        // 400 tries.
        ended = process_->Wait(std::chrono::milliseconds(0)).has_value();
        return ended;
      },
      400, std::chrono::milliseconds(50));
  // The poll also succeeds when the program has ended, so that case is taken out again.
  return answered && !ended;
}

bool ProgramUnderTest::WaitReady(uint16_t port, const std::string& probe) {
  return WaitFor([&] {
    return RawHttpClient::Tcp(port, "127.0.0.1", std::chrono::seconds(2)).Exchange(MakeRequest("GET", probe)).status ==
           200;
  });
}

bool ProgramUnderTest::WaitReadyUnix(const std::string& socket_path, const std::string& probe) {
  return WaitFor([&] {
    return RawHttpClient::Unix(socket_path, std::chrono::seconds(2)).Exchange(MakeRequest("GET", probe)).status == 200;
  });
}

void ProgramUnderTest::Signal(int signal) { ::kill(process_->Pid(), signal); }

std::optional<os::ExitStatus> ProgramUnderTest::Wait(std::chrono::milliseconds limit) { return process_->Wait(limit); }

std::optional<os::ExitStatus> ProgramUnderTest::Terminate() {
  Signal(SIGTERM);
  return Wait();
}

pid_t ProgramUnderTest::Pid() const { return process_->Pid(); }

std::string ProgramUnderTest::Output() const {
  std::ifstream in(dir_.path() / "out.txt");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace platform::rest::testing
