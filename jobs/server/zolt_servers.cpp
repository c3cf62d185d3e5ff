// DESIGN
// Threads: request threads call GetClient, GetClientVemo and PararClient;
// each server's recycle thread (a jthread on the injected clock) runs the
// expiry every 61 s; the slave registry walks the slaves' lists from request
// threads and the recycle threads.
// Locks: the server lock guards the client lists and the clients' pool marks
// and is held only to look at or change them (and, nested, the free-port
// list's lock). The slave registry's list lock is never taken under it: the
// registry hands out a copy of its list, and the expiry lets go of the server
// lock before it runs the registry's expiry (the balancer's walk takes a
// server lock while the registry works under its own: the other order would
// deadlock). Starts (Rest), node calls, process ends and the search's sleeps
// run with no lock held.
// Ownership: lists hold shared clients; the thread that takes a client out of
// its list ends it (TnServerApp::Terminar is idempotent).
// Shutdown: the destructor stops and joins the recycle thread first, then ends
// the local processes of the clients still listed.
#include "jobs/server/zolt_servers.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "broker/core/broker_cache.h"
#include "broker/core/statistics.h"
#include "jobs/server/zolt_balancer.h"
#include "platform/cipher/cipher.h"
#include "platform/os/ascii.h"
#include "platform/rest/http_types.h"
#include "platform/rest/logging.h"
#include "product/startup.h"
#include "product/stopwatch.h"

namespace jobs::server {

namespace json = platform::json;
namespace log = platform::log;
namespace ascii = platform::ascii;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view kInstancia = "TZoltServer";

// The request the calling thread serves.
std::string NomeRequest() { return broker::core::ContextoDaThread().Rota; }

// Runs the configured strategy over a copy of the registry's list; the servers
// it found invalid leave the registry, also when it throws.
template <class F>
ServerAppPtr PeloBalanceador(ZoltPoolContext& ctx, const std::string& filtro, const std::string& chave,
                             const json::Value& sessao, F&& escolher) {
  std::vector<ZoltServerPtr> lista = ctx.slaves->Escravos();
  ZoltBalancerCall chamada(ctx, filtro, chave, sessao);
  // Declared after `chamada`, so it is destroyed first, while the call's list of invalid servers
  // still exists. Swapping the two declarations would leave its destructor reading a dead object.
  struct Invalidos {
    ZoltPoolContext& ctx;
    ZoltBalancerCall& chamada;
    ~Invalidos() {
      if (!chamada.invalidos.empty()) ctx.slaves->RemoverEscravos(chamada.invalidos);
    }
  } invalidos{ctx, chamada};
  return escolher(ctx.Balanceadores().Estrategia(chamada.ajustes.tipo), chamada, lista);
}

}  // namespace

// ---- Context and unit routines -------------------------------------------------------

ZoltPoolContext::ZoltPoolContext(platform::os::Clock& clock, LancadorExecutor lancador, ZoltPoolSettings ajustes,
                                 platform::os::PortProbe portas_em_uso)
    : clock(clock),
      lancador(std::move(lancador)),
      ajustes(ajustes),
      portas(std::move(portas_em_uso)),
      balanceadores_(std::make_unique<BalancerTable>(clock)) {}

// Defined here, where zolt_balancer.h is included, because deleting the balancer table needs its
// complete type.
ZoltPoolContext::~ZoltPoolContext() = default;

// Copies the values once, so a later change in the configuration does not reach a ZoltPoolSettings
// that was already made.
ZoltPoolSettings AjustesPool(TZoltConfig& config) {
  ZoltPoolSettings a;
  a.minutos_ocioso = config.GetMinutosOcioso();
  a.loop_busca_exe = config.GetLoopBuscaExe();
  a.tempo_busca_exe = milliseconds(config.GetTempoBuscaExeMs());
  a.minimo_exe = config.GetMinimoexe();
  a.limite_memoria = config.GetLimiteMemoria();
  return a;
}

// These limits concern the choice of a worker, apart from the pool's own in AjustesPool; `tipo`
// names the strategy that PeloBalanceador looks up.
AjustesBalanceador AjustesBalanceadorDe(TZoltConfig& config) {
  AjustesBalanceador a;
  a.tipo = config.GetBalancemento();
  a.limite_cpu = config.GetLimiteCPUWorker();
  a.limite_memoria = config.GetLimiteMemoriaWorker();
  a.limite_exe = config.GetLimiteExeWorker();
  return a;
}

