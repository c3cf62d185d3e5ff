// DESIGN
// Threads: the broker's request threads call GetClient, PararClient and the
// other entry points; the pool's own expiry thread runs a pass every 61 s.
// Locks: workers_mu_ guards the node lists, clients_mu_ the map of client
// lists, each list its own clients. They are held only to read or change those
// lists: every node call (CloneStart through a client's launch, CloneFinalize,
// Reiniciar, Finalizar, GetInfo), every worker call, every drain and every
// sleep runs on a copy, with no pool lock held, so one slow node never holds
// up the others or the expiry thread.
// Ownership: a client is shared (ServerAppPtr) between its list, the caller
// that uses it and any pass that is ending it; it is ended once (the node's
// FinalizarClient acts only for the call whose Terminar ended the connection),
// so its node count and port are settled once. A list entry keeps its node
// alive, so a node that left the pool can still end the clients it runs.
// Shutdown: the destructor stops the expiry thread, cutting a drain short;
// the driving broker ends the clients it wants ended (FinalizeClients).
#include "broker/pools/pool_v2.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <tuple>
#include <typeinfo>
#include <utility>

#include "broker/core/broker_cache.h"
#include "broker/core/heartbeat_registry.h"
#include "broker/core/session_handover.h"
#include "broker/core/statistics.h"
#include "platform/cipher/cipher.h"
#include "platform/os/ascii.h"
#include "platform/rest/logging.h"
#include "product/startup.h"

