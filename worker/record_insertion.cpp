#include "worker/record_insertion.h"

#include <stdexcept>
#include <utility>

#include "platform/db/connection.h"
#include "platform/rest/http_types.h"
#include "platform/rest/json.h"
#include "platform/rest/rest_server.h"
#include "product/record_save.h"

namespace worker {

namespace db = platform::db;
namespace rest = platform::rest;
namespace json = platform::json;

std::string ExecutarCadastrosInserir(ServiceHost& host, std::string_view dados) {
  FrameGuard frame(host);
  const json::Value doc = json::Parse(dados);
  json::Value registro = json::Get(doc, "p");
  db::TnDMConexao* con = host.Conexao();
  if (!con) throw std::runtime_error("O programa não tem módulo de conexão");
  // A refused or failed save leaves the record as it was: the error reply
  // takes the answer's place.
  product::CadastroSalvar(registro, *con);
  return json::Serialize(registro);
}

void AdicionarServicoCadastros(rest::RestServer& server, ServiceHost& host) {
  ServiceHost* h = &host;
  server.AddMethod("VemoDMCadastrosInserir", [h](rest::Context& ctx) {
    ctx.Returns(ExecutarCadastrosInserir(*h, ctx.request().body), 200, std::string(rest::kContentTypeJson));
  });
}

}  // namespace worker
