/*
 * Gathers the sources a process report draws on, adds what the caller supplies, and hands them
 * with the job worker family to the shared report builder.
 */
#include "jobs/server/job_process_report.h"

#include <string>

#include "broker/core/broker_cache.h"
#include "broker/pools/process_report.h"

namespace jobs::server {

namespace pools = broker::pools;

platform::json::Object ListarProcessosJobs(const platform::os::Switches& switches,
                                           platform::os::ProcessTable& processes, const JobReportOptions& options) {
  pools::FontesRelatorio fontes = pools::FontesRelatorioDoProcesso(switches, processes);
  fontes.controller_marker = std::string(kMarcaControladorJobs);
  fontes.slave_statistics = options.slave_statistics;
  if (broker::core::TPirelCache* cache = options.cache) {
    // The lambda copies only the pointer, so the cache must stay alive until the report below is
    // built.
    fontes.uso_cliente = [cache](const std::string& nome) { return cache->GetClientInfo(nome); };
  }
  static constexpr pools::TnTipoApp kFamiliaJobs[] = {pools::TnTipoApp::taWorkerJobs};
  return pools::ListarProcessosEscravos(kFamiliaJobs, fontes);
}

}  // namespace jobs::server
