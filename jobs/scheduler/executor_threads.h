// The executor threads: each takes the next entry from the job queue, posts
// its routines one after the other to the job server's own job service on
// 127.0.0.1 (which hands them to an executor process) and removes the entry.
// TnObjectListThreadExecutoraJobs holds the threads, resizes the set when the
// configuration changes and stops them at a stop.
//
// Lock order (annotated on the locks): the thread list's lock, then a thread's
// state lock, then the queue's lock (a listing copies an entry through the
// queue's Copiar).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "jobs/scheduler/job_model.h"
#include "jobs/scheduler/job_queue.h"
#include "jobs/scheduler/job_service_post.h"
#include "jobs/scheduler/loop_thread.h"
#include "platform/os/clock.h"
#include "platform/os/mutex.h"
#include "platform/http/http_client.h"
#include "jobs/model/job_package.h"

namespace jobs::scheduler {

// The action that runs the generic processes inside the executor.
inline constexpr std::string_view kAcaoProcessosGenericos = jobs::model::kProcessoGenericosJobs;
// The routine that releases the executors' paused services after the generic processes.
inline constexpr std::string_view kParametrosLiberarServicoPausado = R"({"pInicializacaoServicoPausado": "False"})";
// A routine runs for as long as its post: up to this.
inline constexpr std::chrono::minutes kTimeoutPostRotina{720};
inline constexpr std::chrono::milliseconds kPausaCiclo{500};
inline constexpr std::chrono::milliseconds kPausaAposErro{5000};

// Ends the builds of an entry whose run could not finish, with `status` and
// each one's message, and puts their configurations back on their schedule
// (jobs::model::EncerrarBuildsPendentes on a connection of its own).
// Called from the executor threads; throws what fails.
using EncerrarBuilds = std::function<void(const std::vector<jobs::model::BuildPendente>& builds,
                                          jobs::model::TnStatusBuildJob status)>;

// The messages of the builds an entry leaves pending.
inline constexpr std::string_view kMensagemRotinaFalhou = "Execução do Job não concluída: ";
inline constexpr std::string_view kMensagemRotinaNaoExecutada =
    "Execução do Job não concluída: uma rotina anterior do agendamento falhou.";
inline constexpr std::string_view kMensagemParada = "Execução do Job cancelada: o servidor de jobs foi parado.";
// The package's client for "application/json" with the routines' 720-minute timeout.
platform::http::HttpClientPtr NovoHttpClientJobs();

// The "ACTIONNAME" member of a routine's parameter JSON; empty when there is
// none or the text is not a JSON object.
std::string NomeAcaoRotina(std::string_view parametros);

// The job-service URL of one routine:
//   http://127.0.0.1:<porta>/TZoltDMJobs/Executar|ProcessoExecutar
//     ?_ADerrubarClient=sim|nao&_AActionName=<action>[&_tokenapi=<token>][&_ACriarNovoClient=nao]
// `processo_generico` (the generic-process entry or the paused-service release)
// selects ProcessoExecutar and the generic action; otherwise the routine's
// "ACTIONNAME". The token is trimmed and left out when blank; NF-e import
// routines ask for no new executor. Query values are percent-encoded.
std::string MontarUrlRotina(int64_t porta, const TnRotinaJobs& rotina, bool processo_generico,
                            std::string_view token_api);

// One executor thread. Created and started by the list; the destructor asks it
// to stop and waits: a thread that is posting finishes its whole entry first.
// When a post fails, the builds of the entry that are still pending (the
// failing routine's and the later ones') are ended before the entry leaves
// the queue: failed with the failure's text, or, once the thread was asked to
// stop, cancelled with the stop text; so the configuration runs again at its
// next due time. Public methods are safe for concurrent use.
class TnThreadExecutoraJobs {
 public:
  // Starts the thread; returns once it runs (its ThreadID is known).
  // `encerrar` empty: pending builds are left to the next activation's recovery.
  TnThreadExecutoraJobs(TnFilaAgendamentoJobs& fila, const jobs::model::TnConfiguracoesAtualizarRec& config,
                        platform::os::Clock& clock, HttpClientFactory fabrica, EncerrarBuilds encerrar = {});
  ~TnThreadExecutoraJobs();
  TnThreadExecutoraJobs(const TnThreadExecutoraJobs&) = delete;
  TnThreadExecutoraJobs& operator=(const TnThreadExecutoraJobs&) = delete;

  // Asks the thread to stop; does not wait.
  void Suspender();
  // Waits until the thread has ended.
  void Aguardar();
  // The thread's loop has ended (it was asked to stop and finished its entry).
  bool Terminada() const;

