// The one service container of a worker-host process (`TVemoDMServerContainer`):
// the REST server "root" and its HTTP listener, the interface services, the
// container lock that serialises the service work, registration with the
// brokers, the clone heartbeat and the product load (`Carregar`).
//
//   ServiceContainer c(clock, {.queue = &queue, .switches = sw, .options = opts});
//   c.SetPort(8081); c.SetServidorhttp("http://b1:8080;http://b2:8080"); ...
//   c.Start(runner.StopToken());   // listener, services, registration, heartbeat
//   ...                            // main serves the main-thread queue
//   c.Stop();                      // heartbeat, de-registration, listener
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/clone_control.h"
#include "product/product_actions.h"
#include "platform/os/mutex.h"
#include "platform/os/switches.h"
#include "platform/rest/rest_server.h"
#include "worker/host_options.h"
#include "worker/service_frame.h"

namespace platform::os {
class Clock;
class IniFile;
class MainThreadQueue;
}  // namespace platform::os
namespace platform::rest {
class HttpServer;
}

namespace worker {

class CloneHeartbeat;
class RequestActivity;
class RestBase;
struct BrokerCalls;
struct RegistrationInfo;

// Node control as the container sees it: plugged in by the program that links
// it; without it /root/nCloneControl.* answers "não está disponível". Called
// on the thread that runs the container (Start and Stop).
class NodeControlPlugin {
 public:
  virtual ~NodeControlPlugin() = default;
  // The node-control service served at /root/nCloneControl.*, on the HTTP threads.
  virtual contracts::InCloneControlPtr MakeCloneControl(ServiceContainer& container) = 0;
  // End of Start: the container hands itself over (node heartbeat, reaper).
  virtual void Started(ServiceContainer& container) = 0;
  // Start of Stop: node control lets go of the container.
  virtual void Stopping(ServiceContainer& container) = 0;
};

// Thread rule: construction, the setters, Start, Stop and destruction run on one
// thread (main in console mode, the runner in service mode); Enter/Leave,
// Carregar and the getters are safe for concurrent use once Start has run.
class ServiceContainer final : public ServiceHost {
 public:
  struct Deps {
    platform::os::MainThreadQueue* queue = nullptr;  // serves kMainThread services
    platform::os::Switches switches;                 // read again by registration and heartbeat
    HostOptions options;
    std::ostream* console = nullptr;                 // std::cout when null
    // The process's request counters (node control reads them); the
    // container's own when null. Must outlive the container.
    RequestActivity* activity = nullptr;
    // Node control; none: the slot answers "não está disponível". Must
    // outlive the container.
    NodeControlPlugin* node_control = nullptr;
  };

  // `clock` serves the sleep services, registration retries, the heartbeat
  // and the request stopwatch; it must outlive the container.
  ServiceContainer(platform::os::Clock& clock, Deps deps);
  ~ServiceContainer() override;
  ServiceContainer(const ServiceContainer&) = delete;
  ServiceContainer& operator=(const ServiceContainer&) = delete;

  // Settings from the switches (main, before Start).
  void SetService(bool v) { service_ = v; }
  void SetPort(uint32_t v) { port_ = v; }
  void SetNome(std::string v) { nome_ = std::move(v); }
  void SetServidorhttp(std::string v) { servidorhttp_ = std::move(v); }
  // Trimmed; an empty result announces the machine's local address instead.
  void SetIpEscravo(std::string_view v);
  void SetLimiteClients(int32_t v) { limite_clients_ = v; }
  void SetReservaPortaIni(int32_t v) { reserva_porta_ini_ = v; }
  void SetReservaPortaFim(int32_t v) { reserva_porta_fim_ = v; }
  void SetKeyWords(std::string v) { key_words_ = std::move(v); }
  void SetApelido(std::string v) { apelido_ = std::move(v); }
  void SetTipoApp(int v) { tipo_app_ = v; }

  bool Service() const { return service_; }
  uint32_t Port() const { return port_; }
  const std::string& Nome() const { return nome_; }
  const std::string& Servidorhttp() const { return servidorhttp_; }
  const std::string& IpEscravo() const { return ip_escravo_; }
  int32_t LimiteClients() const { return limite_clients_; }
  int32_t ReservaPortaIni() const { return reserva_porta_ini_; }
  int32_t ReservaPortaFim() const { return reserva_porta_fim_; }
  const std::string& KeyWords() const { return key_words_; }
  const std::string& Apelido() const { return apelido_; }
  int TipoApp() const { return tipo_app_; }
  const HostOptions& Options() const { return options_; }
  const platform::os::Switches& Switches() const { return switches_; }
  platform::os::MainThreadQueue* Queue() const { return queue_; }
  NodeControlPlugin* NodeControl() const { return node_control_; }

  // Opens the listener when Port() is not 0, registers the services (once),
  // switches the connection control on, starts the clone heartbeat, hands over
  // to node control (node heartbeat, reaper) and then registers with the
  // brokers (retried every second until accepted or `stop` is requested).
  // Throws when the listener cannot be opened.
  void Start(std::stop_token stop = {});
  // Stops the heartbeat, de-registers (one bounded try per broker, failures
  // logged) and closes the listener. Never throws; idempotent.
  void Stop();
  // True while the listener exists.
  bool Active() const;

