// The job server's server pool (`TZoltServer`): one server on which executor
// clients run, the local machine or a slave node of the slave registry. A
// server keeps its clients (TnServerApp) in lists by key, takes their ports
// from the process's shared free-port list, expires idle clients from its own
// recycle thread, and answers a client for a session: an idle one reused on a
// slave (through the balancer, zolt_balancer.h) or locally, or a new one
// created on a slave (balancer) or locally. GetClientVemo hands out clients of
// the dedicated list "Vemo".
//
//   ZoltPoolContext ctx(clock, LancadorPadrao(launcher, settings, &stats), ajustes);
//   ctx.slaves = &slaves;                  // the slave registry, if any
//   auto pool = TZoltServer::CreateNew(ctx, "localhost", 0, 0, 12100, 12199);
//   ServerAppPtr app = pool->GetClient("", sessao, "", false);
//   ... use app->Rest() ...; pool->PararClient(app) gives it back
//
// Locks: each server's lock guards its client lists and the pool marks of its
// clients (TnServerApp::MarcasPool); it may be held while the free-port
// list's lock is taken. The slave registry's list lock is never held with a
// server lock: the registry hands out a copy of its list, and the recycle
// thread lets go of the server lock before it calls the registry. Starts,
// node calls, process ends and the waits of GetClient run with no lock held.
// A client is shared (ServerAppPtr); the thread that takes it out of its list
// ends it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "broker/pools/client_lists.h"
#include "broker/pools/customisation_list.h"
#include "broker/pools/node_control_connection.h"
#include "broker/pools/pirel_server.h"
#include "broker/pools/worker_connection.h"
#include "jobs/server/executor_connection.h"
#include "jobs/server/zolt_config.h"
#include "platform/os/clock.h"
#include "platform/os/mutex.h"
#include "platform/os/ports.h"
#include "platform/rest/json.h"

namespace broker::core {
class TPirelCache;
}

namespace jobs::server {

class TZoltServer;
using ZoltServerPtr = std::shared_ptr<TZoltServer>;
class BalancerTable;

// One client list: shared, so that a client names the list that owns it.
using ListaClients = std::vector<ServerAppPtr>;
using ListaClientsPtr = std::shared_ptr<ListaClients>;

using broker::pools::CargaMemoria;
using broker::pools::kChaveServico;
using broker::pools::kChaveVemo;

// What the server pool and the balancer need of the slave registry
// (`TZoltSlaves`). Thread rule: implementations are safe for concurrent use.
class ZoltSlaveRegistry {
 public:
  virtual ~ZoltSlaveRegistry() = default;
  // The registered slaves in registry order: a copy taken under the
  // registry's list lock. The pool and the balancer work on the copy, so no
  // start or node call runs under that lock.
  virtual std::vector<ZoltServerPtr> Escravos() = 0;
  // Whether at least one slave is registered (tested under the list lock).
  virtual bool TemEscravos() = 0;
  // Takes these slaves out of the registry (the balancer's failed servers);
  // a slave already gone is skipped. Must not throw (it runs while a
  // balancer's failure leaves the pool).
  virtual void RemoverEscravos(const std::vector<ZoltServerPtr>& escravos) = 0;
  // Ends the expired clients of every slave through its node.
  virtual void FinalizarExpiradosEscravo() = 0;
  // The last statistics of all slaves as GetSlaveStatistics stored them: a
  // copy of {"Escravos": [...]}, null before any were stored.
  virtual platform::json::Value UltimasEstatisticas() = 0;
};

// The configuration's pool values, read once by the program (TZoltConfig).
struct ZoltPoolSettings {
  int minutos_ocioso = 10;
  int loop_busca_exe = 80;
  std::chrono::milliseconds tempo_busca_exe{50};
  int minimo_exe = 2;
  int limite_memoria = 80;
};

// The balancer's configuration, read at each choice (its setters write back
// while the program runs).
struct AjustesBalanceador {
  TTipoBalanceamento tipo = TTipoBalanceamento::tpbLimiteCon;
  int limite_cpu = 90;      // limiteworkcpu
  int limite_memoria = 90;  // limiteworkmemoria
  int limite_exe = 50;      // limiteworkexe
};

// The pool's values from the configuration (read once, by the program), and
// the balancer's (read at each choice: ZoltPoolContext::ajustes_balanceador).
ZoltPoolSettings AjustesPool(TZoltConfig& config);
AjustesBalanceador AjustesBalanceadorDe(TZoltConfig& config);

// The node-control connection of a slave ("Servico"): the node must answer
// within these waits; the failure is journaled as "GetClient.Criar".
inline constexpr std::string_view kErroCriarEscravo = "Falha ao criar Escravo, tempo limite atingido.";

// What every server of a process shares (the unit's state). Built once by the
// program; must outlive every server made with it. Set the pointers and
// callbacks before the first server is made.
struct ZoltPoolContext {
  ZoltPoolContext(platform::os::Clock& clock, LancadorExecutor lancador, ZoltPoolSettings ajustes,
                  platform::os::PortProbe portas_em_uso = {});
  ~ZoltPoolContext();
  ZoltPoolContext(const ZoltPoolContext&) = delete;
  ZoltPoolContext& operator=(const ZoltPoolContext&) = delete;

