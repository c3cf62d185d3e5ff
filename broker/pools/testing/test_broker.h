// The test broker: the broker program's side of the worker machinery, as the
// pools' tests drive it against real VemoExe nodes and clones and real ZoltExe
// executors on loopback. It serves the broker routes its nodes and clones
// call (/home/HeartbeatServidor, /home/HeartbeatClient, /home/RegistrarServidor,
// /home/DesRegistrarServidor, /home/RegistrarErro) on 127.0.0.1 and a free
// port, and keeps the heartbeats in a worker registry of its own, on the
// test's clock. Tests only.
//
//   TestBroker broker(clock);
//   ... start a node with /servidorhttp:"<broker.Url()>" ...
//   deps.registro = &broker.Registro();
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "broker/core/heartbeat_registry.h"
#include "platform/os/clock.h"
#include "platform/os/mutex.h"

namespace platform::rest::testing {
class LoopbackServer;
}

namespace broker::pools::testing {

// Thread rule: safe for concurrent use. Stops its server when destroyed.
class TestBroker {
 public:
  // `clock` ages the heartbeats; it must outlive the broker.
  explicit TestBroker(platform::os::Clock& clock);
  ~TestBroker();
  TestBroker(const TestBroker&) = delete;
  TestBroker& operator=(const TestBroker&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:<port>"
  std::string Url() const;

  broker::core::TPirelWorkerRegistry& Registro() { return registro_; }
  // Calls of `route` (case-insensitive) received so far.
  int Chamadas(std::string_view route) const;

 private:
  broker::core::TPirelWorkerRegistry registro_;
  mutable platform::Mutex mu_;
  std::map<std::string, int, std::less<>> chamadas_ GUARDED_BY(mu_);
  std::unique_ptr<platform::rest::testing::LoopbackServer> http_;
};

}  // namespace broker::pools::testing
