// What the programs' configurations share (the broker's TPirelConfig and the job
// server's TZoltConfig): reading section [config] of the program's INI over the
// command-line switches, the keys both read (CommonConfig), loading once and the
// process-wide instance, the write-back on the main thread, the deployment
// settings that only that INI supplies, the administrators' users file and the
// cluster-host lookup.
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

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "platform/os/ini_file.h"
#include "platform/os/mutex.h"
#include "platform/os/switches.h"

namespace platform::os {
class MainThreadQueue;
}
namespace platform::http {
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
struct DeploymentConfig {
  std::string arquivo_ini;  // where they are set: named by the errors
  std::string senha_adm_inicial;
  std::string usuario_busca_host;
  std::string senha_busca_host;
  std::string url_busca_host;
};

// Reads them from [config] of `ini`; null (no program INI) leaves them unset.
DeploymentConfig LerConfigImplantacao(const platform::os::IniFile* ini, std::string arquivo_ini);

// Whether `usuario` is an administrator whose password is `senha`: the users
// file's [usuarios] entry (names without regard to case) must equal
// Cripto(senha), compared in constant time. `arquivo_usuarios` empty asks the
// packages' setting (nConfig ArquivoUsuarios). A missing users file is first
// created with the entry `admin` = Cripto(the initial password setting), mode
// 0600; without that setting nothing is created, the refusal is logged under
// `instancia` and the answer is false. False for every mismatch; errors creating
// the file raise. Safe for concurrent use.
bool VerificarAdministrador(const DeploymentConfig& config, const std::string& arquivo_usuarios,
                            std::string_view usuario, std::string_view senha, std::string_view instancia);

// The cluster lookup URL: urlbuscahost + the cluster part of `usuario` (between
// the first and a second "@") upper-cased and percent-encoded +
// ".cluster.cliente.txt". Raises ConfigError when the URL setting is missing or
// the name has no cluster part.
std::string MontarURLCluster(const DeploymentConfig& config, std::string_view usuario);

// The host of the user's cluster: `hostname` trimmed, and when that is not empty
// and the user name has a cluster part, the trimmed answer of the cluster lookup
// (GET with basic authentication through a client of `criar_http`). Raises
// ConfigError when the lookup is not configured, and the HTTP client's errors.
std::string BuscarHostCluster(const DeploymentConfig& config, std::string_view hostname,
                              std::string_view usuario,
                              const std::function<std::unique_ptr<platform::http::HttpClient>()>& criar_http);

enum class TTipoPermissaoAcesso : uint8_t { tpaAmbos = 0, tpaSomenteCloud = 1, tpaSomenteApi = 2 };

// What a program's configuration reads from outside the process's code.
struct ConfigSources {
  platform::os::Switches switches;
  std::string arquivo_ini;     // the program's INI file
  std::string pasta_programa;  // dir32's default; a trailing '/' is added
  // The administrators' users file; empty asks the packages' setting
  // (nConfig ArquivoUsuarios) at each check.
  std::string arquivo_usuarios;
  // The HTTP client of the cluster-host lookup; empty: the packages' client.
  std::function<std::unique_ptr<platform::http::HttpClient>()> criar_http;
  // Where the write-backs run their work; null: on the calling thread.
  platform::os::MainThreadQueue* fila_principal = nullptr;
};

// The running process's sources: its switches, program INI and folder.
ConfigSources FontesConfigDoProcesso(platform::os::MainThreadQueue* fila_principal);

// The values of the keys both programs read from [config], with the same
// switches and defaults (the memory limit's default comes from switch
// limiteprocessador with the program's INI and from LimiteMemoria without it),
// and the deployment settings. Each program's values derive from it.
struct ValoresComunsConfig {
  bool ini_existe = false;  // the precedence branch taken
  bool log{};
  int porta{};
  int phttps{};
  int limite_clients{};
  int minutos_ocioso{};
  std::string hostname;
  int minimoexe{};
  int limite_memoria{};
  int tempo_busca_exe_ms{};
  int loop_busca_exe{};
  int permissao_acesso{};  // kept as its low byte, see GetPermissaoAcesso
  std::string dir32;
  DeploymentConfig implantacao;
};

// Values loaded once: the first Obter runs the load under a lock and publishes
// the result through one atomic pointer only after it completes, so a failed
// load (it raises) leaves nothing behind and the next call tries again.
// Afterwards Obter reads without a lock. Safe for concurrent use.
template <class V>
class CargaUnica {
 public:
  // `carregar` returns std::unique_ptr<V>; it runs under the lock, so whatever
  // it fills besides the values is in place before anyone sees them.
  template <class F>
  const V& Obter(F&& carregar) {
    if (const V* v = valores_.load(std::memory_order_acquire)) return *v;
    platform::MutexLock lock(mu_);
    if (!dono_) {
      dono_ = std::forward<F>(carregar)();
      valores_.store(dono_.get(), std::memory_order_release);
    }
    return *dono_;
  }

