#include "jobs/server/executor_pool.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "platform/os/check.h"
#include "platform/os/clock.h"
#include "platform/os/scope_exit.h"
#include "platform/os/switches.h"
#include "platform/db/connection.h"
#include "platform/rest/logging.h"

namespace jobs::server {

namespace log = platform::log;
namespace os = platform::os;

namespace {

constexpr std::string_view kInstancia = "TZoltGerenteClient";
constexpr std::string_view kSemClient = "Não foi possível carregar o Client.";

}  // namespace

EstadoPool& EstadoPoolProcesso() {
  // Never destroyed: executors may be ended while the process exits.
  static EstadoPool* estado = new EstadoPool();
  return *estado;
}

std::string ChaveExecutores() {
  const platform::db::TnDMConexao* con = platform::db::nDMConexao();
  if (con == nullptr) return std::string(TnServerApp::GetClientName());
  return std::string(TnServerApp::GetClientName()) + "_Cx" + con->NomeConexao();
}

OpcoesPool OpcoesPoolPadrao(ExecutorLauncher& processos, ExecutorSettings& config, const os::Switches& switches,
                            broker::core::Statistics* estatisticas) {
  OpcoesPool o;
  o.lancador = LancadorPadrao(processos, config, estatisticas);
  o.porta_ini = static_cast<int>(switches.Int("ReservaPortaIni", 12010));
  o.porta_fim = static_cast<int>(switches.Int("ReservaPortaFim", 13009));
  return o;
}

TZoltGerenteClient::TZoltGerenteClient(os::Clock& clock, OpcoesPool opcoes, EstadoPool& estado)
    : clock_(clock), opcoes_(std::move(opcoes)), estado_(estado) {
  estado_.portas.IniciarRange(opcoes_.porta_ini, opcoes_.porta_fim);
  if (opcoes_.vigia.count() > 0) vigia_ = std::jthread([this](std::stop_token parar) { Vigiar(parar); });
}

TZoltGerenteClient::~TZoltGerenteClient() {
  if (vigia_.joinable()) {
    vigia_.request_stop();
    vigia_.join();
  }
  DerrubarTodos();
}

ServerAppPtr TZoltGerenteClient::GetClient(bool request_job, bool criar_novo) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  const std::string chave = opcoes_.chave ? opcoes_.chave() : ChaveExecutores();
  const os::Clock::MonoTime inicio = clock_.Now();
  os::Clock::MonoTime ultimo_log = inicio;
  auto segundos_desde = [&](os::Clock::MonoTime t) { return duration_cast<seconds>(clock_.Now() - t); };

  int tentativas = 0;
  std::string erro;
  while (!fim_.stop_requested()) {
    erro.clear();
    ServerAppPtr escolhido;
    if (!(request_job && criar_novo)) escolhido = TomarOcioso(chave);
    if (!escolhido) {
      if (PodeCriarClient(request_job)) {
        escolhido = CriarClient(chave, request_job, tentativas, erro);
      } else if (segundos_desde(ultimo_log) > seconds(2)) {
        log::Write(log::kInfo, kInstancia, "Aguardando liberação do client.");
        ultimo_log = clock_.Now();
      }
    }
    if (escolhido) return escolhido;
    clock_.SleepFor(kPausa, fim_.get_token());
    if (tentativas > kLimiteCriacoes || segundos_desde(inicio) > kEsperaTotal) break;
  }
  if (erro.empty() && segundos_desde(inicio) > kEsperaTotal) {
    erro = "Tempo limite de " + std::to_string(kEsperaTotal.count()) + " segundos aguardando client disponivel.";
  }
  throw std::runtime_error(erro.empty() ? std::string(kSemClient) : erro);
}

ServerAppPtr TZoltGerenteClient::TomarOcioso(const std::string& chave) {
  for (;;) {
    ServerAppPtr c;
    {
      platform::RecursiveMutexLock lock(mu_);
      c = TomarOciosoLocked(chave);
    }
    // Checked outside the lock: the handle's own lock may wait for an ending.
    if (!c || c->ProcessoAtivo()) return c;
    log::Format(log::kWarning, kInstancia, "O executor {} terminou sem ser derrubado; outro toma o lugar.", c->FName());
    DerubarClient(c);
  }
}

