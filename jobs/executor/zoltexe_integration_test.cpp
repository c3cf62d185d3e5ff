// The real ZoltExe program on a free loopback port, with loopback fake brokers.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "jobs/server/executor_connection.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/free_port.h"
#include "platform/os/testing/wait.h"
#include "platform/rest/json.h"
#include "platform/rest/testing/program_under_test.h"
#include "platform/rest/testing/raw_http.h"
#include "worker/testing/fake_broker.h"

namespace jobs::executor {
namespace {

namespace json = platform::json;
using platform::os::testing::FakeClock;
using platform::rest::testing::MakeRequest;
using platform::rest::testing::RawAnswer;
using platform::rest::testing::RawHttpClient;
using worker::testing::FakeBroker;

// Fixes the program's path and name, leaving only the arguments to each test.
class ZoltExe : public platform::rest::testing::ProgramUnderTest {
 public:
  explicit ZoltExe(std::vector<std::string> args) : ProgramUnderTest(ZOLTEXE_PATH, "ZoltExe", std::move(args)) {}
};

// One executor as the job server starts it: a name, a port, no brokers.
class ZoltExeTest : public ::testing::Test {
 protected:
  // Each test gets its own process on a port picked just before. The quotes around the name are
  // part of the argument, and the program reports the name without them.
  void SetUp() override {
    port_ = platform::os::testing::FreeLoopbackPort();
    exe_ = std::make_unique<ZoltExe>(
        std::vector<std::string>{"/porta:" + std::to_string(port_), "/nome:\"ZoltExe_Cxdemo_i0_t1\""});
    ASSERT_TRUE(exe_->WaitReady(port_)) << exe_->Output();
  }

  // Opens a new connection per call, so no test depends on one staying open between requests.
  RawAnswer Call(std::string_view method, std::string_view target, std::string_view body = {}) {
    return RawHttpClient::Tcp(port_).Exchange(MakeRequest(method, target, body));
  }

  uint16_t port_ = 0;
  std::unique_ptr<ZoltExe> exe_;
};

// The readiness answer names the executor, as the probe of the job server
// that started it reads it; other answers do not carry it.
TEST_F(ZoltExeTest, TheReadinessAnswerNamesTheExecutor) {
  RawAnswer a = Call("GET", "/root/timestamp");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Executor-Nome"), "ZoltExe_Cxdemo_i0_t1");
  // Uses the job server's own probe, so both sides of the exchange are tested together and not
  // only the header's presence.
  const std::optional<jobs::server::IdentidadeExecutor> quem =
      jobs::server::SondarExecutor(port_, std::chrono::seconds(10));
  ASSERT_TRUE(quem.has_value());
  EXPECT_EQ(quem->nome, "ZoltExe_Cxdemo_i0_t1");
  EXPECT_EQ(quem->conexao, "");  // started without a database
  EXPECT_FALSE(Call("GET", "/root/VemoDmDadosGeraisEcho?x=1").Header("Executor-Nome").has_value());
}

TEST_F(ZoltExeTest, LoadsAndRunsProcessesWithTheExecutorsStatusRule) {
  EXPECT_EQ(Call("GET", "/root/timestamp").status, 200);
  RawAnswer a = Call("GET", "/root/Carregar?_ANomeClient=ZoltExe_Cxdemo_i0_t1&_AIdProgresso=0");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "Pacotes carregados com sucesso.");

