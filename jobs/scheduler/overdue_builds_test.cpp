#include "jobs/scheduler/overdue_builds.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/testing/schema_database.h"
#include "platform/db/connection.h"
#include "jobs/model/job_package.h"
#include "product/package_logs.h"
#include "platform/db/testing/test_databases.h"

namespace jobs::scheduler {
namespace {

namespace db = platform::db;
using namespace std::chrono_literals;
using db::Valor;

// Every call of these tests runs at 2024-05-01 08:00:00 local time.
const db::DataHora kT0 = db::MontarDataHora(2024, 5, 1, 8, 0, 0);

class OverdueBuildsTest : public platform::db::testing::SchemaDatabaseTest {
 protected:
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    if (IsSkipped()) return;
    product::SetPastaLogs(db().Pasta() + "/log");
    // Schedules, each an hour apart: 1 at its times, 2 without an on-request
    // value, 3 on request only.
    for (int job : {2, 7, 9}) {
      Exec("INSERT INTO JOBAGENDA (CODIGOJOB, CODIGOJOBAGENDA, SOBDEMANDA, UNIDADE, QUANTIDADE) "
           "VALUES (:j, 1, '0', 2, 1), (:j, 2, NULL, 2, 1), (:j, 3, '1', 2, 1)",
           {{"j", job}});
      for (int objeto : {1, 2, 3}) {
        Exec("INSERT INTO JOBOBJETO (CODIGOJOB, CODIGOJOBOBJETO, NOMECLASSE) VALUES (:j, :o, 'TnDPJobTeste')",
             {{"j", job}, {"o", objeto}});
      }
    }
  }
  void TearDown() override {
    product::SetPastaLogs({});
  }

  void Configuracao(int job, int64_t cfg, Valor prox, int status = 1, int agenda = 1,
                    std::vector<int> objetos = {1}) {
    Exec("INSERT INTO JOBCONFIGURACAO (CODIGOJOB, CODIGOJOBCFG, CODIGOJOBAGENDA, CODIGOEMPRESA, DATAHORAPROXEXEC, "
         "STATUS) VALUES (:j, :c, :a, 7, :p, :s)",
         {{"j", job}, {"c", Valor(static_cast<long long>(cfg))}, {"a", agenda}, {"p", prox}, {"s", status}});
    for (int objeto : objetos) {
      Exec("INSERT INTO JOBCONFIGURACAODET (CODIGOJOB, CODIGOJOBCFG, CODIGOJOBOBJETO) VALUES (:j, :c, :o)",
           {{"j", job}, {"c", Valor(static_cast<long long>(cfg))}, {"o", objeto}});
    }
  }

  // One line per build of the configuration: "<object>:<status>:<run due at>".
  std::string Builds(int job, int64_t cfg) {
    std::string out;
    for (auto ds = con_->Abrir(
             "SELECT CODIGOJOBOBJETO, STATUS, DATAHORAEXECUCAO FROM JOBBUILD WHERE CODIGOJOB = :j "
             "AND CODIGOJOBCFG = :c ORDER BY CODIGOBUILD",
             {{"j", job}, {"c", Valor(static_cast<long long>(cfg))}});
         !ds->Eof(); ds->Next()) {
      if (!out.empty()) out += ',';
      out += ds->Fields(0).AsString() + ":" + ds->Fields(1).AsString() + ":" + ds->Fields(2).AsString();
    }
    return out;
  }
  std::string Configuracao(int job, int64_t cfg) {
    auto ds = con_->Abrir(
        "SELECT STATUS, DATAHORAPROXEXEC FROM JOBCONFIGURACAO WHERE CODIGOJOB = :j AND CODIGOJOBCFG = :c",
        {{"j", job}, {"c", Valor(static_cast<long long>(cfg))}});
    return ds->Fields(0).AsString() + "|" + (ds->Fields(1).IsNull() ? "NULL" : ds->Fields(1).AsString());
  }
  int64_t ContarBuilds() { return con_->Abrir("SELECT COUNT(*) FROM JOBBUILD")->Fields(0).AsInteger(); }

  void Incluir() { TnBuildVemoInativoJobs(*con_, clock_).IncluirBuildsVemoInativo(); }
};
VEMO_NOS_DOIS_BANCOS(OverdueBuildsTest);

TEST_P(OverdueBuildsTest, WhichConfigurationsGetNotProcessedBuilds) {
  struct Caso {
    int64_t cfg;
    Valor prox;
    int status;
    int agenda;
    int builds;
  };
  const Caso casos[] = {
      {1, Valor(kT0 - 1h), 1, 1, 1},          // overdue
      {2, Valor(kT0), 1, 1, 0},               // due right now: not overdue
      {3, Valor(kT0 - 1s), 10, 1, 1},         // overdue by a second, in any status but inactive
      {4, Valor(kT0 - 24h), 0, 1, 0},         // inactive
      {5, Valor(kT0 - 24h), 1, 3, 0},         // on request only, however late
      {6, Valor(kT0 - 24h), 1, 2, 1},         // no on-request value: runs at its times
      {7, Valor(nullptr), 1, 1, 0},           // no next run
      {8, Valor(kT0 + 1min), 1, 1, 0},        // not due yet
      {4294967297, Valor(kT0 - 2h), 4, 2, 1}, // a code beyond 32 bits
  };
  for (const Caso& c : casos) Configuracao(2, c.cfg, c.prox, c.status, c.agenda);

  Incluir();

  // One build per hourly due time from the next run up to now (not included).
  int64_t total = 0;
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.cfg);
    std::string esperado;
    if (c.builds != 0) {
      for (db::DataHora d = c.prox.AsDateTime(); d < kT0; d += 1h) {
        esperado += (esperado.empty() ? "1:8:" : ",1:8:") + Valor(d).AsString();
        ++total;
      }
    }
    EXPECT_EQ(Builds(2, c.cfg), esperado);
  }
  EXPECT_EQ(total, 1 + 1 + 24 + 2);
  EXPECT_EQ(ContarBuilds(), total);
}

