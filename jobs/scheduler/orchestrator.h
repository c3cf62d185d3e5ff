// The job-processing orchestrator (`TnAgendamentoVemoJobs`): decides whether
// this job server runs the jobs of its database, and starts, resizes and stops
// job processing.
//
//   TnAgendamentoVemoJobs orquestrador(deps);
//   if (orquestrador.Inicializar(porta)) { ... }        // at start
//   orquestrador.AtualizarConfiguracoes(rec);             // the job service
//   orquestrador.Destruir();                              // at stop
//
// Activation: crash recovery of builds, then not-processed builds for overdue
// configurations, then the queue, the schedule scanner (its first window
// starting where the overdue step stopped) and the executor threads. A stop
// runs the other way: the queue takes nothing more, the scanner is stopped and
// waited for, waiting entries are cleared, builds awaiting an executor are
// deleted, the executor threads stop (each finishes its entry) and the objects
// are freed.
//
// The program's clean stop waits for the running entries only up to a bound:
//   orquestrador.SuspenderExecutores();
//   if (!orquestrador.AguardarExecutores(limite)) encerrar_executores();
//   orquestrador.Destruir();
// Ending the executors makes the running posts fail; their threads then end
// the builds as cancelled with the stop text, so none stays pending.
//
// Unless the package setting DesligarThreadsZabriFenwo is on, processing also
// runs the automation routines: the resource scheduler and the resource
// executors with their manager, stopped and waited for with the executor
// threads. Their resource queue lives as long as the orchestrator.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/scheduler/executor_threads.h"
#include "jobs/scheduler/job_queue.h"
#include "jobs/scheduler/resource_executors.h"
#include "jobs/scheduler/resource_queue.h"
#include "jobs/scheduler/schedule_scanner.h"
#include "platform/os/clock.h"
#include "platform/os/mutex.h"
#include "platform/db/connection.h"
#include "jobs/model/job_package.h"

namespace jobs::scheduler {

// This machine as the local-host test sees it; read at each activation.
// Thread rule: safe for concurrent use.
class LocalMachine {
 public:
  virtual ~LocalMachine() = default;
  // The computer's name; empty when unknown.
  virtual std::string Name() = 0;
  // Its IPv4 addresses.
  virtual std::vector<std::string> Addresses() = 0;
};

// The real machine: platform::os::HostName and LocalIPv4Addresses.
class SystemLocalMachine final : public LocalMachine {
 public:
  std::string Name() override;
  std::vector<std::string> Addresses() override;
};

struct DependenciasOrquestrador {
  // `maquina` must outlive the orchestrator.
  DependenciasOrquestrador(platform::os::Clock& c, LocalMachine& m) : clock(c), maquina(m) {}

  platform::os::Clock& clock;
  // A new connection to the job database (the package's connection module).
  std::function<platform::db::SQLConnectionPtr()> nova_conexao;
  // This machine's name and addresses, for the local-host test.
  LocalMachine& maquina;
  // The executor threads' HTTP client; empty: NovoHttpClientJobs.
  HttpClientFactory fabrica_http;
  OpcoesAgendamento opcoes_agendador;
  // Whether the automation threads stay off; read at each start. Empty: the
  // package setting GetDesligarThreadsZabriFenwo.
  std::function<bool()> desligar_threads_fenwo;
};

// What the job service's activity listing reads, copied at one moment.
struct EstadoOrquestrador {
  bool ativo = false;  // processing runs
  bool tem_agendador = false;
  bool agendador_iniciado = false;
  bool agendador_finalizado = false;
  int quantidade_threads = 0;
  std::vector<ExecutorThreadInfo> threads;  // only when asked for details
  int quantidade_fenwo = 0;                  // resource executors
  std::vector<std::string> info_fenwo;       // their GetInfo, only when asked for details
};

// The whole-address local-host test: "localhost", "127.0.0.1", the computer's
// name in any letter case, or exactly one of its addresses. Empty: never.
bool EhHostLocal(std::string_view host, std::string_view nome_computador, const std::vector<std::string>& enderecos);

// The host and port of a notify-server address: "scheme://host:port", or
// "host:port" and "host" without a scheme. The port only when it is an
// integer above 0.
struct HostPort {
  std::string host;
  std::optional<int64_t> porta;
};
HostPort SepararHostPorta(std::string_view endereco);

// The most executor threads a configuration may ask for. Each thread keeps an
// executor process and one of this server's HTTP threads busy while its
// routine runs, and the executor pool hands out at most 256 executors to
// ordinary calls (384 to job calls): more threads than that only wait for
// executors while holding everyone else's.
inline constexpr int32_t kMaximoThreadsExecutoras = 256;

// Why an enabled record cannot run: a thread count outside
// 1..kMaximoThreadsExecutoras (none or a negative count would leave processing
// "active" with no thread). nullopt when it can, and for a disabled record.
std::optional<std::string> ErroQuantidadeThreads(const jobs::model::TnConfiguracoesAtualizarRec& rec);

// Thread rule: safe for concurrent use. Changes (Inicializar,
// AtualizarConfiguracoes, Destruir) are applied one at a time; readers
// (Fila, Estado) never wait for a change that waits for running routines.
class TnAgendamentoVemoJobs {
 public:
  explicit TnAgendamentoVemoJobs(DependenciasOrquestrador deps);
  // Destruir.
  ~TnAgendamentoVemoJobs();
  TnAgendamentoVemoJobs(const TnAgendamentoVemoJobs&) = delete;
  TnAgendamentoVemoJobs& operator=(const TnAgendamentoVemoJobs&) = delete;

