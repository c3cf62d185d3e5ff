/*
 * Checks the exact lines both performance tests report, using the fixture's database and a clock
 * that moves a fixed step per reading. Elapsed times therefore depend on how often the code reads
 * the clock, so an added or removed reading changes the expected texts. A separate test covers the
 * null connection module.
 */
#include "product/performance_tests.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/db/connection.h"
#include "platform/db/testing/test_databases.h"
#include "platform/os/testing/fake_clock.h"

namespace product {

namespace db = platform::db;
namespace os = platform::os;

namespace {

class PerformanceTest : public platform::db::testing::DatabasesTest {
 protected:
  // Takes the test as a member pointer so both share this setup; each call gets a new clock, so
  // readings start afresh.
  std::vector<std::string> Rodar(void (TnTestPerformanceDBX::*teste)(), db::TnDMConexao* modulo) {
    // Every reading of the time is 5 ms after the previous one, so each timed
    // step reads a known duration.
    os::testing::FakeClock relogio;
    relogio.SetStepOnRead(std::chrono::milliseconds(5));
    TnTestPerformanceDBX perf(modulo, relogio);
    std::vector<std::string> linhas;
    // Copied into a string because the text behind the view need not outlive the call.
    perf.SetOnLog([&](std::string_view l) { linhas.emplace_back(l); });
    (perf.*teste)();
    return linhas;
  }
};

TEST_P(PerformanceTest, ConnectionTestReportsItsLinesInOrder) {
  db::TnDMConexao modulo(db().Parametros());
  // The total spans readings 1 to 6, five steps of 5 ms, hence 25 ms; the 20 queries share one
  // step, and 5 / 20 gives 0.250 ms.
  const auto linhas = Rodar(&TnTestPerformanceDBX::PerformanceTeste1Conexao, &modulo);
  // Readings: total 1, step 2, step 3 (open), step 4 (restart), step 5 (queries), total 6.
  EXPECT_EQ(linhas, (std::vector<std::string>{
                        "Teste de conexão: teste",
                        "Abrir conexão: 00:00:00.005",
                        "20 consultas (SELECT 1): 00:00:00.005",
                        "Média por consulta: 0.250 ms",
                        "Fim do teste de conexão: 00:00:00.025",
                    }));
}

TEST_P(PerformanceTest, ServerTestCountsInTheDatabaseAndLeavesItUnchanged) {
  db::TnDMConexao modulo(db().Parametros());
  const auto linhas = Rodar(&TnTestPerformanceDBX::PerformanceTeste2Servidor, &modulo);
  // The two timed steps make up 10 ms; the total is 25 ms because the readings between them
  // advance the clock too.
  EXPECT_EQ(linhas, (std::vector<std::string>{
                        "Teste de servidor: teste",
                        "Contagem de 100000 linhas no servidor: 00:00:00.005",
                        "Gravação de 1000 linhas em transação: 00:00:00.005",
                        "Fim do teste de servidor: 00:00:00.025",
                    }));
  // The temporary table lived only inside the rolled-back transaction.
  auto con = db().Conectar();
  EXPECT_THROW(con->Abrir("SELECT COUNT(*) FROM nPerfTeste"), db::EnErroConexao);
}

TEST(PerformanceSemConexaoTest, BothTestsFailBeforeReporting) {
  for (auto teste : {&TnTestPerformanceDBX::PerformanceTeste1Conexao, &TnTestPerformanceDBX::PerformanceTeste2Servidor}) {
    os::testing::FakeClock relogio;
    TnTestPerformanceDBX perf(nullptr, relogio);
    int linhas = 0;
    perf.SetOnLog([&](std::string_view) { ++linhas; });
    EXPECT_THROW((perf.*teste)(), std::runtime_error);
    // Zero lines shows that the null module is refused before the title line is logged.
    EXPECT_EQ(linhas, 0);
  }
}

VEMO_NOS_DOIS_BANCOS(PerformanceTest);

}  // namespace
}  // namespace product
