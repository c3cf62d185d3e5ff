/*
 * Serves notifications from JSON files in one base folder. A query builds a file name from the
 * product id or persona code, LerArray loads that file as an array, and the items are copied into
 * the result structs. The files are read again on every query and the folder never changes, so
 * concurrent calls share no mutable state.
 */
#include "product/notification_centre.h"

#include <cerrno>
#include <stdexcept>
#include <utility>

#include "platform/os/file_io.h"
#include "platform/rest/json.h"

namespace product {

namespace json = platform::json;

namespace {

// The items of a JSON array file; none when the file does not exist.
json::Array LerArray(const std::string& path) {
  std::string texto;
  const int erro = platform::os::ReadWholeFile(path, texto);
  // Only a missing file means no notifications; other read errors are thrown, so they cannot pass
  // for an empty list.
  if (erro == ENOENT) return {};
  if (erro != 0) throw std::runtime_error("Não foi possível ler " + path);
  json::Value v = json::Parse(texto);
  if (!v.is_array()) throw std::runtime_error(path + " não contém uma lista de notificações");
  return std::move(v.as_array());
}

class CentralArquivos final : public nUtilCentralNotificacao {
 public:
  explicit CentralArquivos(std::string pasta) : pasta_(std::move(pasta)) {}

  TnArrNotificacao BuscarNotificacoes(std::string_view id_produto, DateTime, bool) override {
    // The id becomes part of a file name, so this check must come before the path is built: "../x"
    // is refused at its first '.'.
    for (char c : id_produto) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) throw std::invalid_argument("Produto inválido: " + std::string(id_produto));
    }
    TnArrNotificacao out;
    for (const json::Value& v : LerArray(pasta_ + "/produto_" + std::string(id_produto) + ".json")) {
      // The values are positional and must follow the field order of TnNotificacao; swapping two
      // strings would still compile.
      out.push_back({json::GetInt(v, "id"), json::GetString(v, "title"), json::GetString(v, "permalink"),
                     json::GetString(v, "content"), json::GetString(v, "excerpt"), json::GetString(v, "date"),
                     json::GetString(v, "author")});
    }
    return out;
  }

  TnArrNotificacaoNPS BuscarNotificacoesNPS(int64_t codigo_perso, bool) override {
    TnArrNotificacaoNPS out;
    for (const json::Value& v : LerArray(pasta_ + "/nps_" + std::to_string(codigo_perso) + ".json")) {
      out.push_back({json::GetInt(v, "id"), json::GetInt(v, "codigoperso"), json::GetString(v, "tokeninicial"),
                     json::GetString(v, "titulo"), json::GetString(v, "datainicial"), json::GetString(v, "datafinal")});
    }
    return out;
  }

  std::string MontarDirBase() override { return pasta_; }

 private:
  const std::string pasta_;
};

}  // namespace

CentralNotificacaoPtr NovaCentralNotificacaoArquivos(std::string pasta) {
  return std::make_unique<CentralArquivos>(std::move(pasta));
}

}  // namespace product