// The key picks the client list in this server and in the slaves, so sessions share executors when
// their keys come out equal.
std::string GerarChaveClient(const json::Value& sessao) {
  return broker::pools::ChaveClientUsuario(TnServerApp::GetClientName(), sessao);
}

// Without a receiver in the context the call does nothing, so callers need not test for one.
void RegistrarPerso(ZoltPoolContext& ctx, int64_t codigo, int quantidade, std::string_view texto) {
  if (ctx.personalizacoes != nullptr) ctx.personalizacoes->RegistrarPerso(codigo, quantidade, texto);
}

// ---- Construction ----------------------------------------------------------------------

TZoltServer::TZoltServer(ZoltPoolContext& ctx, std::string nome, int porta, int limite_clients, int porta_ini,
                         int porta_fim)
    : ctx_(ctx),
      nome_(std::move(nome)),
      porta_(porta),
      limite_clients_(limite_clients),
      porta_ini_(porta_ini),
      porta_fim_(porta_fim) {}

// The constructor only stores its values; the rest waits until a shared_ptr owns the server,
// because the recycle thread's weak_ptr and weak_from_this in CriarClientRemoto depend on that
// owner. The port list belongs to the context, so it is filled here only when it is still empty.
ZoltServerPtr TZoltServer::CreateNew(ZoltPoolContext& ctx, std::string nome, int porta, int limite_clients,
                                     int porta_ini, int porta_fim) {
  ZoltServerPtr server(new TZoltServer(ctx, std::move(nome), porta, limite_clients, porta_ini, porta_fim));
  ctx.portas.PreencherSeVazia(porta_ini, porta_fim);
  if (ctx.reciclagem_automatica) {
    // The thread holds the server only during a pass.
    server->reciclagem_.Start(ctx.clock, std::string(kInstancia), [fraco = std::weak_ptr<TZoltServer>(server)] {
      ZoltServerPtr self = fraco.lock();
      if (!self) return false;
      self->FinalizarExpirados();
      return true;
    });
  }
  // Cleared last, once the port list is filled and the recycle thread, if wanted, is started.
  server->FIniciandoExtras = false;
  return server;
}

TZoltServer::~TZoltServer() { FinalizeClients(); }

// A failed write ends in the log and does not throw, so the caller can still raise the error it
// was recording. Without statistics nothing is recorded.
void TZoltServer::Journal(std::string_view operacao, std::string_view erro) {
  broker::core::Statistics* stats = ctx_.lancador.estatisticas;
  if (stats == nullptr) return;
  try {
    stats->RegistrarErro(operacao, "", "", erro, 0);
  } catch (const std::exception& e) {
    log::Format(log::kError, kInstancia, "Falha ao gravar o log de erros: {}", e.what());
  }
}

// ---- Properties ------------------------------------------------------------------------

std::string TZoltServer::KeyWords() const {
  // Returns a copy made under the lock, which stays valid when a setter replaces the text. The
  // properties have their own lock, so reading them does not wait for the server lock and the
  // client lists.
  platform::MutexLock lock(props_mu_);
  return keywords_;
}

std::string TZoltServer::Version() const {
  platform::MutexLock lock(props_mu_);
  return version_;
}

std::string TZoltServer::GetApelido() const {
  platform::MutexLock lock(props_mu_);
  return apelido_;
}

void TZoltServer::SetKeyWords(std::string valor) {
  platform::MutexLock lock(props_mu_);
  keywords_ = std::move(valor);
}

void TZoltServer::SetVersion(std::string valor) {
  platform::MutexLock lock(props_mu_);
  version_ = std::move(valor);
}

void TZoltServer::SetApelido(std::string valor) {
  platform::MutexLock lock(props_mu_);
  apelido_ = std::move(valor);
}

void TZoltServer::SetOnGetConnectionParams(std::function<std::string()> f) {
  platform::MutexLock lock(props_mu_);
  parametros_conexao_ = std::move(f);
}

std::function<std::string()> TZoltServer::ParametrosConexao() {
  platform::MutexLock lock(props_mu_);
  // The server's own function wins over the context's; with neither set the result is an empty
  // function. A copy is returned so that it can be called with no lock held.
  return parametros_conexao_ ? parametros_conexao_ : ctx_.parametros_conexao;
}

