// The job server's business servers over loopback, with executors whose REST
// clients reach one loopback executor serving the recording IServicoModulo
// and IServicoIntegracao fakes. The executors are handed out through the
// real API token check (stored token "T0k3n") and journaled by a
// FakeExecutorLookup. Tests only.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contracts/servico_integracao.h"
#include "contracts/servico_modulo.h"
#include "contracts/testing/fake_servico_integracao.h"
#include "contracts/testing/fake_servico_modulo.h"
#include "jobs/server/business_services.h"
#include "jobs/server/executor_connection.h"
#include "jobs/server/forwarding.h"
#include "jobs/server/info_service.h"
#include "jobs/server/integration_service.h"
#include "jobs/server/testing/fake_descriptor_probe.h"
#include "jobs/server/testing/fake_executor_lookup.h"
#include "jobs/server/testing/fake_request_trace.h"
#include "jobs/server/token_validator.h"
#include "jobs/server/zolt_base.h"
#include "jobs/server/zolt_statistics.h"
#include "platform/os/mutex.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/temp_dir.h"
#include "platform/rest/testing/loopback.h"
#include "platform/rest/testing/raw_http.h"

namespace jobs::server::testing {

// Requests must carry this token to be given an executor, since validador is built with it.
inline constexpr std::string_view kTokenTeste = "T0k3n";

// A request sent with Chamar enters zolt_, is forwarded by one of servidores_, and gets an
// executor from executores, which checks the token and calls NovoExecutor. deps->rest_de then
// finds that executor's client, which reaches executor_ and so the fakes modulo and integracao.
class BusinessFixture {
 public:
  // `integracao_executor` serves the executor's integration contract instead of `integracao`.
  explicit BusinessFixture(contracts::IServicoIntegracaoPtr integracao_executor = nullptr) {
    clock.SetInstantWaits();
    // Finds the client made for this executor; at() throws for an app that NovoExecutor did not
    // create. The reference stays valid after the lock is released, because entries are never
    // erased and each client sits behind its own pointer.
    deps->rest_de = [this](TnServerApp& app) -> platform::rest::RestClient& {
      platform::MutexLock lock(mu_);
      return *clientes_.at(&app);
    };
    auto exe = std::make_shared<platform::rest::RestServer>("root", clock_executor_);
    exe->AddInterface(contracts::ServicoModuloService(modulo, platform::rest::ExecutionMode::kHttpThread));
    // When a test passes its own contract, the integracao fake is not served and records nothing.
    exe->AddInterface(contracts::ServicoIntegracaoService(integracao_executor ? integracao_executor : integracao,
                                                          platform::rest::ExecutionMode::kHttpThread));
    executor_ = std::make_unique<platform::rest::testing::LoopbackServer>(std::vector<platform::rest::RestServerPtr>{exe});

    // Created before the integration service is given this path.
    std::filesystem::create_directories(pasta.path() / "temp");
    std::vector<platform::rest::RestServerPtr> raizes;
    for (std::string_view raiz : {"TVemoDMMenus", "TVemoDMConsulta", "TVemoDMDadosGerais", "TVemoDMDadosObjetos",
                                  "TVemoDMCadastros", "TVemoDMRelatorio", "TVemoDMProcesso"}) {
      servidores_.push_back(std::make_unique<TZoltDMBase>(std::string(raiz), clock, limpeza_));
      AdicionarServicosEncaminhados(*servidores_.back(), deps, Programa());
    }
    servidores_.push_back(std::make_unique<TZoltDMBase>("integracao", clock, limpeza_));
    AdicionarServicoIntegracao(*servidores_.back(), {deps, Temp()});
    servidores_.push_back(std::make_unique<TZoltDMBase>("TnInfo", clock, limpeza_));
    AdicionarServicosDiagnostico(*servidores_.back(), deps);
    for (auto& s : servidores_) raizes.push_back(s->RestPtr());
    // Started last, so no request can arrive before every server has its services.
    zolt_ = std::make_unique<platform::rest::testing::LoopbackServer>(raizes);
  }

  // Ends in a slash because callers append names directly, as Temp() does with "temp/".
  std::string Programa() const { return pasta.path().string() + "/"; }
  std::string Temp() const { return Programa() + "temp/"; }

  platform::rest::testing::RawAnswer Chamar(std::string_view metodo, std::string_view alvo,
                                            std::string_view body = {}) {
    return zolt_->Client().Exchange(platform::rest::testing::MakeRequest(metodo, alvo, body));
  }

  // The lookup's steps as "obter N", "parar N" and "derrubar N".
  std::vector<std::string> Eventos() const { return testing::Eventos(executores); }

  platform::os::testing::FakeClock clock;
  platform::os::testing::TempDir pasta{"zolt-negocio"};
  std::shared_ptr<contracts::testing::FakeServicoModulo> modulo =
      std::make_shared<contracts::testing::FakeServicoModulo>();
  std::shared_ptr<contracts::testing::FakeServicoIntegracao> integracao =
      std::make_shared<contracts::testing::FakeServicoIntegracao>();
  broker::core::Statistics estatisticas{clock, [](std::string_view) {}, OpcoesEstatisticasZolt()};
  RequestErrors erros{clock};
  TnTokenValidador validador{std::string(kTokenTeste)};
  // Each request that passes the token check gets a new executor; both flags are ignored.
  FakeExecutorLookup executores{[this](platform::rest::Context& ctx) {
    return SecureClient(ctx, validador, [this](bool, bool) { return NovoExecutor(); });
  }};
  FakeDescriptorProbe sonda;
  FakeRequestTrace trace;
  // Built from six of the members above, so it has to stay declared after them.
  std::shared_ptr<ForwardingDeps> deps =
      std::make_shared<ForwardingDeps>(estatisticas, erros, clock, executores, sonda, trace);

 private:
  ServerAppPtr NovoExecutor() {
    auto app = std::make_shared<TnServerApp>(LancadorExecutor{}, clock);
    platform::rest::RestClientOptions o;
    o.port = executor_->port();
    o.receive_timeout = std::chrono::seconds(20);  // a hung test fails instead of hanging
    // Held from the numbering to the insertion, so two requests at once cannot take the same
    // number.
    platform::MutexLock lock(mu_);
    // Nothing is ever removed from clientes_, so the size gives unique numbers: the first executor
    // is "ZoltExe_Cxdemo_i0_t1", the second ends in "_t2".
    const int n = static_cast<int>(clientes_.size()) + 1;
    app->FKeyStr = "ZoltExe_Cxdemo";
    app->FNameBase = "ZoltExe_Cxdemo_i0_t" + std::to_string(n);
    clientes_[app.get()] = std::make_unique<platform::rest::RestClient>(o);
    // Keeps the executor alive as long as the fixture. The map's key is its bare address, which a
    // later executor could otherwise reuse and so replace the earlier client.
    handles_.push_back(app);
    return app;
  }

  platform::os::testing::FakeClock clock_executor_;
  LimpezaTemporarios limpeza_{clock, [] {}};
  platform::Mutex mu_;
  std::map<const TnServerApp*, platform::rest::RestClientPtr> clientes_ GUARDED_BY(mu_);
  std::vector<ServerAppPtr> handles_ GUARDED_BY(mu_);
  std::unique_ptr<platform::rest::testing::LoopbackServer> executor_;
  std::vector<std::unique_ptr<TZoltDMBase>> servidores_;
  // Declared last and so destroyed first: requests stop coming in before the servers, the executor
  // and the clients they use go away.
  std::unique_ptr<platform::rest::testing::LoopbackServer> zolt_;
};

}  // namespace jobs::server::testing
