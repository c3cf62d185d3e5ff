#include "jobs/server/job_service.h"

#include <string>
#include <string_view>
#include <utility>

#include "jobs/server/zolt_base.h"
#include "jobs/server/zolt_statistics.h"
#include "platform/rest/http_types.h"

namespace jobs::server {
namespace {

namespace rest = platform::rest;

constexpr std::string_view kSemExecutores = "Executores não estão disponíveis neste servidor.";

}  // namespace

DependenciasForwarding DependenciasDoServidor(TZoltDMBase& servidor, broker::core::TnEstatisticas& estatisticas,
                                              TnErrosRequest& erros, platform::os::Clock& clock) {
  DependenciasForwarding deps(estatisticas, erros, clock);
  deps.secure_client = [&servidor](rest::Context& ctx) -> TnServerAppPtr {
    const auto& hook = servidor.Hooks().onSecureClient;
    if (!hook) throw rest::HttpError(500, std::string(kSemExecutores));
    return hook(ctx);
  };
  deps.parar_client = [&servidor](const TnServerAppPtr& client) { servidor.PararClient(client); };
  deps.derrubar_client = [&servidor](const TnServerAppPtr& client) { servidor.DerrubarClient(client); };
  return deps;
}

void AdicionarServicosJobs(TZoltDMBase& jobs, std::shared_ptr<const DependenciasForwarding> deps) {
  for (std::string_view metodo : {"Executar", "ProcessoExecutar"}) {
    jobs.Rest().AddMethod(std::string(metodo), [deps, nome = "TZoltDMJobs." + std::string(metodo)](rest::Context& ctx) {
      RedirecionarRequest(ctx, nome, *deps);
    });
  }
}

void AdicionarServicosJobs(TZoltDMBase& jobs, ZoltEstatisticas& estatisticas, platform::os::Clock& clock) {
  AdicionarServicosJobs(jobs, std::make_shared<const DependenciasForwarding>(DependenciasDoServidor(
                                  jobs, estatisticas.Estatisticas(), ErrosRequest(), clock)));
}

}  // namespace jobs::server
