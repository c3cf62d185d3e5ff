// The broker's second-generation worker pool (`TPirelServers2`): the registry
// of worker nodes (one list per worker type) and of the clients it started on
// them (one list per client key). GetClient reuses an idle client of the
// request's key or creates one on the least loaded eligible node; a background
// thread ends, every 61 s, the clients that idled too long, lost their
// heartbeat, hang on a request or were marked for recycling, then recycles the
// largest idle client under memory pressure. After a broker restart a client
// can be rebuilt from the metadata its heartbeat brings (ReinjetarClient).
//
//   TPirelServers2 pool(deps, clock);
//   pool.IncluirEscravo(TnTipoApp::taWorkerApi, "10.0.0.5", 9000, 0, 9100, 9199, "", "1.0", "N1");
//   ServerAppPtr app = pool.GetClient(TnTipoApp::taWorkerApi, "", sessao, "", false);
//   ... app->Rest() ...
//   pool.PararClient(*app);        // idle again
//
// Lock order: the clients lock before a client list's lock before a node's
// control-connection lock; the nodes lock before a node's control-connection
// lock; the clients lock and the nodes lock are never held together. No lock
// is held across a node or worker call, a drain or a sleep.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "broker/pools/pool_recycler.h"
#include "broker/pools/pool_v2_node.h"
#include "broker/pools/worker_connection.h"
#include "platform/os/clock.h"
#include "platform/os/mutex.h"
#include "platform/rest/json.h"
#include "platform/rest/rest_server.h"

namespace broker::core {
class Statistics;
class TPirelCache;
class TPirelWorkerRegistry;
struct TnClientMetadata;
}  // namespace broker::core

namespace broker::pools {

// One client in its list, with the node that runs it (kept alive by it).
struct Client2 {
  ServerAppPtr app;
  WorkerPtr no;
};

// The clients of one key (`TnDatabaseClientList`). Thread rule: safe for
// concurrent use; every member runs under the list's lock.
class TnDatabaseClientList {
 public:
  explicit TnDatabaseClientList(std::string key) : FKey(std::move(key)) {}
  const std::string FKey;

  // Appends; answers the number of clients after it.
  size_t AddClient(Client2 client);
  // Takes the client out; answers its entry (none when it was not there).
  std::optional<Client2> RemoveClient(const TnServerApp& client);
  size_t Count() const;
  std::vector<Client2> Copia() const;

  const platform::Mutex& Lock() const RETURN_CAPABILITY(mu_) { return mu_; }

 private:
  friend class TPirelServers2;
  mutable platform::Mutex mu_ ACQUIRED_BEFORE(std::declval<const TnWorker&>().RestLock());
  std::vector<Client2> lista_ GUARDED_BY(mu_);
};

using ClientListPtr = std::shared_ptr<TnDatabaseClientList>;

// Thread rule: safe for concurrent use. The expiry thread is the pool's own.
class TPirelServers2 {
 public:
  struct Deps {
    // Required.
    Pool2Settings* settings = nullptr;
    // The broker's worker registry (heartbeats, metadata, re-injection counters). Required.
    broker::core::TPirelWorkerRegistry* registro = nullptr;
    // What every client connection shares; its registry is `registro`.
    ServerAppDeps conexoes;
    // Connection parameters of new API and job clients (onGetConnectionParamsWeb/Job).
    std::function<std::string()> onGetConnectionParamsWeb;
    std::function<std::string()> onGetConnectionParamsJob;
    // Errors are journaled here; none: not journaled.
    broker::core::Statistics* estatisticas = nullptr;
    // The broker cache (AddClientInfo); none: not told.
    broker::core::TPirelCache* cache = nullptr;
    // The recycle policy; none: marked clients are ended without drain or report.
    PoolRecycler* recycler = nullptr;
    // The waits of the nodes' control connections.
    NodeControlConnection::Options controle;
    // The expiry thread: one pass after `passos_expiracao` + 1 sleeps of
    // `passo_expiracao` (61 × 1 s). Off: passes run only when called.
    bool thread_expiracao = true;
    std::chrono::milliseconds passo_expiracao{1000};
    int passos_expiracao = 60;
  };

  // `clock` paces every wait and must outlive the pool. Starts the expiry thread.
  TPirelServers2(Deps deps, platform::os::Clock& clock);
  // Stops the expiry thread (and a drain in progress) and waits for it; ends no client.
  ~TPirelServers2();
  TPirelServers2(const TPirelServers2&) = delete;
  TPirelServers2& operator=(const TPirelServers2&) = delete;

  // ---- Nodes

