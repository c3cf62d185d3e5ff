// DESIGN
// Built in dependency order on the program's clock: the worker launcher, the
// file cache and the per-thread cache services, the broker cache over them,
// the session-token store (it drops cookies from that cache), the worker
// registry, the telemetry (its exporter starts with the first span) and the
// recycle policy that traces through it. Parar stops the two
// that run threads of their own: the telemetry exporter (what is queued is
// sent first) and the recycle event posts. The members go in the reverse
// order of their construction.
#include "broker/pools/broker_runtime.h"

#include <utility>

#include "broker/core/broker_config.h"
#include "broker/core/counters.h"
#include "broker/core/login_controller.h"
#include "broker/core/statistics.h"
#include "platform/os/ascii.h"
#include "platform/os/program_paths.h"

namespace broker::pools {

namespace core = broker::core;

core::TelemetrySettings TelemetriaDaConfiguracao(core::TPirelConfig& config, std::string_view programa) {
  core::TelemetrySettings s;
  s.otel_enabled = config.GetTelemetryOTelEnabled();
  s.otlp_endpoint = config.GetTelemetryOTLPEndpoint();
  s.sampling_rate = config.GetTelemetrySamplingRate();
  s.hostname = std::string(platform::ascii::Trim(config.GetHostName()));
  s.program_name = std::string(programa);
  return s;
}

BrokerRuntime::BrokerRuntime(platform::os::Clock& clock, core::TPirelConfig& config, core::Statistics& estatisticas,
                             Opcoes opcoes)
    : estatisticas_(estatisticas), spawner_(platform::os::NewProcessSpawner(clock)) {
  const std::string pasta = opcoes.pasta_programa.empty() ? platform::os::ProgramFolder() : opcoes.pasta_programa;
  arquivos_ = std::make_unique<core::FileBackedCache>(core::FileBackedCache::PastaPadrao(pasta), pasta, clock);
  servicos_cache_ = std::make_unique<core::CacheServiceFactory>(
      clock, [&config] { return core::ConfiguracaoCacheDe(config); });
  core::OpcoesPirelCache opcoes_cache;
  opcoes_cache.arquivos = arquivos_.get();
  opcoes_cache.servico_cache = [f = servicos_cache_.get()] { return f->PegarCacheService(); };
  // The store is made right after the cache: nothing asks for a token before.
  sessoes_ = std::make_unique<core::RecordSessions<core::TCookieDataModulo>>(
      clock, [this](const core::TCookieDataModulo& s) { return tokens_->GetSessionToken(s); },
      [this](std::string_view t, core::TCookieDataModulo& s) { return tokens_->DecodificarTokenNaSession(t, s); });
  opcoes_cache.sessions = sessoes_.get();
  opcoes_cache.check_admin_body =
      opcoes.check_admin_body
          ? std::move(opcoes.check_admin_body)
          : core::ChecagemAdmDoCorpo(clock, [&config](std::string_view u, std::string_view s) {
              return config.LogarComoADM(u, s);
            });
  cache_ = std::make_unique<core::TPirelCache>(clock, estatisticas, std::move(opcoes_cache));
  tokens_ = std::make_unique<core::TPirelSessionToken>(clock, *cache_, pasta);
  registro_ = std::make_unique<core::TPirelWorkerRegistry>(clock);

  const std::string programa = opcoes.nome_programa.empty() ? platform::os::ProgramName() : opcoes.nome_programa;
  telemetria_ = std::make_unique<core::TnTelemetria>(
      TelemetriaDaConfiguracao(config, programa), clock,
      opcoes.poster_otlp ? std::move(opcoes.poster_otlp) : core::NovoPosterHttp());

  RecyclePolicy::Deps deps;
  deps.estatisticas = &estatisticas;
  deps.contadores = &core::Contadores();
  deps.telemetria = telemetria_.get();
  if (opcoes.poster_eventos) deps.poster = std::move(opcoes.poster_eventos);
  if (opcoes.memoria) deps.memoria = std::move(opcoes.memoria);
  recycle_ = std::make_unique<RecyclePolicy>(clock, RecycleSettingsDe(config), std::move(deps));
  recycler_ = std::make_unique<PolicyRecycler>(*recycle_);
}

BrokerRuntime::~BrokerRuntime() { Parar(); }

void BrokerRuntime::Parar() {
  if (parado_) return;
  parado_ = true;
  recycle_->AguardarPostagens();
  telemetria_->Encerrar();
}

ServerAppDeps BrokerRuntime::DepsConexoes() {
  ServerAppDeps d;
  d.spawner = spawner_.get();
  d.settings = &settings_;
  d.registro = registro_.get();
  d.estatisticas = &estatisticas_;
  d.ganchos = &ganchos_;
  return d;
}

ConsultaUsoCliente BrokerRuntime::UsoCliente() {
  return [cache = cache_.get()](const std::string& nome) { return cache->GetClientInfo(nome); };
}

}  // namespace broker::pools
