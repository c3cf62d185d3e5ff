// The real VemoExe program on a free loopback port, with loopback fake brokers.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/os/process.h"
#include "platform/rest/json.h"
#include "platform/rest/testing/program_under_test.h"
#include "platform/rest/testing/raw_http.h"
#include "platform/os/testing/temp_dir.h"
#include "worker/testing/fake_broker.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/free_port.h"
#include "platform/os/testing/wait.h"

namespace worker {
namespace {

namespace fs = std::filesystem;
using platform::rest::testing::MakeRequest;
using platform::rest::testing::RawAnswer;
using platform::rest::testing::RawHttpClient;
using platform::os::testing::FakeClock;
using worker::testing::FakeBroker;

// One VemoExe in a program folder of its own.
class VemoExe : public platform::rest::testing::ProgramUnderTest {
 public:
  explicit VemoExe(std::vector<std::string> args) : ProgramUnderTest(VEMOEXE_PATH, "VemoExe", std::move(args)) {}
};

class VemoExeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = platform::os::testing::FreeLoopbackPort();
    exe_ = std::make_unique<VemoExe>(std::vector<std::string>{
        "/porta:" + std::to_string(port_), "/servidorhttp:\"" + b1_.Url() + ";" + b2_.Url() + "\"",
        "/IpEscravo:127.0.0.1", "/apelido:no demo", "/nome:\"Cliente Demo\""});
    ASSERT_TRUE(exe_->WaitReady(port_)) << exe_->Output();
  }

  RawAnswer Call(std::string_view method, std::string_view target, std::string_view body = {}) {
    return RawHttpClient::Tcp(port_).Exchange(MakeRequest(method, target, body));
  }

  // Stamps the brokers' calls; nothing here reads them.
  FakeClock clock_;
  FakeBroker b1_{clock_};
  FakeBroker b2_{clock_};
  uint16_t port_ = 0;
  std::unique_ptr<VemoExe> exe_;
};

TEST_F(VemoExeTest, RegistersWithBothBrokersAndDeregistersOnStop) {
  // The listener opens before the registration: wait for the second broker's turn.
  ASSERT_TRUE(b2_.WaitForCalls("RegistrarServidor", 1));
  for (FakeBroker* b : {&b1_, &b2_}) {
    auto calls = b->Calls("RegistrarServidor");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].query, "Servidor=127.0.0.1&Porta=" + std::to_string(port_) +
                                  "&LimiteClients=0&ReservaPortaIni=0&ReservaPortaFim=0&KeyWords=&App=1"
                                  "&Apelido=no%20demo&Versao=1.2.3.4%20Compilacao%3A%2077%2005%2F03%2F2026%20Win64");
  }
  EXPECT_TRUE(b1_.Calls("HeartbeatClient").empty());

  auto status = exe_->Terminate();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Success()) << exe_->Output();
  EXPECT_EQ(b1_.Calls("DesRegistrarServidor").size(), 1u);
  EXPECT_EQ(b2_.Calls("DesRegistrarServidor").size(), 1u);
  std::string out = exe_->Output();
  EXPECT_NE(out.find("Executando na porta: " + std::to_string(port_)), std::string::npos) << out;
  EXPECT_NE(out.find("Registrado no servidor " + b2_.Url()), std::string::npos) << out;
}

TEST_F(VemoExeTest, GeneralServicesAnswerInBothForms) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;
  } cases[] = {
      {"POST", "/root/ServicoModulo.Echo", R"(["olá mundo"])", 200, R"({"result":["olá mundo"]})"},
      {"GET", "/root/ServicoModulo.Echo?_AString=a%20b", "", 200, R"({"result":["a b"]})"},
      {"GET", "/root/VemoDmDadosGeraisEcho?a%20b", "", 200, "a b"},
      {"GET", "/root/Carregar?_ANomeClient=Cliente&_AIdProgresso=12", "", 200, "Pacotes carregados com sucesso."},
      {"GET", "/root/VemoDmDadosGeraisPegarVersaoOrvane", "", 200, R"({"Versao":"1.2.3.4"})"},
  };
  for (const Case& c : cases) {
    RawAnswer a = Call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.target << " " << a.body;
    EXPECT_EQ(a.body, c.answer) << c.target;
  }
}

