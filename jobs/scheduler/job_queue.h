// The company-fair job queue between the producers of work (the schedule
// scanner appends, the job service puts run-now entries at the head) and the
// executor threads, which take one entry at a time:
// - while the generic-process entry is processing nothing is handed out;
// - of the special entries (job 1, object 1) one per company runs at a time,
//   unless the one that holds the company was taken more than two whole
//   minutes ago ("Furo por tempo").
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "jobs/scheduler/job_model.h"
#include "platform/os/clock.h"
#include "platform/os/mutex.h"

namespace jobs::scheduler {

// What the activity listing shows of an entry, copied under the queue's lock.
struct CopiaAgendamento {
  int32_t CodigoJob = 0;
  int64_t CodigoJobCFG = 0;
  bool Processando = false;
  std::vector<std::string> ParamRotinas;
};

// Safe for concurrent use. Its lock is the innermost of the job scheduler.
class TnFilaAgendamentoJobs {
 public:
  explicit TnFilaAgendamentoJobs(platform::os::Clock& clock);
  ~TnFilaAgendamentoJobs();
  TnFilaAgendamentoJobs(const TnFilaAgendamentoJobs&) = delete;
  TnFilaAgendamentoJobs& operator=(const TnFilaAgendamentoJobs&) = delete;

  // At the head or at the tail; an entry already in the queue is not added twice.
  void Adicionar(AgendamentoPtr agendamento, bool primeiro_da_fila);
  // Any entry, waiting or processing, with these codes.
  bool AgendamentoJaAdicionado(int32_t codigo_job, int64_t codigo_job_cfg);
  // The next entry by the rules above, promoted (Processando, DataHoraPromocao);
  // nullptr when none may be handed out. It stays in the queue until removed.
  AgendamentoPtr GetAgendamentoExecutor(uint32_t thread_id);
  void RemoverAgendamento(const AgendamentoPtr& agendamento);
  // Removes every waiting entry; processing ones stay.
  void LimparDisponiveisExecucao();

  // The entry's listing fields, read under the lock.
  CopiaAgendamento Copiar(const TnAgendamentoJobs& agendamento) const;
  // The entries, head first (for tests and listings).
  std::vector<AgendamentoPtr> Entradas() const;

 private:
  // The hand-out's choice; nullptr when nothing may be handed out.
  AgendamentoPtr EscolherLocked(bool log_jobs) REQUIRES(mu_);

  platform::os::Clock& clock_;
  mutable platform::Mutex mu_;
  std::vector<AgendamentoPtr> lista_ GUARDED_BY(mu_);
};

}  // namespace jobs::scheduler
