// Inside the connection module: the driver interface that SQLite and PostgreSQL
// implement, and the statement-text routines both use. Not for other code.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/connection.h"

namespace platform::db::internal {

// How a rewritten statement marks its parameters.
enum class EstiloMarcador {
  kSqlite,    // ?1, ?2, ...
  kPostgres,  // $1, $2, ...
};

struct ComandoReescrito {
  std::string texto;
  // Distinct parameter names in order of first use, as first written; marker n
  // stands for nomes[n - 1]. A name used again gets the same marker.
  std::vector<std::string> nomes;
};

// Rewrites ":name" parameters into the driver's numbered markers, leaving "::"
// casts, quoted texts ('...', E'...', "...", $tag$...$tag$) and comments alone.
ComandoReescrito ReescreverParametros(std::string_view sql, EstiloMarcador estilo);

// The statements of a script, split at ";" outside quoted texts and comments,
// trimmed; empty ones left out.
std::vector<std::string> DividirScript(std::string_view script);

struct Resultado {
  std::vector<std::string> nomes;
  std::vector<std::vector<Valor>> linhas;
  int64_t afetadas = 0;
};

// A driver failure, with the driver's own message. A driver whose report also
// quotes the statement or row values keeps that whole report apart, for the
// log only.
class ErroDriver : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  ErroDriver(const std::string& mensagem, std::string relato)
      : std::runtime_error(mensagem), relato_(std::move(relato)) {}

  // The whole report: what() unless the driver kept more.
  std::string Relato() const { return relato_.empty() ? what() : relato_; }

 private:
  std::string relato_;
};

// One open database session. One thread at a time. Every method throws
// ErroDriver on failure.
class Driver {
 public:
  virtual ~Driver() = default;
  virtual EstiloMarcador Estilo() const = 0;
  // Runs one statement; `valores[n - 1]` is bound to marker n.
  virtual Resultado Executar(const std::string& sql, const std::vector<const Valor*>& valores) = 0;
  virtual void Iniciar(bool escrita, bool serializavel) = 0;
  virtual void Confirmar() = 0;
  // Rolls back whatever transaction the session still has; harmless without one.
  virtual void Desfazer() = 0;
  // True when the session was found lost (server gone, session ended).
  virtual bool Perdida() = 0;
  virtual void Reabrir() = 0;
};
using DriverPtr = std::unique_ptr<Driver>;

DriverPtr AbrirSqlite(const ParametrosConexao& params);
DriverPtr AbrirPostgres(const ParametrosConexao& params);

// Shortest text that reads back as the same double ("Infinity", "-Infinity",
// "NaN" for the special values, as PostgreSQL writes them).
std::string RealParaTexto(double value);

}  // namespace platform::db::internal
