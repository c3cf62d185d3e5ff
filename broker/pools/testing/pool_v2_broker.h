// A test broker over the second-generation pool: the broker routes its nodes
// and clones call (/home/RegistrarServidor and /home/DesRegistrarServidor reach
// IncluirEscravo and RemoverEscravo; the heartbeats fill the worker registry)
// on 127.0.0.1 and a free port, and a real VemoExe node that registers with
// it. Tests and benchmarks only.
//
//   Pool2Broker broker(clock, settings, worker_settings);
//   Pool2Node no(VEMOEXE_PATH, {.apelido = "N1", .clones = 2, .broker_url = broker.Url()});
//   broker.AguardarNos(1);
//   ServerAppPtr app = broker.Pool().GetClient(TnTipoApp::taWorkerApi, "", sessao, "", false);
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "broker/core/heartbeat_registry.h"
#include "broker/pools/pool_v2.h"
#include "platform/os/clock.h"
#include "platform/rest/testing/program_under_test.h"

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

// A real VemoExe node in a folder of its own: control port and a reservation
// of free loopback ports, reporting to `broker_url`. Ends the clones it
// started (its children) when destroyed.
class Pool2Node {
 public:
  struct Options {
    std::string apelido = "N1";
    int clones = 2;  // ports of the reservation
    int limite_clients = 0;
    std::string broker_url;
    std::string segredo = "segredo-do-teste-do-pool";
    std::string conexoes;  // Orvane.conexao.ini of the node
  };
  Pool2Node(const std::string& vemoexe_path, Options options);
  ~Pool2Node();
  Pool2Node(const Pool2Node&) = delete;
  Pool2Node& operator=(const Pool2Node&) = delete;

  bool Pronto();
  uint16_t Porta() const { return porta_; }
  int PrimeiraPorta() const { return primeira_; }
  pid_t Pid() const { return programa_->Pid(); }
  std::string Output() const { return programa_->Output(); }
  // `texto` enciphered under the node's secret (a session's password).
  std::string Cifrar(std::string_view texto) const;
  // The node's children that still run (its clones).
  std::vector<pid_t> Clones() const;

 private:
  const Options options_;
  uint16_t porta_ = 0;
  int primeira_ = 0;
  std::unique_ptr<platform::rest::testing::ProgramUnderTest> programa_;
};

}  // namespace broker::pools::testing