ServerAppPtr TZoltGerenteClient::TomarOciosoLocked(const std::string& chave) {
  for (const ServerAppPtr& c : lista_) {
    TnServerApp::Marcas& marcas = c->MarcasPool(mu_);
    DCHECK(!marcas.FMorto);  // an ended handle has left the list
    if (!marcas.FRun && c->FKeyStr == chave) {
      marcas.FRun = true;
      marcas.FPortador = std::this_thread::get_id();
      return c;
    }
  }
  return nullptr;
}

bool TZoltGerenteClient::DentroDoLimiteLocked(bool request_job) const {
  return lista_.size() < static_cast<size_t>(kLimiteClients) ||
         (request_job && lista_.size() <= static_cast<size_t>(kLimiteClientsJobs));
}

bool TZoltGerenteClient::PodeCriarClient(bool request_job) {
  platform::RecursiveMutexLock lock(mu_);
  if (lista_.size() < static_cast<size_t>(kLimiteClients)) return true;
  if (DentroDoLimiteLocked(request_job)) {
    log::Write(log::kInfo, kInstancia, "Criado client específico para o Jobs.");
    return true;
  }
  return false;
}

ServerAppPtr TZoltGerenteClient::CriarClient(const std::string& chave, bool request_job, int& tentativas,
                                               std::string& erro) {
  ++tentativas;
  auto app = std::make_shared<TnServerApp>(opcoes_.lancador, clock_);
  app->Porta = estado_.portas.GetPortaDisponivel();
  if (app->Porta == 0) return nullptr;
  app->FKeyStr = chave;
  {
    platform::RecursiveMutexLock lock(mu_);
    if (fim_.stop_requested()) {
      estado_.portas.DesalocarPorta(app->Porta);
      return nullptr;
    }
    // Checked again with the insertion: calls that passed PodeCriarClient
    // together must not take the list past its limit.
    if (!DentroDoLimiteLocked(request_job)) {
      estado_.portas.DesalocarPorta(app->Porta);
      --tentativas;  // nothing was tried: the call waits like any other
      return nullptr;
    }
    const uint32_t numero = ++estado_.contador;
    // In the list and in use while it starts: no other call takes it.
    TnServerApp::Marcas& marcas = app->MarcasPool(mu_);
    marcas.FRun = true;
    marcas.FPortador = std::this_thread::get_id();
    app->FNameBase = chave + "_i" + std::to_string(lista_.size()) + "_t" + std::to_string(numero);
    lista_.push_back(app);
    count_.store(static_cast<int>(lista_.size()));
  }
  try {
    app->Rest();
    return app;
  } catch (const std::exception& e) {
    erro = e.what();
    DerubarClient(app);
    return nullptr;
  }
}

void TZoltGerenteClient::DerubarClient(const ServerAppPtr& client) {
  if (!client) return;
  {
    platform::RecursiveMutexLock lock(mu_);
    // The holder's own ending is its release: it does not release the executor
    // afterwards, and nothing waits for it (nor for an ending already running).
    TnServerApp::Marcas& marcas = client->MarcasPool(mu_);
    if (marcas.FRun && marcas.FPortador == std::this_thread::get_id()) {
      marcas.FRun = false;
      marcas.FPortador = {};
    }
    if (marcas.FMorto) return;
    marcas.FMorto = true;
    std::erase(lista_, client);
    count_.store(static_cast<int>(lista_.size()));
  }
  Encerrar({client});
}

void TZoltGerenteClient::Vigiar(std::stop_token parar) {
  while (clock_.SleepFor(opcoes_.vigia, parar) && !fim_.stop_requested()) VerificarOciosos();
}

