// The first-generation pool (`TPirelServer`): worker connections kept in client
// lists by key. As the broker's host pool it hands an idle connection to each
// request, asks the balancer for a clone on a slave node when none is idle,
// starts a local worker on a port of the shared free-port list when no slave
// takes the request, expires idle or hung connections, recycles the largest
// idle worker under memory pressure and keeps dropped connections in a
// graveyard for 60 s. The same class stands for each slave node of the slave
// registry (pirel_slaves.h): there its lists hold the clones on that node and
// it reaches the node through its control connection.
//
//   PoolContext ctx(clock, deps, ajustes, portas_em_uso);
//   TPirelSlaves slaves(ctx);            // ctx.slaves = &slaves
//   auto pool = TPirelServer::CreateNew(ctx, "broker", 0, 0, 9100, 9199);
//   ServerAppPtr app = pool->GetClient(TnTipoApp::taWorkerApi, "", sessao, "", false);
//   ... serve the request; app->SetFRun(false) gives it back ...
//
// Locks: each object's pool lock guards its lists and graveyard, the slave
// registry's type locks guard only the slave lists (never held with a pool
// lock), and a pool lock may be held while the free-port list's lock is taken.
// Launches, node calls, process ends and the waits of GetClient run with no
// lock held. A connection is shared (ServerAppPtr); whichever thread takes it
// out of its list ends it, and Terminar's once-only answer gives its port back once.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "broker/pools/client_lists.h"
#include "broker/pools/pool_recycler.h"
#include "broker/pools/worker_connection.h"
#include "broker/pools/worker_type.h"
#include "platform/os/clock.h"
#include "platform/os/mutex.h"
#include "platform/os/ports.h"
#include "platform/rest/json.h"

namespace broker::core {
class TPirelCache;
}

namespace broker::pools {

class TPirelSlaves;
class NodeControlConnection;

// The shared free-port list of every pool and slave object of a process: filled
// from the range of the first object made while it is empty, refilled from the
// range of the object that finds it empty. Thread rule: safe for concurrent use.
class FreePorts {
 public:
  // `em_uso` tells a port that something holds (PortaEmUso); none: PortInUse.
  explicit FreePorts(platform::os::PortProbe em_uso = {});

  // Every port of [ini, fim] in ascending order, when the list is empty.
  void PreencherSeVazia(int ini, int fim);
  // The first port of the list; when empty, refilled with the ports of
  // [ini, fim] that are free and not listed, then the first; 0 when none.
  int Tomar(int ini, int fim);
  // Appends `porta` when it lies in [ini, fim] and is not listed.
  void Devolver(int porta, int ini, int fim);
  std::vector<int> Listadas() const;

  const platform::Mutex& Lock() const RETURN_CAPABILITY(mu_) { return mu_; }

 private:
  platform::os::PortProbe em_uso_;
  mutable platform::Mutex mu_;
  std::deque<int> portas_ GUARDED_BY(mu_);
};

// The machine's memory load and its RAM and commit companions, in percent.
struct CargaMemoria {
  double carga = 0;
  double ram = 0;
  double commit = 0;
};

// The broker configuration's values the pool reads (TPirelConfig and the
// packages' switch), read once by the program.
struct PoolSettings {
  int minutos_ocioso = 10;
  int loop_busca_exe = 80;
  std::chrono::milliseconds tempo_busca_exe{50};
  int minimo_exe = 2;
  int limite_memoria = 80;
  int memoria_ideal_trabalho = 50;
  // How long a recycled worker's requests may drain (draintimeoutseconds).
  int drain_timeout_seconds = 300;
  // The packages' GetDesabilitarCompartilharModulo.
  bool desabilitar_compartilhar_modulo = false;
  // The module a shared cloud worker loads: the name of ordinal 14 of the
  // packages' module enumeration (beyond the stand-in's three modules).
  std::string modulo_compartilhado;
};

// What every pool and slave object of a process shares (the Part's unit state).
// Built once by the program; must outlive every object made with it.
struct PoolContext {
  PoolContext(platform::os::Clock& clock, ServerAppDeps deps, PoolSettings ajustes,
              platform::os::PortProbe portas_em_uso = {})
      : clock(clock), deps(std::move(deps)), ajustes(ajustes), portas(std::move(portas_em_uso)) {}

