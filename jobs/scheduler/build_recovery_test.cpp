#include "jobs/scheduler/build_recovery.h"

#include "jobs/scheduler/overdue_builds.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/db/testing/schema_database.h"
#include "platform/db/connection.h"
#include "jobs/model/job_package.h"
#include "product/package_logs.h"
#include "platform/db/testing/local_time.h"
#include "platform/db/testing/test_databases.h"
#include "platform/rest/json.h"

namespace jobs::scheduler {
namespace {

namespace db = platform::db;
namespace pt = platform::db::testing;
using db::Valor;

// The text a cancelled build carries, spelled out here on purpose.
constexpr std::string_view kCancelado =
    "Execução do Job cancelado. Durante a execução o serviço do Zolt foi finalizado. \r\n"
    "Através das ações Processamento Imediato e Processamento Agendado execute novamente o Job.";

constexpr int kProcessando = 2;
constexpr int kAguardando = 10;
constexpr int kFalha = 6;

class BuildRecoveryTest : public pt::SchemaDatabaseTest {
 protected:
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    if (IsSkipped()) return;
    product::SetPastaLogs(db().Pasta() + "/log");
    for (int job : {2, 3}) {
      Exec("INSERT INTO JOBAGENDA (CODIGOJOB, CODIGOJOBAGENDA, SOBDEMANDA, UNIDADE, QUANTIDADE) "
           "VALUES (:j, 4, '0', 3, 1)",
           {{"j", job}});
      for (int objeto : {1, 2}) {
        Exec("INSERT INTO JOBOBJETO (CODIGOJOB, CODIGOJOBOBJETO, NOMECLASSE) VALUES (:j, :o, 'TnDPJobTeste')",
             {{"j", job}, {"o", objeto}});
      }
    }
    Exec("INSERT INTO JOBPARAMETRO (CODIGOJOBPARAMETRO, PARAMETRO) VALUES (1, 'pQtdDiaAnt'), (2, 'pOutro')");
  }
  void TearDown() override {
    product::SetPastaLogs({});
  }

  void Configuracao(int job, int64_t cfg, int status, std::string_view imediato = "0",
                    Valor prox = Valor(db::MontarDataHora(2024, 5, 1, 7, 0, 0))) {
    Exec("INSERT INTO JOBCONFIGURACAO (CODIGOJOB, CODIGOJOBCFG, CODIGOJOBAGENDA, EXECUTARIMEDIATO, DATAHORAPROXEXEC, "
         "STATUS) VALUES (:j, :c, 4, :i, :p, :s)",
         {{"j", job}, {"c", Valor(static_cast<long long>(cfg))}, {"i", imediato}, {"p", prox}, {"s", status}});
    for (int objeto : {1, 2}) {
      Exec("INSERT INTO JOBCONFIGURACAODET (CODIGOJOB, CODIGOJOBCFG, CODIGOJOBOBJETO) VALUES (:j, :c, :o)",
           {{"j", job}, {"c", Valor(static_cast<long long>(cfg))}, {"o", objeto}});
    }
  }

  void Build(int64_t codigo, int job, int64_t cfg, int objeto, int status) {
    Exec("INSERT INTO JOBBUILD (CODIGOBUILD, CODIGOJOB, CODIGOJOBCFG, CODIGOJOBOBJETO, STATUS, DATAHORAEXECUCAO, "
         "DATAINI) VALUES (:b, :j, :c, :o, :s, '2024-05-01 06:59:00', '2024-04-01 00:00:00')",
         {{"b", Valor(static_cast<long long>(codigo))},
          {"j", job},
          {"c", Valor(static_cast<long long>(cfg))},
          {"o", objeto},
          {"s", status}});
  }

  void Parametro(int job, int64_t cfg, int objeto, int parametro, std::string_view valor) {
    Exec("INSERT INTO JOBCONFIGURACAODETPARAM (CODIGOJOB, CODIGOJOBCFG, CODIGOJOBOBJETO, CODIGOJOBPARAMETRO, VALOR) "
         "VALUES (:j, :c, :o, :p, :v)",
         {{"j", job}, {"c", Valor(static_cast<long long>(cfg))}, {"o", objeto}, {"p", parametro}, {"v", valor}});
  }