 private:
  platform::Mutex mu_;
  std::unique_ptr<V> dono_ GUARDED_BY(mu_);
  std::atomic<const V*> valores_{nullptr};  // set once, after a complete load
};

// A process-wide configuration, created at program start and freed at stop
// (never by a static destructor: this holder has none). Criar raises
// std::logic_error when one exists, Obter when none does. Create and free while
// no other thread uses it.
template <class T>
class InstanciaProcesso {
 public:
  explicit constexpr InstanciaProcesso(std::string_view nome) : nome_(nome) {}

  template <class... A>
  T& Criar(A&&... args) {
    auto nova = std::make_unique<T>(std::forward<A>(args)...);
    T* esperado = nullptr;
    if (!atual_.compare_exchange_strong(esperado, nova.get())) {
      throw std::logic_error(std::string(nome_) + ": the process-wide configuration already exists");
    }
    return *nova.release();
  }
  T& Obter() const {
    T* c = atual_.load(std::memory_order_acquire);
    if (!c) throw std::logic_error(std::string(nome_) + ": the process-wide configuration was not created");
    return *c;
  }
  void Liberar() { delete atual_.exchange(nullptr); }

 private:
  std::string_view nome_;
  std::atomic<T*> atual_{nullptr};
};

// What the broker's and the job server's configurations have in common: the
// getters of the shared keys, the administrator check and the cluster-host
// lookup. Each program loads its own values (Comuns) and adds its own keys.
// Thread rule: safe for concurrent use. The first call of any getter loads the
// configuration (once; a failed load raises and the next call tries again).
class CommonConfig {
 public:
  CommonConfig(const CommonConfig&) = delete;
  CommonConfig& operator=(const CommonConfig&) = delete;

  // Loads everything unless loaded. Raises what the load raises (ConfigError,
  // std::system_error when the program's INI cannot be read).
  void Inicializar();
  // Whether the program's INI existed at load (the precedence branch taken).
  bool IniProgramaExiste();

  // Started processes get the log switch.
  bool Logar();
  int GetPorta();
  int GetPHttps();
  int GetLimiteClients();
  int GetMinutosOcioso();
  // Trimmed of blanks and control characters.
  std::string GetHostName();
  int GetMinimoexe();
  int GetLimiteMemoria();
  int GetTempoBuscaExeMs();
  int GetLoopBuscaExe();
  TTipoPermissaoAcesso GetPermissaoAcesso();
  // The folder given Base64-encoded as switch dir32, else the program folder.
  std::string GetDir32();

  // Whether `usuario` is an administrator whose password is `senha`
  // (VerificarAdministrador): the users file's [usuarios] entry must equal
  // Cripto(senha), compared in constant time. A missing users file is first
  // created with the entry `admin` = Cripto(the initial password setting), mode
  // 0600; without that setting nothing is created and the answer is false. False
  // for every mismatch; errors creating the file raise.
  bool LogarComoADM(std::string_view usuario, std::string_view senha);
  // The host of the user's cluster: the configured host name, and when it is not
  // empty and the user name has a cluster part ("x@<cluster>"), the trimmed
  // answer of the cluster lookup (GET with basic authentication as
  // usuariobuscahost, "cloud" unless set). Raises ConfigError when the lookup is
  // not configured, and the HTTP client's errors.
  std::string FindHost(std::string_view usuario);
  // The lookup URL: urlbuscahost + the cluster part upper-cased and
  // percent-encoded + ".cluster.cliente.txt". Raises ConfigError when the URL
  // setting is missing or the name has no cluster part.
  std::string MontarURL(std::string_view usuario);

 protected:
  // `instancia` names the program's configuration in its logs.
  CommonConfig(ConfigSources fontes, std::string_view instancia);
  virtual ~CommonConfig();

  // The loaded values, loading them on first use.
  virtual const ValoresComunsConfig& Comuns() = 0;

  // Part of a load: opens the program's INI when it exists (raises when it
  // cannot be read) and fills the shared keys and the deployment settings of
  // `v`. Answers the INI for the program's own keys (nullopt: the switch-only
  // branch). dir32 is left to the end of each program's load.
  std::optional<platform::os::IniFile> LerComuns(ValoresComunsConfig& v) const;

  // Stores `valor` in `alvo` and writes it as `chave` into [config] of the
  // program's INI (created when missing), on the main thread when the sources
  // name its queue (the caller waits), else under a lock. Loads first, so a
  // later first load cannot overwrite the new value. Raises what the write
  // raises, or MainThreadClosed.
  void Gravar(std::atomic<int>& alvo, std::string_view chave, int valor);

  const ConfigSources& fontes() const { return fontes_; }
  std::string_view instancia() const { return instancia_; }

 private:
  ConfigSources fontes_;
  std::string_view instancia_;
  platform::Mutex escrita_mu_;  // Gravar without a main-thread queue
};

}  // namespace broker::core
