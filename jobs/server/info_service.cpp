#include "jobs/server/info_service.h"

#include <exception>
#include <utility>

#include "jobs/server/zolt_base.h"
#include "platform/os/ascii.h"
#include "platform/os/switches.h"
#include "platform/packages/nconfig.h"
#include "platform/rest/json.h"
#include "platform/rest/logging.h"

namespace jobs::server {
namespace {

namespace json = platform::json;

// The parameter text as the sections are chosen by: lower-cased, without the
// API token's item.
std::string ParametroSecoes(std::string_view param) {
  std::string p = platform::ascii::ToLower(param);
  if (p.find("token") == std::string::npos) return p;
  std::string resto;
  for (const std::string& item : platform::os::SplitList(p, "&")) {
    if (item.find("tokenapi") != std::string::npos) continue;
    if (!resto.empty()) resto += "&";
    resto += item;
  }
  return resto;
}

}  // namespace

std::string InfoJSON(std::string_view param, ZoltEstatisticas& estatisticas, const LeitorConfigInfo& config) {
  try {
    const std::string p = ParametroSecoes(param);
    json::Object doc;
    if (p.empty()) doc["Versao"] = platform::packages::PegarVersaoProduto();
    if (p.empty() || p == "requestsativas") doc["RequestsAtivas"] = estatisticas.RequestsAtivasJSON();
    if (p.empty() || p == "totalrequests") doc["EstatisticasRequests"] = estatisticas.ErrosJSON();
    if (p.empty() || p == "infoservidor") doc["ServerInfo"] = estatisticas.InfoServidorJSON(config());
    return json::Serialize(doc);
  } catch (const std::exception& e) {
    platform::log::Write(platform::log::kError, "TnInfo", std::string("InfoJSON: ") + e.what());
    return {};
  }
}

void AdicionarServicoInfo(TZoltDMBase& servidor, ZoltEstatisticas& estatisticas, LeitorConfigInfo config) {
  servidor.Rest().AddMethod("Info", [&estatisticas, config = std::move(config)](platform::rest::Context& ctx) {
    ctx.Returns(InfoJSON(ctx.request().query, estatisticas, config), 200, "application/json; charset=UTF-8");
  });
}

}  // namespace jobs::server
