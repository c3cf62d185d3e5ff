// The real Zolt program in a program folder of its own (ProgramUnderTest), as
// the integration tests of the job server and of its executors start it:
// optionally with ZoltExe beside it and a port range for its executors.
//
//   ZoltUnderTest zolt(ZOLT_PATH, {.porta = porta, .args = {"/log"}});
//   ASSERT_TRUE(zolt.WaitReady()) << zolt.Output();
//   RawAnswer a = zolt.Call("GET", "/TnInfo/Info");
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os/process_table.h"
#include "platform/os/testing/free_port.h"
#include "platform/rest/testing/program_under_test.h"
#include "platform/rest/testing/raw_http.h"

namespace jobs::server::testing {

class ZoltUnderTest : public platform::rest::testing::ProgramUnderTest {
 public:
  // Every member has a default, so designated initializers may leave any out.
  struct Options {
    // The port of its /porta switch; 0: no /porta switch.
    uint16_t porta = 0;
    // The other switches, after /porta and the executor range.
    std::vector<std::string> args{};
    // The ZoltExe program copied beside it; empty: none. With it, executors
    // take the `portas` ports from `faixa` on (0: a free port).
    std::string zoltexe{};
    uint16_t faixa = 0;
    int portas = 21;
    // Adds files to the program folder before the start.
    std::function<void(const std::filesystem::path&)> antes{};
  };

  ZoltUnderTest(const std::string& zolt_path, Options o)
      : ProgramUnderTest(zolt_path, "Zolt", Args(o),
                         [&o](const std::filesystem::path& pasta) {
                           if (!o.zoltexe.empty()) std::filesystem::copy_file(o.zoltexe, pasta / "ZoltExe");
                           if (o.antes) o.antes(pasta);
                         }),
        porta_(o.porta) {}

  using ProgramUnderTest::WaitReady;
  // Ready on its /porta.
  bool WaitReady() { return ProgramUnderTest::WaitReady(porta_); }

  // One HTTP exchange with it on its /porta (60 s at most).
  platform::rest::testing::RawAnswer Call(std::string_view method, std::string_view target,
                                          std::string_view body = {}) const {
    return platform::rest::testing::RawHttpClient::Tcp(porta_, "127.0.0.1", std::chrono::seconds(60))
        .Exchange(platform::rest::testing::MakeRequest(method, target, body));
  }

  // The executors it started that still run (its children named ZoltExe,
  // zombies left out).
  std::vector<pid_t> Executores() const {
    std::vector<pid_t> pids;
    for (const auto& p : platform::os::NewProcessTable()->List()) {
      if (p.ppid == Pid() && p.exe_name == "ZoltExe" && p.state != 'Z') pids.push_back(p.pid);
    }
    return pids;
  }

 private:
  static std::vector<std::string> Args(const Options& o) {
    std::vector<std::string> args{};
    if (o.porta != 0) args.push_back("/porta:" + std::to_string(o.porta));
    if (!o.zoltexe.empty()) {
      const int faixa = o.faixa != 0 ? o.faixa : platform::os::testing::FreeLoopbackPort();
      args.push_back("/ReservaPortaIni:" + std::to_string(faixa));
      args.push_back("/ReservaPortaFim:" + std::to_string(faixa + o.portas - 1));
    }
    args.insert(args.end(), o.args.begin(), o.args.end());
    return args;
  }

  const uint16_t porta_;
};

}  // namespace jobs::server::testing
