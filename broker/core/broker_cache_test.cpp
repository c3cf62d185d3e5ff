/*
 * Drives one TPirelCache per case against a clock the test moves by hand, so lifetimes and waits
 * are checked to the millisecond without real delays. For duplicate requests the path is fixed:
 * CheckRequestIncache returns false to the first caller, which must process the request and
 * publish it with ReturnCallCache, while later callers with the same key block inside the check
 * until they get an answer, a redirect, a timeout or a stop. Threads are lined up through the
 * clock's waiter count before time moves. Entry counts are read back from the cache's own JSON
 * statistics, which shows whether entries are dropped as well as what callers receive. The lookup
 * cases add a cache service object that the test can read, write and make fail.
 */
#include "broker/core/broker_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "broker/core/testing/fake_cache_service.h"
#include "platform/cipher/cipher.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/temp_dir.h"
#include "platform/os/testing/wait.h"
#include "platform/rest/json.h"

namespace broker::core {
namespace {

namespace json = platform::json;
using namespace std::chrono_literals;
using platform::os::testing::FakeClock;

// Two calls with equal arguments give requests with the same cache key. An empty cookie leaves the
// Cookie header out altogether instead of sending an empty one.
platform::rest::Request Pedido(std::string url, std::string body, std::string cookie = "abc") {
  platform::rest::Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  if (!cookie.empty()) r.headers.push_back({"Cookie", std::string(kNomeCookie) + "=" + cookie});
  return r;
}

CachedRequest Requisicao(platform::rest::Request in) {
  CachedRequest req;
  req.In = std::move(in);
  return req;
}

// Reads the count through GeCookieStats, so it works only for members that the statistics JSON
// carries.
int64_t Contagem(TPirelCache& cache, platform::rest::MvcSession& sessao, std::string_view membro) {
  return json::GetInt(json::Parse(cache.GeCookieStats(sessao)), membro);
}

// clock_ comes first because sessoes_ and stats_ are built from it. Members are destroyed in
// reverse order, so the clock also outlives both of them.
class BrokerCache : public ::testing::Test {
 protected:
  // The options hold a pointer to sessoes_ and a token of parada_, so a cache built from them must
  // not outlive the fixture. In these tests the cache is a local of the test body, which ends
  // earlier.
  OpcoesPirelCache Opcoes() {
    OpcoesPirelCache o;
    o.parada = parada_.get_token();
    o.sessions = &sessoes_;
    return o;
  }

