// One worker connection of the broker (`TnServerApp`): the handle by which a
// pool reaches one worker process that serves one client key. The first read
// of Rest() starts the worker, locally (a child in the job form, with the
// readiness rule of local_launch.h) or as a clone that a node starts through
// `InCloneControl.CloneStart`, waits until it answers and asks an API or job
// worker to load its modules (`Carregar`).
//
//   ServerAppPtr app = std::make_shared<TnServerApp>(deps, clock);
//   app->FTipo = TnTipoApp::taWorkerApi;
//   app->FKeyStr = "VemoExe_Cxdemoana";
//   app->FNameBase = "VemoExe_Cxdemoana_i0_t1";
//   app->Porta = porta_livre;             // local; a clone's port comes from its node
//   platform::rest::RestClient& rest = app->Rest();   // started, ready, loaded
//
// Ownership: a connection is shared (ServerAppPtr): a pool may drop it while a
// request still uses it. The pool that drops it ends its process first
// (Terminar for a local worker, the node's CloneFinalize for a clone); the
// destructor ends nothing.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "broker/pools/local_launch.h"
#include "broker/pools/worker_type.h"
#include "contracts/clone_control.h"
#include "contracts/pirel_exe_servicos.h"
#include "contracts/servico_integracao.h"
#include "contracts/servico_modulo.h"
#include "platform/os/clock.h"
#include "platform/os/mutex.h"
#include "platform/os/process.h"
#include "platform/rest/json.h"
#include "platform/rest/rest_client.h"
#include "product/stopwatch.h"

namespace broker::core {
class Statistics;
class TPirelWorkerRegistry;
}  // namespace broker::core

