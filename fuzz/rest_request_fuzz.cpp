// The REST server's side of a connection: the raw bytes a client sends, parsed
// as the HTTP server parses them (pipelined requests included), then each
// request served by a root with a method service and an interface service, so
// the routing and the argument decoding (URL parameters, JSON array bodies,
// declared types) run as they do for the programs' services. Each request's
// URL also goes through the lenient URL reader, as the brokers read them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/os/check.h"
#include "platform/os/clock.h"
#include "platform/rest/http_server.h"
#include "platform/rest/json.h"
#include "platform/rest/rest_server.h"
#include "platform/rest/url_decoder.h"

namespace rest = platform::rest;
namespace json = platform::json;

namespace {

rest::RestServer& Root() {
  static rest::RestServer* server = [] {
    // A program's own start: the fuzz target is its own composition root.
    auto* s = new rest::RestServer("root", platform::os::Clock::Real());
    s->AddMethod("Carregar", [](rest::Context& ctx) {
      const std::string nome = ctx.InputUtf8OrVoid("nome");
      const std::string porta = ctx.InputOrDefault("porta", "0");
      const int64_t pagina = ctx.HasInput("_AiDisplayStart") ? ctx.InputInt("_AiDisplayStart") : 0;
      const json::Value corpo = json::ParseOrNull(ctx.request().body);
      if (auto erro = json::CheckObject(ctx.request().body)) throw rest::InputError(*erro);
      ctx.ReturnsJson(json::Value{{"nome", nome}, {"porta", porta}, {"pagina", pagina},
                                  {"p", json::GetString(corpo, "p")}});
    });
    rest::InterfaceService svc{"ServicoModulo", {}};
    svc.methods.push_back({"Echo",
                           {{"texto", rest::ParamType::kString},
                            {"numero", rest::ParamType::kInt},
                            {"ativo", rest::ParamType::kBool},
                            {"valor", rest::ParamType::kDouble},
                            {"dados", rest::ParamType::kVariant}},
                           [](json::Array& a, rest::Context&) {
                             return json::Array{rest::args::String(a, 0), rest::args::Int(a, 1),
                                                rest::args::Bool(a, 2), rest::args::Double(a, 3),
                                                rest::args::Variant(a, 4)};
                           }});
    s->AddInterface(std::move(svc));
    return s;
  }();
  return *server;
}

rest::HttpServerOptions Limits() {
  rest::HttpServerOptions options;
  options.header_limit = 16 << 10;
  options.body_limit = 256 << 10;
  return options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const rest::HttpServerOptions options = Limits();
  rest::ParsedRequests parsed =
      rest::ParseRequests(std::string_view(reinterpret_cast<const char*>(data), size), options);
  for (rest::Request& request : parsed.requests) {
    const rest::TnUrlDecoder url(request.url);
    url.Parametro("nome");
    if (!request.headers.empty()) rest::TnUrlDecoder(request.headers.front().value).Parametros();
    if (Root().Owns(request.path)) {
      const rest::Response response = Root().Handle(request);
      // Every failure is an error answer, never an escape.
      CHECK(response.status >= 200 && response.status < 600);
    }
  }
  return 0;
}
