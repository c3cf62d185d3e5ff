// DESIGN
// Threads: request threads call GetClient, GetClientVemo and DerrubarClient;
// each object's recycle thread (a jthread on the injected clock) runs the
// expiry every 61 s; the slave registry walks the slaves' lists from request
// threads and the host pool's recycle thread.
// Locks: the pool lock guards the lists and the graveyard and is held only to
// look at or change them (and, nested, the free-port list's lock). Candidates
// for expiry, recycling or the graveyard are chosen under it and handled after
// it is released: launches, CarregarModulo, recycle drains, process ends and node
// calls run with no lock held.
// Ownership: lists hold shared connections; the thread that takes a connection
// out of its list ends it, and TnServerApp::Terminar answers true once, so a
// port goes back once whoever else drops the same connection.
// Shutdown: the destructor stops and joins the recycle thread first, then ends
// the local processes of the connections still listed.
#include "broker/pools/pirel_server.h"

#include <fmt/core.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "broker/core/broker_cache.h"
#include "broker/core/heartbeat_registry.h"
#include "broker/core/session_handover.h"
#include "broker/core/statistics.h"
#include "broker/pools/node_control_connection.h"
#include "broker/pools/pirel_balancer.h"
#include "broker/pools/pirel_slaves.h"
#include "platform/os/ascii.h"
#include "platform/rest/http_types.h"
#include "platform/rest/logging.h"
#include "platform/cipher/cipher.h"
#include "product/startup.h"
#include "product/stopwatch.h"

