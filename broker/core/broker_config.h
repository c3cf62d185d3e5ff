// The broker's configuration `TPirelConfig`: worker-pool limits, recycle
// thresholds, trace-export settings, the second-level cache's kind and address,
// the administrator check and the cluster-host lookup.
//
// Sources, loaded once on first use:
//   - the program's INI file (program path + ".ini"), section [config]: a key that
//     is present wins, and the switch of the same name is the default of the read;
//   - without that file, the switches alone, then the built-in defaults;
//   - "Globais.ini" in the program folder, section [ConexaoRedis], read only when
//     the program's INI exists; with cache kind 3 the cache address then comes
//     from the cloud data API (TnTulmex), falling back to the file store.
// data/VemoExe.ini.sample and data/Globais.ini.sample list every key.
//
// Settings of the deployment: the initial administrator password and the
// cluster-host lookup are read from the program's INI only, never from switches
// (config_common.h lists them); the cloud data API is Orvane.ini [Tulmex]
// UrlBase (platform/packages/tulmex.h), without which cache kind 3 falls back to
// the file store.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "broker/core/config_common.h"
#include "platform/os/mutex.h"
#include "platform/os/switches.h"

namespace platform::os {
class MainThreadQueue;
}
namespace platform::packages {
class HttpClient;
class TnTulmex;
}  // namespace platform::packages

namespace broker::core {

enum class TTipoPermissaoAcesso : uint8_t { tpaAmbos = 0, tpaSomenteCloud = 1, tpaSomenteApi = 2 };

enum class TTipoCacheRedis : uint8_t {
  tcNenhum = 0,          // no second-level cache
  tcArquivo = 1,         // file store
  tcServidor = 2,        // Redis
  tcServidorTulmex = 3,  // Redis whose address comes from the cloud data API
};
// 1, 2 and 3 as above; any other value is tcNenhum.
TTipoCacheRedis TipoCacheRedisDe(int64_t valor);

inline constexpr std::string_view kSecaoConexaoRedis = "ConexaoRedis";
inline constexpr std::string_view kArquivoGlobais = "Globais.ini";
// The cloud data API's cache configuration.
inline constexpr std::string_view kCaminhoConfiguracaoTulmex = "configuracaotulmexcloud";
inline constexpr std::string_view kMensagemTulmexFora = "Servidor Tulmex fora, mudando cache para arquivo.";

// A load that cannot complete (unreadable file, a CacheTimeout that is not an
// integer) or a setting without a default that is not set.
using PirelConfigError = ConfigError;

// What the configuration reads from outside the process's code.
struct TPirelConfigFontes {
  platform::os::Switches switches;
  std::string arquivo_ini;     // the program's INI file
  std::string pasta_programa;  // with a trailing '/': Globais.ini and dir32's default
  // The administrators' users file; empty asks the packages' setting
  // (nConfig ArquivoUsuarios) at each check.
  std::string arquivo_usuarios;
  // The cloud data client; empty: TnTulmex on the packages' settings.
  std::function<std::unique_ptr<platform::packages::TnTulmex>()> criar_tulmex;
  // The HTTP client of the cluster-host lookup; empty: the packages' client.
  std::function<std::unique_ptr<platform::packages::HttpClient>()> criar_http;
  // Where SetMemoriaIdealTrabalho runs its work; null: on the calling thread.
  platform::os::MainThreadQueue* fila_principal = nullptr;
};

// The running process's sources: its switches, program INI and folder.
TPirelConfigFontes FontesDoProcesso(platform::os::MainThreadQueue* fila_principal = nullptr);

// Thread rule: safe for concurrent use. The first call of any getter loads the
// configuration (once; a failed load raises and the next call tries again);
// afterwards the values never change, except the memory ideal through
// SetMemoriaIdealTrabalho.
class TPirelConfig {
 public:
  explicit TPirelConfig(TPirelConfigFontes fontes);
  ~TPirelConfig();
  TPirelConfig(const TPirelConfig&) = delete;
  TPirelConfig& operator=(const TPirelConfig&) = delete;

