/*
 * Runs the executor threads and their URL builder as real threads against a fake clock and a
 * recording HTTP client, with one test over real loopback HTTP. Work queued before the list is
 * built needs no clock movement, because a thread looks at the queue before its first pause. The
 * tests then wait for the queue to empty or for a thread to enter a gate, and read the recorded
 * posts, the history file and the listing. Whatever a post hook captures is declared before the
 * list, whose destructor joins the threads that call the hook.
 */
#include "jobs/scheduler/executor_threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jobs/scheduler/testing/fake_http_client.h"
#include "jobs/scheduler/testing/gate.h"
#include "platform/os/mutex.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/temp_dir.h"
#include "platform/os/testing/wait.h"
#include "product/package_logs.h"
#include "platform/rest/logging.h"
#include "platform/rest/rest_server.h"
#include "platform/rest/testing/loopback.h"

namespace jobs::scheduler {
namespace {

using jobs::scheduler::testing::FakeHttpClient;
using jobs::scheduler::testing::Gate;
using jobs::scheduler::testing::Post;
using jobs::scheduler::testing::Registro;

using namespace std::chrono_literals;
using platform::os::testing::FakeClock;
using platform::os::testing::TempDir;
using platform::os::testing::WaitForCondition;
namespace http = platform::http;

// ---------------------------------------------------------------- URL

TEST(MontarUrlRotina, Table) {
  const std::string base = "http://127.0.0.1:8123/TZoltDMJobs";
  // One row per URL rule. The result is compared as a whole string, so the order of the query
  // parameters is pinned too. In the last row the token "x&_AActionName=y" must go out as
  // x%26_AActionName%3Dy; unencoded, it would add a second _AActionName to the query.
  struct Caso {
    const char* nome;
    // Read twice by the builder: parsed as JSON for "ACTIONNAME", and searched as plain text,
    // ignoring case, for the NF-e names. That is why the row whose action is TnOutra still gets
    // _ACriarNovoClient=nao.
    std::string parametros;
    bool descarta;
    // Selects ProcessoExecutar with the fixed generic action, so the "ACTIONNAME" in parametros no
    // longer matters.
    bool generico;
    std::string token;
    std::string url;
  } casos[] = {
      {"drop, token", R"({"ACTIONNAME":"TnX"})", true, false, "tk",
       base + "/Executar?_ADerrubarClient=sim&_AActionName=TnX&_tokenapi=tk"},
      {"keep, token trimmed", R"({"ACTIONNAME":"TnX"})", false, false, " \ttk  ",
       base + "/Executar?_ADerrubarClient=nao&_AActionName=TnX&_tokenapi=tk"},
      {"blank token", R"({"ACTIONNAME":"TnX"})", false, false, "   ",
       base + "/Executar?_ADerrubarClient=nao&_AActionName=TnX"},
      {"no action", R"({"x":1})", false, false, "", base + "/Executar?_ADerrubarClient=nao&_AActionName="},
      {"not JSON", "nao e json", true, false, "", base + "/Executar?_ADerrubarClient=sim&_AActionName="},
      {"NF-e action in another case, after the token", R"({"ACTIONNAME":"tnarqdpimportararqnfe"})", false, false,
       "tk",
       base + "/Executar?_ADerrubarClient=nao&_AActionName=tnarqdpimportararqnfe&_tokenapi=tk"
              "&_ACriarNovoClient=nao"},
      {"NF-e name anywhere in the parameters", R"({"ACTIONNAME":"TnOutra","p":"TNARQDPWIZARDIMPORTARARQNFE"})", true,
       false, "", base + "/Executar?_ADerrubarClient=sim&_AActionName=TnOutra&_ACriarNovoClient=nao"},
      {"third NF-e name", R"({"ACTIONNAME":"TnArqDPImportarLctoFisNFEXML"})", true, false, "",
       base + "/Executar?_ADerrubarClient=sim&_AActionName=TnArqDPImportarLctoFisNFEXML&_ACriarNovoClient=nao"},
      {"generic process", "{}", true, true, "tk",
       base + "/ProcessoExecutar?_ADerrubarClient=sim&_AActionName=TnDPJobExecutorProcessosGenericos&_tokenapi=tk"},
      {"generic ignores the routine's action", R"({"ACTIONNAME":"TnX"})", false, true, "",
       base + "/ProcessoExecutar?_ADerrubarClient=nao&_AActionName=TnDPJobExecutorProcessosGenericos"},
      {"release", std::string(kParametrosLiberarServicoPausado), true, true, "",
       base + "/ProcessoExecutar?_ADerrubarClient=sim&_AActionName=TnDPJobExecutorProcessosGenericos"},
      {"values encoded", R"({"ACTIONNAME":"Tn A&b=c#d"})", false, false, "x&_AActionName=y",
       base + "/Executar?_ADerrubarClient=nao&_AActionName=Tn%20A%26b%3Dc%23d&_tokenapi=x%26_AActionName%3Dy"},
  };
  for (const Caso& c : casos) {
    // Only the parameters and the drop flag are given; the builder reads no other field of the
    // routine.
    TnRotinaJobs rotina{c.parametros, c.descarta};
    EXPECT_EQ(MontarUrlRotina(8123, rotina, c.generico, c.token), c.url) << c.nome;
  }
}

// Gives each test its own log folder, clock, queue and post record. The list is a local of the
// test body, so its threads have been joined before these members go away.
class ExecutorasTest : public ::testing::Test {
 protected:
  // The run history is written below this folder, which is where Historico reads it back.
  void SetUp() override { product::SetPastaLogs(logs_.path().string()); }
  // Runs before the fixture's members are destroyed, so the log folder setting is changed while
  // the temporary folder still exists.
  void TearDown() override { product::SetPastaLogs({}); }