TEST_P(OverdueBuildsTest, EachObjectGetsABuildAndTheNextRunMovesPastNow) {
  Configuracao(2, 1, Valor(kT0 - 1h), 1, 1, {1, 2, 3});

  Incluir();

  EXPECT_EQ(Builds(2, 1), "1:8:2024-05-01 07:00:00,2:8:2024-05-01 07:00:00,3:8:2024-05-01 07:00:00");
  auto ds = con_->Abrir(
      "SELECT DATAINI, DATAFIM, DATAHORAFIM, CODIGOJOBAGENDA, TIPOROTINA, EHMOVERARQUIVO, FINALIZARJOB, INICIAR, "
      "CODIGOEMPRESA, CONTEUDO, DURACAO, CODIGOBUILDFILHO FROM JOBBUILD WHERE CODIGOJOBOBJETO = 3");
  std::string linha;
  for (int i = 0; i < ds->FieldCount(); ++i) {
    linha += (i ? "|" : "") + (ds->Fields(i).IsNull() ? std::string("NULL") : ds->Fields(i).AsString());
  }
  EXPECT_EQ(linha, "2024-05-01 00:00:00|2024-05-01 00:00:00|2024-05-01 08:00:00|1|3|1|1|1|0|{}|0|NULL");
  // The configuration keeps its status; its next run is its first due time
  // from now on (now itself belongs to the scanner's first window), so a
  // second activation finds nothing.
  EXPECT_EQ(Configuracao(2, 1), "1|2024-05-01 08:00:00");
  Incluir();
  EXPECT_EQ(ContarBuilds(), 3);
}

TEST_P(OverdueBuildsTest, ConfigurationsWhoseBuildCannotBeWrittenAreDeactivatedTogether) {
  Configuracao(7, 2, Valor(kT0 - 1h), 1, 1, {1, 2});
  Configuracao(9, 4294967297, Valor(kT0 - 1h), 4);
  Configuracao(2, 1, Valor(kT0 - 1h));
  Configuracao(7, 3, Valor(kT0 + 1h));  // same job, not overdue
  Configuracao(9, 5, Valor(kT0 - 1h), 0);  // already inactive
  // Object 1 of (7, 2) and the only object of (9, ...) fail; object 2 of (7, 2) is written.
  FalharQuando("INSERT", "JOBBUILD", "NEW.CODIGOJOB = 9 OR (NEW.CODIGOJOB = 7 AND NEW.CODIGOJOBOBJETO = 1)");

  Incluir();

  EXPECT_EQ(Configuracao(7, 2), "0|2024-05-01 08:00:00");
  EXPECT_EQ(Builds(7, 2), "2:8:2024-05-01 07:00:00");
  // A failed write leaves neither a build nor a moved next run.
  EXPECT_EQ(Configuracao(9, 4294967297), "0|2024-05-01 07:00:00");
  EXPECT_EQ(Builds(9, 4294967297), "");
  EXPECT_EQ(Configuracao(2, 1), "1|2024-05-01 08:00:00");
  EXPECT_EQ(Builds(2, 1), "1:8:2024-05-01 07:00:00");
  EXPECT_EQ(Configuracao(7, 3), "1|2024-05-01 09:00:00");
  EXPECT_EQ(Configuracao(9, 5), "0|2024-05-01 07:00:00");
}

TEST_P(OverdueBuildsTest, ALoadErrorIsRaisedAndNothingIsWritten) {
  Configuracao(2, 1, Valor(kT0 - 1h));
  Exec("DROP TABLE JOBCONFIGURACAODETPARAM");
  Exec("DROP TABLE JOBCONFIGURACAODET");

  try {
    Incluir();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    const std::string texto = e.what();
    EXPECT_EQ(texto.rfind("Erro ao Carregar os Dados da Configuração!\r\n", 0), 0u) << texto;
    EXPECT_GT(texto.size(), std::string_view("Erro ao Carregar os Dados da Configuração!\r\n").size());
  }
  EXPECT_EQ(ContarBuilds(), 0);
  EXPECT_EQ(Configuracao(2, 1), "1|2024-05-01 07:00:00");
  EXPECT_FALSE(con_->EmTransacao());
}

}  // namespace
}  // namespace jobs::scheduler
