// The automation resource executors: up to five threads that take the
// resources the resource scheduler queued and post each one to this job
// server's own job service (/TZoltDMJobs/ProcessoExecutar), which runs it on
// an executor process; a resource leaves the queue once its post succeeded.
// Which threads run is the thread plan: one for the transmission-event
// monitor or one for each of its three stages, one for OCR, one for every
// other type, each only while routines of its types are active. The plan is
// made at the start and again every 30 minutes; a new plan ends only the
// threads it no longer names and starts the ones it adds.
//
//   TnListaThreadZabriFenwo lista(fila, nova_conexao(), clock);
//   lista.Iniciar();
//   std::vector<std::string> info = lista.Info();   // the job service's listing
//   lista.Parar();
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "jobs/scheduler/job_service_post.h"
#include "jobs/scheduler/loop_thread.h"
#include "jobs/scheduler/resource_queue.h"
#include "platform/db/connection.h"
#include "platform/os/clock.h"
#include "platform/os/mutex.h"
#include "product/date_time.h"

namespace jobs::scheduler {

// The post of a resource may take this long for the long-running types
// (5, 13, 16 to 19, 25, 29 to 31), the default for every other.
inline constexpr std::chrono::minutes kTimeoutRecursoLongo{720};
inline constexpr std::chrono::minutes kTimeoutRecursoPadrao{60};
std::chrono::minutes TimeoutPorTipo(TnTipoRotinaFenwo tipo);

// The body of every resource post.
inline constexpr std::string_view kCorpoRecurso = R"({"pEhExecutorJobs": "True"})";

// http://127.0.0.1:<port>/TZoltDMJobs/ProcessoExecutar?_ADerrubarClient=nao
//   &_AActionName=<class>[&_tokenapi=<token>], values percent-encoded and the
// token left out when blank.
std::string MontarUrlRecurso(const TnRecursoZabriFenwo& recurso);

// `TnProcessaRecurso.Processar`: posts the resource (recorded in the run
// history as an automation routine) and answers the answer; a failure is
// logged with the address (token masked) and the seconds it took, and thrown.
std::string ProcessarRecurso(const TnRecursoZabriFenwo& recurso, const HttpClientFactory& fabrica,
                             platform::os::Clock& clock);

// The pauses of an executor: once at its start, before each post, after it
// and between cycles.
inline constexpr std::chrono::seconds kPausaInicialFenwo{60};
inline constexpr std::chrono::seconds kPausaAntesPostFenwo{10};
inline constexpr std::chrono::seconds kPausaAposPostFenwo{1};
inline constexpr std::chrono::seconds kPausaCicloFenwo{1};

// One resource executor. It starts in its constructor and, after its first
// pause, takes the first waiting resource of its types, posts it, and removes
// it (or, when the post failed, puts it back to waiting for a later cycle).
// Asked to stop it ends after the post in progress; a stop before the post
// begins puts the resource back instead. Public methods are safe for
// concurrent use.
class TnThreadExecutoraZabriFenwo {
 public:
  // `tipos` empty: all 33 types.
  TnThreadExecutoraZabriFenwo(TnFilaZabriFenwo& fila, std::vector<TnTipoRotinaFenwo> tipos, std::string nome,
                              platform::os::Clock& clock, HttpClientFactory fabrica);
  // Suspender, then Aguardar.
  ~TnThreadExecutoraZabriFenwo();
  TnThreadExecutoraZabriFenwo(const TnThreadExecutoraZabriFenwo&) = delete;
  TnThreadExecutoraZabriFenwo& operator=(const TnThreadExecutoraZabriFenwo&) = delete;

  void Suspender();
  void Aguardar();
  bool Terminada() const;

  const std::string& Nome() const { return nome_; }
  const std::set<TnTipoRotinaFenwo>& Tipos() const { return tipos_; }
  uint32_t ThreadID() const { return thread_.ThreadID(); }
  // "Thread <id> não executou recursos!" before its first resource, then
  // "Thread <id> último recurso executado <class> às <date and time>".
  std::string GetInfo() const;

  // The thread's state lock, for the list's lock order (ACQUIRED_BEFORE); it
  // cannot be taken through this.
  const platform::Mutex& StateLock() const RETURN_CAPABILITY(mu_) { return mu_; }

