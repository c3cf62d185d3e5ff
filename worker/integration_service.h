// The packages' integration service (`TnServicoIntegracao`) as the job
// executor serves it: IServicoIntegracao over product/integration.h, in the
// service frame, reading only files of the program's temp folder (where the
// job server stages them) and writing its exports there.
#pragma once

#include <string>

#include "contracts/servico_integracao.h"
#include "worker/host_options.h"
#include "worker/service_frame.h"

namespace worker {

// Safe for concurrent use (the frame serialises the service work).
class TnServicoIntegracao final : public contracts::IServicoIntegracao {
 public:
  // `host` must outlive this object; `pasta_temp` holds the staged files.
  TnServicoIntegracao(ServiceHost& host, std::string pasta_temp) : host_(host), pasta_temp_(std::move(pasta_temp)) {}

  platform::json::Value Importar(const std::string& leiautes, const std::string& data_module,
                                 const std::string& filtro, const std::string& caminho_dados,
                                 bool pode_alterar_dados, bool validacao_final) override;
  platform::json::Value Exportar(const std::string& leiautes, const std::string& data_module,
                                 const std::string& filtro) override;

 private:
  ServiceHost& host_;
  const std::string pasta_temp_;
};

// The integration slot of a host that serves it: a TnServicoIntegracao over
// the container and the packages' temp folder, on the host's interface mode.
ServiceFactory FabricaServicoIntegracaoPacote();

}  // namespace worker
