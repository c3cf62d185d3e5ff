// DESIGN
// A connection is launched by the first thread that reads Rest(): the launch
// lock keeps a second reader waiting for that launch instead of starting
// another worker. The launch never holds the state lock (mu_) across a process
// start, a probe, a node call or a wait, so that Terminar, the pools' reads of
// names and the readiness of other connections never wait for it. Terminar
// requests the stop of the launch's waits (the connection's stop source) and
// ends the local process group; a launch that finds the connection ended
// throws instead of publishing its client.
//
// Waits run on the injected clock: the local rule (local_launch.h) and the
// clone wait (its heartbeat in the broker's registry and its time stamp).
#include "broker/pools/worker_connection.h"

#include <fmt/core.h>

#include <sstream>
#include <stdexcept>
#include <thread>
#include <typeinfo>
#include <utility>

#include "broker/core/broker_config.h"
#include "broker/core/heartbeat_registry.h"
#include "broker/core/session_handover.h"
#include "broker/core/statistics.h"
#include "broker/pools/clone_start.h"
#include "platform/cipher/cipher.h"
#include "platform/os/ansi_code_page.h"
#include "platform/os/ini_file.h"
#include "platform/os/program_paths.h"
#include "platform/rest/logging.h"
#include "platform/settings/settings.h"
#include "product/date_time.h"
#include "product/nconfig.h"
#include "product/startup.h"

