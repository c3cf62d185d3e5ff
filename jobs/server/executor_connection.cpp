#include "jobs/server/executor_connection.h"

#include <stdexcept>
#include <stop_token>
#include <utility>

#include "broker/core/statistics.h"
#include "broker/pools/clone_start.h"
#include "broker/pools/worker_connection.h"
#include "contracts/servico_modulo.h"
#include "jobs/server/zolt_config.h"
#include "platform/os/ascii.h"
#include "platform/os/program_paths.h"
#include "platform/os/switches.h"
#include "platform/db/connection.h"
#include "product/date_time.h"
#include "product/startup.h"
#include "platform/rest/http_types.h"
#include "platform/rest/logging.h"
#include "product/stopwatch.h"

namespace jobs::server {

namespace log = platform::log;
namespace os = platform::os;
namespace db = platform::db;
namespace rest = platform::rest;

namespace {

constexpr std::string_view kInstancia = "TnServerApp";
constexpr std::string_view kErroEncerrado = "O executor foi encerrado.";
constexpr std::string_view kErroCarregar = "O executor não respondeu ao Carregar.";

void Journal(broker::core::Statistics* estatisticas, std::string_view operacao, std::string_view erro) {
  if (estatisticas == nullptr) return;
  try {
    estatisticas->RegistrarErro(operacao, "", "", erro, 0);
  } catch (const std::exception& e) {
    // The entry is journaled; only the "Error" log failed. The start's own
    // error is what the caller must see.
    log::Format(log::kError, kInstancia, "Falha ao gravar o log de erros: {}", e.what());
  }
}

// A client of the executor on 127.0.0.1:`porta` whose sends and receives give
// up after `tempo_limite`.
rest::RestClientOptions OpcoesCliente(int porta, std::chrono::milliseconds tempo_limite) {
  rest::RestClientOptions o;
  o.host = "127.0.0.1";
  o.port = static_cast<uint16_t>(porta);
  o.root = "root";
  o.send_timeout = tempo_limite;
  o.receive_timeout = tempo_limite;
  return o;
}

using broker::pools::EncerrarGrupo;

}  // namespace

ZoltExeLauncher::ZoltExeLauncher(os::Clock& clock) : spawner_(os::NewProcessSpawner(clock)) {}

os::ProcessPtr ZoltExeLauncher::Start(const std::vector<std::string>& args) {
  os::SpawnOptions o;
  o.form = os::SpawnForm::kJob;
  o.program = os::ProgramFolder() + std::string(TnServerApp::GetClientName());
  o.args = args;
  // Executors write their own logs; their console output has no reader.
  o.stdout_target = os::OutputTarget::Null();
  o.stderr_target = os::OutputTarget::Null();
  o.kill_on_destroy = true;
  return spawner_->Spawn(o);
}

rest::RestClientPtr ZoltExeLauncher::NewClient(int porta, std::chrono::milliseconds tempo_limite) {
  return std::make_unique<rest::RestClient>(OpcoesCliente(porta, tempo_limite));
}

std::optional<IdentidadeExecutor> ZoltExeLauncher::Probe(int porta, std::chrono::milliseconds tempo_limite) {
  return SondarExecutor(porta, tempo_limite);
}

bool ZoltExecutorSettings::LogEnabled() { return TZoltConfig::Instancia().Logar(); }

std::string ZoltExecutorSettings::ConnectionSwitches() { return broker::pools::SwitchesConexaoPacotes(); }

std::string ZoltExecutorSettings::ConnectionName() {
  const db::TnDMConexao* con = db::nDMConexao();
  return con != nullptr ? con->NomeConexao() : std::string();
}

std::string ZoltExecutorSettings::Product() { return broker::pools::ProdutoPacotes(); }

bool ZoltExecutorSettings::MayWriteLogs() { return product::PodeGravarLogs(); }

int ZoltExecutorSettings::ConnectionKind() { return broker::pools::TipoConexaoPacotes(); }

bool ZoltExecutorSettings::ServiceMode() { return product::EhModoServico(); }

LancadorExecutor LancadorPadrao(ExecutorLauncher& processos, ExecutorSettings& config,
                                broker::core::Statistics* estatisticas) {
  LancadorExecutor l;
  l.processos = &processos;
  l.config = &config;
  l.estatisticas = estatisticas;
  l.porta_zolt = os::Switches::FromCurrentProcess().Value("porta");
  return l;
}

std::optional<IdentidadeExecutor> SondarExecutor(int porta, std::chrono::milliseconds tempo_limite) {
  return broker::pools::SondarWorker("127.0.0.1", porta, tempo_limite);
}

struct TnServerApp::Impl {
  Impl(const LancadorExecutor& l, os::Clock& c) : lancador(l), clock(c) {}