  // The operating system's id of the thread.
  uint32_t ThreadID() const { return thread_.ThreadID(); }
  // The entry being processed; nullptr while idle. The entry stays valid for
  // the holder; read what changes after queuing through the queue's Copiar.
  AgendamentoPtr AgendamentoAtual() const;
  // When the thread last finished a cycle without failure; 0 until then.
  DataHora DataUltimaExec() const;

  // The thread's state lock, for the list's lock order (ACQUIRED_BEFORE); it
  // cannot be taken through this.
  const platform::Mutex& StateLock() const RETURN_CAPABILITY(mu_) { return mu_; }

 private:
  void Execute(std::stop_token stop);
  void BuscarAgendamento();
  // `atual`: the index of the routine being posted.
  void ProcessarRotinas(const TnAgendamentoJobs& agendamento, size_t& atual);
  void EncerrarPendentes(const TnAgendamentoJobs& agendamento, size_t falhou, const std::string& erro,
                         bool parada);
  void ProcessarRotina(const TnRotinaJobs& rotina, bool liberar);
  void LiberarServicoPausado();
  void Log(std::string_view texto, platform::log::Level level = platform::log::kInfo);

  TnFilaAgendamentoJobs& fila_;
  const jobs::model::TnConfiguracoesAtualizarRec config_;
  platform::os::Clock& clock_;
  HttpClientFactory fabrica_;
  EncerrarBuilds encerrar_;

  mutable platform::Mutex mu_ ACQUIRED_BEFORE(fila_.Lock());
  AgendamentoPtr atual_ GUARDED_BY(mu_);
  DataHora data_ultima_exec_ GUARDED_BY(mu_){};

  bool processo_generico_ = false;  // thread only
  std::stop_token stop_;            // thread only: its own stop token
  LoopThread thread_;               // last: it starts after every member above exists
};

// What the job service's activity listing shows of one thread.
struct ExecutorThreadInfo {
  int Thread = 0;  // position in the list, from 1
  DataHora DataUltimaExec{};
  std::optional<CopiaAgendamento> Agendamento;  // absent while the thread is idle
};

// The executor threads of job processing. Safe for concurrent use; destroyed
// before the queue it was given.
class TnObjectListThreadExecutoraJobs {
 public:
  // Creates and starts the record's executor thread count of threads (none
  // when it is 0 or less). `fabrica` empty: NovoHttpClientJobs; `encerrar`:
  // see TnThreadExecutoraJobs.
  TnObjectListThreadExecutoraJobs(const jobs::model::TnConfiguracoesAtualizarRec& config,
                                  TnFilaAgendamentoJobs& fila, platform::os::Clock& clock,
                                  HttpClientFactory fabrica = {}, EncerrarBuilds encerrar = {});
  // Asks every thread to stop, then waits for each.
  ~TnObjectListThreadExecutoraJobs();
  TnObjectListThreadExecutoraJobs(const TnObjectListThreadExecutoraJobs&) = delete;
  TnObjectListThreadExecutoraJobs& operator=(const TnObjectListThreadExecutoraJobs&) = delete;

  // Brings the number of threads to `quantidade`: new ones get the record
  // given at construction; the oldest go first and the call waits until they
  // ended (each finishes its entry). Listings see the new set at once.
  void AtualizarQuantidadeExecutores(int quantidade);
  // Asks every thread to stop; does not wait.
  void SuspenderTodas();
  // After SuspenderTodas: waits until every thread has ended, at most
  // `limite` on the clock (polled, so a listing is never held up); answers
  // whether all ended. Not concurrent with a change of the set.
  bool AguardarTodas(std::chrono::milliseconds limite);

  int Count() const;
  // The threads' ids, oldest first.
  std::vector<uint32_t> ThreadIDs() const;
  // One element per thread, in list order; never overlaps a change of the set.
  std::vector<ExecutorThreadInfo> Listar() const;

 private:
  std::unique_ptr<TnThreadExecutoraJobs> NovaThread();

  const jobs::model::TnConfiguracoesAtualizarRec config_;
  TnFilaAgendamentoJobs& fila_;
  platform::os::Clock& clock_;
  HttpClientFactory fabrica_;
  EncerrarBuilds encerrar_;

  mutable platform::Mutex mu_
      ACQUIRED_BEFORE(std::declval<const TnThreadExecutoraJobs&>().StateLock(), fila_.Lock());
  std::vector<std::unique_ptr<TnThreadExecutoraJobs>> threads_ GUARDED_BY(mu_);
};

}  // namespace jobs::scheduler
