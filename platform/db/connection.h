// The packages' connection module: database connections to SQLite (default) or
// PostgreSQL, chosen per database name by the connection INI.
//
// Connection INI (ConnectionIniPath(), "Orvane.conexao.ini" in the program
// folder): one section per database name, matched without regard to case.
//
//   [demo]                  ; SQLite
//   Driver=sqlite           ; sqlite (the default) | postgres
//   Arquivo=demo/Orvane.db  ; database file; relative to the program folder
//   EsperaOcupadoMs=30000   ; busy time-out of a locked database (default 30000)
//   Criar=0                 ; 1 creates a missing file (default: a missing file is an error)
//
//   [producao]              ; PostgreSQL
//   Driver=postgres
//   Servidor=db.local       ; host name or address (default 127.0.0.1)
//   Porta=5432              ; default 5432
//   Base=orvane             ; database on the server (default: the section name)
//   Usuario=orvane
//   Senha=<Cripto text>     ; the password enciphered with Cripto (installation key)
//   SslMode=prefer          ; libpq sslmode (default prefer)
//   TempoConexaoSeg=10      ; connect time-out in seconds (default 10)
//   KeepAliveOciosoSeg=60    ; TCP keepalives: the first probe after this many
//   KeepAliveIntervaloSeg=10 ;   idle seconds, then one every interval; after
//   KeepAliveTentativas=3    ;   this many unanswered ones the connection is lost
//   LimiteComandoSeg=600     ; statement time-out in seconds; 0: none (default 600)
//
// A PostgreSQL server that stops answering (a half-open connection) fails the
// statement after KeepAliveOciosoSeg + KeepAliveIntervaloSeg x
// KeepAliveTentativas seconds, whether the connection waits for an answer or
// has data the server never acknowledged; a statement that runs or waits on a
// lock longer than LimiteComandoSeg is cancelled by the server. Neither can hold
// a service, and the lock it runs under, for ever.
//
// Statements name their parameters ":name" on both databases (letters, digits
// and "_", the first not a digit, matched without regard to case; "::" casts,
// quoted texts and comments are left alone). Every value is bound, never
// written into the statement.
//
// NUMERIC values of PostgreSQL read as exact decimals (Decimal): text gives
// every digit back and the value binds back unchanged; SQLite keeps its NUMERIC
// columns as integers or doubles.
//
// Date-times are local date-times without zone (DataHora) stored as text
// "YYYY-MM-DD HH:MM:SS", followed by ".mmm" only when the milliseconds are not
// zero. That form sorts as text in time order and lets whole-second literals
// ('2024-05-01 08:00:00') compare equal to bound values on SQLite; PostgreSQL
// TIMESTAMP columns read back in the same form.
//
// Connection kinds (PegarTipoCon):
//   0  SQLite: company names compare with LIKE; job date windows are written as
//      literals (ValorParaSQL); progress ids are kept.
//   1  PostgreSQL: the kind that takes query parameters for date windows;
//      company names compare with "="; no progress id.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/os/mutex.h"

namespace platform::os {
class Switches;
}

