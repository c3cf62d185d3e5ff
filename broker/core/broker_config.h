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
// UrlBase (platform/http/tulmex.h), without which cache kind 3 falls back to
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
namespace platform::http {
class HttpClient;
class TnTulmex;
}  // namespace platform::http

namespace broker::core {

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

// What the configuration reads from outside the process's code: the common
// sources (pasta_programa also locates Globais.ini) and the cloud data client.
struct PirelConfigSources : ConfigSources {
  // The cloud data client; empty: TnTulmex on the packages' settings.
  std::function<std::unique_ptr<platform::http::TnTulmex>()> criar_tulmex;
};

// The running process's sources: its switches, program INI and folder.
PirelConfigSources FontesDoProcesso(platform::os::MainThreadQueue* fila_principal = nullptr);

// Thread rule: safe for concurrent use. The first call of any getter loads the
// configuration (once; a failed load raises and the next call tries again);
// afterwards the values never change, except the memory ideal through
// SetMemoriaIdealTrabalho. The shared keys' getters, LogarComoADM, FindHost and
// MontarURL come from CommonConfig.
class TPirelConfig : public CommonConfig {
 public:
  explicit TPirelConfig(PirelConfigSources fontes);
  ~TPirelConfig() override;

  int Getlimiteworkcpu();
  int GetMemoriaIdealTrabalho();
  // Sets the memory ideal and writes it as `memoriaidealtrabalho` into [config]
  // of the program's INI (created when missing), on the main thread: the caller
  // waits for it. Raises what the write raises, or MainThreadClosed.
  void SetMemoriaIdealTrabalho(int valor);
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

  // The process-wide configuration (InstanciaProcesso): created at program
  // start and freed at stop.
  static TPirelConfig& Criar(PirelConfigSources fontes);
  static TPirelConfig& Instancia();
  static void Liberar();

 private:
  struct Valores;
  const ValoresComunsConfig& Comuns() override;
  const Valores& Carregado();
  std::unique_ptr<Valores> Carregar() const;
  void BuscarConfiguracaoTulmex(Valores& v) const;

  std::function<std::unique_ptr<platform::http::TnTulmex>()> criar_tulmex_;
  CargaUnica<Valores> carga_;
  std::atomic<int> memoria_ideal_{0};
};

// TPirelConfig::Instancia().
inline TPirelConfig& PirelConfig() { return TPirelConfig::Instancia(); }

}  // namespace broker::core
