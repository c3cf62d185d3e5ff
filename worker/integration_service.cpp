/*
 * Serves file imports and exports by passing the caller's arguments to the product functions, with
 * the program's temp folder and the host's connection added. Both calls enter the service frame
 * first and hold it until the product function returns or throws.
 */
#include "worker/integration_service.h"

#include <memory>
#include <stdexcept>

#include "product/folders.h"
#include "product/integration.h"
#include "worker/service_container.h"

namespace worker {

namespace json = platform::json;

namespace {

platform::db::TnDMConexao& ConexaoDe(ServiceHost& host) {
  // The host may have no connection module; the null pointer becomes an exception here, so callers
  // can use the reference directly.
  platform::db::TnDMConexao* con = host.Conexao();
  if (!con) throw std::runtime_error("O programa não tem módulo de conexão");
  return *con;
}

}  // namespace

// The third argument, the filter, is accepted for the interface but ignored.
json::Value TnServicoIntegracao::Importar(const std::string& leiautes, const std::string& data_module,
                                          const std::string&, const std::string& caminho_dados,
                                          bool pode_alterar_dados, bool validacao_final) {
  FrameGuard frame(host_);
  product::PedidoImportacao p;
  p.leiautes = leiautes;
  p.data_module = data_module;
  p.caminho_dados = caminho_dados;
  p.pode_alterar_dados = pode_alterar_dados;
  p.validacao_final = validacao_final;
  p.pasta_temp = pasta_temp_;
  return product::ImportarArquivos(p, ConexaoDe(host_));
}

json::Value TnServicoIntegracao::Exportar(const std::string& leiautes, const std::string& data_module,
                                          const std::string& filtro) {
  FrameGuard frame(host_);
  return json::Value(product::ExportarArquivo(leiautes, data_module, filtro, pasta_temp_, ConexaoDe(host_)));
}

ServiceFactory FabricaServicoIntegracaoPacote() {
  return [](ServiceContainer& c) {
    // The temp folder is looked up when the factory runs, not when it is created.
    return contracts::ServicoIntegracaoService(std::make_shared<TnServicoIntegracao>(c, product::PegarDirTemp()),
                                               c.Options().interface_mode);
  };
}

}  // namespace worker
