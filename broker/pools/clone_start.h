// The node side of a remote start, shared by the broker's worker connection
// and the job server's executor connection: `InCloneControl.CloneStart` on the
// node and its answer read into a port, or into one of the two classified
// failures the balancers count (a node without a free port, a database the
// node does not serve).
//
//   CloneIniciado c = IniciarClone(*no->CloneControl(), nome, sessao, conexao);
//   app->Porta = c.porta;
#pragma once

#include <string>

#include "contracts/clone_control.h"
#include "platform/rest/json.h"

namespace broker::pools {

// What the node answered for a started clone.
struct CloneIniciado {
  int porta = 0;
  int pid = 0;  // 0 when the node does not say
};

// Calls CloneStart with `nome`, `sessao` and `conexao` and reads the answer's
// members without regard to case: a "Porta" present and 0 throws
// product::EnLimitePortaEscravo; "Erro" true throws
// product::EZoltBaseNaoEncontrada with "Mensagem"; otherwise the port and
// "PID". A node call that fails throws what the proxy throws.
CloneIniciado IniciarClone(contracts::InCloneControl& controle, const std::string& nome,
                           const platform::json::Value& sessao, const platform::json::Value& conexao);

}  // namespace broker::pools