void TZoltGerenteClient::VerificarOciosos() {
  std::vector<ServerAppPtr> todos;
  {
    platform::RecursiveMutexLock lock(mu_);
    todos = lista_;
  }
  for (const ServerAppPtr& c : todos) {
    // Reaps an ended process: it does not stay a zombie while the pool holds it.
    if (c->ProcessoAtivo()) continue;
    {
      platform::RecursiveMutexLock lock(mu_);
      // A held one (starting, or serving a call that will fail) is its holder's to end.
      TnServerApp::Marcas& marcas = c->MarcasPool(mu_);
      if (marcas.FRun || marcas.FMorto) continue;
      // Taken by this thread: no call gets it while it ends.
      marcas.FRun = true;
      marcas.FPortador = std::this_thread::get_id();
    }
    log::Format(log::kWarning, kInstancia, "O executor ocioso {} terminou sem ser derrubado.", c->FName());
    DerubarClient(c);
  }
}

void TZoltGerenteClient::Encerrar(const std::vector<ServerAppPtr>& clients) {
  // Every process first, then one wait for all holders: ending many executors
  // costs one wait, not one per busy executor.
  for (const ServerAppPtr& c : clients) {
    try {
      c->Terminar();
    } catch (const std::exception& e) {
      log::Format(log::kWarning, kInstancia, "Falha ao terminar o executor {}: {}", c->FName(), e.what());
    }
    // Given back, or the range would run out as executors come and go.
    if (c->Porta != 0) estado_.portas.DesalocarPorta(c->Porta);
  }
  auto algum_em_uso = [&] {
    platform::RecursiveMutexLock lock(mu_);
    return std::any_of(clients.begin(), clients.end(),
                       [this](const ServerAppPtr& c) REQUIRES(mu_) { return c->MarcasPool(mu_).FRun; });
  };
  // The holder sees its call fail and releases the executor.
  for (int i = 0; i < kPausasFim && algum_em_uso(); ++i) clock_.SleepFor(kPausaFim, std::stop_token());
  platform::RecursiveMutexLock lock(mu_);
  for (const ServerAppPtr& c : clients) {
    // A handle still held keeps its REST client until its last holder lets go.
    if (!c->MarcasPool(mu_).FRun) c->LiberarRest();
  }
}

void TZoltGerenteClient::DerrubarTodos() {
  fim_.request_stop();
  std::vector<ServerAppPtr> todos;
  {
    platform::RecursiveMutexLock lock(mu_);
    todos.swap(lista_);
    count_.store(0);
    std::erase_if(todos, [this](const ServerAppPtr& c) REQUIRES(mu_) { return c->MarcasPool(mu_).FMorto; });
    for (const ServerAppPtr& c : todos) c->MarcasPool(mu_).FMorto = true;
  }
  if (!todos.empty()) Encerrar(todos);
}

void TZoltGerenteClient::Finalizar() { DerrubarTodos(); }

void TZoltGerenteClient::RunClients(int64_t quantidade) {
  std::vector<ServerAppPtr> obtidos;
  // Idle afterwards, also those already started when a later start fails.
  os::ScopeExit soltar([&] {
    platform::RecursiveMutexLock lock(mu_);
    for (const ServerAppPtr& c : obtidos) c->MarcasPool(mu_).FRun = false;
  });
  for (int64_t i = 0; i < quantidade; ++i) obtidos.push_back(GetClient(false, false));
}

int TZoltGerenteClient::Count() {
  platform::RecursiveMutexLock lock(mu_);
  return static_cast<int>(lista_.size());
}

void TZoltGerenteClient::Parar(const ServerAppPtr& client) {
  if (!client) return;
  platform::RecursiveMutexLock lock(mu_);
  TnServerApp::Marcas& marcas = client->MarcasPool(mu_);
  marcas.FRun = false;
  marcas.FPortador = {};
}

ServerAppPtr TZoltGerenteClient::PorNome(std::string_view nome) {
  platform::RecursiveMutexLock lock(mu_);
  for (const ServerAppPtr& c : lista_) {
    if (c->FName() == nome) return c;
  }
  return nullptr;
}

void TZoltGerenteClient::ComLista(const std::function<void(const std::vector<ServerAppPtr>&)>& visita) {
  platform::RecursiveMutexLock lock(mu_);
  visita(lista_);
}

}  // namespace jobs::server
