// The packages' notification centre (`nUtilCentralNotificacao`): product news
// and satisfaction-survey (NPS) notifications of individual personas, as the
// cloud hands them over, and the centre's base folder. The stand-in reads
// them from JSON files under its base folder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "product/date_time.h"

namespace product {

// A product notification.
struct TnNotificacao {
  int64_t id = 0;
  std::string title;
  std::string permalink;
  std::string content;
  std::string excerpt;
  std::string date;
  std::string author;
};
using TnArrNotificacao = std::vector<TnNotificacao>;

// An NPS notification of one persona.
struct TnNotificacaoNPS {
  int64_t id = 0;
  int64_t codigo_perso = 0;
  std::string token_inicial;
  std::string titulo;
  std::string data_inicial;
  std::string data_final;
};
using TnArrNotificacaoNPS = std::vector<TnNotificacaoNPS>;

// Thread rule: implementations are safe for concurrent use.
class nUtilCentralNotificacao {
 public:
  virtual ~nUtilCentralNotificacao() = default;
  // The product's notifications; `data` 0 (the epoch) means no date limit.
  // Throws when the centre cannot answer.
  virtual TnArrNotificacao BuscarNotificacoes(std::string_view id_produto, DateTime data, bool flag) = 0;
  // The persona's NPS notifications. Throws when the centre cannot answer.
  virtual TnArrNotificacaoNPS BuscarNotificacoesNPS(int64_t codigo_perso, bool flag) = 0;
  // The centre's base folder, without a trailing '/'.
  virtual std::string MontarDirBase() = 0;
};

using CentralNotificacaoPtr = std::unique_ptr<nUtilCentralNotificacao>;

// The stand-in: base folder `pasta`; a product's notifications are the JSON
// array of "produto_<id>.json" there (objects with "id", "title", "permalink",
// "content", "excerpt", "date", "author"), a persona's those of
// "nps_<code>.json" ("id", "codigoperso", "tokeninicial", "titulo",
// "datainicial", "datafinal"); a missing file holds none. A product id other
// than letters, digits, '-' and '_' is refused (std::invalid_argument).
CentralNotificacaoPtr NovaCentralNotificacaoArquivos(std::string pasta);

}  // namespace product
