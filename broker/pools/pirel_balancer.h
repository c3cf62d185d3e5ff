// The balancer (`TPirelBalancer`): for a request that found no idle connection,
// the first slave of the type, in alias order, that passes every eligibility
// check gets a new clone connection; its start is then run and a failed start
// classified, so that the pool raises a failure of its own for a job database
// the node does not serve or a node without free ports.
//
// The state of one choice lives in a BalancerChoice the request owns, from
// GetWorker to CheckFalha: choices of concurrent requests never share it.
//
//   BalancerChoice escolha = TPirelBalancer::GetWorker(slaves.Escravos(tipo), "", chave, tipo, sessao);
//   if (!escolha.client || !TPirelBalancer::CheckResult(escolha, derrubar)) TPirelBalancer::CheckFalha(escolha, stats);
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "broker/pools/pirel_server.h"

namespace broker::core {
class Statistics;
}

namespace broker::pools {

// The state of one choice (the Part's fields).
struct BalancerChoice {
  ServerAppPtr client;       // the new connection; cleared by a failed start
  PirelServerPtr escravo;    // the chosen slave
  TnTipoApp tipo = TnTipoApp::taWorkerCloud;
  platform::json::Value sessao;
  bool base_nao_encontrada = false;  // FTeveBaseNaoEncontrada
  bool limite_porta = false;         // FTeveErroLimitePorta
  std::string last_error;            // FLastError
};

// The pool's drop callback (TonDerrubarClient).
using DerrubarCallback = std::function<void(const ServerAppPtr&, bool finalizar_processo, bool foi_forcado)>;

// Thread rule: stateless; safe for concurrent use.
class TPirelBalancer {
 public:
  // Walks `escravos` in order and makes the connection on the first eligible
  // one: host asked for (upper-cased comparison), keywords naming the thread's
  // request (blank keywords serve all), a list for the key, fewer connections
  // than a non-zero limit (else last_error " Total de clientes alocados: <n> de
  // <limit>"), then a free port. The check and the add hold the slave's lock.
  static BalancerChoice GetWorker(const std::vector<PirelServerPtr>& escravos,
                                  const std::string& servidor, const std::string& chave, TnTipoApp tipo,
                                  const platform::json::Value& sessao);
  // Launches the clone. False after a failed start, with the reference cleared:
  // after the two classified failures (no port on the node, a job database it
  // does not serve) no clone was started and the connection only leaves the
  // slave's list; any other failure drops it through `derrubar`.
  static bool CheckResult(BalancerChoice& escolha, const DerrubarCallback& derrubar);
  // Raises the classified failure of the last start, if any:
  // `Base da dados "<db>" não está ativa no Jobs.` for a job node, else
  // LIMITE_CLIENTS (journaled as "GetClient").
  static void CheckFalha(const BalancerChoice& escolha, broker::core::Statistics* estatisticas);
};

}  // namespace broker::pools