  // The default port is the one written into kExecutar and kGenerico; a test that passes another
  // port cannot compare against those two.
  jobs::model::TnConfiguracoesAtualizarRec Config(int threads, std::string token = {}, int64_t porta = 8123) {
    jobs::model::TnConfiguracoesAtualizarRec c;
    c.habilitado = true;
    c.host_executor = "localhost";
    c.porta_http = porta;
    c.quantidade_threads = threads;
    c.token_api = std::move(token);
    return c;
  }
  // Each client made here reports to the same registro_, so posts from several threads end up in
  // one record.
  HttpClientFactory Fabrica() {
    return [this] { return std::make_unique<FakeHttpClient>(registro_); };
  }
  // The routines are filled in before the entry is queued, as the executor reads them without the
  // queue's lock. A routine lists its parameters, its drop flag and, optionally, its build code.
  // The shared pointer lets a test recognise the same entry in the queue later.
  static AgendamentoPtr Entrada(int32_t job, int64_t cfg, std::vector<TnRotinaJobs> rotinas) {
    auto a = std::make_shared<TnAgendamentoJobs>(job, cfg);
    a->ObjectListRotina = std::move(rotinas);
    return a;
  }
  bool FilaVazia() { return fila_.Entradas().empty(); }
  // Returns the history lines in file order, without their first two blank-separated fields; a
  // missing file gives an empty list.
  std::vector<std::string> Historico() {
    std::ifstream in(logs_.path() / (std::string(product::TnZabriHistorico::kNome) + ".log"));
    std::vector<std::string> linhas;
    // Finds the second blank and keeps what follows it. With fewer than two blanks find gives
    // npos, and npos + 1 wraps to 0, so the line is kept whole.
    for (std::string l; std::getline(in, l);) linhas.push_back(l.substr(l.find(' ', l.find(' ') + 1) + 1));
    return linhas;
  }
  std::vector<std::string> Urls() {
    std::vector<std::string> urls;
    for (const Post& p : registro_.Posts()) urls.push_back(p.url);
    return urls;
  }

