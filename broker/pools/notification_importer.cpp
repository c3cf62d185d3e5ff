// DESIGN
// No lock of the importer's own guards the database: each write opens a
// connection, and the database serialises writers (SQLite: write-ahead
// journal and a 5 s busy time-out). The personas file is handed over by
// moving it to "<file>.lock", so a persona queued while an import runs goes
// into a new personas file; the in-process queueing of personas is one
// read-sort-write under a process-wide lock, and the file is published in one
// rename, so two threads queueing at once lose neither persona.
#include "broker/pools/notification_importer.h"

#include <cerrno>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <utility>

#include "platform/os/ascii.h"
#include "platform/os/file_io.h"
#include "platform/os/mutex.h"
#include "platform/rest/logging.h"

namespace broker::pools {

namespace db = platform::db;
namespace log = platform::log;

namespace {

constexpr std::string_view kInstancia = "TnImportadorNotificacoes";

// DATE is a text column, and the purge compares it as text. That matches calendar order as long as
// the stored values start with yyyy-mm-dd.
constexpr std::string_view kCriarNotificacao =
    "create table if not exists NOTIFICACAO ( ID        integer not null, TITLE     varchar(200), PERMALINK "
    "varchar(200), CONTENT   varchar(32760), EXCERPT   varchar(200), DATE      varchar(200), AUTHOR    varchar(200), "
    "constraint PKNOTIFICACAO primary key (ID))";
// The key pairs ID with CODIGOPERSO because one notification can reach several personas: 100 for
// persona 5 and 100 for persona 6 are two rows. With ID alone, the ignoring insert would drop the
// second.
constexpr std::string_view kCriarNotificacaoNPS =
    "create table if not exists NOTIFICACAONPS ( ID           integer not null, CODIGOPERSO  integer not null, "
    "TOKENINICIAL text, TITULO       text, DATAINICIAL  text, DATAFINAL    text, constraint PKNOTIFICACAONPS "
    "primary key (ID, CODIGOPERSO))";

void LogarErro(const std::exception& e) { log::Write(log::kError, kInstancia, "Erro: " + std::string(e.what())); }

// The base folder is asked for here, while the importer is being constructed, and the resulting
// path is kept for every later connection.
db::ParametrosConexao BancoPadrao(product::nUtilCentralNotificacao& central) {
  db::ParametrosConexao p;
  p.nome = "centralnotificacao";
  p.driver = db::DriverBanco::kSqlite;
  p.arquivo = central.MontarDirBase() + "/" + std::string(kArquivoBaseNotificacoes);
  p.criar = true;
  p.espera_ocupado_ms = 5000;
  return p;
}

// The insertion that ignores existing keys, in the database's own words.
std::string SqlDoBanco(std::string_view sql, db::DriverBanco driver) {
  // Example for PostgreSQL: "insert or ignore into T values (:id)" becomes "insert into T values
  // (:id) on conflict do nothing". Another driver, or a statement that does not start with these
  // exact words, gets its text back unchanged.
  constexpr std::string_view kIgnorar = "insert or ignore into ";
  if (driver != db::DriverBanco::kPostgres || sql.substr(0, kIgnorar.size()) != kIgnorar) return std::string(sql);
  return "insert into " + std::string(sql.substr(kIgnorar.size())) + " on conflict do nothing";
}

// The names must match the placeholders of kSqlProduto, such as :id and :title; a renamed
// placeholder has to be changed in both places.
db::Parametros ParametrosDe(const product::TnNotificacao& n) {
  return {{"id", n.id},           {"title", n.title}, {"permalink", n.permalink}, {"content", n.content},
          {"excerpt", n.excerpt}, {"date", n.date},   {"author", n.author}};
}

// These names pair with the placeholders of kSqlNPS in the same way. The overload is picked by
// item type, which lets GravarNotificacoes serve both tables.
db::Parametros ParametrosDe(const product::TnNotificacaoNPS& n) {
  return {{"id", n.id},         {"codigoperso", n.codigo_perso}, {"tokeninicial", n.token_inicial},
          {"titulo", n.titulo}, {"datainicial", n.data_inicial}, {"datafinal", n.data_final}};
}

// One queueing at a time in this process: a read-sort-write of the file.
platform::Mutex& FilaPersonasMu() {
  // The mutex is allocated once and not deleted, so it remains usable while static objects are
  // being destroyed at exit.
  static platform::Mutex* mu = new platform::Mutex;
  return *mu;
}

}  // namespace

TnImportadorNotificacoes::TnImportadorNotificacoes(product::nUtilCentralNotificacao& central,
                                                   platform::os::Clock& clock,
                                                   std::optional<db::ParametrosConexao> banco)
    : central_(central), clock_(clock), banco_(banco ? std::move(*banco) : BancoPadrao(central)) {}

// Both create statements run at every opening and do nothing when the tables exist, so the first
// write to an empty database needs no separate set-up. SQLite keeps the synchronous setting per
// connection, which is why it is repeated here.
db::SQLConnectionPtr TnImportadorNotificacoes::AbrirBaseNotificacoes() {
  db::SQLConnectionPtr con = db::TnSQLConnection::Abrir(banco_);
  if (banco_.driver == db::DriverBanco::kSqlite) con->ExecuteDirect("PRAGMA synchronous = NORMAL");
  con->ExecuteDirect(kCriarNotificacao);
  con->ExecuteDirect(kCriarNotificacaoNPS);
  return con;
}

void TnImportadorNotificacoes::LimparNotificacoesAntigas(db::TnSQLConnection& con) {
  // The cut is 30 days back, written as a quoted date: on 2026-03-15 at noon it is '2026-02-13'.
  // The comparison is strict, so a row dated on the cut stays, while an empty date sorts before it
  // and is deleted.
  const std::string corte =
      "'" + product::FormatDateTime("yyyy-mm-dd", clock_.SystemNow() - std::chrono::hours(24 * 30)) + "'";
  con.ExecuteDirect("delete from NOTIFICACAO where date < " + corte);
  con.ExecuteDirect("delete from NOTIFICACAONPS where DATAFINAL < " + corte);
}

// The purge comes before the inserts, so an item that is already too old is stored now and goes at
// the next write. An empty list still opens the database and purges.
template <class Itens>
void TnImportadorNotificacoes::GravarNotificacoes(const Itens& itens, std::string_view sql) {
  db::SQLConnectionPtr con = AbrirBaseNotificacoes();
  LimparNotificacoesAntigas(*con);
  const std::string texto = SqlDoBanco(sql, banco_.driver);
  // Each run commits by itself; rows whose key exists are left as they are.
  for (const auto& item : itens) con->ExecuteDirect(texto, ParametrosDe(item));
}

void TnImportadorNotificacoes::ImportarNotificacoesProduto(std::string_view id_produto) {
  try {
    // The centre is asked before the database is opened, so when it fails nothing is purged or
    // written.
    const product::TnArrNotificacao itens = central_.BuscarNotificacoes(id_produto, product::DateTime{}, true);
    GravarNotificacoes(itens, kSqlProduto);
  } catch (const std::exception& e) {
    LogarErro(e);
  }
}

void TnImportadorNotificacoes::ImportarNotificacoesNPS(const std::string& arquivo_personas) {
  const std::vector<int64_t> codigos = LerPersonasPendentes(arquivo_personas);
  // Declared outside the try block because the handler needs to know where the loop stopped. With
  // codes 5, 6, 7, 8 and a failure at 7, i is 2 and both 7 and 8 are queued again.
  size_t i = 0;
  try {
    for (; i < codigos.size(); ++i) {
      const product::TnArrNotificacaoNPS itens = central_.BuscarNotificacoesNPS(codigos[i], true);
      GravarNotificacoes(itens, kSqlNPS);
    }
  } catch (const std::exception& e) {
    LogarErro(e);
    // The file was already taken over: the personas not done go back to it.
    for (; i < codigos.size(); ++i) RegistrarPersonaPendente(arquivo_personas, codigos[i]);
  }
}

void TnImportadorNotificacoes::RegistrarPersonaPendente(const std::string& arquivo_personas, int64_t codigo_perso) {
  if (arquivo_personas.empty() || codigo_perso == 0) return;
  try {
    platform::MutexLock lock(FilaPersonasMu());
    std::set<std::string> linhas;
    std::string texto;
    const int erro = platform::os::ReadWholeFile(arquivo_personas, texto);
    // A missing file counts as an empty queue. Any other read error must leave before ReplaceFile,
    // or the queue would be overwritten with just the new code.
    if (erro != 0 && erro != ENOENT) {
      throw std::runtime_error("Não foi possível ler " + arquivo_personas + ": " + std::to_string(erro));
    }
    size_t inicio = 0;
    while (inicio < texto.size()) {
      size_t fim = texto.find('\n', inicio);
      // A last line without a line feed ends at the end of the text; inicio then passes the size
      // and the loop stops.
      if (fim == std::string::npos) fim = texto.size();
      std::string_view linha = std::string_view(texto).substr(inicio, fim - inicio);
      if (!linha.empty() && linha.back() == '\r') linha.remove_suffix(1);
      if (!linha.empty()) linhas.emplace(linha);
      inicio = fim + 1;
    }
    // The set makes a repeated code a no-op and orders the lines as text, so "10" comes before
    // "7".
    linhas.insert(std::to_string(codigo_perso));
    std::string saida;
    for (const std::string& l : linhas) saida += l + "\n";
    platform::os::ReplaceFile(arquivo_personas, saida, 0644);
  } catch (const std::exception& e) {
    LogarErro(e);
  }
}

std::vector<int64_t> TnImportadorNotificacoes::LerPersonasPendentes(const std::string& arquivo_personas) {
  std::vector<int64_t> codigos;
  if (arquivo_personas.empty()) return codigos;
  const std::string trava = arquivo_personas + ".lock";
  std::remove(trava.c_str());
  // A failed rename is the ordinary case of no queued personas, so it is not logged.
  if (std::rename(arquivo_personas.c_str(), trava.c_str()) != 0) return codigos;
  try {
    std::string texto;
    if (const int erro = platform::os::ReadWholeFile(trava, texto); erro != 0) {
      throw std::runtime_error("Não foi possível ler " + trava + ": " + std::to_string(erro));
    }
    std::set<int64_t> vistos;
    size_t inicio = 0;
    while (inicio < texto.size()) {
      size_t fim = texto.find('\n', inicio);
      if (fim == std::string::npos) fim = texto.size();
      // An unreadable line becomes 0 and is dropped together with real zeros. The set filters
      // repeats while the vector keeps file order: 12, 12, x, 0, 30 gives 12, 30.
      const int64_t codigo = platform::ascii::ParseInt64(texto.substr(inicio, fim - inicio)).value_or(0);
      if (codigo != 0 && vistos.insert(codigo).second) codigos.push_back(codigo);
      inicio = fim + 1;
    }
  } catch (const std::exception& e) {
    LogarErro(e);
  }
  std::remove(trava.c_str());
  return codigos;
}

}  // namespace broker::pools