  // The value is sent with a space on each side and comes back without them, while the flag "Sim"
  // arrives as true.
  a = Call("POST", "/root/ZoltDMJobsProcessoExecutar?_AActionName=DemoEco&_AValorRondomicoParaRequerido=Sim",
           R"({"Periodo":" 01/2026 "})");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"Parametros":{"Periodo":"01/2026"},"Requerido":true})");

  // The empty body is accepted and the process runs; the 500 comes from the error it reports.
  a = Call("POST", "/root/ZoltDMJobsProcessoExecutar?_AActionName=DemoErro", "");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(json::GetString(json::Parse(a.body), "Erro"), "Erro de demonstração.");
  // The bare word is enough here, unlike in the worker.
  a = Call("POST", "/root/ZoltDMJobsProcessoExecutar?_AActionName=DemoEco", R"({"nota":"error"})");
  EXPECT_EQ(a.status, 500);

  // The job processor refuses a routine that names no action, and writes nothing.
  a = Call("POST", "/root/ZoltDMJobsExecutar", "{}");
  EXPECT_EQ(a.status, 500);
  EXPECT_NE(a.body.find("sem ACTIONNAME"), std::string::npos) << a.body;
  // A body that cannot be parsed is the caller's mistake and gets 400, unlike the 500 of a failed
  // process.
  a = Call("POST", "/root/ZoltDMJobsProcessoExecutar?_AActionName=DemoEco", "{nao json");
  EXPECT_EQ(a.status, 400);

  // The services on the HTTP threads, and the job side's node control, which
  // runs no job server outside the controller role.
  EXPECT_EQ(Call("POST", "/root/ServicoModulo.Echo", R"(["x"])").body, R"({"result":["x"]})");
  // The result is a JSON text inside a JSON array, hence the escaped quotes.
  a = Call("POST", "/root/nCloneControl.Alive", "[]");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"result":["{\"Alive\":true}"]})");
  // The refusal travels in the body with status 200, so the status alone does not tell whether a
  // clone was started.
  a = Call("POST", "/root/nCloneControl.CloneStart", R"(["x",{"Conexao":"demo"},null])");
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("Falha ao criar, base demo não encontrada."), std::string::npos) << a.body;

  auto status = exe_->Terminate();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Success()) << exe_->Output();
}

// The executor's module service is the worker's: its menus too.
TEST_F(ZoltExeTest, ServesTheWorkersMenus) {
  ASSERT_EQ(Call("GET", "/root/Carregar?_ANomeClient=ZoltExe_Cxdemo_i0_t1&_AIdProgresso=0").status, 200);
  RawAnswer a = Call("POST", "/root/ServicoModulo.MenusPegar", R"([3,"Sim","Sim","",""])");
  EXPECT_EQ(a.status, 200) << a.body;
  // The service call wraps the menu text in a result array and escapes it; the GET route below
  // returns the same text bare.
  EXPECT_EQ(a.body, R"({"result":["[[\"TnDPExemplo\", 3]]"]})");
  a = Call("GET", "/root/VemoDMMenusPegar?_ATipo=3&_ATeste=Sim&_ASohLista=Sim");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"([["TnDPExemplo", 3]])");
}

TEST_F(ZoltExeTest, OneRequestAtATime) {
  // A sleeps; once a probe that takes no lock in the worker gets no answer,
  // A holds the request lock.
  RawHttpClient a = RawHttpClient::Tcp(port_, "127.0.0.1", std::chrono::seconds(30));
  // A has to sleep much longer than one probe waits. With 1500 ms against 300 ms, more than a
  // second is left for sending B while A still runs.
  a.Send(MakeRequest("POST", "/root/ZoltDMJobsProcessoExecutar?_AActionName=DemoDormir", R"({"ms":1500})"));
  std::vector<RawHttpClient> probes;
  ASSERT_TRUE(platform::os::testing::WaitForCondition(
      [&] {
        // The short timeout is the signal itself: an answer means A does not hold the lock yet and
        // another probe is needed, and silence for 300 ms means it does.
        RawHttpClient c = RawHttpClient::Tcp(port_, "127.0.0.1", std::chrono::milliseconds(300));
        c.Send(MakeRequest("POST", "/root/ServicoModulo.Echo", R"(["x"])"));
        try {
          c.ReadAnswer();
        } catch (const std::runtime_error&) {
          // Keeps the unanswered connection open until the test ends, so its pending request is
          // not cut off in the middle of the measurement.
          probes.push_back(std::move(c));
          return true;
        }
        return false;
      },
      100, std::chrono::milliseconds(0)));

  // B is sent while A runs; its answer follows A's.
  RawHttpClient b = RawHttpClient::Tcp(port_, "127.0.0.1", std::chrono::seconds(30));
  b.Send(MakeRequest("POST", "/root/ZoltDMJobsProcessoExecutar?_AActionName=DemoDormir", R"({"ms":200})"));
  std::mutex mu;
  std::vector<std::string> ordem;
  // Notes the name only after the whole answer was read, so the list holds the order of the
  // answers. Two threads append to it, hence the mutex.
  auto ler = [&](RawHttpClient& c, std::string nome, RawAnswer& out) {
    out = c.ReadAnswer();
    std::lock_guard lock(mu);
    ordem.push_back(std::move(nome));
  };
  RawAnswer ra, rb;
  {
    // B is read on a second thread so that an early answer would be noticed first. The jthread
    // joins at the end of this block, which completes ordem, ra and rb before they are compared.
    std::jthread tb([&] { ler(b, "B", rb); });
    ler(a, "A", ra);
  }
  EXPECT_EQ(ordem, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(ra.body, R"({"Dormiu":1500})");
  EXPECT_EQ(rb.body, R"({"Dormiu":200})");
}

TEST(ZoltExeCrashTest, TheCrashActionKillsTheProcess) {
  uint16_t port = platform::os::testing::FreeLoopbackPort();
  ZoltExe exe({"/porta:" + std::to_string(port)});
  ASSERT_TRUE(exe.WaitReady(port)) << exe.Output();
  RawHttpClient c = RawHttpClient::Tcp(port);
  c.Send(MakeRequest("POST", "/root/ZoltDMJobsProcessoExecutar?_AActionName=DemoQuebrar", "{}"));
  // The process dies before it answers, so the read fails; the signal checked below tells this
  // apart from a timeout.
  EXPECT_THROW(c.ReadAnswer(), std::runtime_error);
  auto status = exe.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGABRT);
}

