// The general services: load (Carregar), echo and sleep tests, product version,
// the two performance tests and the activity status update. Each has one body
// here, shared by the method form (/root/<method>, on the HTTP threads) and the
// interface form (TVemoServicoModulo, on the main thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "worker/service_frame.h"

namespace platform::rest {
class RestServer;
}

namespace worker {

// Raises "<servico> não está disponível neste worker" with status 500 for a
// service this program does not serve (yet). 500, not 501: the brokers'
// framework client reads 501 as a broken connection and sends the request again.
[[noreturn]] void NaoDisponivel(std::string_view servico);

// Inside a catch: logs "<servico> Erro: <message>" at error level for the
// current exception and raises it again (the frame reports it).
[[noreturn]] void LogarERelancar(std::string_view servico);

// ---- Bodies shared by both forms (safe for concurrent use) --------------------

// The progress id of Carregar's text argument: a decimal 64-bit integer, 0 when
// the text is not one.
int64_t LerIdProgresso(std::string_view text);

// Carregar, outside the frame: stores the client name and progress id, clears
// the first-processing time, runs the container's load and answers
// RETORNO_CARREGAR. A failure is logged as "Carregar Erro: <message>" and
// raised again.
std::string ExecutarCarregar(ServiceHost& host, std::string nome_client, int64_t id_progresso);

// How long the sleep services wait for `text`: the whole text read as a
// decimal integer of milliseconds, 1000 when it is empty or not an integer;
// nothing for a negative number; at most `limite`.
std::chrono::milliseconds TempoSleep(std::string_view text, std::chrono::milliseconds limite);
// Waits TempoSleep(text) inside the frame, on the host's clock (a container
// stop cuts the wait short).
void ExecutarSleep(ServiceHost& host, std::string_view text);

// The product version as the JSON text {"Versao":"<version>"}, under the
// container lock without touching the connection control. A failure is logged
// as "VemoDmDadosGeraisPegarVersaoOrvane Erro: <message>" and raised again.
std::string ExecutarPegarVersao(ServiceHost& host);

// Runs the performance test `teste` (1: connection, 2: server) inside the frame
// and answers the lines it reported, each after CR LF.
std::string ExecutarInfoPerf(ServiceHost& host, int teste);

// The activity status update inside the frame: three UPDATEs with `status` and
// `id_holvi` bound as text parameters, in transaction 1 of the connection
// module; all or nothing (a failure rolls back and is raised again).
void ExecutarAtualizarStatusAtividade(ServiceHost& host, const std::string& status, const std::string& id_holvi);

// ---- Method form ---------------------------------------------------------------

// Adds the general method services to `server`: Carregar, VemoDmDadosGeraisEcho,
// VemoDmDadosGeraisSleep, VemoDmDadosGeraisPegarVersaoOrvane,
// VemoDmDadosGeraisAtualizarStatusAtividade, nInfoPerf1 and nInfoPerf2.
// `host` must outlive the server. Call while configuring the server.
void AdicionarServicosGerais(platform::rest::RestServer& server, ServiceHost& host);

}  // namespace worker
