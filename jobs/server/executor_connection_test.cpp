/*
 * Drives TnServerApp through start, failure and end. NovoApp sets the port, key and base name on a
 * handle; its first Rest() then starts a process through the LancadorExecutor, waits, probes the
 * port and loads the executor. The fake launcher records command lines, loads and kills, and the
 * fake clock records waits that return at once, so a test checks the exact order and length of the
 * waits. Failed starts are also read back from the Statistics the launcher writes to. A few tests
 * use a real child process or real sockets, where limits pass in real time.
 */
#include "jobs/server/executor_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "broker/core/statistics.h"
#include "jobs/server/testing/fake_executor.h"
#include "platform/os/process.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/free_port.h"

namespace jobs::server {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using platform::os::testing::FakeClock;
using std::chrono::milliseconds;
using testing::FakeExecutorLauncher;

// Local 2024-05-17 13:45:07.089.
std::chrono::system_clock::time_point HoraLocal() {
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so month 4 is May.
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 4;
  tm.tm_mday = 17;
  tm.tm_hour = 13;
  tm.tm_min = 45;
  tm.tm_sec = 7;
  // -1 lets mktime work out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  // mktime reads the fields as local time, so the expected name suffix 17_13_45_07_089 holds in
  // whatever time zone the test runs.
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + milliseconds(89);
}

// Shares one clock among the launcher, the statistics and the handles, so a test that sets the
// time or hooks a wait affects them all.
class ExecutorConnectionTest : public ::testing::Test {
 protected:
  ExecutorConnectionTest() : fake(clock), stats(clock, [this](std::string_view t) { logs_erro.emplace_back(t); }) {
    clock.SetSystemNow(HoraLocal());
    clock.SetInstantWaits();
  }

  // Fills in by hand what TZoltGerenteClient::CriarClient sets before it calls Rest(): a port, the
  // key and a base name that starts with the key. Nothing is started yet.
  ServerAppPtr NovoApp(LancadorExecutor l) {
    auto app = std::make_shared<TnServerApp>(l, clock);
    app->Porta = 12010;
    app->FKeyStr = "ZoltExe_Cxdemo";
    app->FNameBase = "ZoltExe_Cxdemo_i0_t1";
    return app;
  }
  // Without the statistics pointer a failed start would leave nothing for the tests to read in
  // ErrosDeRequisicao.
  LancadorExecutor Lancador() {
    LancadorExecutor l = fake.Lancador();
    l.estatisticas = &stats;
    return l;
  }

