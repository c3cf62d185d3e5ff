#include "jobs/scheduler/job_model.h"

#include <time.h>

#include <chrono>

#include "platform/packages/package_logs.h"
#include "platform/packages/util.h"

namespace jobs::scheduler {

void GerarLog(std::string_view texto, platform::log::Level level, platform::os::Clock& clock) {
  platform::packages::GerarLogJobs(texto, false, clock);
  // The texts name their class themselves: no instance in front.
  platform::log::Write(level, {}, texto);
}

DataHora Agora(platform::os::Clock& clock) {
  return platform::packages::ParaDataHoraLocal(platform::packages::Now(clock));
}

int64_t MinutosEntre(DataHora a, DataHora b) {
  const auto diferenca = a > b ? a - b : b - a;
  return std::chrono::duration_cast<std::chrono::minutes>(diferenca).count();
}

void RollBackSemFalha(int numero, platform::packages::TnSQLConnection& connection) {
  try {
    connection.RollBack(numero);
  } catch (const std::exception&) {
  }
}

}  // namespace jobs::scheduler
