#include "worker/servico_modulo.h"

#include "platform/rest/http_types.h"
#include "worker/general_services.h"

namespace worker {

namespace json = platform::json;
namespace rest = platform::rest;

void AdicionarMetodosNaoDisponiveis(rest::RestServer& server) {
  static constexpr std::string_view kMetodos[] = {
      "VemoDMConsultaPegar",        "VemoDMDadosObjetosPegar",
      "VemoDMMenusPegar",           "VemoDMRelatorioExecutar",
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

json::Value TVemoServicoModulo::MenusPegar(int32_t, const std::string&, const std::string&, const std::string&,
                                           const std::string&) {
  NaoDisponivel("ServicoModulo.MenusPegar");
}

json::Value TVemoServicoModulo::ConsultaPegar(const std::string&, const std::string&, int32_t, int32_t, int32_t,
                                              const std::string&) {
  NaoDisponivel("ServicoModulo.ConsultaPegar");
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

json::Value TVemoServicoModulo::PegarDadosObjeto(const std::string&, const std::string&, const std::string&,
                                                 const std::string&) {
  NaoDisponivel("ServicoModulo.PegarDadosObjeto");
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
