/*
 * Builds and owns the long-lived objects of the job server and wires them into its container. The
 * constructor loads the settings, then creates statistics, caches, pool and orchestrator, each
 * after the objects it points to; the destructor requests the stop and undoes this in reverse.
 * DepsContainer has to run before RegistrarServicos, which uses the token validator made there,
 * and CriarTunel works only after RegistrarServicos. Scheduling is started and stopped separately,
 * and a failed start leaves the server running. The remaining functions read limits from the ini
 * file and compose the console message.
 */
#include "jobs/server/zolt_program.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "broker/core/broker_cache.h"
#include "broker/core/broker_probes.h"
#include "broker/core/file_cache.h"
#include "broker/core/login_controller.h"
#include "jobs/scheduler/orchestrator.h"
#include "jobs/server/business_services.h"
#include "jobs/server/executor_pool.h"
#include "jobs/server/info_service.h"
#include "jobs/server/integration_service.h"
#include "jobs/server/job_service.h"
#include "jobs/server/progress_auditor.h"
#include "jobs/server/token_validator.h"
#include "jobs/server/websocket_tunnel.h"
#include "jobs/server/zolt_pool_runtime.h"
#include "jobs/server/zolt_statistics.h"
#include "jobs/server/zolt_config.h"
#include "jobs/server/zolt_session_token.h"
#include "platform/os/clock.h"
#include "platform/os/ini_file.h"
#include "platform/os/program_paths.h"
#include "platform/db/connection.h"
#include "platform/rest/logging.h"
#include "product/folders.h"

namespace jobs::server {
namespace {

// Given to both the orchestrator and the job services as their source of connections. With no data
// module configured it throws instead of returning null.
platform::db::SQLConnectionPtr NovaConexaoJobs() {
  platform::db::TnDMConexao* modulo = platform::db::nDMConexao();
  if (modulo == nullptr) throw std::runtime_error("Nenhuma base de dados configurada para os jobs.");
  return modulo->CriarNovanSQLConnection();
}

// The parts of a running server as its job service reaches them.
class ServerJobServiceParts final : public JobServiceParts {
 public:
  // Keeps references only, so the container, the processing adapter and the auditor must outlive
  // it.
  ServerJobServiceParts(TZoltDMServerContainer& container, ProcessamentoJobs& processamento,
                        AuditorProgressos& auditor)
      : container_(container), processamento_(processamento), auditor_(auditor) {}
  ProcessamentoJobs* Processing() override { return &processamento_; }
  AuditorProgressos* Auditor() override { return &auditor_; }
  // Asked of the container at each call, so a pool created after this object is still seen.
  ExecutorPool* Pool() override { return container_.PoolDosJobs(); }
  int64_t LocalPort() override { return container_.Port(); }

 private:
  TZoltDMServerContainer& container_;
  ProcessamentoJobs& processamento_;
  AuditorProgressos& auditor_;
};

// The orchestrator as the job service drives and reads it.
class ProcessamentoDoOrquestrador final : public ProcessamentoJobs {
 public:
  explicit ProcessamentoDoOrquestrador(scheduler::TnAgendamentoVemoJobs& o) : o_(o) {}
  std::shared_ptr<scheduler::TnFilaAgendamentoJobs> Fila() override { return o_.Fila(); }
  void AtualizarConfiguracoes(const jobs::model::TnConfiguracoesAtualizarRec& rec) override {
    o_.AtualizarConfiguracoes(rec);
  }
  EstadoProcessamentoJobs Estado(bool detalhes) override {
    // The orchestrator's state is copied into the job service's own record. Of each thread, only
    // the current schedule and the time of the last execution are carried over.
    const scheduler::EstadoOrquestrador e = o_.Estado(detalhes);
    EstadoProcessamentoJobs r;
    r.tem_agendador = e.tem_agendador;
    r.iniciado = e.agendador_iniciado;
    r.finalizado = e.agendador_finalizado;
    r.quantidade_threads = e.quantidade_threads;
    r.quantidade_fenwo = e.quantidade_fenwo;
    r.info_fenwo = e.info_fenwo;
    for (const scheduler::ExecutorThreadInfo& t : e.threads) {
      EstadoThreadJob j;
      j.atual = t.Agendamento;
      j.ultima_exec = t.DataUltimaExec;
      r.threads.push_back(std::move(j));
    }
    return r;
  }

