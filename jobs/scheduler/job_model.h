// The job scheduler's units of work: a queue entry (TnAgendamentoJobs) is one
// due job configuration with one routine (TnRotinaJobs) per object it runs.
// Entries are shared: the queue owns them, the executor thread that took one
// and the activity listing hold references while they read it.
#pragma once

#include <compare>
#include <exception>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/check.h"
#include "platform/os/clock.h"
#include "platform/os/mutex.h"
#include "platform/db/connection.h"
#include "platform/rest/logging.h"

namespace jobs::scheduler {

using platform::db::DataHora;

struct TnRotinaJobs {
  std::string Parametros;     // the routine's parameter JSON (an object text)
  bool DescartaVemo = false;  // end the executor process after the run
  // The build written for this routine (also in Parametros as "pCodigoBuild",
  // so the job processor finishes this one); 0 when none was written.
  int64_t CodigoBuild = 0;
};

// A job configuration: the queue holds one entry per configuration.
struct ChaveConfiguracao {
  int32_t CodigoJob = 0;
  int64_t CodigoJobCFG = 0;
  auto operator<=>(const ChaveConfiguracao&) const = default;
};

// A queue entry. The fields its creator sets are written before it is queued
// and only read after; what the queue marks on it (Marks) changes only under
// the queue's lock.
struct TnAgendamentoJobs {
  TnAgendamentoJobs(int32_t codigo_job, int64_t codigo_job_cfg)
      : CodigoJob(codigo_job), CodigoJobCFG(codigo_job_cfg) {}

  // Job 1 with object 1: the queue lets one of them run per company at a time.
  bool Especial() const { return CodigoJob == 1 && CodigoJobObjeto == 1; }

  std::vector<TnRotinaJobs> ObjectListRotina;  // in the order they run
  int32_t CodigoJob;
  int64_t CodigoJobCFG;                        // -1 with CodigoJob -1: not from a configuration
  bool ExecutorProcessoGenerico = false;
  int32_t CodigoEmpresa = 0;
  int32_t CodigoEstab = 0;
  int32_t CodigoJobObjeto = 0;
  bool ExecutarImediato = false;

  // What the queue that holds the entry knows of it.
  struct QueueMarks {
    bool Processando = false;
    DataHora DataHoraPromocao{};  // when an executor thread took it; 0 until then
    // The same instant on the monotonic clock: elapsed times are measured on
    // it, so a change of the wall clock (summer time) does not move them.
    platform::os::Clock::MonoTime PromocaoMonotonica{};
    // The configuration the entry runs (ConfiguracaoDoAgendamento); set by
    // the queue as it adds the entry.
    std::optional<ChaveConfiguracao> Configuracao;
  };

  // The marks, reached only with the queue's lock, which the caller passes in
  // and holds: the analysis checks that it is held; debug builds check that
  // too, and that it is always the same queue's.
  QueueMarks& Marks(platform::Mutex& queue_lock) REQUIRES(queue_lock) {
    CheckQueueLock(queue_lock);
    return marks_;
  }
  const QueueMarks& Marks(platform::Mutex& queue_lock) const REQUIRES(queue_lock) {
    CheckQueueLock(queue_lock);
    return marks_;
  }

 private:
  void CheckQueueLock(platform::Mutex& queue_lock) const REQUIRES(queue_lock) {
    queue_lock.AssertHeld();
    if (queue_lock_ == nullptr) queue_lock_ = &queue_lock;
    DCHECK(queue_lock_ == &queue_lock);
  }

  // The first queue lock that reached the marks; set under that lock.
  mutable const platform::Mutex* queue_lock_ = nullptr;
  QueueMarks marks_;
};

using AgendamentoPtr = std::shared_ptr<TnAgendamentoJobs>;

// The configuration an entry runs: its own codes, or, for a run-now entry
// coded -1/-1, the codes "pCodigoJob" and "pCodigoJobCfg" of its first
// routine's parameters. None when no configuration is named (the
// generic-process entry, a run-now of a bare action).
std::optional<ChaveConfiguracao> ConfiguracaoDoAgendamento(const TnAgendamentoJobs& agendamento);

// The log family has no enter, leave or service-call level. They go to levels
// outside the default set, so they show only with the `log` switch: the method
// entry and exit traces to the custom levels 1 and 2 (as the services' local
// log), the service-call line to debug. Info, trace and error are the family's own.
inline constexpr platform::log::Level kNivelEnter = platform::log::kCustom1;
inline constexpr platform::log::Level kNivelLeave = platform::log::kCustom2;
inline constexpr platform::log::Level kNivelServiceCall = platform::log::kDebug;

// The scheduler's log line: to the job log (GerarLogJobs) and, unchanged, to
// the program's log at `level`. Safe for concurrent use.
void GerarLog(std::string_view texto, platform::log::Level level, platform::os::Clock& clock);

// The text of a failure caught as `falha`.
std::string MensagemDe(std::exception_ptr falha);

// Rolls back transaction `numero` of `connection` after a failure; a failure of
// the rollback itself only repeats the one being reported, so it is dropped.
void RollBackSemFalha(int numero, platform::db::TnSQLConnection& connection);

// The local wall-clock time on `clock`, as the job tables keep it.
DataHora Agora(platform::os::Clock& clock);

// Whole minutes between two times, fractions dropped (never negative).
int64_t MinutosEntre(DataHora a, DataHora b);

}  // namespace jobs::scheduler
