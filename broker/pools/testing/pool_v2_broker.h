// A test broker over the second-generation pool: the broker routes its nodes
// and clones call (/home/RegistrarServidor and /home/DesRegistrarServidor reach
// IncluirEscravo and RemoverEscravo; the heartbeats fill the worker registry)
// on 127.0.0.1 and a free port. Its nodes are RealNodes (real_node.h). Tests
// and benchmarks only.
//
//   Pool2Broker broker(clock, settings, worker_settings);
//   RealNode no(VEMOEXE_PATH, {.apelido = "N1", .clones = 2, .broker_url = broker.Url()});
//   broker.AguardarNos(1);
//   ServerAppPtr app = broker.Pool().GetClient(TnTipoApp::taWorkerApi, "", sessao, "", false);
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "broker/core/heartbeat_registry.h"
#include "broker/pools/pool_v2.h"
#include "platform/os/clock.h"

namespace platform::rest::testing {
class LoopbackServer;
}

namespace broker::pools::testing {

// Thread rule: safe for concurrent use. Stops its server before the pool.
class Pool2Broker {
 public:
  // `clock`, `settings` and `worker_settings` must outlive the broker.
  // `deps` gives the pool's other parts; its settings and registry are these.
  Pool2Broker(platform::os::Clock& clock, Pool2Settings& settings, WorkerSettings& worker_settings,
              TPirelServers2::Deps deps = {});
  ~Pool2Broker();
  Pool2Broker(const Pool2Broker&) = delete;
  Pool2Broker& operator=(const Pool2Broker&) = delete;

  std::string Url() const;
  broker::core::TPirelWorkerRegistry& Registro() { return registro_; }
  TPirelServers2& Pool() { return *pool_; }
  // Waits (bounded, real time) until `n` API nodes registered.
  bool AguardarNos(size_t n);

 private:
  broker::core::TPirelWorkerRegistry registro_;
  std::unique_ptr<TPirelServers2> pool_;
  std::unique_ptr<platform::rest::testing::LoopbackServer> http_;
};

}  // namespace broker::pools::testing
