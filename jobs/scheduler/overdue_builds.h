// Not-processed builds for overdue configurations: at activation, right after
// the crash recovery, every run that fell due while the job server was down is
// recorded as a build in the not-processed status (8), one per configuration
// object, and the configuration's next run moves past now.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/clock.h"
#include "platform/packages/connection.h"

namespace jobs::scheduler {

// One object per activation, used once. One thread at a time, on a connection
// no other thread uses while it runs; holds no transaction open between calls.
class TnBuildVemoInativoJobs {
 public:
  TnBuildVemoInativoJobs(platform::packages::TnSQLConnection& connection, platform::os::Clock& clock)
      : connection_(connection), clock_(clock) {}

  // Overdue: next run strictly before now, schedule not on request only
  // (SOBDEMANDA null or not yes), configuration not inactive. Each overdue
  // configuration object gets one build of status 8 whose run was due at the
  // configuration's next run, in a transaction of its own. A configuration
  // for which a build cannot be written is logged and, after all rows, set
  // inactive (0) with one statement for all of them. Only a failure to load
  // the overdue configurations reaches the caller: std::runtime_error
  // "Erro ao Carregar os Dados da Configuração!\r\n<message>"; nothing is
  // written then.
  void IncluirBuildsVemoInativo();

 private:
  struct Linha {
    int64_t codigo_job = 0;
    int64_t codigo_job_cfg = 0;
    int64_t codigo_job_objeto = 0;
    std::string codigo_job_agenda;
    platform::packages::DataHora data_hora_prox_exec{};
  };
  using Falhas = std::vector<std::pair<int64_t, int64_t>>;  // (CODIGOJOB, CODIGOJOBCFG)

  std::vector<Linha> CarregarConfiguracoesVencidas();
  void IncluirBuildInativo(const Linha& linha, const std::string& hoje);
  void DesativarForcadamente(const Falhas& falhas);

  platform::packages::TnSQLConnection& connection_;
  platform::os::Clock& clock_;
};

}  // namespace jobs::scheduler
