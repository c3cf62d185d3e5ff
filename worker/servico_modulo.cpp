/*
 * Adapts the module's remote interface to the worker's Executar functions: a method packs its
 * arguments, passes them on with the host, and returns the outcome as a JSON value. No method here
 * takes the lock or the frame itself; that is left to the functions called. Nothing is caught
 * either, so an exception from a service travels on to whoever called the method. The factory at
 * the end wraps one module instance as an interface service for registration.
 */
#include "worker/servico_modulo.h"

#include "platform/rest/http_types.h"
#include "worker/general_services.h"
#include "worker/job_runs.h"
#include "worker/lookup_service.h"
#include "worker/menu_service.h"
#include "worker/object_data_service.h"
#include "worker/query_service.h"
#include "worker/record_insertion.h"
#include "worker/report_service.h"

namespace worker {

namespace json = platform::json;
namespace rest = platform::rest;

json::Value TVemoServicoModulo::Echo(const std::string& text) {
  // No frame and no lock: it answers while a framed call holds the container.
  return json::Value(text);
}

json::Value TVemoServicoModulo::Carregar(const std::string& nome_client, int32_t id_progresso) {
  return json::Value(ExecutarCarregar(host_, nome_client, id_progresso));
}

json::Value TVemoServicoModulo::MenusPegar(int32_t tipo, const std::string& teste, const std::string& soh_lista,
                                           const std::string& dados_objetos, const std::string& quant_por_usuario) {
  // The request is passed as a callable, so it is built inside ExecutarMenusPegar, and an error
  // while building it arises there. The lambda captures the parameters by reference, so it must
  // not be kept or run after this method returns.
  return json::Value(ExecutarMenusPegar(host_, [&] {
    return PedidoMenus{.tipo = tipo,
                       .teste = teste,
                       .soh_lista = soh_lista,
                       .dados_objetos = dados_objetos,
                       .quant_por_usuario = quant_por_usuario};
  }));
}

json::Value TVemoServicoModulo::ConsultaPegar(const std::string& action_name, const std::string& s_echo,
                                              int32_t display_start, int32_t display_length, int32_t order_by,
                                              const std::string& body) {
  // Unlike the callable requests, this one is filled before ExecutarConsultaPegar is entered.
  // Designated initialisers must follow the order in which the fields are declared, so a reordered
  // struct needs the same change here.
  return json::Value(ExecutarConsultaPegar(host_,
                                           {.action_name = action_name,
                                            .s_echo = s_echo,
                                            .display_start = display_start,
                                            .display_length = display_length,
                                            .order_by = order_by,
                                            .body = body},
                                           FormaConsulta::kInterface));
}

json::Value TVemoServicoModulo::AtualizarStatusAtividade(const std::string& id_holvi, const std::string& status) {
  // The order turns round here: the interface gives the id first, the service takes the status
  // first. Both are std::string, so a swap would compile unnoticed.
  ExecutarAtualizarStatusAtividade(host_, status, id_holvi);
  // A fixed answer, reached only when the service returned without throwing; failure shows as an
  // exception, not as another text.
  return json::Value("OK");
}

json::Value TVemoServicoModulo::PegarDadosEmpresa(const std::string& organization, const std::string& inscr_federal,
                                                  const std::string& horacent) {
  // Built through a callable as in MenusPegar, with the same limit on the lifetime of the captured
  // references.
  return json::Value(ExecutarPegarDadosEmpresa(host_, [&] {
    return PedidoDadosEmpresa{.organization = organization, .inscr_federal = inscr_federal, .horacent = horacent};
  }));
}

json::Value TVemoServicoModulo::PegarDadosPessoa(const std::string& data) {
  // The document itself, not its text.
  return ExecutarPegarDadosPessoa(host_, data);
}

json::Value TVemoServicoModulo::PegarDadosObjeto(const std::string& action_name,
                                                 const std::string& chave_primaria_registro_carregar,
                                                 const std::string& campos_ignorar,
                                                 const std::string& codigo_empresa_for_estab_list) {
  // PedidoDaInterface runs inside the lambda, so the arguments are converted during the service
  // call, not before it. kInterface tells the service which form of call this is.
  return json::Value(ExecutarPegarDadosObjeto(host_, FormaServico::kInterface, [&] {
    return PedidoDaInterface(action_name, chave_primaria_registro_carregar, campos_ignorar,
                             codigo_empresa_for_estab_list);
  }));
}

// The parameter has no name because the answer does not depend on it.
json::Value TVemoServicoModulo::Relatorio(const std::string&) {
  // Changes nothing and answers nothing, outside the frame.
  return nullptr;
}

json::Value TVemoServicoModulo::RelatorioExecutar(const std::string& action_name, const std::string& tipo_retorno,
                                                  const std::string& base64,
                                                  const std::string& valor_randomico_para_requerido,
                                                  const std::string& body) {
  // Field names and parameter names differ in one place: valor_randomico receives
  // valor_randomico_para_requerido. The body is handed over unparsed.
  return json::Value(ExecutarRelatorioExecutar(host_, [&] {
    return PedidoRelatorio{.action_name = action_name,
                           .tipo_retorno = tipo_retorno,
                           .base64 = base64,
                           .valor_randomico = valor_randomico_para_requerido,
                           .body = body};
  }));
}

json::Value TVemoServicoModulo::ProcessoExecutar(const std::string& action_name,
                                                 const std::string& valor_randomico_para_requerido,
                                                 const std::string& body) {
  // Returned as it comes, without the explicit json::Value wrapping that RelatorioExecutar applies
  // to its result.
  return ExecutarProcessoInterface(host_, action_name, valor_randomico_para_requerido, body);
}

json::Value TVemoServicoModulo::CadastrosInserir(const std::string& dados) {
  return json::Value(ExecutarCadastrosInserir(host_, dados));
}

// Needs the container lock, so unlike Echo it waits while another thread is inside a framed call.
json::Value TVemoServicoModulo::PegarVersaoOrvane() { return json::Value(ExecutarPegarVersao(host_)); }

// This method and nInfoPerf2 share one function and differ only in the test number they pass.
json::Value TVemoServicoModulo::nInfoPerf1() { return json::Value(ExecutarInfoPerf(host_, 1)); }

json::Value TVemoServicoModulo::nInfoPerf2() { return json::Value(ExecutarInfoPerf(host_, 2)); }

json::Value TVemoServicoModulo::Sleep(const std::string& text) {
  // The text goes to the service as received; reading a duration from it is not done here.
  ExecutarSleep(host_, text);
  // Echoes the request, not the time spent: the host can cap the wait through LimiteSleep or end
  // it early through its stop token.
  return json::Value(text);
}

// The shared pointer keeps the module alive for the service, but the module holds only a reference
// to `host`, so the host must outlive the returned service too. One instance can serve all calls
// because that reference is its only member.
rest::InterfaceService ServicoModuloDoHost(ServiceHost& host, rest::ExecutionMode mode) {
  return contracts::ServicoModuloService(std::make_shared<TVemoServicoModulo>(host), mode);
}

}  // namespace worker
