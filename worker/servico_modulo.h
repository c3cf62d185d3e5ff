// TVemoServicoModulo: the worker's implementation of IServicoModulo, served as
// one shared instance at /root/ServicoModulo.<method>.
//
// Every method runs in the service frame except Carregar, Echo and Relatorio;
// PegarVersaoOrvane holds the container lock alone. The business methods whose
// services this build does not have yet answer 500 with a message naming the
// method (never 501, which the brokers' client takes for a broken connection).
#pragma once

#include <memory>
#include <string>

#include "contracts/servico_modulo.h"
#include "worker/service_frame.h"

namespace worker {

// Keeps no state between calls (the shared values are the process's); the
// job executor's module service derives from it and replaces three methods.
// Safe for concurrent use; the container registers it on the main thread.
class TVemoServicoModulo : public contracts::IServicoModulo {
 public:
  // `host` must outlive this object.
  explicit TVemoServicoModulo(ServiceHost& host) : host_(host) {}

  platform::json::Value Echo(const std::string& text) override;
  platform::json::Value Carregar(const std::string& nome_client, int32_t id_progresso) override;
  platform::json::Value MenusPegar(int32_t tipo, const std::string& teste, const std::string& soh_lista,
                                   const std::string& dados_objetos,
                                   const std::string& quant_por_usuario) override;
  platform::json::Value ConsultaPegar(const std::string& action_name, const std::string& s_echo,
                                      int32_t display_start, int32_t display_length, int32_t order_by,
                                      const std::string& body) override;
  platform::json::Value AtualizarStatusAtividade(const std::string& id_holvi, const std::string& status) override;
  platform::json::Value PegarDadosEmpresa(const std::string& organization, const std::string& inscr_federal,
                                          const std::string& horacent) override;
  platform::json::Value PegarDadosPessoa(const std::string& data) override;
  platform::json::Value PegarDadosObjeto(const std::string& action_name,
                                         const std::string& chave_primaria_registro_carregar,
                                         const std::string& campos_ignorar,
                                         const std::string& codigo_empresa_for_estab_list) override;
  platform::json::Value Relatorio(const std::string& action_name) override;
  platform::json::Value RelatorioExecutar(const std::string& action_name, const std::string& tipo_retorno,
                                          const std::string& base64,
                                          const std::string& valor_randomico_para_requerido,
                                          const std::string& body) override;
  platform::json::Value ProcessoExecutar(const std::string& action_name,
                                         const std::string& valor_randomico_para_requerido,
                                         const std::string& body) override;
  platform::json::Value CadastrosInserir(const std::string& dados) override;
  platform::json::Value PegarVersaoOrvane() override;
  platform::json::Value nInfoPerf1() override;
  platform::json::Value nInfoPerf2() override;
  platform::json::Value Sleep(const std::string& text) override;

  // The local log: custom level 1 with a component name, 2 without.
  void WriteLogLocal(std::string_view msg, std::string_view comp_name = {}) { host_.WriteLogLocal(msg, comp_name); }

 private:
  ServiceHost& host_;
};

// The interface service of a TVemoServicoModulo over `host`, with its methods
// run as `mode` says (the worker: the main thread).
platform::rest::InterfaceService ServicoModuloDoHost(ServiceHost& host, platform::rest::ExecutionMode mode);

}  // namespace worker
