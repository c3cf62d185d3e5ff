// A job from the job tables to a finished build: the schedule scanner and the
// executor threads (in this process) over a real SQLite job database, the real
// Zolt forwarding their posts, and a real ZoltExe running the job processor.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>
#include <memory>
#include <string>

#include "jobs/scheduler/executor_threads.h"
#include "jobs/scheduler/job_model.h"
#include "jobs/scheduler/job_queue.h"
#include "jobs/scheduler/schedule_scanner.h"
#include "jobs/server/testing/zolt_under_test.h"
#include "platform/os/clock.h"
#include "platform/os/process_table.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/free_port.h"
#include "platform/os/testing/wait.h"
#include "jobs/model/job_package.h"
#include "platform/db/testing/test_databases.h"
#include "platform/rest/json.h"
#include "platform/rest/testing/program_under_test.h"
#include "platform/rest/testing/raw_http.h"

namespace jobs::executor {
namespace {

namespace fs = std::filesystem;
namespace db = platform::db;
using platform::rest::testing::MakeRequest;
using platform::rest::testing::RawAnswer;
using platform::rest::testing::RawHttpClient;
using jobs::server::testing::ZoltUnderTest;

RawAnswer Chamar(uint16_t porta, std::string_view method, std::string_view target, std::string_view body = {}) {
  return RawHttpClient::Tcp(porta, "127.0.0.1", std::chrono::seconds(60)).Exchange(MakeRequest(method, target, body));
}

// The listener answers before the activation has finished.
bool ProcessamentoAtivo(uint16_t porta) {
  return platform::os::testing::WaitForCondition(
      [&] {
        const platform::json::Value ativo = platform::json::Parse(Chamar(porta, "POST", "/TZoltDMJobs/Ativo", "{}").body);
        return platform::json::GetString(ativo, "Ativo") == "True";
      },
      300, std::chrono::milliseconds(100));
}

// Zolt on `porta` of the job database `db` (section "teste"), ZoltExe beside it
// with executor ports of their own; `mais` may add files to its folder.
std::unique_ptr<ZoltUnderTest> IniciarZolt(const db::testing::TestDatabase& db, uint16_t porta, uint16_t faixa,
                                           const std::function<void(const fs::path&)>& mais = {}) {
  return std::make_unique<ZoltUnderTest>(
      ZOLT_PATH, ZoltUnderTest::Options{.porta = porta,
                                        .args = {"/servico", "/con:teste"},
                                        .zoltexe = ZOLTEXE_PATH,
                                        .faixa = faixa,
                                        .antes = [&](const fs::path& pasta) {
                                          db.EscreverSecaoIni((pasta / "Orvane.conexao.ini").string(), "teste");
                                          if (mais) mais(pasta);
                                        }});
}

// The options row and a job service that names the Zolt on `porta` on `host`.
void NomearServicoDeJobs(db::TnSQLConnection& con, uint16_t porta, std::string_view host, int threads) {
  con.ExecuteDirect("INSERT INTO OPCAOSISTEMA (CODIGOOPCAOSISTEMA) VALUES (1)");
  con.ExecuteDirect(
      "INSERT INTO JobConfigServico (CODIGOJOBCONFIGSERVICO, HABILITADO, HOST, PORTA, QUANTIDADETHREADS) "
      "VALUES (1, '1', :h, :p, :t)",
      {{"h", host}, {"p", int64_t{porta}}, {"t", threads}});
}

// Configuration (2, 1) of company 7: object 1 runs `classe`, on a schedule of
// one `unidade` (1 minutes, 3 days), next run `prox`, immediate mark `imediato`.
void SemearConfiguracao(db::TnSQLConnection& con, std::string_view classe, int unidade,
                        std::string_view imediato, db::DataHora prox) {
  con.ExecuteDirect("INSERT INTO JOBAGENDA (CODIGOJOB, CODIGOJOBAGENDA, SOBDEMANDA, UNIDADE, QUANTIDADE) "
                    "VALUES (2, 1, '0', :u, 1)",
                    {{"u", unidade}});
  con.ExecuteDirect("INSERT INTO JOBOBJETO (CODIGOJOB, CODIGOJOBOBJETO, NOMECLASSE) VALUES (2, 1, :c)",
                    {{"c", classe}});
  con.ExecuteDirect(
      "INSERT INTO JOBCONFIGURACAO (CODIGOJOB, CODIGOJOBCFG, CODIGOJOBAGENDA, CODIGOEMPRESA, CODIGOESTAB, "
      "EXECUTARIMEDIATO, DATAHORAPROXEXEC, STATUS) VALUES (2, 1, 1, 7, 1, :i, :p, 1)",
      {{"i", imediato}, {"p", prox}});
  con.ExecuteDirect("INSERT INTO JOBCONFIGURACAODET (CODIGOJOB, CODIGOJOBCFG, CODIGOJOBOBJETO) VALUES (2, 1, 1)");
}

// A next run a day away: only a run-now runs the configuration.
db::DataHora DaquiAUmDia() {
  return db::DataHora(std::chrono::floor<std::chrono::seconds>(
      scheduler::Agora(platform::os::Clock::Real()) + std::chrono::hours(24)));
}

TEST(JobsEndToEnd, ADueConfigurationIsScannedQueuedRunAndItsBuildFinished) {
  auto db = db::testing::TestDatabase::Criar(db::testing::DatabaseKind::kSqlite);
  db->CarregarArquivoSql("data/schema.sql");
  const db::DataHora antes = db::MontarDataHora(2020, 1, 6, 8, 0, 0);
  // Marked to run at once: the first scan takes it whatever its next run.
  SemearConfiguracao(*db->Conectar(), "DemoEco", 3, "1", antes);

  const uint16_t porta = platform::os::testing::FreeLoopbackPort();
  const uint16_t faixa = platform::os::testing::FreeLoopbackPort();
  auto zolt_ptr = IniciarZolt(*db, porta, faixa);
  auto& zolt = *zolt_ptr;
  ASSERT_TRUE(zolt.WaitReady(porta)) << zolt.Output();

  auto fila = std::make_shared<scheduler::TnFilaAgendamentoJobs>(platform::os::Clock::Real());
  jobs::model::TnConfiguracoesAtualizarRec rec;
  rec.habilitado = true;
  rec.host_executor = "localhost";
  rec.porta_http = porta;
  rec.quantidade_threads = 1;
  {
    scheduler::TnObjectListThreadExecutoraJobs executores(rec, *fila, platform::os::Clock::Real());
    scheduler::TnThreadAgendamentoJobs agendador(*fila, db->Conectar(), platform::os::Clock::Real());
    agendador.Start();

    auto con = db->Conectar();
    auto status_build = [&]() -> int64_t {
      auto rows = con->Abrir("SELECT STATUS FROM JOBBUILD WHERE CODIGOJOB = 2 AND CODIGOJOBCFG = 1");
      return rows->Eof() ? -1 : rows->FieldByName("STATUS").AsInteger();
    };
    EXPECT_TRUE(platform::os::testing::WaitForCondition(
        [&] {
          const int64_t s = status_build();
          return s == static_cast<int>(jobs::model::TnStatusBuildJob::kFinalizado) ||
                 s == static_cast<int>(jobs::model::TnStatusBuildJob::kFalha);
        },
        600, std::chrono::milliseconds(100)))
        << "build status " << status_build() << "\n"
        << zolt.Output();
    agendador.Parar();
    executores.SuspenderTodas();

    auto build = con->Abrir("SELECT STATUS, NOMEEXECUTOR, DATAHORAFIM, MENSAGEMERRO FROM JOBBUILD "
                            "WHERE CODIGOJOB = 2 AND CODIGOJOBCFG = 1");
    ASSERT_FALSE(build->Eof());
    EXPECT_EQ(build->FieldByName("STATUS").AsInteger(), static_cast<int>(jobs::model::TnStatusBuildJob::kFinalizado))
        << build->FieldByName("MENSAGEMERRO").AsString();
    EXPECT_EQ(build->FieldByName("NOMEEXECUTOR").AsString().rfind("ZoltExe_", 0), 0u)
        << build->FieldByName("NOMEEXECUTOR").AsString();
    EXPECT_FALSE(build->FieldByName("DATAHORAFIM").IsNull());
    build->Next();
    EXPECT_TRUE(build->Eof()) << "one build for the one object";

    auto cfg = con->Abrir("SELECT STATUS, EXECUTARIMEDIATO, DATAHORAPROXEXEC FROM JOBCONFIGURACAO "
                          "WHERE CODIGOJOB = 2 AND CODIGOJOBCFG = 1");
    EXPECT_EQ(cfg->FieldByName("STATUS").AsInteger(), static_cast<int>(jobs::model::TnStatusBuildJob::kAgendado));
    EXPECT_EQ(cfg->FieldByName("EXECUTARIMEDIATO").AsString(), "0");
    EXPECT_GT(cfg->FieldByName("DATAHORAPROXEXEC").AsDateTime(), antes) << "the next run moved forward";
  }
  EXPECT_TRUE(fila->Entradas().empty());
  EXPECT_TRUE(zolt.Terminate()->Success()) << zolt.Output();
}

// A run whose action crashes its executor (every time, the retry's too): the
// build ends failed with the reason, the configuration is back on its
// schedule and runs again at its next due time, a minute later. The scanner
// and the threads run on a clock the test moves; Zolt and ZoltExe are real.
TEST(JobsEndToEnd, ARunThatCrashesItsExecutorRunsAgainAtItsNextDueTime) {
  auto db = db::testing::TestDatabase::Criar(db::testing::DatabaseKind::kSqlite);
  db->CarregarArquivoSql("data/schema.sql");
  platform::os::testing::FakeClock relogio;
  relogio.SetSystemNow(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  const db::DataHora t0 = scheduler::Agora(relogio);
  // Every minute, first at the start instant.
  SemearConfiguracao(*db->Conectar(), "DemoQuebrar", 1, "0", t0);

  const uint16_t porta = platform::os::testing::FreeLoopbackPort();
  const uint16_t faixa = platform::os::testing::FreeLoopbackPort();
  auto zolt_ptr = IniciarZolt(*db, porta, faixa);
  auto& zolt = *zolt_ptr;
  ASSERT_TRUE(zolt.WaitReady(porta)) << zolt.Output();

  auto fila = std::make_shared<scheduler::TnFilaAgendamentoJobs>(relogio);
  jobs::model::TnConfiguracoesAtualizarRec rec;
  rec.habilitado = true;
  rec.host_executor = "localhost";
  rec.porta_http = porta;
  rec.quantidade_threads = 1;
  auto con = db->Conectar();
  struct Build {
    int64_t status;
    std::string mensagem;
  };
  auto builds = [&] {
    std::vector<Build> r;
    auto rows = con->Abrir("SELECT STATUS, MENSAGEMERRO FROM JOBBUILD "
                           "WHERE CODIGOJOB = 2 AND CODIGOJOBCFG = 1 ORDER BY CODIGOBUILD");
    for (; !rows->Eof(); rows->Next()) r.push_back({rows->Fields(0).AsInteger(), rows->Fields(1).AsString()});
    return r;
  };
  const int64_t falha = static_cast<int>(jobs::model::TnStatusBuildJob::kFalha);
  auto falharam = [&](size_t n) {
    const std::vector<Build> b = builds();
    size_t falhos = 0;
    for (const Build& x : b) falhos += x.status == falha ? 1 : 0;
    return falhos >= n;
  };
  {
    scheduler::TnThreadAgendamentoJobs agendador(*fila, db->Conectar(), relogio);
    agendador.Start();
    // Its first scan, of the start instant, is over once it waits.
    relogio.WaitForWaiters(1);
    scheduler::TnObjectListThreadExecutoraJobs executores(
        rec, *fila, relogio, {},
        [&](const std::vector<jobs::model::BuildPendente>& pendentes, jobs::model::TnStatusBuildJob status) {
          jobs::model::EncerrarBuildsPendentes(*db->Conectar(), pendentes, status, relogio);
        });
    // The clock moves a second every 50 ms: a scan about every 1.5 s, a
    // window a minute wide every 3 s.
    EXPECT_TRUE(platform::os::testing::WaitForCondition(
        [&] {
          relogio.Advance(std::chrono::seconds(1));
          return falharam(2);
        },
        3000, std::chrono::milliseconds(50)))
        << builds().size() << " builds\n"
        << zolt.Output();
    agendador.Parar();
    executores.SuspenderTodas();
  }
  const std::vector<Build> b = builds();
  ASSERT_GE(b.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(b[i].status, falha);
    EXPECT_EQ(b[i].mensagem.rfind(std::string(scheduler::kMensagemRotinaFalhou), 0), 0u) << b[i].mensagem;
  }
  // Each ended run moved the next one on: the second ran at a later due time.
  auto cfg = con->Abrir("SELECT STATUS, DATAHORAPROXEXEC FROM JOBCONFIGURACAO WHERE CODIGOJOB = 2");
  EXPECT_NE(cfg->FieldByName("STATUS").AsInteger(), static_cast<int>(jobs::model::TnStatusBuildJob::kProcessando));
  EXPECT_GE(cfg->FieldByName("DATAHORAPROXEXEC").AsDateTime(), t0 + std::chrono::minutes(2));
  EXPECT_TRUE(zolt.Terminate()->Success()) << zolt.Output();
}

// Zolt started on a database whose job service names it runs the jobs by
// itself; killed during a run and started again, it cancels the interrupted
// build and runs nothing twice.
TEST(JobsEndToEnd, ZoltRunsItsJobsAndRecoversAfterBeingKilledMidRun) {
  auto db = db::testing::TestDatabase::Criar(db::testing::DatabaseKind::kSqlite);
  db->CarregarArquivoSql("data/schema.sql");
  const uint16_t porta = platform::os::testing::FreeLoopbackPort();
  {
    auto con = db->Conectar();
    NomearServicoDeJobs(*con, porta, "localhost", 1);
    // Due in a day: only the run-now below runs it.
    SemearConfiguracao(*con, "DemoDormir", 3, "0", DaquiAUmDia());
    con->ExecuteDirect("INSERT INTO JOBPARAMETRO (CODIGOJOBPARAMETRO, PARAMETRO) VALUES (1, 'ms')");
    con->ExecuteDirect("INSERT INTO JOBCONFIGURACAODETPARAM (CODIGOJOB, CODIGOJOBCFG, CODIGOJOBOBJETO, "
                       "CODIGOJOBPARAMETRO, VALOR) VALUES (2, 1, 1, 1, '120000')");
  }
  const uint16_t faixa = platform::os::testing::FreeLoopbackPort();
  auto iniciar = [&] { return IniciarZolt(*db, porta, faixa); };
  auto con = db->Conectar();
  auto builds = [&] {
    std::vector<int64_t> status;
    auto rows = con->Abrir("SELECT STATUS FROM JOBBUILD ORDER BY CODIGOBUILD");
    for (; !rows->Eof(); rows->Next()) status.push_back(rows->Fields(0).AsInteger());
    return status;
  };
  const int64_t processando = static_cast<int>(jobs::model::TnStatusBuildJob::kProcessando);

  auto zolt = iniciar();
  ASSERT_TRUE(zolt->WaitReady(porta)) << zolt->Output();
  ASSERT_TRUE(ProcessamentoAtivo(porta)) << zolt->Output();
  // A run-now of the configuration's object, queued at once (the activation
  // cleared the immediate marks, so the scanner would take it only next minute).
  const RawAnswer agora =
      Chamar(porta, "POST", "/TZoltDMJobs/ExecutarAgora",
             R"({"ACTIONNAME":"DemoDormir","pCodigoJob":"2","pCodigoJobCfg":"1","pObjetoJob":"1","ms":"120000"})");
  ASSERT_EQ(agora.body, "Agendamento adicionado") << zolt->Output();
  ASSERT_TRUE(platform::os::testing::WaitForCondition([&] { return builds() == std::vector<int64_t>{processando}; },
                                                      600, std::chrono::milliseconds(100)))
      << zolt->Output();
  const std::vector<pid_t> executores = zolt->Executores();
  ASSERT_FALSE(executores.empty());

  zolt->Signal(SIGKILL);
  zolt->Wait();
  // The executors end with their job server.
  EXPECT_TRUE(platform::os::testing::WaitForCondition(
      [&] {
        for (pid_t pid : executores) {
          if (platform::os::NewProcessTable()->Alive(pid)) return false;
        }
        return true;
      },
      100, std::chrono::milliseconds(100)));

  zolt = iniciar();
  ASSERT_TRUE(zolt->WaitReady(porta)) << zolt->Output();
  ASSERT_TRUE(ProcessamentoAtivo(porta)) << zolt->Output();
  auto cancelado = con->Abrir("SELECT STATUS, MENSAGEMERRO, CONTEUDO FROM JOBBUILD ORDER BY CODIGOBUILD");
  ASSERT_FALSE(cancelado->Eof());
  EXPECT_NE(cancelado->FieldByName("STATUS").AsInteger(), processando);
  EXPECT_NE((cancelado->FieldByName("MENSAGEMERRO").AsString() + cancelado->FieldByName("CONTEUDO").AsString())
                .find("Execução do Job cancelado"),
            std::string::npos);
  auto cfg = con->Abrir("SELECT STATUS, EXECUTARIMEDIATO FROM JOBCONFIGURACAO");
  EXPECT_EQ(cfg->FieldByName("STATUS").AsInteger(), static_cast<int>(jobs::model::TnStatusBuildJob::kAgendado));
  EXPECT_EQ(cfg->FieldByName("EXECUTARIMEDIATO").AsString(), "0");
  // Nothing runs again: the immediate mark is gone and the next run is a day away.
  for (int64_t s : builds()) EXPECT_NE(s, processando);
  EXPECT_TRUE(zolt->Terminate()->Success()) << zolt->Output();
}

// A service stop while one run executes and another waits for the only
// executor thread: Zolt waits its bound for the running job, ends its
// executor and leaves no build processing or awaiting an executor; the
// interrupted configuration is back on its schedule and no executor is left.
TEST(JobsEndToEnd, AServiceStopDuringRunsLeavesNoBuildPendingNorExecutor) {
  auto db = db::testing::TestDatabase::Criar(db::testing::DatabaseKind::kSqlite);
  db->CarregarArquivoSql("data/schema.sql");
  const uint16_t porta = platform::os::testing::FreeLoopbackPort();
  {
    auto con = db->Conectar();
    NomearServicoDeJobs(*con, porta, "localhost", 1);
    SemearConfiguracao(*con, "DemoDormir", 3, "0", DaquiAUmDia());
  }
  auto zolt = IniciarZolt(*db, porta, platform::os::testing::FreeLoopbackPort(), [](const fs::path& pasta) {
    std::ofstream(pasta / "Zolt.ini") << "[config]\nesperaparadajobsseg=1\n";
  });
  ASSERT_TRUE(zolt->WaitReady(porta)) << zolt->Output();
  ASSERT_TRUE(ProcessamentoAtivo(porta)) << zolt->Output();
  auto con = db->Conectar();
  auto contar = [&](std::string_view onde) {
    return con->Abrir("SELECT COUNT(*) FROM JOBBUILD WHERE " + std::string(onde))->Fields(0).AsInteger();
  };
  const RawAnswer longa =
      Chamar(porta, "POST", "/TZoltDMJobs/ExecutarAgora",
             R"({"ACTIONNAME":"DemoDormir","pCodigoJob":"2","pCodigoJobCfg":"1","pObjetoJob":"1","ms":"120000"})");
  ASSERT_EQ(longa.body, "Agendamento adicionado") << zolt->Output();
  ASSERT_TRUE(platform::os::testing::WaitForCondition([&] { return contar("STATUS = 2") == 1; }, 600,
                                                      std::chrono::milliseconds(100)))
      << zolt->Output();
  // The only thread is busy: this one waits in the queue with its build.
  ASSERT_EQ(Chamar(porta, "POST", "/TZoltDMJobs/ExecutarAgora", R"({"ACTIONNAME":"DemoEco"})").body,
            "Agendamento adicionado");
  ASSERT_EQ(contar("STATUS = 10"), 1);
  const std::vector<pid_t> executores = zolt->Executores();
  ASSERT_FALSE(executores.empty());

  const auto fim = zolt->Terminate();
  ASSERT_TRUE(fim.has_value() && fim->Success()) << zolt->Output();
  EXPECT_EQ(contar("STATUS IN (2, 10)"), 0);
  auto cancelado = con->Abrir("SELECT STATUS, MENSAGEMERRO FROM JOBBUILD WHERE CODIGOJOB = 2");
  ASSERT_FALSE(cancelado->Eof());
  EXPECT_EQ(cancelado->Fields(0).AsInteger(), static_cast<int>(jobs::model::TnStatusBuildJob::kCancelado));
  EXPECT_EQ(cancelado->Fields(1).AsString(), scheduler::kMensagemParada);
  EXPECT_EQ(con->Abrir("SELECT STATUS FROM JOBCONFIGURACAO")->Fields(0).AsInteger(),
            static_cast<int>(jobs::model::TnStatusBuildJob::kAgendado));
  for (pid_t pid : executores) EXPECT_FALSE(platform::os::NewProcessTable()->Alive(pid)) << "executor " << pid;
}

// Zolt named by its database's job service scans by itself: a configuration
// due every minute runs once a minute, one finished build per run. Zolt scans
// every 2 s here, so the test waits about a minute: the step between the two
// due times.
TEST(JobsEndToEnd, AScheduledConfigurationRunsEveryMinute) {
  auto db = db::testing::TestDatabase::Criar(db::testing::DatabaseKind::kSqlite);
  db->CarregarArquivoSql("data/schema.sql");
  const uint16_t porta = platform::os::testing::FreeLoopbackPort();
  NomearServicoDeJobs(*db->Conectar(), porta, "127.0.0.1", 2);
  const uint16_t faixa = platform::os::testing::FreeLoopbackPort();
  auto zolt_ptr = IniciarZolt(*db, porta, faixa, [](const fs::path& pasta) {
    std::ofstream(pasta / "Zolt.ini") << "[config]\nperiodobuscajobsseg=2\n";
  });
  auto& zolt = *zolt_ptr;
  ASSERT_TRUE(zolt.WaitReady(porta)) << zolt.Output();
  EXPECT_TRUE(ProcessamentoAtivo(porta)) << zolt.Output();

  // Seeded once processing runs, due a few seconds later: not overdue at the
  // activation, however slow the start.
  const db::DataHora primeira = db::DataHora(std::chrono::floor<std::chrono::seconds>(
      scheduler::Agora(platform::os::Clock::Real()) + std::chrono::seconds(3)));
  SemearConfiguracao(*db->Conectar(), "DemoEco", 1, "0", primeira);

  auto con = db->Conectar();
  auto builds = [&] {
    std::vector<int64_t> status;
    auto rows = con->Abrir("SELECT STATUS FROM JOBBUILD ORDER BY CODIGOBUILD");
    for (; !rows->Eof(); rows->Next()) status.push_back(rows->Fields(0).AsInteger());
    return status;
  };
  const int64_t finalizado = static_cast<int>(jobs::model::TnStatusBuildJob::kFinalizado);
  // The first run at the first scan past its due time, the next a minute later.
  EXPECT_TRUE(platform::os::testing::WaitForCondition(
      [&] { return builds() == std::vector<int64_t>{finalizado, finalizado}; }, 2000, std::chrono::milliseconds(100)))
      << ::testing::PrintToString(builds()) << "\n"
      << zolt.Output();
  auto cfg = con->Abrir("SELECT STATUS, DATAHORAPROXEXEC FROM JOBCONFIGURACAO");
  EXPECT_EQ(cfg->FieldByName("STATUS").AsInteger(), static_cast<int>(jobs::model::TnStatusBuildJob::kAgendado));
  EXPECT_EQ(cfg->FieldByName("DATAHORAPROXEXEC").AsDateTime(), primeira + std::chrono::minutes(2));
  EXPECT_TRUE(zolt.Terminate()->Success()) << zolt.Output();
}

// An action that stops reporting progress past its (shortened) limit: the
// audit ends its executor and the call it was serving answers an error.
TEST(JobsEndToEnd, AnAuditEndsAnExecutorThatStoppedReportingProgress) {
  auto db = db::testing::TestDatabase::Criar(db::testing::DatabaseKind::kSqlite);
  db->CarregarArquivoSql("data/schema.sql");
  const uint16_t porta = platform::os::testing::FreeLoopbackPort();
  {
    auto con = db->Conectar();
    NomearServicoDeJobs(*con, porta, "localhost", 1);
  }
  const uint16_t faixa = platform::os::testing::FreeLoopbackPort();
  auto zolt_ptr = IniciarZolt(*db, porta, faixa, [](const fs::path& pasta) {
    // Long enough for the executor to start and take the call first, also in the sanitizer builds: an
    // executor ended while it starts leaves the call to a fresh one.
    std::ofstream(pasta / "Zolt.ini") << "[auditor]\nForaCatalogoSeg=8\nCatalogoSeg=8\nUnidadeSeg=1\n";
  });
  auto& zolt = *zolt_ptr;
  ASSERT_TRUE(zolt.WaitReady(porta)) << zolt.Output();
  ASSERT_TRUE(ProcessamentoAtivo(porta)) << zolt.Output();

  RawAnswer longa;
  std::thread chamada([&] {
    try {
      longa = Chamar(porta, "POST", "/TZoltDMJobs/ProcessoExecutar?_AActionName=DemoDormir", R"({"ms":45000})");
    } catch (const std::exception& e) {
      longa.status = -1;
      longa.body = e.what();
    }
  });
  // The generic-process run of the activation uses an executor too; wait for the sleeping one.
  std::string ultima;
  const bool derrubou = platform::os::testing::WaitForCondition(
      [&] {
        ultima = Chamar(porta, "POST", "/TZoltDMJobs/AuditarProgresso", "[]").body;
        return ultima.find("DemoDormir") != std::string::npos;
      },
      400, std::chrono::milliseconds(100));
  chamada.join();
  EXPECT_TRUE(derrubou) << ultima << "\n" << zolt.Output();
  EXPECT_NE(longa.status, 200) << longa.body;
  EXPECT_TRUE(platform::os::testing::WaitForCondition([&] { return zolt.Executores().empty(); }, 100,
                                                      std::chrono::milliseconds(100)));
  EXPECT_TRUE(zolt.Terminate()->Success()) << zolt.Output();
}

}  // namespace
}  // namespace jobs::executor