  platform::os::Clock& clock;
  // How clients start and are reached; its statistics journal the pool's
  // failures and record its steps (none: neither).
  const LancadorExecutor lancador;
  const ZoltPoolSettings ajustes;
  broker::pools::FreePorts portas;
  // Raised for every client the pool or the balancer makes; its value ends
  // the client's name base and is its FTotalClient.
  std::atomic<int> contador_clients{0};
  // While set, GetClient answers no client at once.
  std::atomic<bool> parar{false};
  // Each server runs its recycle thread (tests call FinalizarExpirados themselves).
  bool reciclagem_automatica = true;
  // The slave registry; none: no remote reuse or creation.
  ZoltSlaveRegistry* slaves = nullptr;
  // Where a handed-out client's use is recorded; none: not recorded.
  broker::core::TPirelCache* cache = nullptr;
  // The customisation registry the login controller fills (RegistrarPerso);
  // none: records are dropped.
  broker::pools::CustomisationList* personalizacoes = nullptr;
  // onGetConnectionParams of the servers: copied into every local client;
  // none: the settings' connection switches.
  std::function<std::string()> parametros_conexao;
  // The machine's memory load; none: never overloaded.
  std::function<CargaMemoria()> carga_memoria;
  // The balancer's configuration; none: the defaults.
  std::function<AjustesBalanceador()> ajustes_balanceador;
  // The waits of a slave's control connection: a probe every 200 ms, failing
  // once the sleeps add up to more than 15 s.
  std::chrono::milliseconds intervalo_controle{200};
  std::chrono::milliseconds limite_controle{15'000};

  // The balancer's strategy table (zolt_balancer.h), made with the context.
  BalancerTable& Balanceadores() { return *balanceadores_; }

 private:
  std::unique_ptr<BalancerTable> balanceadores_;
};

// GerarChaveClient: "ZoltExe_Cx" + the session's Conexao and Usuario, both
// lower-cased (ASCII), with no separator.
std::string GerarChaveClient(const platform::json::Value& sessao);

// RegistrarPerso: keeps the record unless one of the same text (ignoring
// case) is kept. Safe for concurrent use.
void RegistrarPerso(ZoltPoolContext& ctx, int64_t codigo, int quantidade, std::string_view texto);

// Thread rule: safe for concurrent use. Destroying it stops its recycle
// thread and ends the local processes of its clients.
class TZoltServer final : public broker::pools::CloneNode, public std::enable_shared_from_this<TZoltServer> {
 public:
  // CreateNew: fills the shared port list from [porta_ini, porta_fim] when it
  // is empty and starts the recycle thread (ZoltPoolContext::reciclagem_automatica).
  static ZoltServerPtr CreateNew(ZoltPoolContext& ctx, std::string nome, int porta, int limite_clients,
                                 int porta_ini, int porta_fim);
  ~TZoltServer() override;
  TZoltServer(const TZoltServer&) = delete;
  TZoltServer& operator=(const TZoltServer&) = delete;