namespace platform::db {

namespace internal {
class Driver;
struct Resultado;
}

// ---------------------------------------------------------------- values

// A date-time as the product keeps it: local wall time, no zone, milliseconds.
using DataHora = std::chrono::local_time<std::chrono::milliseconds>;

// "YYYY-MM-DD HH:MM:SS" plus ".mmm" when the milliseconds are not zero.
std::string DataHoraParaTexto(DataHora value);
// Reads "YYYY-MM-DD", "YYYY-MM-DD HH:MM", "YYYY-MM-DD HH:MM:SS" with an optional
// fraction of up to 9 digits (cut to milliseconds) and "T" in place of the blank;
// a trailing zone ("+03", "Z") is ignored. nullopt for anything else.
std::optional<DataHora> TextoParaDataHora(std::string_view text);
// The local wall time of an instant, in the machine's zone (daylight saving
// included), to the millisecond.
DataHora ParaDataHoraLocal(std::chrono::system_clock::time_point t);
// Builds a DataHora from its parts (no range check beyond the calendar's).
DataHora MontarDataHora(int year, unsigned month, unsigned day, unsigned hour = 0,
                        unsigned minute = 0, unsigned second = 0, unsigned millisecond = 0);

// A conversion that the value cannot make ("abc" as an integer).
class EConversaoValor : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An exact decimal number: the value of a PostgreSQL NUMERIC, kept as its
// decimal digits because a double holds only about 16 of them
// (1234567890123456.78 would read as ...456.8). Plain value type.
class Decimal {
 public:
  // Reads "[-+]<digits>[.<digits>]" and keeps its shortest form: no "+", no
  // leading zeros, no trailing zeros after the point, no point without a
  // fraction, "0" for any zero. nullopt for anything else (exponents, "NaN",
  // blanks, ".5").
  static std::optional<Decimal> Ler(std::string_view text);
  const std::string& Texto() const { return texto_; }
  bool operator==(const Decimal&) const = default;

 private:
  explicit Decimal(std::string texto) : texto_(std::move(texto)) {}
  std::string texto_;
};

// One value of a parameter or a field: null, integer, real, exact decimal, text
// or date-time. Booleans are bound as the integers 1 and 0. Plain value type.
class Valor {
 public:
  Valor() = default;
  Valor(std::nullptr_t) {}
  Valor(int v) : v_(int64_t{v}) {}
  Valor(long v) : v_(int64_t{v}) {}
  Valor(long long v) : v_(int64_t{v}) {}
  Valor(unsigned v) : v_(int64_t{v}) {}
  Valor(double v) : v_(v) {}
  Valor(std::string v) : v_(std::move(v)) {}
  Valor(std::string_view v) : v_(std::string(v)) {}
  Valor(const char* v) : v_(std::string(v)) {}
  Valor(DataHora v) : v_(v) {}
  Valor(Decimal v) : v_(std::move(v)) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  bool IsInteger() const { return std::holds_alternative<int64_t>(v_); }
  bool IsFloat() const { return std::holds_alternative<double>(v_); }
  bool IsString() const { return std::holds_alternative<std::string>(v_); }
  bool IsDateTime() const { return std::holds_alternative<DataHora>(v_); }
  bool IsDecimal() const { return std::holds_alternative<Decimal>(v_); }

  // Null reads as "", 0, 0.0, false and DataHora{} (1970-01-01 00:00:00).
  // Text is converted when it holds a number or a date-time; anything else
  // throws EConversaoValor naming the text. A decimal reads as its digits, as
  // the nearest double and, rounded from its digits, as an integer.
  std::string AsString() const;
  // A real or a decimal is rounded to the nearest integer, halves away from zero.
  int64_t AsInteger() const;
  double AsFloat() const;
  DataHora AsDateTime() const;
  bool AsBoolean() const;  // a number is true when not 0; text "true"/"false" in any case too

  bool operator==(const Valor&) const = default;

 private:
  std::variant<std::monostate, int64_t, double, std::string, DataHora, Decimal> v_;
};

// A named parameter; the name is written without its ":".
struct Parametro {
  std::string nome;
  Valor valor;
};
using Parametros = std::vector<Parametro>;

// Field types of ValorParaSQL.
enum class TipoCampo { kString, kInteger, kFloat, kDate, kDateTime, kBoolean };

// The value as an SQL literal of that type, valid on both databases: texts,
// dates and date-times quoted with their quotes doubled, numbers in decimal,
// booleans as 1 or 0, null as NULL. For statements whose form a caller fixes
// (the job tables); request values are bound as parameters instead. Throws
// EConversaoValor when the value does not convert, std::invalid_argument for a
// text holding a NUL character.
std::string ValorParaSQL(const Valor& value, TipoCampo type);

// ---------------------------------------------------------------- errors

// A connection or a statement failed. The message names the database and
// carries the driver's error; it goes to callers, so a failed statement's text
// (the schema) is not part of it: the statement goes to the error log instead,
// through the masking below.
class EnErroConexao : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The masking a failed statement's text passes through on its way to the log
// (the secret masking lives above this library, so the programs hand it in at
// start). Until one is set the log names the failure without the statement.
// Safe for concurrent use.
using MascaraComando = std::string (*)(std::string_view texto);
void DefinirMascaraComandos(MascaraComando mascara);

// ---------------------------------------------------------------- rowset

// The rows of a query, fetched whole when it ran (an open client dataset): the
// statement holds no lock once ExecutarSQL returns. Column names are kept as the
// database gives them (PostgreSQL folds unquoted names to lower case) and looked
// up without regard to case. One thread at a time.
class ResultSet {
 public:
  ResultSet(std::vector<std::string> names, std::vector<std::vector<Valor>> rows);

