// The real Zolt with real ZoltExe executors: a call forwarded to a fresh
// executor, an executor that crashes mid-call, a job server killed with its
// executors running, and two job servers of two databases on one port range.
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "jobs/server/testing/zolt_under_test.h"
#include "platform/os/process.h"
#include "platform/os/ports.h"
#include "platform/os/clock.h"
#include "platform/os/process_table.h"
#include "platform/os/testing/free_port.h"
#include "platform/os/testing/wait.h"
#include "product/param_bag.h"
#include "jobs/model/job_package.h"
#include "platform/db/testing/test_databases.h"
#include "platform/rest/json.h"
#include "platform/rest/testing/program_under_test.h"
#include "platform/rest/testing/raw_http.h"

namespace jobs::executor {
namespace {

namespace fs = std::filesystem;
namespace db = platform::db;
namespace json = platform::json;
using platform::rest::testing::MakeRequest;
using platform::rest::testing::RawAnswer;
using platform::rest::testing::RawHttpClient;

using jobs::server::testing::ZoltUnderTest;

// Zolt in a program folder with ZoltExe beside it, executors on ports of
// their own.
ZoltUnderTest::Options ComExecutores(uint16_t porta) {
  return {.porta = porta, .args = {"/servico"}, .zoltexe = ZOLTEXE_PATH};
}

bool Vivo(pid_t pid) { return platform::os::NewProcessTable()->Alive(pid); }

TEST(ZoltComExecutores, AForwardedCallReachesAFreshExecutorAndComesBack) {
  const uint16_t porta = platform::os::testing::FreeLoopbackPort();
  ZoltUnderTest zolt(ZOLT_PATH, ComExecutores(porta));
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
  ZoltUnderTest zolt(ZOLT_PATH, ComExecutores(porta));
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
  ZoltUnderTest zolt(ZOLT_PATH, ComExecutores(porta));
  ASSERT_TRUE(zolt.WaitReady(porta)) << zolt.Output();
  ASSERT_EQ(zolt.Call("POST", "/TZoltDMJobs/ProcessoExecutar?_AActionName=DemoEco", "{}").status, 200);
  const std::vector<pid_t> executores = zolt.Executores();
  ASSERT_EQ(executores.size(), 1u);

  zolt.Signal(SIGKILL);
  zolt.Wait();
  EXPECT_TRUE(platform::os::testing::WaitForCondition([&] { return !Vivo(executores[0]); }))
      << "executor " << executores[0] << " outlived its job server";
}

// Zolt of the database `db` under the connection name `con`, its executors
// on [faixa, faixa + 2]; `extras` add switches.
std::unique_ptr<ZoltUnderTest> ZoltDaBase(const db::testing::TestDatabase& db, const std::string& con,
                                          uint16_t porta, uint16_t faixa, std::vector<std::string> extras = {}) {
  std::vector<std::string> args = {"/servico", "/con:" + con};
  args.insert(args.end(), extras.begin(), extras.end());
  return std::make_unique<ZoltUnderTest>(
      ZOLT_PATH, ZoltUnderTest::Options{.porta = porta,
                                        .args = std::move(args),
                                        .zoltexe = ZOLTEXE_PATH,
                                        .faixa = faixa,
                                        .portas = 3,
                                        .antes = [&](const fs::path& pasta) {
                                          db.EscreverSecaoIni((pasta / "Orvane.conexao.ini").string(), con);
                                        }});
}

// A run-now build awaiting an executor, as ExecutarAgora writes it.
int64_t BuildAguardando(const db::testing::TestDatabase& db) {
  auto con = db.Conectar();
  product::TnpqPowerParam bag;
  jobs::model::TnConversaoJSONnpqPowerParam(*con).SetParamsGravarBuild(bag, R"({"ACTIONNAME":"DemoEco"})");
  jobs::model::TZoltsBuscarBuilds escritor(bag, platform::os::Clock::Real());
  escritor.SetConnection(*con);
  con->StartTransaction(1);
  const int64_t codigo = escritor.InserirBuild();
  con->Commit(1);
  return codigo;
}

// "<STATUS>|<NOMEEXECUTOR>" of a build.
std::string Build(const db::testing::TestDatabase& db, int64_t codigo) {
  auto rows = db.Conectar()->Abrir("SELECT STATUS, NOMEEXECUTOR FROM JOBBUILD WHERE CODIGOBUILD = :b",
                                   {{"b", static_cast<long long>(codigo)}});
  if (rows->Eof()) return "none";
  return rows->Fields(0).AsString() + "|" + rows->Fields(1).AsString();
}

// Two job servers, each on its own database, on one executor port range:
// the first one's idle executor is killed from outside and the second one's
// new executor takes its port. Each job server still runs its jobs on its own
// executor and database.
TEST(ZoltsNaMesmaFaixa, EachRunsItsJobsOnItsOwnExecutorAndDatabase) {
  auto demo = db::testing::TestDatabase::Criar(db::testing::DatabaseKind::kSqlite);
  auto outra = db::testing::TestDatabase::Criar(db::testing::DatabaseKind::kSqlite);
  demo->CarregarArquivoSql("data/schema.sql");
  outra->CarregarArquivoSql("data/schema.sql");
  const int64_t build_demo = BuildAguardando(*demo);
  const int64_t build_outra = BuildAguardando(*outra);
  const int64_t aguardando = static_cast<int>(jobs::model::TnStatusBuildJob::kAguardandoExecutor);
  const uint16_t porta_a = platform::os::testing::FreeLoopbackPort();
  const uint16_t porta_b = platform::os::testing::FreeLoopbackPort();
  // Three free ports in a row, apart from the job servers' own.
  uint16_t faixa = 0;
  for (int i = 0; i < 100 && faixa == 0; ++i) {
    const int p = platform::os::testing::FreeLoopbackPort();
    bool livres = p + 2 < 65536;
    for (int q = p; livres && q <= p + 2; ++q) {
      livres = q != porta_a && q != porta_b && (q == p || !platform::os::PortInUse(q));
    }
    if (livres) faixa = static_cast<uint16_t>(p);
  }
  ASSERT_NE(faixa, 0);

  // The first job server starts two executors at once, on the range's first
  // ports; its first is loaded and idle once the second has been started.
  auto zolt_a = ZoltDaBase(*demo, "demo", porta_a, faixa, {"/Run:2"});
  ASSERT_TRUE(zolt_a->WaitReady(porta_a)) << zolt_a->Output();
  std::vector<pid_t> executores_a;
  ASSERT_TRUE(platform::os::testing::WaitForCondition(
      [&] {
        executores_a = zolt_a->Executores();
        return executores_a.size() == 2;
      },
      300, std::chrono::milliseconds(100)))
      << zolt_a->Output();
  // Killed from outside: it never served a call, so its port is free at once.
  pid_t primeiro = 0;
  for (const auto& p : platform::os::NewProcessTable()->List()) {
    if (p.ppid == zolt_a->Pid() && p.command_line.find("/porta:" + std::to_string(faixa) + " ") != std::string::npos) {
      primeiro = p.pid;
    }
  }
  ASSERT_NE(primeiro, 0);
  ASSERT_TRUE(platform::os::KillProcess(primeiro));

  // The second job server's executor takes the freed port.
  auto zolt_b = ZoltDaBase(*outra, "outra", porta_b, faixa);
  ASSERT_TRUE(zolt_b->WaitReady(porta_b)) << zolt_b->Output();
  const std::string rotina = R"({"ACTIONNAME":"DemoEco"})";
  auto executar = [&](uint16_t porta) {
    return RawHttpClient::Tcp(porta, "127.0.0.1", std::chrono::seconds(60))
        .Exchange(MakeRequest("POST", "/TZoltDMJobs/Executar", rotina));
  };
  // The first call starts it: nothing of the other database's is touched.
  RawAnswer b = executar(porta_b);
  ASSERT_EQ(b.status, 200) << b.body << "\n" << zolt_b->Output();
  EXPECT_EQ(json::GetInt(json::Parse(b.body), "CodigoBuild"), build_outra) << b.body;
  EXPECT_EQ(Build(*demo, build_demo), std::to_string(aguardando) + "|");

  // The first job server's call runs on an executor of its own, on its database.
  RawAnswer a = executar(porta_a);
  EXPECT_EQ(a.status, 200) << a.body << "\n" << zolt_a->Output();
  EXPECT_EQ(json::GetInt(json::Parse(a.body), "CodigoBuild"), build_demo) << a.body;
  const int64_t finalizado = static_cast<int>(jobs::model::TnStatusBuildJob::kFinalizado);
  EXPECT_EQ(Build(*demo, build_demo).rfind(std::to_string(finalizado) + "|ZoltExe_Cxdemo_", 0), 0u)
      << Build(*demo, build_demo);
  EXPECT_EQ(Build(*outra, build_outra).rfind(std::to_string(finalizado) + "|ZoltExe_Cxoutra_", 0), 0u)
      << Build(*outra, build_outra);
  // The killed executor is not kept as a zombie.
  EXPECT_TRUE(platform::os::testing::WaitForCondition([&] { return !fs::exists("/proc/" + std::to_string(primeiro)); }))
      << "zombie " << primeiro;

  EXPECT_TRUE(zolt_a->Terminate()->Success()) << zolt_a->Output();
  EXPECT_TRUE(zolt_b->Terminate()->Success()) << zolt_b->Output();
}

}  // namespace
}  // namespace jobs::executor