  platform::os::Clock& clock;
  const ServerAppDeps deps;
  const PoolSettings ajustes;
  FreePorts portas;
  // Raised for every connection made; its value is the connection's FTotalClient.
  std::atomic<int> contador_clients{0};
  // While set, GetClient returns no connection at once.
  std::atomic<bool> parar{false};
  // Each object runs its recycle thread (tests call the expiry steps themselves).
  bool reciclagem_automatica = true;
  // The slave registry; none: no remote search, creation or drop.
  TPirelSlaves* slaves = nullptr;
  // Where a handed-out connection's use is recorded; none: not recorded.
  broker::core::TPirelCache* cache = nullptr;
  // onGetConnectionParams: copied into every local connection; none: the settings' switches.
  std::function<std::string()> parametros_conexao;
  // The machine's memory load; none: never overloaded.
  std::function<CargaMemoria()> carga_memoria;
  // The recycle policy's steps; none: marked connections are dropped without
  // drain or report.
  PoolRecycler* recycler = nullptr;
};

// One client list: shared so that a connection names the list that owns it.
using ListaClients = std::vector<ServerAppPtr>;
using ListaClientsPtr = std::shared_ptr<ListaClients>;

inline constexpr std::string_view kChaveServico = "Servico";
inline constexpr std::string_view kChaveVemo = "Vemo";

// GerarChaveClient: the client list key of a request.
std::string GerarChaveClient(TnTipoApp tipo, std::string_view modulo, const platform::json::Value& sessao,
                             bool desabilitar_compartilhar_modulo);
// The key of a user's clients: `programa` + "_Cx" + the session's Conexao and
// Usuario, both lower-cased, with no separator (the API and job workers' and
// the job server's pools).
std::string ChaveClientUsuario(std::string_view programa, const platform::json::Value& sessao);
// ContainKeyWord: whether one of the ";"-separated `keywords` equals `palavra`,
// ignoring case (the parts are not trimmed).
bool ContemPalavraChave(std::string_view keywords, std::string_view palavra);

// Why a connection is expired (ClientExpirado), as its debug line; none while it
// is not. A slave's clone is never expired for a recycle mark and hangs only after
// 60 minutes whatever its last request.
std::optional<std::string> MotivoExpiracao(const TnServerApp& app, int minutos_ocioso, bool escravo);

class TPirelServer;
using PirelServerPtr = std::shared_ptr<TPirelServer>;

// Thread rule: safe for concurrent use. Destroying it stops its recycle
// thread and ends the local processes of its connections.
class TPirelServer final : public CloneNode, public std::enable_shared_from_this<TPirelServer> {
 public:
  // What a slave object holds besides the pool's fields.
  struct DadosEscravo {
    std::string keywords;  // ";"-separated
    std::string version;
    std::string apelido;
  };
  // CreateNew: fills the shared port list from [porta_ini, porta_fim] when it is
  // empty and starts the recycle thread (PoolContext::reciclagem_automatica).
  static PirelServerPtr CreateNew(PoolContext& ctx, std::string nome, int porta, int limite_clients, int porta_ini,
                                  int porta_fim, DadosEscravo escravo = {});
  ~TPirelServer() override;
  TPirelServer(const TPirelServer&) = delete;
  TPirelServer& operator=(const TPirelServer&) = delete;

  // ---- Properties
  const std::string& Name() const { return nome_; }
  int Porta() const { return porta_; }
  int LimiteClients() const { return limite_clients_; }
  int PortaIni() const { return porta_ini_; }
  int PortaFim() const { return porta_fim_; }
  // A slave's keywords, version and alias (empty for the host pool).
  const std::string FKeyWords;
  const std::string FVersion;
  const std::string FApelido;
  // Raises GetClientVemo's creation limit (job requests).
  bool RequestJob = false;

  // ---- Ports
  int GetPortaDisponivel();
  void DesalocarPorta(int porta);

  // ---- Counts
  int Disponiveis();
  // Connections of every list but "Servico"; ClientCount counts the control connection too.
  int GetQtdWorkersAtivos();
  int ClientCount();
  // Whether the ";"-separated keywords name `palavra` (upper-cased comparison).
  bool ContainKeyWord(std::string_view palavra) const;

  // ---- Handing out
  // A connection for the request, or none while the stop flag is set. Throws
  // sSessaoSemConexaoWorker, the overload HttpError (400), LIMITE_CLIENTS, the
  // balancer's classified failures and what a local launch or CarregarModulo throws.
  ServerAppPtr GetClient(TnTipoApp tipo, std::string_view modulo, const platform::json::Value& sessao,
                         std::string_view server_base64, bool request_multipla);
  // A connection of the API list "Vemo" named after the program (and the hook's suffix).
  ServerAppPtr GetClientVemo();
  void PararClient(const ServerAppPtr& app);

  // Drops a connection: a slave's clone is ended by its node; a local one is taken
  // out of the list that owns it into the graveyard, its process ended and its
  // port given back (once). A job executor's connection is left alone.
  void DerrubarClient(const ServerAppPtr& app, bool finalizar_processo, bool foi_forcado);

  // ---- Expiry (the recycle thread runs these every 61 s)
  void FinalizarExpirados();
  void ReciclarPorPressaoMemoria();
  void LimparGraveyard();
  // Ends the local processes of every connection.
  void FinalizeClients();

  // ---- Slave side (pirel_slaves.h and the balancer)