  // Declared before fake and stats, which are constructed with it: members are built in
  // declaration order.
  FakeClock clock;
  FakeExecutorLauncher fake;
  // Declared before stats, whose callback appends here, so it is built earlier and destroyed
  // later.
  std::vector<std::string> logs_erro;
  broker::core::Statistics stats;
};

// Checks the argument order: name and port, the connection switches split one by one, product, log
// permission, port of the server, and /log last and only with logging on. An empty porta_zolt
// still gives "/PortaZolt:".
TEST_F(ExecutorConnectionTest, CommandLineTable) {
  struct Caso {
    std::string conexao;
    bool logar;
    bool pode_gravar;
    std::string porta_zolt;
    std::vector<std::string> esperado;  // after /nome and /porta
  };
  const std::vector<Caso> casos = {
      {"", false, false, "", {"/Produto:Orvane", "/PodeGravarLogs:False", "/PortaZolt:"}},
      {"/con:\"minha base\" /usuc:\"u1\" /senc:\"s 2\"",
       true,
       true,
       "9090",
       {"/con:\"minha base\"", "/usuc:\"u1\"", "/senc:\"s 2\"", "/Produto:Orvane", "/PodeGravarLogs:True",
        "/PortaZolt:9090", "/log"}},
      {"/con:\"demo\"", false, true, "8080", {"/con:\"demo\"", "/Produto:Orvane", "/PodeGravarLogs:True", "/PortaZolt:8080"}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.conexao);
    // The start time is part of the name, so each case begins again at the same instant.
    clock.SetSystemNow(HoraLocal());
    // A launcher per case, so that Inicios() holds this case's start alone.
    FakeExecutorLauncher local(clock);
    local.config.connection_switches = c.conexao;
    local.config.log_enabled = c.logar;
    local.config.may_write_logs = c.pode_gravar;
    local.config.product = "Orvane";
    LancadorExecutor l = local.Lancador();
    l.porta_zolt = c.porta_zolt;
    auto app = NovoApp(l);
    app->Rest();
    ASSERT_EQ(local.Inicios().size(), 1u);
    // The suffix is the clock's day, hour, minute, second and three-digit milliseconds: day 17 at
    // 13:45:07.089 gives _17_13_45_07_089.
    std::vector<std::string> esperado = {"/nome:\"ZoltExe_Cxdemo_i0_t1_17_13_45_07_089\"", "/porta:12010"};
    esperado.insert(esperado.end(), c.esperado.begin(), c.esperado.end());
    EXPECT_THAT(local.Inicios()[0], ElementsAreArray(esperado));
    // Building the arguments again after the start gives the same list: the name is not renewed by
    // asking.
    EXPECT_EQ(app->MontarParametros(), esperado);
  }
}

TEST(DividirSwitches, BlanksOutsideQuotesSplit) {
  // Two blanks and a tab both separate switches without yielding empty entries; the blank inside
  // "a b" does not, and the quotes stay in the result.
  EXPECT_THAT(DividirSwitches("/con:\"a b\"  /usuc:\"x\"\t/senc:y"),
              ElementsAre("/con:\"a b\"", "/usuc:\"x\"", "/senc:y"));
  EXPECT_TRUE(DividirSwitches("  ").empty());
}

// The id is 0 with connection kind 1 or in service mode; otherwise it comes from the clock. At
// 13:45:07.089 the digits 134507089 followed by a 0 give 1345070890.
TEST_F(ExecutorConnectionTest, ProgressIdTable) {
  struct Caso {
    int tipo_con;
    bool servico;
    int64_t esperado;
  };
  for (const Caso& c : std::vector<Caso>{{1, false, 0}, {1, true, 0}, {0, true, 0}, {0, false, 1345070890},
                                          {-1, false, 1345070890}}) {
    SCOPED_TRACE(std::to_string(c.tipo_con) + (c.servico ? " servico" : ""));
    fake.config.connection_kind = c.tipo_con;
    fake.config.service_mode = c.servico;
    auto app = NovoApp(Lancador());
    EXPECT_EQ(app->IdProgresso(), c.esperado);
  }
}

TEST_F(ExecutorConnectionTest, ReadyAtOnceLoadsAndRecordsTheRequest) {
  // Opened before the start, which writes the executor's names into the active request.
  auto request = stats.IniciarRequest("/TZoltDMJobs/Executar", "", "");
  auto app = NovoApp(Lancador());
  EXPECT_FALSE(app->Iniciado());

  app->Rest();

  EXPECT_TRUE(app->Iniciado());
  EXPECT_EQ(app->FName(), "ZoltExe_Cxdemo_i0_t1_17_13_45_07_089");
  EXPECT_NE(app->Pid(), 0);
  // The initial wait and nothing else.
  EXPECT_THAT(clock.TakeWaits(), ElementsAre(milliseconds(2000)));
  // The load carries the full name and the progress id, joined by the fake as "name|id".
  EXPECT_THAT(fake.Carregados(), ElementsAre(app->FName() + "|" + std::to_string(app->IdProgresso())));
  EXPECT_THAT(fake.Portas(), ElementsAre(12010));

  auto ativas = stats.RequestsAtivas();
  ASSERT_EQ(ativas.size(), 1u);
  EXPECT_EQ(ativas[0].Client, app->FName());
  // Base is the name without its time suffix, and Usuario is the pool key.
  EXPECT_EQ(ativas[0].Base, "ZoltExe_Cxdemo_i0_t1");
  EXPECT_EQ(ativas[0].Usuario, "ZoltExe_Cxdemo");

  // Started once: later reads reuse the client.
  app->Rest();
  EXPECT_EQ(fake.Inicios().size(), 1u);
}

// Not ready and already ended: the start gives up after the initial 2000 ms, without any of the
// 1000 ms waits between probes.
TEST_F(ExecutorConnectionTest, ExitedProcessFailsAtTheFirstFailedProbe) {
  fake.pronto = false;
  fake.processo_terminado = true;
  auto app = NovoApp(Lancador());
  try {
    app->Rest();
    FAIL() << "start succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Não foi possível criar o client");
  }
  EXPECT_THAT(clock.TakeWaits(), ElementsAre(milliseconds(2000)));
  auto erros = stats.ErrosDeRequisicao();
  ASSERT_EQ(erros.size(), 1u);
  EXPECT_THAT(erros[0].Methodo, HasSubstr("CriarClient"));
  EXPECT_EQ(erros[0].Erro, "Não foi possível criar o client");
  EXPECT_FALSE(app->Iniciado());
  // Copied now, because the next start replaces the name.
  const std::string primeiro = app->FName();