  TempDir logs_;
  FakeClock clock_;
  // Must stay below clock_: members are built in declaration order and this one is initialised
  // from the clock.
  TnFilaAgendamentoJobs fila_{clock_};
  Registro registro_;
};

// Ends with the question mark, so a test appends the query starting at its first parameter.
const std::string kExecutar = "http://127.0.0.1:8123/TZoltDMJobs/Executar?";
// Used for the generic entry and for the release alike, since both drop the client and go out
// under the generic action. It has no token part, so it fits only a Config without a token.
const std::string kGenerico =
    "http://127.0.0.1:8123/TZoltDMJobs/ProcessoExecutar"
    "?_ADerrubarClient=sim&_AActionName=TnDPJobExecutorProcessosGenericos";

TEST_F(ExecutorasTest, PostsTheRoutinesInOrderThenRemovesTheEntry) {
  platform::log::CaptureForTest captura(platform::log::kInfo | platform::log::kError);
  const std::string p1 = R"({"ACTIONNAME":"TnA","pCodigoJob":2})";
  const std::string p2 = R"({"ACTIONNAME":"TnB"})";
  fila_.Adicionar(Entrada(2, 9, {{p1, true}, {p2, false}}), false);
  {
    // The blanks around the token must not reach the URL. The inner scope joins the thread before
    // the posts, the history and the captured log are examined.
    TnObjectListThreadExecutoraJobs lista(Config(1, " segredo "), fila_, clock_, Fabrica());
    ASSERT_TRUE(WaitForCondition([&] { return FilaVazia(); }));
  }

  const auto posts = registro_.Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].url, kExecutar + "_ADerrubarClient=sim&_AActionName=TnA&_tokenapi=segredo");
  EXPECT_EQ(posts[1].url, kExecutar + "_ADerrubarClient=nao&_AActionName=TnB&_tokenapi=segredo");
  EXPECT_EQ(posts[0].body, p1);
  EXPECT_EQ(posts[1].body, p2);
  for (const Post& p : posts) {
    EXPECT_EQ(p.content_type, "application/json; charset=utf-8");
    // The 720 minutes written out in milliseconds, 43,200,000, instead of reusing the constant, so
    // a changed constant shows up here.
    EXPECT_EQ(p.timeout, std::chrono::milliseconds(720 * 60 * 1000));
  }
  // Each post leaves two lines, ending in 0 at its start and 1 at its end. The 2 in the middle is
  // the origin of job-service posts, not the job code: TnB's parameters carry no code and its
  // lines show it as well.
  EXPECT_EQ(Historico(), (std::vector<std::string>{"TnA;2;0", "TnA;2;1", "TnB;2;0", "TnB;2;1"}));

  // The post is logged with its token hidden.
  EXPECT_TRUE(captura.Contains(platform::log::kInfo, "_AActionName=TnA&_tokenapi=hiddentoken, ThreadID: "));
  // Looks at each captured line, not just the post's own, so the token may not surface in any
  // other info or error line either.
  for (const auto& linha : captura.Lines()) EXPECT_EQ(linha.text.find("segredo"), std::string::npos) << linha.text;
}

TEST_F(ExecutorasTest, FailingPostEndsTheEntryWhichStillLeavesTheQueue) {
  // Lets the 500 ms and 5 s pauses pass without an Advance, so the thread reaches the second entry
  // by itself.
  clock_.SetInstantWaits();
  // Set before the list exists, because the executor threads call this hook as soon as they post.
  registro_.ao_postar = [](const Post& p) {
    if (p.body.find("TnFalha") != std::string::npos) {
      throw http::HttpClientError("POST http://127.0.0.1:8123/TZoltDMJobs/Executar: 500", 500);
    }
  };
  fila_.Adicionar(Entrada(2, 1,
                          {{R"({"ACTIONNAME":"TnA"})", false},
                           {R"({"ACTIONNAME":"TnFalha"})", false},
                           {R"({"ACTIONNAME":"TnNunca"})", false}}),
                  false);
  TnObjectListThreadExecutoraJobs lista(Config(1), fila_, clock_, Fabrica());
  std::vector<std::chrono::milliseconds> esperas;
  // The waits are collected across polls, since a single poll may see only some of them. The 5 s
  // pause comes after the failure was rethrown, and the entry is removed before that, so the queue
  // can be checked below without another wait.
  ASSERT_TRUE(WaitForCondition([&] {
    for (auto w : clock_.TakeWaits()) esperas.push_back(w);
    return std::count(esperas.begin(), esperas.end(), kPausaAposErro) == 1;
  }));
  EXPECT_TRUE(FilaVazia());
  // The failing post is recorded as well, and TnNunca is absent because the first failure ends the
  // loop over the routines.
  EXPECT_EQ(Urls(), (std::vector<std::string>{kExecutar + "_ADerrubarClient=nao&_AActionName=TnA",
                                              kExecutar + "_ADerrubarClient=nao&_AActionName=TnFalha"}));
  const auto historico = Historico();
  EXPECT_NE(std::find(historico.begin(), historico.end(), "TnFalha;2;1"), historico.end()) << "end recorded";

  // The thread goes on with the next entry.
  fila_.Adicionar(Entrada(2, 2, {{R"({"ACTIONNAME":"TnDepois"})", false}}), false);
  // Two posts came from the failed entry, so the third one belongs to the new entry.
  ASSERT_TRUE(WaitForCondition([&] { return registro_.Count() == 3; }));
  EXPECT_EQ(registro_.Posts()[2].url, kExecutar + "_ADerrubarClient=nao&_AActionName=TnDepois");
}