  // The connection list of `chave`, created when missing (PegarListaClients
  // with the type's key rule: "Vemo" for an API worker).
  ListaClientsPtr ListaDe(std::string_view chave);
  // The first connection of `chave`'s list that may be taken: not marked for
  // recycling, and not running (or, for a shared request, not busy with a
  // process run). `vistos` counts the non-recycled ones seen. Taking sets the
  // running flag (not for a shared request), the last request and the stopwatch.
  ServerAppPtr Tomar(std::string_view chave, bool multipla, std::string_view request, bool criar_lista, int& vistos,
                     const char* origem);
  // The balancer's checks 3 to 5 and CreateClient, under the pool lock so that
  // two choices never both fill the last place: none when the slave has no list
  // for the key, holds as many connections as its non-zero limit (`last_error`
  // then says so) or finds no free port; else a new clone connection, running,
  // added to the key's list.
  ServerAppPtr CreateClient(const std::string& chave, TnTipoApp tipo, const platform::json::Value& sessao,
                            std::string& last_error);
  // Adds `app` to `chave`'s list unless a connection of its client name
  // (ignoring case) is in any list but the control ones; true when added.
  bool AdicionarSeAusente(const std::string& chave, const ServerAppPtr& app);
  // Takes `app` out of whichever list of this object holds it; true when it was there.
  bool Retirar(const ServerAppPtr& app);
  // The connection of `nome` (ignoring case) in any list but the control ones.
  ServerAppPtr Procurar(std::string_view nome);
  // Every connection of every list, for the registry's walks.
  std::vector<ServerAppPtr> Todos();

  // The node's control connection, made (probing the node) on first use; a
  // control connection checks Alive before each use.
  std::shared_ptr<NodeControlConnection> LocateListService();
  bool TemControle();
  // The node's CPU use in percent (`InCloneControl.CPUPercent`).
  int CPUPercent();

  // CloneNode: the slave's host name, alias and control proxy.
  std::string Host() override { return nome_; }
  std::string Apelido() override { return FApelido; }
  std::shared_ptr<contracts::InCloneControl> CloneControl() override;

  const platform::Mutex& Lock() const RETURN_CAPABILITY(mu_) { return mu_; }

  // ---- Tests
  // Adds a made connection to `chave`'s list as CriarLocal would.
  void AdicionarForTest(const std::string& chave, const ServerAppPtr& app);
  size_t GraveyardForTest();
  std::vector<std::string> ChavesForTest();

 private:
  TPirelServer(PoolContext& ctx, std::string nome, int porta, int limite_clients, int porta_ini, int porta_fim,
               DadosEscravo escravo);
  ListaClientsPtr ListaLocked(std::string_view chave) REQUIRES(mu_);
  ListaClientsPtr ListaExistenteLocked(std::string_view chave) REQUIRES(mu_);
  ServerAppPtr ProcurarLocked(std::string_view nome) REQUIRES(mu_);
  // A new connection, running, at the end of `lista`, named after `chave`, its
  // index there and the raised client counter.
  ServerAppPtr NovoNaListaLocked(const ListaClientsPtr& lista, const std::string& chave, TnTipoApp tipo, int porta,
                                 const platform::json::Value& sessao) REQUIRES(mu_);
  std::string ChaveLista(TnTipoApp tipo, const std::string& chave) const;
  bool PodeCriarLocal(TnTipoApp tipo, const std::string& chave);
  ServerAppPtr CriarLocal(TnTipoApp tipo, const std::string& chave, const platform::json::Value& sessao);
  ServerAppPtr CriarRemoto(TnTipoApp tipo, const std::string& chave, const platform::json::Value& sessao,
                           const std::string& escravo, std::string& diagnostico);
  ServerAppPtr BuscarClientRemoto(TnTipoApp tipo, const std::string& chave, const std::string& escravo,
                                  bool multipla, const std::string& request, int& vistos);
  bool PodeCriarClient();
  ServerAppPtr CriarClientEspecifico(const std::string& nome, std::string& erro);
  // Drains and reports a marked connection, forgets its baseline and drops it.
  // The drain holds the pass (and so the object) up to drain_timeout_seconds.
  void Reciclar(const ServerAppPtr& app);
  // After a failed launch: out of its list and ended, even where the drop leaves
  // it alone (a job executor's connection).
  void Esquecer(const ServerAppPtr& app);
  void Journal(std::string_view operacao, std::string_view params, std::string_view erro, int tipo);

  PoolContext& ctx_;
  const std::string nome_;
  const int porta_;
  const int limite_clients_;
  const int porta_ini_;
  const int porta_fim_;

  mutable platform::Mutex mu_ ACQUIRED_BEFORE(std::declval<const FreePorts&>().Lock());
  std::map<std::string, ListaClientsPtr, std::less<>> listas_ GUARDED_BY(mu_);
  std::vector<ServerAppPtr> graveyard_ GUARDED_BY(mu_);

  // Only while the control connection is made: nothing else waits for it.
  platform::Mutex controle_mu_;
  std::shared_ptr<NodeControlConnection> controle_ GUARDED_BY(controle_mu_);

  RecycleThread reciclagem_;  // last: stopped first
};

}  // namespace broker::pools
