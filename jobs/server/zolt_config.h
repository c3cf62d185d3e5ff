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
#include <memory>
#include <string>
#include <string_view>

#include "broker/core/config_common.h"

namespace platform::os {
class MainThreadQueue;
}

namespace jobs::server {

using broker::core::TTipoPermissaoAcesso;
// A load that cannot complete or a setting without a default that is not set.
using ZoltConfigError = broker::core::ConfigError;

// The balancer's strategy, stored as its ordinal (one byte).
enum class TTipoBalanceamento : uint8_t { tpbLimiteCon = 0, tpbAleatorio = 1, tpbExecutores = 2, tpbCPU = 3 };

// What the configuration reads from outside the process's code.
struct ZoltConfigSources : broker::core::ConfigSources {};

// The running process's sources: its switches, program INI and folder.
ZoltConfigSources FontesZoltDoProcesso(platform::os::MainThreadQueue* fila_principal = nullptr);

// Thread rule: safe for concurrent use. The first call of any getter loads the
// configuration (once; a failed load raises and the next call tries again);
// afterwards only the four setters change values. The shared keys' getters
// (Logar: the executors are started with the log switch), LogarComoADM,
// FindHost and MontarURL come from CommonConfig.
class TZoltConfig : public broker::core::CommonConfig {
 public:
  explicit TZoltConfig(ZoltConfigSources fontes);
  ~TZoltConfig() override;

  TTipoBalanceamento GetBalancemento();
  int GetLimiteCPUWorker();
  int GetLimiteMemoriaWorker();
  int GetLimiteExeWorker();

  // Each sets its value and writes it into [config] of the program's INI
  // (created when missing) as "balanceamento", "limiteworkcpu",
  // "limiteworkmemoria" or "limiteworkexe", on the main thread: the caller waits
  // for it. Raise what the write raises, or MainThreadClosed.
  void SetBalanceamento(TTipoBalanceamento valor);
  void SetLimiteCPUWorker(int valor);
  void SetLimiteMemoriaWorker(int valor);
  void SetLimiteExeWorker(int valor);

  // The process-wide configuration (broker::core::InstanciaProcesso): created at
  // program start and freed at stop.
  static TZoltConfig& Criar(ZoltConfigSources fontes);
  static TZoltConfig& Instancia();
  static void Liberar();

 private:
  struct Valores;
  const broker::core::ValoresComunsConfig& Comuns() override;
  const Valores& Carregado();
  std::unique_ptr<Valores> Carregar() const;

  broker::core::CargaUnica<Valores> carga_;
  // What the setters change; filled from the load.
  std::atomic<int> balanceamento_{0};
  std::atomic<int> limite_cpu_worker_{0};
  std::atomic<int> limite_memoria_worker_{0};
  std::atomic<int> limite_exe_worker_{0};
};

// TZoltConfig::Instancia().
inline TZoltConfig& ZoltConfig() { return TZoltConfig::Instancia(); }

}  // namespace jobs::server