  // ---- Properties
  const std::string& Name() const { return nome_; }
  int Porta() const { return porta_; }
  // 0: no limit per key; negative: no local creation.
  int LimiteClients() const { return limite_clients_; }
  int PortaIni() const { return porta_ini_.load(); }
  int PortaFim() const { return porta_fim_.load(); }
  // Only store the value.
  void SetPortaIni(int valor) { porta_ini_.store(valor); }
  void SetPortaFim(int valor) { porta_fim_.store(valor); }
  // The request names the server accepts, separated by ";"; its version and
  // alias (set by the slave registry).
  std::string KeyWords() const;
  std::string Version() const;
  std::string GetApelido() const;
  void SetKeyWords(std::string valor);
  void SetVersion(std::string valor);
  void SetApelido(std::string valor);
  // The connection switches of the clients made here; none: the context's.
  void SetOnGetConnectionParams(std::function<std::string()> f);
  // Raises GetClientVemo's creation limit (job requests).
  std::atomic<bool> RequestJob{false};
  std::atomic<bool> FIniciandoExtras{false};

  // ---- Ports
  // The first free port of the shared list (refilled from this server's
  // range when empty); 0 when none.
  int GetPortaDisponivel();
  // Gives a port of this server's range back to the shared list.
  void DesalocarPorta(int porta);

  // ---- Counts
  // The client becomes idle.
  void PararClient(const ServerAppPtr& app);
  // LimiteClients minus the number of keys (not clients).
  int Disponiveis();
  // Whether one of the ";"-separated keywords equals `palavra`, ignoring case
  // (the parts are not trimmed).
  bool ContainKeyWord(std::string_view palavra) const;
  // The clients of every list, the control connection counted as one.
  int ClientCount();
  // The node's CPU load (`InCloneControl.CPUPercent` on the control
  // connection): a number, or an object's member "CPU" (the job executor's
  // answer). Throws when the node does not answer or answers neither.
  int CPUPercent();

  // ---- Handing out
  // A client for the session, or none while the stop flag is set. Throws the
  // overload HttpError (400), LIMITE_CLIENTS, the balancer's classified
  // failures and what a local start throws.
  ServerAppPtr GetClient(std::string_view modulo, const platform::json::Value& sessao,
                         std::string_view server_base64, bool request_multipla);
  // A client of the "Vemo" list named after the program and the current
  // connection. Throws the last start error, or "Não foi possível carregar o
  // Client.", after 11 creation attempts without a client.
  ServerAppPtr GetClientVemo();

  // ---- Expiry (the recycle thread runs FinalizarExpirados every 61 s)
  // Takes the expired clients out of their lists under the server lock, then,
  // with no lock held, runs the registry's expiry and ends their processes.
  void FinalizarExpirados();
  // Every client with a process becomes idle and its process is ended; the
  // clients stay listed.
  void FinalizeClients();

  // ---- Slave side (the slave registry and the balancer)

  // PegarListaKey: the list of `chave`, created empty when missing.
  ListaClientsPtr PegarListaKey(std::string_view chave);
  // The list of `chave`, or null.
  ListaClientsPtr ListaExistente(std::string_view chave);
  // The keys of ListClients, in order.
  std::vector<std::string> Chaves();
  // The expired clients of every list but "Servico" (not taken out).
  std::vector<ServerAppPtr> Expirados();
  // The client of `nome` (ignoring case) in any list but "Servico".
  ServerAppPtr Procurar(std::string_view nome);
  // Takes `app` out of whichever list holds it; true when it was there.
  bool Retirar(const ServerAppPtr& app);

  // The balancer's steps on this server, each under the server lock.
  // LocalizarClientLivre: the first idle client of `chave`'s list, now in use
  // for `request`; every client examined sets `teve_client` and counts in
  // `total_clients`. Null when none is idle.
  ServerAppPtr LocalizarClientLivre(const std::string& chave, std::string_view request, bool& teve_client,
                                    int& total_clients);
  // Whether `chave` has a list here; when not, an empty one is made and the
  // answer is false (the server serves the key from the next call on).
  bool TemListaOuCria(const std::string& chave);
  // CreateClient with WorkerValido's limit and port checks: none when the
  // list holds LimiteClients clients (when not 0) or no port is free; else a
  // new remote client, in use and not started, at the end of the key's list.
  ServerAppPtr CriarClientRemoto(const std::string& chave, const platform::json::Value& sessao);

  // The node's control connection (ConectarServicoEscravo), made on first use:
  // the node must answer its time stamp within the context's waits, else
  // "Falha ao criar Escravo, tempo limite atingido." is journaled
  // ("GetClient.Criar") and thrown. Blocks the caller for the waits.
  broker::pools::NodeControlConnectionPtr ConectarServicoEscravo();
  // Whether the control connection exists (never waits for one being made).
  bool TemControle() const { return tem_controle_.load(); }
  // Keeps `controle` as the control connection unless one exists; answers
  // the one kept.
  broker::pools::NodeControlConnectionPtr AdotarControle(broker::pools::NodeControlConnectionPtr controle);