// The generic-process entry goes to ProcessoExecutar; once it left the queue
// (so other entries may start) the paused services are released, also when
// its own post failed; the entry after it is an ordinary one again.
TEST_F(ExecutorasTest, GenericEntryIsFollowedByTheReleaseAfterItsRemoval) {
  for (bool falha : {false, true}) {
    SCOPED_TRACE(falha ? "generic post fails" : "generic post succeeds");
    // A fresh record per pass, so the count of 3 below starts from zero each time.
    Registro registro;
    clock_.SetInstantWaits();
    auto generico = Entrada(-1, -1, {{"{}", true}});
    generico->ExecutorProcessoGenerico = true;
    // Starts as true so that the check below fails if the release is never posted.
    bool generico_na_fila_ao_liberar = true;
    // Runs on the executor thread during the post, so it sees the queue exactly as it is when the
    // release goes out.
    registro.ao_postar = [&](const Post& p) {
      if (p.body == kParametrosLiberarServicoPausado) {
        const auto entradas = fila_.Entradas();
        generico_na_fila_ao_liberar = std::find(entradas.begin(), entradas.end(), generico) != entradas.end();
      } else if (falha && p.body == "{}") {
        throw http::HttpClientError("connection refused");
      }
    };
    fila_.Adicionar(Entrada(2, 5, {{R"({"ACTIONNAME":"TnDepois"})", false}}), false);
    // Queued second but posted first, as the check on the first post shows: true puts it ahead of
    // the ordinary entry.
    fila_.Adicionar(generico, true);
    TnObjectListThreadExecutoraJobs lista(Config(1), fila_, clock_,
                                          [&] { return std::make_unique<FakeHttpClient>(registro); });
    // The three posts are the generic one, the release and TnDepois. The count is the same when
    // the generic post fails, because the release is still sent before the failure is rethrown.
    ASSERT_TRUE(WaitForCondition([&] { return registro.Count() == 3 && FilaVazia(); }));

    const auto posts = registro.Posts();
    EXPECT_EQ(posts[0].url, kGenerico);
    EXPECT_EQ(posts[0].body, "{}");
    EXPECT_EQ(posts[1].url, kGenerico);
    EXPECT_EQ(posts[1].body, R"({"pInicializacaoServicoPausado": "False"})");
    EXPECT_FALSE(generico_na_fila_ao_liberar);
    // The plain Executar URL shows that the thread's generic flag was cleared before the release,
    // so it does not carry over to the next entry.
    EXPECT_EQ(posts[2].url, kExecutar + "_ADerrubarClient=nao&_AActionName=TnDepois");
  }
}

// Holds one of two threads inside its first post, so the listing can be read at a known point.
TEST_F(ExecutorasTest, ListingShowsTheEntryOfAThreadInsideAPost) {
  Gate portao;
  registro_.ao_postar = [&](const Post& p) {
    if (p.body.find("TnLento") != std::string::npos) portao.Esperar();
  };
  const std::string p1 = R"({"ACTIONNAME":"TnLento"})";
  const std::string p2 = R"({"ACTIONNAME":"TnSegunda"})";
  fila_.Adicionar(Entrada(2, 77, {{p1, false}, {p2, false}}), false);
  TnObjectListThreadExecutoraJobs lista(Config(2), fila_, clock_, Fabrica());
  // From here the entry is certainly marked as current: the thread stores it before it posts the
  // first routine.
  portao.AguardarAlguemDentro();

  const auto info = lista.Listar();
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0].Thread, 1);
  EXPECT_EQ(info[1].Thread, 2);
  // Either thread may have taken the entry, so the busy one is searched for rather than assumed to
  // be the first.
  const auto ocupada =
      std::find_if(info.begin(), info.end(), [](const ExecutorThreadInfo& i) { return i.Agendamento.has_value(); });
  ASSERT_NE(ocupada, info.end());
  EXPECT_EQ(ocupada->Agendamento->CodigoJob, 2);
  EXPECT_EQ(ocupada->Agendamento->CodigoJobCFG, 77);
  EXPECT_TRUE(ocupada->Agendamento->Processando);
  // Both routines are listed although only the first has been posted; the copy describes the whole
  // entry, not its progress.
  EXPECT_EQ(ocupada->Agendamento->ParamRotinas, (std::vector<std::string>{p1, p2}));
  EXPECT_EQ(std::count_if(info.begin(), info.end(), [](const auto& i) { return i.Agendamento.has_value(); }), 1);

  // Asking the threads to stop does not wait, and the busy one finishes its entry.
  lista.SuspenderTodas();
  portao.Abrir();
  // A thread clears its current entry before it removes it from the queue, so once the queue is
  // empty the listing below can no longer show one.
  ASSERT_TRUE(WaitForCondition([&] { return FilaVazia(); }));
  EXPECT_EQ(registro_.Count(), 2u);
  for (const auto& i : lista.Listar()) EXPECT_FALSE(i.Agendamento.has_value());
}

