// The one service container of the job server (`TZoltDMServerContainer`): the
// eleven REST servers, the HTTP(S) listener that serves them or, in pipe mode,
// the Unix socket that serves the process server alone, the executor pool, job
// processing and the tunnel to the cloud.
//
//   TZoltDMServerContainer c(clock, {.opcoes = LerOpcoesZolt(switches), .parts = &parts});
//   c.Start();   // pool, listener, job processing, tunnel, Run executors
//   ...          // main serves the main-thread queue until Enter or a signal
//   c.Stop();    // executors ended, listener and tunnel closed
//
// The executor pool, job processing and the tunnel are plugged in through
// ContainerParts by the code that builds them; without a hook the container
// runs without that part and says so in its log.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "jobs/server/executor_lookup.h"
#include "jobs/server/zolt_base.h"
#include "platform/os/mutex.h"
#include "platform/os/switches.h"
#include "product/product_actions.h"
#include "platform/rest/http_server.h"

namespace platform::os {
class Clock;
class IniFile;
}  // namespace platform::os

namespace jobs::server {

// How the job server listens, from its switches and its INI file.
struct ZoltOptions {
  int64_t porta = 8080;  // the listening port
  bool https = false;    // a `phttps` port other than 0 was given
  std::string pipe_name;
  int threads = 32;  // ServerThreadPoolCount
  bool websocket = false;
  std::string websocket_porta = "8888";
  int64_t run = 0;  // executors started at once
  bool servico = false;
  // Listener settings that are not switches: the address (switch `bind`;
  // tests and the demo use 127.0.0.1), the PEM files of HTTPS ([https]
  // Certificado and ChavePrivada of Zolt.ini) and the limits of [http].
  platform::rest::HttpServerOptions listener;
};

// The switches as the program entry reads them: `phttps` other than 0 selects
// HTTPS on that port and wins over `porta` (default 8080); a value of `phttps`
// or of the other number switches that is not a number counts as missing.
// Throws std::invalid_argument with a clear message for a port outside
// 0..65535, for a `porta` value that is not a number (without HTTPS, the port
// the server would listen on), and for a pipe name that is not a plain file
// name (it becomes a socket path).
ZoltOptions LerOpcoesZolt(const platform::os::Switches& switches);
// The listener settings of Zolt.ini: [https] Certificado and ChavePrivada
// (relative paths from `pasta_programa`) and the [http] limits.
void LerConfiguracaoListener(ZoltOptions& opcoes, const platform::os::IniFile& ini, std::string_view pasta_programa);

// The executor pool as the container uses it. Destroying it ends every executor.
class ExecutorPool {
 public:
  virtual ~ExecutorPool() = default;
  // Ends every executor now; calls still holding one fail fast. The pool
  // object stays valid for those calls until it is destroyed.
  virtual void Finalizar() = 0;
  // An executor for one call, marked in use: `request_job` lets a job call
  // start one above the ordinary limit, with `criar_novo` always a new one.
  // Throws with the reason when none can be had.
  virtual ServerAppPtr GetClient(bool request_job, bool criar_novo) = 0;
  virtual int Count() = 0;
  // Marks the executor as free for another request.
  virtual void Parar(const ServerAppPtr& client) = 0;
  // Ends the executor's process.
  virtual void Derrubar(const ServerAppPtr& client) = 0;
  // The first executor whose name is `nome` exactly; none when there is none.
  virtual ServerAppPtr PorNome(std::string_view nome) = 0;
  // Starts `quantidade` executors at once.
  virtual void RunClients(int64_t quantidade) = 0;
};

// A connected tunnel to the cloud; destroying it disconnects.
class Tunel {
 public:
  virtual ~Tunel() = default;
};

class TZoltDMServerContainer;
class TnTokenValidador;

// What a tunnel that cannot be had answers.
inline constexpr std::string_view kTunelIndisponivel = "túnel não disponível nesta versão";

// The parts that the code building the container plugs in (the program's
// process objects). Called on the thread that runs the container (main).
class ContainerParts {
 public:
  virtual ~ContainerParts() = default;
  // Adds the services to the REST servers, once, as the container is made.
  virtual void RegistrarServicos(TZoltDMServerContainer& container) = 0;
  // Start makes the pool; Stop frees it.
  virtual std::unique_ptr<ExecutorPool> CriarPool(TZoltDMServerContainer& container) = 0;
  // Job processing (HTTP mode only): whether this server runs the jobs.
  virtual bool InicializarAgendamento(TZoltDMServerContainer& container) = 0;
  // Stop: ends job processing. It calls `encerrar_executores` once no new
  // routine starts, so that routines in progress end with their executors.
  virtual void PararAgendamento(const std::function<void()>& encerrar_executores) = 0;
  // Connects the tunnel with the cloud port and this server's port; throws
  // when it cannot connect (kTunelIndisponivel without a tunnel).
  virtual std::unique_ptr<Tunel> CriarTunel(const std::string& porta, const std::string& porta_local) = 0;
};

// Thread rule: construction, Start, Stop and destruction run on one thread
// (main); the client operations run on the HTTP threads and are safe for
// concurrent use while started.
// The container is the executor lookup of its REST servers and of every
// service that forwards: the API token check, then the pool.
class TZoltDMServerContainer final : public ExecutorLookup {
 public:
  struct Deps {
    ZoltOptions opcoes{};
    // None: no services beyond the built-in ones, no pool, no job
    // processing, no tunnel (the log says so). Must outlive the container.
    ContainerParts* parts = nullptr;
    // The API token check of every call that takes an executor; none: no
    // executor is handed out.
    std::shared_ptr<const TnTokenValidador> validador{};
    std::ostream* console = nullptr;  // std::cout when null
    // The folder of the pipe-mode socket; the program's temp folder when empty.
    std::string pasta_socket{};
  };

