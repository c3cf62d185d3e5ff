// The login helper `keymo`: a program outside this system that signs users in
// and out and answers one JSON object on its standard output.
//
//   ExecutorKeymo keymo(spawner, {.programa = pasta + "keymo"});
//   RespostaKeymo r = keymo.Executar(ArgsLogonKeymo(usuario, senha, conexao, nome, aceite));
//   if (!r.respondeu) ...  // no answer within the limit: the helper was killed
//
// Its command line is its contract: user, password and connection travel
// enciphered with the packages' string cipher (a deterministic cipher under
// the installation secret, so a local user who holds that secret can read
// them), the logout's session token in the clear. Neither the command line nor
// the answer is ever logged.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace platform::os {
class ProcessSpawner;
}

namespace broker::core {

// The helper's file name in the program folder.
inline constexpr std::string_view kNomeKeymo = "keymo";
inline constexpr std::chrono::milliseconds kLimiteKeymo{70'000};

// The logon arguments, in the helper's order: /usuc: /senc: /Con: (each the
// cipher text of the plain value), /nome:"<nome>", /auto, /AceiteTermo:<n>.
std::vector<std::string> ArgsLogonKeymo(std::string_view usuario, std::string_view senha_plana,
                                        std::string_view conexao, std::string_view nome, int aceite_termo);
// The logout arguments: /usuc: (enciphered user), /senc: (the session's
// password, already cipher text, passed as it is), /Con: (enciphered
// connection), /auto, /logout, /token:"<token>".
std::vector<std::string> ArgsLogoutKeymo(std::string_view usuario, std::string_view senha_cifrada,
                                         std::string_view conexao, std::string_view token);

// What the helper answered.
struct RespostaKeymo {
  // Its output from the first "{" to the end (all of it when it holds none).
  std::string texto;
  // False when it was still writing at the limit (it was killed; `texto` is
  // then empty) or could not be started.
  bool respondeu = false;
};

// Thread rule: safe for concurrent use (each call runs its own helper).
class ExecutorKeymo {
 public:
  struct Opcoes {
    std::string programa;  // the helper's path: program folder + kNomeKeymo
    std::chrono::milliseconds limite = kLimiteKeymo;
  };

  // `spawner` must outlive this object.
  ExecutorKeymo(platform::os::ProcessSpawner& spawner, Opcoes opcoes);

  // Starts the helper with `args` (no shell; stdin and stderr on /dev/null,
  // its process group ended with this process) and reads its standard output
  // until it closes or the limit passes. A helper still running at the limit
  // is killed through the handle of its start (its process group), never
  // looked up by name. Never throws.
  RespostaKeymo Executar(const std::vector<std::string>& args) const;

  const Opcoes& opcoes() const { return opcoes_; }

 private:
  platform::os::ProcessSpawner& spawner_;
  Opcoes opcoes_;
};

// `texto` from its first "{" to the end; all of it when it holds none.
std::string DesdePrimeiraChave(std::string_view texto);

}  // namespace broker::core
