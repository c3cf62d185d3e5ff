// DESIGN
// ------
// One helper run per call, on the calling thread: spawn (job form, so the
// helper dies with this process), read its standard output until the helper
// closes it or the limit passes, then kill what still runs at the limit
// through the handle we hold. Nothing is shared between calls and nothing is
// logged: the command line holds the enciphered password and, at logout, the
// session token; the answer holds the session.
#include "broker/core/keymo_runner.h"

#include <utility>

#include "platform/cipher/cipher.h"
#include "platform/os/process.h"

namespace broker::core {

namespace os = platform::os;
using platform::cipher::Cripto;

namespace {

std::string Parametro(std::string_view nome, std::string_view valor) {
  return "/" + std::string(nome) + ":" + std::string(valor);
}

std::string Citado(std::string_view nome, std::string_view valor) {
  return "/" + std::string(nome) + ":\"" + std::string(valor) + "\"";
}

}  // namespace

std::vector<std::string> ArgsLogonKeymo(std::string_view usuario, std::string_view senha_plana,
                                        std::string_view conexao, std::string_view nome, int aceite_termo) {
  return {Parametro("usuc", Cripto(usuario)),
          Parametro("senc", Cripto(senha_plana)),
          Parametro("Con", Cripto(conexao)),
          Citado("nome", nome),
          "/auto",
          Parametro("AceiteTermo", std::to_string(aceite_termo))};
}

std::vector<std::string> ArgsLogoutKeymo(std::string_view usuario, std::string_view senha_cifrada,
                                         std::string_view conexao, std::string_view token) {
  return {Parametro("usuc", Cripto(usuario)),
          Parametro("senc", senha_cifrada),
          Parametro("Con", Cripto(conexao)),
          "/auto",
          "/logout",
          Citado("token", token)};
}

std::string DesdePrimeiraChave(std::string_view texto) {
  const size_t chave = texto.find('{');
  return std::string(chave == std::string_view::npos ? texto : texto.substr(chave));
}

ExecutorKeymo::ExecutorKeymo(os::ProcessSpawner& spawner, Opcoes opcoes)
    : spawner_(spawner), opcoes_(std::move(opcoes)) {}

RespostaKeymo ExecutorKeymo::Executar(const std::vector<std::string>& args) const {
  os::SpawnOptions so;
  so.form = os::SpawnForm::kJob;
  so.program = opcoes_.programa;
  so.args = args;
  so.stdin_mode = os::StdinMode::kNull;
  so.stdout_target = os::OutputTarget::Pipe();
  // Only the answer on stdout counts; stderr text would break its JSON.
  so.stderr_target = os::OutputTarget::Null();
  os::ProcessPtr helper;
  try {
    helper = spawner_.Spawn(so);
  } catch (const os::SpawnError&) {
    return {};  // not started: the caller answers as for a silent helper
  }
  os::ProcessOutput saida = helper->ReadOutput(opcoes_.limite);
  if (!saida.eof) {
    // Still running at the limit: end it and whatever it started.
    helper->KillGroup();
    helper->Wait(std::chrono::milliseconds(0));
    return {};
  }
  return {DesdePrimeiraChave(saida.out), true};
}

}  // namespace broker::core
