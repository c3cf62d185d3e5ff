// The packages' performance tests of the database (`TnTestPerformanceDBX`):
// the connection test times opening a connection and a run of trivial queries;
// the server test times work done inside the database (a generated series
// counted there, a write transaction on a temporary table). Each test reports
// its lines through the log event as it goes; times are stopwatch texts
// ("hh:nn:ss.zzz").
//
// Both tests run on a connection of their own, opened from the connection
// module and closed at the end, so the module's main connection is untouched.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/os/clock.h"

namespace platform::db {
class TnDMConexao;
}

namespace product {

namespace db = platform::db;
namespace os = platform::os;

// One thread at a time.
class TnTestPerformanceDBX {
 public:
  using LogEvent = std::function<void(std::string_view linha)>;

  inline static constexpr int kConsultas = 20;
  inline static constexpr int kLinhasServidor = 100'000;
  inline static constexpr int kLinhasGravadas = 1'000;

  // `conexao`: the module whose database is tested (not owned; may be null, and
  // the tests then fail). `clock` times the steps.
  TnTestPerformanceDBX(db::TnDMConexao* conexao, os::Clock& clock);
  TnTestPerformanceDBX(const TnTestPerformanceDBX&) = delete;
  TnTestPerformanceDBX& operator=(const TnTestPerformanceDBX&) = delete;

  // The log event; lines reported without one are dropped.
  void SetOnLog(LogEvent handler) { on_log_ = std::move(handler); }

  // Reports, in order:
  //   "Teste de conexão: <database>"
  //   "Abrir conexão: <time>"
  //   "<kConsultas> consultas (SELECT 1): <time>"
  //   "Média por consulta: <ms with 3 decimals> ms"
  //   "Fim do teste de conexão: <total time>"
  // Throws std::runtime_error without a connection module, EnErroConexao when
  // the database fails (the lines reported so far stay reported).
  void PerformanceTeste1Conexao();

  // Reports, in order:
  //   "Teste de servidor: <database>"
  //   "Contagem de <kLinhasServidor> linhas no servidor: <time>"
  //   "Gravação de <kLinhasGravadas> linhas em transação: <time>"
  //   "Fim do teste de servidor: <total time>"
  // The written rows go to a temporary table inside a transaction that is
  // rolled back, so the database is left as it was. Throws as test 1, and
  // std::runtime_error when the database counts a different number of rows.
  void PerformanceTeste2Servidor();

 private:
  void Log(std::string_view linha);

  db::TnDMConexao* conexao_;
  os::Clock& clock_;
  LogEvent on_log_;
};

}  // namespace product