// ---- Ports and counts ------------------------------------------------------------------

int TZoltServer::GetPortaDisponivel() { return ctx_.portas.Tomar(PortaIni(), PortaFim()); }

// Passes the same range as GetPortaDisponivel, so a port goes back under the limits it was taken
// with.
void TZoltServer::DesalocarPorta(int porta) { ctx_.portas.Devolver(porta, PortaIni(), PortaFim()); }

void TZoltServer::PararClient(const ServerAppPtr& app) {
  platform::MutexLock lock(mu_);
  // Only the mark changes: the process keeps running and the client stays in its list, where the
  // next search can take it. The time of last use is left alone, which matters for ExpiradoLocked.
  MarcasLocked(*app).FRun = false;
}

// Needs the server lock. Counts keys, not clients: two session lists and a control connection give
// 3, however long the lists are. A list the expiry has emptied still counts, because the expiry
// erases clients and leaves their key.
int TZoltServer::ChavesLocked() const {
  // The control connection stands for the key "Servico".
  const bool controle = tem_controle_.load() && listas_.find(kChaveServico) == listas_.end();
  return static_cast<int>(listas_.size()) + (controle ? 1 : 0);
}

// Subtracts keys from the limit, so limit 10 with 3 keys gives 7 whatever the lists hold. Limit 0,
// which means no limit when a client is created, has no special case here and gives zero or a
// negative number.
int TZoltServer::Disponiveis() {
  platform::MutexLock lock(mu_);
  return limite_clients_ - ChavesLocked();
}

bool TZoltServer::ContainKeyWord(std::string_view palavra) const {
  return broker::pools::ContemPalavraChave(KeyWords(), palavra);
}

// Adds up the clients of the lists, and one more for the control connection: lists of 2 and 3
// clients with a connection give 6.
int TZoltServer::ClientCount() {
  platform::MutexLock lock(mu_);
  size_t n = tem_controle_.load() ? 1 : 0;
  for (const auto& [chave, lista] : listas_) n += lista->size();
  return static_cast<int>(n);
}

int TZoltServer::CPUPercent() {
  // Opens the control connection on first use, so this can block on the node and must not be
  // called with the server lock held.
  const json::Value resposta = ConectarServicoEscravo()->Proxy()->CPUPercent();
  // A worker's node answers the number; the job executor's an object whose CPU is it.
  const json::Value* cpu = resposta.is_object() ? json::Find(resposta, "CPU") : &resposta;
  // A missing CPU member and a value that is not a number end the same way: an exception naming
  // the server and quoting the answer, instead of a load of 0 that would look like an idle
  // machine.
  if (cpu == nullptr || !(cpu->is_number())) {
    throw std::runtime_error("CPUPercent de " + nome_ + ": resposta inválida " + json::Serialize(resposta));
  }
  // In the default rounding mode halves go to the even number: 12.5 gives 12 and 13.5 gives 14.
  return static_cast<int>(std::nearbyint(json::AsDouble(*cpu)));
}

// ---- Lists -----------------------------------------------------------------------------

ListaClientsPtr TZoltServer::ListaLocked(std::string_view chave) { return broker::pools::ListaOuNova(listas_, chave); }

// Gives null for an unknown key, where ListaLocked makes the list. Use this one when a lookup must
// not add a key, since keys count in ChavesLocked.
ListaClientsPtr TZoltServer::ListaExistenteLocked(std::string_view chave) {
  return broker::pools::ListaSeExiste(listas_, chave);
}

// Makes the list when the key is new. The pointer may be kept after the call, but the list's
// contents remain under the server lock.
ListaClientsPtr TZoltServer::PegarListaKey(std::string_view chave) {
  platform::MutexLock lock(mu_);
  return ListaLocked(chave);
}

ListaClientsPtr TZoltServer::ListaExistente(std::string_view chave) {
  platform::MutexLock lock(mu_);
  return ListaExistenteLocked(chave);
}

std::vector<std::string> TZoltServer::Chaves() {
  platform::MutexLock lock(mu_);
  return broker::pools::ChavesDe(listas_);
}

