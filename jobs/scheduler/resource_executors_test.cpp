/*
 * Runs the real address builder, planner, executors and thread list against a recording HTTP fake
 * and a fake clock, so pauses of seconds to half an hour are checked without waiting for them.
 * Each scenario queues resources first, then creates an executor or list, whose threads work in
 * the background. The test thread meets them by polling the queue, waiting for sleepers on the
 * clock, or holding a post inside a gate. The recorder is shared by every client the factories
 * create, so posts from different threads land in one record.
 */
#include "jobs/scheduler/resource_executors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "jobs/model/routine_types.h"
#include "jobs/scheduler/testing/advancing_wait.h"
#include "jobs/scheduler/testing/fake_http_client.h"
#include "jobs/scheduler/testing/fenwo_rows.h"
#include "jobs/scheduler/testing/gate.h"
#include "platform/db/testing/schema_database.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/temp_dir.h"
#include "platform/os/testing/wait.h"
#include "product/package_logs.h"

namespace jobs::scheduler {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;
using jobs::scheduler::testing::FakeHttpClient;
using jobs::scheduler::testing::Gate;
using jobs::scheduler::testing::Post;
using jobs::scheduler::testing::Registro;
using platform::os::testing::FakeClock;
using platform::os::testing::WaitForCondition;

// The port 8123 must match the literal address the URL test expects. The default token keeps the
// token parameter present unless a caller passes a blank one.
RecursoPtr Recurso(std::string classe, TnTipoRotinaFenwo tipo, std::string token = "tk") {
  auto r = std::make_shared<TnRecursoZabriFenwo>();
  r->Classe = std::move(classe);
  r->TipoRotinaFenwo = tipo;
  r->Porta = 8123;
  r->TokenAPIVemo = std::move(token);
  r->NomeConexao = "teste";
  return r;
}

TEST(MontarUrlRecurso, PostsTheClassWithItsTokenEncodedAndTheTypesTimeOut) {
  const std::string base = "http://127.0.0.1:8123/TZoltDMJobs/ProcessoExecutar?_ADerrubarClient=nao&_AActionName=";
  EXPECT_EQ(MontarUrlRecurso(*Recurso("TnDPFenwoLeituraOCR", 13)), base + "TnDPFenwoLeituraOCR&_tokenapi=tk");
  // A token of only a space and a tab counts as blank, so the whole parameter goes, not just its
  // value.
  EXPECT_EQ(MontarUrlRecurso(*Recurso("TnDPFenwoLeituraOCR", 13, " \t")), base + "TnDPFenwoLeituraOCR");
  // Unencoded, the token x&y=z would end at x and add a parameter y to the address.
  EXPECT_EQ(MontarUrlRecurso(*Recurso("Tn A&b", 2, "x&y=z")), base + "Tn%20A%26b&_tokenapi=x%26y%3Dz");

  std::set<int> longos;
  // Walks every type instead of only the long ones, so a type that wrongly gains the long limit
  // fails as well as one that loses it.
  for (int t = 0; t < jobs::model::kQuantidadeTiposRotinaFenwo; ++t) {
    if (TimeoutPorTipo(static_cast<TnTipoRotinaFenwo>(t)) == kTimeoutRecursoLongo) {
      longos.insert(t);
    } else {
      EXPECT_EQ(TimeoutPorTipo(static_cast<TnTipoRotinaFenwo>(t)), 60min) << t;
    }
  }
  EXPECT_EQ(longos, (std::set<int>{5, 13, 16, 17, 18, 19, 25, 29, 30, 31}));
  EXPECT_EQ(kTimeoutRecursoLongo, 720min);
}

TEST(PlanejarThreads, PlansTheMonitorOcrAndGeneralThreadsOfTheActiveTypes) {
  std::vector<TnTipoRotinaFenwo> gerais;
  for (int t = 0; t < 33; ++t) {
    // The five types left out have threads of their own: 33 minus 5 leaves the 28 checked below.
    if (t != 5 && t != 13 && t != 29 && t != 30 && t != 31) gerais.push_back(static_cast<TnTipoRotinaFenwo>(t));
  }
  ASSERT_EQ(gerais.size(), 28u);
  struct Caso {
    std::set<TnTipoRotinaFenwo> ativos;
    std::vector<TnContextoThread> plano;
  };
  // The expected order matters, since plans are compared as vectors. Type 5 displaces the three
  // stage threads even when 29 to 31 are all active. The general thread gets its full 28 types
  // when just one of them, such as 32, is active, so a routine of another general type activated
  // later needs no new thread.
  const std::vector<Caso> casos = {
      {{5, 13, 2},
       {{"ThreadZabriFenwo-Monitor", {5}}, {"ThreadZabriFenwo-OCR", {13}}, {"ThreadZabriFenwo-Geral", gerais}}},
      {{29, 30, 31},
       {{"ThreadZabriFenwo-MonitorConsulta", {29}},
        {"ThreadZabriFenwo-MonitorEnvio", {30}},
        {"ThreadZabriFenwo-MonitorPreparacao", {31}}}},
      {{5, 29, 30, 31}, {{"ThreadZabriFenwo-Monitor", {5}}}},
      {{29, 30}, {}},  // no thread serves them: their resources stay queued
      {{32}, {{"ThreadZabriFenwo-Geral", gerais}}},
      {{}, {}},
  };
  for (const Caso& c : casos) EXPECT_EQ(PlanejarThreads(c.ativos), c.plano) << c.ativos.size();
}

class TnThreadExecutoraZabriFenwoTest : public ::testing::Test {
 protected:
  TnThreadExecutoraZabriFenwoTest() { product::SetPastaLogs(logs_.path().string()); }
  // The log folder setting outlives the fixture, so it is cleared here, before the member that
  // owns the temporary folder is destroyed.
  ~TnThreadExecutoraZabriFenwoTest() override { product::SetPastaLogs({}); }