  FakeClock clock_;
  // This function ties a session to its request token: user "Bia" gives "tok-Bia". Tests that want
  // a stored session to look recently used must register that token, not the name the cookie is
  // stored under. A session without a user gives an empty token.
  RecordSessions<TCookieDataModulo> sessoes_{
      clock_, [](const TCookieDataModulo& r) { return r.Usuario.empty() ? std::string{} : "tok-" + r.Usuario; }};
  Statistics stats_{clock_, [](std::string_view) {}};
  std::stop_source parada_;
  platform::rest::MvcSession sessao_;
};

// ---- Request key

TEST_F(BrokerCache, RequestKeyCoversCookieUrlAndTheWholeBody) {
  // The two texts differ only at index 5500 of 6000, so a key built from the first 5000 characters
  // alone would wrongly match them.
  const std::string longo(6000, 'x');
  std::string longo_diferente = longo;
  longo_diferente[5500] = 'y';
  struct Caso {
    const char* nome;
    platform::rest::Request a, b;
    bool mesma;
  };
  // A numeric PROCESSID is left out of the key, so 17 and 99 with the same remaining body count as
  // one request. The same field as text stays in, and "17" and "99" give two keys.
  const Caso casos[] = {
      {"identical", Pedido("/root/Consulta?x=1", R"({"a":1})"), Pedido("/root/Consulta?x=1", R"({"a":1})"), true},
      {"other cookie", Pedido("/root/Consulta", "{}", "abc"), Pedido("/root/Consulta", "{}", "abd"), false},
      {"other url", Pedido("/root/Consulta?x=1", "{}"), Pedido("/root/Consulta?x=2", "{}"), false},
      {"other body", Pedido("/root/Consulta", R"({"a":1})"), Pedido("/root/Consulta", R"({"a":2})"), false},
      {"non-zero PROCESSID", Pedido("/root/Executar", R"({"PROCESSID":17,"a":1})"),
       Pedido("/root/Executar", R"({"PROCESSID":99,"a":1})"), true},
      {"PROCESSID as text", Pedido("/root/Executar", R"({"PROCESSID":"17"})"),
       Pedido("/root/Executar", R"({"PROCESSID":"99"})"), false},
      {"long bodies differing after 5000 characters", Pedido("/root/Gravar", longo),
       Pedido("/root/Gravar", longo_diferente), false},
  };
  for (const Caso& c : casos) {
    const std::string ka = TPirelCache::GerarChaveRequest(c.a);
    const std::string kb = TPirelCache::GerarChaveRequest(c.b);
    // The key has 32 characters for a 2-character body and for a 6000-character one alike.
    EXPECT_EQ(ka.size(), 32u) << c.nome;
    EXPECT_EQ(ka == kb, c.mesma) << c.nome;
  }
}

// ---- Duplicate requests

TEST_F(BrokerCache, DuplicateGetsTheFirstAnswerAndTheEntryGoes) {
  TPirelCache cache(clock_, stats_, Opcoes());
  auto primeira = Requisicao(Pedido("/root/Executar", R"({"PROCESSID":1,"a":1})"));
  // False makes this caller the owner of the entry: it has to process the request and call
  // ReturnCallCache, or duplicates wait until they time out.
  ASSERT_FALSE(cache.CheckRequestIncache(primeira));

  CachedRequest duplicada = Requisicao(Pedido("/root/Executar", R"({"PROCESSID":2,"a":1})"));
  bool respondida = false;
  std::jthread t([&] {
    // The active request must be opened on the waiting thread and stay alive during the check,
    // because the wait reports its step to it. That step is what RequestsAtivas shows below.
    auto ativa = stats_.IniciarRequest("/root/Executar", "", "");
    respondida = cache.CheckRequestIncache(duplicada);
  });
  // Returns once the duplicate is blocked on the clock. Without it the step text might not be set
  // yet, and the later Advance could pass before the wait begins, leaving join() hanging.
  clock_.WaitForWaiters(1);
  const auto ativas = stats_.RequestsAtivas();
  EXPECT_TRUE(ativas.size() == 1 && ativas[0].Steps == "-Aguardando cache");

  primeira.OutHead = "X-A: 1";
  primeira.OutBody = R"({"ok":true})";
  primeira.OutStatus = 201;
  primeira.OutInternalState = 7;
  // Publishing has to come before the clock moves. A waiter that woke first would find no answer
  // and wait again, with nobody left to advance the clock.
  cache.ReturnCallCache(primeira);
  clock_.Advance(500ms);
  t.join();

  EXPECT_TRUE(respondida);
  EXPECT_EQ(duplicada.OutHead, "X-A: 1");
  EXPECT_EQ(duplicada.OutBody, R"({"ok":true})");
  EXPECT_EQ(duplicada.OutStatus, 201);
  EXPECT_EQ(duplicada.OutInternalState, 7u);
  // The only waiter has taken its copy, so the entry is already gone.
  EXPECT_EQ(Contagem(cache, sessao_, "DicCacheRequest"), 0);
  // Nobody waits for the next one: it is processed.
  auto outra = Requisicao(Pedido("/root/Executar", R"({"PROCESSID":3,"a":1})"));
  EXPECT_FALSE(cache.CheckRequestIncache(outra));
  // With no duplicate waiting, publishing drops the entry at once instead of keeping the answer
  // for later requests.
  cache.ReturnCallCache(outra);
  EXPECT_EQ(Contagem(cache, sessao_, "DicCacheRequest"), 0);
}

TEST_F(BrokerCache, DuplicateGivesUpWith504AfterTheWaitLimit) {
  OpcoesPirelCache o = Opcoes();
  o.intervalo_espera = 250ms;
  TPirelCache cache(clock_, stats_, o);
  // Waits now return at once, so the duplicate can run through its whole limit on this thread
  // while the first request stays unanswered.
  clock_.SetInstantWaits();
  auto primeira = Requisicao(Pedido("/root/Lento", "{}"));
  ASSERT_FALSE(cache.CheckRequestIncache(primeira));

  auto duplicada = Requisicao(Pedido("/root/Lento", "{}"));
  EXPECT_TRUE(cache.CheckRequestIncache(duplicada));
  EXPECT_EQ(duplicada.OutStatus, 504);
  // The body is a JSON string, so the quotes are part of the text.
  EXPECT_EQ(duplicada.OutBody, "\"Timeout aguardando resposta do servidor.\"");
  const auto esperas = clock_.TakeWaits();
  // 240 waits of 250 ms make exactly 60 s and the 241st makes 60.25 s, so the duplicate gives up
  // one interval after the full minute.
  EXPECT_EQ(esperas.size(), 241u);
  for (auto e : esperas) ASSERT_EQ(e, 250ms);

  // The last waiter dropped the entry: the same request is first again.
  EXPECT_EQ(Contagem(cache, sessao_, "DicCacheRequest"), 0);
  auto depois = Requisicao(Pedido("/root/Lento", "{}"));
  EXPECT_FALSE(cache.CheckRequestIncache(depois));
}

TEST_F(BrokerCache, OldestOfSixWaitingDuplicatesIsRedirectedTheOthersGetTheAnswer) {
  TPirelCache cache(clock_, stats_, Opcoes());
  auto primeira = Requisicao(Pedido("/root/Consulta", R"({"q":1})"));
  ASSERT_FALSE(cache.CheckRequestIncache(primeira));

  constexpr int kDuplicadas = 6;
  // The vector is sized before any thread starts and does not grow, so references to its elements
  // stay valid. Each thread works on its own element.
  std::vector<CachedRequest> duplicadas(kDuplicadas, Requisicao(Pedido("/root/Consulta", R"({"q":1})")));
  std::atomic<int> prontas{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < kDuplicadas; ++i) {
    threads.emplace_back([&, i] {
      EXPECT_TRUE(cache.CheckRequestIncache(duplicadas[i]));
      ++prontas;
    });
    clock_.WaitForWaiters(i + 1);  // arrival order is thread order
  }
  // Wakes all six while no answer exists. Only the oldest leaves, with a 307; the other five go
  // back to waiting.
  clock_.Advance(500ms);
  // Joining before the answer is published makes sure that this thread left through the redirect
  // and did not pick up the answer.
  threads[0].join();
  EXPECT_EQ(duplicadas[0].OutStatus, 307);

  primeira.OutBody = "resposta";
  primeira.OutStatus = 200;
  cache.ReturnCallCache(primeira);
  // One Advance might not be enough, since some of the five may not have re-entered their wait
  // yet. The clock is therefore moved again on each poll. The target is 6 because the redirected
  // thread has counted itself too.
  ASSERT_TRUE(platform::os::testing::WaitForCondition([&] {
    clock_.Advance(500ms);
    return prontas.load() == kDuplicadas;
  }));
  // Starts at 1 because element 0 holds the redirect. These threads are not joined yet, but each
  // increments prontas after its call returns, so seeing 6 makes their results readable here.
  for (int i = 1; i < kDuplicadas; ++i) {
    EXPECT_EQ(duplicadas[i].OutStatus, 200) << i;
    EXPECT_EQ(duplicadas[i].OutBody, "resposta") << i;
  }
  EXPECT_EQ(Contagem(cache, sessao_, "DicCacheRequest"), 0);
}

TEST_F(BrokerCache, PoolStopEndsTheWaitAndLeavesTheAnswerAsItWas) {
  TPirelCache cache(clock_, stats_, Opcoes());
  auto primeira = Requisicao(Pedido("/root/Consulta", "{}"));
  ASSERT_FALSE(cache.CheckRequestIncache(primeira));
  auto duplicada = Requisicao(Pedido("/root/Consulta", "{}"));
  // A marker status: finding 299 afterwards shows that the stop path wrote no status of its own.
  duplicada.OutStatus = 299;
  // A stopped wait still returns true, so the caller must not take the request for its own and
  // process it.
  std::jthread t([&] { EXPECT_TRUE(cache.CheckRequestIncache(duplicada)); });
  clock_.WaitForWaiters(1);
  // The stop alone ends the wait; the clock is not moved in this test.
  parada_.request_stop();
  t.join();
  EXPECT_EQ(duplicada.OutStatus, 299);
  EXPECT_TRUE(duplicada.OutBody.empty());
  // The stopped waiter no longer counts: publishing drops the entry.
  cache.ReturnCallCache(primeira);
  EXPECT_EQ(Contagem(cache, sessao_, "DicCacheRequest"), 0);
}

// ---- Cookies and sessions

TEST_F(BrokerCache, IdleTokensLoseCookieAndStopwatchAtThePurge) {
  TPirelCache cache(clock_, stats_, Opcoes());
  cache.SetCookie("velho", "OrvaneCloud=v");
  cache.RegistrarUltimaRequest("velho");
  clock_.Advance(10min);
  // Idle time is in microseconds: 10 min = 600 s = 600,000,000. A token that was not registered
  // reads as 0, the same as one used just now.
  EXPECT_EQ(cache.TempoUltimaRequest("velho"), 600'000'000);
  EXPECT_EQ(cache.TempoUltimaRequest("nenhum"), 0);
  // Brings "velho" to 30 min and 1 µs of idle time, just past half an hour.
  clock_.Advance(20min + 1us);

  cache.SetCookie("novo", "OrvaneCloud=n");
  // With the one for "velho" this makes 99 registrations. The purge is driven by that count across
  // all tokens, so an idle token keeps its cookie until enough requests arrive.
  for (int i = 0; i < 98; ++i) cache.RegistrarUltimaRequest("novo");
  EXPECT_EQ(cache.GetCookie("velho"), "OrvaneCloud=v");  // 99 registrations: no purge yet
  // The 100th registration runs the purge, which takes the cookie and the stopwatch together.
  cache.RegistrarUltimaRequest("novo");
  EXPECT_EQ(cache.GetCookie("velho"), "");
  EXPECT_EQ(cache.TempoUltimaRequest("velho"), 0);
  EXPECT_EQ(cache.GetCookie("novo"), "OrvaneCloud=n");

  // Removing a cookie by hand also drops its stopwatch, not just the text.
  cache.RemoveCookie("novo");
  EXPECT_EQ(cache.GetCookie("novo"), "");
  EXPECT_EQ(cache.TempoUltimaRequest("novo"), 0);
}

TEST_F(BrokerCache, CookieStatsAndActiveConnectionsReadTheStoredSessions) {
  TPirelCache cache(clock_, stats_, Opcoes());
  // Stores a properly encoded session cookie under the given name. The request token still comes
  // from the user, so "t2" for Bia is matched with "tok-Bia".
  auto guardar = [&](std::string token, std::string usuario, std::string conexao) {
    TCookieDataModulo r;
    r.Usuario = std::move(usuario);
    r.Conexao = std::move(conexao);
    r.CodigoUsuario = 42;
    cache.SetCookie(token, std::string(kNomeCookie) + "=" + CodificarCookie(sessao_, nullptr, r, 480, clock_));
  };
  guardar("t1", "Ana", "BaseA");   // token never had a request: expired
  guardar("t2", "Bia", "BaseA");   // 1 min
  guardar("t3", "Caio", "BaseB");  // 7 min
  guardar("t4", "Davi", " ");      // 15 min, no connection
  cache.SetCookie("t5", "OrvaneCloud=forjado");
  // Registrations fall at minute 0 (Davi), 8 (Caio) and 14 (Bia), and the figures are read at
  // minute 15. That gives idle times of 15, 7 and 1 minutes.
  cache.RegistrarUltimaRequest("tok-Davi");
  clock_.Advance(8min);
  cache.RegistrarUltimaRequest("tok-Caio");
  clock_.Advance(6min);
  cache.RegistrarUltimaRequest("tok-Bia");
  clock_.Advance(1min);

  json::Value stats = json::Parse(cache.GeCookieStats(sessao_));
  // Bia at 1 min falls in Ativos5, Caio at 7 min in Ativos10 and Davi at 15 min in AtivosMais10.
  // The two expired ones are Ana, whose token has no request, and t5, whose cookie yields no
  // session. All five cookies still count in DicCookies.
  EXPECT_EQ(json::Serialize(stats),
            R"({"Ativos5":1,"Ativos10":1,"AtivosMais10":1,"Expirados":2,"DicSelecaoTextoExibir":0,)"
            R"("DicCookies":5,"DicLastRequest":3,"DicClientInfo":0,"DicCacheRequest":0})");

  json::Value ativas = json::Parse(cache.GetActiveConections(sessao_));
  // BaseA counts two users because Ana is included although the statistics call her expired.
  // Davi's blank connection and the t5 cookie form no group. The user counts are written as text.
  EXPECT_EQ(json::Serialize(json::Get(ativas, "Conexoes")),
            R"([{"DataBase":"BaseA","Usuarios":"2"},{"DataBase":"BaseB","Usuarios":"1"}])");
  const auto& sessoes = json::Get(ativas, "Sessoes").as_array();
  ASSERT_EQ(sessoes.size(), 3u);
  // Session rows carry connection and user in lower case, while the group list above keeps the
  // stored case.
  EXPECT_EQ(json::Serialize(sessoes[1]),
            R"({"CodigoUsuario":42,"Conexao":"basea","Usuario":"bia","UltimaRequest":"00:01:00.000"})");
}

TEST_F(BrokerCache, JobFormOfCookieStatsCountsUnmarkedSessionsAsFresh) {
  OpcoesPirelCache o = Opcoes();
  // Switches to the other form of the statistics: a session without a registered request counts as
  // fresh instead of expired, and DicSelecaoValidar is added to the output.
  o.job_cookie_stats = true;
  TPirelCache cache(clock_, stats_, std::move(o));
  TCookieDataModulo r;
  r.Usuario = "Ana";
  cache.SetCookie("t1", std::string(kNomeCookie) + "=" + CodificarCookie(sessao_, nullptr, r, 480, clock_));
  r.Usuario = "Bia";
  cache.SetCookie("t2", std::string(kNomeCookie) + "=" + CodificarCookie(sessao_, nullptr, r, 480, clock_));
  cache.SetCookie("t3", "OrvaneCloud=forjado");
  cache.RegistrarUltimaRequest("tok-Bia");
  clock_.Advance(11min);
  // Called for its side effect: the first validation check leaves a mark, which gives
  // DicSelecaoValidar its count of 1.
  cache.DeveValidarSelecao(json::Parse(R"({"ID":"s1"})"), "Modulo");

  // Ana's token never had a request, the forged cookie has no token: both fresh.
  EXPECT_EQ(cache.GeCookieStats(sessao_),
            R"({"Ativos5":2,"Ativos10":0,"AtivosMais10":1,"Expirados":0,"DicSelecaoValidar":1,)"
            R"("DicSelecaoTextoExibir":0,"DicCookies":3,"DicLastRequest":1,"DicClientInfo":0,"DicCacheRequest":0})");
}

// ---- Worker connections

TEST_F(BrokerCache, ClientInfoRecordsUsesWithMaskedRequestTexts) {
  TPirelCache cache(clock_, stats_, Opcoes());
  {
    // AddClientInfo is given no request; it takes path and texts from the one active on this
    // thread. r must therefore stay alive until the call is done, which is why each use has its
    // own block.
    auto r = stats_.IniciarRequest("/root/Carregar", "a=1&token=segredo", R"({"senha":"abc","x":1})");
    cache.AddClientInfo("worker1", true);
  }
  {
    auto r = stats_.IniciarRequest("/root/Consulta", "b=2", std::string(3000, 'z'));
    // Worker names ignore case, so this is the second use of the same entry. It replaces the last
    // request and the active flag but leaves FirstRequest as it was.
    cache.AddClientInfo("WORKER1", false);
  }
  auto info = cache.GetClientInfo("Worker1");
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->Ativo);
  EXPECT_EQ(info->TotalRequests, 2);
  EXPECT_EQ(info->FirstRequest, "/root/Carregar");
  EXPECT_EQ(info->LastRequest, "/root/Consulta");
  // Query and body are joined by " Body: ", and of the 3000 body characters only the first 1000
  // are kept.
  EXPECT_EQ(info->LastRequestParams, "b=2 Body: " + std::string(1000, 'z'));
  EXPECT_EQ(info->UltimoUso.size(), 12u);

