// The job server's pool of executor processes (`TZoltGerenteClient`): hands out
// an idle executor of the call's key or starts a new one up to fixed limits,
// waits for a free one, and ends executors by killing their process groups.
//
//   ZoltExeLauncher launcher(clock);
//   ZoltExecutorSettings settings;
//   TZoltGerenteClient pool(clock, OpcoesPoolPadrao(launcher, settings, switches, &stats.Estatisticas()));
//   ServerAppPtr app = pool.GetClient(/*request_job=*/false, /*criar_novo=*/false);
//   app->Rest().Call("GET", "/root/...");
//   pool.Parar(app);            // or pool.DerubarClient(app), never both
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "broker/core/statistics.h"
#include "jobs/server/executor_connection.h"
#include "jobs/server/server_container.h"
#include "platform/os/mutex.h"
#include "platform/os/ports.h"

namespace platform::os {
class Clock;
class Switches;
}  // namespace platform::os

namespace jobs::server {

// What the executors of one process share across pools (a container that
// starts again makes a new pool): the port reservation and the creation
// counter behind the "_t" part of the names.
struct EstadoPool {
  explicit EstadoPool(platform::os::PortProbe em_uso = {}) : portas(std::move(em_uso)) {}
  platform::os::TnControlePorta portas;
  std::atomic<uint32_t> contador{0};
};

// The process's shared state; created on first use and never destroyed.
EstadoPool& EstadoPoolProcesso();

struct OpcoesPool {
  LancadorExecutor lancador;
  // The executors' port range.
  int porta_ini = 12010;
  int porta_fim = 13009;
  // The pool key of a call; ChaveExecutores() when empty.
  std::function<std::string()> chave;
  // How often idle executors are checked for a process that ended (reaped and
  // replaced at once); 0: no check between calls (GetClient still checks the
  // executor it hands out).
  std::chrono::milliseconds vigia{1000};
};

// "ZoltExe_Cx" + the connection module's connection name; "ZoltExe" without a module.
std::string ChaveExecutores();

// LancadorPadrao with `processos`, `config` and `estatisticas` (which must
// outlive the pool), and the range of the switches ReservaPortaIni and
// ReservaPortaFim (12010 and 13009 when missing or not numbers).
OpcoesPool OpcoesPoolPadrao(ExecutorLauncher& processos, ExecutorSettings& config,
                            const platform::os::Switches& switches, broker::core::Statistics* estatisticas);

// Thread rule: every method is safe for concurrent use. The pool lock guards
// the list and the FRun, FPortador and FMorto flags of its handles; it is never
// held while an executor starts, is checked or is killed. Lock order: any
// caller's own locks (the auditor's, annotated there), then the pool lock,
// then a handle's own lock (TnServerApp's, hidden in its Impl, so stated here
// only); the requests in progress of the statistics come before the pool
// lock. One thread of its own (with OpcoesPool::vigia) ends idle executors
// whose process ended; it stops with the pool.
class TZoltGerenteClient final : public ExecutorPool {
 public:
  static constexpr int kLimiteClients = 256;
  static constexpr int kLimiteClientsJobs = 384;
  static constexpr int kLimiteCriacoes = 10;
  static constexpr std::chrono::milliseconds kPausa{100};
  static constexpr std::chrono::seconds kEsperaTotal{600};
  static constexpr std::chrono::milliseconds kPausaFim{50};
  static constexpr int kPausasFim = 100;

  // `clock` times every wait and must outlive the pool. Throws
  // std::invalid_argument for a bad port range.
  TZoltGerenteClient(platform::os::Clock& clock, OpcoesPool opcoes, EstadoPool& estado = EstadoPoolProcesso());
  ~TZoltGerenteClient() override;  // DerrubarTodos
  TZoltGerenteClient(const TZoltGerenteClient&) = delete;
  TZoltGerenteClient& operator=(const TZoltGerenteClient&) = delete;

  // An executor of the call's key, started and loaded, whose process runs,
  // marked in use (FRun) by the calling thread. An idle one whose process ended
  // is ended and replaced. `request_job` lets a job call start one above the
  // ordinary limit; `request_job` and `criar_novo` together always start a new
  // one. Throws std::runtime_error with the reason when none can be had.
  ServerAppPtr GetClient(bool request_job = false, bool criar_novo = false) override;
  // Ends one executor once: off the list, process group killed, port given
  // back. Called by the thread that holds it, the ending is its release and
  // nothing waits; otherwise it waits up to 100 x 50 ms for the holder to
  // release it. Frees its REST client once released (a later holder's
  // release does no harm).
  void DerubarClient(const ServerAppPtr& client);
  // Starts `quantidade` executors at once and leaves them idle.
  void RunClients(int64_t quantidade) override;
  // Handles in the list, without the lock.
  int ClientCount() const { return count_.load(); }

  // ExecutorPool
  void Finalizar() override;
  int Count() override;
  void Parar(const ServerAppPtr& client) override;
  void Derrubar(const ServerAppPtr& client) override { DerubarClient(client); }
  ServerAppPtr PorNome(std::string_view nome) override;

  // The pool lock (re-entrant), for callers that walk the list:
  //   platform::RecursiveMutexLock lock(pool.Lock());
  //   for (const ServerAppPtr& c : pool.ListClients()) ...
  // Read or set FRun under it; end executors (DerubarClient) after letting go.
  platform::RecursiveMutex& Lock() RETURN_CAPABILITY(mu_) { return mu_; }
  const std::vector<ServerAppPtr>& ListClients() const REQUIRES(mu_) { return lista_; }
  // Calls `visita` with the list under the pool lock.
  void ComLista(const std::function<void(const std::vector<ServerAppPtr>&)>& visita);

 private:
  // An idle executor of `chave` whose process runs, taken by the caller.
  ServerAppPtr TomarOcioso(const std::string& chave);
  ServerAppPtr TomarOciosoLocked(const std::string& chave) REQUIRES(mu_);
  bool PodeCriarClient(bool request_job);
  bool DentroDoLimiteLocked(bool request_job) const REQUIRES(mu_);
  ServerAppPtr CriarClient(const std::string& chave, bool request_job, int& tentativas, std::string& erro);
  // Ends the idle executors whose process ended (the thread of `vigia`).
  void VerificarOciosos();
  void Vigiar(std::stop_token parar);
  // Everything of DerubarClient after the handle left the list.
  void Encerrar(const std::vector<ServerAppPtr>& clients);
  void DerrubarTodos();

  platform::os::Clock& clock_;
  const OpcoesPool opcoes_;
  EstadoPool& estado_;
  // Set by Finalizar: no more executors; waits of GetClient end.
  std::stop_source fim_;

  mutable platform::RecursiveMutex mu_
      ACQUIRED_AFTER(std::declval<const broker::core::Statistics&>().RequestsLock());
  std::vector<ServerAppPtr> lista_ GUARDED_BY(mu_);
  std::atomic<int> count_{0};
  // Last: stopped and joined before the rest goes.
  std::jthread vigia_;
};

}  // namespace jobs::server
