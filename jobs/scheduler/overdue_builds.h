// Not-processed builds for overdue configurations: at activation, right after
// the crash recovery, every run that fell due while the job server was down is
// recorded as a build in the not-processed status (8), one per due time and
// configuration object, and the configuration's next run moves to its first
// due time from then on, where the scanner's first window starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/clock.h"
#include "platform/db/connection.h"
#include "jobs/model/job_package.h"

namespace jobs::scheduler {

// The most due times recorded per configuration object at one activation: a
// week of runs every minute. Past it the older due times are recorded and the
// rest are logged as not recorded, so an activation after a long outage still
// ends in seconds.
inline constexpr size_t kMaximoVencimentosRegistrados = 7 * 24 * 60;

// One object per activation, used once. One thread at a time, on a connection
// no other thread uses while it runs; holds no transaction open between calls.
class TnBuildVemoInativoJobs {
 public:
  TnBuildVemoInativoJobs(platform::db::TnSQLConnection& connection, platform::os::Clock& clock)
      : connection_(connection), clock_(clock) {}

  // Overdue: next run strictly before now (T, read once), schedule not on
  // request only (SOBDEMANDA null or not yes), configuration not inactive.
  // Each overdue configuration object gets one build of status 8 per due time
  // of its schedule from the next run up to T (at most
  // kMaximoVencimentosRegistrados), and the configuration's next run becomes
  // its first due time at or after T; one transaction per object. A
  // configuration for which a build cannot be written is logged and, after all
  // rows, set inactive (0) with one statement for all of them. Answers T:
  // every due time before it is recorded, so the scanner's first window starts
  // there. Only a failure to load the overdue configurations reaches the
  // caller: std::runtime_error "Erro ao Carregar os Dados da
  // Configuração!\r\n<message>"; nothing is written then.
  platform::db::DataHora IncluirBuildsVemoInativo();

 private:
  struct Linha {
    int64_t codigo_job = 0;
    int64_t codigo_job_cfg = 0;
    int64_t codigo_job_objeto = 0;
    std::string codigo_job_agenda;
  };
  using Falhas = std::vector<std::pair<int64_t, int64_t>>;  // (CODIGOJOB, CODIGOJOBCFG)
  using Vencimentos = std::map<std::pair<int64_t, int64_t>, jobs::model::VencimentosConfiguracao>;
  struct Carga {
    platform::db::DataHora agora{};
    std::vector<Linha> linhas;
    Vencimentos vencimentos;  // by configuration, read with the rows
  };

  Carga CarregarConfiguracoesVencidas();
  void IncluirBuildInativo(const Linha& linha, const jobs::model::VencimentosConfiguracao& vencimentos,
                           const std::string& hoje);
  void DesativarForcadamente(const Falhas& falhas);

  platform::db::TnSQLConnection& connection_;
  platform::os::Clock& clock_;
};

}  // namespace jobs::scheduler
