/*
 * Waits for a node to answer over REST, then hands out contract proxies over one shared client.
 * The constructor probes with short-lived clients and stores the long-lived one only after a probe
 * succeeds. Later calls take the current client under mu_, and each proxy shares ownership of the
 * client it was built on. Replacing cliente_ after a failed Alive therefore never cuts off a proxy
 * already in use.
 */
#include "broker/pools/node_control_connection.h"

#include <stdexcept>
#include <utility>

#include "broker/core/statistics.h"
#include "platform/cipher/cipher.h"
#include "platform/rest/logging.h"
#include "product/stopwatch.h"

namespace broker::pools {

namespace log = platform::log;
namespace rest = platform::rest;

namespace {

// A proxy of `Contrato` that owns the client it calls.
template <class Contrato, class Proxy>
std::shared_ptr<Contrato> ProxyDono(std::shared_ptr<rest::RestClient> cliente) {
  struct Dono {
    std::shared_ptr<rest::RestClient> cliente;
    Proxy proxy;
  };
  // The proxy is built on *cliente, so both live in one heap object; `cliente` is declared first
  // and so is destroyed after the proxy.
  auto dono = std::make_shared<Dono>(Dono{cliente, Proxy(*cliente)});
  // The aliasing constructor points at the proxy but counts references on the whole Dono.
  return std::shared_ptr<Contrato>(dono, &dono->proxy);
}

std::shared_ptr<contracts::InCloneControl> ProxyDe(std::shared_ptr<rest::RestClient> cliente) {
  return ProxyDono<contracts::InCloneControl, contracts::CloneControlProxy>(std::move(cliente));
}

bool Responde(const NodeControlConnection::Options& o) {
  rest::RestClientOptions c;
  c.host = o.host;
  c.port = static_cast<uint16_t>(o.porta);
  c.connect_timeout = o.tempo_limite_sonda;
  c.send_timeout = o.tempo_limite_sonda;
  c.receive_timeout = o.tempo_limite_sonda;
  try {
    return rest::RestClient(c).ServerTimeStampSynchronize();
  } catch (const rest::ClientError&) {
    return false;
  }
}

}  // namespace

NodeControlConnection::NodeControlConnection(Options opcoes, platform::os::Clock& clock, std::stop_token parar)
    : opcoes_(std::move(opcoes)) {
  product::TnTempo tempo(clock);
  std::chrono::milliseconds dormido{0};
  while (opcoes_.sondar && !Responde(opcoes_)) {
    // Tested before sleeping: with 200 ms and 15,000 ms, 75 sleeps reach exactly 15,000, and the
    // next failure would make 15,200, so it throws.
    if (dormido + opcoes_.intervalo > opcoes_.limite_esperas) {
      if (opcoes_.estatisticas != nullptr) {
        try {
          opcoes_.estatisticas->RegistrarErro("GetClient.Criar", "", "", opcoes_.erro, 0);
        } catch (const std::exception& e) {
          log::Format(log::kError, "TnServerApp", "Falha ao gravar o log de erros: {}", e.what());
        }
      }
      throw std::runtime_error(opcoes_.erro);
    }
    // This limit also counts the time spent inside the probes. A sleep cut short by `parar` ends
    // with the same error.
    if (tempo.Decorrido() > opcoes_.limite_total || !clock.SleepFor(opcoes_.intervalo, parar)) {
      throw std::runtime_error(opcoes_.erro);
    }
    dormido += opcoes_.intervalo;
  }
  platform::MutexLock lock(mu_);
  cliente_ = NovoCliente();
}

std::shared_ptr<rest::RestClient> NodeControlConnection::NovoCliente() const {
  rest::RestClientOptions c;
  c.host = opcoes_.host;
  c.port = static_cast<uint16_t>(opcoes_.porta);
  c.send_timeout = opcoes_.tempo_limite_chamadas;
  c.receive_timeout = opcoes_.tempo_limite_chamadas;
  return std::make_shared<rest::RestClient>(c);
}

std::shared_ptr<contracts::InCloneControl> NodeControlConnection::Proxy() {
  platform::MutexLock lock(mu_);
  return ProxyDe(cliente_);
}

std::shared_ptr<contracts::IPirelExeServicos> NodeControlConnection::ProxyPirelExe() {
  platform::MutexLock lock(mu_);
  return ProxyDono<contracts::IPirelExeServicos, contracts::PirelExeServicosProxy>(cliente_);
}

std::shared_ptr<contracts::InCloneControl> NodeControlConnection::ProxyVivo() {
  std::shared_ptr<contracts::InCloneControl> proxy = Proxy();
  try {
    proxy->Alive();
    return proxy;
  } catch (const std::exception& e) {
    log::Format(log::kWarning, "TnServerApp",
                "GetRestRemoto: Alive falhou no Controlador {}:{}; reconectando FRest. Erro: {}", opcoes_.host,
                opcoes_.porta, e.what());
  }
  // Alive ran without mu_, so a slow node does not hold up other callers. If two callers fail
  // together, each installs a client and the last one stays.
  std::shared_ptr<rest::RestClient> novo = NovoCliente();
  platform::MutexLock lock(mu_);
  cliente_ = novo;
  return ProxyDe(std::move(novo));
}

std::string HostBase64OuTexto(std::string_view texto) {
  std::string host = platform::cipher::Base64DecodeOrEmpty(texto);
  return host.empty() ? std::string(texto) : host;
}

}  // namespace broker::pools