  // A second start gets a new name on the same base.
  fake.pronto = true;
  fake.processo_terminado = false;
  app->Rest();
  EXPECT_TRUE(app->Iniciado());
  EXPECT_NE(app->FName(), primeiro);
  // rfind limited to position 0 is a prefix test.
  EXPECT_EQ(app->FName().rfind("ZoltExe_Cxdemo_i0_t1_", 0), 0u);
}

TEST_F(ExecutorConnectionTest, ProcessThatExitsWhileProbedFailsAtTheNextProbe) {
  fake.pronto = false;
  auto app = NovoApp(Lancador());
  // The hook gets the number of the wait. Ending the process in wait 3 (2000, 1000, 1000 ms) lets
  // two probes find it alive, and the next one stops the start.
  clock.SetInstantWaits([this](int n) {
    if (n == 3) fake.Processos().back()->ended = true;
  });
  EXPECT_THROW(app->Rest(), std::runtime_error);
  EXPECT_THAT(clock.TakeWaits(), ElementsAre(milliseconds(2000), milliseconds(1000), milliseconds(1000)));
  EXPECT_THAT(stats.ErrosDeRequisicao().at(0).Methodo, HasSubstr("CriarClient"));
}

TEST_F(ExecutorConnectionTest, NeverReadyFailsAfterEveryProbeAndEndsTheProcess) {
  fake.pronto = false;
  auto app = NovoApp(Lancador());
  try {
    app->Rest();
    FAIL() << "start succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Falha ao criar executável local, tempo limite atingido.");
  }
  // One initial wait and 31 waits of 1000 ms: 33 seconds on the fake clock before the start gives
  // up.
  std::vector<milliseconds> esperado(31, milliseconds(1000));
  esperado.insert(esperado.begin(), milliseconds(2000));
  EXPECT_EQ(clock.TakeWaits(), esperado);
  auto erros = stats.ErrosDeRequisicao();
  ASSERT_EQ(erros.size(), 1u);
  // A timeout is recorded under another step than a process that ended, which is filed under
  // CriarClient.
  EXPECT_THAT(erros[0].Methodo, HasSubstr("GetClient.Criar"));
  EXPECT_EQ(fake.Processos().at(0)->kills, 1);
  EXPECT_TRUE(fake.Carregados().empty());
}

TEST_F(ExecutorConnectionTest, TerminarCutsAStartShortAndForbidsAnother) {
  fake.pronto = false;
  auto app = NovoApp(Lancador());
  // Terminar arrives during the initial wait, while Rest() is still running, so it must not depend
  // on anything Rest() holds while waiting.
  clock.SetInstantWaits([&](int n) {
    if (n == 1) app->Terminar();
  });
  EXPECT_THROW(app->Rest(), std::runtime_error);
  EXPECT_EQ(clock.TakeWaits().size(), 1u);  // no probe waits after the end
  EXPECT_EQ(fake.Processos().at(0)->kills, 1);

  // The executor would answer now, so only the earlier Terminar can make this start fail; no
  // second process is launched.
  fake.pronto = true;
  EXPECT_THROW(app->Rest(), std::runtime_error);
  EXPECT_EQ(fake.Inicios().size(), 1u);
  EXPECT_TRUE(app->Terminado());
}

