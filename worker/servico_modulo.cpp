#include "worker/servico_modulo.h"

#include "platform/rest/http_types.h"
#include "worker/general_services.h"
#include "worker/menu_service.h"
#include "worker/object_data_service.h"
#include "worker/query_service.h"

namespace worker {

namespace json = platform::json;
namespace rest = platform::rest;

void AdicionarMetodosNaoDisponiveis(rest::RestServer& server) {
  static constexpr std::string_view kMetodos[] = {
      "VemoDMRelatorioExecutar",
      "VemoDMProcessoProcessoExecutar", "VemoDMProcessoRelatorio",
      "VemoDmDadosGeraisPegarDadosEmpresa", "VemoDmDadosGeraisPegarDadosPessoa",
      "VemoDMCadastrosInserir",
  };
  for (std::string_view metodo : kMetodos) {
    server.AddMethod(std::string(metodo), [metodo](rest::Context&) {
      NaoDisponivel(metodo);
    });
  }
}

json::Value TVemoServicoModulo::Echo(const std::string& text) {
  // No frame and no lock: it answers while a framed call holds the container.
  return json::Value(text);
}

json::Value TVemoServicoModulo::Carregar(const std::string& nome_client, int32_t id_progresso) {
  return json::Value(ExecutarCarregar(host_, nome_client, id_progresso));
}

json::Value TVemoServicoModulo::MenusPegar(int32_t tipo, const std::string& teste, const std::string& soh_lista,
                                           const std::string& dados_objetos, const std::string& quant_por_usuario) {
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
  ExecutarAtualizarStatusAtividade(host_, status, id_holvi);
  return json::Value("OK");
}

json::Value TVemoServicoModulo::PegarDadosEmpresa(const std::string&, const std::string&, const std::string&) {
  NaoDisponivel("ServicoModulo.PegarDadosEmpresa");
}

json::Value TVemoServicoModulo::PegarDadosPessoa(const std::string&) {
  NaoDisponivel("ServicoModulo.PegarDadosPessoa");
}

json::Value TVemoServicoModulo::PegarDadosObjeto(const std::string& action_name,
                                                 const std::string& chave_primaria_registro_carregar,
                                                 const std::string& campos_ignorar,
                                                 const std::string& codigo_empresa_for_estab_list) {
  return json::Value(ExecutarPegarDadosObjeto(host_, FormaServico::kInterface, [&] {
    return PedidoDaInterface(action_name, chave_primaria_registro_carregar, campos_ignorar,
                             codigo_empresa_for_estab_list);
  }));
}

json::Value TVemoServicoModulo::Relatorio(const std::string&) {
  // Changes nothing and answers nothing, outside the frame.
  return nullptr;
}

json::Value TVemoServicoModulo::RelatorioExecutar(const std::string&, const std::string&, const std::string&,
                                                  const std::string&, const std::string&) {
  NaoDisponivel("ServicoModulo.RelatorioExecutar");
}

json::Value TVemoServicoModulo::ProcessoExecutar(const std::string&, const std::string&, const std::string&) {
  NaoDisponivel("ServicoModulo.ProcessoExecutar");
}

json::Value TVemoServicoModulo::CadastrosInserir(const std::string&) {
  NaoDisponivel("ServicoModulo.CadastrosInserir");
}

json::Value TVemoServicoModulo::PegarVersaoOrvane() { return json::Value(ExecutarPegarVersao(host_)); }

json::Value TVemoServicoModulo::nInfoPerf1() { return json::Value(ExecutarInfoPerf(host_, 1)); }

json::Value TVemoServicoModulo::nInfoPerf2() { return json::Value(ExecutarInfoPerf(host_, 2)); }

json::Value TVemoServicoModulo::Sleep(const std::string& text) {
  ExecutarSleep(host_, text);
  return json::Value(text);
}

rest::InterfaceService ServicoModuloDoHost(ServiceHost& host, rest::ExecutionMode mode) {
  return contracts::ServicoModuloService(std::make_shared<TVemoServicoModulo>(host), mode);
}

}  // namespace worker
