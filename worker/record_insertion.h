// The record-insertion service: saves one record of a registration form sent
// by a web client as JSON and answers the record as the save left it (with the
// key the packages gave it).
//
// Two forms share one body: the method service /root/VemoDMCadastrosInserir
// (the request body; HTTP threads) and TVemoServicoModulo::CadastrosInserir
// (main thread), both in the service frame. The record is the document's
// member "p"; the packages' CadastroSalvar (product/record_save.h) decides
// what it may hold.
#pragma once

#include <string>
#include <string_view>

#include "worker/service_frame.h"

namespace platform::rest {
class RestServer;
}

namespace worker {

// The whole call: enters the frame, reads `dados` (blank: "{}") as a JSON
// document, saves its member "p" (null when absent) through CadastroSalvar on
// the host's connection module and answers the record's JSON text. Failures
// are raised, not logged: a text that is not JSON, a record the save refuses,
// a failed statement. Safe for concurrent use (the frame serialises).
std::string ExecutarCadastrosInserir(ServiceHost& host, std::string_view dados);

// Adds /root/VemoDMCadastrosInserir (the body; answers the record as JSON with
// status 200) to `server`. `host` must outlive the server. Call while
// configuring the server.
void AdicionarServicoCadastros(platform::rest::RestServer& server, ServiceHost& host);

}  // namespace worker