  // ServiceHost. The container lock is re-entrant for the thread that holds
  // it. Carregar opens the product packages, builds the action catalogue once
  // per process and applies the locale defaults, outside the container lock.
  // The annotations reach callers that hold the container itself; callers
  // through ServiceHost pair Enter and Leave by scope (FrameGuard, ContainerLock).
  void Enter() override ACQUIRE(lock_);
  void Leave() override RELEASE(lock_);
  void Carregar() override;
  void WriteLogLocal(std::string_view msg, std::string_view comp_name = {}) override;
  platform::os::Clock& clock() override { return clock_; }
  // Requested by Stop, so that a sleeping service lets go of the lock.
  std::stop_token StopToken() override { return stopping_.get_token(); }
  // The packages opened by the Carregar calls so far.
  std::vector<std::string> Pacotes() const;

  // The staging list into which product code creates actions, and the catalogue.
  product::TnActionList& nActionListOwner() { return action_list_owner_; }
  product::TnActionList& nActionList() { return action_list_; }

  platform::rest::RestServer& Rest() { return *rest_; }
  platform::rest::RestServerPtr RestPtr() { return rest_; }
  // The request entry of the REST server (activity counters, trace lines).
  RestBase& Base() { return *base_; }

  // The bound port of the listener, 0 without one.
  uint16_t ListeningPort() const;

 private:
  void RegisterServices();
  RegistrationInfo RegistrationInfoNow() const;
  BrokerCalls BrokerCallsNow();

  platform::os::Clock& clock_;
  platform::os::MainThreadQueue* queue_;
  const platform::os::Switches switches_;
  const HostOptions options_;
  std::ostream* console_;
  NodeControlPlugin* const node_control_;

  bool service_ = false;
  uint32_t port_ = 0;
  std::string nome_;
  std::string servidorhttp_;
  std::string ip_escravo_;
  int32_t limite_clients_ = 0;
  int32_t reserva_porta_ini_ = 0;
  int32_t reserva_porta_fim_ = 0;
  std::string key_words_;
  std::string apelido_;
  int tipo_app_ = 1;

  // The container lock. It guards the packages' process-wide state that the
  // services touch, not members of this class.
  platform::RecursiveMutex lock_;
  product::TnActionList action_list_owner_{"actListOwner"};
  product::TnActionList action_list_;
  std::unique_ptr<RestBase> base_;
  platform::rest::RestServerPtr rest_;
  std::unique_ptr<platform::rest::HttpServer> http_;
  std::unique_ptr<CloneHeartbeat> heartbeat_;
  bool services_registered_ = false;
  bool started_ = false;
  std::stop_source stopping_;
  // Requests stopping_ when the program's stop token is requested.
  std::optional<std::stop_callback<std::function<void()>>> stop_link_;

  mutable platform::Mutex pacotes_mu_;
  std::vector<std::string> pacotes_ GUARDED_BY(pacotes_mu_);
};

using ServiceContainerPtr = std::unique_ptr<ServiceContainer>;

// The switch `porta`: 0 when missing or not an integer; throws
// std::invalid_argument with a clear message for an integer outside 0..65535.
int64_t LerPorta(const platform::os::Switches& switches);

// The listener limits of section [http] (DrainMs, HeaderTimeoutMs,
// MaxConnections, BodyBudgetMB); a key missing or not a positive integer keeps
// the value of `options`.
void LerLimitesHttp(HostOptions& options, const platform::os::IniFile& ini);

// Fills the container's settings from the switches, as main does: `servico`,
// `porta` (LerPorta), `nome`,
// `servidorhttp` without double quotes, `IpEscravo` (through its setter),
// `LimiteClients`, `ReservaPortaIni`, `ReservaPortaFim` (0 when missing or not
// an integer), `KeyWords`, `apelido`; TipoApp from the host options' App.
void AplicarSwitches(ServiceContainer& container, const platform::os::Switches& switches);

// The interface services of the hosts' lists, on the host's interface mode:
// the worker's service module, one of the packages' business services (a
// contract with no methods yet), the packages' integration service, and the
// node-control slot (always on the HTTP threads).
ServiceFactory FabricaServicoModulo();
ServiceFactory FabricaServicoPacote(std::string contract);
ServiceFactory FabricaServicoIntegracao();
ServiceFactory FabricaCloneControl();

// The worker's host: activity counting, interface services on the main
// thread, its five services (IServicoModulo, the packages' three, node
// control), App 1 with the clone exception, clone heartbeat and hand-over.
HostOptions WorkerHostOptions();

// The node-control slot: node control's service when it is plugged in,
// otherwise one whose every method answers a "não está disponível" error (500).
platform::rest::InterfaceService CloneControlServiceFor(ServiceContainer& container);

}  // namespace worker