TEST_F(ExecutorasTest, DataUltimaExecIsSetAfterACompleteCycle) {
  TnObjectListThreadExecutoraJobs lista(Config(1), fila_, clock_, Fabrica());
  // The thread has found the queue empty and is now in its pause. The time is stored only after
  // that pause, so it must still be zero.
  clock_.WaitForWaiters(1);
  EXPECT_EQ(lista.Listar()[0].DataUltimaExec, DataHora{});
  clock_.Advance(kPausaCiclo);
  ASSERT_TRUE(WaitForCondition([&] { return lista.Listar()[0].DataUltimaExec != DataHora{}; }));
  // The clock stands still after the single Advance, so the thread's next pause does not end and
  // the stored time stays equal to now.
  EXPECT_EQ(lista.Listar()[0].DataUltimaExec, Agora(clock_));
}

TEST_F(ExecutorasTest, ResizeStopsTheOldestFirstAndAddsNewOnes) {
  TnObjectListThreadExecutoraJobs lista(Config(5), fila_, clock_, Fabrica());
  const auto cinco = lista.ThreadIDs();
  ASSERT_EQ(cinco.size(), 5u);

  // The difference is 3 - 5 = -2, so the first two threads go and the ids from index 2 on remain.
  // No Advance is needed: a stop request ends a thread's pause.
  lista.AtualizarQuantidadeExecutores(3);
  EXPECT_EQ(lista.ThreadIDs(), (std::vector<uint32_t>(cinco.begin() + 2, cinco.end())));

  lista.AtualizarQuantidadeExecutores(5);
  const auto de_novo = lista.ThreadIDs();
  ASSERT_EQ(de_novo.size(), 5u);
  // New threads are appended, so the three survivors keep positions 0 to 2 and the new ones take 3
  // and 4.
  EXPECT_EQ(std::vector<uint32_t>(de_novo.begin(), de_novo.begin() + 3),
            (std::vector<uint32_t>(cinco.begin() + 2, cinco.end())));
  // The new ones are running threads of their own.
  EXPECT_NE(de_novo[3], de_novo[4]);
  // The new ids are not compared with those of the removed threads, because the system may reuse
  // the id of a thread that has ended.
  EXPECT_NE(de_novo[3], 0u);

  // A difference of 0 takes neither branch, so the same threads stay.
  lista.AtualizarQuantidadeExecutores(5);
  EXPECT_EQ(lista.ThreadIDs(), de_novo);
  EXPECT_EQ(lista.Count(), 5);
}

TEST_F(ExecutorasTest, NoThreadsForACountOfZeroOrLess) {
  for (int n : {0, -2}) {
    TnObjectListThreadExecutoraJobs lista(Config(n), fila_, clock_, Fabrica());
    EXPECT_EQ(lista.Count(), 0);
    EXPECT_TRUE(lista.Listar().empty());
  }
}

