// The company-fair job queue between the producers of work (the schedule
// scanner appends, the job service puts run-now entries at the head) and the
// executor threads, which take one entry at a time:
// - while the generic-process entry is processing nothing is handed out;
// - of the special entries (job 1, object 1) one per company runs at a time,
//   unless the one that holds the company was taken more than two whole
//   minutes ago ("Furo por tempo");
// - one configuration is queued once: a producer reserves it before it writes
//   the builds and adds the entry with the reservation, so a check and an add
//   of two producers cannot interleave;
// - once closed (a stop) nothing more is added.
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

class TnFilaAgendamentoJobs;

// A configuration held for one producer between its check and its add (see
// TnFilaAgendamentoJobs::Reservar). Released when destroyed unless the add
// took it. Move-only; one thread at a time.
class ReservaFila {
 public:
  enum class Estado { kReservada, kJaNaFila, kFechada };

  ReservaFila(ReservaFila&& outra) noexcept;
  ReservaFila& operator=(ReservaFila&&) = delete;
  ~ReservaFila();

  Estado estado() const { return estado_; }
  bool Reservada() const { return estado_ == Estado::kReservada && fila_ != nullptr; }

 private:
  friend class TnFilaAgendamentoJobs;
  ReservaFila(TnFilaAgendamentoJobs* fila, ChaveConfiguracao chave, Estado estado)
      : fila_(fila), chave_(chave), estado_(estado) {}

  TnFilaAgendamentoJobs* fila_;  // set while the reservation is held
  ChaveConfiguracao chave_;
  Estado estado_;
};

// Safe for concurrent use. Its lock is the innermost of the job scheduler.
class TnFilaAgendamentoJobs {
 public:
  explicit TnFilaAgendamentoJobs(platform::os::Clock& clock);
  ~TnFilaAgendamentoJobs();
  TnFilaAgendamentoJobs(const TnFilaAgendamentoJobs&) = delete;
  TnFilaAgendamentoJobs& operator=(const TnFilaAgendamentoJobs&) = delete;

  // At the head or at the tail; an entry already in the queue is not added
  // twice. False (nothing added) once the queue is closed.
  bool Adicionar(AgendamentoPtr agendamento, bool primeiro_da_fila);
  // The same for the configuration held by `reserva`, which the add takes
  // (also when it refuses). The entry must run that configuration.
  bool Adicionar(AgendamentoPtr agendamento, bool primeiro_da_fila, ReservaFila&& reserva);
  // Holds configuration (job, cfg) for the caller unless an entry of it,
  // waiting or processing, is queued or reserved (kJaNaFila, with the
  // "Ignorado" log line) or the queue is closed (kFechada).
  ReservaFila Reservar(int32_t codigo_job, int64_t codigo_job_cfg);
  // Any entry, waiting or processing, or a reservation of this configuration
  // (a run-now entry counts for the configuration its parameters name).
  bool AgendamentoJaAdicionado(int32_t codigo_job, int64_t codigo_job_cfg);
  // Refuses every later add and reservation, then waits until the
  // reservations taken before were added or dropped, so that every build
  // written for the queue exists once it returns. Not from a holder of a
  // reservation.
  void Fechar();
  bool Fechada() const;
  // The next entry by the rules above, promoted (Processando, DataHoraPromocao);
  // nullptr when none may be handed out. It stays in the queue until removed.
  AgendamentoPtr GetAgendamentoExecutor(uint32_t thread_id);
  void RemoverAgendamento(const AgendamentoPtr& agendamento);
  // Removes every waiting entry; processing ones stay.
  void LimparDisponiveisExecucao();

  // The entry's listing fields, read under the lock.
  CopiaAgendamento Copiar(const TnAgendamentoJobs& agendamento) const;
  // A copy of the entry's queue marks, read under the lock.
  TnAgendamentoJobs::QueueMarks MarksForTest(const TnAgendamentoJobs& agendamento) const;
  // The entries, head first (for tests and listings).
  std::vector<AgendamentoPtr> Entradas() const;

  // The queue's lock, for the lock orders of callers that hold their own lock
  // while they call in (ACQUIRED_BEFORE); it cannot be taken through this.
  const platform::Mutex& Lock() const RETURN_CAPABILITY(mu_) { return mu_; }

 private:
  friend class ReservaFila;

  // The hand-out's choice; nullptr when nothing may be handed out.
  AgendamentoPtr EscolherLocked(bool log_jobs) REQUIRES(mu_);
  bool NaFilaLocked(const ChaveConfiguracao& chave) const REQUIRES(mu_);
  void LogAdicionar(const TnAgendamentoJobs& agendamento, bool primeiro_da_fila);
  void LogJaNaFila(const ChaveConfiguracao& chave);
  bool InserirLocked(AgendamentoPtr agendamento, bool primeiro_da_fila) REQUIRES(mu_);
  void Liberar(const ChaveConfiguracao& chave);

  platform::os::Clock& clock_;
  mutable platform::Mutex mu_;
  std::vector<AgendamentoPtr> lista_ GUARDED_BY(mu_);
  std::vector<ChaveConfiguracao> reservadas_ GUARDED_BY(mu_);
  bool fechada_ GUARDED_BY(mu_) = false;
  platform::CondVar reservas_cv_;  // a reservation ended
};

}  // namespace jobs::scheduler
