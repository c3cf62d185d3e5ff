/*
 * Small helpers for the scheduler: logging, local time, failure text, quiet rollback, and the
 * configuration an entry runs. The queue stores that configuration on entries added without a
 * reservation, and its duplicate check compares against it.
 */
#include "jobs/scheduler/job_model.h"

#include <time.h>

#include <chrono>
#include <cstdint>

#include "product/date_time.h"
#include "product/package_logs.h"
#include "platform/rest/json.h"

namespace jobs::scheduler {

void GerarLog(std::string_view texto, platform::log::Level level, platform::os::Clock& clock) {
  product::GerarLogJobs(texto, false, clock);
  // The texts name their class themselves: no instance in front.
  platform::log::Write(level, {}, texto);
}

DataHora Agora(platform::os::Clock& clock) {
  return platform::db::ParaDataHoraLocal(product::Now(clock));
}

int64_t MinutosEntre(DataHora a, DataHora b) {
  // Subtracting the earlier time keeps the result non-negative in either argument order: 10:00:00
  // and 10:02:59 give 2.
  const auto diferenca = a > b ? a - b : b - a;
  return std::chrono::duration_cast<std::chrono::minutes>(diferenca).count();
}

std::optional<ChaveConfiguracao> ConfiguracaoDoAgendamento(const TnAgendamentoJobs& agendamento) {
  auto chave = [](int64_t job, int64_t cfg) -> std::optional<ChaveConfiguracao> {
    // Rejects the -1 defaults used below for absent codes, and checks the upper bound before the
    // cast narrows job to 32 bits; zero passes.
    if (job < 0 || cfg < 0 || job > INT32_MAX) return std::nullopt;
    return ChaveConfiguracao{static_cast<int32_t>(job), cfg};
  };
  // One code other than -1 is enough to settle on the entry's own pair: 5/-1 gives none, without
  // trying the parameters.
  if (agendamento.CodigoJob != -1 || agendamento.CodigoJobCFG != -1) {
    return chave(agendamento.CodigoJob, agendamento.CodigoJobCFG);
  }
  if (agendamento.ObjectListRotina.empty()) return std::nullopt;
  const platform::json::Value p = platform::json::ParseOrNull(agendamento.ObjectListRotina.front().Parametros);
  if (!p.is_object()) return std::nullopt;
  return chave(platform::json::GetInt(p, "pCodigoJob", -1), platform::json::GetInt(p, "pCodigoJobCfg", -1));
}

std::string MensagemDe(std::exception_ptr falha) {
  try {
    // Rethrowing recovers the exception's type; falha must not be null.
    std::rethrow_exception(falha);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "erro desconhecido";
  }
}

void RollBackSemFalha(int numero, platform::db::TnSQLConnection& connection) {
  try {
    connection.RollBack(numero);
  } catch (const std::exception&) {
  }
}

}  // namespace jobs::scheduler