// A real child in the job form: alive while probed, killed with its group.
TEST_F(ExecutorConnectionTest, RealProcessIsEndedWhenNeverReadyAndByTerminar) {
  LancadorExecutor l = fake.LancadorComProcessosReais();
  l.estatisticas = &stats;
  // Three attempts are enough to reach the timeout; the waits still run on the fake clock.
  l.tentativas = 3;
  fake.pronto = false;
  {
    auto app = NovoApp(l);
    EXPECT_THROW(app->Rest(), std::runtime_error);
    EXPECT_EQ(stats.ErrosDeRequisicao().at(0).Erro, "Falha ao criar executável local, tempo limite atingido.");
    EXPECT_FALSE(platform::os::ProcessAlive(fake.Pids().at(0)));
  }
  fake.pronto = true;
  auto app = NovoApp(l);
  app->Rest();
  const std::vector<pid_t> pids = fake.Pids();
  // Both starts are listed: pids[0] ended with the failed start, pids[1] is the running one.
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_EQ(app->Pid(), pids[1]);
  EXPECT_TRUE(platform::os::ProcessAlive(pids[1]));
  app->Terminar();
  EXPECT_FALSE(platform::os::ProcessAlive(pids[1]));
}

// An executor is ours only when it answers with the name and connection it
// was started with; anything else on the port fails the start at once.
TEST_F(ExecutorConnectionTest, OnlyAnAnswerWithItsOwnNameAndConnectionIsReady) {
  struct Caso {
    std::string nome;
    bool estranho;               // another program answers
    std::string conexao_nossa;   // the job server's connection
    std::string conexao_falada;  // what the executor answers
    bool pronto;
  };
  const std::vector<Caso> casos = {
      {"own name and connection", false, "demo", "demo", true},
      {"no connection module on either side", false, "", "", true},
      {"another job server's executor", true, "demo", "demo", false},
      {"the same name on another database", false, "demo", "outra", false},
      {"another program with no identity", false, "demo", "", false},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    // Drops the waits left by the case before, since a ready case never reads its own.
    clock.TakeWaits();
    FakeExecutorLauncher local(clock);
    local.estranho = c.estranho;
    local.conexao = c.conexao_falada;
    local.config.connection_name = c.conexao_nossa;
    LancadorExecutor l = local.Lancador();
    l.estatisticas = &stats;
    auto app = NovoApp(l);
    if (c.pronto) {
      app->Rest();
      EXPECT_EQ(local.Carregados().size(), 1u);
      continue;
    }
    try {
      app->Rest();
      // Unlike FAIL, this does not return, so the remaining checks and cases still run.
      ADD_FAILURE() << "taken as ours";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "A porta 12010 do executor responde por outro processo.");
    }
    // At the first answer, without further probes; ours is ended, the other is never loaded.
    EXPECT_THAT(clock.TakeWaits(), ElementsAre(milliseconds(2000)));
    EXPECT_EQ(local.Processos().at(0)->kills, 1);
    EXPECT_TRUE(local.Carregados().empty());
    EXPECT_FALSE(app->Iniciado());
    EXPECT_THAT(stats.ErrosDeRequisicao().back().Methodo, HasSubstr("CriarClient"));
  }
}

// The probe's wire: the identity fields of the time-stamp answer.
TEST_F(ExecutorConnectionTest, SondarExecutorReadsTheIdentityOfWhoeverAnswers) {
  const milliseconds limite(5000);
  fake.IdentidadeHttp(IdentidadeExecutor{"ZoltExe_Cxminha base_i0_t1_17_13_45_07_089", "minha base"});
  std::optional<IdentidadeExecutor> quem = SondarExecutor(fake.PortaHttp(), limite);
  ASSERT_TRUE(quem.has_value());
  EXPECT_EQ(quem->nome, "ZoltExe_Cxminha base_i0_t1_17_13_45_07_089");
  EXPECT_EQ(quem->conexao, "minha base");

  // An answer without identity yields an empty name, not nullopt; nullopt is kept for a port where
  // nobody answers, as checked below. The start needs the difference: the first fails it at once,
  // the second is probed again.
  fake.IdentidadeHttp(std::nullopt);  // a listener of another kind
  quem = SondarExecutor(fake.PortaHttp(), limite);
  ASSERT_TRUE(quem.has_value());
  EXPECT_TRUE(quem->nome.empty());

  EXPECT_FALSE(SondarExecutor(platform::os::testing::FreeLoopbackPort(), limite).has_value());
}

