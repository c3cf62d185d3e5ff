// What the programs' configurations share (the broker's TPirelConfig and the job
// server's TZoltConfig): reading section [config] of the program's INI over the
// command-line switches, the deployment settings that only that INI supplies,
// the administrators' users file and the cluster-host lookup.
//
// Deployment settings, read from the program's INI [config] only, never from
// switches (command lines are visible to every local user):
//   senhaadmininicial  the first administrator's password; no default: without
//                      it a missing users file is not created and nobody signs
//                      in as administrator
//   usuariobuscahost   user of the cluster-host lookup; default "cloud"
//   senhabuscahost     password of the cluster-host lookup; no default
//   urlbuscahost       base URL (a folder) of the cluster-host lookup; no default
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/os/ini_file.h"
#include "platform/os/switches.h"

namespace platform::packages {
class HttpClient;
}

namespace broker::core {

inline constexpr std::string_view kSecaoConfig = "config";
inline constexpr std::string_view kChaveSenhaAdmInicial = "senhaadmininicial";
inline constexpr std::string_view kChaveUsuarioBuscaHost = "usuariobuscahost";
inline constexpr std::string_view kChaveSenhaBuscaHost = "senhabuscahost";
inline constexpr std::string_view kChaveUrlBuscaHost = "urlbuscahost";
// Users file section and the entry created with it.
inline constexpr std::string_view kSecaoUsuarios = "usuarios";
inline constexpr std::string_view kUsuarioAdmin = "admin";
// The lookup user when usuariobuscahost is not set.
inline constexpr std::string_view kUsuarioBuscaHost = "cloud";

// A load that cannot complete or a setting without a default that is not set.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Integer settings are 32-bit: a wider value is not an integer.
std::optional<int> Inteiro32(std::string_view texto);
// Without leading and trailing blanks and control characters.
std::string AparaControles(std::string_view texto);

// One [config] setting: its INI key, the switch that is the default of the INI
// read, its built-in default and the member of V it fills. Without a switch the
// setting comes from the program's INI alone (trimmed, for texts).
template <class V, class Membro, class Padrao = Membro>
struct Opcao {
  std::string_view chave;
  std::string_view sw;
  Padrao padrao;
  Membro V::*membro;
  // Another switch read in its place when the program's INI is missing.
  std::string_view sw_sem_ini = {};
};

// Reads [config] settings: the switch (when given) is the default of the INI
// read; without the program's INI (`ini` null) only the switch counts. Integers
// and flags are read as 32-bit integers (a flag is 0 or not); a value that is not
// one keeps the default of that step. A text key that is present wins even
// empty. One thread at a time.
class LeitorConfig {
 public:
  LeitorConfig(const platform::os::Switches& switches, const platform::os::IniFile* ini)
      : switches_(switches), ini_(ini) {}

  template <class V, class Membro, class Padrao>
  void Ler(const Opcao<V, Membro, Padrao>& o, V& valores) const {
    const std::string_view sw = !ini_ && !o.sw_sem_ini.empty() ? o.sw_sem_ini : o.sw;
    valores.*o.membro = Valor(o.chave, sw, o.padrao);
  }

 private:
  int Valor(std::string_view chave, std::string_view sw, int padrao) const;
  bool Valor(std::string_view chave, std::string_view sw, bool padrao) const;
  std::string Valor(std::string_view chave, std::string_view sw, std::string_view padrao) const;
  int IniInteiro(std::string_view chave, int padrao) const;

  const platform::os::Switches& switches_;
  const platform::os::IniFile* ini_;
};

// The folder given Base64-encoded as switch dir32 (read from the command line
// only); `pasta_programa` when it is missing, empty or not Base64 (logged under
// `instancia`).
std::string LerDir32(const platform::os::Switches& switches, const std::string& pasta_programa,
                     std::string_view instancia);

// The deployment settings (see the top of this file).
struct TConfigImplantacao {
  std::string arquivo_ini;  // where they are set: named by the errors
  std::string senha_adm_inicial;
  std::string usuario_busca_host;
  std::string senha_busca_host;
  std::string url_busca_host;
};

// Reads them from [config] of `ini`; null (no program INI) leaves them unset.
TConfigImplantacao LerConfigImplantacao(const platform::os::IniFile* ini, std::string arquivo_ini);

// Whether `usuario` is an administrator whose password is `senha`: the users
// file's [usuarios] entry (names without regard to case) must equal
// Cripto(senha), compared in constant time. `arquivo_usuarios` empty asks the
// packages' setting (nConfig ArquivoUsuarios). A missing users file is first
// created with the entry `admin` = Cripto(the initial password setting), mode
// 0600; without that setting nothing is created, the refusal is logged under
// `instancia` and the answer is false. False for every mismatch; errors creating
// the file raise. Safe for concurrent use.
bool VerificarAdministrador(const TConfigImplantacao& config, const std::string& arquivo_usuarios,
                            std::string_view usuario, std::string_view senha, std::string_view instancia);

// The cluster lookup URL: urlbuscahost + the cluster part of `usuario` (between
// the first and a second "@") upper-cased and percent-encoded +
// ".cluster.cliente.txt". Raises ConfigError when the URL setting is missing or
// the name has no cluster part.
std::string MontarURLCluster(const TConfigImplantacao& config, std::string_view usuario);

// The host of the user's cluster: `hostname` trimmed, and when that is not empty
// and the user name has a cluster part, the trimmed answer of the cluster lookup
// (GET with basic authentication through a client of `criar_http`). Raises
// ConfigError when the lookup is not configured, and the HTTP client's errors.
std::string BuscarHostCluster(const TConfigImplantacao& config, std::string_view hostname,
                              std::string_view usuario,
                              const std::function<std::unique_ptr<platform::packages::HttpClient>()>& criar_http);

}  // namespace broker::core