  // A node of the same type, server text (exact) and port keeps its first
  // registration; otherwise a new node joins its type's list.
  void IncluirEscravo(TnTipoApp tipo, const std::string& servidor, int porta, int limite_clients, int reserva_ini,
                      int reserva_fim, const std::string& key_words, const std::string& versao,
                      const std::string& apelido);
  // Takes the node out of its list and drops its clients without calling it.
  void RemoverEscravo(TnTipoApp tipo, const std::string& servidor, int porta);
  // The first eligible node of the type, least loaded first, with its count
  // raised; raises "Nenhum worker conectado. ..." or "Nao foi encontrado um
  // worker com recursos suficientes ...". `rota` is the request's method
  // (the keyword filter); empty: the thread's request.
  WorkerPtr BalanceWorker(TnTipoApp tipo, std::string_view alvo, std::optional<std::string_view> rota = {});
  // First node with the alias (ASCII case ignored) over the three types; none for an empty alias.
  WorkerPtr PegarWorkerPorApelido(std::string_view apelido);
  // Calls `proc` for every node, type by type; a node whose call fails is
  // journaled and leaves the pool. The calls run outside the nodes lock.
  void LoopWorkers(std::string_view mensagem, const std::function<void(TnWorker&)>& proc);
  void ReiniciarEscravos();
  void ReiniciarWorker(std::string_view apelido);
  void DerrubarClientsDoWorker(std::string_view apelido);
  void FinalizarWorker(std::string_view apelido);
  // {"Escravos":[ node information + TipoEscravo, NomeEscravo, IP, Porta, Versao ]}
  platform::json::Object GetSlaveStatistics(const std::vector<TnTipoApp>& tipos);
  // The node's ListarLogs answer for `caminho` ({"Itens":[]} when no cloud or
  // API node has the alias; a failure adds "Erro").
  platform::json::Value ListarLogsWorker(std::string_view worker, const std::string& caminho);
  // The node's DownloadLog answer as it stands; status 404 without a node, 500 on failure.
  contracts::RespostaPersonalizada DownloadLogWorker(std::string_view worker, const std::string& caminho);
  // Forwards a file request to a cloud node: `caminho` is <Base64 of the
  // node's name>/<file path>, sent on as root/ArquivoTemp/<file path> with
  // the request's method, headers and body; the node's answer is the answer.
  // A file path with a ".." segment or an absolute one is refused.
  void ReturnFileFromWorker(platform::rest::Context& ctx, std::string_view caminho);
  // Nodes of the type in list order (tests and reports).
  std::vector<WorkerPtr> Workers(TnTipoApp tipo);

  // ---- Clients

  // The client key of a request (see the .cpp).
  std::string MontarChaveClient(TnTipoApp tipo, std::string_view modulo, const platform::json::Value& sessao);
  // A started, registered client for the request; raises every failure.
  ServerAppPtr GetClient(TnTipoApp tipo, std::string_view modulo, const platform::json::Value& sessao,
                         std::string_view server_base64, bool request_multipla);
  // Ends a client (not a job client) and forgets its metadata.
  void DerrubarClient(const ServerAppPtr& client, bool finalizar_processo, bool foi_forcado);
  void PararClient(TnServerApp& client);
  void FinalizeClients();
  void FinalizarDatabaseExe(std::string_view database);
  std::string ListaRequestsRemoto(std::string_view nome, std::string_view worker);
  std::string PingRemoto(std::string_view nome, std::string_view worker);
  // {"Status":"Encontrado"} after ending the client, or {"Status":"Não Encontrado"}.
  std::string FinalizeRemoto(std::string_view nome, std::string_view worker);
  bool ContemClient(std::string_view nome);
  int GetQtdWorkersAtivos();
  // The list of a key; none when the key was never seen.
  ClientListPtr Lista(std::string_view key);

  // ---- Expiry, recycling, re-injection, health

  void FinalizarExpirados();
  void ReciclarPorPressaoMemoria();
  bool ClientExpirado(TnServerApp& client);
  bool ReinjetarClient(const broker::core::TnClientMetadata& meta);
  // {"GerenciadoresOnline":"a de n","WorkersConectados":b,"WorkersTotal":n,"ClientsOnline":"c de m"}
  platform::json::Object HealthCheck();

  // The clients created since the pool was made.
  int TotalClient() const { return total_client_.load(); }

  const platform::Mutex& ClientsLock() const RETURN_CAPABILITY(clients_mu_) { return clients_mu_; }

 private:
  std::vector<ClientListPtr> ListasCopia();
  ClientListPtr ListaOuNova(const std::string& key);
  std::optional<ServerAppPtr> BuscarClientExistente(const std::string& key, bool multipla);
  ServerAppPtr BalanceClient(TnDatabaseClientList& lista, bool multipla);
  ServerAppPtr CriarClientNoWorker(const WorkerPtr& no, std::string_view modulo, const platform::json::Value& sessao);
  void CarregarModulo(const ServerAppPtr& client, std::string_view modulo, const platform::json::Value& sessao);
  void RegistrarMetadataClient(const ServerAppPtr& client, const WorkerPtr& no, std::string_view modulo,
                               const platform::json::Value& sessao);
  // The first cloud or API node with the alias (the log operations' search).
  WorkerPtr WorkerDeLogs(std::string_view apelido);
  // Takes every client out of the list and ends it, last first.
  void EsvaziarLista(TnDatabaseClientList& lista);
  // Asks the frontmost client named `nome` on node `worker` of the first list
  // that has one; the first non-empty answer.
  std::string PerguntarRemoto(std::string_view nome, std::string_view worker,
                              platform::json::Value (contracts::IPirelExeServicos::*pergunta)());
  // Takes the client out of its list, ends it through its node and forgets its metadata.
  void Encerrar(const ServerAppPtr& client);
  void FinalizarExpiradosLista(TnDatabaseClientList& lista);
  void Reciclar(const Client2& c);
  void Journal(std::string_view operacao, std::string_view params, std::string_view erro, int tipo);
  void Executar(std::stop_token parar);

  const Deps deps_;
  platform::os::Clock& clock_;
  std::stop_source parar_;
  std::atomic<int> total_client_{0};

  platform::Mutex workers_mu_ ACQUIRED_BEFORE(std::declval<const TnWorker&>().RestLock());
  std::map<TnTipoApp, std::vector<WorkerPtr>> workers_ GUARDED_BY(workers_mu_);

  platform::Mutex clients_mu_ ACQUIRED_BEFORE(std::declval<const TnDatabaseClientList&>().Lock());
  std::map<std::string, ClientListPtr, std::less<>> clients_ GUARDED_BY(clients_mu_);

  std::jthread thread_;  // last: stopped and joined first
};

}  // namespace broker::pools