  const LancadorExecutor lancador;
  os::Clock& clock;
  // Terminar cuts the waits of a start in progress short.
  std::stop_source parar;
  std::atomic<pid_t> pid{0};
  std::atomic<bool> iniciado{false};
  std::atomic<bool> terminado{false};
  std::atomic<int64_t> id_progresso{0};

  // The process and the REST client: the start (the holder's thread) sets
  // them, Terminar and LiberarRest (the pool) end them.
  platform::Mutex mu;
  os::ProcessPtr processo GUARDED_BY(mu);
  rest::RestClientPtr rest GUARDED_BY(mu);

  mutable platform::Mutex nome_mu;
  std::string nome GUARDED_BY(nome_mu);
};

TnServerApp::TnServerApp(const LancadorExecutor& lancador, os::Clock& clock)
    : impl_(std::make_unique<Impl>(lancador, clock)) {}

TnServerApp::~TnServerApp() {
  impl_->parar.request_stop();
  platform::MutexLock lock(impl_->mu);
  impl_->rest.reset();
  if (impl_->processo) EncerrarGrupo(*impl_->processo);
}

std::string TnServerApp::FName() const {
  platform::MutexLock lock(impl_->nome_mu);
  return impl_->nome;
}

pid_t TnServerApp::Pid() const { return impl_->pid.load(); }

bool TnServerApp::Iniciado() const { return impl_->iniciado.load(); }

bool TnServerApp::Terminado() const { return impl_->terminado.load(); }

std::vector<std::string> TnServerApp::MontarParametros() const {
  const LancadorExecutor& l = impl_->lancador;
  ExecutorSettings* config = l.config;
  std::vector<std::string> args = broker::pools::MontarArgumentosWorker(
      FName(), Porta,
      onGetConnectionParams ? onGetConnectionParams()
                            : (config != nullptr ? config->ConnectionSwitches() : std::string()),
      config != nullptr ? config->Product() : std::string("Orvane"), config != nullptr && config->MayWriteLogs());
  args.push_back("/PortaZolt:" + l.porta_zolt);
  if (config != nullptr && config->LogEnabled()) args.push_back("/log");
  return args;
}

int64_t TnServerApp::IdProgresso() {
  ExecutorSettings* config = impl_->lancador.config;
  if (config != nullptr && config->ConnectionKind() == 1) return 0;
  if (impl_->id_progresso.load() == 0 && !(config != nullptr && config->ServiceMode())) {
    impl_->id_progresso.store(broker::pools::NovoIdProgresso(impl_->clock.SystemNow()));
  }
  return impl_->id_progresso.load();
}

rest::RestClient& TnServerApp::Rest() {
  {
    platform::MutexLock lock(impl_->mu);
    if (impl_->terminado.load()) throw std::runtime_error(std::string(kErroEncerrado));
    if (impl_->rest) return *impl_->rest;
  }
  product::TnTempo tempo(impl_->clock);
  if (IsRemote) {
    rest::RestClient& r = LevantarEXERemoto();
    log::Format(log::kDebug, kInstancia, "{}:       TnServerApp.GetRest.LevantarEXERemoto", tempo.TempoFinal());
    return r;
  }
  rest::RestClient& r = LevantarEXELocal();
  log::Format(log::kDebug, kInstancia, "{}:       TnServerApp.GetRest.LevantarEXELocal", tempo.TempoFinal());
  return r;
}

void TnServerApp::GerarNome() {
  const std::string nome =
      FNameBase + "_" + product::FormatDateTime("dd_hh_nn_ss_zzz", impl_->clock.SystemNow());
  {
    platform::MutexLock lock(impl_->nome_mu);
    impl_->nome = nome;
  }
  if (impl_->lancador.estatisticas != nullptr) {
    impl_->lancador.estatisticas->AtualizarRequestAtiva(nome, FNameBase, FKeyStr, "");
  }
}

rest::RestClient& TnServerApp::LevantarEXELocal() {
  const LancadorExecutor& l = impl_->lancador;
  os::Clock& clock = impl_->clock;
  const std::stop_token parar = impl_->parar.get_token();

  // A handle made without a launcher is never started.
  CHECK(l.processos != nullptr);
  ExecutorLauncher& processos = *l.processos;
  GerarNome();
  const std::vector<std::string> args = MontarParametros();

  os::ProcessPtr novo = processos.Start(args);
  os::Process* processo = novo.get();
  {
    platform::MutexLock lock(impl_->mu);
    // A repeated start replaces an earlier process that never answered.
    if (impl_->processo) EncerrarGrupo(*impl_->processo);
    impl_->processo = std::move(novo);
    impl_->pid.store(processo != nullptr ? processo->Pid() : 0);
    if (impl_->terminado.load()) {
      if (processo != nullptr) EncerrarGrupo(*processo);
      throw std::runtime_error(std::string(kErroEncerrado));
    }
  }

  // Ends a start that cannot complete: the process is not left behind.
  auto falhar = [&](std::string_view operacao, std::string_view erro) {
    {
      platform::MutexLock lock(impl_->mu);
      if (impl_->processo) EncerrarGrupo(*impl_->processo);
    }
    Journal(l.estatisticas, operacao, erro);
    throw std::runtime_error(std::string(erro));
  };
  // Ours only when our process runs and the answer names us: a port that
  // another program took first answers with another name, or none.
  const std::string nome = FName();
  broker::pools::IdentidadeEsperada esperado;
  esperado.nome = nome;
  esperado.conexao = l.config != nullptr ? l.config->ConnectionName() : std::string();
  broker::pools::EsperasProntidao esperas;
  esperas.inicial = l.espera_inicial;
  esperas.entre_sondas = l.espera_tentativa;
  esperas.sondas = l.tentativas;
  esperas.tempo_limite_sonda = l.tempo_limite_sonda;
  switch (broker::pools::AguardarProntidao(
      clock, parar, esperas, [&] { return processos.Probe(Porta, l.tempo_limite_sonda); },
      [&] { return ProcessoAtivo(); }, esperado)) {
    case broker::pools::Prontidao::kPronto:
      break;
    case broker::pools::Prontidao::kOutroProcesso:
      falhar(broker::pools::kOperacaoCriarClient, broker::pools::ErroPortaOcupada(Porta, "executor"));
      break;
    case broker::pools::Prontidao::kProcessoTerminou:
      falhar(broker::pools::kOperacaoCriarClient, broker::pools::kErroCriarClient);
      break;
    case broker::pools::Prontidao::kTempoLimite:
      falhar(broker::pools::kOperacaoCriar, broker::pools::kErroTempoLimiteLocal);
      break;
  }

  const std::string alvo = broker::pools::AlvoCarregar(nome, IdProgresso());
  try {
    // Its status and answer are the executor's own: the first forwarded call
    // meets them. No answer at all means an executor that cannot serve.
    processos.NewClient(Porta, l.tempo_limite_carregar)->Call("GET", alvo);
  } catch (const rest::ClientError& e) {
    log::Format(log::kError, kInstancia, "Carregar sem resposta de {}: {}", nome, e.what());
    falhar("GetClient.Carregar", kErroCarregar);
  }
  rest::RestClientPtr cliente = processos.NewClient(Porta, l.tempo_limite_chamadas);

  platform::MutexLock lock(impl_->mu);
  if (impl_->terminado.load()) throw std::runtime_error(std::string(kErroEncerrado));
  impl_->rest = std::move(cliente);
  impl_->iniciado.store(true);
  return *impl_->rest;
}

rest::RestClient& TnServerApp::LevantarEXERemoto() {
  GerarNome();
  const std::string nome = FName();
  std::shared_ptr<broker::pools::CloneNode> no = RemoteServer.lock();
  if (no == nullptr) throw std::runtime_error("O nó do executor " + nome + " não está disponível.");
  // The node's control connection (made and waited for on first use), then
  // the port of the session's database on it.
  const broker::pools::CloneIniciado clone = broker::pools::IniciarClone(*no->CloneControl(), nome, FSession, nullptr);
  Porta = clone.porta;

  rest::RestClientOptions o = OpcoesCliente(Porta, impl_->lancador.tempo_limite_carregar);
  o.host = no->Host();
  try {
    // Its answer is the executor's own: the first forwarded call meets it.
    rest::RestClient carregar(o);
    contracts::ServicoModuloProxy(carregar).Carregar(nome, static_cast<int32_t>(IdProgresso()));
  } catch (const std::exception& e) {
    log::Format(log::kWarning, kInstancia, "Carregar de {} em {}:{}: {}", nome, o.host, Porta, e.what());
  }
  o.send_timeout = impl_->lancador.tempo_limite_chamadas;
  o.receive_timeout = impl_->lancador.tempo_limite_chamadas;
  auto cliente = std::make_unique<rest::RestClient>(o);

  platform::MutexLock lock(impl_->mu);
  if (impl_->terminado.load()) throw std::runtime_error(std::string(kErroEncerrado));
  impl_->rest = std::move(cliente);
  impl_->iniciado.store(true);
  return *impl_->rest;
}

bool TnServerApp::ProcessoAtivo() {
  platform::MutexLock lock(impl_->mu);
  if (impl_->terminado.load() || !impl_->processo) return false;
  return !impl_->processo->Wait(std::chrono::milliseconds(0)).has_value();
}

void TnServerApp::Terminar() {
  impl_->parar.request_stop();
  platform::MutexLock lock(impl_->mu);
  if (impl_->terminado.exchange(true)) return;
  if (impl_->processo) EncerrarGrupo(*impl_->processo);
}

void TnServerApp::LiberarRest() {
  platform::MutexLock lock(impl_->mu);
  impl_->rest.reset();
}

}  // namespace jobs::server