namespace broker::pools {

namespace json = platform::json;
namespace log = platform::log;
namespace ascii = platform::ascii;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view kInstancia = "TPirelServer";
// The graveyard test uses a strict greater-than, so 59,999 ms means a full minute: a connection
// dropped at tick 1,000 is still kept at 60,999 and released by the first pass at 61,000 or later.
constexpr milliseconds kGraveyard{59'999};
// Serves both as the stored code for "no user" and as the fallback handed to AsInt, so a
// CodigoUsuario that yields the fallback is treated like one that is absent.
constexpr int64_t kUsuarioSemConexao = -171;

bool EhChaveControle(std::string_view chave) { return chave == kChaveServico || chave == "ServicoCtrl"; }

// The request the calling thread serves.
std::string NomeRequest() { return broker::core::ContextoDaThread().Rota; }

// CodigoUsuario is neither null nor -171.
bool UsuarioComCodigo(const json::Value& sessao) {
  const json::Value& codigo = json::Get(sessao, "CodigoUsuario");
  return !codigo.is_null() && json::AsInt(codigo, kUsuarioSemConexao) != kUsuarioSemConexao;
}

// The packages' SessaoSemConexao: the session names no database.
bool SessaoSemConexao(const json::Value& sessao) { return json::GetString(sessao, "Conexao").empty(); }

}  // namespace

// ---- FreePorts ---------------------------------------------------------------------

FreePorts::FreePorts(platform::os::PortProbe em_uso) : em_uso_(std::move(em_uso)) {
  // An empty probe is replaced by the real port test, so Tomar can call em_uso_ without checking
  // it. A caller that passes its own probe decides which ports count as busy.
  if (!em_uso_) em_uso_ = [](int porta) { return platform::os::PortInUse(porta); };
}

// Fills without probing, and only while the list is empty. Pools built on the same context share
// one list, so a later pool that finds ports in it adds nothing of its own range.
void FreePorts::PreencherSeVazia(int ini, int fim) {
  platform::MutexLock lock(mu_);
  if (!portas_.empty()) return;
  for (int p = ini; p <= fim; ++p) portas_.push_back(p);
}

// Hands out ports from the front while Devolver appends at the back, so a returned port waits
// behind those already listed. The range is probed only when the list has run dry: for 9000 to
// 9002 with 9001 busy, the refill lists 9000 and 9002 and 9000 is returned. Zero means that no
// port is free, and callers must test for it before creating a connection.
int FreePorts::Tomar(int ini, int fim) {
  platform::MutexLock lock(mu_);
  if (portas_.empty()) {
    for (int p = ini; p <= fim; ++p) {
      if (!em_uso_(p) && std::find(portas_.begin(), portas_.end(), p) == portas_.end()) portas_.push_back(p);
    }
  }
  if (portas_.empty()) return 0;
  const int porta = portas_.front();
  portas_.pop_front();
  return porta;
}

// Ports outside the given range are ignored, which lets callers hand back the port of a connection
// whose number did not come from this range. The search before the append keeps the list free of
// duplicates: returning 9005 twice lists it once, so two connections cannot be given the same
// entry.
void FreePorts::Devolver(int porta, int ini, int fim) {
  platform::MutexLock lock(mu_);
  if (porta < ini || porta > fim || porta <= 0) return;
  if (std::find(portas_.begin(), portas_.end(), porta) == portas_.end()) portas_.push_back(porta);
}

std::vector<int> FreePorts::Listadas() const {
  platform::MutexLock lock(mu_);
  return {portas_.begin(), portas_.end()};
}

// ---- Keys and expiry -----------------------------------------------------------------

std::string GerarChaveClient(TnTipoApp tipo, std::string_view modulo, const json::Value& sessao,
                             bool desabilitar_compartilhar_modulo) {
  // The database name is lower-cased so that sessions differing only in case share connections.
  // For Conexao "Vendas" a cloud connection gets "Cxvendas"; with module sharing disabled and
  // module "Fin" it gets "fin_Cxvendas", which keeps each module in a list of its own.
  const std::string conexao = ascii::ToLower(json::GetString(sessao, "Conexao"));
  switch (tipo) {
    case TnTipoApp::taWorkerCloud:
      if (desabilitar_compartilhar_modulo) return ascii::ToLower(modulo) + "_Cx" + conexao;
      return "Cx" + conexao;
    case TnTipoApp::taWorkerApi:
    case TnTipoApp::taWorkerJobs:
      return ChaveClientUsuario(TnServerApp::GetClientName(), sessao);
  }
  // Reached only by a value outside the three cases above; the key is then empty.
  return {};
}

// The program name keeps its case while database and user are lower-cased: "ZoltExe", "Vendas" and
// "OP1" give "ZoltExe_Cxvendasop1".
std::string ChaveClientUsuario(std::string_view programa, const json::Value& sessao) {
  return std::string(programa) + "_Cx" + ascii::ToLower(json::GetString(sessao, "Conexao")) +
         ascii::ToLower(json::GetString(sessao, "Usuario"));
}

// Compares whole pieces between semicolons, ignoring case and trimming nothing: "GetGrid;Login"
// contains "LOGIN" but not "Log", and "A; B" does not contain "B". Empty keywords match only an
// empty word, which is why callers that treat blank keywords as "serves everything" test for that
// separately.
bool ContemPalavraChave(std::string_view keywords, std::string_view palavra) {
  const std::string alvo = ascii::ToUpper(palavra);
  std::string_view resto = keywords;
  while (true) {
    const size_t fim = resto.find(';');
    // When no semicolon is left, fim is npos and substr takes the whole remainder, so the last
    // piece is compared before the loop gives up on the next line.
    if (ascii::ToUpper(resto.substr(0, fim)) == alvo) return true;
    if (fim == std::string_view::npos) return false;
    resto.remove_prefix(fim + 1);
  }
}

// Gives the reason to drop a connection, or nullopt to keep it. The tests run in order: recycle
// mark, idle time, then a running request that takes too long. With escravo set, the recycle mark
// is not a reason here and the short limit for light requests does not apply.
std::optional<std::string> MotivoExpiracao(const TnServerApp& app, int minutos_ocioso, bool escravo) {
  using std::chrono::minutes;
  const auto decorrido = app.TempoDesdeUltimoUso();
  const std::string nome = app.FKeyStr + "." + app.FName();
  if (!escravo && app.FDeveSerReciclado && !app.FRun()) {
    return fmt::format("Expirado por limite de memória ({} MB) {}", app.FMemoriaMB.load(), nome);
  }
  // An idle connection is decided completely in this block, so the limits for running requests
  // below never touch it. The comparison is strict: with a limit of 30 minutes, one idle for
  // exactly 30 stays.
  if (!app.FRun()) {
    if (decorrido > minutes(minutos_ocioso)) return "Expirado por tempo inativo " + nome;
    return std::nullopt;
  }
  // Only a cloud connection without FProcesso can expire while running. Job and API connections,
  // and those marked as a process, may run for any length of time without being ended by this
  // function.
  if (!app.FProcesso && app.FTipo == TnTipoApp::taWorkerCloud) {
    // The names must stay in upper case, because the last request is upper-cased before the
    // search. They are quick requests, so one still running after a minute is taken as hung.
    static constexpr std::string_view kLeves[] = {"DADOSPROCESSO",      "GETFAVORITOS",   "UPDATEFAVORITOS",
                                                  "BUSCARNOTIFICACOES", "UPDATERECENTES", "GETGRIDCONFIG",
                                                  "UPDATEGRIDCONFIG"};
    const std::string ultima = ascii::ToUpper(app.UltimaRequest());
    const bool leve = !escravo && std::find(std::begin(kLeves), std::end(kLeves), ultima) != std::end(kLeves);
    // A running "GetFavoritos" expires after more than 1 minute, any other request after more than
    // 60. On a slave leve is false, so 60 minutes apply to both.
    if (decorrido > (leve ? minutes(1) : minutes(60))) return "Expirado por não responder " + nome;
  }
  return std::nullopt;
}

// ---- Construction --------------------------------------------------------------------

TPirelServer::TPirelServer(PoolContext& ctx, std::string nome, int porta, int limite_clients, int porta_ini,
                           int porta_fim, DadosEscravo escravo)
    : FKeyWords(std::move(escravo.keywords)),
      FVersion(std::move(escravo.version)),
      FApelido(std::move(escravo.apelido)),
      ctx_(ctx),
      nome_(std::move(nome)),
      porta_(porta),
      limite_clients_(limite_clients),
      porta_ini_(porta_ini),
      porta_fim_(porta_fim) {}

PirelServerPtr TPirelServer::CreateNew(PoolContext& ctx, std::string nome, int porta, int limite_clients,
                                       int porta_ini, int porta_fim, DadosEscravo escravo) {
  // The object must be owned by a shared pointer from the start: the recycle thread below takes a
  // weak reference to it, and CreateClient calls weak_from_this to tie a connection to its slave.
  PirelServerPtr pool(
      new TPirelServer(ctx, std::move(nome), porta, limite_clients, porta_ini, porta_fim, std::move(escravo)));
  ctx.portas.PreencherSeVazia(porta_ini, porta_fim);
  if (ctx.reciclagem_automatica) {
    // The thread holds the object only during a pass.
    pool->reciclagem_.Start(ctx.clock, std::string(kInstancia), [fraco = std::weak_ptr<TPirelServer>(pool)] {
      PirelServerPtr self = fraco.lock();
      if (!self) return false;
      // Expiry comes first and moves dropped connections into the graveyard; the cleaning that
      // follows releases only entries from earlier passes, since the new ones have not aged
      // enough.
      self->FinalizarExpirados();
      self->LimparGraveyard();
      return true;
    });
  }
  return pool;
}

TPirelServer::~TPirelServer() { FinalizeClients(); }

// Does nothing without statistics, and a failed write is only logged. Several callers journal just
// before throwing or inside a catch block, and an exception from here would replace the error they
// mean to report.
void TPirelServer::Journal(std::string_view operacao, std::string_view params, std::string_view erro, int tipo) {
  if (ctx_.deps.estatisticas == nullptr) return;
  try {
    ctx_.deps.estatisticas->RegistrarErro(operacao, params, "", erro, tipo);
  } catch (const std::exception& e) {
    log::Format(log::kError, kInstancia, "Falha ao gravar o log de erros: {}", e.what());
  }
}

// ---- Ports and counts ---------------------------------------------------------------

int TPirelServer::GetPortaDisponivel() { return ctx_.portas.Tomar(porta_ini_, porta_fim_); }

void TPirelServer::DesalocarPorta(int porta) { ctx_.portas.Devolver(porta, porta_ini_, porta_fim_); }

int TPirelServer::Disponiveis() {
  platform::MutexLock lock(mu_);
  return limite_clients_ - static_cast<int>(listas_.size());
}

// Counts the connections in the lists, idle or running, leaving out the service list.
int TPirelServer::GetQtdWorkersAtivos() {
  platform::MutexLock lock(mu_);
  size_t n = 0;
  for (const auto& [chave, lista] : listas_) {
    if (chave != kChaveServico) n += lista->size();
  }
  return static_cast<int>(n);
}

int TPirelServer::ClientCount() {
  // The control connection is kept outside the lists, so it is added as one. It is checked before
  // the pool lock is taken, so that the two mutexes are not nested here.
  const bool controle = TemControle();
  platform::MutexLock lock(mu_);
  size_t n = controle ? 1 : 0;
  for (const auto& [chave, lista] : listas_) n += lista->size();
  return static_cast<int>(n);
}

bool TPirelServer::ContainKeyWord(std::string_view palavra) const { return ContemPalavraChave(FKeyWords, palavra); }

// ---- Lists ---------------------------------------------------------------------------

ListaClientsPtr TPirelServer::ListaLocked(std::string_view chave) { return ListaOuNova(listas_, chave); }

// The caller holds the pool lock. The connection enters the list already marked as running, so
// while it is still being launched an exclusive search does not hand it to another request, yet it
// already counts towards the list's limit.
ServerAppPtr TPirelServer::NovoNaListaLocked(const ListaClientsPtr& lista, const std::string& chave, TnTipoApp tipo,
                                             int porta, const json::Value& sessao) {
  auto app = std::make_shared<TnServerApp>(ctx_.deps, ctx_.clock);
  app->SetFRun(true);
  app->FKeyStr = chave;
  app->FTipo = tipo;
  app->FSession = sessao;
  app->Porta = porta;
  app->FTotalClient = ++ctx_.contador_clients;
  // The list size is read before the insertion and so gives the zero-based position, while the
  // shared counter keeps names apart after removals: the second connection of "Cxvendas", created
  // as number 7 of the context, is named "Cxvendas_i1_t7".
  app->FNameBase = fmt::format("{}_i{}_t{}", chave, lista->size(), app->FTotalClient.load());
  app->ListClientsOwner = lista;
  lista->push_back(app);
  return app;
}

ListaClientsPtr TPirelServer::ListaExistenteLocked(std::string_view chave) { return ListaSeExiste(listas_, chave); }

ListaClientsPtr TPirelServer::ListaDe(std::string_view chave) {
  platform::MutexLock lock(mu_);
  return ListaLocked(chave);
}

// API connections of different keys share one list, while each keeps its own key in FKeyStr. The
// list key and the connection's key can therefore differ, and code that removes a connection must
// not look for it under FKeyStr alone.
std::string TPirelServer::ChaveLista(TnTipoApp tipo, const std::string& chave) const {
  return tipo == TnTipoApp::taWorkerApi ? std::string(kChaveVemo) : chave;
}

ServerAppPtr TPirelServer::Tomar(std::string_view chave, bool multipla, std::string_view request, bool criar_lista,
                                 int& vistos, const char* origem) {
  // Search and reservation happen under one lock, so two exclusive requests cannot take the same
  // idle connection.
  platform::MutexLock lock(mu_);
  // Creating the missing list has an effect beyond this search: CreateClient refuses a key that
  // has no list, so the remote search, which asks for creation, is what lets the balancer start
  // the first connection of a key on a slave.
  ListaClientsPtr lista = criar_lista ? ListaLocked(chave) : ListaExistenteLocked(chave);
  if (!lista) return nullptr;
  for (const ServerAppPtr& app : *lista) {
    // A connection marked for recycling is passed over even when idle, and not counted in vistos,
    // so it gets no new work and expiry can take it.
    if (app->FDeveSerReciclado) {
      log::Format(log::kDebug, kInstancia, "[PERF] Balance {}: pulando worker reciclado {} Key={} Mem={}MB", origem,
                  app->FName(), chave, app->FMemoriaMB.load());
      continue;
    }
    ++vistos;
    // An idle connection is accepted for either kind of request. A running one is accepted only
    // for a multiple request and only without FProcesso.
    if (app->FRun() && !(multipla && !app->FProcesso)) continue;
    // A multiple request leaves the running mark as it found it, so it shares the connection
    // rather than reserving it.
    if (!multipla) app->SetFRun(true);
    app->SetUltimaRequest(request);
    app->ReiniciarUltimoUso();
    return app;
  }
  return nullptr;
}

bool TPirelServer::Retirar(const ServerAppPtr& app) {
  platform::MutexLock lock(mu_);
  return RetirarDasListas(listas_, app);
}

// The caller holds the pool lock. Names are compared without regard to case, and an empty name
// finds nothing, so unnamed connections are never mistaken for one another.
ServerAppPtr TPirelServer::ProcurarLocked(std::string_view nome) {
  if (nome.empty()) return nullptr;
  for (const auto& [chave, lista] : listas_) {
    if (EhChaveControle(chave)) continue;
    for (const ServerAppPtr& app : *lista) {
      if (ascii::IEquals(app->FName(), nome)) return app;
    }
  }
  return nullptr;
}

ServerAppPtr TPirelServer::Procurar(std::string_view nome) {
  platform::MutexLock lock(mu_);
  return ProcurarLocked(nome);
}

// Lookup and insertion share one lock, so two threads cannot both add the same name. The name is
// searched in all lists except the service ones, not just under chave. An empty name is never
// found, so such a connection is always added.
bool TPirelServer::AdicionarSeAusente(const std::string& chave, const ServerAppPtr& app) {
  platform::MutexLock lock(mu_);
  if (ProcurarLocked(app->FName())) return false;
  ListaClientsPtr lista = ListaLocked(chave);
  app->ListClientsOwner = lista;
  lista->push_back(app);
  return true;
}

// Returns shared pointers copied under the lock. Callers can work on them without holding it, but
// a connection may have left its list by then.
std::vector<ServerAppPtr> TPirelServer::Todos() {
  platform::MutexLock lock(mu_);
  std::vector<ServerAppPtr> todos;
  for (const auto& [chave, lista] : listas_) {
    if (!EhChaveControle(chave)) todos.insert(todos.end(), lista->begin(), lista->end());
  }
  return todos;
}

void TPirelServer::AdicionarForTest(const std::string& chave, const ServerAppPtr& app) {
  platform::MutexLock lock(mu_);
  ListaClientsPtr lista = ListaLocked(chave);
  lista->push_back(app);
  app->ListClientsOwner = lista;
}

size_t TPirelServer::GraveyardForTest() {
  platform::MutexLock lock(mu_);
  return graveyard_.size();
}

std::vector<std::string> TPirelServer::ChavesForTest() {
  platform::MutexLock lock(mu_);
  return ChavesDe(listas_);
}

ServerAppPtr TPirelServer::CreateClient(const std::string& chave, TnTipoApp tipo, const json::Value& sessao,
                                        std::string& last_error) {
  platform::MutexLock lock(mu_);
  // The list is looked up and not created: a slave on which no search has opened this key yet is
  // not eligible, and last_error stays as it was.
  ListaClientsPtr lista = ListaExistenteLocked(chave);
  if (!lista) return nullptr;
  // The limit applies to the list of this key, not to the whole slave. Zero means no limit, while
  // a negative value refuses every connection. With a limit of 2 and two listed, the text reads "
  // Total de clientes alocados: 2 de 2". Testing this before taking a port keeps a refusal from
  // using one up.
  if (limite_clients_ != 0 && static_cast<int>(lista->size()) >= limite_clients_) {
    last_error = fmt::format(" Total de clientes alocados: {} de {}", lista->size(), limite_clients_);
    return nullptr;
  }
  // The node answers the clone's real port; this one stands until then and
  // comes back to the list only through its refill.
  const int porta = GetPortaDisponivel();
  if (porta == 0) return nullptr;
  ServerAppPtr app = NovoNaListaLocked(lista, chave, tipo, porta, sessao);
  // A weak reference, so a connection does not keep its slave alive. GetClient locks it later to
  // learn which node the connection belongs to, and gets null for a local one.
  app->RemoteServer = weak_from_this();
  app->FIsRemote = true;
  app->SetUltimaRequest("Inicializando");
  app->ReiniciarUltimoUso();
  return app;
}

// ---- Control connection --------------------------------------------------------------

std::shared_ptr<NodeControlConnection> TPirelServer::LocateListService() {
  // Created on first use under its own mutex, so concurrent callers share one control connection
  // and the pool lock is not involved. The shared pointer returned stays usable after the mutex is
  // released.
  platform::MutexLock lock(controle_mu_);
  if (!controle_) {
    NodeControlConnection::Options o;
    o.host = nome_;
    o.porta = porta_;
    o.estatisticas = ctx_.deps.estatisticas;
    controle_ = std::make_shared<NodeControlConnection>(o, ctx_.clock);
  }
  return controle_;
}

bool TPirelServer::TemControle() {
  platform::MutexLock lock(controle_mu_);
  return controle_ != nullptr;
}

int TPirelServer::CPUPercent() {
  return static_cast<int>(json::AsInt(LocateListService()->ProxyVivo()->CPUPercent()));
}

std::shared_ptr<contracts::InCloneControl> TPirelServer::CloneControl() { return LocateListService()->ProxyVivo(); }

// ---- GetClient ---------------------------------------------------------------------

ServerAppPtr TPirelServer::BuscarClientRemoto(TnTipoApp tipo, const std::string& chave, const std::string& escravo,
                                              bool multipla, const std::string& request, int& vistos) {
  if (ctx_.slaves == nullptr) return nullptr;
  if (ctx_.deps.estatisticas) ctx_.deps.estatisticas->AdicionarPasso("BuscarClientRemoto");
  for (const PirelServerPtr& slave : ctx_.slaves->Escravos(tipo)) {
    // Host and keyword filters match those in the balancer's GetWorker. They have to agree: the
    // slaves searched here get their list for the key, and the balancer can create only where that
    // list exists.
    if (!escravo.empty() && ascii::ToUpper(slave->Name()) != ascii::ToUpper(escravo)) continue;
    if (!slave->ContainKeyWord(request) && !ascii::Trim(slave->FKeyWords).empty()) continue;
    if (ServerAppPtr app = slave->Tomar(chave, multipla, request, true, vistos, "remoto")) return app;
  }
  return nullptr;
}

bool TPirelServer::PodeCriarLocal(TnTipoApp tipo, const std::string& chave) {
  // Zero allows any number of local connections and a negative limit forbids them. Otherwise the
  // list that would receive the connection must hold fewer than the limit.
  if (limite_clients_ == 0) return true;
  if (limite_clients_ < 0) return false;
  platform::MutexLock lock(mu_);
  return static_cast<int>(ListaLocked(ChaveLista(tipo, chave))->size()) < limite_clients_;
}

ServerAppPtr TPirelServer::CriarLocal(TnTipoApp tipo, const std::string& chave, const json::Value& sessao) {
  const int porta = GetPortaDisponivel();
  if (porta == 0) return nullptr;
  ServerAppPtr app;
  {
    platform::MutexLock lock(mu_);
    app = NovoNaListaLocked(ListaLocked(ChaveLista(tipo, chave)), chave, tipo, porta, sessao);
    app->onGetConnectionParams = ctx_.parametros_conexao;
  }
  try {
    app->Rest();
  } catch (...) {
    // DerrubarClient returns at once for job connections, so Esquecer is needed to take those out
    // of the list and give their port back. For the other types the drop has already removed the
    // connection, and Esquecer then finds nothing and does nothing.
    DerrubarClient(app, true, true);
    Esquecer(app);
    throw;
  }
  return app;
}

ServerAppPtr TPirelServer::CriarRemoto(TnTipoApp tipo, const std::string& chave, const json::Value& sessao,
                                       const std::string& escravo, std::string& diagnostico) {
  if (ctx_.slaves == nullptr) return nullptr;
  if (ctx_.deps.estatisticas) ctx_.deps.estatisticas->AdicionarPasso("CriarRemoto");
  const std::vector<PirelServerPtr> escravos = ctx_.slaves->Escravos(tipo);
  // Starts with the number of slaves, then adds the balancer's last refusal. Two slaves, the last
  // one full at 3, give "2 Total de clientes alocados: 3 de 3", which GetClient puts into its
  // final message.
  diagnostico = std::to_string(escravos.size());
  BalancerChoice escolha = TPirelBalancer::GetWorker(escravos, escravo, chave, tipo, sessao);
  if (!escolha.client) diagnostico += escolha.last_error;
  auto derrubar = [this](const ServerAppPtr& app, bool finalizar, bool forcado) {
    DerrubarClient(app, finalizar, forcado);
  };
  // CheckResult clears the choice's connection when the launch fails. CheckFalha then throws for
  // the classified failures; otherwise the failure is journaled and null is returned, so GetClient
  // can go on to a local connection.
  if (!escolha.client || !TPirelBalancer::CheckResult(escolha, derrubar)) {
    TPirelBalancer::CheckFalha(escolha, ctx_.deps.estatisticas);
    Journal("CriarClient", chave, "Falha ao criar um novo executável", static_cast<int>(tipo));
  }
  return escolha.client;
}

ServerAppPtr TPirelServer::GetClient(TnTipoApp tipo, std::string_view modulo, const json::Value& sessao,
                                     std::string_view server_base64, bool request_multipla) {
  broker::core::Statistics* stats = ctx_.deps.estatisticas;
  if (stats) stats->AdicionarPasso("GetClient");
  // During shutdown the answer is null rather than an exception, so callers must test the result.
  if (ctx_.parar) return nullptr;
  if (tipo == TnTipoApp::taWorkerCloud && UsuarioComCodigo(sessao) && SessaoSemConexao(sessao)) {
    throw std::runtime_error(std::string(product::sSessaoSemConexaoWorker));
  }
  product::TnTempo tempo(ctx_.clock);
  const PoolSettings& aj = ctx_.ajustes;
  const std::string chave = GerarChaveClient(tipo, modulo, sessao, aj.desabilitar_compartilhar_modulo);
  const std::string request = NomeRequest();
  std::string escravo;
  // The requested host is decoded only when this type has slaves. An empty escravo means any slave
  // will do and also permits a local connection further down.
  if (!server_base64.empty() && ctx_.slaves && !ctx_.slaves->Escravos(tipo).empty()) {
    escravo = platform::cipher::Base64DecodeOrEmpty(server_base64);
  }

  ServerAppPtr app;
  bool visto_alguma_vez = false;
  std::string diagnostico;
  // Makes at most two rounds: look for an existing connection, check memory, create on a slave,
  // create locally, pause. visto_alguma_vez lives outside the loop, so the second round's search
  // still knows what the first one saw.
  for (int ciclo = 0; ciclo < 2 && !app; ++ciclo) {
    app = BuscarComEspera<ServerAppPtr>(ctx_.clock, aj.loop_busca_exe, aj.tempo_busca_exe, aj.minimo_exe,
                                        visto_alguma_vez, [&](int& vistos) {
                                          // Slaves are searched before this pool's own list, so a
                                          // local connection is reused only when no slave offers
                                          // one.
                                          ServerAppPtr achado = BuscarClientRemoto(tipo, chave, escravo,
                                                                                   request_multipla, request, vistos);
                                          if (achado) return achado;
                                          return Tomar(ChaveLista(tipo, chave), request_multipla, request, true,
                                                       vistos, "local");
                                        });
    if (app) break;

    // Memory is checked only once the search has failed, so an overloaded server still serves
    // requests from existing connections and refuses only new ones. The comparison is strict: with
    // a limit of 90, a load of 90 passes and 91 answers HTTP 400.
    if (ctx_.carga_memoria) {
      const CargaMemoria carga = ctx_.carga_memoria();
      if (carga.carga > aj.limite_memoria) {
        const std::string msg = fmt::format(
            "Servidor sobrecarregado, aguarde liberação de recursos. Carga Atual: {}% Carga Limite: {}%", carga.carga,
            aj.limite_memoria);
        Journal("Memória Limite", "", fmt::format("{} RAM: {}% Commit: {}%", msg, carga.ram, carga.commit),
                static_cast<int>(tipo));
        throw platform::rest::HttpError(400, msg);
      }
    }
    app = CriarRemoto(tipo, chave, sessao, escravo, diagnostico);
    if (app) break;
    // A request that names a host must not be answered by a local connection, even if the pool has
    // room for one.
    if (escravo.empty() && PodeCriarLocal(tipo, chave)) {
      app = CriarLocal(tipo, chave, sessao);
      if (app) break;
    }
    ctx_.clock.SleepFor(milliseconds(50), {});
  }
  if (!app) {
    const std::string msg = product::FormatarLimiteClients(request, diagnostico);
    Journal("GetClient", chave, msg, static_cast<int>(tipo));
    throw std::runtime_error(msg);
  }

  // The module is loaded once per connection, on its first cloud request from a session with a
  // user code; ModuloCarregado makes later requests skip the step. The flag is set only after the
  // call succeeds.
  if (tipo == TnTipoApp::taWorkerCloud && app->TemRest() && !app->ModuloCarregado && UsuarioComCodigo(sessao)) {
    try {
      if (auto servicos = app->PirelExeServicos()) {
        // This has to agree with GerarChaveClient: when modules are not shared the key names the
        // module, so that module is loaded; when they are shared the key names only the database,
        // so the common module is loaded.
        const std::string mod = aj.desabilitar_compartilhar_modulo ? std::string(modulo) : aj.modulo_compartilhado;
        const int tipo_con = ctx_.deps.settings ? ctx_.deps.settings->ConnectionKind() : -1;
        servicos->CarregarModulo(json::Value(broker::core::SessaoParaBase64(sessao)),
                                 json::GetString(sessao, "ConectionText"), tipo_con, mod);
        app->ModuloCarregado = true;
      }
    } catch (const std::exception& e) {
      Journal("CarregarModulo", chave, e.what(), static_cast<int>(tipo));
      // A connection whose module failed to load is dropped before the error is passed on, or a
      // later request with the same key could be given it.
      DerrubarClient(app, true, true);
      throw;
    }
  }
  // The other types may arrive here without a started clone, for example when an existing
  // connection was picked from a list, so it is started now.
  if (!app->TemRest() && tipo != TnTipoApp::taWorkerCloud) app->Rest();
  const std::string nome = app->FName();
  CloneNodePtr no = app->RemoteServer.lock();
  // Metadata is registered only for connections on a slave; for a local one the weak reference
  // gives null and the block is skipped.
  if (!nome.empty() && no && ctx_.deps.registro) {
    broker::core::TnClientMetadata meta;
    meta.FName = nome;
    meta.FKeyStr = app->FKeyStr;
    meta.FNameBase = app->FNameBase;
    meta.FTipoOrd = static_cast<int>(app->FTipo);
    meta.ApelidoWorker = no->Apelido();
    meta.IP = no->Host();
    meta.Porta = app->Porta;
    meta.PID = app->PID;
    meta.Modulo = std::string(modulo);
    meta.ConectionText = json::GetString(sessao, "ConectionText");
    meta.CodigoUsuario = static_cast<int>(json::GetInt(sessao, "CodigoUsuario", 0));
    ctx_.deps.registro->RegistrarClienteMetadata(meta);
  }
  if (ctx_.cache) ctx_.cache->AddClientInfo(nome, app->FRun());
  log::Format(log::kDebug, kInstancia, "{}:   TPirelServer.GetClient.TempoTotal - {}", tempo.TempoFinal(), request);
  return app;
}

// ---- GetClientVemo -------------------------------------------------------------------

bool TPirelServer::PodeCriarClient() {
  platform::MutexLock lock(mu_);
  return PodeCriarClientVemo(listas_.size(), RequestJob, kInstancia);
}

ServerAppPtr TPirelServer::CriarClientEspecifico(const std::string& nome, std::string& erro) {
  // The connection gets a port of the range and the program's own worker type.
  const int porta = GetPortaDisponivel();
  // Failures are reported through erro and a null result instead of an exception, because this
  // runs as the creation step inside the wait of GetClientVemo.
  if (porta == 0) {
    erro = "Nenhuma porta livre para o client.";
    return nullptr;
  }
  const TnTipoApp tipo =
      TnServerApp::GetClientName() == "ZoltExe" ? TnTipoApp::taWorkerJobs : TnTipoApp::taWorkerApi;
  ServerAppPtr app;
  {
    platform::MutexLock lock(mu_);
    // Listed under the shared Vemo key but carrying nome as its own key, which is the value
    // GetClientVemo compares when it looks for an idle connection.
    app = NovoNaListaLocked(ListaLocked(kChaveVemo), nome, tipo, porta, nullptr);
    app->onGetConnectionParams = ctx_.parametros_conexao;
  }
  try {
    app->Rest();
    return app;
  } catch (const std::exception& e) {
    erro = e.what();
  }
  // Passing false for foi_forcado keeps the failed start from being recorded as a forced drop.
  // Esquecer follows because a job connection is ignored by DerrubarClient and would stay listed.
  DerrubarClient(app, true, false);
  Esquecer(app);
  return nullptr;
}

void TPirelServer::Esquecer(const ServerAppPtr& app) {
  // The order of the two conditions matters: only the thread that removed the connection from its
  // list goes on to end it, and only the first end returns the port, so concurrent calls cannot
  // give it back twice.
  if (Retirar(app) && app->Terminar()) DesalocarPorta(app->Porta);
}

ServerAppPtr TPirelServer::GetClientVemo() {
  std::string nome = std::string(TnServerApp::GetClientName());
  // The hook's suffix becomes part of the key, so connections created under one suffix are not
  // handed to requests that carry another.
  if (ctx_.deps.ganchos && ctx_.deps.ganchos->FOnSufixoNomeClient) nome += ctx_.deps.ganchos->FOnSufixoNomeClient();
  const std::string request = NomeRequest();
  std::function<ServerAppPtr()> tomar = [&]() -> ServerAppPtr {
    // The test for idle and the running mark are done under the same lock, so two waiting requests
    // cannot both take one candidate.
    platform::MutexLock lock(mu_);
    for (const ServerAppPtr& candidato : *ListaLocked(kChaveVemo)) {
      if (candidato->FKeyStr != nome || candidato->FRun()) continue;
      candidato->SetFRun(true);
      candidato->SetUltimaRequest(request);
      candidato->ReiniciarUltimoUso();
      return candidato;
    }
    return nullptr;
  };
  ServerAppPtr app = AguardarClientVemo<ServerAppPtr>(
      ctx_.clock, kInstancia, true, tomar, [this] { return PodeCriarClient(); },
      [&](std::string& erro) { return CriarClientEspecifico(nome, erro); });
  if (ctx_.deps.ganchos && ctx_.deps.ganchos->FOnClientEmUso) ctx_.deps.ganchos->FOnClientEmUso(app->FName(), true);
  return app;
}

void TPirelServer::PararClient(const ServerAppPtr& app) {
  // The mark is cleared under the lock the searches hold, so they see the connection as either
  // taken or free. It stays listed for reuse.
  platform::MutexLock lock(mu_);
  app->SetFRun(false);
}

// ---- Dropping ------------------------------------------------------------------------

void TPirelServer::DerrubarClient(const ServerAppPtr& app, bool /*finalizar_processo*/, bool foi_forcado) {
  // Null and job connections are ignored. Code that must remove a job connection, such as a failed
  // launch, calls Esquecer after this.
  if (!app || app->FTipo == TnTipoApp::taWorkerJobs) return;
  const std::string nome = app->FName();
  const int porta = app->Porta;
  if (foi_forcado && ctx_.deps.estatisticas) ctx_.deps.estatisticas->RegistrarClientDerrubado(nome);
  // The slaves are asked first. When one of them owned the connection, the local lists, the
  // graveyard and the local end of the process are skipped, and only the port is offered back
  // below.
  const bool no_escravo = ctx_.slaves != nullptr && ctx_.slaves->DerrubarClientEscravo(app);
  if (ctx_.deps.registro) ctx_.deps.registro->RemoverClienteMetadata(nome);
  if (!no_escravo) {
    // The list that owns it, whatever its key: an API connection lives in "Vemo"
    // under its request key and must not be handed out again once dropped.
    bool listado = false;
    {
      platform::MutexLock lock(mu_);
      for (auto& [chave, lista] : listas_) {
        auto it = std::find(lista->begin(), lista->end(), app);
        if (it == lista->end()) continue;
        lista->erase(it);
        // The graveyard keeps the object alive for a while after it leaves the list, and this tick
        // is what LimparGraveyard measures its age from.
        app->FGraveyardSince = static_cast<uint64_t>(ctx_.clock.TickMs());
        graveyard_.push_back(app);
        listado = true;
        break;
      }
      // A connection found in no list gets no graveyard entry; it is only marked as not running
      // before its process is ended.
      if (!listado) app->SetFRun(false);
    }
    // Ending the process never runs under the pool lock; only the first end gives the port back.
    if (!app->Terminar()) return;
  }
  DesalocarPorta(porta);
}

// ---- Expiry ----------------------------------------------------------------------------

void TPirelServer::Reciclar(const ServerAppPtr& app) {
  if (PoolRecycler* recycler = ctx_.recycler) {
    // Draining applies only to connections marked for recycling and must come before the drop,
    // which ends the process. Without a recycler the connection is dropped directly.
    if (app->FDeveSerReciclado) recycler->DrenarERegistrar(*app, ctx_.ajustes.drain_timeout_seconds, {});
    recycler->RemoverWorker(app->FName());
  }
  DerrubarClient(app, true, false);
}

void TPirelServer::FinalizarExpirados() {
  // Expired connections are collected first and recycled after the lock is released, because
  // DerrubarClient takes the same lock and erases from the lists being walked here.
  std::vector<ServerAppPtr> expirados;
  const bool escravo = !FApelido.empty();
  {
    platform::MutexLock lock(mu_);
    for (const auto& [chave, lista] : listas_) {
      if (chave == kChaveServico) continue;
      for (auto it = lista->rbegin(); it != lista->rend(); ++it) {
        if (auto motivo = MotivoExpiracao(**it, ctx_.ajustes.minutos_ocioso, escravo)) {
          log::Format(log::kDebug, kInstancia, "{}", *motivo);
          log::Format(log::kDebug, kInstancia, "FinalizarExpirado {}.{}", chave, (*it)->FName());
          expirados.push_back(*it);
        }
      }
    }
  }
  for (const ServerAppPtr& app : expirados) Reciclar(app);
  // Only a pool without an alias asks the registry to expire the slaves; a slave's own pass does
  // not start that walk again.
  if (ctx_.slaves && !escravo) ctx_.slaves->FinalizarExpiradosEscravo();
  // Runs after expiry, so connections just dropped are out of the lists and no longer influence
  // the memory reading or the choice.
  ReciclarPorPressaoMemoria();
}

void TPirelServer::ReciclarPorPressaoMemoria() {
  double maior_porcentagem = 0;
  ServerAppPtr candidato;
  {
    platform::MutexLock lock(mu_);
    for (const auto& [chave, lista] : listas_) {
      for (const ServerAppPtr& app : *lista) {
        // The highest percentage is taken over every listed connection, including running and
        // service ones, so it must be read before the filter below. A busy connection can reveal
        // the pressure although it cannot itself be recycled.
        maior_porcentagem = std::max(maior_porcentagem, app->FMemoriaPorcentagem.load());
        if (chave == kChaveServico || app->FRun() || app->FProcesso || app->FMemoriaMB <= 0) continue;
        // Keeps the largest idle connection; on a tie the first one found stays. If a running one
        // reports 82% and two idle ones hold 300 and 500 MB, with an ideal of 70 the one with 500
        // MB is recycled.
        if (!candidato || app->FMemoriaMB > candidato->FMemoriaMB) candidato = app;
      }
    }
  }
  // Reaching the ideal exactly is not pressure; it must be exceeded. At most one connection is
  // recycled per pass, so the next pass judges memory afresh.
  if (!candidato || maior_porcentagem <= ctx_.ajustes.memoria_ideal_trabalho) return;
  log::Format(log::kDebug, kInstancia,
              "Pressao de memoria detectada: {}% - reciclando maior consumidor: {} MemoriaMB={}", maior_porcentagem,
              candidato->FName(), candidato->FMemoriaMB.load());
  candidato->FCamadaRecycle = TnCamadaRecycle::crPressao;
  // Must be set before Reciclar, which drains only marked connections; it also makes Tomar pass
  // this one over from now on.
  candidato->FDeveSerReciclado = true;
  Reciclar(candidato);
}

void TPirelServer::LimparGraveyard() {
  std::vector<ServerAppPtr> livres;
  {
    platform::MutexLock lock(mu_);
    const int64_t agora = ctx_.clock.TickMs();
    for (auto it = graveyard_.begin(); it != graveyard_.end();) {
      // The tick is converted to signed before subtracting, so an entry stamped later than agora
      // gives a negative age and stays, instead of wrapping to a huge one.
      if (agora - static_cast<int64_t>((*it)->FGraveyardSince.load()) > kGraveyard.count()) {
        livres.push_back(std::move(*it));
        it = graveyard_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Freed here, with no lock held (the destructor calls the program's hook).
  livres.clear();
}

// Ends only processes that run on this machine; clones on a slave have no local PID and are left
// alone. The connections are gathered under the lock and ended after it is released, and they stay
// in their lists.
void TPirelServer::FinalizeClients() {
  std::vector<ServerAppPtr> locais;
  {
    platform::MutexLock lock(mu_);
    for (const auto& [chave, lista] : listas_) {
      for (auto it = lista->rbegin(); it != lista->rend(); ++it) {
        if ((*it)->PidLocal() == 0) continue;
        (*it)->SetFRun(false);
        locais.push_back(*it);
      }
    }
  }
  for (const ServerAppPtr& app : locais) {
    // A connection already ended elsewhere answers false here, so its port is not returned a
    // second time.
    if (app->Terminar()) DesalocarPorta(app->Porta);
  }
}

}  // namespace broker::pools
