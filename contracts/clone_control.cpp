/*
 * Carries the node-control interface over REST in both directions. CloneControlService wraps an
 * implementation in handlers that unpack a JSON argument array, call it and pack the answer, while
 * CloneControlProxy issues the same calls from the client side. The two halves must agree on
 * method names, argument order and result count, so a change to one needs the matching change in
 * the other.
 */
#include "contracts/clone_control.h"

#include "contracts/proxy_call.h"

namespace contracts {

namespace json = platform::json;
namespace rest = platform::rest;
using internal::CallExpecting;
using internal::CallFunction;

rest::InterfaceService CloneControlService(InCloneControlPtr impl, rest::ExecutionMode mode) {
  using rest::args::Bool;
  using rest::args::String;
  using rest::args::Variant;
  constexpr auto S = rest::ParamType::kString;
  constexpr auto V = rest::ParamType::kVariant;
  constexpr auto B = rest::ParamType::kBool;
  using A = const json::Array&;
  using C = rest::Context&;
  rest::InterfaceService svc;
  svc.contract = kCloneControlContract;
  svc.mode = mode;
  // Each handler captures its own copy of the shared pointer, so the implementation lives as long
  // as any handler does.
  svc.methods = {
      {"CloneStart",
       {{"_ANome", S}, {"_ASession", V}, {"_AConnection", V}},
       [impl](A a, C) {
         json::Value data;
         // `data` is an out parameter and takes no place in the request: index 2 is the
         // connection, though it is the fourth C++ argument.
         impl->CloneStart(String(a, 0), Variant(a, 1), data, Variant(a, 2));
         return internal::One(std::move(data));
       }},
      {"CloneFinalize", {{"_ANome", S}}, [impl](A a, C) {
         impl->CloneFinalize(String(a, 0));
         // The empty array matches the 0 results the proxy passes for this method.
         return json::Array();
       }},
      {"Reiniciar", {}, [impl](A, C) {
         impl->Reiniciar();
         return json::Array();
       }},
      {"Finalizar", {}, [impl](A, C) {
         impl->Finalizar();
         return json::Array();
       }},
      {"Alive", {}, [impl](A, C) { return internal::One(impl->Alive()); }},
      {"CPUPercent", {}, [impl](A, C) { return internal::One(impl->CPUPercent()); }},
      {"GetInfo", {}, [impl](A, C) {
         json::Value data;
         impl->GetInfo(data);
         return internal::One(std::move(data));
       }},
      {"AtualizarTrace", {{"_AAtivo", B}, {"_AIgnorar", S}}, [impl](A a, C) {
         impl->AtualizarTrace(Bool(a, 0), String(a, 1));
         return json::Array();
       }},
  };
  return svc;
}

void CloneControlProxy::CloneStart(const std::string& nome, const json::Value& session, json::Value& data,
                                   const json::Value& connection) {
  // Element 0 is the handler's `data`; if the call throws, the assignment never runs and the
  // caller's value stays as it was.
  data = std::move(CallExpecting(client_, kCloneControlContract, "CloneStart", {nome, session, connection}, 1)[0]);
}
void CloneControlProxy::CloneFinalize(const std::string& nome) {
  CallExpecting(client_, kCloneControlContract, "CloneFinalize", {nome}, 0);
}
void CloneControlProxy::Reiniciar() { CallExpecting(client_, kCloneControlContract, "Reiniciar", {}, 0); }
void CloneControlProxy::Finalizar() { CallExpecting(client_, kCloneControlContract, "Finalizar", {}, 0); }
json::Value CloneControlProxy::Alive() { return CallFunction(client_, kCloneControlContract, "Alive", {}); }
json::Value CloneControlProxy::CPUPercent() {
  return CallFunction(client_, kCloneControlContract, "CPUPercent", {});
}
void CloneControlProxy::GetInfo(json::Value& data) {
  data = std::move(CallExpecting(client_, kCloneControlContract, "GetInfo", {}, 1)[0]);
}
void CloneControlProxy::AtualizarTrace(bool ativo, const std::string& ignorar) {
  // The order is positional: the handler reads the flag at 0 and the text at 1.
  CallExpecting(client_, kCloneControlContract, "AtualizarTrace", {ativo, ignorar}, 0);
}

}  // namespace contracts
