// What the job server's entry makes before its container and ends after it:
// the configuration, the statistics and probes, the result cache; and the
// texts the entry writes to the console.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "jobs/server/server_container.h"
#include "platform/os/switches.h"

namespace platform::os {
class Clock;
class MainThreadQueue;
}  // namespace platform::os
namespace broker::core {
class CookieSessions;
class FileBackedCache;
class TPirelCache;
}  // namespace broker::core
namespace jobs::scheduler {
class LocalMachine;
class TnAgendamentoVemoJobs;
}  // namespace jobs::scheduler

namespace jobs::server {

// The job server's process-wide cache: the broker cache, whose disk cache is
// this program's result files.
using TZoltCache = broker::core::TPirelCache;

class ZoltEstatisticas;
class RequestErrors;
class DescriptorProbe;
class RequestTrace;
class ExecutorLauncher;
class ExecutorSettings;
class TnTokenValidador;
class ProcessamentoJobs;
class JobServiceParts;
class InfoSources;
class TAuditorProgressosJobs;
class ContainerTunnelExecutors;
class ZoltPoolRuntime;
struct JobReportOptions;

// The process-wide objects, created in this order on the clock main chose and
// ended in the reverse order: the configuration, the statistics and probes,
// the error ring of forwarded calls, the result files and the cache over them
// (TZoltCache), the descriptor probe and the request trace, the executors'
// launcher and settings, the server pool and its slave registry, this
// machine, the orchestrator and its face, the progress auditor; the token
// check with the container's deps.
// Main thread.
class ObjetosProcesso final : public ContainerParts {
 public:
  // Throws when the configuration cannot be loaded.
  ObjetosProcesso(platform::os::Clock& clock, const platform::os::Switches& switches,
                  platform::os::MainThreadQueue* queue);
  ~ObjetosProcesso() override;
  ObjetosProcesso(const ObjetosProcesso&) = delete;
  ObjetosProcesso& operator=(const ObjetosProcesso&) = delete;

  // Drops cached results of another product version; a failure is logged.
  void LimparCache();
  // What the container is made with: `opcoes`, the API token check (read
  // from the open database here) and these objects as its parts.
  TZoltDMServerContainer::Deps DepsContainer(const ZoltOptions& opcoes);

  // ContainerParts: the information and job services, the executor pool,
  // job processing and the tunnel to the cloud.
  void RegistrarServicos(TZoltDMServerContainer& container) override;
  std::unique_ptr<ExecutorPool> CriarPool(TZoltDMServerContainer& container) override;
  bool InicializarAgendamento(TZoltDMServerContainer& container) override;
  void PararAgendamento(const std::function<void()>& encerrar_executores) override;
  std::unique_ptr<Tunel> CriarTunel(const std::string& porta, const std::string& porta_local) override;

  ZoltEstatisticas& Estatisticas() { return *estatisticas_; }
  TZoltCache& Cache() { return *zolt_cache_; }
  ZoltPoolRuntime& Pool() { return *pool_; }
  // The job family's process report of this program: its cache's client use
  // and its slave registry's statistics.
  JobReportOptions OpcoesRelatorioProcessos();

 private:
  platform::os::Clock& clock_;
  const platform::os::Switches switches_;
  // The server pool's stop flag, which the cache's waits take too; requested
  // when the objects end.
  std::stop_source parada_;
  std::unique_ptr<ZoltEstatisticas> estatisticas_;
  // The ring of the last failed forwarded calls.
  std::unique_ptr<RequestErrors> erros_;
  // What the forwarding's descriptor check reads, and its trace files.
  std::unique_ptr<DescriptorProbe> sonda_;
  std::unique_ptr<RequestTrace> trace_;
  // How the pools start their executors, and what the executors' command
  // lines read; they outlive every pool and handle.
  std::unique_ptr<ExecutorLauncher> lancador_;
  std::unique_ptr<ExecutorSettings> config_executores_;
  // The server pool's context and the slave registry (no request reaches them).
  std::unique_ptr<ZoltPoolRuntime> pool_;
  // Made with the container (it reads the stored token from the database).
  std::shared_ptr<TnTokenValidador> validador_;
  std::unique_ptr<broker::core::FileBackedCache> cache_;
  // The job sessions the cache's request hook reads and makes; they outlive it.
  std::unique_ptr<broker::core::CookieSessions> sessoes_;
  std::unique_ptr<TZoltCache> zolt_cache_;
  // Job processing: this machine for the local-host test, the orchestrator
  // and its face for the job service.
  std::unique_ptr<scheduler::LocalMachine> maquina_;
  std::unique_ptr<scheduler::TnAgendamentoVemoJobs> orquestrador_;
  std::unique_ptr<ProcessamentoJobs> processamento_;
  std::unique_ptr<TAuditorProgressosJobs> auditor_;
  // What the information and job services reach of the container and of the
  // objects above; made with the services.
  std::unique_ptr<InfoSources> fontes_info_;
  std::unique_ptr<JobServiceParts> partes_jobs_;
  // The tunnel's way to the container's token check and pool.
  std::unique_ptr<ContainerTunnelExecutors> executores_tunel_;
};

struct OpcoesAuditor;
// The progress auditor's limits from section [auditor] of the program's INI
// (seconds); a missing file or key keeps the default.
OpcoesAuditor OpcoesAuditorDoIni(const std::string& ini_path);

// How long a clean stop waits for the running jobs before it ends their
// executors: [config] esperaparadajobsseg of the program's INI (seconds, 0 ends
// them at once); missing or negative: the default, which leaves the executors
// time to end within the service manager's 60 s stop time-out.
inline constexpr std::chrono::seconds kEsperaParadaJobsPadrao{30};
std::chrono::milliseconds EsperaParadaJobsDoIni(const std::string& ini_path);

// How often the scheduler scans the job tables for due configurations:
// [config] periodobuscajobsseg of the program's INI (seconds, at most a day);
// missing or outside 1..86400: once a minute (scheduler::kPeriodoBuscaPadrao).
inline constexpr std::chrono::seconds kPeriodoBuscaJobsMaximo{86400};
std::chrono::milliseconds PeriodoBuscaJobsDoIni(const std::string& ini_path);

class TZoltConfig;
struct ServerInfoConfig;
// The configuration values the server information shows.
ServerInfoConfig ConfigInfoServidorDe(TZoltConfig& config);

// What the console shows once the server runs: the pipe line, or the address
// (with the two hints first on the default port 8080), then the Enter line.
std::string MensagemConsoleIniciado(const TZoltDMServerContainer& container);

}  // namespace jobs::server
