// PostgreSQL driver of the connection module (libpq). Values travel as text
// with no declared type, so the server gives each the type its place in the
// statement asks for, as a literal would get: a number compares with a VARCHAR
// column and a date-time text fills a TIMESTAMP column. Texts travel
// NUL-terminated and the server stores no NUL, so a text holding one is refused
// rather than cut. NUMERIC reads as an exact Decimal from the server's text.
//
// Each session carries TCP keepalives, a TCP user time-out and a statement
// time-out (connection.h), so no call waits for ever on a silent server.
#include <libpq-fe.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/db/db_driver.h"
#include "platform/os/ascii.h"

namespace platform::db::internal {
namespace {

// Type ids of pg_type that read as something other than text.
constexpr Oid kBool = 16;
constexpr Oid kInt8 = 20;
constexpr Oid kInt2 = 21;
constexpr Oid kInt4 = 23;
constexpr Oid kOid = 26;
constexpr Oid kFloat4 = 700;
constexpr Oid kFloat8 = 701;
constexpr Oid kNumeric = 1700;
constexpr Oid kDate = 1082;
constexpr Oid kTimestamp = 1114;
constexpr Oid kTimestampTz = 1184;
constexpr Oid kBytea = 17;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// bytea in text mode comes as "\x<hex>" (bytea_output = hex, the default
// since 9.0); the value is its bytes, as SQLite gives a BLOB.
std::optional<std::string> DecodificarBytea(std::string_view text) {
  if (text.size() < 2 || text[0] != '\\' || text[1] != 'x' || text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve((text.size() - 2) / 2);
  for (size_t i = 2; i < text.size(); i += 2) {
    const int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::string Trimmed(const char* message) {
  std::string s = message ? message : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The server's report of a failed statement quotes the statement's line
// ("LINE 1: ...") and may show row values (DETAIL); callers are told its
// severity and primary message, the whole report is kept for the log.
ErroDriver ErroDoResultado(const PGresult* r) {
  std::string relato = Trimmed(PQresultErrorMessage(r));
  const char* primaria = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  if (primaria == nullptr) return ErroDriver(relato);
  const char* severidade = PQresultErrorField(r, PG_DIAG_SEVERITY);
  std::string mensagem = severidade ? std::string(severidade) + ":  " + primaria : std::string(primaria);
  return ErroDriver(mensagem, std::move(relato));
}

class Result {
 public:
  explicit Result(PGresult* r) : r_(r) {}
  ~Result() { PQclear(r_); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  PGresult* get() const { return r_; }

 private:
  PGresult* r_;
};

Valor Cell(const PGresult* r, int row, int col, Oid type) {
  if (PQgetisnull(r, row, col)) return {};
  const char* text = PQgetvalue(r, row, col);
  const int length = PQgetlength(r, row, col);
  switch (type) {
    case kBool:
      return Valor(text[0] == 't' ? 1 : 0);
    case kInt8:
    case kInt2:
    case kInt4:
    case kOid: {
      if (auto v = ascii::ParseInt64(std::string_view(text, length))) return Valor(*v);
      break;
    }
    case kNumeric:
      if (auto exact = Decimal::Ler(std::string_view(text, length))) return Valor(std::move(*exact));
      [[fallthrough]];  // NaN and the infinities: a double holds them
    case kFloat4:
    case kFloat8: {
      double v = 0;
      if (std::from_chars(text, text + length, v).ec == std::errc()) return Valor(v);
      break;
    }
    case kBytea:
      if (auto bytes = DecodificarBytea(std::string_view(text, length))) return Valor(std::move(*bytes));
      break;
    case kDate:
    case kTimestamp:
    case kTimestampTz:
      if (auto when = TextoParaDataHora(std::string_view(text, length))) return Valor(*when);
      break;
    default:
      break;
  }
  return Valor(std::string(text, length));
}

class PostgresDriver final : public Driver {
 public:
  explicit PostgresDriver(const ParametrosConexao& params) {
    const std::string port = std::to_string(params.porta);
    const std::string timeout = std::to_string(params.tempo_conexao_seg);
    const std::string& dbname = params.base.empty() ? params.nome : params.base;
    const std::string idle = std::to_string(params.keepalive_ocioso_seg);
    const std::string interval = std::to_string(params.keepalive_intervalo_seg);
    const std::string count = std::to_string(params.keepalive_tentativas);
    // Data the server never acknowledges is given up as soon as unanswered
    // keepalives would give up a silent connection; keepalives alone never fire
    // while a sent statement waits to be acknowledged.
    const std::string user_timeout = std::to_string(
        (int64_t{params.keepalive_ocioso_seg} +
         int64_t{params.keepalive_intervalo_seg} * params.keepalive_tentativas) * 1000);
    // Date-times must read back as ISO text.
    const std::string options = "-c DateStyle=ISO,YMD -c statement_timeout=" +
                                std::to_string(int64_t{params.limite_comando_seg} * 1000);
    const char* keys[] = {"host",
                          "port",
                          "dbname",
                          "user",
                          "password",
                          "sslmode",
                          "connect_timeout",
                          "application_name",
                          "client_encoding",
                          "options",
                          "keepalives",
                          "keepalives_idle",
                          "keepalives_interval",
                          "keepalives_count",
                          "tcp_user_timeout",
                          nullptr};
    const char* values[] = {params.servidor.c_str(),
                            port.c_str(),
                            dbname.c_str(),
                            params.usuario.c_str(),
                            params.senha.c_str(),
                            params.ssl_mode.c_str(),
                            timeout.c_str(),
                            "vemo",
                            "UTF8",
                            options.c_str(),
                            "1",
                            idle.c_str(),
                            interval.c_str(),
                            count.c_str(),
                            user_timeout.c_str(),
                            nullptr};
    conn_ = PQconnectdbParams(keys, values, 0);
    if (conn_ == nullptr) throw ErroDriver("out of memory opening a PostgreSQL connection");
    if (PQstatus(conn_) != CONNECTION_OK) {
      std::string message = Trimmed(PQerrorMessage(conn_));
      PQfinish(conn_);
      throw ErroDriver("cannot connect to PostgreSQL database " + dbname + " at " + params.servidor +
                       ":" + port + " as " + params.usuario + ": " + message);
    }
    // Notices (for example "table does not exist, skipping") are not errors.
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
  }

  ~PostgresDriver() override { PQfinish(conn_); }

  EstiloMarcador Estilo() const override { return EstiloMarcador::kPostgres; }

  Resultado Executar(const std::string& sql, const std::vector<const Valor*>& valores) override {
    std::vector<std::string> texts(valores.size());
    std::vector<const char*> pointers(valores.size(), nullptr);
    for (size_t i = 0; i < valores.size(); ++i) {
      const Valor& v = *valores[i];
      if (v.IsNull()) continue;
      texts[i] = v.IsFloat() ? RealParaTexto(v.AsFloat()) : v.AsString();
      if (texts[i].find('\0') != std::string::npos) {
        throw ErroDriver("the value of parameter " + std::to_string(i + 1) +
                         " (in order of first use) is a text holding a NUL character, which "
                         "PostgreSQL cannot store");
      }
      pointers[i] = texts[i].c_str();
    }
    Result result(PQexecParams(conn_, sql.c_str(), static_cast<int>(valores.size()), nullptr,
                               pointers.data(), nullptr, nullptr, 0));
    PGresult* r = result.get();
    Resultado out;
    switch (PQresultStatus(r)) {
      case PGRES_EMPTY_QUERY:
        return out;
      case PGRES_COMMAND_OK: {
        const char* tuples = PQcmdTuples(r);
        if (tuples && *tuples) out.afetadas = ascii::ParseInt64(tuples).value_or(0);
        return out;
      }
      case PGRES_TUPLES_OK: {
        const int columns = PQnfields(r);
        const int rows = PQntuples(r);
        std::vector<Oid> types(columns);
        for (int c = 0; c < columns; ++c) {
          out.nomes.emplace_back(PQfname(r, c));
          types[c] = PQftype(r, c);
        }
        out.linhas.reserve(rows);
        for (int row = 0; row < rows; ++row) {
          std::vector<Valor>& line = out.linhas.emplace_back();
          line.reserve(columns);
          for (int c = 0; c < columns; ++c) line.push_back(Cell(r, row, c, types[c]));
        }
        return out;
      }
      default:
        break;
    }
    if (r == nullptr) throw ErroDriver(Trimmed(PQerrorMessage(conn_)));
    if (Trimmed(PQresultErrorMessage(r)).empty())
      throw ErroDriver(std::string("unexpected result ") + PQresStatus(PQresultStatus(r)));
    throw ErroDoResultado(r);
  }

  void Iniciar(bool escrita, bool serializavel) override {
    std::string sql = "BEGIN ISOLATION LEVEL ";
    sql += serializavel ? "SERIALIZABLE" : "READ COMMITTED";
    sql += escrita ? " READ WRITE" : " READ ONLY";
    Command(sql.c_str());
  }

  void Confirmar() override {
    // COMMIT of a transaction that had a failed statement answers ROLLBACK
    // without an error; the caller must learn that nothing was kept.
    if (Command("COMMIT") == "ROLLBACK") {
      throw ErroDriver("the server rolled the transaction back instead of committing it");
    }
  }

  void Desfazer() override {
    const PGTransactionStatusType status = PQtransactionStatus(conn_);
    if (status == PQTRANS_INTRANS || status == PQTRANS_INERROR) Command("ROLLBACK");
  }

  bool Perdida() override { return PQstatus(conn_) == CONNECTION_BAD; }

  void Reabrir() override {
    PQreset(conn_);
    if (PQstatus(conn_) != CONNECTION_OK) {
      throw ErroDriver("cannot connect again: " + Trimmed(PQerrorMessage(conn_)));
    }
  }

 private:
  // Runs a statement without parameters and answers its command tag.
  std::string Command(const char* sql) {
    Result result(PQexec(conn_, sql));
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
      if (result.get() == nullptr) throw ErroDriver(Trimmed(PQerrorMessage(conn_)));
      throw ErroDoResultado(result.get());
    }
    return PQcmdStatus(result.get());
  }

  PGconn* conn_ = nullptr;
};

}  // namespace

DriverPtr AbrirPostgres(const ParametrosConexao& params) {
  return std::make_unique<PostgresDriver>(params);
}

}  // namespace platform::db::internal