  // The REST servers in their creation order.
  static constexpr int kServidores = 11;

  // `clock` serves the REST servers, the purge mark and the delayed stops; it
  // must outlive the container.
  TZoltDMServerContainer(platform::os::Clock& clock, Deps deps);
  ~TZoltDMServerContainer() override;  // Stop()
  TZoltDMServerContainer(const TZoltDMServerContainer&) = delete;
  TZoltDMServerContainer& operator=(const TZoltDMServerContainer&) = delete;

  // Opens the listener (throws when it cannot), then job processing, the
  // tunnel and the Run executors. A second Start after Stop starts again.
  void Start();
  // Ends every executor, closes the listener and the tunnel. Idempotent.
  void Stop();
  // True while the listener exists.
  bool Active() const { return http_ != nullptr; }

  int64_t Port() const { return opcoes_.porta; }
  bool Https() const { return opcoes_.https; }
  const std::string& PipeName() const { return opcoes_.pipe_name; }
  const ZoltOptions& Opcoes() const { return opcoes_; }
  // The bound TCP port; 0 without a TCP listener.
  uint16_t ListeningPort() const;
  // The pipe-mode socket's path; empty in HTTP mode.
  std::string SocketPath() const;
  // Whether job processing was started by the last Start.
  bool JobsAtivos() const { return jobs_ativos_.load(); }
  // The executor pool while started and job processing was activated at
  // start; none otherwise. For the HTTP threads.
  ExecutorPool* PoolDosJobs() const { return jobs_ativos_.load() ? pool_.get() : nullptr; }

  // The REST server of `root` (ignoring case); throws std::out_of_range.
  TZoltDMBase& Servidor(std::string_view root);
  // All eleven, in creation order.
  const std::vector<std::unique_ptr<TZoltDMBase>>& Servidores() const { return servidores_; }
  product::TnActionList& nActionList() { return action_list_; }

  // ---- Executors
  // An executor from the pool (`Client`); throws when none can be had.
  ServerAppPtr Client(bool request_job, bool criar_novo);
  // The request's executor (`SecureClient`): the token check and choice;
  // throws an HttpError 500 while the pool or the token check is not there.
  ServerAppPtr Take(platform::rest::Context& ctx) override;
  // Frees the executor for another request (`PararClient`).
  void Release(const ServerAppPtr& client) override;
  // Ends the executor (`DerrubarClient`); a failure is logged, not passed on.
  void End(const ServerAppPtr& client) override;
  // The pool's executors (`GetCountClient`); 0 without a pool.
  int Count() override;
  // Delayed (5 s) stop or kill of the executor named `nome`: false when no
  // executor bears that name.
  bool PararClientAssync(std::string_view nome);
  bool DerrubarClientAssync(std::string_view nome);

  // A message for the operator: logged in service mode, written to the
  // console otherwise.
  void ExibirMensagem(int level, std::string_view texto);

 private:
  ZoltHooks HooksDosServidores();
  void IniciarWebSocket();
  bool PararDerrubarClientAssync(std::string_view nome, bool parar);

  platform::os::Clock& clock_;
  const ZoltOptions opcoes_;
  ContainerParts* const parts_;
  const std::shared_ptr<const TnTokenValidador> validador_;
  std::ostream* console_;
  const std::string pasta_socket_;

  product::TnActionList action_list_;
  LimpezaTemporarios limpeza_;
  std::vector<std::unique_ptr<TZoltDMBase>> servidores_;

  std::unique_ptr<ExecutorPool> pool_;
  std::unique_ptr<platform::rest::HttpServer> http_;
  std::unique_ptr<Tunel> tunel_;
  std::atomic<bool> jobs_ativos_{false};

  // The delayed stops and kills; ended (and joined) by Stop.
  struct Atrasado {
    std::shared_ptr<std::atomic<bool>> fim;  // set when the thread is done
    std::jthread thread;
  };
  platform::Mutex atrasados_mu_;
  std::vector<Atrasado> atrasados_ GUARDED_BY(atrasados_mu_);
};

}  // namespace jobs::server
