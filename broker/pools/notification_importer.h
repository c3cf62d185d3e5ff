// The notification importer (`TnImportadorNotificacoes`): copies the notification
// centre's product news into table NOTIFICACAO and the NPS notifications of
// queued personas into NOTIFICACAONPS of a local database, so that the broker
// serves them without asking the centre again. Personas still to be fetched
// are queued as lines of a text file (the personas file), which an import
// takes over by moving it aside.
//
//   TnImportadorNotificacoes imp(central, clock);        // SQLite centralnotificacao.db
//   TnImportadorNotificacoes::RegistrarPersonaPendente(arquivo, 12);
//   imp.ImportarNotificacoesNPS(arquivo);
//   imp.ImportarNotificacoesProduto("orvane");
//
// The database is the SQLite file "centralnotificacao.db" in the centre's base
// folder, or any database of the connection module (PostgreSQL too): the
// statements are the same but for the insertion that ignores existing keys,
// which PostgreSQL writes "on conflict do nothing".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/connection.h"
#include "platform/os/clock.h"
#include "product/notification_centre.h"

namespace broker::pools {

inline constexpr std::string_view kArquivoBaseNotificacoes = "centralnotificacao.db";
inline constexpr std::string_view kArquivoPersonasNPS = "notificacoesnps.dat";

// Thread rule: safe for concurrent use; every write opens its own connection
// and the database serialises writers (SQLite's busy time-out of 5 s).
class TnImportadorNotificacoes {
 public:
  static constexpr std::string_view kSqlProduto =
      "insert or ignore into NOTIFICACAO values (:id, :title, :permalink, :content, :excerpt, :date, :author)";
  static constexpr std::string_view kSqlNPS =
      "insert or ignore into NOTIFICACAONPS values (:id, :codigoperso, :tokeninicial, :titulo, :datainicial, "
      ":datafinal)";

  // `central` and `clock` (today's date for the purge) must outlive the
  // importer. `banco`: the database; none: SQLite centralnotificacao.db in
  // the centre's base folder, created when missing.
  TnImportadorNotificacoes(product::nUtilCentralNotificacao& central, platform::os::Clock& clock,
                           std::optional<platform::db::ParametrosConexao> banco = std::nullopt);

  // Fetches the product's notifications (no date limit) and stores the new
  // ones. A failure is logged as "Erro: <message>", never raised.
  void ImportarNotificacoesProduto(std::string_view id_produto);
  // Takes the queued personas over and stores each one's NPS notifications,
  // in file order. A failure stops the loop, is logged as "Erro: <message>"
  // and queues the persona that failed and those not reached yet again.
  void ImportarNotificacoesNPS(const std::string& arquivo_personas);

  // Queues a persona: the file's lines, sorted as text and without
  // duplicates, with the code's decimal text added. Nothing for an empty
  // file name or code 0; a failure is logged, never raised.
  static void RegistrarPersonaPendente(const std::string& arquivo_personas, int64_t codigo_perso);
  // Takes the queued codes over: the file is moved to "<file>.lock" (an
  // earlier lock file is deleted first), read, and the lock file deleted.
  // Each trimmed line read as a decimal integer, 0 and repeats left out, in
  // file order. Empty when the file is missing or cannot be moved.
  static std::vector<int64_t> LerPersonasPendentes(const std::string& arquivo_personas);

  // The database the importer writes.
  const platform::db::ParametrosConexao& Banco() const { return banco_; }

 private:
  platform::db::SQLConnectionPtr AbrirBaseNotificacoes();
  void LimparNotificacoesAntigas(platform::db::TnSQLConnection& con);
  // Opens the database, purges the old rows and inserts each item with `sql`.
  template <class Itens>
  void GravarNotificacoes(const Itens& itens, std::string_view sql);

  product::nUtilCentralNotificacao& central_;
  platform::os::Clock& clock_;
  const platform::db::ParametrosConexao banco_;
};

}  // namespace broker::pools
