// What the job server makes of its server pool at start (`ZoltServers`' and
// `ZoltSlaves_U`'s unit state): the pool context with its shared free-port
// list, the idle minutes read once and its stop flag, then the slave
// registry; ended in the reverse order. No request path reaches the pool;
// the process report reads the registry's statistics.
//
//   ZoltPoolRuntime::Deps d;
//   d.lancador = LancadorPadrao(launcher, settings, &stats);
//   d.ajustes = AjustesPool(ZoltConfig());  d.parada = stop.get_token();
//   ZoltPoolRuntime pool(clock, std::move(d));
//   JobReportOptions report = pool.OpcoesRelatorio(&cache);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "jobs/server/job_process_report.h"
#include "jobs/server/zolt_servers.h"
#include "jobs/server/zolt_slaves.h"

namespace jobs::server {

// Thread rule: made and ended by the program's main thread; the context and
// the registry it hands out are safe for concurrent use.
class ZoltPoolRuntime {
 public:
  struct Deps {
    LancadorExecutor lancador;
    ZoltPoolSettings ajustes;
    // Where handed-out clients' use is recorded; none: not recorded.
    broker::core::TPirelCache* cache = nullptr;
    // The balancer's values at each choice; none: the defaults.
    std::function<AjustesBalanceador()> ajustes_balanceador;
    // The pool's stop flag: once requested, GetClient answers no client (the
    // request cache's waits take the same token).
    std::stop_token parada;
  };

  // `clock` and what `deps` points to must outlive the runtime.
  ZoltPoolRuntime(platform::os::Clock& clock, Deps deps);
  ~ZoltPoolRuntime();
  ZoltPoolRuntime(const ZoltPoolRuntime&) = delete;
  ZoltPoolRuntime& operator=(const ZoltPoolRuntime&) = delete;

  ZoltPoolContext& Contexto() { return *ctx_; }
  TZoltSlaves& Escravos() { return *slaves_; }
  // The job family's report as this program makes it: the clients' use from
  // `cache` (none: not enriched) and the registry's statistics.
  JobReportOptions OpcoesRelatorio(broker::core::TPirelCache* cache);

 private:
  std::unique_ptr<ZoltPoolContext> ctx_;
  std::unique_ptr<TZoltSlaves> slaves_;
  // Raises the context's flag when the stop is requested.
  std::optional<std::stop_callback<std::function<void()>>> ao_parar_;
};

}  // namespace jobs::server