  // The activation for the server listening on `porta`: true when this server
  // is the job executor and processing started (or was already running).
  // Throws when the registration or a recovery step fails, or the stored
  // thread count is impossible (ErroQuantidadeThreads); processing stays off.
  bool Inicializar(int64_t porta);
  // A new configuration: starts, resizes or stops. A start records the runs
  // that fell due while processing was off (the overdue step, not the crash
  // recovery) before its scanner starts. Throws std::invalid_argument, and
  // changes nothing, when a record naming this server has an impossible
  // thread count.
  void AtualizarConfiguracoes(const jobs::model::TnConfiguracoesAtualizarRec& rec);
  // Stops and frees whatever runs (also what SuspenderExecutores set aside),
  // waiting for the executor threads; the queue takes nothing more from the
  // start. Without SuspenderExecutores the waiting entries and the builds
  // awaiting an executor are not cleared (they are recovered at the next
  // activation). Idempotent.
  void Destruir();
  // The first half of the program's stop: processing is taken out of the
  // readers' sight and does not start again; the queue refuses new entries,
  // the scanner is stopped, waiting entries are cleared, builds awaiting an
  // executor are deleted (a failure is logged) and the executor threads are
  // asked to stop. The scanner is waited for without the readers' lock.
  void SuspenderExecutores();
  // After SuspenderExecutores: waits up to `limite` (on the clock) for the
  // executor threads to finish their entries; answers whether all did.
  bool AguardarExecutores(std::chrono::milliseconds limite);

  bool Ativo() const;
  // The queue; none while processing does not run.
  std::shared_ptr<TnFilaAgendamentoJobs> Fila() const;
  EstadoOrquestrador Estado(bool detalhes) const;

 private:
  // The running objects, freed together.
  struct Objetos {
    std::shared_ptr<TnFilaAgendamentoJobs> fila;
    std::unique_ptr<TnThreadAgendamentoJobs> agendador;
    std::unique_ptr<TnObjectListThreadExecutoraJobs> executores;
    std::unique_ptr<TnThreadZabriFenwo> fenwo_agendador;
    std::unique_ptr<TnListaThreadZabriFenwo> fenwo_executores;
  };

  bool EhExecutorLocal(const jobs::model::TnConfiguracoesAtualizarRec& rec) const REQUIRES(mudanca_mu_);
  void RegistrarServicoRemoto(platform::db::TnSQLConnection& con);
  // The overdue step; answers the time up to which it recorded the due runs.
  DataHora RegistrarVencidos(platform::db::TnSQLConnection& con);
  // `inicio_janela`: where the scanner's first window starts.
  void IniciarObjetos(const jobs::model::TnConfiguracoesAtualizarRec& rec, DataHora inicio_janela)
      REQUIRES(mudanca_mu_);
  void IniciarFenwo(const jobs::model::TnConfiguracoesAtualizarRec& rec, Objetos& objetos);
  void Parar() REQUIRES(mudanca_mu_);
  // The stop's steps up to asking the threads to stop; the delete's failure
  // is answered, the other steps done anyway.
  std::exception_ptr Suspender(Objetos& objetos);
  void ApagarBuildsAguardandoExecutor();
  // Takes the running objects out of the readers' sight.
  Objetos Retirar();
  void DestruirObjetos(Objetos objetos);
  void Log(std::string_view texto, platform::log::Level level = platform::log::kInfo) const;

  const DependenciasOrquestrador deps_;
  // The automation resources: queued across activations.
  TnFilaZabriFenwo fila_fenwo_;

  platform::Mutex mudanca_mu_;  // one change at a time; before mu_
  int64_t porta_executando_ GUARDED_BY(mudanca_mu_) = 0;
  // The program stops: processing does not start again.
  bool encerrado_ GUARDED_BY(mudanca_mu_) = false;
  // Set aside by SuspenderExecutores until Destruir.
  Objetos suspensos_ GUARDED_BY(mudanca_mu_);

  mutable platform::Mutex mu_;  // the objects, for readers
  bool ativou_ GUARDED_BY(mu_) = false;
  Objetos objetos_ GUARDED_BY(mu_);
};

}  // namespace jobs::scheduler
