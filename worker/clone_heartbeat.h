// The clone heartbeat (`TnThreadHeartbeatCliente`): a clone (switch `Remoto`
// and a `servidorhttp`) posts to /home/HeartbeatClient of each broker at once
// and then every period, so that the broker's worker registry can route to it.
// Each broker of `servidorhttp` split at ";" gets the post: a node that serves
// two brokers passes both to its clones.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/os/switches.h"
#include "platform/http/http_client.h"

namespace platform::os {
class Clock;
}

namespace worker {

// The body every heartbeat carries: no request is ever reported as running.
inline constexpr std::string_view kHeartbeatClientBody = R"({"Executando":false,"RequestAtiva":""})";

// `Remoto` has a non-empty value and `servidorhttp`, without double quotes and
// trimmed, is not empty.
bool EhWorkerRemoto(const platform::os::Switches& switches);

struct HeartbeatTarget {
  std::vector<std::string> brokers;
  std::string nome;            // `nome` without double quotes
  std::string apelido_worker;  // `Apelido`, else `IpEscravo` + "_" + `porta`
  std::string porta;           // `porta` as given
  std::string servidor;        // `IpEscravo` as given
};
HeartbeatTarget HeartbeatTargetFromSwitches(const platform::os::Switches& switches);

// <broker>/home/HeartbeatClient?Nome=&ApelidoWorker=&Porta=&Servidor=
std::string HeartbeatClientUrl(std::string_view broker, const HeartbeatTarget& target);

// One heartbeat thread. Start and Stop from one thread; Stop waits for the
// thread: at most one send in progress, bounded by the client's time-out.
class CloneHeartbeat {
 public:
  struct Deps {
    std::function<platform::http::HttpClientPtr()> make_client;  // the real client when empty
    std::chrono::milliseconds period{15'000};
    std::chrono::milliseconds timeout{10'000};
  };

  // `clock` paces the posts; it must outlive the heartbeat.
  CloneHeartbeat(HeartbeatTarget target, platform::os::Clock& clock, Deps deps);
  ~CloneHeartbeat();  // Stop
  CloneHeartbeat(const CloneHeartbeat&) = delete;
  CloneHeartbeat& operator=(const CloneHeartbeat&) = delete;

  void Start();
  void Stop();

  // One heartbeat to every broker; a failure is logged at debug level and the
  // next broker is tried. Never throws.
  void EnviarHeartbeat();

 private:
  void Run(std::stop_token stop);

  const HeartbeatTarget target_;
  platform::os::Clock& clock_;
  Deps deps_;
  std::jthread thread_;
};

using CloneHeartbeatPtr = std::unique_ptr<CloneHeartbeat>;

}  // namespace worker
