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
  using namespace std::chrono;
  const auto agora = platform::packages::Now(clock);
  const auto segundos = floor<seconds>(agora);
  const time_t tt = system_clock::to_time_t(segundos);
  struct tm partes {};
  localtime_r(&tt, &partes);
  // The zone's offset at that instant (daylight saving included) turns the
  // instant into the local wall time the job tables keep.
  const auto local = floor<milliseconds>(agora).time_since_epoch() + seconds(partes.tm_gmtoff);
  return DataHora(duration_cast<milliseconds>(local));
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