ServerAppPtr TZoltServer::NovoNaListaLocked(const ListaClientsPtr& lista, const std::string& chave, int porta,
                                            const json::Value& sessao) {
  auto app = std::make_shared<TnServerApp>(ctx_.lancador, ctx_.clock);
  TnServerApp::Marcas& m = MarcasLocked(*app);
  // The client is born busy, so no other request can take it from the list between this insertion
  // and the end of its start.
  m.FRun = true;
  m.FUltimoUso = ctx_.clock.Now();
  app->FKeyStr = chave;
  // The counter belongs to the context, so servers that share a context do not give out the same
  // number.
  app->FTotalClient = ++ctx_.contador_clients;
  app->FSession = sessao;
  app->Porta = porta;
  // The list size is read before the insertion: key "K" with two clients already listed and
  // counter 17 gives "K_i2_t17". The size can repeat after a removal; the counter keeps the names
  // apart.
  app->FNameBase = fmt::format("{}_i{}_t{}", chave, lista->size(), app->FTotalClient);
  app->ListClientsOwner = lista;
  lista->push_back(app);
  return app;
}

// Needs the server lock, in the same hold that found the client. A shared hand-out leaves the busy
// mark as it was, so a free client stays open to others; both kinds renew the time of last use.
void TZoltServer::EntregarLocked(TnServerApp& app, std::string_view request, bool multipla) {
  TnServerApp::Marcas& m = MarcasLocked(app);
  if (!multipla) m.FRun = true;
  m.FUltimaRequest = std::string(request);
  m.FUltimoUso = ctx_.clock.Now();
}

// With a limit of 10 minutes, a client handed out at 0:00 and released at 0:12 is expired at once,
// while one idle for exactly 10 minutes is kept. A busy client does not expire, however old its
// hand-out is.
bool TZoltServer::ExpiradoLocked(TnServerApp& app) {
  const TnServerApp::Marcas& m = MarcasLocked(app);
  if (m.FRun) return false;
  // Counted from the hand-out, not from the release.
  if (ctx_.clock.Now() - m.FUltimoUso <= std::chrono::minutes(ctx_.ajustes.minutos_ocioso)) return false;
  log::Format(log::kDebug, kInstancia, "Expirado por tempo inativo {}.{}", app.FKeyStr, app.FName());
  return true;
}

// Lists the expired clients without removing them, so one of them can be handed out again once the
// lock is released; FinalizarExpirados removes them under the lock.
std::vector<ServerAppPtr> TZoltServer::Expirados() {
  platform::MutexLock lock(mu_);
  std::vector<ServerAppPtr> expirados;
  for (const auto& [chave, lista] : listas_) {
    if (chave == kChaveServico) continue;
    for (const ServerAppPtr& app : *lista) {
      // The list's key and the client's own key are both tested because they can differ: the
      // clients of GetClientVemo sit in the kChaveVemo list under a longer name.
      if (app->FKeyStr != kChaveServico && ExpiradoLocked(*app)) expirados.push_back(app);
    }
  }
  return expirados;
}

// Ignores letter case and skips the service list, so a client there is not found by name. An empty
// name returns null before the lock is taken.
ServerAppPtr TZoltServer::Procurar(std::string_view nome) {
  if (nome.empty()) return nullptr;
  platform::MutexLock lock(mu_);
  for (const auto& [chave, lista] : listas_) {
    if (chave == kChaveServico) continue;
    for (const ServerAppPtr& app : *lista) {
      if (ascii::IEquals(app->FName(), nome)) return app;
    }
  }
  return nullptr;
}

// Only takes the client out of the lists; ending its process is left to the caller, after the lock
// is released.
bool TZoltServer::Retirar(const ServerAppPtr& app) {
  platform::MutexLock lock(mu_);
  return broker::pools::RetirarDasListas(listas_, app);
}

void TZoltServer::Esquecer(const ServerAppPtr& app) {
  // Unlisted first, so that no search can hand out a client whose process is being ended.
  Retirar(app);
  app->Terminar();
}

void TZoltServer::AdicionarForTest(const std::string& chave, const ServerAppPtr& app) {
  platform::MutexLock lock(mu_);
  ListaClientsPtr lista = ListaLocked(chave);
  lista->push_back(app);
  app->ListClientsOwner = lista;
  // Without this stamp the client would carry whatever time it was made with and could count as
  // expired at once. The busy mark is left as the test set it.
  MarcasLocked(*app).FUltimoUso = ctx_.clock.Now();
}