  // All values of the first column, joined with ','.
  std::string Coluna(std::string_view sql) {
    std::string out;
    for (auto ds = con_->Abrir(sql); !ds->Eof(); ds->Next()) {
      if (!out.empty()) out += ',';
      out += ds->Fields(0).AsString();
    }
    return out;
  }
  std::string Build(int64_t codigo, std::string_view colunas) {
    return FirstRow("SELECT " + std::string(colunas) + " FROM JOBBUILD WHERE CODIGOBUILD = :b",
                    {{"b", Valor(static_cast<long long>(codigo))}});
  }
  std::string Status(int job, int64_t cfg) {
    return FirstRow("SELECT STATUS FROM JOBCONFIGURACAO WHERE CODIGOJOB = :j AND CODIGOJOBCFG = :c",
                    {{"j", job}, {"c", Valor(static_cast<long long>(cfg))}});
  }

  void Recuperar() { TnMoverBuildFalhaJobs(*con_, clock_).MoverJobsProcessandoParaFalha(); }
};
VEMO_NOS_DOIS_BANCOS(BuildRecoveryTest);

TEST_P(BuildRecoveryTest, KeepsTheNewestPendingBuildPerConfigurationAndCancelsIt) {
  // (2,1): three pending builds over two objects; only 12 survives.
  Configuracao(2, 1, kProcessando, "1");
  Build(10, 2, 1, 1, kAguardando);
  Build(11, 2, 1, 2, kProcessando);
  Build(12, 2, 1, 1, kProcessando);
  // (2,2): one awaiting build whose object counts three days back.
  Configuracao(2, 2, kAguardando);
  Build(20, 2, 2, 1, kAguardando);
  Parametro(2, 2, 1, 1, "3");
  Parametro(2, 2, 1, 2, "x");
  // (3,4294967297): finished and failed builds are history, not leftovers.
  Configuracao(3, 4294967297, 1, "1");
  Build(30, 3, 4294967297, 1, 5);
  Build(31, 3, 4294967297, 2, kFalha);
  // A configuration left pending without a build, an inactive and an on-request one.
  Configuracao(2, 3, kAguardando);
  Configuracao(2, 4, 0);
  Configuracao(2, 5, 12);
  // A pending build whose configuration is gone: not closed, not a duplicate.
  Build(40, 3, 9, 1, kProcessando);

  Recuperar();

  EXPECT_EQ(Coluna("SELECT CODIGOBUILD FROM JOBBUILD ORDER BY CODIGOBUILD"), "12,20,30,31,40");
  for (int64_t codigo : {12, 20}) {
    SCOPED_TRACE(codigo);
    EXPECT_EQ(Build(codigo, "STATUS, DATAHORAFIM, FINALIZARJOB, EHMOVERARQUIVO, CODIGOBUILDFILHO"),
              "6|2024-05-01 08:00:00|1|0|0");
    const std::string conteudo = Build(codigo, "CONTEUDO");
    EXPECT_EQ(platform::json::GetString(platform::json::Parse(conteudo), "Error"), kCancelado);
    EXPECT_EQ(conteudo.rfind("{\"Error\": \"", 0), 0u) << conteudo;
    EXPECT_EQ(Build(codigo, "MENSAGEMERRO"), kCancelado);
  }
  // Only a build with period parameters gets a period; the other keeps its own.
  EXPECT_EQ(Build(20, "DATAINI, DATAFIM"), "2024-04-28 00:00:00|2024-05-01 00:00:00");
  EXPECT_EQ(Build(12, "DATAINI"), "2024-04-01 00:00:00");
  EXPECT_EQ(Build(30, "STATUS, DATAHORAFIM"), "5|NULL");
  EXPECT_EQ(Build(31, "STATUS"), "6");
  EXPECT_EQ(Build(40, "STATUS, DATAHORAFIM"), "2|NULL");

  EXPECT_EQ(Coluna("SELECT CODIGOJOBCFG || ':' || STATUS || ':' || EXECUTARIMEDIATO FROM JOBCONFIGURACAO "
                   "ORDER BY CODIGOJOB, CODIGOJOBCFG"),
            "1:1:0,2:1:0,3:1:0,4:0:0,5:12:0,4294967297:1:0");
  // The next run is read, never moved.
  EXPECT_EQ(FirstRow("SELECT DATAHORAPROXEXEC FROM JOBCONFIGURACAO WHERE CODIGOJOB = 2 AND CODIGOJOBCFG = 1"),
            "2024-05-01 07:00:00");
}

TEST_P(BuildRecoveryTest, OneBuildThatCannotBeClosedDoesNotStopTheOthers) {
  Configuracao(2, 1, kProcessando);
  Build(12, 2, 1, 1, kProcessando);
  Configuracao(2, 2, kAguardando);
  Build(21, 2, 2, 1, kAguardando);
  Configuracao(2, 3, kAguardando);
  Build(31, 2, 3, 2, kAguardando);
  FalharQuando("UPDATE", "JOBBUILD", "OLD.CODIGOBUILD = 21");

  Recuperar();

  EXPECT_EQ(Build(12, "STATUS"), "6");
  EXPECT_EQ(Build(21, "STATUS, DATAHORAFIM, CONTEUDO"), "10|NULL|NULL");  // stays for the next activation
  EXPECT_EQ(Build(31, "STATUS"), "6");
  for (int cfg : {1, 2, 3}) EXPECT_EQ(Status(2, cfg), "1") << cfg;
}

TEST_P(BuildRecoveryTest, AFailedStepIsRolledBackAndTheNextStepsStillRun) {
  Configuracao(2, 1, kProcessando, "1");
  Configuracao(2, 2, 1, "1");
  Build(11, 2, 1, 1, kProcessando);
  Build(12, 2, 1, 2, kProcessando);
  // The first configuration's flag cannot change: the whole first step goes back.
  FalharQuando("UPDATE OF EXECUTARIMEDIATO", "JOBCONFIGURACAO", "OLD.CODIGOJOBCFG = 2");

  Recuperar();

  EXPECT_EQ(Coluna("SELECT EXECUTARIMEDIATO FROM JOBCONFIGURACAO ORDER BY CODIGOJOBCFG"), "1,1");
  EXPECT_EQ(Coluna("SELECT CODIGOBUILD || ':' || STATUS FROM JOBBUILD ORDER BY CODIGOBUILD"), "12:6");
  EXPECT_EQ(Status(2, 1), "1");
}

TEST_P(BuildRecoveryTest, ALoadErrorIsRaisedAndTheStatusesStay) {
  Configuracao(2, 1, kProcessando, "1");
  Build(11, 2, 1, 1, kProcessando);
  Build(12, 2, 1, 2, kAguardando);
  Exec("DROP TABLE JOBCONFIGURACAODETPARAM");

  try {
    Recuperar();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    const std::string texto = e.what();
    EXPECT_EQ(texto.rfind("Erro ao carregar os dados!\r\nSELECT DP.CODIGOJOB", 0), 0u) << texto;
  }
  // Steps 1 and 2 ran; the failed build and its configuration stay pending.
  EXPECT_EQ(FirstRow("SELECT EXECUTARIMEDIATO FROM JOBCONFIGURACAO"), "0");
  EXPECT_EQ(Coluna("SELECT CODIGOBUILD || ':' || STATUS FROM JOBBUILD"), "12:10");
  EXPECT_EQ(Status(2, 1), "2");
  // The connection is usable again (no transaction left open).
  EXPECT_FALSE(con_->EmTransacao());
}

TEST(ConteudoBuildCanceladoTest, IsOneMemberJsonWithTheLineBreakEscaped) {
  const std::string conteudo = ConteudoBuildCancelado();
  EXPECT_EQ(conteudo.find('\r'), std::string::npos);
  EXPECT_EQ(conteudo.find('\n'), std::string::npos);
  const platform::json::Value v = platform::json::Parse(conteudo);
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.as_object().size(), 1u);
  EXPECT_EQ(platform::json::GetString(v, "Error"), kCancelado);
}

