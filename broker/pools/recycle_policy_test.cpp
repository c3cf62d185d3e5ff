/*
 * Exercises the recycle policy with a fake clock, a settable memory status and a poster that
 * stores bodies instead of sending them. The fixture supplies these through Deps, and each test
 * builds its own policies, whose destructors join their posts before the fixture's members go.
 * Time moves just when a test advances the clock or a drain sleeps, so ages, cache expiry and
 * waits come out as exact numbers. Memory status and stored posts share one mutex, because posts
 * arrive on threads of their own.
 */
#include "broker/pools/recycle_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "broker/core/counters.h"
#include "broker/core/statistics.h"
#include "platform/os/mutex.h"
#include "platform/os/testing/fake_clock.h"

namespace broker::pools {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using platform::os::testing::FakeClock;
using std::chrono::milliseconds;

constexpr uint64_t kMiB = 1024 * 1024;

// The node behind every test worker; its alias is what the events must show as Apelido.
class NoN1 final : public CloneNode {
 public:
  std::string Host() override { return "127.0.0.1"; }
  std::string Apelido() override { return "N1"; }
  std::shared_ptr<contracts::InCloneControl> CloneControl() override { return nullptr; }
};

class RecyclePolicyTest : public ::testing::Test {
 protected:
  // With instant waits a sleep moves the fake clock on and returns at once, so a one-second drain
  // costs no real time.
  RecyclePolicyTest() : stats_(clock_, [](std::string_view) {}) {
    clock_.SetInstantWaits();
    memoria_.total_bytes = 16384 * kMiB;
    // A limit of 1000 makes one percent equal to 10 units of charge; the starting charge of 100 is
    // 10 %, far from the page-file rule.
    memoria_.commit_limit_bytes = 1000;
    memoria_.commit_charge_bytes = 100;
  }

  RecyclePolicy::Deps Deps() {
    RecyclePolicy::Deps d;
    d.estatisticas = &stats_;
    d.contadores = &contadores_;
    d.memoria = [this]() -> std::optional<platform::os::MemoryStatus> {
      platform::MutexLock lock(mu_);
      return memoria_;
    };
    // Runs on the policy's post thread, hence the lock. Tests must call AguardarPostagens before
    // they read postados_.
    d.poster = [this](const std::string& url, const std::string& body) {
      platform::MutexLock lock(mu_);
      postados_.push_back(url + " " + body);
    };
    return d;
  }

  // The worker's age counts from this call, so a test sets the age by advancing the clock
  // afterwards.
  ServerAppPtr Worker(const std::string& nome, int mb) {
    auto app = std::make_shared<TnServerApp>(ServerAppDeps{}, clock_);
    app->SetFNameForTest(nome);
    app->FMemoriaMB = mb;
    app->PID = 77;
    app->RemoteServer = no_;
    return app;
  }