TnServerApp::Marcas TZoltServer::MarcasForTest(const ServerAppPtr& app) {
  platform::MutexLock lock(mu_);
  return MarcasLocked(*app);
}

void TZoltServer::EnvelhecerForTest(const ServerAppPtr& app, platform::os::Clock::Duration d) {
  platform::MutexLock lock(mu_);
  // Moves the last use back by `d`, so a client looks idle for that long without the clock moving.
  MarcasLocked(*app).FUltimoUso -= d;
}

// ---- The balancer's steps --------------------------------------------------------------

ServerAppPtr TZoltServer::LocalizarClientLivre(const std::string& chave, std::string_view request,
                                               bool& teve_client, int& total_clients) {
  // Finding a free client and marking it busy happen in one hold of the lock, so two requests
  // cannot get the same one. The count is added to the caller's total and stops at the client
  // taken: two busy clients and then a free one add 3. An unknown key changes neither output.
  platform::MutexLock lock(mu_);
  ListaClientsPtr lista = ListaExistenteLocked(chave);
  if (!lista) return nullptr;
  for (const ServerAppPtr& app : *lista) {
    teve_client = true;
    ++total_clients;
    if (MarcasLocked(*app).FRun) continue;
    EntregarLocked(*app, request, false);
    return app;
  }
  return nullptr;
}

// Test and creation share one hold of the lock, so of two callers with the same new key only one
// gets false.
bool TZoltServer::TemListaOuCria(const std::string& chave) {
  platform::MutexLock lock(mu_);
  if (ListaExistenteLocked(chave)) return true;
  ListaLocked(chave);
  return false;
}

ServerAppPtr TZoltServer::CriarClientRemoto(const std::string& chave, const json::Value& sessao) {
  platform::MutexLock lock(mu_);
  // The list must exist already, for instance through TemListaOuCria; without it the answer is
  // null. This method only registers the client as busy and does not start anything on the node.
  ListaClientsPtr lista = ListaExistenteLocked(chave);
  if (!lista) return nullptr;
  // The limit holds per key: with limit 3, a list of 3 clients gives null. Zero means no limit and
  // a negative limit refuses every client. The insertion below is in the same hold of the lock, so
  // concurrent callers cannot pass the limit together.
  if (limite_clients_ != 0 && static_cast<int>(lista->size()) >= limite_clients_) return nullptr;
  // The node answers the client's real port; this one comes back to the list
  // only through its refill.
  const int porta = GetPortaDisponivel();
  if (porta == 0) return nullptr;
  ServerAppPtr app = NovoNaListaLocked(lista, chave, porta, sessao);
  app->IsRemote = true;
  // A weak reference, because the server's list owns the client and a strong one back would keep
  // both alive in a cycle.
  app->RemoteServer = weak_from_this();
  MarcasLocked(*app).FUltimaRequest = "Inicializando";
  return app;
}

// ---- Control connection ----------------------------------------------------------------

broker::pools::NodeControlConnectionPtr TZoltServer::ConectarServicoEscravo() {
  // Held through the creation, so callers that arrive together share one connection. It is a lock
  // apart from the server lock, which therefore stays free while the connection is made.
  platform::MutexLock lock(controle_mu_);
  if (!controle_) {
    broker::pools::NodeControlConnection::Options o;
    o.host = nome_;
    o.porta = porta_;
    o.intervalo = ctx_.intervalo_controle;
    o.limite_esperas = ctx_.limite_controle;
    o.erro = std::string(kErroCriarEscravo);
    o.estatisticas = ctx_.lancador.estatisticas;
    o.tempo_limite_chamadas = ctx_.lancador.tempo_limite_chamadas;
    controle_ = std::make_shared<broker::pools::NodeControlConnection>(o, ctx_.clock);
    // Lets ChavesLocked and ClientCount see the connection without taking this lock inside the
    // server lock. It is set after the creation, so if that throws, the flag stays false and the
    // next call tries again.
    tem_controle_ = true;
  }
  return controle_;
}

broker::pools::NodeControlConnectionPtr TZoltServer::AdotarControle(broker::pools::NodeControlConnectionPtr controle) {
  // The first connection wins: when one exists the argument is dropped, so the caller must go on
  // with the returned pointer. A null argument leaves the place free for ConectarServicoEscravo.
  platform::MutexLock lock(controle_mu_);
  if (!controle_) {
    controle_ = std::move(controle);
    tem_controle_ = controle_ != nullptr;
  }
  return controle_;
}

