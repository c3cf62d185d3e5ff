// Build inclusion: the build rows the job scheduler writes itself, from a JSON
// parameter text through the job package's build writer, on the caller's
// connection and inside the caller's transaction.
#pragma once

#include <cstdint>
#include <string_view>

#include "jobs/scheduler/job_model.h"
#include "platform/db/connection.h"
#include "platform/os/clock.h"

namespace jobs::scheduler {

class TnInclusaoBuildJobs {
 public:
  // New builds are stamped with the time of `clock`.
  TnInclusaoBuildJobs(platform::db::TnSQLConnection& connection, platform::os::Clock& clock)
      : connection_(connection), clock_(clock) {}

  // One build awaiting an executor; answers its code.
  int64_t AdicionarBuildAguardandoExecutor(std::string_view params);
  // The same for a routine about to be queued: the code goes into its
  // CodigoBuild and, as "pCodigoBuild", into its parameters, so the job
  // processor finishes this very build. The parameters must be a JSON object.
  int64_t AdicionarBuildAguardandoExecutor(TnRotinaJobs& rotina);
  // One not-processed build (status 3) whose run was due at
  // `primeira_prox_execucao`; answers its code.
  int64_t AdicionarBuildNaoProcessado(std::string_view params,
                                      platform::db::DataHora primeira_prox_execucao);

 private:
  platform::db::TnSQLConnection& connection_;
  platform::os::Clock& clock_;
};

}  // namespace jobs::scheduler