  // Removal discards the count too: the next use starts again at 1.
  cache.RemoveClientInfo("worker1");
  {
    auto r = stats_.IniciarRequest("/root/Carregar", "a=1&token=segredo", R"({"senha":"abc","x":1})");
    cache.AddClientInfo("worker1", true);
  }
  info = cache.GetClientInfo("worker1");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->TotalRequests, 1);
  // Masking covers both sources: the token value from the query string and the senha value from
  // the JSON body.
  EXPECT_EQ(info->LastRequestParams.find("segredo"), std::string::npos) << info->LastRequestParams;
  EXPECT_EQ(info->LastRequestParams.find("abc"), std::string::npos) << info->LastRequestParams;

  // Outside any request, this creates the entry and sets the flag without counting a use.
  cache.UpdateClientInfo("outro", true);
  info = cache.GetClientInfo("OUTRO");
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->Ativo);
  EXPECT_EQ(info->TotalRequests, 0);
  EXPECT_FALSE(cache.GetClientInfo("ninguem").has_value());
}

// ---- Rights and per-session texts

TEST_F(BrokerCache, RightsLiveTenMinutesAndGoByConnection) {
  TPirelCache cache(clock_, stats_, Opcoes());
  cache.AddDireitosUsuario("1@baseA|menu", json::Parse(R"({"Pode":true})"));
  cache.AddDireitosUsuario("2@baseB|menu", json::Parse(R"({"Pode":false})"));
  // At exactly ten minutes the entry still answers; one millisecond more ends it.
  clock_.Advance(10min);
  json::Value lido;
  // Keys are found regardless of case, and the stored object comes back with a TimeOut text added
  // to its own members.
  ASSERT_TRUE(cache.GetDireitosUsuario("1@BASEA|MENU", lido));
  EXPECT_TRUE(json::GetBool(lido, "Pode"));
  EXPECT_TRUE(json::Get(lido, "TimeOut").is_string());

  cache.DescartarCacheDireitos("BaseA@");  // a connection that no key holds
  cache.DescartarCacheDireitos("basea");
  EXPECT_FALSE(cache.GetDireitosUsuario("1@baseA|menu", lido));
  // This successful read does not extend the lifetime, as the miss one millisecond later shows.
  EXPECT_TRUE(cache.GetDireitosUsuario("2@baseB|menu", lido));
  clock_.Advance(1ms);
  EXPECT_FALSE(cache.GetDireitosUsuario("2@baseB|menu", lido));
}