std::shared_ptr<contracts::InCloneControl> TZoltServer::CloneControl() { return ConectarServicoEscravo()->Proxy(); }

// ---- GetClient -------------------------------------------------------------------------

ServerAppPtr TZoltServer::BuscarClientRemoto(const std::string& chave, const std::string& filtro,
                                             const json::Value& sessao, bool& visto, int& total) {
  if (ctx_.slaves == nullptr) return nullptr;
  if (ctx_.lancador.estatisticas) ctx_.lancador.estatisticas->AdicionarPasso("BuscarClientRemoto");
  return PeloBalanceador(ctx_, filtro, chave, sessao,
                         [&](TZoltBalancer& b, ZoltBalancerCall& c, std::vector<ZoltServerPtr>& lista) {
                           // With no slaves registered the strategy is not asked, and both outputs
                           // keep their values.
                           return lista.empty() ? nullptr : b.LocateClient(c, lista, visto, total);
                         });
}

ServerAppPtr TZoltServer::BuscarClientLocal(const std::string& chave, bool multipla, std::string_view request,
                                            bool& visto, int& total) {
  platform::MutexLock lock(mu_);
  for (const ServerAppPtr& app : *ListaLocked(chave)) {
    visto = true;
    ++total;
    const TnServerApp::Marcas& m = MarcasLocked(*app);
    // A free client suits any request. A busy one is given only to a shared request, and only
    // while its FProcesso mark is off; so with one client busy and unmarked, a shared request gets
    // it and an ordinary one moves on.
    if (m.FRun && !(multipla && !m.FProcesso)) continue;
    EntregarLocked(*app, request, multipla);
    return app;
  }
  return nullptr;
}

// Null means that no worker was obtained; GetClient then decides whether a local executor may be
// made instead.
ServerAppPtr TZoltServer::CriarRemoto(const std::string& chave, const std::string& filtro, const json::Value& sessao) {
  if (ctx_.slaves == nullptr) return nullptr;
  if (ctx_.lancador.estatisticas) ctx_.lancador.estatisticas->AdicionarPasso("CriarRemoto");
  return PeloBalanceador(ctx_, filtro, chave, sessao,
                         [](TZoltBalancer& b, ZoltBalancerCall& c, std::vector<ZoltServerPtr>& lista) {
                           return b.GetWorker(c, lista);
                         });
}

ServerAppPtr TZoltServer::NovoLocal(std::string_view lista, const std::string& chave, int porta,
                                    const json::Value& sessao) {
  // Read before the server lock is taken, so the property lock is not nested inside it.
  std::function<std::string()> parametros = ParametrosConexao();
  platform::MutexLock lock(mu_);
  // List and client key are separate arguments: CriarLocal passes the same text for both, while
  // CriarClientEspecifico files a client with its own name under kChaveVemo.
  ServerAppPtr app = NovoNaListaLocked(ListaLocked(lista), chave, porta, sessao);
  app->onGetConnectionParams = std::move(parametros);
  return app;
}

bool TZoltServer::PodeCriarLocal(const std::string& chave) {
  // Zero means no limit and a negative limit forbids local executors. Otherwise the limit holds
  // per key: limit 3 allows a new one while the list has 0, 1 or 2 clients.
  if (limite_clients_ == 0) return true;
  if (limite_clients_ < 0) return false;
  platform::MutexLock lock(mu_);
  return static_cast<int>(ListaLocked(chave)->size()) < limite_clients_;
}

ServerAppPtr TZoltServer::CriarLocal(const std::string& chave, const json::Value& sessao) {
  const int porta = GetPortaDisponivel();
  // Port 0 means that none was free. GetClient treats the null as a failed pass and tries once
  // more.
  if (porta == 0) return nullptr;
  ServerAppPtr app = NovoLocal(chave, chave, porta, sessao);
  try {
    // The start can be slow and runs unlocked; the client is already listed and busy, so it counts
    // against the limit meanwhile. On failure it has to leave the list, since its busy mark would
    // keep the expiry from removing it.
    app->Rest();
  } catch (...) {
    // The start journaled its own failure. The port comes back through the refill.
    Esquecer(app);
    throw;
  }
  return app;
}

