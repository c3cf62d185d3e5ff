// The real Zolt with real ZoltExe executors: a call forwarded to a fresh
// executor, an executor that crashes mid-call, and a job server killed with
// its executors running.
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/os/process_table.h"
#include "platform/os/testing/free_port.h"
#include "platform/os/testing/wait.h"
#include "platform/rest/json.h"
#include "platform/rest/testing/program_under_test.h"
#include "platform/rest/testing/raw_http.h"

namespace jobs::executor {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using platform::rest::testing::MakeRequest;
using platform::rest::testing::RawAnswer;
using platform::rest::testing::RawHttpClient;

// Zolt in a program folder with ZoltExe beside it, executors on ports of
// their own.
class ZoltComExecutores : public platform::rest::testing::ProgramUnderTest {
 public:
  explicit ZoltComExecutores(uint16_t porta)
      : ProgramUnderTest(ZOLT_PATH, "Zolt", Args(porta),
                         [](const fs::path& pasta) { fs::copy_file(ZOLTEXE_PATH, pasta / "ZoltExe"); }),
        porta_(porta) {}

  RawAnswer Call(std::string_view method, std::string_view target, std::string_view body = {}) {
    return RawHttpClient::Tcp(porta_, "127.0.0.1", std::chrono::seconds(60))
        .Exchange(MakeRequest(method, target, body));
  }

  // The executors this job server started (children named ZoltExe).
  std::vector<pid_t> Executores() {
    std::vector<pid_t> pids;
    for (const auto& p : platform::os::NewProcessTable()->List()) {
      if (p.ppid == Pid() && p.exe_name == "ZoltExe" && p.state != 'Z') pids.push_back(p.pid);
    }
    return pids;
  }

 private:
  static std::vector<std::string> Args(uint16_t porta) {
    const uint16_t faixa = platform::os::testing::FreeLoopbackPort();
    return {"/porta:" + std::to_string(porta), "/servico", "/ReservaPortaIni:" + std::to_string(faixa),
            "/ReservaPortaFim:" + std::to_string(faixa + 20)};
  }
  uint16_t porta_;
};

bool Vivo(pid_t pid) { return platform::os::NewProcessTable()->Alive(pid); }

TEST(ZoltComExecutores, AForwardedCallReachesAFreshExecutorAndComesBack) {
  const uint16_t porta = platform::os::testing::FreeLoopbackPort();
  ZoltComExecutores zolt(porta);
  ASSERT_TRUE(zolt.WaitReady(porta)) << zolt.Output();

  RawAnswer a = zolt.Call("POST", "/TZoltDMJobs/ProcessoExecutar?_AActionName=DemoEco&x=2026/12/17", R"({"a":1})");
  ASSERT_EQ(a.status, 200) << a.body;
  json::Value eco = json::Parse(a.body);
  EXPECT_EQ(json::Serialize(eco.as_object().at("Parametros")), R"({"a":1})");
  ASSERT_EQ(zolt.Executores().size(), 1u);

  // The idle executor is used again; an error answer passes through.
  EXPECT_EQ(zolt.Call("POST", "/TZoltDMJobs/ProcessoExecutar?_AActionName=DemoErro", "{}").status, 500);
  EXPECT_EQ(zolt.Executores().size(), 1u);
  EXPECT_TRUE(zolt.Terminate()->Success()) << zolt.Output();
}

TEST(ZoltComExecutores, AnExecutorThatCrashesIsEndedAndTheCallTriedOnceMore) {
  const uint16_t porta = platform::os::testing::FreeLoopbackPort();
  ZoltComExecutores zolt(porta);
  ASSERT_TRUE(zolt.WaitReady(porta)) << zolt.Output();

  RawAnswer a = zolt.Call("POST", "/TZoltDMJobs/ProcessoExecutar?_AActionName=DemoQuebrar", "{}");
  EXPECT_EQ(a.status, 500) << a.body;
  RawAnswer info = zolt.Call("GET", "/TnInfo/Info?requestsativas");
  json::Value erros = json::Parse(info.body).as_object().at("Erros");
  // Both attempts crashed their executor: two entries, each ended.
  EXPECT_EQ(json::GetInt(erros, "TotalErros"), 2) << info.body;
  for (const auto& e : erros.as_object().at("erros").as_array()) {
    EXPECT_TRUE(e.as_object().at("DerrubouClient").as_bool());
    EXPECT_EQ(json::GetString(e, "Uri"), "root/ZoltDMJobsProcessoExecutar?_AActionName=DemoQuebrar");
  }
  // Neither is left behind, and a new call gets a working executor.
  EXPECT_TRUE(zolt.Executores().empty());
  EXPECT_EQ(zolt.Call("POST", "/TZoltDMJobs/ProcessoExecutar?_AActionName=DemoEco", "{}").status, 200);
  EXPECT_TRUE(zolt.Terminate()->Success()) << zolt.Output();
}

TEST(ZoltComExecutores, KillingTheJobServerLeavesNoExecutorRunning) {
  const uint16_t porta = platform::os::testing::FreeLoopbackPort();
  ZoltComExecutores zolt(porta);
  ASSERT_TRUE(zolt.WaitReady(porta)) << zolt.Output();
  ASSERT_EQ(zolt.Call("POST", "/TZoltDMJobs/ProcessoExecutar?_AActionName=DemoEco", "{}").status, 200);
  const std::vector<pid_t> executores = zolt.Executores();
  ASSERT_EQ(executores.size(), 1u);

  zolt.Signal(SIGKILL);
  zolt.Wait();
  EXPECT_TRUE(platform::os::testing::WaitForCondition([&] { return !Vivo(executores[0]); }))
      << "executor " << executores[0] << " outlived its job server";
}

}  // namespace
}  // namespace jobs::executor
