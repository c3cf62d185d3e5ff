// The job REST service `TZoltDMJobs`.
//
// The two calls that run on an executor, `Executar` (a routine) and
// `ProcessoExecutar` (a process), are forwarded raw to the executor's
// ZoltDMJobsExecutar and ZoltDMJobsProcessoExecutar with the retry and kill
// rules of forwarding.h, and answered with its status and body.
//
// The others act inside the job server: progress reports and audits
// (`ComunicarProgresso`, `AuditarProgresso`), the job configuration
// (`AtualizarConfiguracoes`), manual runs at the head of the job queue
// (`ExecutarAgora`, `ExecutarAgoraLote`) and the state of the machine and of job
// processing (`GetNucleosProcessador`, `TestarConexao`, `Ativo`). The calls that
// change what runs (the configuration and the manual runs) pass the API token
// check whenever a token is stored.
//
//   AdicionarServicosJobs(container.Servidor("TZoltDMJobs"), container, sonda, trace, estatisticas, erros, clock);
//   AdicionarServicosGeraisJobs(container.Servidor("TZoltDMJobs"), std::move(deps));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/scheduler/job_queue.h"
#include "jobs/server/forwarding.h"
#include "platform/db/connection.h"
#include "jobs/model/job_package.h"
#include "platform/rest/json.h"

namespace platform::os {
class Clock;
}

namespace jobs::server {

class ExecutorPool;
class TZoltDMBase;
class TnTokenValidador;
class ZoltEstatisticas;

// One executor thread as the activity listing shows it.
struct EstadoThreadJob {
  std::optional<scheduler::CopiaAgendamento> atual;  // none while it waits for an entry
  platform::db::DataHora ultima_exec{};
};

// The state of job processing at one moment.
struct EstadoProcessamentoJobs {
  bool tem_agendador = false;  // the schedule scanner exists
  bool iniciado = false;       // ... and has started
  bool finalizado = false;     // ... and has ended
  int quantidade_threads = 0;
  int quantidade_fenwo = 0;
  // Filled only when asked for details.
  std::vector<EstadoThreadJob> threads;
  std::vector<std::string> info_fenwo;
};

// Job processing as the job service drives and reads it. Safe for concurrent use.
class ProcessamentoJobs {
 public:
  virtual ~ProcessamentoJobs() = default;
  // The job queue; none while job processing is not running.
  virtual std::shared_ptr<scheduler::TnFilaAgendamentoJobs> Fila() = 0;
  // Starts, resizes or stops job processing for `rec`.
  virtual void AtualizarConfiguracoes(const jobs::model::TnConfiguracoesAtualizarRec& rec) = 0;
  // `detalhes` fills the per-thread lists.
  virtual EstadoProcessamentoJobs Estado(bool detalhes) = 0;
};

// The progress auditor of running actions. Safe for concurrent use.
class AuditorProgressos {
 public:
  virtual ~AuditorProgressos() = default;
  virtual platform::json::Value ComunicarProgresso(std::string_view classe, std::string_view cliente) = 0;
  // `pool` is none before job processing has started.
  virtual platform::json::Value AuditarProgressos(ExecutorPool* pool) = 0;
};

// The job server's parts as the in-server job calls reach them. Each is read
// at each call, so the objects behind them may come and go while the server
// runs; each may answer none. Thread rule: safe for concurrent use (the HTTP
// threads call it).
class JobServiceParts {
 public:
  virtual ~JobServiceParts() = default;
  virtual ProcessamentoJobs* Processing() = 0;
  virtual AuditorProgressos* Auditor() = 0;
  virtual ExecutorPool* Pool() = 0;
  // The job server's own port (`PortaLocal`).
  virtual int64_t LocalPort() = 0;
};

// What the in-server job calls use. The references must outlive the server.
struct DependenciasJobs {
  DependenciasJobs(broker::core::Statistics& e, platform::os::Clock& c, JobServiceParts& p)
      : estatisticas(e), clock(c), partes(p) {}

  broker::core::Statistics& estatisticas;
  platform::os::Clock& clock;
  JobServiceParts& partes;
  // A new connection to the job database; throws when there is none.
  std::function<platform::db::SQLConnectionPtr()> nova_conexao;
  // The API token check; none: every call passes.
  std::shared_ptr<const TnTokenValidador> validador;
  // `HttpJob`: the in-server calls are forwarded to an executor instead.
  bool http_job = false;
  std::shared_ptr<const ForwardingDeps> forwarding;
};

inline constexpr std::string_view kProcessamentoInativo =
    "O processamento de jobs não está ativo neste servidor.";
inline constexpr std::string_view kProcessamentoIndisponivel =
    "O processamento de jobs não está disponível neste servidor.";
inline constexpr std::string_view kAuditorIndisponivel =
    "O auditor de progresso não está disponível neste servidor.";

// Adds `Executar` and `ProcessoExecutar` to `jobs`, forwarding under the names
// "TZoltDMJobs.Executar" and "TZoltDMJobs.ProcessoExecutar" with `deps`.
// Before the listener serves.
void AdicionarServicosJobs(TZoltDMBase& jobs, std::shared_ptr<const ForwardingDeps> deps);
// The same with `executores`, the descriptor check's `sonda`, the request
// `trace`, `estatisticas` and the process's error ring `erros`, which must
// outlive the server.
void AdicionarServicosJobs(TZoltDMBase& jobs, ExecutorLookup& executores, DescriptorProbe& sonda, RequestTrace& trace,
                           ZoltEstatisticas& estatisticas, RequestErrors& erros, platform::os::Clock& clock);

// Adds the in-server calls (ComunicarProgresso ... Ativo) to `jobs`. Before
// the listener serves.
void AdicionarServicosGeraisJobs(TZoltDMBase& jobs, DependenciasJobs deps);

// Writes the build awaiting an executor of a manual run's routine on a new
// connection, in one transaction (`IncluirBuildAguardando`); the routine gets
// the build's code (CodigoBuild and "pCodigoBuild"), which it answers.
int64_t IncluirBuildAguardando(const DependenciasJobs& deps, scheduler::TnRotinaJobs& rotina);

}  // namespace jobs::server
