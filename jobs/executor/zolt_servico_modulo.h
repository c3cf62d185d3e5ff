// TZoltServicoModulo: the job executor's IServicoModulo, served as one shared
// instance at /root/ServicoModulo.<method> on the HTTP threads. Thirteen
// methods are the worker's; three are the executor's own, run by the worker's
// cores with the executor's options:
//   ProcessoExecutar  the body parsed as received (no code-page round trip);
//   PegarDadosObjeto  the method form's object (always through its form),
//                     EstabList only for a company code that is not empty,
//                     texts sent as they are (no doubled backslashes);
//   ConsultaPegar     the method form's page with the form shown for
//                     "TZoltServicoModulo", the module's registration data
//                     emptied at the end, a body that is not a JSON object read
//                     as one without "Filter".
#pragma once

#include <cstdint>
#include <string>

#include "worker/service_container.h"
#include "worker/servico_modulo.h"

namespace jobs::executor {

// Safe for concurrent use (the frame serialises the service work).
class TZoltServicoModulo final : public worker::TVemoServicoModulo {
 public:
  // `host` must outlive this object.
  explicit TZoltServicoModulo(worker::ServiceHost& host) : TVemoServicoModulo(host), host_(host) {}

  platform::json::Value ConsultaPegar(const std::string& action_name, const std::string& s_echo,
                                      int32_t display_start, int32_t display_length, int32_t order_by,
                                      const std::string& body) override;
  platform::json::Value PegarDadosObjeto(const std::string& action_name,
                                         const std::string& chave_primaria_registro_carregar,
                                         const std::string& campos_ignorar,
                                         const std::string& codigo_empresa_for_estab_list) override;
  platform::json::Value ProcessoExecutar(const std::string& action_name,
                                         const std::string& valor_randomico_para_requerido,
                                         const std::string& body) override;

 private:
  worker::ServiceHost& host_;
};

// ZoltExe's service-module slot: a TZoltServicoModulo over the container, on
// the host's interface mode.
worker::ServiceFactory FabricaServicoModuloExecutor();

}  // namespace jobs::executor
