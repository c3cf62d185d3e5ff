// DESIGN
// Threads: any thread may ask; the first getter loads once (CargaUnica) and the
// values are published only after a complete load, so a failed load leaves
// nothing behind and the next getter tries again. Afterwards the values are read
// without a lock. The four values the setters change live in atomics, filled by
// the load before it publishes.
// Writes: the setters go through CommonConfig::Gravar (on the main thread, or
// under a lock when the process has no main-thread queue); their INI write goes
// through the process-wide INI update lock.
// Shutdown: the process-wide instance is freed by TZoltConfig::Liberar.
#include "jobs/server/zolt_config.h"

#include <optional>
#include <utility>

#include "platform/os/ini_file.h"

namespace jobs::server {

namespace os = platform::os;
namespace core = broker::core;

// The loaded values. Their defaults live in Carregar's tables (one place for
// each key, switch and default).
struct TZoltConfig::Valores : core::ValoresComunsConfig {
  int balanceamento{};
  int limite_cpu_worker{};
  int limite_memoria_worker{};
  int limite_exe_worker{};
};

namespace {

constexpr std::string_view kInstancia = "TZoltConfig";
constexpr std::string_view kChaveBalanceamento = "balanceamento";
constexpr std::string_view kChaveLimiteCPUWorker = "limiteworkcpu";
constexpr std::string_view kChaveLimiteMemoriaWorker = "limiteworkmemoria";
constexpr std::string_view kChaveLimiteExeWorker = "limiteworkexe";

constinit core::InstanciaProcesso<TZoltConfig> g_instancia{kInstancia};

}  // namespace

ZoltConfigSources FontesZoltDoProcesso(os::MainThreadQueue* fila_principal) {
  return {core::FontesConfigDoProcesso(fila_principal)};
}

TZoltConfig::TZoltConfig(ZoltConfigSources fontes) : CommonConfig(std::move(fontes), kInstancia) {}

TZoltConfig::~TZoltConfig() = default;

const core::ValoresComunsConfig& TZoltConfig::Comuns() { return Carregado(); }

const TZoltConfig::Valores& TZoltConfig::Carregado() {
  return carga_.Obter([this] {
    std::unique_ptr<Valores> v = Carregar();
    balanceamento_.store(v->balanceamento, std::memory_order_relaxed);
    limite_cpu_worker_.store(v->limite_cpu_worker, std::memory_order_relaxed);
    limite_memoria_worker_.store(v->limite_memoria_worker, std::memory_order_relaxed);
    limite_exe_worker_.store(v->limite_exe_worker, std::memory_order_relaxed);
    return v;
  });
}

std::unique_ptr<TZoltConfig::Valores> TZoltConfig::Carregar() const {
  auto v = std::make_unique<Valores>();
  std::optional<os::IniFile> ini = LerComuns(*v);
  core::LeitorConfig r(fontes().switches, ini ? &*ini : nullptr);

  // The keys of the job server alone; CommonConfig reads the shared ones.
  using O = Valores;
  static constexpr core::Opcao<O, int> kInteiros[] = {
      {kChaveBalanceamento, "balanceamento", 0, &O::balanceamento},
      {kChaveLimiteCPUWorker, "limiteworkcpu", 90, &O::limite_cpu_worker},
      {kChaveLimiteMemoriaWorker, "limiteworkmemoria", 90, &O::limite_memoria_worker},
      {kChaveLimiteExeWorker, "limiteworkexe", 50, &O::limite_exe_worker},
  };
  for (const auto& o : kInteiros) r.Ler(o, *v);
  v->dir32 = core::LerDir32(fontes().switches, fontes().pasta_programa, kInstancia);
  return v;
}

TTipoBalanceamento TZoltConfig::GetBalancemento() {
  Carregado();
  return static_cast<TTipoBalanceamento>(static_cast<uint8_t>(balanceamento_.load(std::memory_order_relaxed)));
}
int TZoltConfig::GetLimiteCPUWorker() {
  Carregado();
  return limite_cpu_worker_.load(std::memory_order_relaxed);
}
int TZoltConfig::GetLimiteMemoriaWorker() {
  Carregado();
  return limite_memoria_worker_.load(std::memory_order_relaxed);
}
int TZoltConfig::GetLimiteExeWorker() {
  Carregado();
  return limite_exe_worker_.load(std::memory_order_relaxed);
}

void TZoltConfig::SetBalanceamento(TTipoBalanceamento valor) {
  Gravar(balanceamento_, kChaveBalanceamento, static_cast<int>(valor));
}
void TZoltConfig::SetLimiteCPUWorker(int valor) { Gravar(limite_cpu_worker_, kChaveLimiteCPUWorker, valor); }
void TZoltConfig::SetLimiteMemoriaWorker(int valor) {
  Gravar(limite_memoria_worker_, kChaveLimiteMemoriaWorker, valor);
}
void TZoltConfig::SetLimiteExeWorker(int valor) { Gravar(limite_exe_worker_, kChaveLimiteExeWorker, valor); }

TZoltConfig& TZoltConfig::Criar(ZoltConfigSources fontes) { return g_instancia.Criar(std::move(fontes)); }
TZoltConfig& TZoltConfig::Instancia() { return g_instancia.Obter(); }
void TZoltConfig::Liberar() { g_instancia.Liberar(); }

}  // namespace jobs::server