TEST(ZoltExeCrashTest, TheHangActionNeverAnswersUntilTheProcessIsKilled) {
  uint16_t port = platform::os::testing::FreeLoopbackPort();
  ZoltExe exe({"/porta:" + std::to_string(port)});
  ASSERT_TRUE(exe.WaitReady(port)) << exe.Output();
  RawHttpClient c = RawHttpClient::Tcp(port, "127.0.0.1", std::chrono::milliseconds(300));
  c.Send(MakeRequest("POST", "/root/ZoltDMJobsProcessoExecutar?_AActionName=DemoTravar", "{}"));
  EXPECT_THROW(c.ReadAnswer(), std::runtime_error);
  // Still running, and it holds the executor: nothing else gets in.
  EXPECT_FALSE(exe.Wait(std::chrono::milliseconds(0)).has_value());
  RawHttpClient probe = RawHttpClient::Tcp(port, "127.0.0.1", std::chrono::milliseconds(300));
  // Even the readiness route gets no answer while the hanging action runs.
  EXPECT_THROW(probe.Exchange(MakeRequest("GET", "/root/timestamp")), std::runtime_error);
  // SIGKILL cannot be caught, so it ends a process that no longer reacts to requests.
  exe.Signal(SIGKILL);
  auto status = exe.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST(ZoltExeControllerTest, RegistersAsAJobExecutorEvenAsACloneAndSendsNoHeartbeat) {
  FakeClock clock;
  // Declared before the program so that it still listens when the program signs off during
  // Terminate.
  FakeBroker broker(clock);
  uint16_t port = platform::os::testing::FreeLoopbackPort();
  ZoltExe exe({"/porta:" + std::to_string(port), "/servidorhttp:\"" + broker.Url() + "\"", "/IpEscravo:127.0.0.1",
               "/apelido:controle", "/Remoto:true", "/ReservaPortaIni:14000", "/ReservaPortaFim:14999"});
  ASSERT_TRUE(exe.WaitReady(port)) << exe.Output();
  ASSERT_TRUE(broker.WaitForCalls("RegistrarServidor", 1));
  auto calls = broker.Calls("RegistrarServidor");
  ASSERT_EQ(calls.size(), 1u);
  // Compares only the part before the version, which may differ from build to build.
  EXPECT_EQ(calls[0].query.substr(0, calls[0].query.find("&Versao=")),
            "Servidor=127.0.0.1&Porta=" + std::to_string(port) +
                "&LimiteClients=0&ReservaPortaIni=14000&ReservaPortaFim=14999&KeyWords=&App=2&Apelido=controle");

  auto status = exe.Terminate();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Success()) << exe.Output();
  // The call is complete once Terminate has returned, so no waiting is needed. Exactly one is
  // expected, with the same address, alias and App as at registration.
  auto fora = broker.Calls("DesRegistrarServidor");
  ASSERT_EQ(fora.size(), 1u);
  EXPECT_EQ(fora[0].query, "Servidor=127.0.0.1&Porta=" + std::to_string(port) + "&Apelido=controle&App=2");
  EXPECT_TRUE(broker.Calls("HeartbeatClient").empty());
}

}  // namespace
}  // namespace jobs::executor
