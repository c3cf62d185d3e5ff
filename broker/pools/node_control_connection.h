// The broker's control connection to a node (a first-generation slave's
// "Servico" client, a second-generation node's): a REST client to the node's
// host and control port on which InCloneControl is called. Made once the node
// answers its time stamp; before each use its Alive is asked, and a client
// whose Alive fails is replaced by a new one.
//
//   NodeControlConnection::Options o;  o.host = "10.0.0.5";  o.porta = 9000;
//   auto controle = std::make_shared<NodeControlConnection>(o, clock);  // probes, or throws
//   controle->ProxyVivo()->CloneStart(...);
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "contracts/clone_control.h"
#include "contracts/pirel_exe_servicos.h"
#include "platform/os/clock.h"
#include "platform/os/mutex.h"
#include "platform/rest/rest_client.h"

namespace broker::core {
class Statistics;
}

namespace broker::pools {

inline constexpr std::string_view kErroGerenciadorWorker = "Falha ao criar Gerenciador de Worker, tempo limite atingido.";

// Thread rule: safe for concurrent use. A proxy handed out keeps its client
// alive after a reconnection replaced it.
class NodeControlConnection {
 public:
  struct Options {
    std::string host;
    int porta = 0;
    // The first probes: a failed probe is followed by `intervalo`; the start
    // fails once these sleeps would add up to more than `limite_esperas` (the
    // 76th failed probe; journaled as "GetClient.Criar" with `erro`) or once
    // more than `limite_total` passed since the first probe (not journaled).
    // Without `sondar` the client is made at once and the caller checks the
    // node itself.
    bool sondar = true;
    std::chrono::milliseconds intervalo{200};
    std::chrono::milliseconds limite_esperas{15'000};
    std::chrono::milliseconds limite_total{30'000};
    std::string erro = std::string(kErroGerenciadorWorker);
    // One probe may take this long.
    std::chrono::milliseconds tempo_limite_sonda{10'000};
    // Sends and receives of the node-control calls.
    std::chrono::milliseconds tempo_limite_chamadas{36'000'000};
    // Where the start's failure is journaled; none: not journaled.
    broker::core::Statistics* estatisticas = nullptr;
  };

  // Probes the node until it answers (blocking the caller for the waits on
  // `clock`, cut short by `parar`); throws std::runtime_error with `erro`.
  // `clock` must outlive the connection.
  NodeControlConnection(Options opcoes, platform::os::Clock& clock, std::stop_token parar = {});
  NodeControlConnection(const NodeControlConnection&) = delete;
  NodeControlConnection& operator=(const NodeControlConnection&) = delete;

  // The proxy after a liveness check: Alive on the current client; when it
  // raises, the warning "GetRestRemoto: Alive falhou no Controlador
  // <host>:<port>; reconectando FRest. Erro: <message>" is logged and a new
  // client (not probed) replaces it. The answer of Alive is not used.
  std::shared_ptr<contracts::InCloneControl> ProxyVivo();
  // The proxy of the current client, without the check.
  std::shared_ptr<contracts::InCloneControl> Proxy();
  // The broker worker's contract over the current client, without the check.
  std::shared_ptr<contracts::IPirelExeServicos> ProxyPirelExe();

  const Options& Opcoes() const { return opcoes_; }

 private:
  std::shared_ptr<platform::rest::RestClient> NovoCliente() const;

  const Options opcoes_;
  mutable platform::Mutex mu_;
  std::shared_ptr<platform::rest::RestClient> cliente_ GUARDED_BY(mu_);
};

using NodeControlConnectionPtr = std::shared_ptr<NodeControlConnection>;

// A node's host name as callers name it (GetFirstServerClient): the Base64
// decoding of `texto`, or the text itself when it does not decode to anything.
std::string HostBase64OuTexto(std::string_view texto);

}  // namespace broker::pools