TEST_F(BrokerCache, ConfigTextAnswersWhileAtMostTwentyWholeMinutesPassed) {
  struct Caso {
    std::chrono::seconds passado;
    bool responde;
  };
  // Elapsed time is cut to whole minutes before the comparison: 20 min 59 s counts as 20 and still
  // answers, while 21 min does not.
  const Caso casos[] = {{0s, true}, {20min, true}, {20min + 59s, true}, {21min, false}};
  for (const Caso& c : casos) {
    // A fresh clock and cache for each case keep the elapsed times from adding up.
    FakeClock clock;
    TPirelCache cache(clock, stats_, Opcoes());
    cache.SetConfigTemp("s1", "config");
    clock.Advance(c.passado);
    EXPECT_EQ(cache.GetConfigTemp("s1"), c.responde ? "config" : "") << c.passado.count();
  }
  TPirelCache cache(clock_, stats_, Opcoes());
  EXPECT_EQ(cache.GetProductFruitsUser("s1"), "");
  cache.SetProductFruitsUser("s1", "pf-9");
  EXPECT_EQ(cache.GetProductFruitsUser("s1"), "pf-9");
}

// ---- Selections of a session

TEST_F(BrokerCache, SelectionValidationIsDueOnFirstUseThenEveryTenMinutes) {
  TPirelCache cache(clock_, stats_, Opcoes());
  const json::Value sessao = json::Parse(R"({"id":"s-1","Conexao":"demo"})");
  const json::Value outra = json::Parse(R"({"ID":"s-2"})");
  // Answering true also sets the mark for this session and module, so asking is not a plain read:
  // the same question at once gives false. The id member is found in either case, "id" or "ID".
  EXPECT_TRUE(cache.DeveValidarSelecao(sessao, "Folha"));
  EXPECT_TRUE(cache.DeveValidarSelecao(sessao, "Fiscal"));  // each module on its own
  EXPECT_TRUE(cache.DeveValidarSelecao(outra, "Folha"));
  EXPECT_FALSE(cache.DeveValidarSelecao(sessao, "Folha"));
  clock_.Advance(10min);
  EXPECT_FALSE(cache.DeveValidarSelecao(sessao, "Folha"));  // ten minutes are not more than ten
  // The false answer just before left the mark alone. Had it restarted the ten minutes, this extra
  // millisecond would not be enough.
  clock_.Advance(1ms);
  EXPECT_TRUE(cache.DeveValidarSelecao(sessao, "Folha"));
  // The mark restarted with that answer.
  EXPECT_FALSE(cache.DeveValidarSelecao(sessao, "Folha"));
  clock_.Advance(10min);
  EXPECT_FALSE(cache.DeveValidarSelecao(sessao, "Folha"));
  clock_.Advance(1ms);
  EXPECT_TRUE(cache.DeveValidarSelecao(sessao, "Folha"));
}