 private:
  scheduler::TnAgendamentoVemoJobs& o_;
};

}  // namespace

// Starts from the defaults of OpcoesAuditor and replaces only the limits that the [auditor]
// section sets to a positive number.
OpcoesAuditor OpcoesAuditorDoIni(const std::string& ini_path) {
  const platform::os::IniFile ini = platform::os::IniFile::Load(ini_path);
  OpcoesAuditor o;
  // Tipo19Seg=90 makes limite_tipo19 90 seconds, stored as 90000 ms. A missing key reads as 0 and,
  // like a negative value, leaves the default.
  auto ler = [&](std::string_view chave, std::chrono::milliseconds& valor) {
    const int64_t s = ini.ReadInteger("auditor", chave, 0);
    if (s > 0) valor = std::chrono::seconds(s);
  };
  ler("ForaCatalogoSeg", o.limite_fora_catalogo);
  ler("MonitorEventoSeg", o.limite_monitor_evento);
  ler("Tipo19Seg", o.limite_tipo19);
  ler("OcrSeg", o.limite_ocr);
  ler("CatalogoSeg", o.limite_catalogo);
  ler("UnidadeSeg", o.unidade_comparacao);
  return o;
}

std::chrono::milliseconds EsperaParadaJobsDoIni(const std::string& ini_path) {
  const platform::os::IniFile ini = platform::os::IniFile::Load(ini_path);
  const int64_t s = ini.ReadInteger("config", "esperaparadajobsseg", kEsperaParadaJobsPadrao.count());
  // Zero is a valid setting here and gives a wait of no length; only a negative number falls back
  // to the default.
  return s >= 0 ? std::chrono::seconds(s) : kEsperaParadaJobsPadrao;
}

std::chrono::milliseconds PeriodoBuscaJobsDoIni(const std::string& ini_path) {
  const platform::os::IniFile ini = platform::os::IniFile::Load(ini_path);
  const int64_t s = ini.ReadInteger("config", "periodobuscajobsseg", 0);
  // A value above the maximum is not clamped: like zero or a negative one, it gives the
  // scheduler's default period. The test comes before the conversion to milliseconds, so a huge
  // number is never multiplied by 1000.
  if (s <= 0 || s > kPeriodoBuscaJobsMaximo.count()) return scheduler::kPeriodoBuscaPadrao;
  return std::chrono::seconds(s);
}

ObjetosProcesso::ObjetosProcesso(platform::os::Clock& clock, const platform::os::Switches& switches,
                                 platform::os::MainThreadQueue* queue)
    : clock_(clock), switches_(switches) {
  // The settings are one process-wide object that code elsewhere reaches through Instancia(), so
  // they come first here and are freed last.
  TZoltConfig& config = TZoltConfig::Criar(FontesZoltDoProcesso(queue));
  try {
    config.Inicializar();
  } catch (...) {
    // An exception leaving the constructor means the destructor will not run, so the shared
    // settings must be freed here.
    TZoltConfig::Liberar();
    throw;
  }
  const std::string pasta = platform::os::ProgramFolder();
  // The first CPU figure measures from here.
  estatisticas_ = std::make_unique<ZoltEstatisticas>(clock, CriarSondasZolt(broker::core::Probes()), pasta);
  erros_ = std::make_unique<RequestErrors>(clock);
  cache_ = std::make_unique<broker::core::FileBackedCache>(broker::core::FileBackedCache::PastaPadrao(pasta), pasta, clock);
  broker::core::OpcoesPirelCache opcoes_cache;
  // A plain pointer: cache_ must live longer than zolt_cache_, which the destructor's order
  // ensures.
  opcoes_cache.arquivos = cache_.get();
  opcoes_cache.parada = parada_.get_token();
  sessoes_ = NewJobCookieSessions(clock);
  SetJobSessionOptions(opcoes_cache, *sessoes_);
  // The lambda holds a reference to the settings, valid until Liberar at the very end of the
  // destructor.
  opcoes_cache.check_admin_body = broker::core::ChecagemAdmDoCorpo(
      clock, [&config](std::string_view u, std::string_view s) { return config.LogarComoADM(u, s); });
  zolt_cache_ = std::make_unique<TZoltCache>(clock, estatisticas_->Estatisticas(), std::move(opcoes_cache));
  sonda_ = std::make_unique<SystemDescriptorProbe>();
  trace_ = std::make_unique<PackagesRequestTrace>();
  lancador_ = std::make_unique<ZoltExeLauncher>(clock);
  config_executores_ = std::make_unique<ZoltExecutorSettings>();
  ZoltPoolRuntime::Deps pool;
  pool.lancador = LancadorPadrao(*lancador_, *config_executores_, &estatisticas_->Estatisticas());
  pool.ajustes = AjustesPool(config);  // the idle minutes are read once, here
  pool.cache = zolt_cache_.get();
  // Looks the settings up at each call, so the balancer's values are current at each choice,
  // unlike the idle minutes above.
  pool.ajustes_balanceador = [] { return AjustesBalanceadorDe(TZoltConfig::Instancia()); };
  pool.parada = parada_.get_token();
  pool_ = std::make_unique<ZoltPoolRuntime>(clock, std::move(pool));
  maquina_ = std::make_unique<scheduler::SystemLocalMachine>();
  // The orchestrator's dependencies refer to maquina_, so the machine is made first and destroyed
  // after the orchestrator.
  scheduler::DependenciasOrquestrador deps(clock, *maquina_);
  deps.nova_conexao = NovaConexaoJobs;
  deps.opcoes_agendador.periodo = PeriodoBuscaJobsDoIni(platform::os::ProgramIniPath());
  orquestrador_ = std::make_unique<scheduler::TnAgendamentoVemoJobs>(std::move(deps));
  processamento_ = std::make_unique<ProcessamentoDoOrquestrador>(*orquestrador_);
  auditor_ = std::make_unique<TAuditorProgressosJobs>(estatisticas_->Estatisticas(), clock,
                                                      OpcoesAuditorDoIni(platform::os::ProgramIniPath()));
}

ObjetosProcesso::~ObjetosProcesso() {
  // Requested before anything is destroyed: it raises the pool's stop flag and signals the request
  // cache, which holds the same token.
  parada_.request_stop();
  // From here the order is the reverse of creation, so each object goes before those it points to.
  // A new member must be reset at the matching place.
  executores_tunel_.reset();
  partes_jobs_.reset();
  fontes_info_.reset();
  auditor_.reset();
  processamento_.reset();
  orquestrador_.reset();
  maquina_.reset();
  pool_.reset();
  config_executores_.reset();
  lancador_.reset();
  trace_.reset();
  sonda_.reset();
  zolt_cache_.reset();
  sessoes_.reset();
  cache_.reset();
  erros_.reset();
  estatisticas_.reset();
  // Last, because the cache's administrator check and the pool's balancer function read the
  // settings.
  TZoltConfig::Liberar();
}

JobReportOptions ObjetosProcesso::OpcoesRelatorioProcessos() { return pool_->OpcoesRelatorio(zolt_cache_.get()); }

ServerInfoConfig ConfigInfoServidorDe(TZoltConfig& c) {
  ServerInfoConfig i;
  i.HostName = c.GetHostName();
  i.Porta = c.GetPorta();
  i.PHttps = c.GetPHttps();
  i.LimiteClients = c.GetLimiteClients();
  i.MinutosOcioso = c.GetMinutosOcioso();
  i.Minimoexe = c.GetMinimoexe();
  i.TempoBuscaExeMs = c.GetTempoBuscaExeMs();
  i.LoopBuscaExe = c.GetLoopBuscaExe();
  i.LimiteMemoria = c.GetLimiteMemoria();
  return i;
}

void ObjetosProcesso::LimparCache() {
  try {
    zolt_cache_->CleanCache();
  } catch (const std::exception& e) {
    // Stale results may be served; the server itself can run.
    platform::log::Write(platform::log::kError, "TZoltCache", std::string("CleanCache: ") + e.what());
  }
}

// Has to run before RegistrarServicos, which dereferences validador_. The validator is shared by
// the container, the job services and the tunnel executors.
TZoltDMServerContainer::Deps ObjetosProcesso::DepsContainer(const ZoltOptions& opcoes) {
  // Reads the stored API token: the database is open by now.
  validador_ = std::make_shared<TnTokenValidador>();
  TZoltDMServerContainer::Deps deps;
  deps.opcoes = opcoes;
  deps.validador = validador_;
  // The container gets a plain pointer back to this object, which must therefore outlive it.
  deps.parts = this;
  return deps;
}

void ObjetosProcesso::RegistrarServicos(TZoltDMServerContainer& c) {
  // Passes a function and not a copied record, so each call builds the server information from the
  // settings of that moment.
  fontes_info_ = std::make_unique<ServerInfoSources>(c, [] { return ConfigInfoServidorDe(TZoltConfig::Instancia()); });
  // The same information services are registered under both roots, so /root/Info and /TnInfo/Info
  // are both served.
  for (std::string_view raiz : {"root", "TnInfo"}) {
    InfoServiceInputs fontes(*estatisticas_, *fontes_info_);
    fontes.erros = erros_.get();
    AdicionarServicoInfo(c.Servidor(raiz), fontes);
  }
  AdicionarServicosJobs(c.Servidor("TZoltDMJobs"), c, *sonda_, *trace_, *estatisticas_, *erros_, clock_);
  // One shared, constant set of dependencies serves the diagnostic, business and integration
  // services.
  auto encaminhamento =
      std::make_shared<const ForwardingDeps>(estatisticas_->Estatisticas(), *erros_, clock_, c, *sonda_, *trace_);
  for (std::string_view raiz : {"root", "TnInfo"}) AdicionarServicosDiagnostico(c.Servidor(raiz), encaminhamento);
  AdicionarServicosNegocio(c, encaminhamento, platform::os::ProgramFolder());
  AdicionarServicoIntegracao(c.Servidor("integracao"), {encaminhamento, product::PegarDirTemp()});
  // The job services below take this object by reference, so it is kept as a member and not as a
  // local.
  partes_jobs_ = std::make_unique<ServerJobServiceParts>(c, *processamento_, *auditor_);
  DependenciasJobs deps(estatisticas_->Estatisticas(), clock_, *partes_jobs_);
  deps.nova_conexao = NovaConexaoJobs;
  deps.validador = validador_;
  AdicionarServicosGeraisJobs(c.Servidor("TZoltDMJobs"), std::move(deps));
  // Until this is set, CriarTunel throws.
  executores_tunel_ = std::make_unique<ContainerTunnelExecutors>(c, *validador_);
}

// An exception is reported through the container and turned into false, so the caller sees one
// kind of failure and no throw from the orchestrator's start.
bool ObjetosProcesso::InicializarAgendamento(TZoltDMServerContainer& c) {
  try {
    return orquestrador_->Inicializar(c.Port());
  } catch (const std::exception& e) {
    // The server still forwards calls; job processing stays off.
    c.ExibirMensagem(platform::log::kError, std::string("Processamento de jobs não iniciado: ") + e.what());
    return false;
  }
}

// Suspends the executors, waits for them up to the ini file's bound, and calls encerrar_executores
// only if that wait returns false. Destruir comes last in both cases. The bound is read anew at
// each stop; with esperaparadajobsseg=0 the wait gets no time at all.
void ObjetosProcesso::PararAgendamento(const std::function<void()>& encerrar_executores) {
  orquestrador_->SuspenderExecutores();
  // Running jobs get the bound to finish; then their executors are ended,
  // and their builds end cancelled with the stop text.
  if (!orquestrador_->AguardarExecutores(EsperaParadaJobsDoIni(platform::os::ProgramIniPath()))) {
    encerrar_executores();
  }
  orquestrador_->Destruir();
}

// The caller owns the pool, but it works with the launcher, settings and statistics held here, so
// it must be destroyed before this object.
std::unique_ptr<ExecutorPool> ObjetosProcesso::CriarPool(TZoltDMServerContainer&) {
  return std::make_unique<TZoltGerenteClient>(
      clock_, OpcoesPoolPadrao(*lancador_, *config_executores_, switches_, &estatisticas_->Estatisticas()));
}

// The tunnel borrows the executors and the error list from this object and must not outlive it.
// Its options are read from the ini file for each new tunnel.
std::unique_ptr<Tunel> ObjetosProcesso::CriarTunel(const std::string& porta, const std::string& porta_local) {
  if (!executores_tunel_) throw std::runtime_error(std::string(kTunelIndisponivel));
  TZoltSocketClient::Deps deps{.executores = *executores_tunel_,
                               .erros = *erros_,
                               .opcoes = OpcoesTunelDoIni(platform::os::ProgramIniPath())};
  return std::make_unique<TZoltSocketClient>(LerUrlNuvem(), porta, porta_local, std::move(deps));
}

std::string MensagemConsoleIniciado(const TZoltDMServerContainer& c) {
  constexpr std::string_view kEnter = "\r\nPressione [Enter] para fechar o servidor.";
  std::string m;
  // A pipe name decides the form of the message: no port, address or switch hint is shown then.
  if (!c.PipeName().empty()) {
    m = "\r\nServidor em segundo plano executando via PipeLine como \"" + c.PipeName() + "\"\r\n";
  } else {
    // The hints on changing the port appear only while the configured port is 8080.
    if (c.Port() == 8080) {
      m += "\r\nPara trocar a porta usar /porta:9999 por exemplo\n";
      m += "\r\nPara utilizar HTTPS usar /phttps:9999 por exemplo\n";
    }
    m += "\r\nServidor em segundo plano executando em ";
    m += c.Https() ? "https://127.0.0.1:" : "http://localhost:";
    m += std::to_string(c.ListeningPort() != 0 ? c.ListeningPort() : c.Port()) + "\r\n";
  }
  m += kEnter;
  m += "\n";
  return m;
}

}  // namespace jobs::server
