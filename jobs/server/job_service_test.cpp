#include "jobs/server/job_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "jobs/server/executor_connection.h"
#include "jobs/server/token_validator.h"
#include "jobs/server/zolt_base.h"
#include "jobs/server/zolt_statistics.h"
#include "platform/os/mutex.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/rest/testing/loopback.h"

namespace jobs::server {
namespace {

namespace rest = platform::rest;
using platform::os::testing::FakeClock;
using platform::rest::testing::LoopbackServer;

// The two forwarded calls on a TZoltDMJobs server whose hooks run the real
// token check over a one-executor pool; the executor answers with what it got.
struct Fixture {
  FakeClock clock;
  broker::core::TnEstatisticas estatisticas{clock, [](std::string_view) {}, OpcoesEstatisticasZolt()};
  TnErrosRequest erros{clock};
  LimpezaTemporarios limpeza{clock, [] {}};
  TZoltDMBase jobs{"TZoltDMJobs", clock, limpeza};
  TnTokenValidador validador{"tk-1"};

  platform::Mutex mu;
  std::vector<std::string> eventos GUARDED_BY(mu);
  std::vector<std::string> ativas GUARDED_BY(mu);

  std::unique_ptr<LoopbackServer> executor;
  std::unique_ptr<rest::RestClient> cliente;
  std::unique_ptr<LoopbackServer> zolt;

  // `iniciado`: the container has set the hooks before the listener serves.
  explicit Fixture(bool iniciado = true) {
    auto root = std::make_shared<rest::RestServer>("root", clock);
    for (const char* m : {"ZoltDMJobsExecutar", "ZoltDMJobsProcessoExecutar"}) {
      root->AddMethod(m, [this](rest::Context& ctx) {
        {
          platform::MutexLock lock(mu);
          for (const auto& a : estatisticas.RequestsAtivas()) ativas.push_back(a.Methodo);
        }
        ctx.Returns(ctx.request().method + " " + ctx.request().url + " " + ctx.request().body, 200);
      });
    }
    executor = std::make_unique<LoopbackServer>(std::vector<rest::RestServerPtr>{root});
    rest::RestClientOptions o;
    o.port = executor->port();
    cliente = std::make_unique<rest::RestClient>(o);

    auto deps = std::make_shared<DependenciasForwarding>(DependenciasDoServidor(jobs, estatisticas, erros, clock));
    deps->rest_de = [this](TnServerApp&) -> rest::RestClient& { return *cliente; };
    deps->cloud_trace = [](std::string_view) { return false; };
    deps->sonda.pid = [](const TnServerApp&) { return pid_t{0}; };
    AdicionarServicosJobs(jobs, deps);
    if (iniciado) Iniciar();
    zolt = std::make_unique<LoopbackServer>(std::vector<rest::RestServerPtr>{jobs.RestPtr()});
  }

  // The container's part: hooks set as it starts.
  void Iniciar() {
    ZoltHooks h;
    h.onSecureClient = [this](rest::Context& ctx) {
      return SecureClient(ctx, validador, [this](bool job, bool novo) {
        platform::MutexLock lock(mu);
        eventos.push_back(std::string("obter ") + (job ? "job" : "-") + (novo ? " novo" : ""));
        auto app = std::make_shared<TnServerApp>(LancadorExecutor{}, clock);
        app->FNameBase = "ZoltExe_Cxdemo_i0_t1";
        return app;
      });
    };
    h.onPararClient = [this](const TnServerAppPtr&) {
      platform::MutexLock lock(mu);
      eventos.push_back("parar");
    };
    h.onDerrubarClient = [this](const TnServerAppPtr&) {
      platform::MutexLock lock(mu);
      eventos.push_back("derrubar");
    };
    jobs.SetHooks(h);
  }

  std::vector<std::string> Eventos() {
    platform::MutexLock lock(mu);
    return eventos;
  }
  std::vector<std::string> Ativas() {
    platform::MutexLock lock(mu);
    return ativas;
  }
};

TEST(TZoltDMJobs, ExecutarAndProcessoExecutarReachTheirExecutorMethods) {
  Fixture f;
  auto a = f.zolt->Call("POST", "/TZoltDMJobs/Executar?_tokenapi=tk-1&_ACriarNovoClient=sim",
                        R"({"pEhExecutorJobs":1})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            R"(POST /root/ZoltDMJobsExecutar?_tokenapi=tk-1&_ACriarNovoClient=sim {"pEhExecutorJobs":1})");
  auto b = f.zolt->Call("GET", "/TZoltDMJobs/ProcessoExecutar?_AActionName=eco&_tokenapi=tk-1&_ADerrubarClient=sim");
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, "GET /root/ZoltDMJobsProcessoExecutar?_AActionName=eco&_tokenapi=tk-1&_ADerrubarClient=sim ");
  EXPECT_EQ(f.Eventos(), (std::vector<std::string>{"obter job novo", "parar", "obter -", "derrubar"}));
  EXPECT_EQ(f.Ativas(), (std::vector<std::string>{"TZOLTDMJOBS.EXECUTAR", "TZOLTDMJOBS.PROCESSOEXECUTAR"}));
}

TEST(TZoltDMJobs, ABadTokenGetsTheValidationMessageAndNoExecutor) {
  Fixture f;
  auto a = f.zolt->Call("POST", "/TZoltDMJobs/Executar?_tokenapi=TK-1", "{}");
  EXPECT_EQ(a.status, 500);
  EXPECT_NE(a.body.find(kErroTokenApi), std::string::npos) << a.body;
  EXPECT_TRUE(f.Eventos().empty());
  EXPECT_TRUE(f.Ativas().empty());
  EXPECT_TRUE(f.estatisticas.RequestsAtivas().empty());
}

TEST(TZoltDMJobs, BeforeTheContainerStartsThereAreNoExecutors) {
  Fixture f(false);
  auto a = f.zolt->Call("POST", "/TZoltDMJobs/Executar?_tokenapi=tk-1", "{}");
  EXPECT_EQ(a.status, 500);
  EXPECT_NE(a.body.find("Executores não estão disponíveis"), std::string::npos) << a.body;
}

}  // namespace
}  // namespace jobs::server