TEST_F(BrokerCache, SelectionTextsGoByConnectionUserAndModuleAndAnEmptyTextRemoves) {
  TPirelCache cache(clock_, stats_, Opcoes());
  const json::Value ana = json::Parse(R"({"ID":"s-1","Conexao":"demo","CodigoUsuario":7})");
  // Another session ID and lower-case member names still reach the same text, because the key uses
  // connection, user code and module and not the session.
  const json::Value ana_outra_sessao = json::Parse(R"({"ID":"s-9","conexao":"demo","codigousuario":7})");
  const json::Value bia = json::Parse(R"({"ID":"s-2","Conexao":"demo","CodigoUsuario":8})");
  cache.SetSelecaoTextoExibir(ana, "Folha", "Empresa 1");
  cache.SetSelecaoTextoExibir(bia, "Folha", "Empresa 2");
  EXPECT_EQ(cache.GetSelecaoTextoExibir(ana_outra_sessao, "Folha"), "Empresa 1");
  EXPECT_EQ(cache.GetSelecaoTextoExibir(ana, "Fiscal"), "");
  cache.SetSelecaoTextoExibir(ana, "Folha", "Empresa 3");
  EXPECT_EQ(cache.GetSelecaoTextoExibir(ana, "Folha"), "Empresa 3");
  // Ana's second text replaced her first, so there are two entries, one for each user.
  EXPECT_EQ(Contagem(cache, sessao_, "DicSelecaoTextoExibir"), 2);

  cache.SetSelecaoTextoExibir(ana, "Folha", "");
  EXPECT_EQ(cache.GetSelecaoTextoExibir(ana, "Folha"), "");
  EXPECT_EQ(cache.GetSelecaoTextoExibir(bia, "Folha"), "Empresa 2");
  // The count falls to 1, so the empty text removed the entry rather than being stored as a value.
  EXPECT_EQ(Contagem(cache, sessao_, "DicSelecaoTextoExibir"), 1);
}

