// The job server's own configuration `TZoltConfig`: the listening and pool
// values reported in the server information, the executors' log switch, the
// balancer's choice and worker limits, the administrator check and the
// cluster-host lookup.
//
// Sources, loaded once on first use:
//   - the program's INI file (program path + ".ini": Zolt.ini), section [config]:
//     a key that is present wins, and the switch of the same name is the default
//     of the read (for `limiteMemoria` the switch /limiteprocessador);
//   - without that file, the switches alone (for the memory limit /LimiteMemoria),
//     then the built-in defaults;
//   - dir32 from its switch only, Base64-encoded.
// The initial administrator password and the cluster-host lookup's settings are
// read from the program's INI only (broker/core/config_common.h).
// data/Zolt.ini.sample lists every key.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "broker/core/broker_config.h"
#include "broker/core/config_common.h"
#include "platform/os/mutex.h"
#include "platform/os/switches.h"

namespace platform::os {
class MainThreadQueue;
}
namespace platform::packages {
class HttpClient;
}

namespace jobs::server {

using broker::core::TTipoPermissaoAcesso;
// A load that cannot complete or a setting without a default that is not set.
using ZoltConfigError = broker::core::ConfigError;

// The balancer's strategy, stored as its ordinal (one byte).
enum class TTipoBalanceamento : uint8_t { tpbLimiteCon = 0, tpbAleatorio = 1, tpbExecutores = 2, tpbCPU = 3 };

// What the configuration reads from outside the process's code.
struct TZoltConfigFontes {
  platform::os::Switches switches;
  std::string arquivo_ini;     // the program's INI file
  std::string pasta_programa;  // dir32's default; a trailing '/' is added
  // The administrators' users file; empty asks the packages' setting
  // (nConfig ArquivoUsuarios) at each check.
  std::string arquivo_usuarios;
  // The HTTP client of the cluster-host lookup; empty: the packages' client.
  std::function<std::unique_ptr<platform::packages::HttpClient>()> criar_http;
  // Where the setters run their work; null: on the calling thread.
  platform::os::MainThreadQueue* fila_principal = nullptr;
};

// The running process's sources: its switches, program INI and folder.
TZoltConfigFontes FontesZoltDoProcesso(platform::os::MainThreadQueue* fila_principal = nullptr);

// Thread rule: safe for concurrent use. The first call of any getter loads the
// configuration (once; a failed load raises and the next call tries again);
// afterwards only the four setters change values.
class TZoltConfig {
 public:
  explicit TZoltConfig(TZoltConfigFontes fontes);
  ~TZoltConfig();
  TZoltConfig(const TZoltConfig&) = delete;
  TZoltConfig& operator=(const TZoltConfig&) = delete;

  // Loads everything unless loaded. Throws std::system_error when the program's
  // INI cannot be read.
  void Inicializar();
  // Whether the program's INI existed at load (the precedence branch taken).
  bool IniProgramaExiste();

  // The executors are started with the log switch.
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
  TTipoBalanceamento GetBalancemento();
  int GetLimiteCPUWorker();
  int GetLimiteMemoriaWorker();
  int GetLimiteExeWorker();
  // The folder given Base64-encoded as switch dir32, else the program folder.
  std::string GetDir32();

  // Each sets its value and writes it into [config] of the program's INI
  // (created when missing) as "balanceamento", "limiteworkcpu",
  // "limiteworkmemoria" or "limiteworkexe", on the main thread: the caller waits
  // for it. Raise what the write raises, or MainThreadClosed.
  void SetBalanceamento(TTipoBalanceamento valor);
  void SetLimiteCPUWorker(int valor);
  void SetLimiteMemoriaWorker(int valor);
  void SetLimiteExeWorker(int valor);

  // Whether `usuario` is an administrator whose password is `senha`
  // (broker::core::VerificarAdministrador): a missing users file is first
  // created with `admin` = Cripto(senhaadmininicial); without that setting the
  // answer is false. Errors creating the file raise.
  bool LogarComoADM(std::string_view usuario, std::string_view senha);
  // The host of the user's cluster (broker::core::BuscarHostCluster). Raises
  // ZoltConfigError when the lookup is not configured, and the HTTP client's
  // errors.
  std::string FindHost(std::string_view usuario);
  // The lookup URL: urlbuscahost + the cluster part upper-cased and
  // percent-encoded + ".cluster.cliente.txt". Raises ZoltConfigError when the
  // URL setting is missing or the name has no cluster part.
  std::string MontarURL(std::string_view usuario);

  // The process-wide configuration, created at program start and freed at stop
  // (never by a static destructor). Criar raises std::logic_error when one
  // exists, Instancia when none does. Create and free while no other thread
  // uses it.
  static TZoltConfig& Criar(TZoltConfigFontes fontes);
  static TZoltConfig& Instancia();
  static void Liberar();

 private:
  struct Valores;
  const Valores& Carregado();
  std::unique_ptr<Valores> Carregar() const;
  // Stores `valor` in `alvo` and writes it as `chave`, on the main thread.
  void Gravar(std::atomic<int>& alvo, std::string_view chave, int valor);

  TZoltConfigFontes fontes_;
  platform::Mutex carga_mu_;
  std::unique_ptr<Valores> dono_ GUARDED_BY(carga_mu_);
  std::atomic<const Valores*> valores_{nullptr};  // set once, after a complete load
  // What the setters change; filled from the load.
  std::atomic<int> balanceamento_{0};
  std::atomic<int> limite_cpu_worker_{0};
  std::atomic<int> limite_memoria_worker_{0};
  std::atomic<int> limite_exe_worker_{0};
  platform::Mutex escrita_mu_;  // the setters without a main-thread queue
};

// TZoltConfig::Instancia().
inline TZoltConfig& ZoltConfig() { return TZoltConfig::Instancia(); }

}  // namespace jobs::server
