/*
 * Drives the request entry through a RestServer and checks the activity count, idle time, trace
 * lines, request lock and identity headers. A fake clock moves only when a test or service
 * advances it, which makes idle seconds and logged times exact. The fixture's services store the
 * count they see in seen_, and trace_ switches tracing, even in the middle of a request. The
 * executor tests reuse the fixture with other options, while the identity test builds its own
 * server for each setting.
 */
#include "worker/rest_base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "contracts/clone_control.h"
#include "contracts/executor_identity.h"
#include "contracts/testing/fake_clone_control.h"
#include "platform/os/mutex.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/rest/http_types.h"
#include "platform/rest/logging.h"

namespace worker {
namespace {

namespace log = platform::log;
using platform::os::testing::FakeClock;
using platform::rest::Request;

// Splits the URL at the first question mark: /root/Falha?token=x gives path /root/Falha and query
// token=x. Without one, find returns npos, so substr(0, npos) takes the whole URL as path and the
// query stays empty. r.url keeps the full text, since that is what the entry counts by and logs.
Request Req(std::string url, std::string method = "GET") {
  Request r;
  r.method = std::move(method);
  r.url = url;
  size_t q = url.find('?');
  r.path = url.substr(0, q);
  if (q != std::string::npos) r.query = url.substr(q + 1);
  r.params = platform::rest::ParseQuery(r.query);
  return r;
}

TEST(ContaComoAtividadeTest, AliveAndGetInfoAnywhereInTheUrlAreNotCounted) {
  // The echo case shows that a match in the query alone is enough to leave a request uncounted.
  // The last case has no dot before alive, so it counts.
  struct Case {
    const char* url;
    bool counts;
  } cases[] = {
      {"/root/nCloneControl.Alive", false},
      {"/root/NCLONECONTROL.ALIVE", false},
      {"/root/nCloneControl.GetInfo", false},
      {"/root/nclonecontrol.getinfo?x=1", false},
      {"/root/VemoDmDadosGeraisEcho?v=a.alive", false},
      {"/root/nCloneControl.CPUPercent", true},
      {"/root/Carregar?_ANomeClient=x", true},
      {"/root/NoSuchRoute", true},
      {"/root/alive", true},
  };
  for (const Case& c : cases) EXPECT_EQ(ContaComoAtividade(c.url), c.counts) << c.url;
}

// A REST server with the entry installed, whose services report the count
// they see while they run.
class RestBaseTest : public ::testing::Test {
 protected:
  // The options are copied into the fixture because RestBase keeps only a reference to them.
  explicit RestBaseTest(HostOptions options = {}) : options_(std::move(options)) {}

  void SetUp() override {
    RestBase::Deps deps;
    deps.activity = &activity_;
    deps.cloud_trace = [this] { return trace_.load(); };
    deps.open_descriptors = [] { return 42; };
    base_ = std::make_unique<RestBase>(options_, clock_, std::move(deps));
    base_->Install(server_);
    // Reads the count from inside the service, the only point where a request's own start is
    // visible and its end has not yet run.
    server_.AddMethod("Conta", [this](platform::rest::Context& ctx) {
      seen_ = activity_.RequestsAtivas();
      ctx.Returns("ok");
    });
    // Records the count before throwing, so a test can tell that the request was counted even
    // though it failed.
    server_.AddMethod("Falha", [this](platform::rest::Context&) {
      seen_ = activity_.RequestsAtivas();
      throw std::runtime_error("falhou");
    });
    // Turns tracing on after the entry has already decided about the start line.
    server_.AddMethod("Liga", [this](platform::rest::Context& ctx) {
      trace_ = true;
      ctx.Returns("ok");
    });
    clone_ = std::make_shared<contracts::testing::FakeCloneControl>();
    server_.AddInterface(contracts::CloneControlService(clone_, platform::rest::ExecutionMode::kHttpThread));
  }