// A thread removed by a resize finishes its whole entry first; the call waits
// for it, but listings see the smaller set at once.
TEST_F(ExecutorasTest, ResizeWaitsForABusyThreadToFinishItsEntry) {
  Gate portao;
  registro_.ao_postar = [&](const Post& p) {
    if (p.body.find("TnLento") != std::string::npos) portao.Esperar();
  };
  fila_.Adicionar(Entrada(2, 1, {{R"({"ACTIONNAME":"TnLento"})", false}, {R"({"ACTIONNAME":"TnSegunda"})", false}}),
                  false);
  TnObjectListThreadExecutoraJobs lista(Config(1), fila_, clock_, Fabrica());
  portao.AguardarAlguemDentro();

  std::atomic<bool> terminou{false};
  // The resize blocks until the removed thread has ended, so it runs on a thread of its own while
  // this one watches the list and opens the gate.
  std::jthread redimensiona([&] {
    lista.AtualizarQuantidadeExecutores(0);
    terminou = true;
  });
  // Reaches 0 while the resize is still waiting: the thread leaves the set under the list's lock,
  // but is waited for outside it.
  ASSERT_TRUE(WaitForCondition([&] { return lista.Count() == 0; }));
  EXPECT_TRUE(lista.Listar().empty());
  // Cannot be a matter of timing, as the executor is held by the gate that is still closed.
  EXPECT_FALSE(terminou.load());

  portao.Abrir();
  redimensiona.join();
  EXPECT_TRUE(terminou.load());
  // Opening the gate lets the rest of the entry run, so TnSegunda was posted too although the stop
  // had been requested before.
  EXPECT_EQ(registro_.Count(), 2u);
  EXPECT_TRUE(FilaVazia());
}

// What the threads asked to end: one call per entry whose run could not finish.
class Encerramentos {
 public:
  struct Chamada {
    std::vector<jobs::model::BuildPendente> builds;
    jobs::model::TnStatusBuildJob status;
    bool entrada_na_fila;  // the entry had not left the queue yet
  };
  // `fila`: whose entries are checked at each call; `falhar`: each call throws.
  EncerrarBuilds Funcao(TnFilaAgendamentoJobs& fila, bool falhar = false) {
    // Keeps references to this object and to the queue, so both must outlive the list that holds
    // the function.
    return [this, &fila, falhar](const std::vector<jobs::model::BuildPendente>& builds, jobs::model::TnStatusBuildJob status) {
      {
        platform::MutexLock lock(mu_);
        // Checks only that the queue is not empty, so it speaks for the failed entry only while no
        // other entry is queued. The call is recorded before any throw, so a failing close is
        // counted too.
        chamadas_.push_back({builds, status, !fila.Entradas().empty()});
      }
      if (falhar) throw std::runtime_error("banco fora do ar");
    };
  }
  std::vector<Chamada> Chamadas() {
    platform::MutexLock lock(mu_);
    return chamadas_;
  }

 private:
  platform::Mutex mu_;
  std::vector<Chamada> chamadas_ GUARDED_BY(mu_);
};

// Turns the builds into plain pairs, which can be compared with an expected list in one step.
std::vector<std::pair<int64_t, std::string>> Pares(const std::vector<jobs::model::BuildPendente>& builds) {
  std::vector<std::pair<int64_t, std::string>> r;
  for (const auto& b : builds) r.emplace_back(b.codigo_build, b.mensagem);
  return r;
}