 private:
  void Execute(std::stop_token stop);
  RecursoPtr BuscaRecurso();
  // Answers whether the resource was posted (false: a stop came first).
  bool ProcessaRecurso(const TnRecursoZabriFenwo& recurso);
  bool Aguardar(std::chrono::seconds pausa);
  void Log(std::string_view texto, platform::log::Level level = platform::log::kInfo,
           const TnRecursoZabriFenwo* recurso = nullptr);

  TnFilaZabriFenwo& fila_;
  const std::set<TnTipoRotinaFenwo> tipos_;
  const std::string nome_;
  platform::os::Clock& clock_;
  const HttpClientFactory fabrica_;

  mutable platform::Mutex mu_;
  std::string classe_ GUARDED_BY(mu_);
  std::optional<product::DateTime> data_ultima_exec_ GUARDED_BY(mu_);

  std::stop_token stop_;  // thread only
  LoopThread thread_;     // last: it starts after every member above exists
};

// One planned thread: its name and its types.
struct TnContextoThread {
  std::string Nome;
  std::vector<TnTipoRotinaFenwo> Tipos;
  bool operator==(const TnContextoThread&) const = default;
};

// The plan for the types that have active routines (PlanejarThreads).
std::vector<TnContextoThread> PlanejarThreads(const std::set<TnTipoRotinaFenwo>& ativos);

// How often the plan is made again.
inline constexpr std::chrono::seconds kPeriodoReplanejamento{1800};

// The resource executors and their manager. Safe for concurrent use; changes
// of the set (AtualizarThreads, Parar) are applied one at a time, and
// listings never wait for a change that waits for a thread to end.
class TnListaThreadZabriFenwo {
 public:
  // The list owns `connection` (it reads the active routines on it); `fabrica`
  // empty: NovoHttpClientJobs. Created without threads.
  TnListaThreadZabriFenwo(TnFilaZabriFenwo& fila, platform::db::SQLConnectionPtr connection,
                          platform::os::Clock& clock, HttpClientFactory fabrica = {});
  // Stops and waits as Parar does.
  ~TnListaThreadZabriFenwo();
  TnListaThreadZabriFenwo(const TnListaThreadZabriFenwo&) = delete;
  TnListaThreadZabriFenwo& operator=(const TnListaThreadZabriFenwo&) = delete;

  // Plans and starts the planned threads, then the manager that plans again
  // every kPeriodoReplanejamento. A failed plan is logged; the manager tries
  // again at its next turn.
  void Iniciar();
  // Plans again: ends the threads the plan no longer names (waiting for each
  // to finish its post) and starts the ones it adds. A thread whose name
  // stays keeps its types. Throws what fails reading the routines.
  void AtualizarThreads();
  // Asks the manager and every executor to stop; does not wait.
  void SuspenderTodas();
  // After SuspenderTodas: waits until every executor has ended, at most
  // `limite` on the clock; answers whether all did.
  bool AguardarTodas(std::chrono::milliseconds limite);
  // Stops the manager and every executor and waits for them.
  void Parar();

  int Count() const;
  // The threads' names, in list order.
  std::vector<std::string> Nomes() const;
  // Each thread's GetInfo, in list order.
  std::vector<std::string> Info() const;

 private:
  void Gerenciar(std::stop_token stop);
  // Parar without its log line.
  void Encerrar();
  void Log(std::string_view texto, platform::log::Level level = platform::log::kTrace);

  TnFilaZabriFenwo& fila_;
  platform::db::SQLConnectionPtr connection_ GUARDED_BY(mudanca_mu_);
  platform::os::Clock& clock_;
  const HttpClientFactory fabrica_;

  platform::Mutex mudanca_mu_ ACQUIRED_BEFORE(mu_);  // one change at a time
  mutable platform::Mutex mu_ ACQUIRED_BEFORE(std::declval<const TnThreadExecutoraZabriFenwo&>().StateLock());
  std::vector<std::unique_ptr<TnThreadExecutoraZabriFenwo>> threads_ GUARDED_BY(mu_);
  std::jthread gerenciador_;  // started by Iniciar; joined by Parar
};

}  // namespace jobs::scheduler