// ---- Disk result cache

TEST_F(BrokerCache, FileOperationsGoToTheDiskCache) {
  platform::os::testing::TempDir dir;
  // The trailing slash matters: the file name is appended to this folder text as it stands.
  const std::string pasta = (dir.path() / "cache").string() + "/";
  FileBackedCache arquivos(pasta, dir.path().string() + "/", clock_);
  OpcoesPirelCache o = Opcoes();
  // The cache gets a plain pointer, so arquivos is declared before it and is destroyed after it.
  o.arquivos = &arquivos;
  TPirelCache cache(clock_, stats_, o);
  const json::Array partes{"a", nullptr, 3};
  EXPECT_TRUE(cache.FindCache(partes).is_null());
  cache.RegisterCache(partes, json::Parse(R"({"v":1})"));
  cache.RegisterCache(partes, json::Parse(R"({"v":2})"));  // the first value stays
  EXPECT_EQ(json::Serialize(cache.FindCache(partes)), R"({"v":1})");
  // Each part is preceded by an underscore and null is spelled out, so "a", null and 3 become
  // _a_null_3.
  EXPECT_TRUE(std::filesystem::exists(pasta + "_a_null_3.cache"));

  // These options name no disk cache. The call then throws instead of reporting a miss, so a
  // caller can't mistake a missing setup for an empty cache.
  TPirelCache sem_disco(clock_, stats_, Opcoes());
  EXPECT_THROW(sem_disco.FindCache(partes), std::logic_error);
}

// ---- Concurrency (run under TSan)

TEST_F(BrokerCache, ConcurrentHooksAndReentrantCallsUnderTheLock) {
  TPirelCache cache(clock_, stats_, Opcoes());
  // Duplicates must not block here, since no thread moves the clock.
  clock_.SetInstantWaits();
  constexpr int kThreads = 8;
  constexpr int kVoltas = 200;
  std::atomic<int> falhas{0};
  {
    // The inner scope ends with the destructors of the jthreads, which join them, so the totals
    // below are read after all work is done.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kVoltas; ++i) {
          // Only three keys for eight threads, so that requests often meet as duplicates.
          const std::string chave = std::to_string(i % 3);
          auto req = Requisicao(Pedido("/root/Consulta?k=" + chave, "{}"));
          // The first caller publishes a body that names its key. A duplicate may leave with 307
          // or 504; otherwise it must hold the body of its own key, and anything else means that
          // answers were mixed up between entries.
          if (!cache.CheckRequestIncache(req)) {
            req.OutBody = "r" + chave;
            cache.ReturnCallCache(req);
          } else if (req.OutStatus != 307 && req.OutStatus != 504 && req.OutBody != "r" + chave) {
            ++falhas;
          }
          const std::string token = "tok" + std::to_string(t);
          {
            // The token store's path: RemoveCookie while the cache lock is held.
            platform::RecursiveMutexLock lock(cache.Mu());
            // The mutex is recursive, so cache calls made here can take it again on the same
            // thread. Set and remove come in pairs, which is why DicCookies ends at 0.
            cache.SetCookie(token, "OrvaneCloud=x");
            cache.RemoveCookie(token);
          }
          cache.RegistrarUltimaRequest(token);
          cache.AddClientInfo("w" + std::to_string(t % 2), i % 2 == 0);
          (void)cache.GetClientInfo("w0");
          cache.SetConfigTemp(token, "c");
          (void)cache.GetConfigTemp(token);
        }
      });
    }
  }
  EXPECT_EQ(falhas.load(), 0);
  EXPECT_EQ(Contagem(cache, sessao_, "DicCacheRequest"), 0);
  EXPECT_EQ(Contagem(cache, sessao_, "DicCookies"), 0);
  // Even threads count on w0 and odd ones on w1, 4 × 200 = 800 each. A lost update would leave the
  // sum below 1600.
  EXPECT_EQ(cache.GetClientInfo("w0")->TotalRequests + cache.GetClientInfo("w1")->TotalRequests,
            kThreads * kVoltas);
}

