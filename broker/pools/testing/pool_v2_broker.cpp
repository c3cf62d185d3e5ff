/*
 * Runs a TPirelServers2 pool behind a loopback HTTP server, so that real nodes can register with
 * it. The entry hook turns each request into a direct call: the registration routes change the
 * pool, the heartbeat routes feed the registry. The pool and its connections share that one
 * registry, so a heartbeat received here is visible to both.
 */
#include "broker/pools/testing/pool_v2_broker.h"

#include <utility>
#include <vector>

#include "platform/os/ascii.h"
#include "platform/os/testing/wait.h"
#include "platform/rest/json.h"
#include "platform/rest/rest_server.h"
#include "platform/rest/testing/loopback.h"

namespace broker::pools::testing {

namespace ascii = platform::ascii;
namespace json = platform::json;

namespace {

// A parameter that is missing or not a number gives 0, so a node that leaves one out still
// registers.
int Inteiro(platform::rest::Context& ctx, std::string_view nome) {
  return static_cast<int>(ascii::ParseInt64(ctx.InputUtf8OrVoid(std::string(nome))).value_or(0));
}

}  // namespace

Pool2Broker::Pool2Broker(platform::os::Clock& clock, Pool2Settings& settings, WorkerSettings& worker_settings,
                         TPirelServers2::Deps deps)
    : registro_(clock) {
  // These assignments replace whatever the caller put in the same fields of deps.
  deps.settings = &settings;
  deps.registro = &registro_;
  deps.conexoes.settings = &worker_settings;
  deps.conexoes.registro = &registro_;
  pool_ = std::make_unique<TPirelServers2>(std::move(deps), clock);

  auto home = std::make_shared<platform::rest::RestServer>("home", clock);
  // The second argument is never called, so the hook answers every request itself.
  home->SetEntryHook([this](platform::rest::Context& ctx, const std::function<void()>&) {
    const std::string& path = ctx.request().path;
    // Keeps what follows the second slash, in lower case: "/home/RegistrarServidor" gives
    // "registrarservidor". Without a second slash, npos + 1 wraps to 0 and the whole path stays,
    // which matches no route.
    const std::string rota = ascii::ToLower(path.substr(path.find('/', 1) + 1));
    const json::Value dados = json::ParseOrNull(ctx.request().body);
    const auto tipo = static_cast<TnTipoApp>(Inteiro(ctx, "App"));
    if (rota == "registrarservidor") {
      pool_->IncluirEscravo(tipo, ctx.InputUtf8OrVoid("Servidor"), Inteiro(ctx, "Porta"), Inteiro(ctx, "LimiteClients"),
                            Inteiro(ctx, "ReservaPortaIni"), Inteiro(ctx, "ReservaPortaFim"),
                            ctx.InputUtf8OrVoid("KeyWords"), ctx.InputUtf8OrVoid("Versao"),
                            ctx.InputUtf8OrVoid("Apelido"));
    } else if (rota == "desregistrarservidor") {
      pool_->RemoverEscravo(tipo, ctx.InputUtf8OrVoid("Servidor"), Inteiro(ctx, "Porta"));
    } else if (rota == "heartbeatclient") {
      registro_.AtualizarHeartbeatClient(ctx.InputUtf8OrVoid("Nome"), ctx.InputUtf8OrVoid("ApelidoWorker"),
                                         Inteiro(ctx, "Porta"), dados);
    } else if (rota == "heartbeatservidor") {
      registro_.AtualizarHeartbeat(ctx.InputUtf8OrVoid("Apelido"), dados);
    }
    // Unknown routes get the same answer as the handled ones.
    ctx.Returns("OK");
  });
  http_ = std::make_unique<platform::rest::testing::LoopbackServer>(std::vector<platform::rest::RestServerPtr>{home});
}

// The hook uses pool_ and registro_ through this, so the server stops while both still exist.
Pool2Broker::~Pool2Broker() { http_->http().Stop(); }

std::string Pool2Broker::Url() const { return "http://127.0.0.1:" + std::to_string(http_->port()); }

bool Pool2Broker::AguardarNos(size_t n) {
  return platform::os::testing::WaitForCondition(
      [&] { return pool_->Workers(TnTipoApp::taWorkerApi).size() >= n; }, 600, std::chrono::milliseconds(50));
}

}  // namespace broker::pools::testing