  int FieldCount() const { return static_cast<int>(names_.size()); }
  const std::vector<std::string>& FieldNames() const { return names_; }
  const std::string& FieldName(int index) const;
  // Index of the column, or -1. The first of equal names wins.
  int FieldIndex(std::string_view name) const;

  int RecordCount() const { return static_cast<int>(rows_.size()); }
  bool IsEmpty() const { return rows_.empty(); }
  // The cursor starts on the first row (Eof at once when there is none).
  bool Eof() const { return cursor_ >= rows_.size(); }
  void First() { cursor_ = 0; }
  void Next() {
    if (cursor_ < rows_.size()) ++cursor_;
  }
  // Zero-based position of the cursor.
  int RecNo() const { return static_cast<int>(cursor_); }

  // The current row's value of the column. Throws std::out_of_range naming
  // the column when it does not exist, std::logic_error at Eof.
  const Valor& FieldByName(std::string_view name) const;
  const Valor& Fields(int index) const;
  // The current row's value, or nullptr when the column does not exist.
  const Valor* FindField(std::string_view name) const;

 private:
  const std::vector<Valor>& Row() const;

  std::vector<std::string> names_;
  std::vector<std::vector<Valor>> rows_;
  size_t cursor_ = 0;
};
using ResultSetPtr = std::unique_ptr<ResultSet>;

// ---------------------------------------------------------------- connection

enum class DriverBanco { kSqlite, kPostgres };

// Where and how to connect; read from the connection INI or built by tests.
struct ParametrosConexao {
  std::string nome;  // the database name: the INI section, named in errors
  DriverBanco driver = DriverBanco::kSqlite;
  // SQLite
  std::string arquivo;  // absolute path
  int espera_ocupado_ms = 30000;
  bool criar = false;
  // PostgreSQL
  std::string servidor = "127.0.0.1";
  int porta = 5432;
  std::string base;
  std::string usuario;
  std::string senha;  // plain text; never logged nor put in a message
  std::string ssl_mode = "prefer";
  int tempo_conexao_seg = 10;
  // TCP keepalives and the statement time-out (see the top of this file).
  int keepalive_ocioso_seg = 60;
  int keepalive_intervalo_seg = 10;
  int keepalive_tentativas = 3;
  int limite_comando_seg = 600;  // 0: no limit
};

// Credentials that take the place of the INI's user and password (the start-up
// switches of a clone or an executor).
struct Credenciais {
  std::string usuario;
  std::string senha;
};

// Reads the section of `nome` from the connection INI at `ini_path` (the
// program's ConnectionIniPath() when empty). Throws EnErroConexao when the file
// is missing, the section does not exist, a value is malformed (driver, port,
// time-out) or a required value is empty (Arquivo; Usuario for PostgreSQL), and
// when Senha cannot be deciphered. The message names the database and the file.
ParametrosConexao LerParametrosConexao(std::string_view nome, std::string ini_path = {},
                                       const std::optional<Credenciais>& credenciais = std::nullopt);

// The database and credentials of the start-up switches: /con (database name),
// /usuc and /senc (user and password enciphered with Cripto) or /usu and /sen
// (plain). nullopt when /con is absent or empty. Throws EnErroConexao when an
// enciphered value does not decipher.
struct ConexaoSwitches {
  std::string nome;
  std::optional<Credenciais> credenciais;
};
std::optional<ConexaoSwitches> LerConexaoSwitches(const os::Switches& switches);

class TnSQLConnection;
using SQLConnectionPtr = std::unique_ptr<TnSQLConnection>;

// One database connection. One thread at a time; each thread uses its own.
//
// Transactions: one at a time, named by a number. A statement that fails inside
// a transaction leaves it to the caller to roll back; until then the transaction
// only accepts RollBack, and Commit rolls it back and throws, so a failed unit
// of work never keeps part of its writes on either database. Destroying a
// connection with an open transaction rolls it back.
//
// Connection control (ControleConexao): while on (the default), a connection
// that was found lost (PostgreSQL server gone or the session ended) is opened
// again before the next statement, never inside a transaction; while off, the
// connection is used as it is and a lost connection keeps failing.
class TnSQLConnection {
 public:
  // Connects. Throws EnErroConexao naming the database (wrong password, server
  // unreachable, file missing).
  static SQLConnectionPtr Abrir(const ParametrosConexao& params);
  ~TnSQLConnection();
  TnSQLConnection(const TnSQLConnection&) = delete;
  TnSQLConnection& operator=(const TnSQLConnection&) = delete;