// ---- Lookup caches

class LookupCache : public BrokerCache {
 protected:
  OpcoesPirelCache ComServico() {
    OpcoesPirelCache o = Opcoes();
    // Called by the cache to obtain the service, it reads servico_ at that moment. It captures
    // this, so the cache must not outlive the fixture.
    o.servico_cache = [this] { return servico_; };
    return o;
  }

  // A successful lookup counts as a use and makes the entry the most recent, so calling this
  // affects what a later eviction removes.
  bool Achou(TPirelCache& cache, std::string_view chave) {
    json::Value v;
    return cache.FindCacheLookup(chave, v);
  }

  std::shared_ptr<testing::FakeCacheService> servico_ = std::make_shared<testing::FakeCacheService>();
};

TEST_F(LookupCache, FirstLevelEntriesLiveTheirMinutes) {
  TPirelCache cache(clock_, stats_, ComServico());
  // The last argument is in minutes. The entry answers at 2 min less 1 ms and is gone at exactly 2
  // min.
  cache.RegisterCacheLookup("LKP|c|q|1", json::Parse(R"({"Nome":"Ana"})"), 2);
  json::Value v;
  clock_.Advance(2min - 1ms);
  ASSERT_TRUE(cache.FindCacheLookup("LKP|c|q|1", v));
  EXPECT_EQ(json::Serialize(v), R"({"Nome":"Ana"})");
  clock_.Advance(1ms);
  EXPECT_FALSE(cache.FindCacheLookup("LKP|c|q|1", v));
  // A miss resets the output: v held the object from the earlier hit and is now null.
  EXPECT_TRUE(v.is_null());
  EXPECT_FALSE(cache.FindCacheLookup("nunca", v));

  // Registering again renews value and lifetime.
  cache.RegisterCacheLookup("LKP|c|q|1", 7, 1);
  clock_.Advance(59s);
  ASSERT_TRUE(cache.FindCacheLookup("LKP|c|q|1", v));
  EXPECT_EQ(v, json::Value(7));
}

TEST_F(LookupCache, ANewKeyAtFiveThousandEntriesEvictsTheLeastRecentlyUsedTenth) {
  TPirelCache cache(clock_, stats_, ComServico());
  const auto chave = [](int i) { return "LKP|c|q|" + std::to_string(i); };
  // The millisecond between registrations gives each entry its own time of use, which fixes the
  // eviction order. The loop spans 5 s, far below the 60 minutes of life.
  for (int i = 0; i < 5000; ++i) {
    cache.RegisterCacheLookup(chave(i), i, 60);
    clock_.Advance(1ms);
  }
  EXPECT_TRUE(Achou(cache, chave(0)));  // read: now the most recent
  clock_.Advance(1ms);
  cache.RegisterCacheLookup(chave(1), "de novo", 60);  // a stored key evicts nothing
  clock_.Advance(1ms);
  EXPECT_TRUE(Achou(cache, chave(2)));

  // The store holds 5000 entries, so this new key first drops a tenth of them, 500.
  cache.RegisterCacheLookup("novo", 1, 60);

  std::vector<int> sumidas;
  // These lookups change the order of use but register nothing, so the scan itself evicts nothing.
  for (int i = 0; i < 5000; ++i) {
    if (!Achou(cache, chave(i))) sumidas.push_back(i);
  }
  std::vector<int> esperadas;
  // Keys 0, 1 and 2 were touched after the fill, which leaves 3 as the oldest. The 500 oldest are
  // then 3 to 502.
  for (int i = 3; i <= 502; ++i) esperadas.push_back(i);
  EXPECT_EQ(sumidas, esperadas);
  EXPECT_TRUE(Achou(cache, "novo"));
}

TEST_F(LookupCache, InvalidationByPrefixTakesOnlyThatConnectionAndQuery) {
  TPirelCache cache(clock_, stats_, ComServico());
  for (const char* k : {"LKP|c|q|1", "LKP|c|q|2", "LKP|c|q2|1", "LKP|c|q", "LKP|c|q", "lkp|c|q|1", "LKP|d|q|1"}) {
    cache.RegisterCacheLookup(k, 1, 60);
  }
  // Connection and query are matched together with the closing bar, as "LKP|c|q|". That spares q2
  // and the key ending in q, and the match is case-sensitive.
  cache.InvalidarCacheLookupL1("c", "q");
  EXPECT_FALSE(Achou(cache, "LKP|c|q|1"));
  EXPECT_FALSE(Achou(cache, "LKP|c|q|2"));
  for (const char* k : {"LKP|c|q2|1", "LKP|c|q", "lkp|c|q|1", "LKP|d|q|1"}) EXPECT_TRUE(Achou(cache, k)) << k;

  // Takes the prefix literally, so it crosses connections and queries but leaves the lower-case
  // key alone.
  cache.InvalidarLookupPrefixo("LKP|");
  EXPECT_TRUE(Achou(cache, "lkp|c|q|1"));
  EXPECT_FALSE(Achou(cache, "LKP|d|q|1"));
  cache.LimparCacheLookup();
  EXPECT_FALSE(Achou(cache, "lkp|c|q|1"));
}