  // CloneNode: the node's host name, alias and control proxy (a remote start
  // calls CloneStart on it).
  std::string Host() override { return nome_; }
  std::string Apelido() override { return GetApelido(); }
  std::shared_ptr<contracts::InCloneControl> CloneControl() override;

  const platform::Mutex& Lock() const RETURN_CAPABILITY(mu_) { return mu_; }

  // ---- Tests
  // Adds a made client to `chave`'s list as CriarLocal would.
  void AdicionarForTest(const std::string& chave, const ServerAppPtr& app);
  // A copy of the pool marks of `app`.
  TnServerApp::Marcas MarcasForTest(const ServerAppPtr& app);
  // Moves the usage mark of `app` back by `d` (it was handed out `d` earlier).
  void EnvelhecerForTest(const ServerAppPtr& app, platform::os::Clock::Duration d);

 private:
  TZoltServer(ZoltPoolContext& ctx, std::string nome, int porta, int limite_clients, int porta_ini, int porta_fim);
  ListaClientsPtr ListaLocked(std::string_view chave) REQUIRES(mu_);
  ListaClientsPtr ListaExistenteLocked(std::string_view chave) REQUIRES(mu_);
  TnServerApp::Marcas& MarcasLocked(TnServerApp& app) REQUIRES(mu_) { return app.MarcasPool(mu_); }
  bool ExpiradoLocked(TnServerApp& app) REQUIRES(mu_);
  // Hands `app` out for `request`: in use (unless `multipla`), last request, usage mark.
  void EntregarLocked(TnServerApp& app, std::string_view request, bool multipla) REQUIRES(mu_);
  // A new client, in use, at the end of `lista`, named after `chave`, its
  // index there and the raised client counter.
  ServerAppPtr NovoNaListaLocked(const ListaClientsPtr& lista, const std::string& chave, int porta,
                                 const platform::json::Value& sessao) REQUIRES(mu_);
  int ChavesLocked() const REQUIRES(mu_);
  // A new local client of `chave`, in use, in the list of `lista`, with the
  // server's connection switches.
  ServerAppPtr NovoLocal(std::string_view lista, const std::string& chave, int porta,
                         const platform::json::Value& sessao);
  std::function<std::string()> ParametrosConexao();

  ServerAppPtr BuscarClientLocal(const std::string& chave, bool multipla, std::string_view request, bool& visto,
                                 int& total);
  ServerAppPtr BuscarClientRemoto(const std::string& chave, const std::string& filtro,
                                  const platform::json::Value& sessao, bool& visto, int& total);
  ServerAppPtr CriarRemoto(const std::string& chave, const std::string& filtro, const platform::json::Value& sessao);
  bool PodeCriarLocal(const std::string& chave);
  ServerAppPtr CriarLocal(const std::string& chave, const platform::json::Value& sessao);
  bool PodeCriarClient();
  ServerAppPtr CriarClientEspecifico(const std::string& nome, std::string& erro);
  // Takes a client whose start failed out of its list and ends it.
  void Esquecer(const ServerAppPtr& app);
  void Journal(std::string_view operacao, std::string_view erro);

  ZoltPoolContext& ctx_;
  const std::string nome_;
  const int porta_;
  const int limite_clients_;
  std::atomic<int> porta_ini_;
  std::atomic<int> porta_fim_;

  mutable platform::Mutex props_mu_;
  std::string keywords_ GUARDED_BY(props_mu_);
  std::string version_ GUARDED_BY(props_mu_);
  std::string apelido_ GUARDED_BY(props_mu_);
  std::function<std::string()> parametros_conexao_ GUARDED_BY(props_mu_);

  mutable platform::Mutex mu_ ACQUIRED_BEFORE(std::declval<const broker::pools::FreePorts&>().Lock());
  broker::pools::ListasPorChave<TnServerApp> listas_ GUARDED_BY(mu_);

  // Held only while the control connection is made; TemControle never waits for it.
  platform::Mutex controle_mu_;
  broker::pools::NodeControlConnectionPtr controle_ GUARDED_BY(controle_mu_);
  std::atomic<bool> tem_controle_{false};

  broker::pools::RecycleThread reciclagem_;  // last: stopped first
};

}  // namespace jobs::server