// A post that fails (the executor crashed, was ended, none could be had, the
// token was refused) leaves its build and the later routines' builds pending:
// the thread ends them, failed with the reason, before the entry leaves the
// queue, so the configuration is back on its schedule; builds of routines that
// ran are not touched. A failing close is logged and the thread goes on.
TEST_F(ExecutorasTest, AFailedPostEndsTheEntrysPendingBuildsWhileItIsStillQueued) {
  clock_.SetInstantWaits();
  registro_.ao_postar = [](const Post& p) {
    if (p.body.find("TnFalha") != std::string::npos) {
      throw http::HttpClientError("POST http://127.0.0.1:8123/TZoltDMJobs/Executar: 500 executor encerrado", 500);
    }
  };
  for (bool falhar : {false, true}) {
    SCOPED_TRACE(falhar ? "the close fails" : "the close succeeds");
    Encerramentos encerramentos;
    // The failure is at index 1, so closing starts there: 12 gets the error text, 13 the text for
    // routines not run, and the last is skipped because its code is 0. Build 11 lies before the
    // index and is left alone.
    fila_.Adicionar(Entrada(2, 1,
                            {{R"({"ACTIONNAME":"TnA"})", false, 11},
                             {R"({"ACTIONNAME":"TnFalha"})", false, 12},
                             {R"({"ACTIONNAME":"TnNunca"})", false, 13},
                             {R"({"ACTIONNAME":"TnSemBuild"})", false, 0}}),
                    false);
    TnObjectListThreadExecutoraJobs lista(Config(1), fila_, clock_, Fabrica(), encerramentos.Funcao(fila_, falhar));
    // The close runs before the removal, so an empty queue means the call has been recorded, also
    // when it threw.
    ASSERT_TRUE(WaitForCondition([&] { return FilaVazia(); }));
    const auto chamadas = encerramentos.Chamadas();
    ASSERT_EQ(chamadas.size(), 1u);
    EXPECT_EQ(chamadas[0].status, jobs::model::TnStatusBuildJob::kFalha);
    EXPECT_TRUE(chamadas[0].entrada_na_fila) << "ended while the configuration was still queued";
    EXPECT_EQ(Pares(chamadas[0].builds),
              (std::vector<std::pair<int64_t, std::string>>{
                  {12, std::string(kMensagemRotinaFalhou) +
                           "POST http://127.0.0.1:8123/TZoltDMJobs/Executar: 500 executor encerrado"},
                  {13, std::string(kMensagemRotinaNaoExecutada)}}));

    // An entry whose routines all ran leaves nothing to end.
    const size_t antes = registro_.Count();
    fila_.Adicionar(Entrada(2, 2, {{R"({"ACTIONNAME":"TnB"})", false, 21}}), false);
    ASSERT_TRUE(WaitForCondition([&] { return registro_.Count() == antes + 1 && FilaVazia(); }));
    EXPECT_EQ(encerramentos.Chamadas().size(), 1u);
  }
}

// A post cut short by a stop (its executor ended): the entry's builds end
// cancelled with the stop text, not as a failure of the job.
TEST_F(ExecutorasTest, APostCutByAStopCancelsTheEntrysBuildsWithTheStopText) {
  Gate portao;
  registro_.ao_postar = [&](const Post&) {
    portao.Esperar();
    throw http::HttpClientError("POST http://127.0.0.1:8123/TZoltDMJobs/Executar: 500", 500);
  };
  Encerramentos encerramentos;
  fila_.Adicionar(Entrada(2, 1, {{R"({"ACTIONNAME":"TnA"})", false, 31}, {R"({"ACTIONNAME":"TnB"})", false, 32}}),
                  false);
  TnObjectListThreadExecutoraJobs lista(Config(1), fila_, clock_, Fabrica(), encerramentos.Funcao(fila_));
  portao.AguardarAlguemDentro();
  // The stop must come before the gate opens: the thread reads its stop token after the post has
  // failed, and without a request the builds would end as kFalha.
  lista.SuspenderTodas();
  portao.Abrir();
  ASSERT_TRUE(WaitForCondition([&] { return FilaVazia(); }));
  const auto chamadas = encerramentos.Chamadas();
  ASSERT_EQ(chamadas.size(), 1u);
  EXPECT_EQ(chamadas[0].status, jobs::model::TnStatusBuildJob::kCancelado);
  // Both builds carry the stop text, and the post's own error appears in neither of them.
  EXPECT_EQ(Pares(chamadas[0].builds), (std::vector<std::pair<int64_t, std::string>>{
                                           {31, std::string(kMensagemParada)}, {32, std::string(kMensagemParada)}}));
}

