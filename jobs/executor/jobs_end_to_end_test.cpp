// A job from the job tables to a finished build: the schedule scanner and the
// executor threads (in this process) over a real SQLite job database, the real
// Zolt forwarding their posts, and a real ZoltExe running the job processor.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "jobs/scheduler/executor_threads.h"
#include "jobs/scheduler/job_queue.h"
#include "jobs/scheduler/schedule_scanner.h"
#include "platform/os/clock.h"
#include "platform/os/testing/free_port.h"
#include "platform/os/testing/wait.h"
#include "platform/packages/job_package.h"
#include "platform/packages/testing/test_databases.h"
#include "platform/rest/testing/program_under_test.h"

namespace jobs::executor {
namespace {

namespace fs = std::filesystem;
namespace packages = platform::packages;

TEST(JobsEndToEnd, ADueConfigurationIsScannedQueuedRunAndItsBuildFinished) {
  auto db = packages::testing::BaseDeTeste::Criar(packages::testing::Banco::kSqlite);
  db->CarregarArquivoSql("data/schema.sql");
  const packages::DataHora antes = packages::MontarDataHora(2020, 1, 6, 8, 0, 0);
  {
    auto con = db->Conectar();
    con->ExecuteDirect("INSERT INTO JOBAGENDA (CODIGOJOB, CODIGOJOBAGENDA, SOBDEMANDA, UNIDADE, QUANTIDADE) "
                       "VALUES (2, 1, '0', 3, 1)");
    con->ExecuteDirect("INSERT INTO JOBOBJETO (CODIGOJOB, CODIGOJOBOBJETO, NOMECLASSE) VALUES (2, 1, 'DemoEco')");
    // Marked to run at once: the first scan takes it whatever its next run.
    con->ExecuteDirect(
        "INSERT INTO JOBCONFIGURACAO (CODIGOJOB, CODIGOJOBCFG, CODIGOJOBAGENDA, CODIGOEMPRESA, CODIGOESTAB, "
        "EXECUTARIMEDIATO, DATAHORAPROXEXEC, STATUS) VALUES (2, 1, 1, 7, 1, '1', :p, 1)",
        {{"p", antes}});
    con->ExecuteDirect("INSERT INTO JOBCONFIGURACAODET (CODIGOJOB, CODIGOJOBCFG, CODIGOJOBOBJETO) VALUES (2, 1, 1)");
  }

  const uint16_t porta = platform::os::testing::FreeLoopbackPort();
  const uint16_t faixa = platform::os::testing::FreeLoopbackPort();
  platform::rest::testing::ProgramUnderTest zolt(
      ZOLT_PATH, "Zolt",
      {"/porta:" + std::to_string(porta), "/servico", "/con:teste", "/ReservaPortaIni:" + std::to_string(faixa),
       "/ReservaPortaFim:" + std::to_string(faixa + 20)},
      [&](const fs::path& pasta) {
        fs::copy_file(ZOLTEXE_PATH, pasta / "ZoltExe");
        db->EscreverSecaoIni((pasta / "Orvane.conexao.ini").string(), "teste");
      });
  ASSERT_TRUE(zolt.WaitReady(porta)) << zolt.Output();

  auto fila = std::make_shared<scheduler::TnFilaAgendamentoJobs>(platform::os::Clock::Real());
  packages::TnConfiguracoesAtualizarRec rec;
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
          return s == static_cast<int>(packages::TnStatusBuildJob::kFinalizado) ||
                 s == static_cast<int>(packages::TnStatusBuildJob::kFalha);
        },
        600, std::chrono::milliseconds(100)))
        << "build status " << status_build() << "\n"
        << zolt.Output();
    agendador.Parar();
    executores.SuspenderTodas();

    auto build = con->Abrir("SELECT STATUS, NOMEEXECUTOR, DATAHORAFIM, MENSAGEMERRO FROM JOBBUILD "
                            "WHERE CODIGOJOB = 2 AND CODIGOJOBCFG = 1");
    ASSERT_FALSE(build->Eof());
    EXPECT_EQ(build->FieldByName("STATUS").AsInteger(), static_cast<int>(packages::TnStatusBuildJob::kFinalizado))
        << build->FieldByName("MENSAGEMERRO").AsString();
    EXPECT_EQ(build->FieldByName("NOMEEXECUTOR").AsString().rfind("ZoltExe_", 0), 0u)
        << build->FieldByName("NOMEEXECUTOR").AsString();
    EXPECT_FALSE(build->FieldByName("DATAHORAFIM").IsNull());
    build->Next();
    EXPECT_TRUE(build->Eof()) << "one build for the one object";

    auto cfg = con->Abrir("SELECT STATUS, EXECUTARIMEDIATO, DATAHORAPROXEXEC FROM JOBCONFIGURACAO "
                          "WHERE CODIGOJOB = 2 AND CODIGOJOBCFG = 1");
    EXPECT_EQ(cfg->FieldByName("STATUS").AsInteger(), static_cast<int>(packages::TnStatusBuildJob::kAgendado));
    EXPECT_EQ(cfg->FieldByName("EXECUTARIMEDIATO").AsString(), "0");
    EXPECT_GT(cfg->FieldByName("DATAHORAPROXEXEC").AsDateTime(), antes) << "the next run moved forward";
  }
  EXPECT_TRUE(fila->Entradas().empty());
  EXPECT_TRUE(zolt.Terminate()->Success()) << zolt.Output();
}

}  // namespace
}  // namespace jobs::executor
