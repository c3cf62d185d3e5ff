// DESIGN
// Threads: any thread may ask; the first getter loads once (CargaUnica) and the
// values are published only after a complete load, so a failed load (unreadable
// file, bad CacheTimeout) leaves nothing behind and the next getter tries again.
// Afterwards the values are read without a lock. The cloud fetch runs inside the
// load, so other first callers wait for it.
// Writes: only SetMemoriaIdealTrabalho, through CommonConfig::Gravar (on the
// main thread, or under a lock when the process has no main-thread queue); its
// INI write goes through the process-wide INI update lock.
// Shutdown: the process-wide instance is freed by TPirelConfig::Liberar.
#include "broker/core/broker_config.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/os/ini_file.h"
#include "platform/os/main_thread.h"
#include "platform/os/program_paths.h"
#include "platform/cipher/cipher.h"
#include "platform/http/http_client.h"
#include "platform/http/tulmex.h"
#include "platform/os/ascii.h"
#include "platform/rest/json.h"
#include "platform/rest/logging.h"

namespace broker::core {

namespace os = platform::os;
namespace http = platform::http;
namespace json = platform::json;
namespace log = platform::log;

// The loaded values. Their defaults live in the load's tables (one place for
// each key, switch and default); the load sets every member.
struct TPirelConfig::Valores : ValoresComunsConfig {
  int limite_work_cpu{};
  int memoria_ideal{};
  int monitorar_leaks_kb{};
  int timeout_progresso_travado_min{};
  int drain_timeout_seconds{};
  int memoria_emergencia_pct{};
  int baseline_multiplicador_x10{};
  int limite_work_exe_requests{};
  int limite_work_exe_horas{};
  bool usar_recycle_legado{};
  std::string endpoint_coleta_recycle;
  bool telemetry_otel_enabled{};
  std::string telemetry_otlp_endpoint;
  int telemetry_sampling_rate{};
  std::string metrics_endpoint_path;

