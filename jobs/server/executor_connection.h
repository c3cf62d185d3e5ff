// The job server's handle on one executor process (`TnServerApp`): its names,
// port and process, and the REST client that talks to it. The first read of
// Rest() starts the executor, waits until it answers and asks it to load the
// product modules (`Carregar`). A handle the balancer makes with IsRemote set
// is started on its node instead (`LevantarEXERemoto`): the node's
// `CloneStart` answers the port, and the client reaches the node's host.
//
//   auto app = std::make_shared<TnServerApp>(LancadorPadrao(launcher, settings), clock);
//   app->Porta = 12010; app->FKeyStr = "ZoltExe_Cxdemo"; app->FNameBase = "ZoltExe_Cxdemo_i0_t1";
//   platform::rest::RestClient& rest = app->Rest();   // started, ready, loaded
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "broker/pools/local_launch.h"
#include "platform/os/check.h"
#include "platform/os/clock.h"
#include "platform/os/mutex.h"
#include "platform/os/process.h"
#include "platform/rest/json.h"
#include "platform/rest/rest_client.h"

namespace broker::core {
class Statistics;
}
namespace broker::pools {
class CloneNode;
}

namespace jobs::server {

// Who answered the readiness probe on an executor's port (local_launch.h).
using IdentidadeExecutor = broker::pools::IdentidadeWorker;

// How an executor process is started and reached; tests replace it.
// Thread rule: safe for concurrent use (request threads start executors in
// parallel).
class ExecutorLauncher {
 public:
  virtual ~ExecutorLauncher() = default;
  // Starts the executor program with `args` (the job form of platform/os:
  // own process group, ended with the job server).
  virtual platform::os::ProcessPtr Start(const std::vector<std::string>& args) = 0;
  // A REST client to the executor on 127.0.0.1:`porta`, root "root", whose
  // sends and receives give up after `tempo_limite`.
  virtual platform::rest::RestClientPtr NewClient(int porta, std::chrono::milliseconds tempo_limite) = 0;
  // The readiness probe: who answers on 127.0.0.1:`porta` within
  // `tempo_limite`; nullopt when nothing does.
  virtual std::optional<IdentidadeExecutor> Probe(int porta, std::chrono::milliseconds tempo_limite) = 0;
};

// What an executor's command line and progress id read from the job server's
// configuration and connection module, at each use. Thread rule: safe for
// concurrent use.
class ExecutorSettings {
 public:
  virtual ~ExecutorSettings() = default;
  // The configuration's Logar: " /log".
  virtual bool LogEnabled() = 0;
  // The connection module's PegarParamStrCripto.
  virtual std::string ConnectionSwitches() = 0;
  // The connection module's name: the executor answers it.
  virtual std::string ConnectionName() = 0;
  // The "/Produto:" value.
  virtual std::string Product() = 0;
  // The packages' log permission.
  virtual bool MayWriteLogs() = 0;
  // PegarTipoCon; -1 without a module.
  virtual int ConnectionKind() = 0;
  // EhModoServico.
  virtual bool ServiceMode() = 0;
};

// What starting an executor needs from outside. The launcher and the settings
// must outlive every handle made with them.
struct LancadorExecutor {
  // Required for a start; handles that are never started may go without.
  ExecutorLauncher* processos = nullptr;
  // None reads as false, "", "Orvane", -1 (no connection module).
  ExecutorSettings* config = nullptr;
  // The waits of the readiness rule: before the first probe, between probes,
  // and how many probes.
  std::chrono::milliseconds espera_inicial{2000};
  std::chrono::milliseconds espera_tentativa{1000};
  int tentativas = 31;
  // A fresh executor answers the probe at once and loads its modules in
  // seconds: a listener that accepts and never answers must not hold the
  // creating call for long. Forwarded calls keep their own (long) limit.
  std::chrono::milliseconds tempo_limite_sonda{10'000};
  std::chrono::milliseconds tempo_limite_carregar{120'000};
  // One forwarded job call may run for hours.
  std::chrono::milliseconds tempo_limite_chamadas{36'000'000};

  // The job server's statistics: readiness failures are journaled there and
  // each start records the executor on the caller's request in progress. None
  // when null.
  broker::core::Statistics* estatisticas = nullptr;
  // The job server's own `porta` switch as written on its command line (empty
  // when absent); it becomes /PortaZolt.
  std::string porta_zolt;
};

// GET /root/timestamp on 127.0.0.1:`porta`: the identity the answer carries
// (the executor's header fields Executor-Nome and Executor-Conexao), whatever
// its status; nullopt when no answer comes within `tempo_limite`. Safe for
// concurrent use.
std::optional<IdentidadeExecutor> SondarExecutor(int porta, std::chrono::milliseconds tempo_limite);

// The real launcher: <program folder>/ZoltExe started as a job (it listens on
// 127.0.0.1 when a job server starts it), REST clients on 127.0.0.1 and
// SondarExecutor. `clock` serves its process spawner and must outlive it.
class ZoltExeLauncher final : public ExecutorLauncher {
 public:
  explicit ZoltExeLauncher(platform::os::Clock& clock);
  platform::os::ProcessPtr Start(const std::vector<std::string>& args) override;
  platform::rest::RestClientPtr NewClient(int porta, std::chrono::milliseconds tempo_limite) override;
  std::optional<IdentidadeExecutor> Probe(int porta, std::chrono::milliseconds tempo_limite) override;

 private:
  const platform::os::ProcessSpawnerPtr spawner_;
};

// The real settings: the configuration's Logar and the packages' state.
class ZoltExecutorSettings final : public ExecutorSettings {
 public:
  bool LogEnabled() override;
  std::string ConnectionSwitches() override;
  std::string ConnectionName() override;
  std::string Product() override;
  bool MayWriteLogs() override;
  int ConnectionKind() override;
  bool ServiceMode() override;
};

// A launcher with `processos`, `config`, `estatisticas` (as above) and the
// process's own `porta` switch.
LancadorExecutor LancadorPadrao(ExecutorLauncher& processos, ExecutorSettings& config,
                                broker::core::Statistics* estatisticas = nullptr);

using broker::pools::DividirSwitches;

class TnServerApp;
using ServerAppPtr = std::shared_ptr<TnServerApp>;

// Thread rule: one request thread uses a handle at a time (the pool hands it
// out); its pool marks (Marcas) are read and written under the pool's lock;
// the names are set by the pool before the handle is handed out.
class TnServerApp {
 public:
  TnServerApp(const LancadorExecutor& lancador, platform::os::Clock& clock);
  ~TnServerApp();  // ends the process if it still runs
  TnServerApp(const TnServerApp&) = delete;
  TnServerApp& operator=(const TnServerApp&) = delete;

  static constexpr std::string_view GetClientName() { return "ZoltExe"; }

  // The REST client of the executor; the first call starts it
  // (LevantarEXERemoto when IsRemote, else LevantarEXELocal) and throws what
  // the start throws. Throws once the handle was ended. A local start succeeds
  // only for an executor that proves it is this handle's: its process runs and
  // the probe answers with its name and connection; an answer of anyone else
  // (a port another program took first) fails the start at once. A remote start
  // throws the node's classified failures (product::EnLimitePortaEscravo,
  // product::EZoltBaseNaoEncontrada) and what reaching the node throws.
  platform::rest::RestClient& Rest();
  // Whether the executor has been started and answered.
  bool Iniciado() const;
  // Whether Terminar has run: Rest() then throws instead of starting again.
  bool Terminado() const;

  // The arguments of the executor's command line (MontarParametros, plus
  // " /log" when the configuration says so).
  std::vector<std::string> MontarParametros() const;
  // The progress id handed to Carregar.
  int64_t IdProgresso();

  // The executor's process id; 0 before the start.
  pid_t Pid() const;
  // Whether the executor's process still runs. An ended process is reaped here
  // (it does not stay a zombie). False before the start and after Terminar.
  // Does not wait for the process; it may wait for a Terminar in progress.
  bool ProcessoAtivo();
  // Ends the executor's process group now (the pool's ending) and cuts short
  // a start in progress. Idempotent. Safe for concurrent use with a request
  // that uses the handle.
  void Terminar();
  // Frees the REST client. Only while no request holds the handle (FRun false
  // under the pool's lock).
  void LiberarRest();

  // What the pool that hands the handle out knows of it.
  struct Marcas {
    bool FRun = false;          // in use by a request
    std::thread::id FPortador;  // the thread of the request that holds it while FRun
    bool FMorto = false;        // ended by the pool
    // The server pool's (zolt_servers.h): when it was last handed out
    // (FUltimoUso), for which request, and whether it runs a process.
    platform::os::Clock::MonoTime FUltimoUso{};
    std::string FUltimaRequest;
    bool FProcesso = false;
  };
  // The marks, reached only with the pool's lock, which the caller passes in
  // and holds: the analysis checks that it is held; debug builds check that
  // too, and that it is always the same pool's.
  template <class M>
  Marcas& MarcasPool(platform::BasicMutex<M>& pool_lock) REQUIRES(pool_lock) {
    pool_lock.AssertHeld();
    if (pool_lock_ == nullptr) pool_lock_ = &pool_lock;
    DCHECK(pool_lock_ == &pool_lock);
    return marcas_;
  }

  // Set by the pool before the handle is handed out. A remote start replaces
  // Porta with the port its node answered.
  int Porta = 0;
  std::string FKeyStr;
  std::string FNameBase;
  // The server pool's and the balancer's (zolt_servers.h): the creation
  // counter's value, the connection switches of a local start (none: the
  // settings'), and the list that holds the handle.
  int FTotalClient = 0;
  std::function<std::string()> onGetConnectionParams;
  std::weak_ptr<void> ListClientsOwner;
  // The remote path: start on the node RemoteServer (its host name and its
  // control proxy) with FSession handed to its CloneStart.
  bool IsRemote = false;
  std::weak_ptr<broker::pools::CloneNode> RemoteServer;
  platform::json::Value FSession;

  // FNameBase + "_DD_HH_MM_SS_ZZZ", renewed at each start.
  std::string FName() const;

 private:
  // Renews FName and records it on the caller's request in progress.
  void GerarNome();
  // Starts the executor, waits for its answer and calls Carregar.
  platform::rest::RestClient& LevantarEXELocal();
  // Asks the node for the port, connects to the node's host and calls Carregar.
  platform::rest::RestClient& LevantarEXERemoto();

  const void* pool_lock_ = nullptr;  // the first pool lock that reached the marks
  Marcas marcas_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace jobs::server
