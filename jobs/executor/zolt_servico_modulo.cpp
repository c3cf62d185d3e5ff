/*
 * Adapts three interface calls to the worker's shared cores and builds the service that offers
 * them. Each method packs its arguments, adds the options that set this executor apart and passes
 * them on with the host given at construction, keeping no state of its own between calls. The
 * factory at the end ties an instance to the container it is called with, which serves as that
 * host.
 */
#include "jobs/executor/zolt_servico_modulo.h"

#include <memory>

#include "contracts/servico_modulo.h"
#include "worker/job_runs.h"
#include "worker/object_data_service.h"
#include "worker/query_service.h"

namespace jobs::executor {

namespace json = platform::json;

namespace {

// The service class the forms are shown for and the failures are logged as.
constexpr std::string_view kClasse = "TZoltServicoModulo";

}  // namespace

json::Value TZoltServicoModulo::ConsultaPegar(const std::string& action_name, const std::string& s_echo,
                                              int32_t display_start, int32_t display_length, int32_t order_by,
                                              const std::string& body) {
  // The request and the options are filled by member name, so the initialisers must stay in the
  // order in which the structs declare those members.
  return json::Value(worker::ExecutarConsultaPegar(host_,
                                                   {.action_name = action_name,
                                                    .s_echo = s_echo,
                                                    .display_start = display_start,
                                                    .display_length = display_length,
                                                    .order_by = order_by,
                                                    .body = body},
                                                   worker::OpcoesConsulta{.forma = worker::FormaConsulta::kMetodo,
                                                                          .dono_form = kClasse,
                                                                          .esvaziar_cadastro = true,
                                                                          .corpo_invalido_sem_filtro = true}));
}

json::Value TZoltServicoModulo::PegarDadosObjeto(const std::string& action_name,
                                                 const std::string& chave_primaria_registro_carregar,
                                                 const std::string& campos_ignorar,
                                                 const std::string& codigo_empresa_for_estab_list) {
  const worker::VarianteDadosObjeto variante{
      .forma = worker::FormaServico::kMetodo, .instancia = kClasse, .dobrar_barras = false};
  // The request is built in a callback, so the core decides when that happens. The lambda captures
  // the arguments by reference and is valid only until this method returns.
  return json::Value(worker::ExecutarPegarDadosObjeto(host_, variante, [&] {
    return worker::PedidoDaInterface(action_name, chave_primaria_registro_carregar, campos_ignorar,
                                     codigo_empresa_for_estab_list);
  }));
}

json::Value TZoltServicoModulo::ProcessoExecutar(const std::string& action_name,
                                                 const std::string& valor_randomico_para_requerido,
                                                 const std::string& body) {
  // `kComoRecebido` is what keeps the body free of the code-page round trip.
  return worker::ExecutarProcessoInterface(host_, action_name, valor_randomico_para_requerido, body,
                                           worker::CorpoProcesso::kComoRecebido);
}

// The returned lambda captures nothing, and each call of it makes a new instance. The interface
// mode is read from the container at that moment, not when the factory is obtained. The instance
// keeps a reference to `c`, so the container must outlive the service.
worker::ServiceFactory FabricaServicoModuloExecutor() {
  return [](worker::ServiceContainer& c) {
    return contracts::ServicoModuloService(std::make_shared<TZoltServicoModulo>(c), c.Options().interface_mode);
  };
}

}  // namespace jobs::executor