  TTipoCacheRedis tipo_cache{};
  std::string redis_server;
  int redis_porta{};
  std::string redis_senha;
  std::string redis_usuario;
  int cache_timeout{};
};

namespace {

constexpr std::string_view kInstancia = "TPirelConfig";
constexpr int kPortaRedisPadrao = 6379;
constexpr int kCacheTimeoutSemIni = 604800;

constinit InstanciaProcesso<TPirelConfig> g_instancia{kInstancia};

}  // namespace

TTipoCacheRedis TipoCacheRedisDe(int64_t valor) {
  switch (valor) {
    case 1: return TTipoCacheRedis::tcArquivo;
    case 2: return TTipoCacheRedis::tcServidor;
    case 3: return TTipoCacheRedis::tcServidorTulmex;
    default: return TTipoCacheRedis::tcNenhum;
  }
}

PirelConfigSources FontesDoProcesso(os::MainThreadQueue* fila_principal) {
  PirelConfigSources f;
  static_cast<ConfigSources&>(f) = FontesConfigDoProcesso(fila_principal);
  return f;
}

TPirelConfig::TPirelConfig(PirelConfigSources fontes)
    : CommonConfig(std::move(static_cast<ConfigSources&>(fontes)), kInstancia),
      criar_tulmex_(std::move(fontes.criar_tulmex)) {
  if (!criar_tulmex_) criar_tulmex_ = [] { return std::make_unique<http::TnTulmex>(); };
}

TPirelConfig::~TPirelConfig() = default;

const ValoresComunsConfig& TPirelConfig::Comuns() { return Carregado(); }

const TPirelConfig::Valores& TPirelConfig::Carregado() {
  return carga_.Obter([this] {
    std::unique_ptr<Valores> v = Carregar();
    memoria_ideal_.store(v->memoria_ideal, std::memory_order_relaxed);
    return v;
  });
}

std::unique_ptr<TPirelConfig::Valores> TPirelConfig::Carregar() const {
  auto v = std::make_unique<Valores>();
  const os::Switches& sw = fontes().switches;
  std::optional<os::IniFile> ini = LerComuns(*v);
  LeitorConfig r(sw, ini ? &*ini : nullptr);

  // The keys of the broker alone; CommonConfig reads the shared ones.
  using O = Valores;
  static constexpr Opcao<O, bool> kFlags[] = {
      {"usarrecyclelegado", "usarrecyclelegado", false, &O::usar_recycle_legado},
      {"telemetryotelenabled", "telemetryotelenabled", false, &O::telemetry_otel_enabled},
  };
  static constexpr Opcao<O, int> kInteiros[] = {
      {"limiteworkcpu", "limiteworkcpu", 100, &O::limite_work_cpu},
      {"memoriaidealtrabalho", "", 50, &O::memoria_ideal},
      {"monitorarleakskb", "monitorarleakskb", 5120, &O::monitorar_leaks_kb},
      {"timeoutprogressotravadomin", "timeoutprogressotravadomin", 10, &O::timeout_progresso_travado_min},
      {"draintimeoutseconds", "draintimeoutseconds", 300, &O::drain_timeout_seconds},
      {"memoriaemergenciapct", "memoriaemergenciapct", 40, &O::memoria_emergencia_pct},
      {"baselinemultiplicadorx10", "baselinemultiplicadorx10", 25, &O::baseline_multiplicador_x10},
      {"limiteworkexerequests", "limiteworkexerequests", 100000, &O::limite_work_exe_requests},
      {"limiteworkexehoras", "limiteworkexehoras", 24, &O::limite_work_exe_horas},
      {"telemetrysamplingrate", "telemetrysamplingrate", 10, &O::telemetry_sampling_rate},
  };
  static constexpr Opcao<O, std::string, std::string_view> kTextos[] = {
      {"endpointcoletarecycle", "endpointcoletarecycle", "", &O::endpoint_coleta_recycle},
      {"telemetryotlpendpoint", "telemetryotlpendpoint", "", &O::telemetry_otlp_endpoint},
      {"metricsendpointpath", "metricsendpointpath", "", &O::metrics_endpoint_path},
  };
  for (const auto& o : kFlags) r.Ler(o, *v);
  for (const auto& o : kInteiros) r.Ler(o, *v);
  for (const auto& o : kTextos) r.Ler(o, *v);

  // The cache settings: [ConexaoRedis] of Globais.ini beside the program's INI,
  // else the switches of the same names.
  static constexpr std::pair<std::string_view, std::string O::*> kTextosRedis[] = {
      {"ServidorRedis", &O::redis_server},
      {"SenhaRedis", &O::redis_senha},
      {"UsuarioRedis", &O::redis_usuario},
  };
  constexpr std::string_view kChavePortaRedis = "PortaConexaoRedis";
  if (ini) {
    // A missing Globais.ini reads as empty: the defaults of its table.
    os::IniFile globais = os::IniFile::Load(fontes().pasta_programa + std::string(kArquivoGlobais));
    const std::string_view s = kSecaoConexaoRedis;
    v->tipo_cache = TipoCacheRedisDe(globais.ReadInteger(s, "tipocache", 0));
    for (const auto& [chave, membro] : kTextosRedis) (*v).*membro = globais.ReadString(s, chave);
    v->redis_porta = Inteiro32(globais.ReadString(s, kChavePortaRedis)).value_or(kPortaRedisPadrao);
    // Read as text and converted strictly: a bad value fails the whole load.
    std::string minutos = globais.ReadString(s, "CacheTimeout", "10080");
    auto m = platform::ascii::ParseInt64(minutos);
    if (!m || *m > std::numeric_limits<int>::max() / 60 || *m < std::numeric_limits<int>::min() / 60) {
      throw PirelConfigError("\"" + minutos + "\" is not a valid integer value (CacheTimeout in [" +
                             std::string(s) + "] of " + fontes().pasta_programa + std::string(kArquivoGlobais) + ")");
    }
    v->cache_timeout = static_cast<int>(*m * 60);
    if (v->tipo_cache == TTipoCacheRedis::tcServidorTulmex) BuscarConfiguracaoTulmex(*v);
  } else {
    v->tipo_cache = TipoCacheRedisDe(sw.Int("tipocache", 0));
    for (const auto& [chave, membro] : kTextosRedis) (*v).*membro = sw.Value(chave);
    v->redis_porta = Inteiro32(sw.Value(kChavePortaRedis)).value_or(kPortaRedisPadrao);
    v->cache_timeout = kCacheTimeoutSemIni;
  }

  v->dir32 = LerDir32(sw, fontes().pasta_programa, kInstancia);
  return v;
}

void TPirelConfig::BuscarConfiguracaoTulmex(Valores& v) const {
  try {
    std::unique_ptr<http::TnTulmex> tulmex = criar_tulmex_();
    std::string resposta = tulmex->ExecutarGET(kCaminhoConfiguracaoTulmex, std::chrono::milliseconds(0), false);
    json::Value doc = http::TnTulmex::DecodificarJsonBase64(resposta);
    const json::Value& minutos = json::Get(doc, "CacheTimeout");
    if (minutos.is_null()) {
      v.cache_timeout = 604800;
    } else {
      double m = 0;
      if (minutos.is_number()) {
        m = minutos.to_number<double>();
      } else if (!minutos.is_string() || !platform::ascii::ParseDouble(minutos.get_string(), m)) {
        throw PirelConfigError("CacheTimeout is not a number");
      }
      double segundos = std::nearbyint(m * 60);
      if (!(segundos >= std::numeric_limits<int>::min() && segundos <= std::numeric_limits<int>::max())) {
        throw PirelConfigError("CacheTimeout is out of range");
      }
      v.cache_timeout = static_cast<int>(segundos);
    }
    v.redis_server = json::GetString(doc, "ConexaoRedisServidorRedis");
    int64_t porta = json::GetInt(doc, "ConexaoRedisPortaConexaoRedis", kPortaRedisPadrao);
    v.redis_porta = porta >= std::numeric_limits<int>::min() && porta <= std::numeric_limits<int>::max()
                        ? static_cast<int>(porta)
                        : kPortaRedisPadrao;
    v.redis_senha = json::GetString(doc, "ConexaoRedisSenhaRedis");
    v.redis_usuario = json::GetString(doc, "ConexaoRedisUsuarioRedis");
  } catch (const std::exception& e) {
    log::Write(log::kError, kInstancia, kMensagemTulmexFora);
    log::Format(log::kWarning, kInstancia, "{}: {}", kCaminhoConfiguracaoTulmex, e.what());
    v.tipo_cache = TTipoCacheRedis::tcArquivo;
    v.redis_server.clear();
    v.redis_senha.clear();
    v.redis_usuario.clear();
    v.redis_porta = kPortaRedisPadrao;
  }
}

int TPirelConfig::Getlimiteworkcpu() { return Carregado().limite_work_cpu; }

int TPirelConfig::GetMemoriaIdealTrabalho() {
  Carregado();
  return memoria_ideal_.load(std::memory_order_relaxed);
}

void TPirelConfig::SetMemoriaIdealTrabalho(int valor) { Gravar(memoria_ideal_, "memoriaidealtrabalho", valor); }

int TPirelConfig::GetMonitorarLeaksKB() { return Carregado().monitorar_leaks_kb; }
int TPirelConfig::GetTimeoutProgressoTravadoMin() {
  int v = Carregado().timeout_progresso_travado_min;
  return v < 0 ? 10 : v;
}
int TPirelConfig::GetDrainTimeoutSeconds() { return Carregado().drain_timeout_seconds; }
int TPirelConfig::GetMemoriaEmergenciaPct() { return Carregado().memoria_emergencia_pct; }
double TPirelConfig::GetBaselineMultiplicador() { return Carregado().baseline_multiplicador_x10 / 10.0; }
int TPirelConfig::GetLimiteWorkExeRequests() { return Carregado().limite_work_exe_requests; }
int TPirelConfig::GetLimiteWorkExeHoras() { return Carregado().limite_work_exe_horas; }
bool TPirelConfig::GetUsarRecycleLegado() { return Carregado().usar_recycle_legado; }
std::string TPirelConfig::GetEndpointColetaRecycle() { return AparaControles(Carregado().endpoint_coleta_recycle); }
bool TPirelConfig::GetTelemetryOTelEnabled() { return Carregado().telemetry_otel_enabled; }
std::string TPirelConfig::GetTelemetryOTLPEndpoint() {
  std::string e = AparaControles(Carregado().telemetry_otlp_endpoint);
  while (!e.empty() && e.back() == '/') e.pop_back();
  return e;
}
int TPirelConfig::GetTelemetrySamplingRate() {
  int v = Carregado().telemetry_sampling_rate;
  return v < 0 || v > 100 ? 10 : v;
}
std::string TPirelConfig::GetMetricsEndpointPath() {
  std::string p = AparaControles(Carregado().metrics_endpoint_path);
  return p.empty() ? "/metrics" : p;
}

TTipoCacheRedis TPirelConfig::GetRedisTipoCache() { return Carregado().tipo_cache; }
std::string TPirelConfig::GetRedisServer() { return Carregado().redis_server; }
int TPirelConfig::GetRedisPorta() { return Carregado().redis_porta; }
std::string TPirelConfig::GetRedisSenha() { return Carregado().redis_senha; }
std::string TPirelConfig::GetRedisUsuario() { return Carregado().redis_usuario; }
int TPirelConfig::GetCacheTimeout() { return Carregado().cache_timeout; }

TPirelConfig& TPirelConfig::Criar(PirelConfigSources fontes) { return g_instancia.Criar(std::move(fontes)); }
TPirelConfig& TPirelConfig::Instancia() { return g_instancia.Obter(); }
void TPirelConfig::Liberar() { g_instancia.Liberar(); }

}  // namespace broker::core
