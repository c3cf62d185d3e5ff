// The information service of the two `TnInfo` servers ("root" and "TnInfo"):
// `Info` answers the server's information document, whole or by section, with
// no token and no active request.
//
// Sections, chosen by the URL parameter text (lower-cased; items holding
// "tokenapi" are dropped first): empty gives all of them, "requestsativas"
// gives "RequestsAtivas", "totalrequests" "EstatisticasRequests",
// "infoservidor" "ServerInfo"; any other text an empty object.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "jobs/server/zolt_statistics.h"

namespace jobs::server {

class TZoltDMBase;

// The configuration values the document shows; read at each request.
using LeitorConfigInfo = std::function<ConfigInfoServidor()>;

// The document for `param`; empty text when building it fails.
std::string InfoJSON(std::string_view param, ZoltEstatisticas& estatisticas, const LeitorConfigInfo& config);

// Adds `Info` to `servidor`. `estatisticas` must outlive it.
void AdicionarServicoInfo(TZoltDMBase& servidor, ZoltEstatisticas& estatisticas, LeitorConfigInfo config);

}  // namespace jobs::server