// Each pass searches first, slaves before local clients, waiting as configured; if that finds
// nothing it checks the memory and creates, on a slave before locally. A second pass follows a
// first that gave nothing, and then the call throws. Null is returned only when the pool is
// stopping, so callers must test for it. The client comes back started or reused, and an ordinary
// request holds it until PararClient.
ServerAppPtr TZoltServer::GetClient(std::string_view /*modulo*/, const json::Value& sessao,
                                    std::string_view server_base64, bool request_multipla) {
  broker::core::Statistics* stats = ctx_.lancador.estatisticas;
  if (stats) stats->AdicionarPasso("GetClient");
  if (ctx_.parar) return nullptr;
  product::TnTempo tempo(ctx_.clock);
  const ZoltPoolSettings& aj = ctx_.ajustes;
  const std::string chave = GerarChaveClient(sessao);
  const std::string request = NomeRequest();
  std::string filtro;
  // The filter counts only while slaves are registered; without them it stays empty and local
  // creation remains allowed. A text that cannot be decoded also ends as an empty filter.
  if (!server_base64.empty() && ctx_.slaves != nullptr && ctx_.slaves->TemEscravos()) {
    filtro = platform::cipher::Base64DecodeOrEmpty(server_base64);
  }

  ServerAppPtr app;
  bool visto = false;
  for (int passe = 0; !app; ++passe) {
    app = broker::pools::BuscarComEspera<ServerAppPtr>(
        ctx_.clock, aj.loop_busca_exe, aj.tempo_busca_exe, aj.minimo_exe, visto, [&](int& total) {
          bool teve = false;
          ServerAppPtr achado = BuscarClientRemoto(chave, filtro, sessao, teve, total);
          if (!achado) achado = BuscarClientLocal(chave, request_multipla, request, teve, total);
          return achado;
        });
    if (app) break;

    if (ctx_.carga_memoria) {
      const CargaMemoria carga = ctx_.carga_memoria();
      // Checked after the search, so an executor that already exists is still served under load
      // and only new ones are refused. The journal entry adds the RAM and commit figures that the
      // caller's message leaves out. A load equal to the limit passes.
      if (carga.carga > aj.limite_memoria) {
        const std::string msg = fmt::format(
            "Servidor sobrecarregado, aguarde liberação de recursos. Carga Atual: {}% Carga Limite: {}%", carga.carga,
            static_cast<double>(aj.limite_memoria));
        Journal("Memória Limite", fmt::format("{} RAM: {}% Commit: {}%", msg, carga.ram, carga.commit));
        throw platform::rest::HttpError(400, msg);
      }
    }
    app = CriarRemoto(chave, filtro, sessao);
    // A server filter forbids local creation.
    if (!app && filtro.empty() && PodeCriarLocal(chave)) app = CriarLocal(chave, sessao);
    if (app) break;
    // A short pause before the next pass, in which other requests may release a client or a port.
    ctx_.clock.SleepFor(milliseconds(1), {});
    // `passe` starts at 0: the first pass compares 1 with 2 and goes round again, the second
    // compares 2 with 2 and throws.
    if (passe + 1 >= 2) {
      const std::string msg = product::FormatarLimiteClients(request);
      Journal("GetClient", msg);
      throw std::runtime_error(msg);
    }
  }

  if (ctx_.cache) {
    bool rodando = false;
    {
      // The mark is read under the lock because PararClient may change it from another thread; the
      // cache is called after the lock is released.
      platform::MutexLock lock(mu_);
      rodando = MarcasLocked(*app).FRun;
    }
    ctx_.cache->AddClientInfo(app->FName(), rodando);
  }
  log::Format(log::kDebug, kInstancia, "{}:   TZoltServer.GetClient.TempoTotal - {}", tempo.TempoFinal(), request);
  return app;
}

// ---- GetClientVemo ---------------------------------------------------------------------

bool TZoltServer::PodeCriarClient() {
  platform::MutexLock lock(mu_);
  // Compares the number of keys, not of clients: the kChaveVemo list counts as one key however
  // many clients it holds.
  return broker::pools::PodeCriarClientVemo(static_cast<size_t>(ChavesLocked()), RequestJob, kInstancia);
}

