// The worker's action catalogue: every form, data module, report menu, user
// file and payroll process sequence a client of this worker can open or run,
// built into the container's catalogue list by the first `Carregar` of the
// process and unchanged afterwards.
//
//   // Carregar of the container:
//   packages::AbrirPacotes(pacotes_);
//   CriarActions(nActionListOwner, nActionList, {.porta = Port()});
//   packages::SetFnActionListDireitos(&nActionList);
//   packages::ConfigurarPadroesLocale();
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/packages/product_actions.h"
#include "platform/packages/product_model.h"
#include "platform/packages/startup.h"

namespace platform::packages {
class TnDMConexao;
}

namespace worker {

namespace packages = platform::packages;

// What the build reads. Empty values take the process's own.
struct OpcoesCatalogo {
  // The container's port: the console spinner and the total line are written
  // only when it is not 0.
  uint32_t porta = 0;
  // Where the spinner and the final empty line go; std::cout when null.
  std::ostream* console = nullptr;
  // The registered product classes; nClassList() when null.
  const packages::TnClassList* classes = nullptr;
  // The product's folders (TnCaminhosPower); read from the product INI and the
  // connection INI when not given.
  std::optional<packages::TnCaminhosPower> caminhos;
  // The current product; PegarProduto() when not given.
  std::optional<packages::TnProduto> produto;
  // The connection module whose database holds the process sequences;
  // nDMConexao() when not given (a null module makes that step fail and log).
  std::optional<packages::TnDMConexao*> conexao;
};

// The rights the worker grants every action: members 3, 4 and 5.
inline constexpr packages::TnDireitos kDireitosWorker = 56;
// The rights handler of both container lists; answers kDireitosWorker.
packages::TnDireitos nActionListPegarDireito(const packages::TnAction& action);

// CriarActions: builds the catalogue from the product classes (module by
// module, through the staging list), the process sequences of the database,
// the report menus and the user files, then drops the module prefix of every
// name that stays unique. Does nothing when the catalogue already holds actions.
//
// A failure other than of the sequence step or a rename is logged and thrown
// again as std::runtime_error "CriarActions Erro: <step> - <message>"; the
// actions made before it stay, so the catalogue is not built again.
//
// Safe for concurrent use: concurrent calls are serialised (one process-wide
// lock), so two overlapping Carregar calls build one catalogue. Readers of the
// catalogue wait for Carregar to answer.
void CriarActions(packages::TnActionList& staging, packages::TnActionList& catalogo,
                  const OpcoesCatalogo& opcoes = {});

}  // namespace worker
