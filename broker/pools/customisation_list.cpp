#include "broker/pools/customisation_list.h"

#include <algorithm>

#include "broker/pools/notification_importer.h"
#include "platform/os/ascii.h"

namespace broker::pools {

std::string CustomisationList::ArquivoPersonas() {
  return central_.MontarDirBase() + "/" + std::string(kArquivoPersonasNPS);
}

void CustomisationList::RegistrarPerso(int64_t codigo, int quantidade, std::string_view conexao) {
  {
    platform::MutexLock lock(mu_);
    const bool conhecida = std::any_of(registros_.begin(), registros_.end(), [&](const TRecPerso& r) {
      return platform::ascii::IEquals(r.conexao, conexao);
    });
    if (conhecida) return;
    registros_.push_back(TRecPerso{std::string(conexao), codigo, quantidade});
  }
  // The file is written with no lock of the list held; the queue keeps its own order.
  TnImportadorNotificacoes::RegistrarPersonaPendente(ArquivoPersonas(), codigo);
}

std::vector<TRecPerso> CustomisationList::Registros() const {
  platform::MutexLock lock(mu_);
  return registros_;
}

}  // namespace broker::pools