// The menus of the catalogue the first Carregar builds, in both forms.
TEST_F(VemoExeTest, MenusOfTheCatalogueInBothForms) {
  ASSERT_EQ(Call("GET", "/root/Carregar?_ANomeClient=Cliente&_AIdProgresso=1").status, 200);
  RawAnswer lista = Call("GET", "/root/VemoDMMenusPegar?_ATipo=3&_ATeste=Sim&_ASohLista=Sim");
  EXPECT_EQ(lista.status, 200);
  EXPECT_EQ(lista.body, R"([["TnDPExemplo", 3]])");
  RawAnswer arvore = Call("GET", "/root/VemoDMMenusPegar?_ATipo=3");
  EXPECT_EQ(arvore.status, 200);
  EXPECT_NE(arvore.body.find(R"("Name":"TnDPExemplo")"), std::string::npos) << arvore.body;
  RawAnswer r = Call("POST", "/root/ServicoModulo.MenusPegar", R"([3,"","","",""])");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(platform::json::AsString(platform::json::Get(platform::json::Parse(r.body), "result").at(0)),
            arvore.body);
}

TEST_F(VemoExeTest, BadRequestsAnswerErrorsAndTheProcessGoesOn) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string fragment;
  } cases[] = {
      {"GET", "/root/NoSuchMethod", "", 400, "Unknown route"},
      {"GET", "/other/timestamp", "", 400, ""},
      {"POST", "/root/ServicoModulo.NoSuchMethod", "[]", 400, "Unknown method"},
      {"POST", "/root/ServicoModulo.Echo", "[\"unterminated", 400, "not JSON"},
      {"POST", "/root/ServicoModulo.Echo", R"({"text":"x"})", 400, "missing argument"},
      {"POST", "/root/ServicoModulo.Echo", "[]", 400, "expects 1 argument"},
      {"POST", "/root/ServicoModulo.Echo", R"(["a","b"])", 400, "expects 1 argument"},
      {"POST", "/root/ServicoModulo.Carregar", R"(["cliente","doze"])", 400, "argument 2"},
      {"POST", "/root/ServicoModulo.MenusPegar", R"([true,"","","",""])", 400, "argument 1"},
      {"GET", "/root/Carregar?_AIdProgresso=1", "", 400, "_ANomeClient"},
      // "Not available" is 500: the brokers' client reads 501 as a broken
      // connection and sends the request again.
      {"POST", "/root/nCloneControl.CloneStart", R"(["a\"b",null,null])", 500, "Nome do clone inválido"},
      {"POST", "/root/ServicoIntegracao.Importar", R"(["a","b","c","d",false,false])", 500,
       "ServicoIntegracao.Importar não está disponível neste worker"},
      // A query without its required echo fails before its answer starts.
      {"GET", "/root/VemoDMConsultaPegar?_AActionName=x", "", 400, "_AsEcho"},
      {"GET", "/root/vemodmmenuspegar?_ATipo=um", "", 400, "_ATipo"},
      // A business service of a program started without a database.
      {"POST", "/root/VemoDMCadastrosInserir", "{}", 500, "não tem módulo de conexão"},
  };
  for (const Case& c : cases) {
    RawAnswer a = Call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.target << " " << c.body << " -> " << a.body;
    EXPECT_NE(a.body.find("\"errorCode\":" + std::to_string(c.status)), std::string::npos) << a.body;
    EXPECT_NE(a.body.find(c.fragment), std::string::npos) << c.target << " -> " << a.body;
  }
  EXPECT_EQ(Call("GET", "/root/timestamp").status, 200);
  auto status = exe_->Terminate();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Success()) << exe_->Output();
}

// True once `target` gets no answer within two seconds: what it needs (the
// container lock, the main thread) is held. A shorter wait mistook a main
// thread that a loaded machine had not yet scheduled for one that was busy.
bool Blocks(uint16_t port, std::string_view method, std::string_view target, std::string_view body,
            std::vector<RawHttpClient>& waiting) {
  return platform::os::testing::WaitForCondition(
      [&] {
        RawHttpClient c = RawHttpClient::Tcp(port, "127.0.0.1", std::chrono::milliseconds(2000));
        c.Send(MakeRequest(method, target, body));
        try {
          c.ReadAnswer();
        } catch (const std::runtime_error&) {
          waiting.push_back(std::move(c));
          return true;
        }
        return false;
      },
      100, std::chrono::milliseconds(0));
}

