/*
 * Times a database connection and its server and reports each step as a text line to an optional
 * callback. Both tests open a new connection through the given module, use one stopwatch for the
 * whole run and another restarted for each step, and throw when there is no module. The server
 * test also checks its row count and rolls back what it writes.
 */
#include "product/performance_tests.h"

#include <stdexcept>

#include <fmt/core.h>

#include "platform/db/connection.h"
#include "product/stopwatch.h"

namespace product {

namespace db = platform::db;
namespace os = platform::os;

namespace {

db::TnDMConexao& Exigir(db::TnDMConexao* conexao) {
  if (conexao == nullptr) throw std::runtime_error("Teste de performance sem conexão com o banco de dados.");
  return *conexao;
}

}  // namespace

TnTestPerformanceDBX::TnTestPerformanceDBX(db::TnDMConexao* conexao, os::Clock& clock)
    : conexao_(conexao), clock_(clock) {}

void TnTestPerformanceDBX::Log(std::string_view linha) {
  // Without a callback the lines are dropped and the tests still run.
  if (on_log_) on_log_(linha);
}

void TnTestPerformanceDBX::PerformanceTeste1Conexao() {
  db::TnDMConexao& modulo = Exigir(conexao_);
  Log(fmt::format("Teste de conexão: {}", modulo.NomeConexao()));
  TnTempo total(clock_);
  TnTempo passo(clock_);
  db::SQLConnectionPtr con = modulo.CriarNovanSQLConnection();
  Log(fmt::format("Abrir conexão: {}", passo.TempoFinal()));

  passo.TempoInicio();
  for (int i = 0; i < kConsultas; ++i) con->Abrir("SELECT 1");
  // Read once, so that the total and the average come from the same measurement and logging time
  // enters neither.
  const auto decorrido = passo.Decorrido();
  Log(fmt::format("{} consultas (SELECT 1): {}", kConsultas, TempoFinalFormat(decorrido)));
  // Fractional milliseconds keep short queries visible: a total of 50 ms over 100 queries would
  // give 0.500.
  const double media = std::chrono::duration<double, std::milli>(decorrido).count() / kConsultas;
  Log(fmt::format("Média por consulta: {:.3f} ms", media));
  Log(fmt::format("Fim do teste de conexão: {}", total.TempoFinal()));
}

void TnTestPerformanceDBX::PerformanceTeste2Servidor() {
  db::TnDMConexao& modulo = Exigir(conexao_);
  Log(fmt::format("Teste de servidor: {}", modulo.NomeConexao()));
  TnTempo total(clock_);
  db::SQLConnectionPtr con = modulo.CriarNovanSQLConnection();

  TnTempo passo(clock_);
  // The server builds the numbers 1 to :limite itself and sends back one row, so little of the
  // time is transfer. With a limit of 3 the series is 1, 2, 3 and the total 3.
  db::ResultSetPtr q = con->Abrir(
      "WITH RECURSIVE serie(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM serie WHERE n < :limite) "
      "SELECT COUNT(*) AS total FROM serie",
      {{"limite", kLinhasServidor}});
  // An empty result counts as 0, so it ends in the same error as a wrong count.
  const int64_t contadas = q->Eof() ? 0 : q->Fields(0).AsInteger();
  if (contadas != kLinhasServidor) {
    throw std::runtime_error(
        fmt::format("Teste de servidor: o banco contou {} linhas, esperadas {}", contadas, kLinhasServidor));
  }
  Log(fmt::format("Contagem de {} linhas no servidor: {}", kLinhasServidor, passo.TempoFinal()));

  passo.TempoInicio();
  con->StartTransaction(1);
  try {
    con->ExecuteDirect("CREATE TEMP TABLE nPerfTeste (Codigo INTEGER, Texto VARCHAR(40))");
    for (int i = 0; i < kLinhasGravadas; ++i) {
      con->ExecuteDirect("INSERT INTO nPerfTeste (Codigo, Texto) VALUES (:codigo, :texto)",
                         {{"codigo", i}, {"texto", fmt::format("linha {}", i)}});
    }
  } catch (...) {
    // Ends the transaction before the error goes on to the caller.
    con->RollBack(1);
    throw;
  }
  // Success rolls back too, so the test rows are not kept. The time logged next includes creating
  // the table and this rollback.
  con->RollBack(1);
  Log(fmt::format("Gravação de {} linhas em transação: {}", kLinhasGravadas, passo.TempoFinal()));
  Log(fmt::format("Fim do teste de servidor: {}", total.TempoFinal()));
}

}  // namespace product