  // The thread starts inside the constructor, so a test must set the clock mode and the post hook
  // before calling this.
  std::unique_ptr<TnThreadExecutoraZabriFenwo> Executor(std::vector<TnTipoRotinaFenwo> tipos) {
    return std::make_unique<TnThreadExecutoraZabriFenwo>(fila_, std::move(tipos), "ThreadZabriFenwo-Teste", clock_,
                                                         [this] { return std::make_unique<FakeHttpClient>(registro_); });
  }
  // Lists the queue in order; an asterisk marks a resource an executor has taken but not yet
  // removed or put back.
  std::vector<std::string> Fila() {
    std::vector<std::string> r;
    for (const CopiaRecurso& c : fila_.Entradas()) r.push_back(c.Classe + (c.Executando ? "*" : ""));
    return r;
  }

  platform::os::testing::TempDir logs_;
  FakeClock clock_;
  Registro registro_;
  TnFilaZabriFenwo fila_;
};

TEST_F(TnThreadExecutoraZabriFenwoTest, PostsItsTypesAfterItsPausesAndRetriesAFailedPost) {
  int posts = 0;
  // The counter needs no lock because the single executor thread is the only one that touches it.
  registro_.ao_postar = [&](const Post&) {
    if (++posts == 1) throw http::HttpClientError("POST http://127.0.0.1:8123/TZoltDMJobs/ProcessoExecutar: 500", 500);
  };
  fila_.AdicionarSeAusente(Recurso("TnDPFenwoLeituraOCR", 13));
  // Type 20 is outside this executor's types, so this entry must still be queued, unmarked, at the
  // end.
  fila_.AdicionarSeAusente(Recurso("TnDPFenwoBackupDocumentos", 20));
  clock_.SetInstantWaits();
  auto executor = Executor({13});
  ASSERT_TRUE(WaitForCondition([&] { return Fila() == std::vector<std::string>{"TnDPFenwoBackupDocumentos"}; }))
      << "the failed post is retried; the second success removes the resource";
  // Ends the thread first, so the posts and waits read below can no longer change.
  executor.reset();

  const std::vector<Post> p = registro_.Posts();
  ASSERT_EQ(p.size(), 2u);
  for (const Post& post : p) {
    EXPECT_EQ(post.url, MontarUrlRecurso(*Recurso("TnDPFenwoLeituraOCR", 13)));
    EXPECT_EQ(post.body, R"({"pEhExecutorJobs": "True"})");
    EXPECT_EQ(post.content_type, http::kJsonUtf8);
    EXPECT_EQ(post.timeout, 720min);
  }
  // 60 s once; per resource 10 s before the post, 1 s after it (not after a
  // failure) and 1 s between cycles.
  const std::vector<std::chrono::milliseconds> esperas = clock_.TakeWaits();
  // Idle cycles may add further one-second waits before the stop, so only the first six are
  // compared.
  ASSERT_GE(esperas.size(), 6u);
  EXPECT_EQ(std::vector<std::chrono::milliseconds>(esperas.begin(), esperas.begin() + 6),
            (std::vector<std::chrono::milliseconds>{60s, 10s, 1s, 10s, 1s, 1s}));
}

TEST_F(TnThreadExecutoraZabriFenwoTest, InfoNamesTheLastResourceAndItsStart) {
  auto executor = Executor({2});
  const std::string id = std::to_string(executor->ThreadID());
  EXPECT_EQ(executor->GetInfo(), "Thread " + id + " não executou recursos!");
  executor->Suspender();
  executor->Aguardar();

  fila_.AdicionarSeAusente(Recurso("TnDPFenwoBaixarGuiasRecolhimento", 2));
  clock_.SetInstantWaits();
  // Computed before the executor exists, because its instant waits move the clock. The recorded
  // time is when the resource was taken: after the 60 s first pause but before the 10 s pause
  // preceding the post, hence 60 and not 70.
  const std::string inicio = product::DateTimeText(product::Now(clock_) + 60s);
  executor = Executor({2});
  ASSERT_TRUE(WaitForCondition([&] { return fila_.Entradas().empty(); }));
  EXPECT_EQ(executor->GetInfo(), "Thread " + std::to_string(executor->ThreadID()) +
                                     " último recurso executado TnDPFenwoBaixarGuiasRecolhimento às " + inicio);
  EXPECT_EQ(registro_.Posts().at(0).timeout, 60min);
}

TEST_F(TnThreadExecutoraZabriFenwoTest, AStopEndsItsPausesAtOnceAndAPostInProgressFirst) {
  // Stopped during the pause before its post: nothing is posted, the resource waits again.
  fila_.AdicionarSeAusente(Recurso("TnDPFenwoLeituraOCR", 13));
  auto executor = Executor({13});
  // Advancing before the thread sleeps would make its pause count from the later time, and the 60
  // s below would not end it.
  clock_.WaitForWaiters(1);
  // Exactly the first pause: the executor takes the resource, then stays in its 10 s pause because
  // the clock stands still.
  clock_.Advance(60s);
  ASSERT_TRUE(WaitForCondition([&] { return Fila() == std::vector<std::string>{"TnDPFenwoLeituraOCR*"}; }));
  executor->Suspender();
  executor->Aguardar();
  EXPECT_EQ(registro_.Count(), 0u);
  EXPECT_EQ(Fila(), std::vector<std::string>{"TnDPFenwoLeituraOCR"});

  // Stopped during its post: it ends once the post has.
  Gate post;
  registro_.ao_postar = [&](const Post&) { post.Esperar(); };
  clock_.SetInstantWaits();
  executor = Executor({13});
  // Waits until the post has really begun; an earlier stop would put the resource back, as in the
  // first half.
  post.AguardarAlguemDentro();
  executor->Suspender();
  EXPECT_FALSE(executor->Terminada());
  post.Abrir();
  executor->Aguardar();
  EXPECT_TRUE(fila_.Entradas().empty()) << "the post succeeded";
}

// The thread list over ZABRIFENWOROTINA (the routine cursor).
class TnListaThreadZabriFenwoTest : public testing::FenwoTableTest {
 protected:

  std::unique_ptr<TnListaThreadZabriFenwo> Lista() {
    return std::make_unique<TnListaThreadZabriFenwo>(fila_, db().Conectar(), clock_,
                                                     [this] { return std::make_unique<FakeHttpClient>(registro_); });
  }

  Registro registro_;
  TnFilaZabriFenwo fila_;
};

TEST_P(TnListaThreadZabriFenwoTest, ARePlanEndsOnlyTheObsoleteThread) {
  if (IsSkipped()) return;
  for (int codigo : {5, 13, 2}) Rotina({.codigo = codigo});
  Rotina({.codigo = 20, .ativa = "0"});
  auto lista = Lista();
  lista->Iniciar();
  const std::vector<std::string> tres{"ThreadZabriFenwo-Monitor", "ThreadZabriFenwo-OCR", "ThreadZabriFenwo-Geral"};
  EXPECT_EQ(lista->Nomes(), tres);
  const std::vector<std::string> info = lista->Info();
  ASSERT_EQ(info.size(), 3u);
  EXPECT_NE(info[0].find("não executou recursos!"), std::string::npos) << info[0];

  // The only OCR routine is switched off; the manager plans again after 30 minutes.
  Exec("UPDATE ZABRIFENWOROTINA SET FUNCIONALIDADEATIVA = '0' WHERE CODIGOROTINA = 13");
  clock_.WaitForWaiters(4);  // three executors in their first pause and the manager
  // Brings the clock to 1799 s, one short of the period, so the old plan must still stand; the
  // next second completes the 1800.
  clock_.Advance(kPeriodoReplanejamento - 1s);
  EXPECT_EQ(lista->Nomes(), tres);
  clock_.Advance(1s);
  ASSERT_TRUE(WaitForCondition([&] { return lista->Count() == 2; }));
  EXPECT_EQ(lista->Nomes(), (std::vector<std::string>{"ThreadZabriFenwo-Monitor", "ThreadZabriFenwo-Geral"}));
  const std::vector<std::string> depois = lista->Info();
  // The text carries the thread id, so equality proves the thread was not restarted. The general
  // thread moves from index 2 to 1 once OCR is gone.
  EXPECT_EQ(depois[0], info[0]) << "the same thread goes on";
  EXPECT_EQ(depois[1], info[2]);

  // Back on: a new OCR thread; and with nothing active, none at all.
  Exec("UPDATE ZABRIFENWOROTINA SET FUNCIONALIDADEATIVA = '1' WHERE CODIGOROTINA = 13");
  lista->AtualizarThreads();
  // A thread that is added goes to the end of the list, so OCR now comes last although the plan
  // names it second.
  EXPECT_EQ(lista->Nomes(), (std::vector<std::string>{"ThreadZabriFenwo-Monitor", "ThreadZabriFenwo-Geral",
                                                      "ThreadZabriFenwo-OCR"}));
  Exec("UPDATE ZABRIFENWOROTINA SET FUNCIONALIDADEATIVA = '0'");
  // The clock stands still here, so this call returns only because a stop cuts the executors'
  // pauses short.
  lista->AtualizarThreads();
  EXPECT_EQ(lista->Count(), 0);
  lista->Parar();
}

TEST_P(TnListaThreadZabriFenwoTest, AStopWaitsForAPostInProgressOnlyUpToItsBound) {
  if (IsSkipped()) return;
  Rotina({.codigo = 13});
  Rotina({.codigo = 2});
  Gate post;
  registro_.ao_postar = [&](const Post&) { post.Esperar(); };
  fila_.AdicionarSeAusente(Recurso("TnDPFenwoLeituraOCR", 13));
  auto lista = Lista();
  lista->Iniciar();
  // Past the first pause and the pause before the post.
  ASSERT_TRUE(WaitForCondition([&] {
    // The 60 s and 10 s pauses start one after the other on another thread, so the clock moves in
    // small steps until the post is reached.
    clock_.Advance(1s);
    return post.AlguemDentro();
  }));

  lista->SuspenderTodas();
  // The general thread ends at once; the OCR thread is posting.
  EXPECT_FALSE(testing::EsperarAvancando(clock_, [&] { return lista->AguardarTodas(5s); }));
  post.Abrir();
  // A zero bound checks the current state without needing the clock, which nobody advances any
  // more; the polling gives the thread time to finish.
  EXPECT_TRUE(WaitForCondition([&] { return lista->AguardarTodas(0ms); }));
  lista->Parar();
  EXPECT_EQ(lista->Count(), 0);
}

// Parameterized tests run only once their suite is instantiated; without this line the two list
// tests would not run.
VEMO_NOS_DOIS_BANCOS(TnListaThreadZabriFenwoTest);

}  // namespace
}  // namespace jobs::scheduler