  const std::string& Nome() const { return params_.nome; }
  const ParametrosConexao& Parametros() const { return params_; }
  DriverBanco Driver() const { return params_.driver; }
  int TipoCon() const;

  // Runs one statement and answers the rows it touched (0 for a query).
  int64_t ExecuteDirect(std::string_view sql, const db::Parametros& params = {});
  // Runs one query and answers its rows.
  ResultSetPtr Abrir(std::string_view sql, const db::Parametros& params = {});

  // `escrita` false opens a read-only transaction. `serializavel` asks for the
  // serializable level (SQLite always is; PostgreSQL defaults to read committed).
  // Throws std::logic_error when a transaction is already open.
  void StartTransaction(int numero, bool escrita = true, bool serializavel = false);
  // Throws std::logic_error when `numero` is not the open transaction, and
  // EnErroConexao when the transaction had a failed statement (then rolled back).
  void Commit(int numero);
  // Does nothing when no transaction is open; throws std::logic_error when
  // another number is open.
  void RollBack(int numero);
  bool EmTransacao() const { return transacao_.has_value(); }

  void ControleConexao(bool ligar);
  bool ControleConexaoLigado() const { return controle_; }

 private:
  TnSQLConnection(ParametrosConexao params, std::unique_ptr<internal::Driver> driver);
  internal::Resultado Executar(std::string_view sql, const db::Parametros& params);
  void AntesDoComando();
  [[noreturn]] void Falhou(std::string_view sql, const std::exception& e);

  ParametrosConexao params_;
  std::unique_ptr<internal::Driver> driver_;
  std::optional<int> transacao_;
  bool transacao_falhou_ = false;
  bool controle_ = true;
};

// Runs the statements of an SQL script one by one, split at ";" outside quoted
// texts and comments; empty statements are skipped. Answers how many ran. The
// caller frames it in a transaction when it must be all or nothing.
int ExecutarScript(TnSQLConnection& connection, std::string_view script);

// ExecutarSQL of unit Nutildb: runs a query on the connection and answers its
// open rowset; DestruirSQL closes and frees one (harmless on null).
ResultSetPtr ExecutarSQL(std::string_view sql, const Parametros& params, TnSQLConnection& connection);
void DestruirSQL(ResultSetPtr& dataset);

// ---------------------------------------------------------------- per thread

// A thread's handle on the connection of its current unit of work. Does not own
// the connection, which must outlive the binding. One thread at a time.
class TnConnectionThread {
 public:
  TnConnectionThread() = default;
  explicit TnConnectionThread(TnSQLConnection* connection) : connection_(connection) {}

  void SetConnection(TnSQLConnection* connection) { connection_ = connection; }
  // The bound connection; throws std::logic_error when none is bound.
  TnSQLConnection& GetConnection() const;
  TnSQLConnection& GetReceivedConnection() const { return GetConnection(); }

