#include "broker/pools/clone_start.h"

#include "product/startup.h"

namespace broker::pools {

namespace json = platform::json;

CloneIniciado IniciarClone(contracts::InCloneControl& controle, const std::string& nome, const json::Value& sessao,
                           const json::Value& conexao) {
  json::Value data;
  controle.CloneStart(nome, sessao, data, conexao);
  // An error answer carries no port: it is the node's error, not a port limit.
  const json::Value& porta = json::Get(data, "porta");
  if (!porta.is_null() && json::GetInt(data, "porta") == 0) throw product::EnLimitePortaEscravo();
  if (json::GetBool(data, "Erro")) throw product::EZoltBaseNaoEncontrada(json::GetString(data, "Mensagem"));
  CloneIniciado c;
  c.porta = static_cast<int>(json::GetInt(data, "Porta"));
  c.pid = static_cast<int>(json::GetInt(data, "PID"));
  return c;
}

}  // namespace broker::pools