  // Declared ahead of stats_, which receives it in the constructor; members are built in the order
  // of declaration.
  FakeClock clock_;
  broker::core::Statistics stats_;
  broker::core::Counters contadores_;
  std::shared_ptr<NoN1> no_ = std::make_shared<NoN1>();
  platform::Mutex mu_;
  platform::os::MemoryStatus memoria_ GUARDED_BY(mu_);
  std::vector<std::string> postados_ GUARDED_BY(mu_);
};

TEST(NomeCamada, TextOfEachLayer) {
  std::vector<std::string> nomes;
  // The value 8 lies past the last layer and must fall back to "nenhuma".
  for (int i = 0; i <= 8; ++i) nomes.emplace_back(NomeCamada(static_cast<TnCamadaRecycle>(i)));
  EXPECT_THAT(nomes, ElementsAre("nenhuma", "C-emergencia", "A-capdinamico", "B-anomalia", "lifetime", "idle",
                                 "pressao", "legado", "nenhuma"));
}

TEST(TnRecycleManager, BaselineIsTheMeanOfTheLast30Samples) {
  TnRecycleManager m;
  // None of these three calls may leave a sample: the name is empty or the figure is not positive.
  m.RegistrarAmostra("", 100);
  m.RegistrarAmostra("w", 0);
  m.RegistrarAmostra("w", -5);
  EXPECT_EQ(m.GetBaseline("w"), 0);
  m.RegistrarAmostra("w", 10);
  m.RegistrarAmostra("w", 11);
  EXPECT_EQ(m.GetBaseline("w"), 10);  // 10.5, fraction dropped
  EXPECT_EQ(m.GetBaseline("W"), 0);   // names compared exactly
  for (int mb = 1; mb <= 30; ++mb) m.RegistrarAmostra("x", mb);
  EXPECT_EQ(m.GetBaseline("x"), 15);  // 465 / 30 = 15.5
  // The 31st sample overwrites the 1, which checks both the wrap to the first slot and the
  // subtraction from the sum. If the old value stayed in the sum, the mean would be 496 / 30, also
  // 16 after truncation, so the line proves the new sample counts more than it proves the exact
  // sum.
  m.RegistrarAmostra("x", 31);        // replaces the first
  EXPECT_EQ(m.GetBaseline("x"), 16);  // samples 2 to 31: 495 / 30
  m.RemoverWorker("x");
  EXPECT_EQ(m.GetBaseline("x"), 0);
}

TEST_F(RecyclePolicyTest, CapFollowsMemoryAndWorkersWithAFloorAndTwoSecondCache) {
  RecyclePolicy p(clock_, RecycleSettings{}, Deps());
  EXPECT_EQ(p.MemoriaTotalMB(), 16384);
  EXPECT_EQ(p.CapDinamicoMB(), 5734);  // 16,384 × 0.7 / 2 (minimoexe)
  int workers = 100;
  // The lambda reads the variable by reference, so later assignments change the number of workers
  // without another provider.
  p.SetProvedorWorkers([&] { return workers; });
  EXPECT_EQ(p.CapDinamicoMB(), 5734);  // cached
  // Exactly the validity time: the cached cap must already count as stale.
  clock_.Advance(milliseconds(2000));
  EXPECT_EQ(p.CapDinamicoMB(), 256);  // 114.688 rises to the floor
  workers = 0;                        // below 1: minimoexe counts
  clock_.Advance(milliseconds(2000));
  EXPECT_EQ(p.CapDinamicoMB(), 5734);

  RecycleSettings um;
  um.minimoexe = 0;  // at least one worker
  RecyclePolicy q(clock_, um, Deps());
  EXPECT_EQ(q.CapDinamicoMB(), 11469);  // 11,468.8
}

TEST_F(RecyclePolicyTest, PageFileUseIsCommitChargeOverLimitRoundedHalfToEven) {
  RecyclePolicy p(clock_, RecycleSettings{}, Deps());
  struct Caso {
    uint64_t charge, limit;
    int esperado;
  };
  // The first three cases are exact halves: 90.5 gives 90, 91.5 gives 92 and 12.5 gives 12.
  // Rounding halves up would give 91 and 13 for the first and third. The last case checks that a
  // limit of 0 is answered before any division.
  for (const Caso& c : std::vector<Caso>{{1810, 2000, 90}, {1830, 2000, 92}, {250, 2000, 12}, {5, 0, 0}}) {
    {
      platform::MutexLock lock(mu_);
      memoria_.commit_charge_bytes = c.charge;
      memoria_.commit_limit_bytes = c.limit;
    }
    EXPECT_EQ(p.PercentualUsoPageFile(), c.esperado) << c.charge << "/" << c.limit;
  }
  RecyclePolicy::Deps sem = Deps();
  // A probe that finds nothing must give 0 for both figures.
  sem.memoria = [] { return std::nullopt; };
  RecyclePolicy q(clock_, RecycleSettings{}, sem);
  EXPECT_EQ(q.PercentualUsoPageFile(), 0);
  EXPECT_EQ(q.MemoriaTotalMB(), 0);
}

// 16,384 MB, 40 %, cap 5,734 MB, multiplier 2.5.
TEST_F(RecyclePolicyTest, RuleTableInOrder) {
  struct Caso {
    std::string nome;
    int mb;
    int idade_min;
    int baseline;      // samples of this value; 0: none
    int page_file;     // percent
    TnCamadaRecycle camada;  // crNenhuma: not recycled
  };
  // Cases stand in pairs around each border, with the strict comparisons on one side and the page
  // file's "at least 90" on the other. The anomaly cases stay below the cap of 5,734 MB so that
  // the cap rule cannot answer for them, and 7000 MB with a baseline of 1000 satisfies three rules
  // at once to show that the order decides.
  const std::vector<Caso> casos = {
      {"no memory figure", 0, 60, 0, 99, TnCamadaRecycle::crNenhuma},
      {"above 40 % of the machine, young", 6554, 0, 0, 10, TnCamadaRecycle::crEmergencia},
      {"just below 40 % (6,553.6 MB), young", 6553, 0, 0, 10, TnCamadaRecycle::crNenhuma},
      {"page file at 90 %", 257, 0, 0, 90, TnCamadaRecycle::crEmergencia},
      {"page file full but small worker", 256, 0, 0, 99, TnCamadaRecycle::crNenhuma},
      {"page file at 89 %", 300, 0, 0, 89, TnCamadaRecycle::crNenhuma},
      {"above the cap, older than 30 min", 5735, 31, 0, 10, TnCamadaRecycle::crCapDinamico},
      {"above the cap, 30 min exactly", 5735, 30, 0, 10, TnCamadaRecycle::crNenhuma},
      {"above 2.5 × baseline, old", 2501, 31, 1000, 10, TnCamadaRecycle::crAnomalia},
      {"2.5 × baseline exactly", 2500, 31, 1000, 10, TnCamadaRecycle::crNenhuma},
      {"above 2.5 × baseline, young", 4000, 29, 1000, 10, TnCamadaRecycle::crNenhuma},
      {"no samples: no anomaly", 3000, 60, 0, 10, TnCamadaRecycle::crNenhuma},
      {"emergency wins over the cap", 7000, 60, 1000, 10, TnCamadaRecycle::crEmergencia},
  };
  // One policy serves all cases, so each worker gets a name of its own; otherwise the samples of
  // one case would become another's baseline.
  RecyclePolicy p(clock_, RecycleSettings{}, Deps());
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    {
      platform::MutexLock lock(mu_);
      memoria_.commit_charge_bytes = static_cast<uint64_t>(c.page_file) * 10;
    }
    auto app = Worker("w_" + c.nome, c.mb);
    // Three equal samples give a mean equal to the case's baseline.
    for (int i = 0; c.baseline > 0 && i < 3; ++i) p.Manager().RegistrarAmostra(app->FName(), c.baseline);
    clock_.Advance(std::chrono::minutes(c.idade_min));
    TnRecycleInfo info;
    // A value left from an earlier use must not survive, even when the call answers false.
    info.RequestsDrenadas = 9;  // cleared by the call
    const bool reciclar = p.DeveReciclarPorMemoria(*app, info);
    EXPECT_EQ(reciclar, c.camada != TnCamadaRecycle::crNenhuma);
    EXPECT_EQ(info.Camada, c.camada);
    EXPECT_EQ(info.RequestsDrenadas, 0);
    // Without a memory figure the call returns before it fills in anything, so the whole record
    // must equal a fresh one.
    if (c.mb <= 0) {
      EXPECT_EQ(info, TnRecycleInfo{});
      continue;
    }
    EXPECT_EQ(info.Worker, app->FName());
    EXPECT_EQ(info.Apelido, "N1");
    EXPECT_EQ(info.PID, 77);
    EXPECT_EQ(info.MemoriaMB, c.mb);
    EXPECT_EQ(info.BaselineMB, c.baseline);
    EXPECT_EQ(info.CapDinamicoMB, 5734);
  }
}