TEST_F(VemoExeTest, AStopEndsSleepingServicesAtOnceAndTheirCallersGetAnswers) {
  std::vector<RawHttpClient> probes;
  // A method sleep holds the container lock for 20 s...
  RawHttpClient method = RawHttpClient::Tcp(port_);
  method.Send(MakeRequest("GET", "/root/VemoDmDadosGeraisSleep?20000"));
  ASSERT_TRUE(Blocks(port_, "GET", "/root/VemoDmDadosGeraisPegarVersaoOrvane", "", probes));
  // ...and the main thread waits for it inside an interface sleep.
  RawHttpClient iface = RawHttpClient::Tcp(port_);
  iface.Send(MakeRequest("POST", "/root/ServicoModulo.Sleep", R"(["20000"])"));
  ASSERT_TRUE(Blocks(port_, "POST", "/root/ServicoModulo.Echo", R"(["x"])", probes));

  exe_->Signal(SIGTERM);
  // Both sleeps end at the stop request and their answers are written before
  // the listener closes (each client gives up after 10 s, half the sleep).
  RawAnswer a = method.ReadAnswer();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "20000");
  EXPECT_EQ(iface.ReadAnswer().status, 200);
  auto status = exe_->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Success()) << exe_->Output();
}

TEST(VemoExePortTest, APortOutOfRangeIsRefusedAtStart) {
  for (const char* porta : {"/porta:70000", "/porta:-1"}) {
    VemoExe exe({porta});
    auto status = exe.Wait();
    ASSERT_TRUE(status.has_value()) << porta;
    EXPECT_FALSE(status->Success()) << porta;
    EXPECT_NE(exe.Output().find("porta inválida"), std::string::npos) << exe.Output();
  }
}

TEST(VemoExeCloneTest, HeartbeatsToEveryBrokerNeverRegistersAndDeregisters) {
  FakeClock clock;
  FakeBroker b1(clock), b2(clock);
  uint16_t port = platform::os::testing::FreeLoopbackPort();
  VemoExe exe({"/Remoto:true", "/porta:" + std::to_string(port), "/nome:\"Cliente X\"", "/IpEscravo:127.0.0.1",
               "/servidorhttp:\"" + b1.Url() + ";" + b2.Url() + "\""});
  ASSERT_TRUE(exe.WaitReady(port)) << exe.Output();
  ASSERT_TRUE(b1.WaitForCalls("HeartbeatClient", 1));
  ASSERT_TRUE(b2.WaitForCalls("HeartbeatClient", 1));
  EXPECT_EQ(b2.Calls("HeartbeatClient")[0].query,
            "Nome=Cliente%20X&ApelidoWorker=127.0.0.1_" + std::to_string(port) + "&Porta=" + std::to_string(port) +
                "&Servidor=127.0.0.1");
  auto status = exe.Terminate();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Success()) << exe.Output();
  for (FakeBroker* b : {&b1, &b2}) {
    EXPECT_TRUE(b->Calls("RegistrarServidor").empty());
    EXPECT_EQ(b->Calls("DesRegistrarServidor").size(), 1u);
  }
}

// The program end to end: its stop de-registers at a broker that hangs. That
// the call gives up on its own after the broker time-out is checked in process
// (ContainerTest.StuckBrokerDoesNotBlockStop), where the time-out is short; here
// the broker is let go once the call has arrived, so the test does not sit
// through the program's 10 s.
TEST(VemoExeStuckBrokerTest, AStuckBrokerDoesNotBlockStop) {
  FakeClock clock;
  FakeBroker stuck(clock);
  uint16_t port = platform::os::testing::FreeLoopbackPort();
  VemoExe exe({"/porta:" + std::to_string(port), "/servidorhttp:" + stuck.Url()});
  ASSERT_TRUE(exe.WaitReady(port)) << exe.Output();
  // Registered (and answered) before the broker hangs.
  ASSERT_TRUE(stuck.WaitForCalls("RegistrarServidor", 1));
  stuck.SetStuck(true);
  exe.Signal(SIGTERM);
  ASSERT_TRUE(stuck.WaitForCalls("DesRegistrarServidor", 1));
  stuck.SetStuck(false);
  auto status = exe.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Success()) << exe.Output();
  EXPECT_EQ(stuck.Calls("DesRegistrarServidor").size(), 1u);
}

}  // namespace
}  // namespace worker