namespace broker::pools {

namespace ascii = platform::ascii;
namespace json = platform::json;
namespace log = platform::log;

namespace {

constexpr std::string_view kInstancia = "TPirelServers2";
// The order is also the search order where an alias is looked up across types: cloud, then API,
// then jobs.
constexpr std::array<TnTipoApp, 3> kTipos = {TnTipoApp::taWorkerCloud, TnTipoApp::taWorkerApi,
                                             TnTipoApp::taWorkerJobs};
// Requests that get the short limit in ClientExpirado. EhRequestLeve upper-cases the name before
// comparing, so entries must be in upper case or they will not match.
constexpr std::array<std::string_view, 6> kRequestsLeves = {"DADOSPROCESSO",  "GETFAVORITOS",  "UPDATEFAVORITOS",
                                                            "UPDATERECENTES", "GETGRIDCONFIG", "UPDATEGRIDCONFIG"};
// A session with this user code is served without loading a module, as is one with no code.
constexpr int kUsuarioSemModulo = -171;

// The load figures of a node, read once: the counts move while a sort runs.
using Carga = std::tuple<int, int, int>;
// Tuples compare from left to right: fewest clients first, then processor, then memory. A node at
// (2, 90, 10) comes before one at (3, 5, 5).
Carga CargaDe(const TnWorker& no) { return {no.FCountClients.load(), no.Processador.load(), no.Memoria.load()}; }

// Sorts by keys taken beforehand. Comparing the live atomics could give two answers for one pair
// while the sort runs, which std::stable_sort does not allow. Items of equal load keep their
// order.
template <class T, class NoDe>
void OrdenarPorCarga(std::vector<T>& itens, NoDe no_de) {
  std::vector<std::pair<Carga, T>> chaves;
  chaves.reserve(itens.size());
  for (T& item : itens) {
    const TnWorker* no = no_de(item);
    // An item without a node gets the key (0, 0, 0). The pointer read above stays good after the
    // move, because moving a shared pointer leaves the node where it is.
    chaves.emplace_back(no != nullptr ? CargaDe(*no) : Carga{}, std::move(item));
  }
  std::stable_sort(chaves.begin(), chaves.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  itens.clear();
  for (auto& [carga, item] : chaves) itens.push_back(std::move(item));
}

void OrdenarWorkers(std::vector<WorkerPtr>& lista) {
  OrdenarPorCarga(lista, [](const WorkerPtr& w) { return w.get(); });
}

// True when the session carries a user code other than kUsuarioSemModulo. A null code is tested
// first, since converting it would give the default 0 and pass as a real user.
bool CodigoUsuarioCarrega(const json::Value& sessao) {
  const json::Value& codigo = json::Get(sessao, "CodigoUsuario");
  return !codigo.is_null() && json::AsInt(codigo, 0) != kUsuarioSemModulo;
}

bool EhRequestLeve(std::string_view request) {
  const std::string alta = ascii::ToUpper(request);
  return std::find(kRequestsLeves.begin(), kRequestsLeves.end(), alta) != kRequestsLeves.end();
}

// Falls back to the base name for a client that has no final name yet.
std::string NomeOuBase(TnServerApp& app) {
  std::string nome = app.FName();
  return nome.empty() ? app.FNameBase : nome;
}

// The client holds its node weakly, so the result is null once the node is gone, and also when
// Worker is not a TnWorker.
WorkerPtr NoDoClient(const TnServerApp& app) { return std::dynamic_pointer_cast<TnWorker>(app.Worker.lock()); }

}  // namespace

// ---- Client lists -------------------------------------------------------------------------

size_t TnDatabaseClientList::AddClient(Client2 client) {
  // Returns the size after the insertion, so the first client added gives 1.
  platform::MutexLock lock(mu_);
  lista_.push_back(std::move(client));
  return lista_.size();
}

// Matches by address, not by name, and moves the entry out. The caller then holds the references
// that keep client and node alive while it ends them; a second call for the same client gets
// nullopt.
std::optional<Client2> TnDatabaseClientList::RemoveClient(const TnServerApp& client) {
  platform::MutexLock lock(mu_);
  for (auto it = lista_.begin(); it != lista_.end(); ++it) {
    if (it->app.get() == &client) {
      Client2 c = std::move(*it);
      lista_.erase(it);
      return c;
    }
  }
  return std::nullopt;
}

size_t TnDatabaseClientList::Count() const {
  platform::MutexLock lock(mu_);
  return lista_.size();
}

// The copied entries share ownership, so they can be used after the lock is released even if the
// list changes meanwhile.
std::vector<Client2> TnDatabaseClientList::Copia() const {
  platform::MutexLock lock(mu_);
  return lista_;
}

// ---- The pool -----------------------------------------------------------------------------

TPirelServers2::TPirelServers2(Deps deps, platform::os::Clock& clock) : deps_(std::move(deps)), clock_(clock) {
  // Settings and registry are used without a null check from here on. Statistics, recycler and
  // cache are optional and are tested at each use.
  CHECK(deps_.settings != nullptr);
  CHECK(deps_.registro != nullptr);
  {
    platform::MutexLock lock(workers_mu_);
    for (TnTipoApp tipo : kTipos) workers_[tipo];
  }
  // Started last, because the thread uses the lists and dependencies set up above. With the option
  // off, expiry runs only when FinalizarExpirados is called from outside.
  if (deps_.thread_expiracao) thread_ = std::jthread([this](std::stop_token parar) { Executar(parar); });
}

TPirelServers2::~TPirelServers2() {
  // Stops the pool's own token first, which ends waits in BalanceClient and drains in progress.
  // The join then makes sure that the expiry thread no longer touches the members when they are
  // destroyed.
  parar_.request_stop();
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void TPirelServers2::Executar(std::stop_token parar) {
  // Passes a stop of the thread on to the pool's token, the one that drains and node connections
  // were given.
  std::stop_callback ligar(parar, [this] { parar_.request_stop(); });
  int contador = 0;
  while (!parar.stop_requested()) {
    ++contador;
    if (!clock_.SleepFor(deps_.passo_expiracao, parar)) return;
    // The counter goes up before each sleep and the test is strict, so a pass comes one step later
    // than the setting: with 60 steps it runs after the 61st sleep.
    if (contador > deps_.passos_expiracao) {
      try {
        FinalizarExpirados();
      } catch (const std::exception& e) {
        // An exception leaving the thread function would end the program, so a failed pass is
        // logged and the next one is awaited.
        log::Format(log::kError, kInstancia, "TRecycleThread2.Execute: {} - {}", typeid(e).name(), e.what());
      }
      contador = 0;
    }
  }
}

// Called mostly from catch blocks, so it must not throw: without statistics it does nothing, and a
// failed write goes to the log.
void TPirelServers2::Journal(std::string_view operacao, std::string_view params, std::string_view erro, int tipo) {
  if (deps_.estatisticas == nullptr) return;
  try {
    deps_.estatisticas->RegistrarErro(operacao, params, "", erro, tipo);
  } catch (const std::exception& e) {
    log::Format(log::kError, kInstancia, "Falha ao gravar o log de erros: {}", e.what());
  }
}

// ---- Nodes --------------------------------------------------------------------------------

void TPirelServers2::IncluirEscravo(TnTipoApp tipo, const std::string& servidor, int porta, int limite_clients,
                                    int reserva_ini, int reserva_fim, const std::string& key_words,
                                    const std::string& versao, const std::string& apelido) {
  platform::MutexLock lock(workers_mu_);
  std::vector<WorkerPtr>& lista = workers_[tipo];
  for (const WorkerPtr& w : lista) {
    // Host and port identify a node within its type. Registering it again keeps the existing one
    // with its first alias, limit and range, so its count and clients are not lost.
    if (w->Nome == servidor && w->Porta == porta) return;
  }
  TnWorker::Dados d;
  d.Tipo = tipo;
  d.Nome = servidor;
  d.Porta = porta;
  d.APelido = apelido;
  d.LimiteClients = limite_clients;
  d.Version = versao;
  d.KeyWords = key_words;
  d.ReservaIni = reserva_ini;
  d.ReservaFim = reserva_fim;
  NodeControlConnection::Options controle = deps_.controle;
  // The pool's statistics replace whatever the copied options held; the options in deps_ stay as
  // they are.
  controle.estatisticas = deps_.estatisticas;
  // The node gets the pool's stop token, so the request to stop made in the destructor reaches it
  // too.
  lista.push_back(std::make_shared<TnWorker>(std::move(d), clock_, std::move(controle), parar_.get_token()));
  OrdenarWorkers(lista);
}

void TPirelServers2::RemoverEscravo(TnTipoApp tipo, const std::string& servidor, int porta) {
  // Set when a node matched. The alias is copied under the lock and its clients are dropped after
  // release, because that step takes clients_mu_ and talks to other objects.
  std::optional<std::string> apelido;
  {
    platform::MutexLock lock(workers_mu_);
    std::vector<WorkerPtr>& lista = workers_[tipo];
    for (auto it = lista.begin(); it != lista.end(); ++it) {
      if ((*it)->Nome == servidor && (*it)->Porta == porta) {
        apelido = (*it)->APelido;
        lista.erase(it);
        break;
      }
    }
    OrdenarWorkers(lista);
  }
  if (apelido) DerrubarClientsDoWorker(*apelido);
}

// Picks the least loaded node that accepts the target and route, and takes a place on it at once.
// Counting under the same lock makes the next caller see the new load: of nodes with 2 and 3
// clients, the first becomes 3. The caller owns that place and must give it back if no client
// comes of it. Having no node and having no eligible one raise different messages.
WorkerPtr TPirelServers2::BalanceWorker(TnTipoApp tipo, std::string_view alvo, std::optional<std::string_view> rota) {
  // A route passed in wins, even an empty one; otherwise the calling thread's context supplies it.
  const std::string rota_atual(rota ? *rota : std::string_view(broker::core::ContextoDaThread().Rota));
  platform::MutexLock lock(workers_mu_);
  std::vector<WorkerPtr>& lista = workers_[tipo];
  if (lista.empty()) throw std::runtime_error("Nenhum worker conectado. Tente novamente mais tarde.");
  OrdenarWorkers(lista);
  for (const WorkerPtr& w : lista) {
    if (WorkerElegivel(alvo, *w, *deps_.settings, rota_atual)) {
      w->FCountClients.fetch_add(1);
      return w;
    }
  }
  throw std::runtime_error(
      "Nao foi encontrado um worker com recursos suficientes para execucao ou nenhum worker esta conectado. Tente "
      "novamente mais tarde.");
}

WorkerPtr TPirelServers2::PegarWorkerPorApelido(std::string_view apelido) {
  // Without this an empty alias would match a node registered without one.
  if (apelido.empty()) return nullptr;
  platform::MutexLock lock(workers_mu_);
  for (TnTipoApp tipo : kTipos) {
    for (const WorkerPtr& w : workers_[tipo]) {
      if (ascii::IEquals(w->APelido, apelido)) return w;
    }
  }
  return nullptr;
}

std::vector<WorkerPtr> TPirelServers2::Workers(TnTipoApp tipo) {
  platform::MutexLock lock(workers_mu_);
  return workers_[tipo];
}

// Runs `proc` on a copy of each type's list, so nodes can be slow without holding the lock. A node
// whose call throws is journaled and leaves the pool after the loop, while the rest are still
// visited. It therefore suits only calls where a failure should cost the node its place.
void TPirelServers2::LoopWorkers(std::string_view /*mensagem*/, const std::function<void(TnWorker&)>& proc) {
  for (TnTipoApp tipo : kTipos) {
    std::vector<WorkerPtr> falhos;
    for (const WorkerPtr& w : Workers(tipo)) {
      try {
        proc(*w);
      } catch (const std::exception& e) {
        Journal("ReiniciarEscravos", w->Nome, std::string("Falha ao buscar Reiniciar: ") + e.what(),
                static_cast<int>(tipo));
        falhos.push_back(w);
      }
    }
    if (falhos.empty()) continue;
    platform::MutexLock lock(workers_mu_);
    std::vector<WorkerPtr>& lista = workers_[tipo];
    // Compares pointers, so a node registered anew at the same address while the loop ran is kept.
    std::erase_if(lista, [&](const WorkerPtr& w) { return std::find(falhos.begin(), falhos.end(), w) != falhos.end(); });
  }
}

void TPirelServers2::ReiniciarEscravos() {
  LoopWorkers("ReiniciarEscravos", [](TnWorker& w) { w.CloneControl()->Reiniciar(); });
}

// Differs from ReiniciarEscravos in its failure: the error is journaled and the node stays in the
// pool. An unknown alias does nothing.
void TPirelServers2::ReiniciarWorker(std::string_view apelido) {
  WorkerPtr no = PegarWorkerPorApelido(apelido);
  if (!no) return;
  try {
    no->CloneControl()->Reiniciar();
  } catch (const std::exception& e) {
    Journal("ReiniciarWorker", no->Nome, std::string("Falha ao reiniciar worker: ") + e.what(), 0);
  }
}

// Works in two steps. Entries are collected and erased under the locks, taken in the order
// clients_mu_ and then the list's; the clients are discarded afterwards with no lock held. Taking
// the locks the other way round elsewhere could deadlock with this.
void TPirelServers2::DerrubarClientsDoWorker(std::string_view apelido) {
  std::vector<Client2> derrubados;
  {
    platform::MutexLock lock(clients_mu_);
    for (auto& [key, lista] : clients_) {
      platform::MutexLock l(lista->mu_);
      // Goes backwards, so an erase moves only entries that were already visited.
      for (size_t i = lista->lista_.size(); i-- > 0;) {
        const Client2& c = lista->lista_[i];
        if (c.no && ascii::IEquals(c.no->APelido, apelido)) {
          // Copied before the erase, because `c` refers to the element about to go.
          derrubados.push_back(c);
          lista->lista_.erase(lista->lista_.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
    }
  }
  for (const Client2& c : derrubados) {
    const std::string nome = c.app->FName();
    c.no->DescartarClient(*c.app);
    deps_.registro->RemoverClienteMetadata(nome);
  }
}

void TPirelServers2::FinalizarWorker(std::string_view apelido) {
  // Clients leave their lists before the node does, so searches stop handing them out while the
  // node is being ended.
  DerrubarClientsDoWorker(apelido);
  WorkerPtr ultimo;
  {
    platform::MutexLock lock(workers_mu_);
    for (TnTipoApp tipo : kTipos) {
      std::vector<WorkerPtr>& lista = workers_[tipo];
      auto it = std::find_if(lista.begin(), lista.end(),
                             [&](const WorkerPtr& w) { return ascii::IEquals(w->APelido, apelido); });
      if (it != lista.end()) {
        ultimo = *it;
        lista.erase(it);
      }
    }
  }
  // Called without the lock. A failure here goes to the caller, by which time the node has already
  // left the pool.
  if (ultimo) ultimo->CloneControl()->Finalizar();
}

// Builds one entry for each node of the given types, an empty list standing for all of them. It
// goes through LoopWorkers, so a node that has no heartbeat and does not answer is removed from
// the pool as a side effect of asking.
json::Object TPirelServers2::GetSlaveStatistics(const std::vector<TnTipoApp>& tipos) {
  json::Array escravos;
  LoopWorkers("GetSlaveStatistics", [&](TnWorker& w) {
    // Leaves the lambda for this node only; the loop goes on with the next.
    if (!tipos.empty() && std::find(tipos.begin(), tipos.end(), w.Tipo) == tipos.end()) return;
    json::Object info;
    // A node with a current heartbeat is described from its last snapshot, which saves a call to
    // it. Otherwise it is asked directly.
    if (deps_.registro->EstaAtivo(w.APelido)) {
      info = deps_.registro->GetWorkerSnapshot(w.APelido);
    } else {
      json::Value dados;
      w.CloneControl()->GetInfo(dados);
      info = broker::core::TPirelWorkerRegistry::SnapshotObject(dados);
    }
    // Written after the node's own data, so what the pool has registered replaces a member of the
    // same name.
    json::Set(info, "TipoEscravo", json::Value(NomeTipoApp(w.Tipo)));
    json::Set(info, "NomeEscravo", json::Value(w.APelido));
    json::Set(info, "IP", json::Value(w.Nome));
    json::Set(info, "Porta", json::Value(w.Porta));
    json::Set(info, "Versao", json::Value(w.Version));
    escravos.push_back(std::move(info));
  });
  json::Object resposta;
  resposta["Escravos"] = std::move(escravos);
  return resposta;
}

namespace {

// The first node of the lists of `tipos` whose alias is `apelido` (ASCII case ignored).
WorkerPtr PrimeiroComApelido(const std::map<TnTipoApp, std::vector<WorkerPtr>>& workers,
                             std::initializer_list<TnTipoApp> tipos, std::string_view apelido) {
  for (TnTipoApp tipo : tipos) {
    auto it = workers.find(tipo);
    if (it == workers.end()) continue;
    for (const WorkerPtr& w : it->second) {
      if (ascii::IEquals(w->APelido, apelido)) return w;
    }
  }
  return nullptr;
}

// A path that names a file under the folder it is joined to: relative, no ".." segment.
bool CaminhoRelativoSeguro(std::string_view caminho) {
  if (caminho.empty() || caminho.front() == '/' || caminho.front() == '\\') return false;
  // A second character ':' is refused, as in "c:file".
  if (caminho.size() > 1 && caminho[1] == ':') return false;  // a drive letter
  size_t inicio = 0;
  // Compares whole segments between either kind of slash: "a/../b" is refused at its second
  // segment, while "a..b/c" passes because no segment equals "..". The <= lets a path ending in a
  // slash finish on an empty segment.
  while (inicio <= caminho.size()) {
    const size_t fim = caminho.find_first_of("/\\", inicio);
    const std::string_view parte = caminho.substr(inicio, fim == std::string_view::npos ? fim : fim - inicio);
    if (parte == "..") return false;
    if (fim == std::string_view::npos) break;
    inicio = fim + 1;
  }
  return true;
}

}  // namespace

WorkerPtr TPirelServers2::WorkerDeLogs(std::string_view apelido) {
  platform::MutexLock lock(workers_mu_);
  // Job nodes are not searched. If a cloud and an API node share the alias, the cloud one is used.
  return PrimeiroComApelido(workers_, {TnTipoApp::taWorkerCloud, TnTipoApp::taWorkerApi}, apelido);
}

// Does not throw for a node problem: an unknown node gives an empty "Itens", and a failed call
// gives the same with the message in "Erro".
json::Value TPirelServers2::ListarLogsWorker(std::string_view worker, const std::string& caminho) {
  json::Object resposta{{"Itens", json::Array()}};
  WorkerPtr no = WorkerDeLogs(worker);
  if (!no) return resposta;
  try {
    return no->ExeServicos()->ListarLogs(caminho);
  } catch (const std::exception& e) {
    resposta["Erro"] = e.what();
  }
  return resposta;
}

// Answers 404 when no node has the alias and 500 when the call to it fails; otherwise the node's
// answer is passed on as it is.
contracts::RespostaPersonalizada TPirelServers2::DownloadLogWorker(std::string_view worker,
                                                                   const std::string& caminho) {
  contracts::RespostaPersonalizada resposta;
  resposta.status = 404;
  WorkerPtr no = WorkerDeLogs(worker);
  if (!no) return resposta;
  try {
    return no->ExeServicos()->DownloadLog(caminho);
  } catch (const std::exception&) {
    resposta.status = 500;
  }
  return resposta;
}

// Relays a request for a temporary file to the cloud node that holds it. The path's first segment
// is the node's host name in Base64 and the rest is the file: "bm9kZTE=/a/b.pdf" asks node1 for
// root/ArquivoTemp/a/b.pdf. The request's method, body and remaining headers go along, and the
// node's status and body come back.
void TPirelServers2::ReturnFileFromWorker(platform::rest::Context& ctx, std::string_view caminho) {
  const size_t barra = caminho.find('/');
  const std::string_view seg = caminho.substr(0, barra);
  const std::string_view arquivo = barra == std::string_view::npos ? std::string_view() : caminho.substr(barra + 1);
  // Checked before the host is even decoded. A path without a slash leaves the file empty and is
  // refused here too.
  if (!CaminhoRelativoSeguro(arquivo)) throw std::runtime_error("Caminho de arquivo inválido: " + std::string(caminho));
  const std::string nome = platform::cipher::Base64Decode(seg);
  WorkerPtr no;
  {
    platform::MutexLock lock(workers_mu_);
    for (const WorkerPtr& w : workers_[TnTipoApp::taWorkerCloud]) {
      if (ascii::IEquals(w->Nome, nome)) {
        no = w;
        break;
      }
    }
  }
  if (!no) throw std::runtime_error("Servidor não encontrado ou inexistente: " + std::string(caminho));
  const std::string encaminhado = "root/ArquivoTemp/" + std::string(arquivo);
  platform::rest::HeaderFields cabecalhos;
  std::string tipo_conteudo;
  for (const auto& h : ctx.request().headers) {
    // The client sets its own framing and host.
    if (ascii::IEquals(h.name, "Host") || ascii::IEquals(h.name, "Content-Length") ||
        ascii::IEquals(h.name, "Connection") || ascii::IEquals(h.name, "Transfer-Encoding")) {
      continue;
    }
    // Set aside because Call takes the content type as an argument of its own.
    if (ascii::IEquals(h.name, "Content-Type")) {
      tipo_conteudo = h.value;
      continue;
    }
    cabecalhos.push_back(h);
  }
  platform::rest::RawResponse r =
      no->ClienteServicos()->Call(ctx.request().method, "/" + encaminhado, cabecalhos, ctx.request().body, tipo_conteudo);
  // The fixed prefix contains slashes, so the search finds one and the name is what follows the
  // last: "b.pdf" in the example above.
  const std::string nome_arquivo = encaminhado.substr(encaminhado.find_last_of('/') + 1);
  ctx.AddHeader("Content-Disposition", "inline; filename=\"" + nome_arquivo + "\"");
  ctx.Returns(std::move(r.body), r.status, std::string(r.Header("Content-Type")));
}

// ---- Clients ------------------------------------------------------------------------------

std::string TPirelServers2::MontarChaveClient(TnTipoApp tipo, std::string_view modulo, const json::Value& sessao) {
  // The connection is lower-cased so that "Demo" and "demo" share clients. With modules shared, a
  // cloud key is "Cxdemo"; with sharing off, module "Vendas" gives "vendas_Cxdemo". API and job
  // keys add the user, so "Ana" ends in "_Cxdemoana" and users do not share a client there.
  const std::string conexao = ascii::ToLower(json::GetString(sessao, "Conexao"));
  switch (tipo) {
    case TnTipoApp::taWorkerCloud:
      if (deps_.settings->DesabilitarCompartilharModulo()) return ascii::ToLower(modulo) + "_Cx" + conexao;
      return "Cx" + conexao;
    case TnTipoApp::taWorkerApi:
    case TnTipoApp::taWorkerJobs:
      return std::string(TnServerApp::GetClientName()) + "_Cx" + conexao +
             ascii::ToLower(json::GetString(sessao, "Usuario"));
  }
  return {};
}

// Gives callers the lists without clients_mu_, so they can make slow calls for each. A list stays
// alive through its pointer, but clients may join or leave it in the meantime.
std::vector<ClientListPtr> TPirelServers2::ListasCopia() {
  platform::MutexLock lock(clients_mu_);
  std::vector<ClientListPtr> listas;
  listas.reserve(clients_.size());
  for (const auto& [key, lista] : clients_) listas.push_back(lista);
  return listas;
}

ClientListPtr TPirelServers2::Lista(std::string_view key) {
  platform::MutexLock lock(clients_mu_);
  auto it = clients_.find(key);
  return it != clients_.end() ? it->second : nullptr;
}

// Finding and creating happen under one lock, so two requests for a new key end up with the same
// list.
ClientListPtr TPirelServers2::ListaOuNova(const std::string& key) {
  platform::MutexLock lock(clients_mu_);
  ClientListPtr& lista = clients_[key];
  if (!lista) lista = std::make_shared<TnDatabaseClientList>(key);
  return lista;
}

// A key seen for the first time gets its empty list and returns at once, without the pauses of
// BalanceClient.
std::optional<ServerAppPtr> TPirelServers2::BuscarClientExistente(const std::string& key, bool multipla) {
  ClientListPtr lista;
  {
    platform::MutexLock lock(clients_mu_);
    auto it = clients_.find(key);
    if (it == clients_.end()) {
      clients_.emplace(key, std::make_shared<TnDatabaseClientList>(key));
      return std::nullopt;
    }
    lista = it->second;
  }
  // Called after clients_mu_ is released, as it may sleep and may end clients on their nodes.
  ServerAppPtr app = BalanceClient(*lista, multipla);
  if (!app) return std::nullopt;
  return app;
}

// Looks for a client of the key to reuse, least loaded node first, and tries again after a pause
// while all are busy. Null tells the caller to create one. The choice is made under the list's
// lock; discarded clients are ended and pauses taken outside it.
ServerAppPtr TPirelServers2::BalanceClient(TnDatabaseClientList& lista, bool multipla) {
  // The setting counts the repeats, so 0 still looks once.
  const int passes = deps_.settings->LoopBuscaExe() + 1;
  const std::string prefixo_key = ascii::ToLower(lista.FKey);
  for (int passe = 0; passe < passes; ++passe) {
    std::vector<Client2> descartados;
    ServerAppPtr escolhido;
    size_t n = 0;
    {
      platform::MutexLock lock(lista.mu_);
      std::vector<Client2>& clientes = lista.lista_;
      std::erase_if(clientes, [](const Client2& c) { return !c.no; });
      n = clientes.size();
      if (n == 0) return nullptr;
      OrdenarPorCarga(clientes, [](const Client2& c) { return c.no.get(); });
      for (const Client2& c : clientes) {
        // The node must still accept work on this thread's route. A client passed over here stays
        // in the list for other requests.
        if (!WorkerElegivel("", *c.no, *deps_.settings, broker::core::ContextoDaThread().Rota)) continue;
        TnServerApp& app = *c.app;
        if (app.FTipo == TnTipoApp::taWorkerCloud) {
          // A cloud client of another naming leaves the list and is ended; a
          // client of this key (a module's, with sharing off) stays.
          const std::string nome = ascii::ToLower(NomeOuBase(app));
          if (!nome.starts_with("cx") && !nome.starts_with(prefixo_key)) {
            descartados.push_back(c);
            continue;
          }
        }
        // A marked client is left alone so that it can become idle and be taken by the expiry
        // pass; handing it out would put that off.
        if (app.FDeveSerReciclado.load()) {
          log::Format(log::kDebug, kInstancia, "[PERF] Balance2: pulando worker reciclado {} Mem={}MB", app.FName(),
                      app.FMemoriaMB.load());
          continue;
        }
        if (!app.FRun() || multipla) {
          // Set under the list's lock, so two exclusive requests cannot both take one idle client.
          // A request marked `multipla` also accepts a client in use and does not reserve it.
          app.SetFRun(!multipla);
          escolhido = c.app;
          break;
        }
      }
      // Done after the loop, since erasing inside it would invalidate its iterators. It also runs
      // when a client was chosen.
      std::erase_if(clientes, [&](const Client2& c) {
        return std::any_of(descartados.begin(), descartados.end(), [&](const Client2& d) { return d.app == c.app; });
      });
    }
    for (const Client2& c : descartados) {
      const std::string nome = c.app->FName();
      c.no->FinalizarClient(*c.app);
      deps_.registro->RemoverClienteMetadata(nome);
    }
    if (escolhido) return escolhido;
    // With fewer clients than the minimum it is better to create one than to wait. For a minimum
    // of 3, two busy clients return null at once, while three lead to a pause and another look.
    // The clamp keeps a negative setting from turning into a huge unsigned number.
    if (n < static_cast<size_t>(std::max(deps_.settings->Minimoexe(), 0))) return nullptr;
    // A false result means the pool is stopping, so the search is given up.
    if (!clock_.SleepFor(std::chrono::milliseconds(deps_.settings->TempoBuscaExeMs()), parar_.get_token())) break;
  }
  return nullptr;
}

// Prepares the client and puts it in its list; the clone itself is started later, on first use of
// the connection in GetClient. The place on the node must already have been taken by
// BalanceWorker.
ServerAppPtr TPirelServers2::CriarClientNoWorker(const WorkerPtr& no, std::string_view modulo,
                                                 const json::Value& sessao) {
  const std::string key = MontarChaveClient(no->Tipo, modulo, sessao);
  // fetch_add returns the old value, so adding 1 gives this client its own number even when
  // several are created together.
  const int total = total_client_.fetch_add(1) + 1;
  ServerAppDeps conexoes = deps_.conexoes;
  // Connections without a registry or statistics of their own use the pool's, so that both report
  // to the same place.
  if (conexoes.registro == nullptr) conexoes.registro = deps_.registro;
  if (conexoes.estatisticas == nullptr) conexoes.estatisticas = deps_.estatisticas;
  auto app = std::make_shared<TnServerApp>(conexoes, clock_);
  // In use from the start: once it is in the list, other exclusive searches must not take it
  // before its creator has it.
  app->SetFRun(true);
  app->FKeyStr = key;
  app->FTotalClient = total;
  app->Worker = no;
  app->Porta = no->GetPortaDisponivel();
  app->FTipo = no->Tipo;
  app->FSession = sessao;
  app->FIsRemote = true;
  app->SetUltimaRequest("Inicializando");
  if (no->Tipo == TnTipoApp::taWorkerApi) app->onGetConnectionParams = deps_.onGetConnectionParamsWeb;
  if (no->Tipo == TnTipoApp::taWorkerJobs) app->onGetConnectionParams = deps_.onGetConnectionParamsJob;
  ClientListPtr lista = ListaOuNova(key);
  {
    platform::MutexLock lock(lista->mu_);
    lista->lista_.push_back(Client2{app, no});
    // Named under the list's lock, with its position after insertion. The third client of "Cxdemo"
    // with number 12 becomes "Cxdemo_i3_t12". A position can come up again after removals; the
    // number keeps names apart.
    app->FNameBase = key + "_i" + std::to_string(lista->lista_.size()) + "_t" + std::to_string(total);
  }
  app->ReiniciarUltimoUso();
  return app;
}

// Loads the session's module in a cloud client. On failure the client is dropped as forced and the
// exception goes on, so a client with a half-loaded module is not given to a later request.
void TPirelServers2::CarregarModulo(const ServerAppPtr& client, std::string_view modulo, const json::Value& sessao) {
  try {
    std::shared_ptr<contracts::IPirelExeServicos> servicos = client->PirelExeServicos();
    if (servicos && CodigoUsuarioCarrega(sessao)) {
      // With sharing on, one configured module serves the clients of the connection; with it off,
      // the module of the request is loaded.
      const std::string mod = deps_.settings->DesabilitarCompartilharModulo() ? std::string(modulo)
                                                                              : deps_.settings->ModuloCompartilhado();
      servicos->CarregarModulo(json::Value(broker::core::SessaoParaBase64(sessao)),
                               json::GetString(sessao, "ConectionText"), deps_.settings->TipoCon(), mod);
      // Set only after the call succeeds. A session without a loadable user code leaves it false,
      // and GetClient tries again on the next request.
      client->ModuloCarregado = true;
    }
  } catch (const std::exception& e) {
    Journal("CarregarModulo", "", e.what(), 0);
    DerrubarClient(client, true, true);
    throw;
  }
}

// Records what ReinjetarClient needs to rebuild this client: name, key, node alias, port and
// process id.
void TPirelServers2::RegistrarMetadataClient(const ServerAppPtr& client, const WorkerPtr& no, std::string_view modulo,
                                             const json::Value& sessao) {
  if (!client || !no) return;
  broker::core::TnClientMetadata meta;
  meta.FName = client->FName();
  // Re-injection refuses metadata without a name, so there is no use in storing it.
  if (meta.FName.empty()) return;
  meta.FKeyStr = client->FKeyStr;
  meta.FNameBase = client->FNameBase;
  meta.FTipoOrd = static_cast<int>(client->FTipo);
  meta.ApelidoWorker = no->APelido;
  meta.IP = no->IP;
  meta.Porta = client->Porta.load();
  meta.PID = client->PID.load();
  meta.Modulo = std::string(modulo);
  meta.ConectionText = json::GetString(sessao, "ConectionText");
  meta.CodigoUsuario = static_cast<int>(json::GetInt(sessao, "CodigoUsuario", 0));
  deps_.registro->RegistrarClienteMetadata(meta);
}

// Reuses an idle client of the key or creates one on a balanced node, makes sure that it is ready,
// and records it. The client comes back marked as in use unless the request is `multipla`;
// PararClient gives it back. Node choice, module loading and launch can each throw, and the place
// taken on the node is returned in those paths.
ServerAppPtr TPirelServers2::GetClient(TnTipoApp tipo, std::string_view modulo, const json::Value& sessao,
                                       std::string_view server_base64, bool request_multipla) {
  // Refused before any client or place on a node is taken, so there is nothing to undo.
  if (tipo == TnTipoApp::taWorkerCloud && CodigoUsuarioCarrega(sessao) && deps_.settings->SessaoSemConexao(sessao)) {
    throw std::runtime_error(std::string(product::sSessaoSemConexaoWorker));
  }
  // Blank text means no target host. The target guides the choice of a node for a new client; an
  // existing client of the key is taken without looking at it.
  const std::string_view b64 = ascii::Trim(server_base64);
  const std::string alvo = b64.empty() ? std::string() : platform::cipher::Base64Decode(b64);

  ServerAppPtr client = BuscarClientExistente(MontarChaveClient(tipo, modulo, sessao), request_multipla).value_or(nullptr);
  if (!client) {
    WorkerPtr no = BalanceWorker(tipo, alvo);
    try {
      client = CriarClientNoWorker(no, modulo, sessao);
    } catch (...) {
      // BalanceWorker has already counted this client, and without one in the list nothing else
      // would lower the count.
      no->FCountClients.fetch_sub(1);
      throw;
    }
  }
  if (client->FTipo == TnTipoApp::taWorkerCloud && !client->ModuloCarregado.load()) {
    CarregarModulo(client, modulo, sessao);
  }
  client->ReiniciarUltimoUso();
  // Asking for the connection starts the clone of a new API or job client. Cloud clients are
  // started by the module call above.
  if (!client->TemRest() && client->FTipo != TnTipoApp::taWorkerCloud) {
    try {
      client->Rest();
    } catch (...) {
      // A client that never became ready leaves its list and its clone, port
      // and count go back (a job client too): nothing else would ever end it.
      Encerrar(client);
      throw;
    }
  }
  if (deps_.cache != nullptr) deps_.cache->AddClientInfo(client->FName(), client->FRun());
  // Comes after the launch, when name, port and process id are known.
  RegistrarMetadataClient(client, NoDoClient(*client), modulo, sessao);
  return client;
}

void TPirelServers2::DerrubarClient(const ServerAppPtr& client, bool /*finalizar_processo*/, bool foi_forcado) {
  // Job clients are not dropped through this entry point. GetClient calls Encerrar directly when
  // one of them fails to start.
  if (!client || client->FTipo == TnTipoApp::taWorkerJobs) return;
  if (foi_forcado && deps_.estatisticas != nullptr) deps_.estatisticas->RegistrarClientDerrubado(client->FName());
  Encerrar(client);
}

// Takes the client out of its list first, so no search can pick it while its node is ending it.
// The node comes from the list entry, which keeps it alive, or else from the client's weak link;
// with neither, just the connection is ended. The metadata goes last, or the next heartbeat could
// bring the client back.
void TPirelServers2::Encerrar(const ServerAppPtr& client) {
  const std::string nome = client->FName();
  WorkerPtr no;
  if (ClientListPtr lista = Lista(client->FKeyStr)) {
    if (std::optional<Client2> c = lista->RemoveClient(*client)) no = c->no;
  }
  if (!no) no = NoDoClient(*client);
  if (no) {
    try {
      no->FinalizarClient(*client);
    } catch (const std::exception&) {
      // Dropping never fails for its node.
    }
  } else {
    client->Terminar();
  }
  deps_.registro->RemoverClienteMetadata(nome);
}

// Marks the client as idle and nothing more: it stays in its list, with its clone running, for the
// next request of the key.
void TPirelServers2::PararClient(TnServerApp& client) {
  platform::MutexLock lock(clients_mu_);
  client.SetFRun(false);
}

// Empties the list in one step under the lock and then ends the clients, newest first, without it.
// A request arriving meanwhile finds an empty list and creates its own client.
void TPirelServers2::EsvaziarLista(TnDatabaseClientList& lista) {
  std::vector<Client2> clientes;
  {
    platform::MutexLock lock(lista.mu_);
    clientes.swap(lista.lista_);
  }
  for (auto it = clientes.rbegin(); it != clientes.rend(); ++it) {
    if (it->no) it->no->FinalizarClient(*it->app);
  }
}

void TPirelServers2::FinalizeClients() {
  for (const ClientListPtr& lista : ListasCopia()) EsvaziarLista(*lista);
}

void TPirelServers2::FinalizarDatabaseExe(std::string_view database) {
  // Keys hold the connection in lower case, so the name is lowered to match. The test is for a
  // part of the key, and the first list found, in key order, is the one emptied.
  const std::string procura = "_Cx" + ascii::ToLower(database);
  for (const ClientListPtr& lista : ListasCopia()) {
    if (ascii::IFind(lista->FKey, procura) == std::string::npos) continue;
    EsvaziarLista(*lista);
    return;
  }
}

namespace {

// The client nearest the front of the list whose node has the alias and whose
// name is `nome` (ASCII case ignored in both).
std::optional<Client2> Encontrar(const std::vector<Client2>& clientes, std::string_view nome, std::string_view worker) {
  for (const Client2& c : clientes) {
    if (c.no && ascii::IEquals(c.no->APelido, worker) && ascii::IEquals(c.app->FName(), nome)) return c;
  }
  return std::nullopt;
}

}  // namespace

// Sends a question without arguments to the client with this name on this node. Each list is
// searched through a copy, so the remote call holds no lock. The first answer that is not empty is
// returned, and empty text means that no client answered.
std::string TPirelServers2::PerguntarRemoto(std::string_view nome, std::string_view worker,
                                            json::Value (contracts::IPirelExeServicos::*pergunta)()) {
  for (const ClientListPtr& lista : ListasCopia()) {
    std::optional<Client2> c = Encontrar(lista->Copia(), nome, worker);
    if (!c) continue;
    std::shared_ptr<contracts::IPirelExeServicos> servicos = c->app->PirelExeServicos();
    if (!servicos) continue;
    const std::string resposta = json::Serialize(((*servicos).*pergunta)());
    if (!resposta.empty()) return resposta;
  }
  return {};
}

std::string TPirelServers2::ListaRequestsRemoto(std::string_view nome, std::string_view worker) {
  return PerguntarRemoto(nome, worker, &contracts::IPirelExeServicos::Requests);
}

std::string TPirelServers2::PingRemoto(std::string_view nome, std::string_view worker) {
  return PerguntarRemoto(nome, worker, &contracts::IPirelExeServicos::Alive);
}

// Takes the client out under the list's lock, searching from the end, and ends it after release.
// The answer tells whether one was found.
std::string TPirelServers2::FinalizeRemoto(std::string_view nome, std::string_view worker) {
  for (const ClientListPtr& lista : ListasCopia()) {
    std::optional<Client2> achado;
    {
      platform::MutexLock lock(lista->mu_);
      std::vector<Client2>& clientes = lista->lista_;
      for (size_t i = clientes.size(); i-- > 0;) {
        const Client2& c = clientes[i];
        if (c.no && ascii::IEquals(c.no->APelido, worker) && ascii::IEquals(c.app->FName(), nome)) {
          achado = c;
          clientes.erase(clientes.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
      }
    }
    if (achado) {
      // The count and the port come back too; a node failure reaches the caller.
      achado->no->FinalizarClient(*achado->app, true);
      return R"({"Status":"Encontrado"})";
    }
  }
  return R"({"Status":"Não Encontrado"})";
}

bool TPirelServers2::ContemClient(std::string_view nome) {
  // A client may not have its name yet, and an empty text would match it.
  if (nome.empty()) return false;
  platform::MutexLock lock(clients_mu_);
  for (const auto& [key, lista] : clients_) {
    platform::MutexLock l(lista->mu_);
    for (const Client2& c : lista->lista_) {
      if (ascii::IEquals(c.app->FName(), nome)) return true;
    }
  }
  return false;
}

// Counts the clients in the lists, whether idle or in use. Each Count takes its list's lock inside
// clients_mu_, the same order as elsewhere.
int TPirelServers2::GetQtdWorkersAtivos() {
  platform::MutexLock lock(clients_mu_);
  size_t total = 0;
  for (const auto& [key, lista] : clients_) total += lista->Count();
  return static_cast<int>(total);
}

// ---- Expiry and recycling -------------------------------------------------------------------

bool TPirelServers2::ClientExpirado(TnServerApp& client) {
  // Read once, so the checks below agree with each other even if a request finishes meanwhile.
  const bool rodando = client.FRun();
  const std::string nome = client.FName();
  // A marked client that is still serving a request is kept until it becomes idle.
  if (client.FDeveSerReciclado.load() && !rodando) {
    log::Format(log::kDebug, kInstancia, "Expirado por limite de memória ({} MB) {}.{}", client.FMemoriaMB.load(),
                client.FKeyStr, nome);
    return true;
  }
  // Asks first whether the client was ever registered; one that has not sent a heartbeat is not
  // judged by its absence.
  if (!rodando && deps_.registro->ClienteRegistrado(nome) && !deps_.registro->ClienteEstaAtivo(nome)) {
    log::Format(log::kDebug, kInstancia, "Expirado por heartbeat ausente {}.{}", client.FKeyStr, nome);
    return true;
  }
  const auto ocioso = client.TempoDesdeUltimoUso();
  if (!rodando) {
    // Strictly longer: with a setting of 20, a client idle for exactly 20 minutes stays.
    if (ocioso > std::chrono::minutes(deps_.settings->MinutosOcioso())) {
      log::Format(log::kDebug, kInstancia, "Expirado por tempo inativo {}.{}", client.FKeyStr, nome);
      return true;
    }
    return false;
  }
  if (!client.FProcesso.load() && client.FTipo == TnTipoApp::taWorkerCloud) {
    // Reached for a cloud client marked as in use but not processing. After "GetGridConfig" it
    // expires when unused for more than 1 minute, after other requests for more than 60. API and
    // job clients in use are not expired here.
    const auto limite = EhRequestLeve(client.UltimaRequest()) ? std::chrono::minutes(1) : std::chrono::minutes(60);
    if (ocioso > limite) {
      log::Format(log::kDebug, kInstancia, "Expirado por não responder {}.{}", client.FKeyStr, nome);
      return true;
    }
  }
  return false;
}

// Ends one expired client that has already left its list. The drain comes first, while the clone
// can still finish its requests, and only for clients marked for recycling; others are ended
// directly.
void TPirelServers2::Reciclar(const Client2& c) {
  const std::string nome = c.app->FName();
  if (c.app->FDeveSerReciclado.load() && deps_.recycler != nullptr) {
    deps_.recycler->DrenarERegistrar(*c.app, deps_.settings->DrainTimeoutSeconds(), parar_.get_token());
  }
  if (deps_.recycler != nullptr) deps_.recycler->RemoverWorker(nome);
  if (c.no) c.no->FinalizarClient(*c.app);
  // An ended client is not re-injected: its metadata goes with it.
  deps_.registro->RemoverClienteMetadata(nome);
}

// Chooses and removes under the lock, and recycles after release, because a drain can take seconds
// and searches of this key need the list.
void TPirelServers2::FinalizarExpiradosLista(TnDatabaseClientList& lista) {
  std::vector<Client2> expirados;
  {
    platform::MutexLock lock(lista.mu_);
    for (const Client2& c : lista.lista_) {
      if (ClientExpirado(*c.app)) {
        log::Format(log::kDebug, kInstancia, "FinalizarExpirado {}.{}", c.app->FKeyStr, c.app->FName());
        expirados.push_back(c);
      }
    }
    std::erase_if(lista.lista_, [&](const Client2& c) {
      return std::any_of(expirados.begin(), expirados.end(), [&](const Client2& e) { return e.app == c.app; });
    });
  }
  for (const Client2& c : expirados) {
    // Caught for each client, so one that fails does not keep the rest from being ended.
    try {
      Reciclar(c);
    } catch (const std::exception& e) {
      log::Format(log::kError, kInstancia, "FinalizarExpirados: {} - {}", typeid(e).name(), e.what());
    }
  }
}

void TPirelServers2::FinalizarExpirados() {
  for (const ClientListPtr& lista : ListasCopia()) FinalizarExpiradosLista(*lista);
  // Runs after the expired clients have left, so the pressure is judged from those that remain.
  ReciclarPorPressaoMemoria();
}

// Recycles at most one client in a pass. The pressure is the highest percentage reported by any
// client, busy ones included, while the candidate is the largest idle one. With a busy client
// reporting 92%, idle ones at 300 and 500 MB and a limit of 80, the 500 MB client goes.
void TPirelServers2::ReciclarPorPressaoMemoria() {
  double pressao = 0;
  std::optional<Client2> candidato;
  ClientListPtr lista_candidato;
  {
    platform::MutexLock lock(clients_mu_);
    for (const auto& [key, lista] : clients_) {
      platform::MutexLock l(lista->mu_);
      for (const Client2& c : lista->lista_) {
        const TnServerApp& app = *c.app;
        pressao = std::max(pressao, app.FMemoriaPorcentagem.load());
        // Skips clients in use or processing, and those whose memory has not been measured.
        if (app.FRun() || app.FProcesso.load() || app.FMemoriaMB.load() <= 0) continue;
        if (!candidato || app.FMemoriaMB.load() > candidato->app->FMemoriaMB.load()) {
          candidato = c;
          lista_candidato = lista;
        }
      }
    }
  }
  // A pressure equal to the limit is still accepted.
  if (!candidato || pressao <= deps_.settings->MemoriaIdealTrabalho()) return;
  TnServerApp& app = *candidato->app;
  {
    // Marked while it is still idle, so no request takes it in between.
    platform::MutexLock l(lista_candidato->mu_);
    // The locks were released since the scan, so a request may have taken the candidate.
    // BalanceClient sets this flag under the same list lock, which makes the check reliable
    // against it.
    if (app.FRun()) return;
    app.FCamadaRecycle = TnCamadaRecycle::crPressao;
    app.FDeveSerReciclado = true;
  }
  log::Format(log::kDebug, kInstancia, "Pressao de memoria detectada: {}% - reciclando maior consumidor: {} MemoriaMB={}",
              pressao, app.FName(), app.FMemoriaMB.load());
  const std::string nome = app.FName();
  if (deps_.recycler != nullptr) {
    // The client is still in its list while it drains; the mark set above is what keeps searches
    // away from it.
    deps_.recycler->DrenarERegistrar(app, deps_.settings->DrainTimeoutSeconds(), parar_.get_token());
    deps_.recycler->RemoverWorker(nome);
  }
  lista_candidato->RemoveClient(app);
  if (candidato->no) candidato->no->FinalizarClient(app);
  deps_.registro->RemoverClienteMetadata(nome);
}

// ---- Re-injection and health -------------------------------------------------------------------

bool TPirelServers2::ReinjetarClient(const broker::core::TnClientMetadata& meta) {
  // Without a name, key or alias there is nothing to rebuild from. This case is not counted as a
  // re-injection without a node.
  if (meta.FName.empty() || meta.FKeyStr.empty() || meta.ApelidoWorker.empty()) return false;
  WorkerPtr no;
  // The node needs a current heartbeat and a place in this pool. Lacking either counts as having
  // no node.
  if (deps_.registro->EstaAtivo(meta.ApelidoWorker)) no = PegarWorkerPorApelido(meta.ApelidoWorker);
  if (!no) {
    deps_.registro->RegistrarReinjecaoSemWorker();
    return false;
  }
  {
    // The search for the name and the insertion share one hold of clients_mu_, so two heartbeats
    // of the same client cannot both add it.
    platform::MutexLock lock(clients_mu_);
    for (const auto& [key, lista] : clients_) {
      platform::MutexLock l(lista->mu_);
      for (const Client2& c : lista->lista_) {
        if (ascii::IEquals(c.app->FName(), meta.FName)) {
          deps_.registro->RegistrarReinjecaoJaPresente();
          return false;
        }
      }
    }
    ClientListPtr& lista = clients_[meta.FKeyStr];
    if (!lista) lista = std::make_shared<TnDatabaseClientList>(meta.FKeyStr);
    ServerAppDeps conexoes = deps_.conexoes;
    if (conexoes.registro == nullptr) conexoes.registro = deps_.registro;
    auto app = std::make_shared<TnServerApp>(conexoes, clock_);
    app->FKeyStr = meta.FKeyStr;
    app->FNameBase = meta.FNameBase;
    app->FTipo = static_cast<TnTipoApp>(meta.FTipoOrd);
    app->Worker = no;
    app->FIsRemote = true;
    app->Porta = meta.Porta;
    app->PID = meta.PID;
    app->SetFRun(false);
    // The broker no longer knows what the clone has loaded, so the next cloud request loads the
    // module again.
    app->ModuloCarregado = false;
    app->SetUltimaRequest("Reinjetado via heartbeat");
    app->FTotalClient = 0;
    app->Adotar(meta.FName, no->IP);
    app->ReiniciarUltimoUso();
    // Takes the place that BalanceWorker would have counted, so that ending this client later
    // leaves the node's count right.
    no->FCountClients.fetch_add(1);
    platform::MutexLock l(lista->mu_);
    lista->lista_.push_back(Client2{app, no});
  }
  deps_.registro->RegistrarReinjecaoOk();
  return true;
}

// Copies nodes and names under their locks and asks the registry afterwards, so the totals
// describe slightly different moments. A node registered under two types is counted twice.
json::Object TPirelServers2::HealthCheck() {
  std::vector<WorkerPtr> nos;
  {
    platform::MutexLock lock(workers_mu_);
    for (TnTipoApp tipo : kTipos) nos.insert(nos.end(), workers_[tipo].begin(), workers_[tipo].end());
  }
  int vivos = 0;
  for (const WorkerPtr& w : nos) vivos += deps_.registro->EstaAtivo(w->APelido) ? 1 : 0;
  std::vector<std::string> nomes;
  {
    platform::MutexLock lock(clients_mu_);
    for (const auto& [key, lista] : clients_) {
      platform::MutexLock l(lista->mu_);
      for (const Client2& c : lista->lista_) nomes.push_back(c.app->FName());
    }
  }
  int online = 0;
  for (const std::string& nome : nomes) online += deps_.registro->ClienteEstaAtivo(nome) ? 1 : 0;
  const int n = static_cast<int>(nos.size());
  json::Object r;
  // Text such as "2 de 3": nodes with a current heartbeat out of those in the lists.
  r["GerenciadoresOnline"] = std::to_string(vivos) + " de " + std::to_string(n);
  // True as soon as one node is registered, even if none has a current heartbeat; the figure above
  // tells how many do.
  r["WorkersConectados"] = n > 0;
  r["WorkersTotal"] = n;
  r["ClientsOnline"] = std::to_string(online) + " de " + std::to_string(nomes.size());
  return r;
}

}  // namespace broker::pools
