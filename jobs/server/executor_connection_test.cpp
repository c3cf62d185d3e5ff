#include "jobs/server/executor_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "broker/core/statistics.h"
#include "jobs/server/testing/fake_executor.h"
#include "platform/os/process.h"
#include "platform/os/testing/fake_clock.h"

namespace jobs::server {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using platform::os::testing::FakeClock;
using std::chrono::milliseconds;
using testing::LancadorFalso;

// Local 2024-05-17 13:45:07.089.
std::chrono::system_clock::time_point HoraLocal() {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 4;
  tm.tm_mday = 17;
  tm.tm_hour = 13;
  tm.tm_min = 45;
  tm.tm_sec = 7;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + milliseconds(89);
}

class ExecutorConnectionTest : public ::testing::Test {
 protected:
  ExecutorConnectionTest() : fake(clock), stats(clock, [this](std::string_view t) { logs_erro.emplace_back(t); }) {
    clock.SetSystemNow(HoraLocal());
    clock.SetInstantWaits();
  }

  TnServerAppPtr NovoApp(LancadorExecutor l) {
    auto app = std::make_shared<TnServerApp>(l, clock);
    app->Porta = 12010;
    app->FKeyStr = "ZoltExe_Cxdemo";
    app->FNameBase = "ZoltExe_Cxdemo_i0_t1";
    return app;
  }
  LancadorExecutor Lancador() {
    LancadorExecutor l = fake.Lancador();
    l.estatisticas = &stats;
    return l;
  }

  FakeClock clock;
  LancadorFalso fake;
  std::vector<std::string> logs_erro;
  broker::core::TnEstatisticas stats;
};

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
    clock.SetSystemNow(HoraLocal());
    LancadorFalso local(clock);
    LancadorExecutor l = local.Lancador();
    l.conexao = [&] { return c.conexao; };
    l.logar = [&] { return c.logar; };
    l.pode_gravar_logs = [&] { return c.pode_gravar; };
    l.produto = [] { return std::string("Orvane"); };
    l.porta_zolt = c.porta_zolt;
    auto app = NovoApp(l);
    app->Rest();
    ASSERT_EQ(local.Inicios().size(), 1u);
    std::vector<std::string> esperado = {"/nome:\"ZoltExe_Cxdemo_i0_t1_17_13_45_07_089\"", "/porta:12010"};
    esperado.insert(esperado.end(), c.esperado.begin(), c.esperado.end());
    EXPECT_THAT(local.Inicios()[0], ElementsAreArray(esperado));
    EXPECT_EQ(app->MontarParametros(), esperado);
  }
}

TEST(DividirSwitches, BlanksOutsideQuotesSplit) {
  EXPECT_THAT(DividirSwitches("/con:\"a b\"  /usuc:\"x\"\t/senc:y"),
              ElementsAre("/con:\"a b\"", "/usuc:\"x\"", "/senc:y"));
  EXPECT_TRUE(DividirSwitches("  ").empty());
}

TEST_F(ExecutorConnectionTest, ProgressIdTable) {
  struct Caso {
    int tipo_con;
    bool servico;
    int64_t esperado;
  };
  for (const Caso& c : std::vector<Caso>{{1, false, 0}, {1, true, 0}, {0, true, 0}, {0, false, 1345070890},
                                          {-1, false, 1345070890}}) {
    SCOPED_TRACE(std::to_string(c.tipo_con) + (c.servico ? " servico" : ""));
    LancadorExecutor l = Lancador();
    l.tipo_con = [&] { return c.tipo_con; };
    l.modo_servico = [&] { return c.servico; };
    auto app = NovoApp(l);
    EXPECT_EQ(app->IdProgresso(), c.esperado);
  }
}