  // Loads everything unless loaded. Throws PirelConfigError or std::system_error.
  void Inicializar();
  // Whether the program's INI existed at load (the precedence branch taken).
  bool IniProgramaExiste();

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
  int Getlimiteworkcpu();
  int GetMemoriaIdealTrabalho();
  // Sets the memory ideal and writes it as `memoriaidealtrabalho` into [config]
  // of the program's INI (created when missing), on the main thread: the caller
  // waits for it. Raises what the write raises, or MainThreadClosed.
  void SetMemoriaIdealTrabalho(int valor);
  // The folder given Base64-encoded as switch dir32, else the program folder.
  std::string GetDir32();
  int GetMonitorarLeaksKB();
  // A negative value gives 10.
  int GetTimeoutProgressoTravadoMin();
  int GetDrainTimeoutSeconds();
  int GetMemoriaEmergenciaPct();
  // `baselinemultiplicadorx10` / 10.
  double GetBaselineMultiplicador();
  int GetLimiteWorkExeRequests();
  int GetLimiteWorkExeHoras();
  bool GetUsarRecycleLegado();
  // Trimmed of blanks and control characters.
  std::string GetEndpointColetaRecycle();
  bool GetTelemetryOTelEnabled();
  // Trimmed, without trailing '/'.
  std::string GetTelemetryOTLPEndpoint();
  // Outside 0..100 gives 10.
  int GetTelemetrySamplingRate();
  // Trimmed; blank gives "/metrics".
  std::string GetMetricsEndpointPath();

  TTipoCacheRedis GetRedisTipoCache();
  std::string GetRedisServer();
  int GetRedisPorta();
  std::string GetRedisSenha();
  std::string GetRedisUsuario();
  // Seconds.
  int GetCacheTimeout();

  // Whether `usuario` is an administrator whose password is `senha`: the users
  // file's [usuarios] entry must equal Cripto(senha), compared in constant time.
  // A missing users file is first created with the entry `admin` = Cripto(the
  // initial password setting), mode 0600; without that setting nothing is
  // created and the answer is false. False for every mismatch; errors creating
  // the file raise.
  bool LogarComoADM(std::string_view usuario, std::string_view senha);

  // The host of the user's cluster: the configured host name, and when it is not
  // empty and the user name has a cluster part ("x@<cluster>"), the trimmed
  // answer of the cluster lookup (GET with basic authentication as
  // usuariobuscahost, "cloud" unless set). Raises
  // PirelConfigError when the lookup is not configured, and the HTTP client's
  // errors.
  std::string FindHost(std::string_view usuario);
  // The lookup URL: urlbuscahost + the cluster part upper-cased and
  // percent-encoded + ".cluster.cliente.txt". Raises PirelConfigError when the
  // URL setting is missing or the name has no cluster part.
  std::string MontarURL(std::string_view usuario);

  // The process-wide configuration, created at program start and freed at stop
  // (never by a static destructor). Criar raises std::logic_error when one
  // exists, Instancia when none does. Create and free while no other thread
  // uses it.
  static TPirelConfig& Criar(TPirelConfigFontes fontes);
  static TPirelConfig& Instancia();
  static void Liberar();

 private:
  struct Valores;
  const Valores& Carregado();
  std::unique_ptr<Valores> Carregar() const;
  void BuscarConfiguracaoTulmex(Valores& v) const;

  TPirelConfigFontes fontes_;
  platform::Mutex carga_mu_;
  std::unique_ptr<Valores> dono_ GUARDED_BY(carga_mu_);
  std::atomic<const Valores*> valores_{nullptr};  // set once, after a complete load
  std::atomic<int> memoria_ideal_{0};
  platform::Mutex escrita_mu_;  // SetMemoriaIdealTrabalho without a main-thread queue
};

// TPirelConfig::Instancia().
inline TPirelConfig& PirelConfig() { return TPirelConfig::Instancia(); }

}  // namespace broker::core