  void ControleConexao(bool ligar) { GetConnection().ControleConexao(ligar); }
  void StartTransaction(int numero = 1) { GetConnection().StartTransaction(numero, true); }
  void Commit(int numero = 1) { GetConnection().Commit(numero); }
  void RollBack(int numero = 1) { GetConnection().RollBack(numero); }
  // Read-only transactions of a load.
  void StartTransactionRO(int numero = 1) { GetConnection().StartTransaction(numero, false); }
  void CommitRO(int numero = 1) { GetConnection().Commit(numero); }
  void RollBackRO(int numero = 1) { GetConnection().RollBack(numero); }
  int64_t ExecuteDirect(std::string_view sql, const Parametros& params = {}) {
    return GetConnection().ExecuteDirect(sql, params);
  }

 private:
  TnSQLConnection* connection_ = nullptr;
};

// TnUtilConnectionThread.ConnectionThread: the calling thread's own object.
TnConnectionThread& ConnectionThreadAtual();

// ---------------------------------------------------------------- module

// One selection item of the user (a parameter name and its value).
struct ItemSelecao {
  std::string nome;
  Valor valor;
};
using Selecao = std::vector<ItemSelecao>;

// The process's connection module: its database, the main connection (opened
// on first use), new connections for other threads, the connection control with
// the keep-off flag, the user's current selection. Safe for concurrent use:
// each call on the main connection runs under the module's lock; callers that
// make several calls one unit of work (a transaction) serialise among
// themselves (the service container's lock does).
class TnDMConexao {
 public:
  explicit TnDMConexao(ParametrosConexao params);
  ~TnDMConexao();

  // The name of the current connection (the database name).
  const std::string& NomeConexao() const { return params_.nome; }
  const ParametrosConexao& Parametros() const { return params_; }
  // The connection kind (see the top of this file).
  int PegarTipoCon() const;
  // The connection switches with enciphered credentials, for a worker or an
  // executor started by this process: /con:"<name>" and, when the connection
  // has a user, /usuc:"<Cripto(user)>" /senc:"<Cripto(password)>". Read back by
  // LerConexaoSwitches.
  std::string PegarParamStrCripto() const;

  // A new connection to the same database, owned by the caller.
  SQLConnectionPtr CriarNovanSQLConnection() const;

  // Opens the main connection now (it is otherwise opened on first use).
  void Conectar();

  void ControleConexao(bool ligar);
  bool ControleConexaoLigado() const;
  // The flag that keeps the control off after a framed service call.
  void SetManterControleDesligado(bool value);
  bool ManterControleDesligado() const;

  // On the main connection.
  void StartTransaction(int numero, bool escrita = true, bool serializavel = false);
  void Commit(int numero);
  void RollBack(int numero);
  int64_t ExecutarSQLDireto(std::string_view sql, const db::Parametros& params = {});
  ResultSetPtr ExecutarSQL(std::string_view sql, const db::Parametros& params = {});

  // The user's current selection; nullopt when there is none.
  void DefinirSelecao(std::optional<Selecao> selecao);
  std::optional<Selecao> SelecaoAtual() const;

 private:
  TnSQLConnection& PrincipalLocked() REQUIRES(mu_);

  const ParametrosConexao params_;
  mutable Mutex mu_;
  SQLConnectionPtr principal_ GUARDED_BY(mu_);
  bool controle_ GUARDED_BY(mu_) = true;
  bool manter_desligado_ GUARDED_BY(mu_) = false;
  std::optional<Selecao> selecao_ GUARDED_BY(mu_);
};
using DMConexaoPtr = std::unique_ptr<TnDMConexao>;

// The process-wide module; nullptr when the program has none. Created and
// destroyed by the program's start and stop (main thread, while no other thread
// uses it); reads are safe for concurrent use.
TnDMConexao* nDMConexao();
void DefinirDMConexao(DMConexaoPtr module);

}  // namespace platform::db
