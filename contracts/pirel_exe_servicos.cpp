/*
 * Calls the worker executable over client_, one request per method. Four methods go through the
 * shared helpers, which check how many results the answer holds. DownloadLog posts by itself,
 * because its answer is the HTTP body and not a result array.
 */
#include "contracts/pirel_exe_servicos.h"

#include "contracts/proxy_call.h"
#include "platform/rest/http_types.h"

namespace contracts {

namespace json = platform::json;
namespace rest = platform::rest;

json::Value PirelExeServicosProxy::Alive() {
  return internal::CallFunction(client_, kPirelExeServicosContract, "Alive", {});
}

json::Value PirelExeServicosProxy::Requests() {
  return internal::CallFunction(client_, kPirelExeServicosContract, "Requests", {});
}

void PirelExeServicosProxy::CarregarModulo(const json::Value& sessao, const std::string& texto_conexao, int tipo_con,
                                           const std::string& modulo) {
  // A procedure: an answer holding even one result raises ClientError.
  internal::CallExpecting(client_, kPirelExeServicosContract, "CarregarModulo",
                          {sessao, texto_conexao, tipo_con, modulo}, 0);
}

json::Value PirelExeServicosProxy::ListarLogs(const std::string& caminho) {
  return internal::CallFunction(client_, kPirelExeServicosContract, "ListarLogs", {caminho});
}

RespostaPersonalizada PirelExeServicosProxy::DownloadLog(const std::string& caminho) {
  json::Array args{json::Value(caminho)};
  // The request body is still the usual argument array, so x.log goes out as ["x.log"]; only the
  // answer is read differently.
  const rest::RawResponse r = client_.Call(
      "POST", "/" + client_.options().root + "/" + kPirelExeServicosContract + ".DownloadLog", {}, json::Serialize(args));
  return {r.status, std::string(r.Header("Content-Type")), r.body};
}

}  // namespace contracts
