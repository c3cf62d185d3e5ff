// The automation resources: the queue (`TnFilaZabriFenwo`) that the resource
// scheduler fills and the resource executors empty, and the resource scheduler
// (`TnThreadZabriFenwo`), the thread that, at each minute, queues every
// automation routine due in that minute as a resource that carries what its
// post to this server's own job service needs.
//
//   TnFilaZabriFenwo fila;
//   TnThreadZabriFenwo agendador(fila, rec, nova_conexao(), "demo", clock);
//   agendador.Start();
//   ...
//   agendador.Parar();
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "jobs/model/job_package.h"
#include "jobs/scheduler/automation_routines.h"
#include "platform/db/connection.h"
#include "platform/os/clock.h"
#include "platform/os/mutex.h"

namespace jobs::scheduler {

// A queued resource. What it carries never changes once queued; whether an
// executor has taken it is the queue's to know.
using RecursoPtr = std::shared_ptr<const TnRecursoZabriFenwo>;

// What a listing shows of one queued resource.
struct CopiaRecurso {
  std::string Classe;
  TnTipoRotinaFenwo Tipo = 0;
  bool Executando = false;
};

// Safe for concurrent use: every call takes the queue's one lock.
class TnFilaZabriFenwo {
 public:
  // Queues `recurso` unless a resource of its class is queued (waiting or
  // running): a priority resource at the head, any other at the end. Answers
  // whether it was queued.
  bool AdicionarSeAusente(RecursoPtr recurso);
  // Takes the first waiting resource whose type is in `tipos` and marks it
  // running; none when there is none.
  RecursoPtr Buscar(const std::set<TnTipoRotinaFenwo>& tipos);
  // Removes the resource when it is still queued.
  void Remover(const RecursoPtr& recurso);
  // Puts a running resource back to waiting, when it is still queued.
  void Liberar(const RecursoPtr& recurso);

  std::vector<CopiaRecurso> Entradas() const;

  // The queue's lock, for the lock order of its users.
  const platform::Mutex& Lock() const RETURN_CAPABILITY(mu_) { return mu_; }

 private:
  struct Entrada {
    RecursoPtr recurso;
    bool executando = false;
  };
  mutable platform::Mutex mu_;
  std::vector<Entrada> entradas_ GUARDED_BY(mu_);
};

// Whether a table entry is due in a minute of (desde, ate]: approved, active
// and one of its run times falls there (DeveExecutarAgora).
bool DeveExecutarAgora(const TnRecursoZabriFenwo& rotina, std::optional<DataHora> desde, DataHora ate);

// The resource scheduler. Thread rule: construct, Start, Parar and destroy
// from one thread (the orchestrator's). It shares only the queue with other
// threads; the connection and the routine table are its own.
class TnThreadZabriFenwo {
 public:
  // `rec` gives the port and the API token of the resources; `nome_conexao`
  // names the database in the log lines. The scheduler owns `connection`.
  // Created stopped.
  TnThreadZabriFenwo(TnFilaZabriFenwo& fila, const jobs::model::TnConfiguracoesAtualizarRec& rec,
                     platform::db::SQLConnectionPtr connection, std::string nome_conexao, platform::os::Clock& clock);
  // Parar.
  ~TnThreadZabriFenwo();
  TnThreadZabriFenwo(const TnThreadZabriFenwo&) = delete;
  TnThreadZabriFenwo& operator=(const TnThreadZabriFenwo&) = delete;

  // Starts the loop: the processing mark of an earlier run is cleared, then
  // the current minute is checked at once and every minute after it at the
  // minute's boundary on the clock. A failing check is logged and the next
  // minute is checked all the same; minutes a slow check skipped are checked
  // with the next one. Once.
  void Start();
  // Asks the loop to stop and waits: at most the check in progress.
  void Parar();
  bool Finalizado() const { return finalizado_.load(); }

  // One check of the minutes (desde, ate] on the calling thread, as the loop
  // makes it (desde none: the minute `ate` alone). Throws what fails it. Only
  // while the thread is not running.
  void AdicionarRecursoForTest(std::optional<DataHora> desde, DataHora ate) { AdicionarRecurso(desde, ate); }
  // The checks the loop has made, failed ones included.
  int VerificacoesForTest() const { return verificacoes_.load(); }

 private:
  void Execute(std::stop_token stop);
  void LiberarProcessamentoAnterior();
  void AdicionarRecurso(std::optional<DataHora> desde, DataHora ate);
  void Log(std::string_view texto, platform::log::Level level = platform::log::kInfo);

  TnFilaZabriFenwo& fila_;
  const jobs::model::TnConfiguracoesAtualizarRec config_;
  platform::db::SQLConnectionPtr connection_;
  const std::string nome_conexao_;
  platform::os::Clock& clock_;
  TnUtilConfiguracaoFenwo tabela_;  // the scheduling thread's alone

  std::atomic<bool> finalizado_{false};
  std::atomic<int> verificacoes_{0};
  std::jthread thread_;  // last: ends before the members it uses go
};

}  // namespace jobs::scheduler
