/*
 * Drives the forwarding of the two executor calls end to end over real loopback HTTP. A request
 * enters the `zolt` listener, passes the token check inside the lookup, and goes through one REST
 * client to a second loopback server that stands for the executor. Each side leaves a record: the
 * echoed request in the answer, the lookup's steps, and the requests active while the executor was
 * handling the call. The tests compare these records for a good token, a bad token and a lookup
 * with no executors.
 */
#include "jobs/server/job_service.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "jobs/server/executor_connection.h"
#include "jobs/server/testing/fake_descriptor_probe.h"
#include "jobs/server/testing/fake_executor_lookup.h"
#include "jobs/server/testing/fake_request_trace.h"
#include "jobs/server/token_validator.h"
#include "jobs/server/zolt_base.h"
#include "jobs/server/zolt_statistics.h"
#include "platform/os/mutex.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/rest/testing/loopback.h"

namespace jobs::server {
namespace {

namespace rest = platform::rest;
using jobs::server::testing::FakeExecutorLookup;
using platform::os::testing::FakeClock;
using platform::rest::testing::LoopbackServer;

// The two forwarded calls on a TZoltDMJobs server whose executor lookup runs
// the real token check over a one-executor pool; the executor answers with what it got.
struct Fixture {
  // Declared first because the members below hold references to it; members are destroyed in
  // reverse order, so it also outlives them.
  FakeClock clock;
  broker::core::Statistics estatisticas{clock, [](std::string_view) {}, OpcoesEstatisticasZolt()};
  RequestErrors erros{clock};
  LimpezaTemporarios limpeza{clock, [] {}};
  TZoltDMBase jobs{"TZoltDMJobs", clock, limpeza};
  TnTokenValidador validador{"tk-1"};

  // Guards the two records below, which handlers fill on server threads while the test thread
  // reads them.
  platform::Mutex mu;
  std::map<const TnServerApp*, std::string> pedidos GUARDED_BY(mu);
  std::vector<std::string> ativas GUARDED_BY(mu);

  std::unique_ptr<FakeExecutorLookup> executores;
  testing::FakeDescriptorProbe sonda;
  testing::FakeRequestTrace trace;
  std::unique_ptr<LoopbackServer> executor;
  std::unique_ptr<rest::RestClient> cliente;
  // Declared last so that it is destroyed first, before the lookup, client and executor its
  // handlers use.
  std::unique_ptr<LoopbackServer> zolt;

  // `iniciado`: the container has started (it has a pool) before the listener serves.
  explicit Fixture(bool iniciado = true)
      : executores(iniciado ? std::make_unique<FakeExecutorLookup>([this](rest::Context& ctx) { return Obter(ctx); })
                            : std::make_unique<FakeExecutorLookup>()) {
    auto root = std::make_shared<rest::RestServer>("root", clock);
    for (const char* m : {"ZoltDMJobsExecutar", "ZoltDMJobsProcessoExecutar"}) {
      root->AddMethod(m, [this](rest::Context& ctx) {
        {
          platform::MutexLock lock(mu);
          // Read inside the executor's handler, while the forwarding call still waits for its
          // answer, so the forwarded request must still be listed as active.
          for (const auto& a : estatisticas.RequestsAtivas()) ativas.push_back(a.Methodo);
        }
        // Method, URL and body are joined by single spaces, so a request without a body echoes
        // with a trailing space.
        ctx.Returns(ctx.request().method + " " + ctx.request().url + " " + ctx.request().body, 200);
      });
    }
    executor = std::make_unique<LoopbackServer>(std::vector<rest::RestServerPtr>{root});
    rest::RestClientOptions o;
    // The port is known only once the executor's listener exists, so the client is built after it.
    o.port = executor->port();
    cliente = std::make_unique<rest::RestClient>(o);

    auto deps = std::make_shared<ForwardingDeps>(estatisticas, erros, clock, *executores, sonda, trace);
    // Whichever app the lookup hands out, its traffic goes to the one loopback executor.
    deps->rest_de = [this](TnServerApp&) -> rest::RestClient& { return *cliente; };
    AdicionarServicosJobs(jobs, deps);
    // Built after the methods are added, since they must be in place before the listener serves.
    zolt = std::make_unique<LoopbackServer>(std::vector<rest::RestServerPtr>{jobs.RestPtr()});
  }

  // The container's part once started: the real token check over the pool.
  // The flags of each executor taken, by executor.
  ServerAppPtr Obter(rest::Context& ctx) {
    // The callback runs only when the token passes, so a refused call leaves no entry in
    // `pedidos`.
    return SecureClient(ctx, validador, [this](bool job, bool novo) {
      auto app = std::make_shared<TnServerApp>(LancadorExecutor{}, clock);
      app->FNameBase = "ZoltExe_Cxdemo_i0_t1";
      platform::MutexLock lock(mu);
      // Both flags give "job novo", neither gives "-", and `novo` alone gives "- novo".
      pedidos[app.get()] = std::string(job ? "job" : "-") + (novo ? " novo" : "");
      return app;
    });
  }

  // The lookup's steps as "obter <flags>", "parar" and "derrubar".
  std::vector<std::string> Eventos() {
    std::vector<std::string> eventos;
    for (const FakeExecutorLookup::Entry& e : executores->Steps()) {
      switch (e.step) {
        case FakeExecutorLookup::Step::kTaken: {
          platform::MutexLock lock(mu);
          // `at` throws for a client that `Obter` did not create, so an unexpected executor fails
          // the test.
          eventos.push_back("obter " + pedidos.at(e.client.get()));
          break;
        }
        case FakeExecutorLookup::Step::kReleased: eventos.push_back("parar"); break;
        case FakeExecutorLookup::Step::kEnded: eventos.push_back("derrubar"); break;
      }
    }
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
  // The first call sends both flags and its executor is released; the second sends neither, and
  // `_ADerrubarClient=sim` makes the last step an end instead of a release.
  EXPECT_EQ(f.Eventos(), (std::vector<std::string>{"obter job novo", "parar", "obter -", "derrubar"}));
  EXPECT_EQ(f.Ativas(), (std::vector<std::string>{"TZOLTDMJOBS.EXECUTAR", "TZOLTDMJOBS.PROCESSOEXECUTAR"}));
}

TEST(TZoltDMJobs, ABadTokenGetsTheValidationMessageAndNoExecutor) {
  Fixture f;
  // Differs from the stored "tk-1" only in case, so this also pins the comparison as
  // case-sensitive.
  auto a = f.zolt->Call("POST", "/TZoltDMJobs/Executar?_tokenapi=TK-1", "{}");
  EXPECT_EQ(a.status, 500);
  EXPECT_NE(a.body.find(kErroTokenApi), std::string::npos) << a.body;
  EXPECT_TRUE(f.Eventos().empty());
  EXPECT_TRUE(f.Ativas().empty());
  // A refused call must not stay behind in the list of active requests.
  EXPECT_TRUE(f.estatisticas.RequestsAtivas().empty());
}

TEST(TZoltDMJobs, BeforeTheContainerStartsThereAreNoExecutors) {
  Fixture f(false);
  // The token is the valid one, so the error can only come from the lookup having no executors.
  auto a = f.zolt->Call("POST", "/TZoltDMJobs/Executar?_tokenapi=tk-1", "{}");
  EXPECT_EQ(a.status, 500);
  EXPECT_NE(a.body.find("Executores não estão disponíveis"), std::string::npos) << a.body;
}

}  // namespace
}  // namespace jobs::server
