// The process and job runs. VemoDMProcessoProcessoExecutar runs a named
// process action; the job runs that the job server forwards to its executors
// (and that a worker serves the same way) are ZoltDMJobsExecutar, the packages'
// job processor with this process's client name, and ZoltDMJobsProcessoExecutar,
// a named process action with progress bound to the id that Carregar kept. They
// run inside the service frame and answer the runner's text with the host's
// status rule and, once the process has served long enough, the drop request.
// The interface form ProcessoExecutar answers the runner's value itself.
//
// DESIGN. Every run holds the container lock (the frame) from the parameter
// document to the answer. A run with progress opens its own progress record
// and installs the packages' progress receiver inside the frame, and closes
// both there too: two overlapping runs of one progress id then follow one
// another, and neither's set-up or clean-up touches the other's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "contracts/process_status.h"
#include "platform/rest/json.h"
#include "worker/service_frame.h"

namespace platform::rest {
class RestServer;
}

namespace worker {

// The packages' job processor that ZoltDMJobsExecutar runs.
inline constexpr std::string_view kProcessoJobs = "TnDPExecutorJobs";
// The raw header line that asks the broker to drop this process.
inline constexpr std::string_view kLinhaDerrubarClient = "_ADerrubarClient=sim";
// Whole minutes after the first run past which every answer asks for the drop.
inline constexpr int kMinutosDerrubarClient = 240;

using contracts::StatusDoResultado;

// The drop-header rule, evaluated after each run: the first run after Carregar
// records its time on `clock` and answers false; later runs answer true once
// more than kMinutosDerrubarClient whole minutes have passed since then. Call
// inside the frame (the time is the process's).
bool HeaderDerrubarClient(platform::os::Clock& clock);

// The runs' parameter document: "{}" for a blank body, else the body read as a
// JSON object. Throws platform::rest::HttpError 400 for a body that is not one.
platform::json::Object LerDocumento(std::string_view body);

// How the job methods answer and what they log.
struct OpcoesJobs {
  std::vector<std::string> textos_erro;  // the status rule
  std::string instancia;                 // the logged instance of the trace lines
};

// Adds VemoDMProcessoProcessoExecutar, VemoDMProcessoRelatorio (which runs
// nothing and writes no answer: the framework's empty 200), ZoltDMJobsExecutar
// and ZoltDMJobsProcessoExecutar to `server`. `host` must outlive the server.
// Call while configuring the server.
void AdicionarServicosJobs(platform::rest::RestServer& server, ServiceHost& host, OpcoesJobs opcoes);

// How ServicoModulo.ProcessoExecutar hands its body to the parser: the worker
// passes it through the ANSI code page first (characters the code page lacks
// become '?'); the job executor parses it as received.
enum class CorpoProcesso { kPaginaCodigoAnsi, kComoRecebido };

// ServicoModulo.ProcessoExecutar: the process run of the method form in the
// frame, the required-values flag on for exactly "Sim", answering the runner's
// value (an error document when the action is unknown) without status rule or
// drop header. A blank body runs with {}. Throws platform::rest::HttpError 400
// for a body that is not a JSON object, and what the process throws; the frame
// is left either way.
platform::json::Value ExecutarProcessoInterface(ServiceHost& host, std::string_view action_name,
                                                std::string_view valor_randomico_para_requerido,
                                                std::string_view body,
                                                CorpoProcesso corpo = CorpoProcesso::kPaginaCodigoAnsi);

}  // namespace worker
