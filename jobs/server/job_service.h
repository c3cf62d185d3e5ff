// The job REST service `TZoltDMJobs`: the two calls that run on an executor,
// `Executar` (a routine) and `ProcessoExecutar` (a process), forwarded raw to
// the executor's ZoltDMJobsExecutar and ZoltDMJobsProcessoExecutar with the
// retry and kill rules of forwarding.h, and answered with its status and body.
//
//   AdicionarServicosJobs(container.Servidor("TZoltDMJobs"), estatisticas, clock);
#pragma once

#include <memory>

#include "jobs/server/forwarding.h"

namespace platform::os {
class Clock;
}

namespace jobs::server {

class TZoltDMBase;
class ZoltEstatisticas;

// The forwarding's dependencies for `servidor`: executors through its hooks
// (onSecureClient, onPararClient, onDerrubarClient), read at each call, so the
// container may set them as it starts. A call while the hooks are unset
// answers 500. The references must outlive the server.
DependenciasForwarding DependenciasDoServidor(TZoltDMBase& servidor, broker::core::TnEstatisticas& estatisticas,
                                              TnErrosRequest& erros, platform::os::Clock& clock);

// Adds `Executar` and `ProcessoExecutar` to `jobs`, forwarding under the names
// "TZoltDMJobs.Executar" and "TZoltDMJobs.ProcessoExecutar" with `deps`.
// Before the listener serves.
void AdicionarServicosJobs(TZoltDMBase& jobs, std::shared_ptr<const DependenciasForwarding> deps);
// The same with the server's hooks, the process's error ring and `estatisticas`.
// `estatisticas` and `clock` must outlive the server.
void AdicionarServicosJobs(TZoltDMBase& jobs, ZoltEstatisticas& estatisticas, platform::os::Clock& clock);

}  // namespace jobs::server