  platform::rest::Response Call(std::string url, std::string method = "GET") {
    Request r = Req(std::move(url), std::move(method));
    return server_.Handle(r);
  }

  HostOptions options_;
  // Declared before activity_ and server_, whose initializers take a reference to it; moving it
  // below them would hand out a clock not yet built.
  FakeClock clock_;
  RequestActivity activity_{clock_};
  std::atomic<bool> trace_{false};
  platform::rest::RestServer server_{"root", clock_};
  std::unique_ptr<RestBase> base_;
  std::shared_ptr<contracts::testing::FakeCloneControl> clone_;
  // Starts at -1 so that a service that never ran differs from one that saw a count of 0.
  std::atomic<int> seen_{-1};
};

TEST_F(RestBaseTest, CountsWhileRunningAndRefreshesTheIdleTime) {
  // 2500 ms is 2 whole seconds idle. The call then refreshes the tick at the same fake time, which
  // brings the idle time back to 0.
  clock_.Advance(std::chrono::milliseconds(2'500));
  EXPECT_EQ(activity_.OciosoSegundos(), 2);
  EXPECT_EQ(Call("/root/Conta").status, 200);
  EXPECT_EQ(seen_, 1);
  EXPECT_EQ(activity_.RequestsAtivas(), 0);
  EXPECT_EQ(activity_.OciosoSegundos(), 0);

  // An unknown route counts too, and still ends at 0.
  clock_.Advance(std::chrono::seconds(3));
  EXPECT_EQ(Call("/root/NoSuchRoute").status, 400);
  EXPECT_EQ(activity_.RequestsAtivas(), 0);
  EXPECT_EQ(activity_.OciosoSegundos(), 0);
}

TEST_F(RestBaseTest, AliveAndGetInfoLeaveCountAndIdleTimeAlone) {
  // The idle time must still be 7 after both calls, as a refreshed tick would make it 0. The
  // recorder's two calls prove that the requests reached the service and were not merely rejected.
  clock_.Advance(std::chrono::seconds(7));
  EXPECT_EQ(Call("/root/nCloneControl.Alive", "POST").status, 200);
  EXPECT_EQ(Call("/root/NCLONECONTROL.GETINFO", "POST").status, 200);
  EXPECT_EQ(clone_->recorder.calls().size(), 2u);
  EXPECT_EQ(activity_.OciosoSegundos(), 7);
}

TEST_F(RestBaseTest, ThrowingServiceLowersTheCountAndWritesBothLines) {
  trace_ = true;
  log::CaptureForTest capture;
  auto answer = Call("/root/Falha?token=x");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(seen_, 1);
  EXPECT_EQ(activity_.RequestsAtivas(), 0);
  // The token never reaches the log.
  EXPECT_TRUE(capture.Contains(log::kCustom4, "StartRequest: /root/Falha?token=hiddentoken"));
  EXPECT_TRUE(capture.Contains(log::kCustom4, "EndRequest: /root/Falha?token=hiddentoken Tempo: "));
}

TEST_F(RestBaseTest, RequestsAnsweredWithAnErrorWriteTheirEndLineWithTheirTime) {
  // The service advances the clock itself, so the expected time is exact: 1250 ms is logged as
  // 00:00:01.250.
  server_.AddMethod("Argumento", [this](platform::rest::Context&) {
    clock_.Advance(std::chrono::milliseconds(1'250));
    throw platform::rest::InputError("argumento ausente");
  });
  server_.AddMethod("Quebrada", [this](platform::rest::Context&) {
    clock_.Advance(std::chrono::milliseconds(30));
    throw platform::rest::HttpError(501, "quebrada");
  });
  trace_ = true;
  struct Caso {
    const char* url;
    int status;
    const char* fim;
  } casos[] = {
      {"/root/NoSuchRoute", 400, "EndRequest: /root/NoSuchRoute Tempo: 00:00:00.000"},
      {"/root/Argumento?x=1", 400, "EndRequest: /root/Argumento?x=1 Tempo: 00:00:01.250"},
      {"/root/Quebrada", 501, "EndRequest: /root/Quebrada Tempo: 00:00:00.030"},
  };
  for (const Caso& c : casos) {
    // A fresh capture for each case keeps the line count at two, one start and one end.
    log::CaptureForTest capture;
    EXPECT_EQ(Call(c.url).status, c.status) << c.url;
    auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 2u) << c.url;
    EXPECT_EQ(lines[0].text, std::string("StartRequest: ") + c.url);
    EXPECT_EQ(lines[1].level, log::kCustom4);
    EXPECT_EQ(lines[1].text, c.fim);
    EXPECT_EQ(activity_.RequestsAtivas(), 0) << c.url;
  }
}

TEST_F(RestBaseTest, TraceLinesShowNeitherPasswordsNorTokens) {
  trace_ = true;
  // Expected masking: a password value is emptied, a token value becomes hiddentoken, and other
  // parameters such as x=1 stay. The last case has an unknown route, whose URL must be masked too.
  struct Caso {
    const char* url;
    const char* mostrada;
  } casos[] = {
      {"/root/timestamp?password=s3cr3t&token=t0k3n", "/root/timestamp?password=&token=hiddentoken"},
      {"/root/Conta?Senha=s3cr3t&x=1", "/root/Conta?Senha=&x=1"},
      {"/root/Conta?x=1&access_token=t0k3n", "/root/Conta?x=1&access_token=hiddentoken"},
      {"/root/NoSuchRoute?user_password=s3cr3t", "/root/NoSuchRoute?user_password="},
  };
  for (const Caso& c : casos) {
    log::CaptureForTest capture;
    Call(c.url);
    auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 2u) << c.url;
    EXPECT_EQ(lines[0].text, std::string("StartRequest: ") + c.mostrada);
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
    // time itself open.
    EXPECT_EQ(lines[1].text.rfind(std::string("EndRequest: ") + c.mostrada + " Tempo: ", 0), 0u) << lines[1].text;
  }
}

TEST_F(RestBaseTest, TraceSwitchedOnDuringARequestWritesOnlyTheEndLine) {
  log::CaptureForTest capture;
  // This second passes before the request starts, so it must not show in the logged time, which
  // stays at zero.
  clock_.Advance(std::chrono::seconds(1));
  Call("/root/Liga");
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::kCustom4);
  EXPECT_EQ(lines[0].text, "EndRequest: /root/Liga Tempo: 00:00:00.000");
}

TEST_F(RestBaseTest, OverlappingRequestsCountEachOnce) {
  // Stands in for another request in progress: the count is 1 before the call, 2 inside the
  // service and 1 again afterwards.
  activity_.RegistrarInicioRequest();
  Call("/root/Conta");
  EXPECT_EQ(seen_, 2);
  EXPECT_EQ(activity_.RequestsAtivas(), 1);
  activity_.RegistrarFimRequest();
  activity_.RegistrarFimRequest();  // a stray end never drives the count below 0
  EXPECT_EQ(activity_.RequestsAtivas(), 0);
}

TEST_F(RestBaseTest, LocalLogLevels) {
  log::CaptureForTest capture;
  base_->WriteLogLocal("com componente", "Comp");
  base_->WriteLogLocal("sem componente");
  EXPECT_TRUE(capture.Contains(log::kCustom1, "com componente"));
  EXPECT_TRUE(capture.Contains(log::kCustom2, "sem componente"));
}

// With the lock on and counting off, the entry takes its locked branch and leaves the activity
// counters untouched.
HostOptions ExecutorOptions() {
  HostOptions o;
  o.count_activity = false;
  o.request_lock = true;
  o.trace_open_descriptors = true;
  return o;
}

class ExecutorRestBaseTest : public RestBaseTest {
 protected:
  ExecutorRestBaseTest() : RestBaseTest(ExecutorOptions()) {}
};

TEST_F(ExecutorRestBaseTest, CountsNothingAndTracesOpenDescriptors) {
  trace_ = true;
  log::CaptureForTest capture;
  Call("/root/Conta");
  // 0 rather than the initial -1: the service ran and found nothing counted. The 42 in the lines
  // below comes from the fixture's descriptor function.
  EXPECT_EQ(seen_, 0);
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "StartRequest: /root/Conta | USEROBJECTS=42");
  EXPECT_EQ(lines[1].text, "EndRequest: /root/Conta Tempo: 00:00:00.000 | USEROBJECTS=42");
}

// Holds one request inside its service while a second waits at the entry. mu and cv belong to the
// test and only steer the first service; the lock under test is the one inside RestBase.
TEST_F(ExecutorRestBaseTest, NodeControlWaitsForTheRequestInProgress) {
  platform::Mutex mu;
  platform::CondVar cv;
  bool inside = false, release = false;  // under mu
  server_.AddMethod("Segura", [&](platform::rest::Context& ctx) {
    platform::MutexLock lock(mu);
    inside = true;
    cv.NotifyAll();
    // Waiting gives up mu, which lets the test thread take it to set release. The predicate is
    // checked first, so a release set earlier is not missed.
    cv.Wait(mu, [&]() REQUIRES(mu) { return release; });
    ctx.Returns("ok");
  });
  auto first = std::async(std::launch::async, [&] { return Call("/root/Segura"); });
  {
    platform::MutexLock lock(mu);
    // Once inside is true, the first request already holds the request lock. Starting the second
    // sooner could let it win the lock, and the test would prove nothing.
    cv.Wait(mu, [&]() REQUIRES(mu) { return inside; });
  }
  auto second = std::async(std::launch::async, [&] { return Call("/root/nCloneControl.Alive", "POST"); });
  // The node-control call cannot run while the first request holds the lock.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // This has to stay an EXPECT. Leaving the test here would skip the release, and the destructors
  // of futures from std::async wait for their tasks, so the test would hang.
  EXPECT_TRUE(clone_->recorder.calls().empty());
  {
    platform::MutexLock lock(mu);
    release = true;
  }
  cv.NotifyAll();
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().status, 200);
  EXPECT_EQ(clone_->recorder.calls().size(), 1u);
}

// Only with the option (the executor) does the readiness answer name the
// process, percent-encoded; other answers never carry it.
TEST(RestBaseIdentidadeTest, TheExecutorsReadinessAnswerNamesIt) {
  FakeClock clock;
  for (const bool identifica : {false, true}) {
    SCOPED_TRACE(identifica);
    // Declared before base, which refers to it, so it is destroyed after base.
    HostOptions o;
    o.identify_on_timestamp = identifica;
    // No activity is passed, so base creates and owns its counters.
    RestBase base(o, clock,
                  RestBase::Deps{.nome = [] { return std::string("ZoltExe_Cxminha base_i0_t1"); },
                                 .conexao = [] { return std::string("minha base"); }});
    platform::rest::RestServer server("root", clock);
    base.Install(server);
    server.AddMethod("Eco", [](platform::rest::Context& ctx) { ctx.Returns("ok"); });
    // The mixed case checks that the route is compared with timestamp without regard to case.
    Request r = Req("/root/TimeStamp");
    const platform::rest::Response a = server.Handle(r);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(platform::rest::FindHeader(a.headers, contracts::kHeaderNomeExecutor),
              identifica ? "ZoltExe_Cxminha%20base_i0_t1" : "");
    EXPECT_EQ(platform::rest::FindHeader(a.headers, contracts::kHeaderConexaoExecutor), identifica ? "minha%20base" : "");
    Request eco = Req("/root/Eco");
    EXPECT_EQ(platform::rest::FindHeader(server.Handle(eco).headers, contracts::kHeaderNomeExecutor), "");
  }
}

}  // namespace
}  // namespace worker