namespace broker::pools {

// The recycle layer of a worker, in this order (recycle_policy.h names them).
enum class TnCamadaRecycle : int {
  crNenhuma = 0,
  crEmergencia,
  crCapDinamico,
  crAnomalia,
  crLifetime,
  crIdle,
  crPressao,
  crLegado,
};

// The four notification hooks the broker program may set (all unset: nothing
// in this system sets them). One set per program, handed to every connection;
// each is called on the calling thread and must not throw.
struct GanchosClient {
  // Appended to a client name by the first-generation pool's GetClientVemo.
  std::function<std::string()> FOnSufixoNomeClient;
  // (client name, running flag): GetClientVemo took or created a connection.
  std::function<void(const std::string& nome, bool rodando)> FOnClientEmUso;
  // (client name, false): the running flag went down.
  std::function<void(const std::string& nome, bool rodando)> FOnClientParado;
  // (client name): the connection is being destroyed.
  std::function<void(const std::string& nome)> FOnClientDestruido;
};

// The node that runs a clone, as the connection reaches it: a second-generation
// node (`Worker`) or a first-generation slave (`RemoteServer`). Implemented by
// the pools. Thread rule: safe for concurrent use.
class CloneNode {
 public:
  virtual ~CloneNode() = default;
  // Where the node's clones listen: the node's IP (second generation) or the
  // slave's host name (first generation).
  virtual std::string Host() = 0;
  // The node's alias (`WorkerName` of its connections).
  virtual std::string Apelido() = 0;
  // The node-control proxy a clone start calls (its control connection,
  // checked with Alive and reconnected when it fails; see NodeControlConnection).
  // Throws when the node cannot be reached.
  virtual std::shared_ptr<contracts::InCloneControl> CloneControl() = 0;
};

using CloneNodePtr = std::shared_ptr<CloneNode>;

// What a worker's command line and progress id read from the broker's
// configuration and the packages, at each use. Thread rule: safe for
// concurrent use.
class WorkerSettings {
 public:
  virtual ~WorkerSettings() = default;
  // TPirelConfig.Logar: " /log" is appended.
  virtual bool LogEnabled() = 0;
  // The connection module's PegarParamStrCripto.
  virtual std::string ConnectionSwitches() = 0;
  // The "/Produto:" value: the current product without its first two characters.
  virtual std::string Product() = 0;
  // The packages' log permission.
  virtual bool MayWriteLogs() = 0;
  // PegarTipoCon; -1 without a connection module.
  virtual int ConnectionKind() = 0;
  // EhModoServico.
  virtual bool ServiceMode() = 0;
  // The packages' GetHabilitarNovoBalance: a clone's node is `Worker`, else `RemoteServer`.
  virtual bool NewBalancing() = 0;
  // The connection INI whose section a clone start hands to the node.
  virtual std::string ConnectionIniPath() = 0;
};

// The real settings: TPirelConfig, the connection module and the packages.
class PackageWorkerSettings final : public WorkerSettings {
 public:
  bool LogEnabled() override;
  std::string ConnectionSwitches() override;
  std::string Product() override;
  bool MayWriteLogs() override;
  int ConnectionKind() override;
  bool ServiceMode() override;
  bool NewBalancing() override;
  std::string ConnectionIniPath() override;
};

// What every connection of a program shares. The pointers are not owned and
// must outlive every connection made with them.
struct ServerAppDeps {
  // Starts local workers (the job form). Required for a local launch.
  platform::os::ProcessSpawner* spawner = nullptr;
  // Required for any launch.
  WorkerSettings* settings = nullptr;
  // The broker's worker registry: a clone is ready once its heartbeat is there.
  // Required for a remote launch of types 0 and 1.
  broker::core::TPirelWorkerRegistry* registro = nullptr;
  // Launch failures are journaled here; none: not journaled.
  broker::core::Statistics* estatisticas = nullptr;
  // The program's hooks; none: no hook.
  const GanchosClient* ganchos = nullptr;
  // Folder of the launch table's executables, with a trailing '/'; empty: the
  // running program's folder.
  std::string pasta_programa;
  // The local readiness rule: 2 s, then up to 31 probes 1 s apart.
  EsperasProntidao esperas_locais;
  // The clone wait: until its heartbeat is in the registry and it answers its
  // time stamp, probing every `intervalo_clone`, failing after `espera_clone`.
  std::chrono::milliseconds espera_clone{30'000};
  std::chrono::milliseconds intervalo_clone{500};
  std::chrono::milliseconds tempo_limite_sonda_clone{10'000};
  // Sends and receives of the client's calls: long business calls are never cut.
  std::chrono::milliseconds tempo_limite_chamadas{36'000'000};
};

class TnServerApp;
using ServerAppPtr = std::shared_ptr<TnServerApp>;

// Thread rule: every method is safe for concurrent use. The creator sets the
// plain fields (names, type, session, node references, owner list, hook)
// before it shares the connection; they do not change afterwards. The pools
// hand a connection to one caller at a time through the running flag and
// hold their own lock while they test and change it; the flag and the other
// usage, memory and recycle fields are atomic (or behind their accessors)
// so that any thread may read them.
class TnServerApp {
 public:
  // `deps` is copied; `clock` paces the waits and the usage stopwatch and must
  // outlive the connection.
  TnServerApp(const ServerAppDeps& deps, platform::os::Clock& clock);
  // Calls FOnClientDestruido with the client name and frees the REST client;
  // ends no process.
  ~TnServerApp();
  TnServerApp(const TnServerApp&) = delete;
  TnServerApp& operator=(const TnServerApp&) = delete;

  // "ZoltExe" in the job executor program (EhExecutorJobs), else "VemoExe".
  static std::string_view GetClientName();

  // ---- Launch

  // The REST client of the worker. The first call launches it (remote when
  // FIsRemote, else local) and throws what the launch throws. The client is
  // kept from the moment it is made: after a failure in the readiness or
  // clone wait a later call returns it without launching again; after a
  // failure before it, a later call launches again with a new client name.
  // Throws once Terminar has run. The reference lives as long as the connection.
  platform::rest::RestClient& Rest();
  // The client exists (a launch got that far).
  bool TemRest() const;
  // Takes over a worker that already runs (a clone rebuilt from its heartbeat
  // metadata after a broker restart): FName := `nome` and a REST client to
  // `host` and Porta, with no launch and no readiness wait. Throws once
  // Terminar has run.
  void Adotar(const std::string& nome, const std::string& host);

  // The service contracts of the type on the REST client (reading Rest(), so
  // launching when needed); null when the type does not offer the contract.
  // InCloneControl: every type. IServicoModulo: types 1 and 2. The integration
  // service: type 1. IPirelExeServicos: type 0.
  std::shared_ptr<contracts::InCloneControl> CloneControl();
  std::shared_ptr<contracts::IServicoModulo> ServicoModulo();
  std::shared_ptr<contracts::IServicoIntegracao> ServicoIntegracao();
  std::shared_ptr<contracts::IPirelExeServicos> PirelExeServicos();

  // The worker arguments (MontarParametros): type 0 `/nome:"<FName>"
  // /porta:<Porta>`; types 1 and 2 those, the connection switches
  // (onGetConnectionParams when set, else the settings'), `/Produto:` and
  // `/PodeGravarLogs:`; any other type none. Without " /log".
  std::vector<std::string> MontarParametros();

  // Ends the worker's local process group now and cuts a launch in progress
  // short; Rest() throws from then on. Answers true for the one call that
  // ended the connection, false for every later one, so the pool that ends
  // it gives its port back once. A clone is ended by its node (CloneFinalize).
  bool Terminar();
  bool Terminado() const;
  // Whether the local worker process runs (reaped when it ended); false for a
  // clone, before the launch and after Terminar.
  bool ProcessoLocalAtivo();
  // The local worker's process id (ProcessInfo); 0 for a clone or before the launch.
  pid_t PidLocal() const;

  // ---- Names

  // FNameBase + "_DD_HH_MM_SS_ZZZ_<thread id>", renewed at each launch; empty before.
  std::string FName() const;
  // Names the connection as a launch would (tests of the pools and the policy).
  void SetFNameForTest(std::string nome);
  // APelido of Worker with new balancing on, else Apelido of RemoteServer;
  // empty for a connection without that node.
  std::string WorkerName();

  // ---- Running flag (property FRun)

  bool FRun() const { return run_.load(); }
  // Stores the flag; when it goes false and FOnClientParado is set, calls it
  // with the client name and false.
  void SetFRun(bool rodando);

  // The progress id passed to Carregar: 0 when the connection kind is 1 or the
  // type is taWorkerApi; otherwise fixed at its first call out of service mode.
  int64_t IdProgresso();

  // ---- Usage (FUltimoUso, FUltimaRequest)

  // Restarts the usage stopwatch (when the connection is handed out).
  void ReiniciarUltimoUso();
  // Time since the usage stopwatch was last started.
  platform::os::Clock::Duration TempoDesdeUltimoUso() const;
  std::string UltimaRequest() const;
  void SetUltimaRequest(std::string_view request);
  // Milliseconds of the monotonic clock when the connection was made.
  int64_t CriadoEmTick() const { return criado_em_tick_; }

  // ---- Set by the creator before the connection is shared

  TnTipoApp FTipo = TnTipoApp::taWorkerCloud;
  std::string FKeyStr;
  std::string FNameBase;
  bool FIsRemote = false;
  platform::json::Value FSession;  // the client's session (a document)
  // The connection switches of the command line; none: the settings'.
  std::function<std::string()> onGetConnectionParams;
  // The second-generation node that runs the clone, and the first-generation
  // slave; not owned.
  std::weak_ptr<CloneNode> Worker;
  std::weak_ptr<CloneNode> RemoteServer;
  // The first-generation list that holds the connection (its pool knows the
  // type); empty for the second generation.
  std::weak_ptr<void> ListClientsOwner;

  // ---- Fields the pools and the recycle policy read and write

  std::atomic<int> Porta{0};  // the worker's TCP port
  std::atomic<int> PID{0};    // a clone's process id, as its node reported it
  std::atomic<int> FTotalClient{0};
  std::atomic<bool> FProcesso{false};         // busy with a process run
  std::atomic<bool> ModuloCarregado{false};  // the cloud worker loaded its module
  std::atomic<int> FMemoriaMB{0};
  std::atomic<double> FMemoriaPorcentagem{0};
  std::atomic<bool> FDeveSerReciclado{false};
  std::atomic<uint64_t> FGraveyardSince{0};
  std::atomic<int> FRequestsProcessadas{0};
  std::atomic<TnCamadaRecycle> FCamadaRecycle{TnCamadaRecycle::crNenhuma};

 private:
  void GerarNome();
  platform::rest::RestClient& LevantarEXELocal();
  platform::rest::RestClient& LevantarEXERemoto();
  // Journals the failure and throws `erro`.
  [[noreturn]] void Falhar(std::string_view operacao, const std::string& erro);
  // The node of a remote launch (Worker or RemoteServer, by the settings).
  CloneNodePtr No();
  platform::rest::RestClientPtr NovoCliente(const std::string& host) const;
  void AguardarClone(const std::string& host);
  std::string TextoConexaoClone();

  const ServerAppDeps deps_;
  platform::os::Clock& clock_;
  const int64_t criado_em_tick_;
  std::atomic<bool> run_{false};
  std::atomic<int64_t> id_progresso_{0};
  std::atomic<bool> terminado_{false};
  std::atomic<pid_t> pid_local_{0};
  std::stop_source parar_;  // Terminar cuts the waits of a launch short

  // One launch at a time; Rest() callers after the first wait for it.
  platform::Mutex lancamento_mu_;
  // The client, the local process and the names: set by the launch, read by
  // anyone. Never held across a wait, a call or a process start.
  mutable platform::Mutex mu_ ACQUIRED_AFTER(lancamento_mu_);
  platform::rest::RestClientPtr rest_ GUARDED_BY(mu_);
  platform::os::ProcessPtr processo_ GUARDED_BY(mu_);
  std::string nome_ GUARDED_BY(mu_);
  std::string ultima_request_ GUARDED_BY(mu_);
  product::TnTempo ultimo_uso_ GUARDED_BY(mu_);
};

}  // namespace broker::pools