// A stop waits for busy threads up to its bound on the clock, and no longer.
TEST_F(ExecutorasTest, WaitingForStoppedThreadsEndsAtTheBound) {
  Gate portao;
  registro_.ao_postar = [&](const Post&) { portao.Esperar(); };
  fila_.Adicionar(Entrada(2, 1, {{R"({"ACTIONNAME":"TnLento"})", false}}), false);
  // The idle thread ends at once when asked, so only the one inside the gate can keep the wait
  // from succeeding.
  TnObjectListThreadExecutoraJobs lista(Config(2), fila_, clock_, Fabrica());
  portao.AguardarAlguemDentro();
  lista.SuspenderTodas();

  // Runs AguardarTodas(limite), moving the clock until it answers; answers its
  // result and how much clock time it took.
  auto aguardar = [&](std::chrono::milliseconds limite) {
    // Holds -1 until the wait has answered, then 1 if the threads ended and 0 if the bound was
    // reached.
    std::atomic<int> resultado{-1};
    const auto inicio = clock_.Now();
    // The wait polls on the fake clock, so it needs its own thread while this one moves the time.
    std::jthread espera([&] { resultado = lista.AguardarTodas(limite) ? 1 : 0; });
    // Moves the clock by at most 100,000 steps of 10 ms, which is 1000 s: well past the 30 s
    // bound, and well short of the hour used below.
    for (int i = 0; i < 100000 && resultado.load() == -1; ++i) {
      clock_.Advance(10ms);
      std::this_thread::yield();
    }
    if (resultado.load() == -1) clock_.Advance(limite);  // ends the wait: it answers late
    espera.join();
    return std::make_pair(resultado.load(), clock_.Now() - inicio);
  };
  const auto [ocupada, esperou] = aguardar(30s);
  EXPECT_EQ(ocupada, 0) << "the busy thread is still posting";
  // Only a lower limit, because the loop may push the clock further before the waiting thread gets
  // to answer.
  EXPECT_GE(esperou, 30s);

  portao.Abrir();
  // A bound far beyond the clock the loop moves: the answer cannot depend on
  // how soon the freed thread gets a processor.
  EXPECT_EQ(aguardar(std::chrono::hours(1)).first, 1);
}

// The real client against a job-service stub on the loopback: query values
// arrive as they were, and an error answer ends the entry.
TEST_F(ExecutorasTest, PostsOverHttpAndStopsAtAnErrorAnswer) {
  clock_.SetInstantWaits();
  struct Chamada {
    std::string acao, token, derrubar, content_type, body;
  };
  // Guards chamadas, which the server's handler fills while the test thread reads it. Both are
  // declared before the server, so they outlive it.
  platform::Mutex mu;
  std::vector<Chamada> chamadas;
  // The name has to match the path segment of the executor's URLs. The server runs on the real
  // clock; only the executor uses the fake one.
  auto jobs = std::make_shared<platform::rest::RestServer>("TZoltDMJobs", platform::os::Clock::Real());
  jobs->AddMethod("Executar", [&](platform::rest::Context& ctx) {
    Chamada c{ctx.InputUtf8OrVoid("_AActionName"), ctx.InputUtf8OrVoid("_tokenapi"),
              ctx.InputUtf8OrVoid("_ADerrubarClient"),
              std::string(platform::rest::FindHeader(ctx.request().headers, "Content-Type")), ctx.request().body};
    // Taken before c is moved into the list, after which its action can no longer be relied on.
    const bool falha = c.acao == "TnFalha";
    {
      platform::MutexLock lock(mu);
      chamadas.push_back(std::move(c));
    }
    if (falha) {
      ctx.ReturnsError(500, "falhou");
    } else {
      ctx.Returns("{}", 200, "application/json");
    }
  });
  platform::rest::testing::LoopbackServer servidor({jobs});

  const std::string p1 = R"({"ACTIONNAME":"Tn X&Y#1","v":"á"})";
  fila_.Adicionar(Entrada(2, 3,
                          {{p1, true}, {R"({"ACTIONNAME":"TnFalha"})", false}, {R"({"ACTIONNAME":"TnNunca"})", false}}),
                  false);
  {
    // No factory is given, so the list falls back to the real client. The token travels as
    // a%26b%20c and must arrive decoded. Leaving the scope joins the thread, so no late post for
    // TnNunca could slip past the count below.
    TnObjectListThreadExecutoraJobs lista(Config(1, "a&b c", servidor.port()), fila_, clock_);
    ASSERT_TRUE(WaitForCondition([&] {
      platform::MutexLock lock(mu);
      return chamadas.size() == 2 && FilaVazia();
    }));
  }
  platform::MutexLock lock(mu);
  ASSERT_EQ(chamadas.size(), 2u);
  EXPECT_EQ(chamadas[0].acao, "Tn X&Y#1");
  EXPECT_EQ(chamadas[0].token, "a&b c");
  EXPECT_EQ(chamadas[0].derrubar, "sim");
  EXPECT_EQ(chamadas[0].content_type, "application/json; charset=utf-8");
  // The body is sent as it was queued, including the character outside ASCII; only the query
  // values are encoded.
  EXPECT_EQ(chamadas[0].body, p1);
  EXPECT_EQ(chamadas[1].acao, "TnFalha");
  EXPECT_EQ(chamadas[1].derrubar, "nao");
}

}  // namespace
}  // namespace jobs::scheduler
