/*
 * Binds IServicoIntegracao to the wire in both directions. The service turns an argument array
 * into a call on the implementation and wraps its answer as one result; the proxy builds the same
 * array and unwraps that result. Arguments are matched by position, so the parameter list, the
 * handler's indexes and the proxy's array must change together.
 */
#include "contracts/servico_integracao.h"

#include "contracts/proxy_call.h"

namespace contracts {

namespace json = platform::json;
namespace rest = platform::rest;

rest::InterfaceService ServicoIntegracaoService(IServicoIntegracaoPtr impl, rest::ExecutionMode mode) {
  using rest::args::Bool;
  using rest::args::String;
  constexpr auto S = rest::ParamType::kString;
  constexpr auto B = rest::ParamType::kBool;
  rest::InterfaceService svc;
  svc.contract = kServicoIntegracaoContract;
  svc.mode = mode;
  // The handlers each hold a copy of the shared pointer, which keeps the implementation alive as
  // long as they exist.
  svc.methods = {
      {"Importar",
       {{"_ALeiautes", S},
        {"_ADataModule", S},
        {"_AFiltro", S},
        {"_ACaminhoArquivoDados", S},
        {"_APodeAlterarDados", B},
        {"_AExecutarValidacaoFinal", B}},
       [impl](const json::Array& a, rest::Context&) {
         // Strings sit at 0 to 3 and the two flags at 4 and 5. Swapped flags would still pass the
         // type check.
         return internal::One(
             impl->Importar(String(a, 0), String(a, 1), String(a, 2), String(a, 3), Bool(a, 4), Bool(a, 5)));
       }},
      {"Exportar",
       {{"_ALeiautes", S}, {"_ADataModule", S}, {"_AFiltro", S}},
       [impl](const json::Array& a, rest::Context&) {
         return internal::One(impl->Exportar(String(a, 0), String(a, 1), String(a, 2)));
       }},
  };
  return svc;
}

json::Value ServicoIntegracaoProxy::Importar(const std::string& leiautes, const std::string& data_module,
                                             const std::string& filtro, const std::string& caminho_dados,
                                             bool pode_alterar_dados, bool validacao_final) {
  return internal::CallFunction(client_, kServicoIntegracaoContract, "Importar",
                                {leiautes, data_module, filtro, caminho_dados, pode_alterar_dados, validacao_final});
}

json::Value ServicoIntegracaoProxy::Exportar(const std::string& leiautes, const std::string& data_module,
                                             const std::string& filtro) {
  return internal::CallFunction(client_, kServicoIntegracaoContract, "Exportar", {leiautes, data_module, filtro});
}

}  // namespace contracts