TEST_F(RecyclePolicyTest, DrainWaitsForTheClientsRequestsOrTheTimeOut) {
  RecyclePolicy p(clock_, RecycleSettings{}, Deps());
  auto app = Worker("VemoExe_Cxdemo_i0_t1_x", 100);
  // Both outputs start with wrong values, so the checks show that the call sets them.
  bool timed_out = true;
  int elapsed = -1;
  EXPECT_EQ(p.AguardarDrain(*app, 300, timed_out, elapsed), 0);  // nothing in progress
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(elapsed, 0);
  EXPECT_TRUE(clock_.TakeWaits().empty());

  // The request counts as in progress for as long as this optional holds it.
  std::optional<broker::core::Statistics::RequestAtiva> request = stats_.IniciarRequest("/home/Consulta", "", "");
  // Ties the request to the worker under a name in different letter case; the drain must still
  // find it.
  stats_.AtualizarRequestAtiva("vemoexe_cxdemo_i0_t1_X", "", "", "");  // the client, any case
  EXPECT_EQ(p.AguardarDrain(*app, 1, timed_out, elapsed), 1);
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(elapsed, 1000);
  // The count is taken at 0, 250, 500, 750 and 1000 ms, and the last look meets the limit, so
  // there are four sleeps and not five.
  EXPECT_EQ(clock_.TakeWaits(), std::vector<milliseconds>(4, milliseconds(250)));

  EXPECT_EQ(p.AguardarDrain(*app, -3, timed_out, elapsed), 1);  // counts as 0
  EXPECT_TRUE(timed_out);
  // A limit of 0 gives up after the first count, without a sleep.
  EXPECT_TRUE(clock_.TakeWaits().empty());

  int esperas = 0;
  clock_.SetInstantWaits([&](int) {
    // Ends the request during the second wait. The third count finds nothing, so the drain reports
    // 2 × 250 = 500 ms and no time-out.
    if (++esperas == 2) request.reset();
  });
  EXPECT_EQ(p.AguardarDrain(*app, 300, timed_out, elapsed), 0);
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(elapsed, 500);
}

