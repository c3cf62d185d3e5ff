// The worker's action catalogue: every form, data module, report menu, user
// file and payroll process sequence a client of this worker can open or run,
// built into the container's catalogue list by the first `Carregar` of the
// process and unchanged afterwards. The job executor builds its smaller
// catalogue with the same build (OpcoesCatalogo::sequencias_e_arquivos).
//
//   // Carregar of the container:
//   product::AbrirPacotes(pacotes_);
//   CriarActions(nActionListOwner, nActionList, {.porta = Port()});
//   product::SetFnActionListDireitos(&nActionList);
//   product::ConfigurarPadroesLocale();
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "product/product_actions.h"
#include "product/product_model.h"
#include "product/startup.h"

namespace platform::db {
class TnDMConexao;
}

namespace worker {

namespace db = platform::db;

// What the build reads. Empty values take the process's own.
struct OpcoesCatalogo {
  // The container's port: the console spinner and the total line are written
  // only when it is not 0.
  uint32_t porta = 0;
  // Where the spinner and the final empty line go; std::cout when null.
  std::ostream* console = nullptr;
  // The registered product classes; nClassList() when null.
  const product::TnClassList* classes = nullptr;
  // The product's folders (PowerPaths); read from the product INI and the
  // connection INI when not given.
  std::optional<product::PowerPaths> caminhos;
  // The current product; PegarProduto() when not given.
  std::optional<product::TnProduto> produto;
  // The connection module whose database holds the process sequences;
  // nDMConexao() when not given (a null module makes that step fail and log).
  std::optional<db::TnDMConexao*> conexao;
  // The payroll process sequences and the user files (reports, queries,
  // spreadsheets, processes). The job executor's catalogue holds only the
  // module actions and the XML report menus.
  bool sequencias_e_arquivos = true;
  // The container class named in the trace lines and as the log instance.
  std::string_view instancia = "TVemoDMServerContainer";
};

// The rights the worker grants every action: members 3, 4 and 5.
inline constexpr product::AccessRights kDireitosWorker = 56;
// The rights handler of both container lists; answers kDireitosWorker.
product::AccessRights nActionListPegarDireito(const product::Action& action);

// CriarActions: builds the catalogue from the product classes (module by
// module, through the staging list), the process sequences of the database,
// the report menus and the user files (the last two as the options say), then
// drops the module prefix of every name that stays unique. Does nothing when the catalogue already holds actions.
//
// A failure other than of the sequence step or a rename is logged and thrown
// again as std::runtime_error "CriarActions Erro: <step> - <message>"; the
// actions made before it stay, so the catalogue is not built again.
//
// Safe for concurrent use: concurrent calls are serialised (one process-wide
// lock), so two overlapping Carregar calls build one catalogue. Readers of the
// catalogue wait for Carregar to answer.
void CriarActions(product::TnActionList& staging, product::TnActionList& catalogo,
                  const OpcoesCatalogo& opcoes = {});

}  // namespace worker