// After a kill and a restart, the activation (recovery, then the overdue step)
// leaves each due time of a configuration with exactly one record: the
// cancelled run for the due time it was queued for, a not-processed build for
// each later one before the activation, and the next run at the first due time
// from the activation on, where the scanner's first window starts.
TEST_P(BuildRecoveryTest, EachDueTimeBeforeTheActivationEndsAsOneRecord) {
  Exec("INSERT INTO JOBAGENDA (CODIGOJOB, CODIGOJOBAGENDA, SOBDEMANDA, UNIDADE, QUANTIDADE) VALUES (2, 5, '0', 1, 1)");
  struct Caso {
    int64_t cfg;
    const char* proxima;          // the configuration's next run when the server died
    int status_build;             // 0: no pending build
    const char* build_escrito;    // when the pending build was queued or taken
    int cancelados;
    const char* nao_processados;  // the due times of the status-8 builds
  };
  const Caso casos[] = {
      // Killed while running the 07:58 run: that run is its record.
      {1, "2024-05-01 07:58:00", kProcessando, "2024-05-01 07:58:05", 1, "2024-05-01 07:59:00,2024-05-01 08:00:00"},
      {2, "2024-05-01 07:58:00", kAguardando, "2024-05-01 07:58:01", 1, "2024-05-01 07:59:00,2024-05-01 08:00:00"},
      // A run asked for before its due time stands for none of them.
      {3, "2024-05-01 07:58:00", kAguardando, "2024-05-01 07:57:10", 1,
       "2024-05-01 07:58:00,2024-05-01 07:59:00,2024-05-01 08:00:00"},
      // Nothing was running.
      {4, "2024-05-01 07:59:00", 0, "", 0, "2024-05-01 07:59:00,2024-05-01 08:00:00"},
  };
  int64_t codigo = 100;
  for (const Caso& c : casos) {
    Exec("INSERT INTO JOBCONFIGURACAO (CODIGOJOB, CODIGOJOBCFG, CODIGOJOBAGENDA, DATAHORAPROXEXEC, STATUS) "
         "VALUES (2, :c, 5, :p, :s)",
         {{"c", Valor(static_cast<long long>(c.cfg))}, {"p", c.proxima}, {"s", c.status_build ? c.status_build : 1}});
    Exec("INSERT INTO JOBCONFIGURACAODET (CODIGOJOB, CODIGOJOBCFG, CODIGOJOBOBJETO) VALUES (2, :c, 1)",
         {{"c", Valor(static_cast<long long>(c.cfg))}});
    if (c.status_build == 0) continue;
    Exec("INSERT INTO JOBBUILD (CODIGOBUILD, CODIGOJOB, CODIGOJOBCFG, CODIGOJOBOBJETO, STATUS, DATAHORAEXECUCAO) "
         "VALUES (:b, 2, :c, 1, :s, :e)",
         {{"b", Valor(static_cast<long long>(++codigo))},
          {"c", Valor(static_cast<long long>(c.cfg))},
          {"s", c.status_build},
          {"e", c.build_escrito}});
  }
  clock_.SetSystemNow(pt::LocalTime(2024, 5, 1, 8, 0, 30));

  TnMoverBuildFalhaJobs(*con_, clock_).MoverJobsProcessandoParaFalha();
  const db::DataHora registrados_ate = TnBuildVemoInativoJobs(*con_, clock_).IncluirBuildsVemoInativo();

  EXPECT_EQ(registrados_ate, db::MontarDataHora(2024, 5, 1, 8, 0, 30));
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.cfg);
    const db::Parametros cfg{{"c", Valor(static_cast<long long>(c.cfg))}};
    EXPECT_EQ(FirstRow("SELECT COUNT(*) FROM JOBBUILD WHERE CODIGOJOBCFG = :c AND STATUS = 6", cfg),
              std::to_string(c.cancelados));
    std::string nao_processados;
    for (auto ds = con_->Abrir("SELECT DATAHORAEXECUCAO FROM JOBBUILD WHERE CODIGOJOBCFG = :c AND STATUS = 8 "
                               "ORDER BY DATAHORAEXECUCAO",
                               cfg);
         !ds->Eof(); ds->Next()) {
      nao_processados += (nao_processados.empty() ? "" : ",") + ds->Fields(0).AsString();
    }
    EXPECT_EQ(nao_processados, c.nao_processados);
    EXPECT_EQ(FirstRow("SELECT DATAHORAPROXEXEC FROM JOBCONFIGURACAO WHERE CODIGOJOBCFG = :c", cfg),
              "2024-05-01 08:01:00");
  }
}

}  // namespace
}  // namespace jobs::scheduler