TEST_F(RecyclePolicyTest, EventIsCountedTracedAndPostedOnlyWithAnEndpoint) {
  std::vector<std::string> corpos;
  broker::core::TelemetrySettings ts;
  ts.otel_enabled = true;
  ts.otlp_endpoint = "http://coletor";
  broker::core::TnTelemetria tel(ts, clock_, [&](const std::string&, const std::string& body) { corpos.push_back(body); });
  RecyclePolicy::Deps d = Deps();
  d.telemetria = &tel;
  TnRecycleInfo info{"w1", "N1", 77, TnCamadaRecycle::crEmergencia, 7000, 1000, 5734, 2, true, 1500};

  {
    // Without an endpoint the event is still counted and traced. That is why the counter below
    // shows 2 while one body was posted.
    RecyclePolicy sem_endpoint(clock_, RecycleSettings{}, d);
    sem_endpoint.RegistrarRecycle(info);
  }
  RecycleSettings s;
  s.endpoint_coleta = "http://coletor/eventos";
  RecyclePolicy p(clock_, s, d);
  p.RegistrarRecycle(info);
  // Joins the post thread, so the stored body is complete before it is compared.
  p.AguardarPostagens();

  EXPECT_EQ(contadores_.Valor("N1|C-emergencia"), 2);
  {
    platform::MutexLock lock(mu_);
    EXPECT_THAT(postados_,
                ElementsAre("http://coletor/eventos "
                            R"({"camada":"C-emergencia","apelido":"N1","worker":"w1","pid":77,"memoriaMB":7000,)"
                            R"("baselineMB":1000,"capDinamicoMB":5734,"requestsDrenadas":2,"timeoutDrain":true,)"
                            R"("tempoTotalMs":1500})"));
  }
  // Closes the exporter so that the bodies are complete before they are read.
  tel.Encerrar();
  // Both events were traced (in one batch or two, as the exporter woke).
  std::string todos;
  for (const std::string& c : corpos) todos += c;
  size_t spans = 0;
  // Counts spans by their name over all bodies joined together, whichever batch each one travelled
  // in.
  for (size_t p = todos.find(R"("name":"pirel.recycle")"); p != std::string::npos;
       p = todos.find(R"("name":"pirel.recycle")", p + 1)) {
    ++spans;
  }
  EXPECT_EQ(spans, 2u) << todos;
  EXPECT_THAT(todos, HasSubstr(R"({"key":"camada","value":{"stringValue":"C-emergencia"}})"));
  EXPECT_THAT(todos, HasSubstr(R"({"key":"worker.pid","value":{"intValue":"77"}})"));
  // The event carries timeoutDrain = true, which must reach the span as an error status.
  EXPECT_THAT(todos, HasSubstr(R"("status":{"code":2})"));  // the drain timed out

  // A failed post is logged and lost.
  RecyclePolicy::Deps falha = Deps();
  falha.poster = [](const std::string&, const std::string&) { throw std::runtime_error("recusado"); };
  RecyclePolicy f(clock_, s, falha);
  f.RegistrarRecycle(info);
  f.AguardarPostagens();
  // The third count shows that a failing post does not undo the counter, and reaching this line
  // shows that the exception stayed on the post's thread.
  EXPECT_EQ(contadores_.Valor("N1|C-emergencia"), 3);
}

}  // namespace
}  // namespace broker::pools
