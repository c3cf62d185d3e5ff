/*
 * Binds IServicoModulo to the wire: ServicoModuloService builds the method table for the server,
 * and ServicoModuloProxy makes the matching calls from the client. A call travels as a positional
 * argument array, is unpacked by the handler of that name, and comes back as an array of one
 * result. Apart from Echo, the methods are registered through one local helper, and the proxy's
 * methods all go through Call. Types are declared per position but names are not sent by the
 * proxy, so a change of order must be made on both sides at once.
 */
#include "contracts/servico_modulo.h"

#include <utility>
#include <vector>

#include "contracts/proxy_call.h"

namespace contracts {

namespace json = platform::json;
namespace rest = platform::rest;
using internal::Int32Arg;

rest::InterfaceService ServicoModuloService(IServicoModuloPtr impl, rest::ExecutionMode mode) {
  using rest::args::String;
  constexpr auto S = rest::ParamType::kString;
  constexpr auto I = rest::ParamType::kInt;
  rest::InterfaceService svc;
  svc.contract = kServicoModuloContract;
  svc.mode = mode;
  // Every method is a function with one variant result.
  auto add = [&](std::string name, std::vector<rest::InterfaceParam> inputs, auto fn) {
    // Each handler owns a copy of impl and fn, so it stays valid after this function and its local
    // helper are gone. Wrapping the result here lets the small functions below return a plain
    // value.
    svc.methods.push_back({std::move(name), std::move(inputs),
                           [impl, fn](const json::Array& a, rest::Context&) { return internal::One(fn(*impl, a)); }});
  };
  using A = const json::Array&;
  using M = IServicoModulo&;
  // The order of these calls is the order of svc.methods. The parameter name is given again to
  // Int32Arg for its error text: 3000000000 is refused with "argument _AIdProgresso out of the
  // 32-bit range: 3000000000".
  add("Carregar", {{"_ANomeClient", S}, {"_AIdProgresso", I}},
      [](M s, A a) { return s.Carregar(String(a, 0), Int32Arg(a, 1, "_AIdProgresso")); });
  // Only the first argument is an integer; the other four are read as strings, _AQuantPorUsuario
  // included, so a caller must send that one as text too.
  add("MenusPegar",
      {{"_ATipo", I}, {"_ATeste", S}, {"_ASohLista", S}, {"_ADadosObjetos", S}, {"_AQuantPorUsuario", S}},
      [](M s, A a) {
        return s.MenusPegar(Int32Arg(a, 0, "_ATipo"), String(a, 1), String(a, 2), String(a, 3), String(a, 4));
      });
  // Three integers stand side by side at positions 2, 3 and 4. Exchanging two of them would
  // compile and pass the type check, so the indexes must be kept in step with the list.
  add("ConsultaPegar",
      {{"_AActionName", S}, {"_AsEcho", S}, {"_AiDisplayStart", I}, {"_AiDisplayLength", I}, {"_AOrderBy", I},
       {"_ABody", S}},
      [](M s, A a) {
        return s.ConsultaPegar(String(a, 0), String(a, 1), Int32Arg(a, 2, "_AiDisplayStart"),
                               Int32Arg(a, 3, "_AiDisplayLength"), Int32Arg(a, 4, "_AOrderBy"), String(a, 5));
      });
  add("AtualizarStatusAtividade", {{"IdHolvi", S}, {"Status", S}},
      [](M s, A a) { return s.AtualizarStatusAtividade(String(a, 0), String(a, 1)); });
  add("PegarDadosEmpresa", {{"_AOrganization", S}, {"_AInscrFederal", S}, {"horacent", S}},
      [](M s, A a) { return s.PegarDadosEmpresa(String(a, 0), String(a, 1), String(a, 2)); });
  add("PegarDadosPessoa", {{"_AData", S}}, [](M s, A a) { return s.PegarDadosPessoa(String(a, 0)); });
  add("PegarDadosObjeto",
      {{"_AActionName", S}, {"_AChavePrimariaRegistroCarregar", S}, {"_ACamposIgnorar", S},
       {"_ACodigoEmpresaForEstabList", S}},
      [](M s, A a) { return s.PegarDadosObjeto(String(a, 0), String(a, 1), String(a, 2), String(a, 3)); });
  // All five are strings, which leaves position as the only thing that tells them apart.
  add("RelatorioExecutar",
      {{"_AActionName", S}, {"_ATipoRetorno", S}, {"_ABase64", S}, {"_AValorRondomicoParaRequerido", S},
       {"_ABody", S}},
      [](M s, A a) {
        return s.RelatorioExecutar(String(a, 0), String(a, 1), String(a, 2), String(a, 3), String(a, 4));
      });
  add("CadastrosInserir", {{"_ADados", S}}, [](M s, A a) { return s.CadastrosInserir(String(a, 0)); });
  add("ProcessoExecutar", {{"_AActionName", S}, {"_AValorRondomicoParaRequerido", S}, {"_ABody", S}},
      [](M s, A a) { return s.ProcessoExecutar(String(a, 0), String(a, 1), String(a, 2)); });
  add("Relatorio", {{"_AActionName", S}}, [](M s, A a) { return s.Relatorio(String(a, 0)); });
  // With no parameters declared there is nothing to read, so the array is left unnamed.
  add("PegarVersaoOrvane", {}, [](M s, A) { return s.PegarVersaoOrvane(); });
  add("nInfoPerf1", {}, [](M s, A) { return s.nInfoPerf1(); });
  add("nInfoPerf2", {}, [](M s, A) { return s.nInfoPerf2(); });
  add("Sleep", {{"_AString", S}}, [](M s, A a) { return s.Sleep(String(a, 0)); });
  // A large text is held at most twice: the argument goes once it is read.
  svc.methods.push_back({"Echo", {{"_AString", S}}, [impl](json::Array& a, rest::Context&) {
                           // The copy must be taken before the array is emptied.
                           std::string text = String(a, 0);
                           // The temporary takes over the elements and is destroyed at the end of
                           // this statement, so the argument's copy is gone before the
                           // implementation runs and builds its answer.
                           json::Array().swap(a);
                           return internal::One(impl->Echo(text));
                         }});
  return svc;
}

// Suits functions only: an answer with no result, or with more than one, raises ClientError. The
// method text must equal the name registered in the service.
json::Value ServicoModuloProxy::Call(std::string_view method, const json::Array& args) {
  return internal::CallFunction(client_, kServicoModuloContract, method, args);
}

// The 32-bit parameter type means this proxy cannot trigger the service's range error; other
// callers of the method can.
json::Value ServicoModuloProxy::Carregar(const std::string& nome_client, int32_t id_progresso) {
  return Call("Carregar", {nome_client, id_progresso});
}
json::Value ServicoModuloProxy::MenusPegar(int32_t tipo, const std::string& teste, const std::string& soh_lista,
                                           const std::string& dados_objetos, const std::string& quant_por_usuario) {
  return Call("MenusPegar", {tipo, teste, soh_lista, dados_objetos, quant_por_usuario});
}
// The array follows the declared order, not the types: an action "a" with echo "1", start 0,
// length 10, order 2 and body "b" is sent as ["a","1",0,10,2,"b"].
json::Value ServicoModuloProxy::ConsultaPegar(const std::string& action_name, const std::string& s_echo,
                                              int32_t display_start, int32_t display_length, int32_t order_by,
                                              const std::string& body) {
  return Call("ConsultaPegar", {action_name, s_echo, display_start, display_length, order_by, body});
}
json::Value ServicoModuloProxy::AtualizarStatusAtividade(const std::string& id_holvi, const std::string& status) {
  return Call("AtualizarStatusAtividade", {id_holvi, status});
}
json::Value ServicoModuloProxy::PegarDadosEmpresa(const std::string& organization, const std::string& inscr_federal,
                                                  const std::string& horacent) {
  return Call("PegarDadosEmpresa", {organization, inscr_federal, horacent});
}
json::Value ServicoModuloProxy::PegarDadosPessoa(const std::string& data) {
  return Call("PegarDadosPessoa", {data});
}
// An empty string still has to be passed on in its place; leaving it out would shift the later
// arguments.
json::Value ServicoModuloProxy::PegarDadosObjeto(const std::string& action_name,
                                                 const std::string& chave_primaria_registro_carregar,
                                                 const std::string& campos_ignorar,
                                                 const std::string& codigo_empresa_for_estab_list) {
  return Call("PegarDadosObjeto",
              {action_name, chave_primaria_registro_carregar, campos_ignorar, codigo_empresa_for_estab_list});
}
json::Value ServicoModuloProxy::RelatorioExecutar(const std::string& action_name, const std::string& tipo_retorno,
                                                  const std::string& base64,
                                                  const std::string& valor_randomico_para_requerido,
                                                  const std::string& body) {
  return Call("RelatorioExecutar", {action_name, tipo_retorno, base64, valor_randomico_para_requerido, body});
}
json::Value ServicoModuloProxy::CadastrosInserir(const std::string& dados) {
  return Call("CadastrosInserir", {dados});
}
json::Value ServicoModuloProxy::ProcessoExecutar(const std::string& action_name,
                                                 const std::string& valor_randomico_para_requerido,
                                                 const std::string& body) {
  return Call("ProcessoExecutar", {action_name, valor_randomico_para_requerido, body});
}
json::Value ServicoModuloProxy::Relatorio(const std::string& action_name) {
  return Call("Relatorio", {action_name});
}
// Sends an empty argument array, matching the empty parameter list in the service.
json::Value ServicoModuloProxy::PegarVersaoOrvane() { return Call("PegarVersaoOrvane", {}); }
json::Value ServicoModuloProxy::nInfoPerf1() { return Call("nInfoPerf1", {}); }
json::Value ServicoModuloProxy::nInfoPerf2() { return Call("nInfoPerf2", {}); }
json::Value ServicoModuloProxy::Sleep(const std::string& text) { return Call("Sleep", {text}); }
// The text is copied into the argument array, so on this side the caller's string and that copy
// exist together during the call.
json::Value ServicoModuloProxy::Echo(const std::string& text) { return Call("Echo", {text}); }

}  // namespace contracts