namespace broker::pools {

namespace json = platform::json;
namespace log = platform::log;
namespace os = platform::os;
namespace rest = platform::rest;

namespace {

constexpr std::string_view kInstancia = "TnServerApp";
constexpr std::string_view kErroEncerrado = "A conexão com o worker foi encerrada.";

std::string IdDaThread() {
  std::ostringstream s;
  s << std::this_thread::get_id();
  return s.str();
}

// `LerSecaoIni`: one text member per key of the section, in file order; an
// empty document when the section does not exist.
json::Object LerSecaoIni(const std::string& path, std::string_view secao) {
  json::Object doc;
  const os::IniFile ini = os::IniFile::Load(path);
  for (const std::string& chave : ini.Keys(secao)) doc[chave] = ini.ReadString(secao, chave);
  return doc;
}

}  // namespace

// ---- Settings ------------------------------------------------------------------------

bool PackageWorkerSettings::LogEnabled() { return broker::core::PirelConfig().Logar(); }

std::string PackageWorkerSettings::ConnectionSwitches() { return SwitchesConexaoPacotes(); }

std::string PackageWorkerSettings::Product() { return ProdutoPacotes(); }

bool PackageWorkerSettings::MayWriteLogs() { return product::PodeGravarLogs(); }

int PackageWorkerSettings::ConnectionKind() { return TipoConexaoPacotes(); }

bool PackageWorkerSettings::ServiceMode() { return product::EhModoServico(); }

bool PackageWorkerSettings::NewBalancing() { return product::nConfig().GetHabilitarNovoBalance(); }

std::string PackageWorkerSettings::ConnectionIniPath() { return platform::settings::ConnectionIniPath(); }

// ---- The connection -------------------------------------------------------------------

TnServerApp::TnServerApp(const ServerAppDeps& deps, os::Clock& clock)
    : deps_(deps), clock_(clock), criado_em_tick_(clock.TickMs()), ultimo_uso_(clock) {}

TnServerApp::~TnServerApp() {
  if (deps_.ganchos != nullptr && deps_.ganchos->FOnClientDestruido) deps_.ganchos->FOnClientDestruido(FName());
  parar_.request_stop();
  platform::rest::RestClientPtr rest;
  {
    platform::MutexLock lock(mu_);
    rest = std::move(rest_);
  }
  try {
    rest.reset();
  } catch (const std::exception& e) {
    log::Format(log::kWarning, kInstancia, "TnServerApp.Destroy FreeAndNil(FRest): {} - {}", typeid(e).name(),
                e.what());
  }
}

std::string_view TnServerApp::GetClientName() { return product::EhExecutorJobs() ? "ZoltExe" : "VemoExe"; }

std::string TnServerApp::FName() const {
  platform::MutexLock lock(mu_);
  return nome_;
}

void TnServerApp::SetFNameForTest(std::string nome) {
  platform::MutexLock lock(mu_);
  nome_ = std::move(nome);
}

bool TnServerApp::TemRest() const {
  platform::MutexLock lock(mu_);
  return rest_ != nullptr;
}

bool TnServerApp::Terminado() const { return terminado_.load(); }

pid_t TnServerApp::PidLocal() const { return pid_local_.load(); }

void TnServerApp::SetFRun(bool rodando) {
  run_.store(rodando);
  if (!rodando && deps_.ganchos != nullptr && deps_.ganchos->FOnClientParado) {
    deps_.ganchos->FOnClientParado(FName(), false);
  }
}

int64_t TnServerApp::IdProgresso() {
  WorkerSettings* s = deps_.settings;
  if ((s != nullptr && s->ConnectionKind() == 1) || FTipo == TnTipoApp::taWorkerApi) return 0;
  if (id_progresso_.load() == 0 && !(s != nullptr && s->ServiceMode())) {
    int64_t zero = 0;
    id_progresso_.compare_exchange_strong(zero, NovoIdProgresso(clock_.SystemNow()));
  }
  return id_progresso_.load();
}

void TnServerApp::ReiniciarUltimoUso() {
  platform::MutexLock lock(mu_);
  ultimo_uso_.TempoInicio();
}

os::Clock::Duration TnServerApp::TempoDesdeUltimoUso() const {
  platform::MutexLock lock(mu_);
  return ultimo_uso_.Decorrido();
}

std::string TnServerApp::UltimaRequest() const {
  platform::MutexLock lock(mu_);
  return ultima_request_;
}

void TnServerApp::SetUltimaRequest(std::string_view request) {
  platform::MutexLock lock(mu_);
  ultima_request_ = std::string(request);
}

CloneNodePtr TnServerApp::No() {
  const bool novo = deps_.settings != nullptr && deps_.settings->NewBalancing();
  return novo ? Worker.lock() : RemoteServer.lock();
}

std::string TnServerApp::WorkerName() {
  CloneNodePtr no = No();
  return no != nullptr ? no->Apelido() : std::string();
}

std::vector<std::string> TnServerApp::MontarParametros() {
  const std::string nome = FName();
  WorkerSettings* s = deps_.settings;
  switch (FTipo) {
    case TnTipoApp::taWorkerCloud:
      return {"/nome:\"" + nome + "\"", "/porta:" + std::to_string(Porta.load())};
    case TnTipoApp::taWorkerApi:
    case TnTipoApp::taWorkerJobs: {
      const std::string conexao = onGetConnectionParams ? onGetConnectionParams()
                                  : s != nullptr        ? s->ConnectionSwitches()
                                                        : std::string();
      return MontarArgumentosWorker(nome, Porta.load(), conexao, s != nullptr ? s->Product() : std::string("Orvane"),
                                    s != nullptr && s->MayWriteLogs());
    }
  }
  return {};
}

bool TnServerApp::Terminar() {
  parar_.request_stop();
  platform::MutexLock lock(mu_);
  if (terminado_.exchange(true)) return false;
  if (processo_) EncerrarGrupo(*processo_);
  return true;
}

bool TnServerApp::ProcessoLocalAtivo() {
  platform::MutexLock lock(mu_);
  if (terminado_.load() || !processo_) return false;
  return !processo_->Wait(std::chrono::milliseconds(0)).has_value();
}

rest::RestClient& TnServerApp::Rest() {
  platform::MutexLock lancamento(lancamento_mu_);
  {
    platform::MutexLock lock(mu_);
    if (terminado_.load()) throw std::runtime_error(std::string(kErroEncerrado));
    if (rest_) return *rest_;
  }
  product::TnTempo tempo(clock_);
  if (FIsRemote) {
    rest::RestClient& r = LevantarEXERemoto();
    log::Format(log::kDebug, kInstancia, "{}:       TnServerApp.GetRest.LevantarEXERemoto", tempo.TempoFinal());
    return r;
  }
  rest::RestClient& r = LevantarEXELocal();
  log::Format(log::kDebug, kInstancia, "{}:       TnServerApp.GetRest.LevantarEXELocal", tempo.TempoFinal());
  return r;
}

std::shared_ptr<contracts::InCloneControl> TnServerApp::CloneControl() {
  return std::make_shared<contracts::CloneControlProxy>(Rest());
}

std::shared_ptr<contracts::IServicoModulo> TnServerApp::ServicoModulo() {
  if (FTipo != TnTipoApp::taWorkerApi && FTipo != TnTipoApp::taWorkerJobs) return nullptr;
  return std::make_shared<contracts::ServicoModuloProxy>(Rest());
}

std::shared_ptr<contracts::IServicoIntegracao> TnServerApp::ServicoIntegracao() {
  if (FTipo != TnTipoApp::taWorkerApi) return nullptr;
  return std::make_shared<contracts::ServicoIntegracaoProxy>(Rest());
}

std::shared_ptr<contracts::IPirelExeServicos> TnServerApp::PirelExeServicos() {
  if (FTipo != TnTipoApp::taWorkerCloud) return nullptr;
  return std::make_shared<contracts::PirelExeServicosProxy>(Rest());
}

void TnServerApp::GerarNome() {
  const std::string nome = FNameBase + "_" + product::FormatDateTime("dd_hh_nn_ss_zzz", clock_.SystemNow()) + "_" +
                           IdDaThread();
  platform::MutexLock lock(mu_);
  nome_ = nome;
}

void TnServerApp::Falhar(std::string_view operacao, const std::string& erro) {
  if (deps_.estatisticas != nullptr) {
    try {
      deps_.estatisticas->RegistrarErro(operacao, "", "", erro, static_cast<int>(FTipo));
    } catch (const std::exception& e) {
      // The entry is journaled; only the "Error" log failed. The launch's own
      // error is what the caller must see.
      log::Format(log::kError, kInstancia, "Falha ao gravar o log de erros: {}", e.what());
    }
  }
  throw std::runtime_error(erro);
}

void TnServerApp::Adotar(const std::string& nome, const std::string& host) {
  rest::RestClientPtr cliente = NovoCliente(host);
  platform::MutexLock lock(mu_);
  if (terminado_.load()) throw std::runtime_error(std::string(kErroEncerrado));
  nome_ = nome;
  rest_ = std::move(cliente);
}

rest::RestClientPtr TnServerApp::NovoCliente(const std::string& host) const {
  rest::RestClientOptions o;
  o.host = host;
  o.port = static_cast<uint16_t>(Porta.load());
  o.root = "root";
  o.send_timeout = deps_.tempo_limite_chamadas;
  o.receive_timeout = deps_.tempo_limite_chamadas;
  return std::make_unique<rest::RestClient>(o);
}

rest::RestClient& TnServerApp::LevantarEXELocal() {
  // A connection of a type outside the launch table is never launched.
  if (!TipoAppValido(FTipo)) throw std::invalid_argument("Tipo de worker inválido.");
  CHECK(deps_.spawner != nullptr);
  GerarNome();
  const std::string nome = FName();
  const int porta = Porta.load();

  os::SpawnOptions o;
  o.form = os::SpawnForm::kJob;
  o.program = (deps_.pasta_programa.empty() ? os::ProgramFolder() : deps_.pasta_programa) +
              std::string(ExecutavelTipoApp(FTipo));
  o.args = MontarParametros();
  if (deps_.settings != nullptr && deps_.settings->LogEnabled()) o.args.push_back("/log");
  // Workers write their own logs; their console output has no reader.
  o.stdout_target = os::OutputTarget::Null();
  o.stderr_target = os::OutputTarget::Null();
  // A connection dropped without Terminar still leaves no worker behind.
  o.kill_on_destroy = true;
  os::ProcessPtr novo = deps_.spawner->Spawn(o);
  const pid_t pid = novo->Pid();
  rest::RestClientPtr cliente = NovoCliente("127.0.0.1");
  rest::RestClient* r = cliente.get();
  {
    platform::MutexLock lock(mu_);
    // A repeated launch replaces an earlier process that never answered.
    if (processo_) EncerrarGrupo(*processo_);
    processo_ = std::move(novo);
    pid_local_.store(pid);
    if (terminado_.load()) {
      EncerrarGrupo(*processo_);
      throw std::runtime_error(std::string(kErroEncerrado));
    }
    // Kept from now on: a later read after a failed wait returns it.
    rest_ = std::move(cliente);
  }

  IdentidadeEsperada esperado;
  esperado.nome = nome;
  // The broker's own worker executable is outside this system and cannot name
  // itself; ours (types 1 and 2) must.
  esperado.sem_identidade_aceita = FTipo == TnTipoApp::taWorkerCloud;
  const std::chrono::milliseconds limite = deps_.esperas_locais.tempo_limite_sonda;
  const Prontidao pronto = AguardarProntidao(
      clock_, parar_.get_token(), deps_.esperas_locais, [&] { return SondarWorker("127.0.0.1", porta, limite); },
      [&] { return ProcessoLocalAtivo(); }, esperado);
  switch (pronto) {
    case Prontidao::kPronto:
      break;
    case Prontidao::kOutroProcesso: {
      // Another program's listener: neither its client nor our process stays.
      platform::MutexLock lock(mu_);
      rest_.reset();
      if (processo_) EncerrarGrupo(*processo_);
    }
      Falhar(kOperacaoCriarClient, ErroPortaOcupada(porta, "worker"));
    case Prontidao::kProcessoTerminou:
      Falhar(kOperacaoCriarClient, std::string(kErroCriarClient));
    case Prontidao::kTempoLimite:
      Falhar(kOperacaoCriar, std::string(kErroTempoLimiteLocal));
  }
  if (FTipo == TnTipoApp::taWorkerApi || FTipo == TnTipoApp::taWorkerJobs) {
    // Its answer and status are the worker's own: the first call meets them.
    r->Call("GET", AlvoCarregar(nome, IdProgresso()));
  }
  return *r;
}

std::string TnServerApp::TextoConexaoClone() {
  const std::string conexao = json::GetString(FSession, "Conexao");
  const std::string path = deps_.settings != nullptr ? deps_.settings->ConnectionIniPath() : std::string();
  json::Object secao = path.empty() ? json::Object() : LerSecaoIni(path, conexao);
  return platform::cipher::Base64Encode(os::ThroughAnsiCodePage(json::Serialize(secao)));
}

rest::RestClient& TnServerApp::LevantarEXERemoto() {
  GerarNome();
  const std::string nome = FName();
  CloneNodePtr no = No();
  if (no == nullptr) throw std::runtime_error("O nó do clone " + nome + " não está disponível.");
  std::shared_ptr<contracts::InCloneControl> controle = no->CloneControl();

  const CloneIniciado clone = IniciarClone(*controle, nome, json::Value(broker::core::SessaoParaBase64(FSession)),
                                          json::Value(TextoConexaoClone()));
  Porta.store(clone.porta);
  PID.store(clone.pid);

  const std::string host = no->Host();
  rest::RestClientPtr cliente = NovoCliente(host);
  rest::RestClient* r = cliente.get();
  {
    platform::MutexLock lock(mu_);
    if (terminado_.load()) throw std::runtime_error(std::string(kErroEncerrado));
    rest_ = std::move(cliente);
  }
  // The job executor sends no heartbeat and has nothing to load.
  if (FTipo == TnTipoApp::taWorkerJobs) return *r;
  AguardarClone(host);
  if (FTipo == TnTipoApp::taWorkerApi) contracts::ServicoModuloProxy(*r).Carregar(nome, static_cast<int32_t>(IdProgresso()));
  return *r;
}

void TnServerApp::AguardarClone(const std::string& host) {
  CHECK(deps_.registro != nullptr);
  const std::string nome = FName();
  const int porta = Porta.load();
  const std::stop_token parar = parar_.get_token();
  product::TnTempo tempo(clock_);
  for (;;) {
    const int64_t ms = tempo.DecorridoMs();
    if (deps_.registro->ClienteEstaAtivo(nome)) {
      // A time stamp that names another program is not our clone's.
      std::optional<IdentidadeWorker> quem = SondarWorker(host, porta, deps_.tempo_limite_sonda_clone);
      if (quem && (quem->nome.empty() || quem->nome == nome)) {
        log::Format(log::kDebug, kInstancia, "[PERF] Worker pronto: {} em {}ms", nome, tempo.DecorridoMs());
        return;
      }
      log::Format(log::kDebug, kInstancia, "[PERF] Aguardando worker (heartbeat ok, sync falhou): {} Elapsed={}ms",
                  nome, ms);
    } else {
      log::Format(log::kDebug, kInstancia, "[PERF] Aguardando worker (sem heartbeat): {} Elapsed={}ms", nome, ms);
    }
    if (tempo.Decorrido() > deps_.espera_clone) {
      Falhar("GetClient.CriarRemoto", "Cliente nao respondeu em 30s: " + nome);
    }
    if (!clock_.SleepFor(deps_.intervalo_clone, parar)) throw std::runtime_error(std::string(kErroEncerrado));
  }
}

}  // namespace broker::pools
