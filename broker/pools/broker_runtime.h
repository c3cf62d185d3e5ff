// The broker machinery of a program that drives the worker pools: the broker
// program outside this system, here the test harness. It is created once,
// after the program's statistics, and holds the process-wide broker cache
// `TPirelCache` with the stores it uses, the session tokens, the worker registry that heartbeats
// fill, the one process-wide `TnTelemetria` built from the broker
// configuration, the recycle policy that traces through it, and what every
// worker connection shares. Parar (or the destructor) stops it at exit.
//
//   broker::core::TPirelConfig config(broker::core::FontesDoProcesso());
//   BrokerRuntime runtime(clock, config, broker::core::Estatisticas());
//   ServerAppDeps deps = runtime.DepsConexoes();   // for the pools
//   ctx.recycler = &runtime.Recycler();             // and their recycle steps
//   ...
//   runtime.Parar();                                // before the program exits
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "broker/core/broker_cache.h"
#include "broker/core/cache_service.h"
#include "broker/core/file_cache.h"
#include "broker/core/heartbeat_registry.h"
#include "broker/core/session_token.h"
#include "broker/core/telemetry.h"
#include "broker/pools/pool_recycler.h"
#include "broker/pools/process_report.h"
#include "broker/pools/recycle_policy.h"
#include "broker/pools/worker_connection.h"
#include "platform/os/clock.h"
#include "platform/os/process.h"

namespace broker::core {
class Statistics;
class TPirelConfig;
}  // namespace broker::core

namespace broker::pools {

// The telemetry settings of the broker configuration: enabled flag, endpoint
// (trimmed, without trailing '/'), sampling rate (10 outside 0..100), host
// name trimmed, and `programa` (its file name gives service.name). Tracing is
// on when enabled and an endpoint is set. Raises what the getters raise.
broker::core::TelemetrySettings TelemetriaDaConfiguracao(broker::core::TPirelConfig& config, std::string_view programa);

// Thread rule: the accessors are safe for concurrent use; create, Parar and
// destroy on one thread (the program's main).
class BrokerRuntime {
 public:
  struct Opcoes {
    // The program folder (the file cache lives under it); empty: the running program's.
    std::string pasta_programa;
    // The program's file name (service.name of the spans); empty: the running program's.
    std::string nome_programa;
    // The OTLP export; empty: the packages' HTTP client.
    broker::core::OtlpPoster poster_otlp;
    // The recycle events' post and the memory reader; empty: the defaults.
    RecycleEventPoster poster_eventos;
    std::function<std::optional<platform::os::MemoryStatus>()> memoria;
    // The login's administrator check of a posted body, for the cache's
    // request hook (OpcoesPirelCache::check_admin_body); empty: the login's
    // check against the configuration's users file.
    std::function<bool(platform::rest::MvcSession&, std::string_view body)> check_admin_body;
  };

  // `clock`, `config` and `estatisticas` must outlive the runtime.
  BrokerRuntime(platform::os::Clock& clock, broker::core::TPirelConfig& config, broker::core::Statistics& estatisticas,
                Opcoes opcoes = {});
  ~BrokerRuntime();  // Parar
  BrokerRuntime(const BrokerRuntime&) = delete;
  BrokerRuntime& operator=(const BrokerRuntime&) = delete;

  broker::core::TPirelCache& Cache() { return *cache_; }
  // The session tokens, kept in "sessionTokens.data" of the program folder.
  broker::core::TPirelSessionToken& Tokens() { return *tokens_; }
  broker::core::CacheServiceFactory& ServicosCache() { return *servicos_cache_; }
  broker::core::TPirelWorkerRegistry& Registro() { return *registro_; }
  broker::core::TnTelemetria& Telemetria() { return *telemetria_; }
  RecyclePolicy& Recycle() { return *recycle_; }
  // The recycle steps both pools take, over Recycle() (PoolContext::recycler,
  // TPirelServers2::Deps::recycler).
  PoolRecycler& Recycler() { return *recycler_; }
  // The hooks the program may set before it makes connections.
  GanchosClient& Ganchos() { return ganchos_; }
  WorkerSettings& Settings() { return settings_; }
  // What every worker connection of the pools shares.
  ServerAppDeps DepsConexoes();
  // The usage records of the cache, for the process report's merge.
  ConsultaUsoCliente UsoCliente();

  // Stops the telemetry's exporter after sending what is queued and waits for
  // the recycle events still being posted. Idempotent.
  void Parar();

 private:
  broker::core::Statistics& estatisticas_;
  PackageWorkerSettings settings_;
  GanchosClient ganchos_;
  platform::os::ProcessSpawnerPtr spawner_;
  std::unique_ptr<broker::core::FileBackedCache> arquivos_;
  std::unique_ptr<broker::core::CacheServiceFactory> servicos_cache_;
  std::unique_ptr<broker::core::CookieSessions> sessoes_;
  std::unique_ptr<broker::core::TPirelCache> cache_;
  std::unique_ptr<broker::core::TPirelSessionToken> tokens_;
  std::unique_ptr<broker::core::TPirelWorkerRegistry> registro_;
  std::unique_ptr<broker::core::TnTelemetria> telemetria_;
  std::unique_ptr<RecyclePolicy> recycle_;
  std::unique_ptr<PolicyRecycler> recycler_;
  bool parado_ = false;
};

}  // namespace broker::pools