// A failed start comes back as null with the reason in `erro`, so the waiting loop in
// GetClientVemo can decide what to do next instead of being ended by an exception.
ServerAppPtr TZoltServer::CriarClientEspecifico(const std::string& nome, std::string& erro) {
  // A local executor needs a port of its own to listen on.
  const int porta = GetPortaDisponivel();
  if (porta == 0) {
    erro = "Nenhuma porta livre para o client.";
    return nullptr;
  }
  ServerAppPtr app = NovoLocal(kChaveVemo, nome, porta, nullptr);
  try {
    app->Rest();
    return app;
  } catch (const std::exception& e) {
    erro = e.what();
  }
  // Nothing would reuse or expire a client that never started.
  Esquecer(app);
  return nullptr;
}

ServerAppPtr TZoltServer::GetClientVemo() {
  // Makes the list before anything else, so its key is already counted when PodeCriarClient is
  // asked.
  PegarListaKey(kChaveVemo);
  const std::string conexao =
      ctx_.lancador.config != nullptr ? ctx_.lancador.config->ConnectionName() : std::string();
  // A connection named "A" gives the client name followed by "_CxA"; without a connection name the
  // client name stands alone. The suffix keeps executors of different connections apart inside the
  // one list.
  const std::string nome =
      std::string(TnServerApp::GetClientName()) + (conexao.empty() ? std::string() : "_Cx" + conexao);
  const std::string request = NomeRequest();
  std::function<ServerAppPtr()> tomar = [&]() -> ServerAppPtr {
    platform::MutexLock lock(mu_);
    for (const ServerAppPtr& candidato : *ListaLocked(kChaveVemo)) {
      // The list is shared by names, so a free client under another name is passed over. Taking it
      // is done in the same hold of the lock, as in BuscarClientLocal.
      if (candidato->FKeyStr != nome || MarcasLocked(*candidato).FRun) continue;
      EntregarLocked(*candidato, request, false);
      return candidato;
    }
    return nullptr;
  };
  // The three callbacks take the server lock on their own and release it before returning, so the
  // waiting between attempts does not block PararClient, which is what frees a client.
  return broker::pools::AguardarClientVemo<ServerAppPtr>(
      ctx_.clock, kInstancia, false, tomar, [this] { return PodeCriarClient(); },
      [&](std::string& erro) { return CriarClientEspecifico(nome, erro); });
}

// ---- Expiry ----------------------------------------------------------------------------

void TZoltServer::FinalizarExpirados() {
  std::vector<ServerAppPtr> expirados;
  {
    platform::MutexLock lock(mu_);
    for (const auto& [chave, lista] : listas_) {
      if (chave == kChaveServico) continue;
      // Walks backwards because erase returns the element after the removed one: in [a, b, c] with
      // b expired, `it` lands on c and the next step goes to a, so nothing is skipped or tested
      // twice.
      for (auto it = lista->end(); it != lista->begin();) {
        --it;
        if ((*it)->FKeyStr == kChaveServico || !ExpiradoLocked(**it)) continue;
        log::Format(log::kDebug, kInstancia, "FinalizarExpirado {}.{}", chave, (*it)->FName());
        // Copied before the erase, so the client stays alive until Terminar below. Once erased it
        // can no longer be found and handed out.
        expirados.push_back(*it);
        it = lista->erase(it);
      }
    }
  }
  // The server lock is released before the registry's lock is taken.
  if (ctx_.slaves != nullptr) ctx_.slaves->FinalizarExpiradosEscravo();
  // Their ports come back through the refill.
  for (const ServerAppPtr& app : expirados) app->Terminar();
}

void TZoltServer::FinalizeClients() {
  std::vector<ServerAppPtr> locais;
  {
    platform::MutexLock lock(mu_);
    for (const auto& [chave, lista] : listas_) {
      for (auto it = lista->rbegin(); it != lista->rend(); ++it) {
        // Clients without a process id, such as those that run on another node, are passed over:
        // there is no local process to end. The busy mark does not protect a client here, unlike
        // in the expiry.
        if ((*it)->Pid() == 0) continue;
        MarcasLocked(**it).FRun = false;
        locais.push_back(*it);
      }
    }
  }
  // Runs on the collected copies with the lock released, since ending a process can take long. The
  // clients stay in their lists, so a second call reaches them again.
  for (const ServerAppPtr& app : locais) app->Terminar();
}

}  // namespace jobs::server