// A listener that accepts and never answers: the kernel completes the
// connection, nothing reads the request.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // The port stays zero, so the kernel picks a free one at bind.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On failure porta_ stays 0, which the test checks before using the listener.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // getsockname has replaced the zero port with the chosen one, in network byte order.
    porta_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int Porta() const { return porta_; }

 private:
  int fd_;
  int porta_ = 0;
};

// Neither the probe nor Carregar holds the creating call for the forwarded
// calls' ten hours; the client kept for those keeps them.
TEST_F(ExecutorConnectionTest, ProbeAndCarregarGiveUpWithinTheirBounds) {
  // Bounded waits on real sockets: a start that ignored its bound would hang,
  // so the test waits for it at most this long.
  constexpr auto kGuarda = std::chrono::seconds(60);
  // Runs the start on its own thread and turns its outcome into text: "ready" or the exception's
  // message. The lambda holds its own reference to the handle.
  auto iniciar = [&](const ServerAppPtr& app) {
    return std::async(std::launch::async, [app] {
      try {
        app->Rest();
        return std::string("ready");
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
    });
  };

  SilentListener mudo;
  ASSERT_NE(mudo.Porta(), 0);
  {
    FakeExecutorLauncher local(clock);
    local.sondar = SondarExecutor;  // the real probe on the silent port
    LancadorExecutor l = local.Lancador();
    l.estatisticas = &stats;
    l.tentativas = 2;
    // Real time, unlike the waits between probes: the socket does not follow the fake clock.
    l.tempo_limite_sonda = milliseconds(200);
    auto app = NovoApp(l);
    app->Porta = mudo.Porta();
    auto fim = iniciar(app);
    ASSERT_EQ(fim.wait_for(kGuarda), std::future_status::ready) << "the probe waited past its bound";
    EXPECT_EQ(fim.get(), "Falha ao criar executável local, tempo limite atingido.");
    EXPECT_EQ(local.Processos().back()->kills, 1);
  }
  {
    // The probe succeeds here and the load call then hangs, so only tempo_limite_carregar can end
    // the start.
    fake.PrenderCarregar();
    LancadorExecutor l = Lancador();
    l.tempo_limite_carregar = milliseconds(200);
    auto app = NovoApp(l);
    auto fim = iniciar(app);
    const bool terminou = fim.wait_for(kGuarda) == std::future_status::ready;
    // Released before the assertion: a failed one returns from the test, and the future's
    // destructor would then wait for a thread still stuck in the load.
    fake.SoltarCarregar();
    ASSERT_TRUE(terminou) << "Carregar waited past its bound";
    EXPECT_EQ(fim.get(), "O executor não respondeu ao Carregar.");
    EXPECT_EQ(fake.Processos().back()->kills, 1);
    EXPECT_THAT(stats.ErrosDeRequisicao().back().Methodo, HasSubstr("GetClient.Carregar"));
  }
  {
    // The forwarded calls' client: a call longer than the start's bounds still runs.
    LancadorExecutor l = Lancador();
    l.tempo_limite_sonda = milliseconds(200);
    l.tempo_limite_carregar = milliseconds(200);
    auto app = NovoApp(l);
    // Started before the load is held again, so that only the forwarded call below is blocked.
    app->Rest();
    fake.PrenderCarregar();
    auto chamada = std::async(std::launch::async, [&] { return app->Rest().Call("GET", "/root/Carregar").status; });
    // 600 ms is three times both start limits; a client that had inherited them would have
    // finished by now.
    EXPECT_EQ(chamada.wait_for(milliseconds(600)), std::future_status::timeout);
    fake.SoltarCarregar();
    EXPECT_EQ(chamada.get(), 200);
  }
}

}  // namespace
}  // namespace jobs::server