TEST_F(ExecutorConnectionTest, ReadyAtOnceLoadsAndRecordsTheRequest) {
  auto request = stats.IniciarRequest("/TZoltDMJobs/Executar", "", "");
  auto app = NovoApp(Lancador());
  EXPECT_FALSE(app->Iniciado());

  app->Rest();

  EXPECT_TRUE(app->Iniciado());
  EXPECT_EQ(app->FName(), "ZoltExe_Cxdemo_i0_t1_17_13_45_07_089");
  EXPECT_NE(app->Pid(), 0);
  // The initial wait and nothing else.
  EXPECT_THAT(clock.TakeWaits(), ElementsAre(milliseconds(2000)));
  EXPECT_THAT(fake.Carregados(), ElementsAre(app->FName() + "|" + std::to_string(app->IdProgresso())));
  EXPECT_THAT(fake.Portas(), ElementsAre(12010));

  auto ativas = stats.RequestsAtivas();
  ASSERT_EQ(ativas.size(), 1u);
  EXPECT_EQ(ativas[0].Client, app->FName());
  EXPECT_EQ(ativas[0].Base, "ZoltExe_Cxdemo_i0_t1");
  EXPECT_EQ(ativas[0].Usuario, "ZoltExe_Cxdemo");

  // Started once: later reads reuse the client.
  app->Rest();
  EXPECT_EQ(fake.Inicios().size(), 1u);
}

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
  const std::string primeiro = app->FName();

  // A second start gets a new name on the same base.
  fake.pronto = true;
  fake.processo_terminado = false;
  app->Rest();
  EXPECT_TRUE(app->Iniciado());
  EXPECT_NE(app->FName(), primeiro);
  EXPECT_EQ(app->FName().rfind("ZoltExe_Cxdemo_i0_t1_", 0), 0u);
}

TEST_F(ExecutorConnectionTest, ProcessThatExitsWhileProbedFailsAtTheNextProbe) {
  fake.pronto = false;
  auto app = NovoApp(Lancador());
  clock.SetInstantWaits([this](int n) {
    if (n == 3) fake.Processos().back()->terminou = true;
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
  std::vector<milliseconds> esperado(31, milliseconds(1000));
  esperado.insert(esperado.begin(), milliseconds(2000));
  EXPECT_EQ(clock.TakeWaits(), esperado);
  auto erros = stats.ErrosDeRequisicao();
  ASSERT_EQ(erros.size(), 1u);
  EXPECT_THAT(erros[0].Methodo, HasSubstr("GetClient.Criar"));
  EXPECT_EQ(fake.Processos().at(0)->mortes, 1);
  EXPECT_TRUE(fake.Carregados().empty());
}

TEST_F(ExecutorConnectionTest, TerminarCutsAStartShortAndForbidsAnother) {
  fake.pronto = false;
  auto app = NovoApp(Lancador());
  clock.SetInstantWaits([&](int n) {
    if (n == 1) app->Terminar();
  });
  EXPECT_THROW(app->Rest(), std::runtime_error);
  EXPECT_EQ(clock.TakeWaits().size(), 1u);  // no probe waits after the end
  EXPECT_EQ(fake.Processos().at(0)->mortes, 1);

  fake.pronto = true;
  EXPECT_THROW(app->Rest(), std::runtime_error);
  EXPECT_EQ(fake.Inicios().size(), 1u);
  EXPECT_TRUE(app->Terminado());
}

// A real child in the job form: alive while probed, killed with its group.
TEST_F(ExecutorConnectionTest, RealProcessIsEndedWhenNeverReadyAndByTerminar) {
  auto spawner = platform::os::NewProcessSpawner();
  LancadorExecutor l = Lancador();
  std::vector<pid_t> pids;
  l.iniciar = [&](const std::vector<std::string>&) {
    platform::os::SpawnOptions o;
    o.form = platform::os::SpawnForm::kJob;
    o.program = "/bin/sleep";
    o.args = {"60"};
    o.kill_on_destroy = true;
    auto p = spawner->Spawn(o);
    pids.push_back(p->Pid());
    return p;
  };
  l.tentativas = 3;
  fake.pronto = false;
  {
    auto app = NovoApp(l);
    EXPECT_THROW(app->Rest(), std::runtime_error);
    EXPECT_EQ(stats.ErrosDeRequisicao().at(0).Erro, "Falha ao criar executável local, tempo limite atingido.");
    EXPECT_FALSE(platform::os::ProcessAlive(pids.at(0)));
  }
  fake.pronto = true;
  auto app = NovoApp(l);
  app->Rest();
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_EQ(app->Pid(), pids[1]);
  EXPECT_TRUE(platform::os::ProcessAlive(pids[1]));
  app->Terminar();
  EXPECT_FALSE(platform::os::ProcessAlive(pids[1]));
}

}  // namespace
}  // namespace jobs::server
