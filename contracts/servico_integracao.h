// IServicoIntegracao: layout-based import and export, served by the job
// executor at /root/ServicoIntegracao.<Method> and called by the job server.
#pragma once

#include <memory>
#include <string>

#include "platform/rest/json.h"
#include "platform/rest/rest_client.h"
#include "platform/rest/rest_server.h"

namespace contracts {

// Methods in slot order.
class IServicoIntegracao {
 public:
  virtual ~IServicoIntegracao() = default;

  // `leiautes`: staged layout file paths separated by CR LF; `data_module`: a
  // data-module name given instead of layouts; `caminho_dados`: the staged data
  // file. Answers the import's outcome.
  virtual platform::json::Value Importar(const std::string& leiautes, const std::string& data_module,
                                         const std::string& filtro, const std::string& caminho_dados,
                                         bool pode_alterar_dados, bool validacao_final) = 0;
  // Answers the full path of the file that holds the export.
  virtual platform::json::Value Exportar(const std::string& leiautes, const std::string& data_module,
                                         const std::string& filtro) = 0;
};

using IServicoIntegracaoPtr = std::shared_ptr<IServicoIntegracao>;

inline constexpr char kServicoIntegracaoContract[] = "ServicoIntegracao";

// The interface service "ServicoIntegracao" over `impl`.
platform::rest::InterfaceService ServicoIntegracaoService(IServicoIntegracaoPtr impl,
                                                          platform::rest::ExecutionMode mode);

// Client side over a REST client, which must outlive the proxy. Safe for
// concurrent use.
class ServicoIntegracaoProxy final : public IServicoIntegracao {
 public:
  explicit ServicoIntegracaoProxy(platform::rest::RestClient& client) : client_(client) {}

  platform::json::Value Importar(const std::string& leiautes, const std::string& data_module,
                                 const std::string& filtro, const std::string& caminho_dados,
                                 bool pode_alterar_dados, bool validacao_final) override;
  platform::json::Value Exportar(const std::string& leiautes, const std::string& data_module,
                                 const std::string& filtro) override;

 private:
  platform::rest::RestClient& client_;
};

}  // namespace contracts