TEST_F(LookupCache, GenerationBumpsDropTheFirstLevelAndAreReadEveryTwoSeconds) {
  TPirelCache cache(clock_, stats_, ComServico());
  // Nothing is stored for this query yet, which reads as generation 0. That zero is kept locally
  // too, so the next call causes no second read.
  EXPECT_EQ(cache.GetGeracaoLookup("c", "q"), 0);
  EXPECT_EQ(servico_->Leituras(), 1);
  servico_->SetValue("LKPGEN:c|q", "5", 0);  // another process bumped it
  clock_.Advance(2s - 1ms);
  EXPECT_EQ(cache.GetGeracaoLookup("c", "q"), 0);  // the local copy
  EXPECT_EQ(servico_->Leituras(), 1);
  clock_.Advance(1ms);
  EXPECT_EQ(cache.GetGeracaoLookup("c", "q"), 5);
  EXPECT_EQ(servico_->Leituras(), 2);

  cache.RegisterCacheLookup("LKP|c|q|1", 1, 60);
  cache.RegisterCacheLookup("LKP|c|q2|1", 1, 60);
  // Moves the generation from 5 to 6, writes it to the service and drops the first-level entries
  // of this query only, so q2 stays.
  cache.BumpGeracaoLookup("c", "q");
  EXPECT_EQ(servico_->Valor("LKPGEN:c|q"), "6");
  EXPECT_EQ(servico_->Ttl("LKPGEN:c|q"), 86400);
  EXPECT_FALSE(Achou(cache, "LKP|c|q|1"));
  EXPECT_TRUE(Achou(cache, "LKP|c|q2|1"));
  // The bump also refreshed the local copy, so the new generation is known without another read.
  const int leituras = servico_->Leituras();
  EXPECT_EQ(cache.GetGeracaoLookup("c", "q"), 6);
  EXPECT_EQ(servico_->Leituras(), leituras);

  // A blank query changes nothing.
  const int escritas = servico_->Escritas();
  // A blank query must neither write a generation nor drop entries, even where a key with a blank
  // query exists.
  cache.RegisterCacheLookup("LKP|c| |1", 1, 60);
  cache.BumpGeracaoLookup("c", " ");
  EXPECT_EQ(servico_->Escritas(), escritas);
  EXPECT_TRUE(Achou(cache, "LKP|c| |1"));

  // Text that is no number reads as 0.
  servico_->SetValue("LKPGEN:c|x", "lixo", 0);
  EXPECT_EQ(cache.GetGeracaoLookup("c", "x"), 0);
}

TEST_F(LookupCache, WithoutAWorkingCacheServiceTheSecondLevelMissesAndBumpsStayLocal) {
  // Covers two setups that must behave alike: options without a service, and a service whose calls
  // fail.
  servico_->Falhar(true);
  TPirelCache sem_servico(clock_, stats_, Opcoes());
  TPirelCache com_falha(clock_, stats_, ComServico());
  for (TPirelCache* cache : {&sem_servico, &com_falha}) {
    // Starts as 1 so that the null after the miss can only come from the lookup.
    json::Value v = 1;
    EXPECT_NO_THROW(cache->RegisterCacheLookupL2("k", 1, 60));
    EXPECT_FALSE(cache->FindCacheLookupL2("k", v));
    EXPECT_TRUE(v.is_null());
    EXPECT_EQ(cache->GetGeracaoLookup("c", "q"), 0);
    cache->RegisterCacheLookup("LKP|c|q|1", 1, 60);
    // Without a usable service the bump still works inside this process: it drops the first-level
    // entry and raises the local generation from 0 to 1.
    cache->BumpGeracaoLookup("c", "q");
    EXPECT_FALSE(Achou(*cache, "LKP|c|q|1"));
    EXPECT_EQ(cache->GetGeracaoLookup("c", "q"), 1);
  }
}

TEST_F(LookupCache, TheSecondLevelKeepsJsonTextUnderTheKeysDigest) {
  TPirelCache cache(clock_, stats_, ComServico());
  const std::string chave = "LKP|c|q|CodigoEmpresa=1";
  // The service sees a digest of the whole key behind a fixed prefix, so its key length does not
  // depend on the lookup values.
  const std::string guardada = "LKP:" + platform::cipher::GerarMD5Str(chave);
  cache.RegisterCacheLookupL2(chave, json::Parse(R"({"Nome":"Ana","Codigo":1})"), 300);
  EXPECT_EQ(servico_->Valor(guardada), R"({"Nome":"Ana","Codigo":1})");
  // The number reaches the service unchanged as its lifetime, unlike the first level, which counts
  // in minutes.
  EXPECT_EQ(servico_->Ttl(guardada), 300);
  json::Value v;
  ASSERT_TRUE(cache.FindCacheLookupL2(chave, v));
  EXPECT_EQ(json::Serialize(v), R"({"Nome":"Ana","Codigo":1})");

  struct Caso {
    const char* nome;
    const char* texto;
  };
  // Stored text that is null, malformed or empty counts as a miss and clears v, which still held
  // the object from the hit. A cached JSON null therefore can't be told from an absent key.
  for (const Caso& c : {Caso{"null", "null"}, Caso{"not JSON", "{lixo"}, Caso{"empty", ""}}) {
    servico_->SetValue(guardada, c.texto, 0);
    EXPECT_FALSE(cache.FindCacheLookupL2(chave, v)) << c.nome;
    EXPECT_TRUE(v.is_null()) << c.nome;
  }
  EXPECT_FALSE(cache.FindCacheLookupL2("outra", v));
}

}  // namespace
}  // namespace broker::core
