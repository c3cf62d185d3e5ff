/*
 * Checks the forwarding rules over real loopback HTTP, with two servers in one process: a job
 * server that forwards calls, and an executor that answers from a script. A call posted to the job
 * server takes a numbered handle from the fake lookup, and the REST client tied to that handle
 * carries it to the scripted executor or to a port with no listener. Afterwards the tests read
 * back what the executor received, the lookup's steps, the error ring, the journal and the waits
 * asked of the fake clock. The pure rules and the ring are tested directly, without servers.
 */
#include "jobs/server/forwarding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "contracts/testing/fake_servico_modulo.h"
#include "jobs/server/executor_connection.h"
#include "jobs/server/info_service.h"
#include "jobs/server/testing/fake_descriptor_probe.h"
#include "jobs/server/testing/fake_executor_lookup.h"
#include "jobs/server/testing/fake_info_sources.h"
#include "jobs/server/testing/fake_request_trace.h"
#include "jobs/server/zolt_statistics.h"
#include "platform/os/mutex.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/free_port.h"
#include "platform/os/testing/temp_dir.h"
#include "platform/rest/logging.h"
#include "platform/rest/testing/loopback.h"

namespace jobs::server {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
namespace log = platform::log;
namespace rest = platform::rest;
using jobs::server::testing::FakeDescriptorProbe;
using jobs::server::testing::FakeExecutorLookup;
using jobs::server::testing::FakeRequestTrace;
using platform::os::testing::FakeClock;
using platform::rest::testing::LoopbackServer;
using platform::rest::testing::MakeRequest;
using platform::rest::testing::RawAnswer;
using std::chrono::milliseconds;

// One scripted answer. The defaults matter: a call that arrives after the script has run out is
// answered with this untouched value, status 200 and an empty body.
struct Resposta {
  int status = 200;
  std::string body;
};

// What the executor saw of one call, plus a snapshot of the job server's active requests taken
// while that call was still being handled.
struct Recebida {
  std::string method;
  std::string url;
  std::string body;
  std::string methodo_ativo;  // the job server's active request while the executor works
  std::string base_ativa;
};

// The executor's side: a REST server whose method services take their answers
// from a script, one per call, and record what they received.
class ScriptedExecutor {
 public:
  // The script is copied into a deque so that answers can be taken from the front. The handlers
  // capture `this`, so the server is created last, when the members they use already exist.
  ScriptedExecutor(broker::core::Statistics& estatisticas, std::vector<Resposta> roteiro)
      : estatisticas_(estatisticas), roteiro_(roteiro.begin(), roteiro.end()) {
    auto root = std::make_shared<rest::RestServer>("root", clock_);
    // These names are what the path rewriting yields: "/TZoltDMJobs/Executar" loses its "T" and
    // its inner slash and arrives as "/root/ZoltDMJobsExecutar".
    for (const char* metodo : {"ZoltDMJobsExecutar", "ZoltDMJobsProcessoExecutar"}) {
      root->AddMethod(metodo, [this](rest::Context& ctx) { Atender(ctx); });
    }
    root->AddInterface(contracts::ServicoModuloService(modulo_, rest::ExecutionMode::kHttpThread));
    server_ = std::make_unique<LoopbackServer>(std::vector<rest::RestServerPtr>{root});
  }

  uint16_t porta() const { return server_->port(); }
  std::vector<Recebida> Recebidas() {
    // Handler threads append while the test thread reads, so the caller gets a copy made under the
    // lock and not a reference.
    platform::MutexLock lock(mu_);
    return recebidas_;
  }
  contracts::testing::FakeServicoModulo& modulo() { return *modulo_; }

 private:
  // Reads the active requests before answering, because the entry is gone once the forwarding has
  // finished. Both fields stay empty when nothing is registered.
  void Atender(rest::Context& ctx) {
    Recebida r;
    r.method = ctx.request().method;
    r.url = ctx.request().url;
    r.body = ctx.request().body;
    // One call at a time in these tests: the only request in progress is ours.
    for (const auto& a : estatisticas_.RequestsAtivas()) {
      r.methodo_ativo = a.Methodo;
      r.base_ativa = a.Base;
    }
    Resposta resposta;
    {
      // Recording the call and taking its answer form one locked step, so the n-th recorded call
      // is the one that got the n-th answer. The lock ends before the answer is written to the
      // context.
      platform::MutexLock lock(mu_);
      recebidas_.push_back(r);
      if (!roteiro_.empty()) {
        resposta = roteiro_.front();
        roteiro_.pop_front();
      }
    }
    ctx.Returns(resposta.body, resposta.status, "application/json; charset=UTF-8");
  }

  FakeClock clock_;
  broker::core::Statistics& estatisticas_;
  std::shared_ptr<contracts::testing::FakeServicoModulo> modulo_ =
      std::make_shared<contracts::testing::FakeServicoModulo>();
  platform::Mutex mu_;
  std::deque<Resposta> roteiro_ GUARDED_BY(mu_);
  std::vector<Recebida> recebidas_ GUARDED_BY(mu_);
  // Declared last and so destroyed first, before the script, the records and the mutex that its
  // handlers use.
  std::unique_ptr<LoopbackServer> server_;
};

// The job server's side: a "TZoltDMJobs" server forwarding Executar, and a
// pool of fake executor handles numbered from 1 whose REST clients reach the
// scripted executor, or a port where nothing listens for the numbers in `mortos`.
class Encaminhamento {
 public:
  // `ajuste` changes the descriptor probe and the request trace before the server serves.
  explicit Encaminhamento(std::vector<Resposta> roteiro, std::set<int> mortos = {},
                          const std::function<void(FakeDescriptorProbe&, FakeRequestTrace&)>& ajuste = {})
      : executor_(estatisticas_, std::move(roteiro)), mortos_(std::move(mortos)) {
    // The pause after a 503 goes through this clock, so the tests don't sleep through it and can
    // compare the requested durations through TakeWaits.
    clock_.SetInstantWaits();
    // Replaces the default app.Rest(), which would start an executor, with the client Obter built
    // for this handle. The reference may leave the lock because no entry of `clientes_` is erased
    // while the fixture lives; at() throws for a handle that Obter did not create.
    deps_.rest_de = [this](TnServerApp& app) -> rest::RestClient& {
      platform::MutexLock lock(mu_);
      return *clientes_.at(&app);
    };
    // Must run before the server below exists: the tests write the fakes' fields without a lock,
    // and from then on handler threads read them.
    if (ajuste) ajuste(sonda_, trace_);

    auto jobs = std::make_shared<rest::RestServer>("TZoltDMJobs", clock_);
    for (const char* metodo : {"Executar", "ProcessoExecutar"}) {
      // The closure owns `nome`, so the view passed to RedirecionarRequest stays valid for the
      // whole call. The full name, such as "TZoltDMJobs.ProcessoExecutar", is also what selects
      // the body and process name checks.
      jobs->AddMethod(metodo, [this, nome = "TZoltDMJobs." + std::string(metodo)](rest::Context& ctx) {
        RedirecionarRequest(ctx, nome, deps_);
      });
    }
    // Exercises ExecutarNoClient through a route of its own. The body "falhe" makes the action
    // throw after the executor has been taken, which is the case where the release is easiest to
    // lose.
    jobs->AddMethod("Modulo", [this](rest::Context& ctx) {
      ExecutarNoClient(
          ctx,
          [&](contracts::IServicoModulo& m) {
            if (ctx.request().body == "falhe") throw std::runtime_error("ação falhou");
            ctx.ReturnsJson(m.Echo(ctx.request().body));
          },
          deps_);
    });
    // Comes last because calls can arrive from here on, and by now the REST client hook and the
    // adjusted fakes are in place.
    zolt_ = std::make_unique<LoopbackServer>(std::vector<rest::RestServerPtr>{jobs});
  }

  RawAnswer Chamar(std::string_view alvo, std::string_view body = {}, std::string_view headers = {}) {
    return zolt_->Client().Exchange(MakeRequest("POST", alvo, body, headers));
  }

  // The lookup refuses every later call with `motivo`, as a refused token does.
  void Recusar(std::string motivo) {
    // Obter reads the text on a handler thread. An empty `motivo` would mean no refusal, since
    // emptiness is the test made there.
    platform::MutexLock lock(mu_);
    recusa_ = std::move(motivo);
  }

  // The lookup's steps as "obter N", "parar N" and "derrubar N".
  std::vector<std::string> Eventos() const { return testing::Eventos(executores_); }

  // The declaration order carries meaning: `deps_` stores references to the members above it, and
  // `executor_` takes the statistics, so these must be constructed first. The public members are
  // the ones the tests inspect directly.
  FakeClock clock_;
  broker::core::Statistics estatisticas_{clock_, [](std::string_view) {}, OpcoesEstatisticasZolt()};
  RequestErrors erros_{clock_};
  FakeExecutorLookup executores_{[this](rest::Context&) { return Obter(); }};
  FakeDescriptorProbe sonda_;
  FakeRequestTrace trace_;
  ForwardingDeps deps_{estatisticas_, erros_, clock_, executores_, sonda_, trace_};
  ScriptedExecutor executor_;

 private:
  // Plays the executor choice: each successful call makes a new handle with its own REST client,
  // so a second attempt gets number 2 and can be given a different fate from the first.
  ServerAppPtr Obter() {
    auto app = std::make_shared<TnServerApp>(LancadorExecutor{}, clock_);
    rest::RestClientOptions o;
    platform::MutexLock lock(mu_);
    // Thrown before a number is taken or a client stored, so a refused call leaves no trace in the
    // pool.
    if (!recusa_.empty()) throw std::runtime_error(recusa_);
    // The map only grows, so its size plus one gives 1 for the first handle and 2 for the next,
    // whether or not the earlier one was ended.
    const int n = static_cast<int>(clientes_.size()) + 1;
    app->FKeyStr = "ZoltExe_Cxdemo";
    // This name base is expected again as the `Base` of the active request and as `NomeClient` in
    // the ring, for instance "ZoltExe_Cxdemo_i0_t1".
    app->FNameBase = "ZoltExe_Cxdemo_i0_t" + std::to_string(n);
    o.port = mortos_.count(n) ? porta_morta_ : executor_.porta();
    o.receive_timeout = std::chrono::seconds(20);  // a hung test fails instead of hanging
    clientes_[app.get()] = std::make_unique<rest::RestClient>(o);
    // Keeps every handle alive for the fixture's life. `clientes_` is keyed by address, so if a
    // freed handle's address were reused, the new one would overwrite an old entry and the
    // size-based numbering would repeat.
    handles_.push_back(app);
    return app;
  }

  const std::set<int> mortos_;
  const uint16_t porta_morta_ = platform::os::testing::FreeLoopbackPort();
  platform::Mutex mu_;
  std::map<const TnServerApp*, rest::RestClientPtr> clientes_ GUARDED_BY(mu_);
  std::vector<ServerAppPtr> handles_ GUARDED_BY(mu_);
  std::string recusa_ GUARDED_BY(mu_);
  // Destroyed before the other members, because its handlers reach the pool, the mutex and the
  // scripted executor through `this`.
  std::unique_ptr<LoopbackServer> zolt_;
};

// Traced for "/api/TVemoDMConsulta/Pegar": without the leading slash, the text from the sixth
// character is "VemoDMConsulta/Pegar", and dropping its slash gives "root/VemoDMConsultaPegar".
// "/T" has nothing after its first letter and an empty URL has nothing at all, so both end as
// "/root/".
TEST(ReescreverCaminho, PathOnlyTable) {
  struct {
    std::string url, alvo;
  } casos[] = {
      {"/TZoltDMJobs/Executar?_AActionName=X&_tokenapi=T", "/root/ZoltDMJobsExecutar?_AActionName=X&_tokenapi=T"},
      {"/TZoltDMJobs/ProcessoExecutar", "/root/ZoltDMJobsProcessoExecutar"},
      {"/api/TVemoDMConsulta/Pegar", "/root/VemoDMConsultaPegar"},
      {"/API/TVemoDMConsulta/Pegar?a=1", "/root/VemoDMConsultaPegar?a=1"},
      {"/JOB/root/x", "/root/x"},
      {"/job/root/a/b?x=1", "/root/a/b?x=1"},  // JOB/ keeps its slashes
      // The query is the caller's: dates and paths in it stay whole.
      {"/TZoltDMJobs/Executar?data=2024/05/01&arq=/tmp/a", "/root/ZoltDMJobsExecutar?data=2024/05/01&arq=/tmp/a"},
      {"/TZoltDMJobs/Executar?", "/root/ZoltDMJobsExecutar?"},
      {"/T", "/root/"},
      {"", "/root/"},
  };
  for (const auto& c : casos) EXPECT_EQ(ReescreverCaminho(c.url), c.alvo) << c.url;
}

// The fatal texts are wrapped in JSON to show that they count at any position. The harmless ones
// are near misses: "Access violation" with a space is not "EAccessViolation", and a change of case
// is enough to miss.
TEST(EhExcecaoFatal, ExactTextsAnywhere) {
  for (std::string_view fatal : {"EOleException", "EAccessViolation", "[FireDAC]", "Out of memory",
                                 "Insufficient memory for this operation", "Invalid class typecast"}) {
    EXPECT_TRUE(EhExcecaoFatal("{\"erro\":\"x " + std::string(fatal) + " y\"}")) << fatal;
  }
  for (std::string_view comum : {"Access violation at 0x0", "eaccessviolation", "[firedac]", "out of memory", ""}) {
    EXPECT_FALSE(EhExcecaoFatal(comum)) << comum;
  }
}

// Traced for the header rows: "X-Pedido: _ADerrubarClient=sim" splits at "=" into two parts, the
// second being "sim". A cookie "a=1" before it makes three parts, and a Host line after it turns
// the second part into "sim" plus more text, so both fail. A "nao" in the query does not stop the
// header rule from applying.
TEST(DeveDerrubarClient, QueryAndHeaderRules) {
  struct {
    std::string query;
    rest::HeaderFields headers;
    bool derrubar;
  } casos[] = {
      {"_ADerrubarClient=SIM", {}, true},
      {"x=1&_aderrubarclient=sim", {}, true},
      {"_ADerrubarClient=nao", {}, false},
      {"", {}, false},
      {"", {{"_ADerrubarClient", "Sim"}}, true},
      // The whole header text split at "=": exactly one and ending in "sim".
      {"", {{"X-Pedido", "_ADerrubarClient=sim"}}, true},
      {"_ADerrubarClient=nao", {{"X-Pedido", "_ADerrubarClient=SIM"}}, true},
      {"", {{"Cookie", "a=1"}, {"X-Pedido", "_ADerrubarClient=sim"}}, false},
      {"", {{"X-Pedido", "_ADerrubarClient=sim"}, {"Host", "x"}}, false},
  };
  for (const auto& c : casos) {
    rest::Request r;
    r.query = c.query;
    // The request is built by hand, so the raw query and its parsed items both have to be filled
    // in.
    r.params = rest::ParseQuery(c.query);
    r.headers = c.headers;
    EXPECT_EQ(DeveDerrubarClient(r), c.derrubar) << c.query;
  }
  // Exactly one "=" is needed: "a=b=sim" gives three parts and "sim" gives one, and both fall back
  // to "nao".
  EXPECT_EQ(ValorParametroBody("a=SIM"), "sim");
  EXPECT_EQ(ValorParametroBody("a=b=sim"), "nao");
  EXPECT_EQ(ValorParametroBody("sim"), "nao");
}

// The limit is inclusive: 8000 open descriptors against the default of 8000 ends the executor,
// 7999 does not. The last three rows show that even 100000 descriptors don't count when the
// process is of another family, gone or not started.
TEST(VerificarLimiteUserObjects, CountsDescriptorsOfFamilyProcessesAgainstTheLimit) {
  FakeClock clock;
  TnServerApp app(LancadorExecutor{}, clock);
  struct {
    pid_t pid;
    std::string nome;
    int descritores;
    int64_t limite;
    bool derrubar;
  } casos[] = {
      {4242, "ZoltExe", 8000, 0, true},  // no setting: 8000
      {4242, "ZoltExe", 7999, 0, false},
      {4242, "zoltexe", 150, 100, true},
      {4242, "VemoExe", 100, 100, true},
      {4242, "PirelExe", 100, 100, true},
      {4242, "bash", 100000, 100, false},  // not of the family
      {4242, "", 100000, 100, false},      // gone
      {0, "ZoltExe", 100000, 100, false},  // not started
  };
  for (const auto& c : casos) {
    FakeDescriptorProbe sonda;
    sonda.pid = c.pid;
    sonda.executable_name = c.nome;
    sonda.descriptors = c.descritores;
    sonda.limit = c.limite;
    EXPECT_EQ(VerificarLimiteUserObjects(app, sonda), c.derrubar) << c.nome << " " << c.descritores;
  }
}

TEST(RequestErrors, KeepsTheLast20AndCountsAll) {
  FakeClock clock;
  RequestErrors ring(clock);
  // The empty document has no "TotalErros" member; it appears with the first entry, as the member
  // list further down shows.
  EXPECT_EQ(json::Serialize(ring.ErrosRequestJSON()), R"({"errocount":0,"erros":[]})");
  // Entries 0 to 24 go into a ring of 20, so 0 to 4 drop out and "u5" becomes the oldest. Even
  // numbers are marked as ended, which is why entry 5 must read false below.
  for (int i = 0; i < 25; ++i) {
    ring.Registrar(kTipoErroRequisicao, "/root/u" + std::to_string(i), "in", "out", "resp", "", "exe", i % 2 == 0);
  }
  EXPECT_EQ(ring.TotalErros(), 25);
  auto erros = ring.Erros();
  ASSERT_EQ(erros.size(), 20u);
  EXPECT_EQ(erros.front().Uri, "/root/u5");
  EXPECT_EQ(erros.back().Uri, "/root/u24");

  json::Value doc = ring.ErrosRequestJSON();
  // Collects the names in document order, so the comparison fixes the order of the members as well
  // as their presence.
  std::vector<std::string> membros;
  for (const auto& m : doc.as_object()) membros.emplace_back(m.key());
  EXPECT_EQ(membros, (std::vector<std::string>{"TotalErros", "errocount", "erros"}));
  EXPECT_EQ(json::GetInt(doc, "TotalErros"), 25);
  EXPECT_EQ(json::GetInt(doc, "errocount"), 20);
  const json::Value& primeiro = json::Get(doc, "erros").as_array().front();
  membros.clear();
  for (const auto& m : primeiro.as_object()) membros.emplace_back(m.key());
  EXPECT_EQ(membros, (std::vector<std::string>{"datahora", "NomeClient", "DerrubouClient", "Tipo", "Erro", "Uri",
                                               "InBody", "OutBody", "Respt"}));
  EXPECT_EQ(json::GetString(primeiro, "Uri"), "/root/u5");
  EXPECT_FALSE(json::GetBool(primeiro, "DerrubouClient"));
}

TEST(RequestErrors, MasksWhatItKeepsAndLogs) {
  FakeClock clock;
  RequestErrors ring(clock);
  // Must be in place before Registrar runs, because that call writes the entry to the log itself.
  log::CaptureForTest captura(log::kError);
  // Puts a secret in each masked text that can carry one: a token in the path, passwords as JSON
  // members in both bodies, and a "Password=" pair in the error message.
  ring.Registrar(kTipoDerrubandoClient, "/root/x?_tokenapi=tk9&a=1", R"({"Senha":"pw1","n":1})",
                 R"({"password":"pw2"})", kRespostaExcecao, "login Password=pw3\r\nfim", "ZoltExe_Cxa_i0_t1", true);
  const TErrorRecord r = ring.Erros().at(0);
  EXPECT_EQ(r.Uri, "/root/x?_tokenapi=hiddentoken&a=1");
  EXPECT_EQ(r.InBody, R"({"Senha":"","n":1})");
  EXPECT_EQ(r.OutBody, R"({"password":""})");
  const std::string texto = ErroRecordTexto(r);
  // "dd/mm/yyyy hh:nn:ss" takes 10 + 1 + 8 = 19 characters. Only its shape is checked, since the
  // value depends on the clock and the local time zone.
  EXPECT_TRUE(std::regex_match(texto.substr(0, 19), std::regex(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d)"))) << texto;
  // Compares everything between the timestamp and the executor's name. The error text is taken
  // from the record itself, so this fixes the order and separators, while the loop below checks
  // that its password is gone.
  EXPECT_EQ(texto.substr(19, texto.find(";ZoltExe") - 19),
            ";Derrubando Cliente VemoExe;/root/x?_tokenapi=hiddentoken&a=1;{\"Senha\":\"\",\"n\":1};"
            "{\"password\":\"\"};Exception diversa;" +
                r.Erro);
  EXPECT_TRUE(texto.ends_with(";ZoltExe_Cxa_i0_t1;Sim")) << texto;
  for (const auto& linha : captura.Lines()) {
    for (std::string_view segredo : {"tk9", "pw1", "pw2", "pw3"}) {
      EXPECT_EQ(linha.text.find(segredo), std::string::npos) << linha.text;
    }
  }
}

// The retry and kill rules, one forwarded call per case.
TEST(RedirecionarRequest, RetryAndKillTable) {
  // Holds "EAccessViolation", one of the exact fatal texts. The plain 500 row uses "Access
  // violation" instead, and its second answer "nunca" would reach the caller if a retry took
  // place.
  const std::string fatal = R"({"erro":"EAccessViolation em 0x00"})";
  struct Caso {
    std::string nome;
    std::vector<Resposta> roteiro;
    std::set<int> mortos;
    int status;  // what the caller receives; 0: the call raised
    std::string body;
    // For each number taken, either "parar" or "derrubar" must follow, and it comes before the
    // next "obter": the first executor is settled before the second is chosen.
    std::vector<std::string> eventos;
    // Dead executors don't count here. With number 1 unreachable, the first scripted answer is
    // still unused and goes to number 2, so the total is 1.
    int tentativas;  // calls that reached the executor
    std::vector<std::pair<std::string, bool>> anel;  // ring entries: kind, executor ended
    // One entry per 503, the last attempt included: two 503 answers give two waits of 50 ms
    // although no third attempt follows.
    std::vector<milliseconds> esperas;
  } casos[] = {
      {"200", {{200, R"({"ok":1})"}}, {}, 200, R"({"ok":1})", {"obter 1", "parar 1"}, 1, {}, {}},
      {"503 twice: two attempts, the second 503 answers",
       {{503, "ocupado 1"}, {503, "ocupado 2"}},
       {},
       503,
       "ocupado 2",
       {"obter 1", "parar 1", "obter 2", "parar 2"},
       2,
       {},
       {milliseconds(50), milliseconds(50)}},
      {"503 then 200", {{503, "ocupado"}, {200, "ok"}}, {}, 200, "ok",
       {"obter 1", "parar 1", "obter 2", "parar 2"}, 2, {}, {milliseconds(50)}},
      {"500 with a fatal text: ended, tried again",
       {{500, fatal}, {200, "ok"}},
       {},
       200,
       "ok",
       {"obter 1", "derrubar 1", "obter 2", "parar 2"},
       2,
       {{"Erro de requisição", true}},
       {}},
      {"500 plain: kept, no retry",
       {{500, R"({"erro":"Access violation"})"}, {200, "nunca"}},
       {},
       500,
       R"({"erro":"Access violation"})",
       {"obter 1", "parar 1"},
       1,
       {{"Erro de requisição", false}},
       {}},
      {"501", {{501, "quebrou"}, {200, "ok"}}, {}, 200, "ok", {"obter 1", "derrubar 1", "obter 2", "parar 2"}, 2,
       {{"Erro de requisição", true}}, {}},
      {"666 twice: both ended, the second answers",
       {{666, "a"}, {666, "b"}},
       {},
       666,
       "b",
       {"obter 1", "derrubar 1", "obter 2", "derrubar 2"},
       2,
       {{"Erro de requisição", true}, {"Erro de requisição", true}},
       {}},
      {"connection lost, then a live executor",
       {{200, "ok"}},
       {1},
       200,
       "ok",
       {"obter 1", "derrubar 1", "obter 2", "parar 2"},
       1,
       {{"Derrubando Cliente VemoExe", true}},
       {}},
      {"connection lost twice: raised",
       {},
       {1, 2},
       0,
       "",
       {"obter 1", "derrubar 1", "obter 2", "derrubar 2"},
       0,
       {{"Derrubando Cliente VemoExe", true}, {"Derrubando Cliente VemoExe", true}},
       {}},
      {"fatal 500, then the new executor's connection is lost",
       {{500, fatal}},
       {2},
       0,
       "",
       {"obter 1", "derrubar 1", "obter 2", "derrubar 2"},
       1,
       {{"Erro de requisição", true}, {"Derrubando Cliente VemoExe", true}},
       {}},
  };
  // A new fixture for each row restarts the executor numbers at 1 and leaves the ring, the journal
  // and the waits empty.
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    Encaminhamento e(c.roteiro, c.mortos);
    log::CaptureForTest captura(log::kError);
    RawAnswer a = e.Chamar("/TZoltDMJobs/Executar?_AActionName=eco&_tokenapi=tk", R"({"p":1})");
    if (c.status != 0) {
      EXPECT_EQ(a.status, c.status);
      EXPECT_EQ(a.body, c.body);
    } else {
      EXPECT_EQ(a.status, 500);  // the framework's error answer
      EXPECT_NE(a.body.find("errorText"), std::string::npos) << a.body;
      EXPECT_TRUE(captura.Contains(log::kError, "Erro DoRequest"));
    }
    EXPECT_EQ(e.Eventos(), c.eventos);
    EXPECT_EQ(static_cast<int>(e.executor_.Recebidas().size()), c.tentativas);
    std::vector<std::pair<std::string, bool>> anel;
    for (const TErrorRecord& r : e.erros_.Erros()) {
      anel.emplace_back(r.Tipo, r.DerrubouClient);
      // The executor's path as the ring names it: without the URL's leading "/".
      EXPECT_EQ(r.Uri, "root/ZoltDMJobsExecutar?_AActionName=eco&_tokenapi=hiddentoken");
      EXPECT_EQ(r.InBody, R"({"p":1})");
      EXPECT_TRUE(r.NomeClient.starts_with("ZoltExe_Cxdemo_i0_t")) << r.NomeClient;
      // Entries born from an exception have no executor answer, so they carry the fixed text in
      // its place and the exception's message in `Erro`.
      if (r.Tipo == kTipoDerrubandoClient) {
        EXPECT_EQ(r.Respt, kRespostaExcecao);
        EXPECT_FALSE(r.Erro.empty());
      }
    }
    EXPECT_EQ(anel, c.anel);
    // Each ring entry is also journaled as an API error, under the same path.
    const auto journal = e.estatisticas_.ErrosDeRequisicao();
    EXPECT_EQ(journal.size(), c.anel.size());
    for (const auto& j : journal) {
      EXPECT_TRUE(j.Methodo.ends_with("-root/ZoltDMJobsExecutar?_AActionName=eco&_tokenapi=hiddentoken")) << j.Methodo;
    }
    EXPECT_EQ(e.clock_.TakeWaits(), c.esperas);
    // The active entry must go however the call ended, including the rows where the second attempt
    // raised.
    EXPECT_TRUE(e.estatisticas_.RequestsAtivas().empty());
  }
}

// Status 201 shows that the executor's own status is passed on and not replaced by 200. The date
// in the query checks that its slashes survive the rewriting on the whole route.
TEST(RedirecionarRequest, SendsMethodPathAndBodyAndRegistersTheActiveRequest) {
  Encaminhamento e({{201, R"({"r":2})"}});
  RawAnswer a = e.Chamar("/TZoltDMJobs/Executar?_AActionName=eco&d=2024/01/02", R"({"pEhExecutorJobs":1})",
                         "X-Extra: 1\r\n");
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, R"({"r":2})");
  auto recebidas = e.executor_.Recebidas();
  ASSERT_EQ(recebidas.size(), 1u);
  EXPECT_EQ(recebidas[0].method, "POST");
  EXPECT_EQ(recebidas[0].url, "/root/ZoltDMJobsExecutar?_AActionName=eco&d=2024/01/02");
  EXPECT_EQ(recebidas[0].body, R"({"pEhExecutorJobs":1})");
  // The statistics show the method name in upper case, although it was registered as
  // "TZoltDMJobs.Executar".
  EXPECT_EQ(recebidas[0].methodo_ativo, "TZOLTDMJOBS.EXECUTAR");
  EXPECT_EQ(recebidas[0].base_ativa, "ZoltExe_Cxdemo_i0_t1");
  EXPECT_EQ(e.estatisticas_.RequestsApi(), 1);
}

TEST(RedirecionarRequest, AnExecutorToBeEndedIsNeverReleased) {
  // Asked by the caller: every executor of the call is ended instead of released.
  Encaminhamento e({{503, "x"}, {200, "ok"}});
  EXPECT_EQ(e.Chamar("/TZoltDMJobs/Executar?_ADerrubarClient=SIM").status, 200);
  // A 503 alone would release the first executor with "parar 1". The caller's wish takes
  // precedence and also holds for the executor of the second attempt.
  EXPECT_EQ(e.Eventos(), (std::vector<std::string>{"obter 1", "derrubar 1", "obter 2", "derrubar 2"}));

  Encaminhamento nao({{200, "ok"}});
  EXPECT_EQ(nao.Chamar("/TZoltDMJobs/Executar?_ADerrubarClient=nao").status, 200);
  EXPECT_EQ(nao.Eventos(), (std::vector<std::string>{"obter 1", "parar 1"}));

  // Too many open descriptors.
  Encaminhamento limite({{200, "ok"}}, {}, [](FakeDescriptorProbe& sonda, FakeRequestTrace&) {
    // A limit of 0 reads as the default 8000, so 8000 descriptors just reach it. The name and a
    // nonzero process id are needed too, or the process would not count as one of the family.
    sonda.pid = 4242;
    sonda.executable_name = "ZoltExe";
    sonda.descriptors = 8000;
    sonda.limit = 0;
  });
  log::CaptureForTest captura(log::kInfo);
  EXPECT_EQ(limite.Chamar("/TZoltDMJobs/Executar").status, 200);
  EXPECT_EQ(limite.Eventos(), (std::vector<std::string>{"obter 1", "derrubar 1"}));
  EXPECT_TRUE(captura.Contains(log::kInfo, "(PID 4242) por limite de USER objects: USEROBJECTS=8000 LIMITE=8000"));
}

TEST(RedirecionarRequest, ARefusedCallReachesNoExecutor) {
  Encaminhamento e({{200, "ok"}});
  // The refusal is raised while the executor is being chosen, so the framework turns it into the
  // 500 below and the scripted 200 stays unused.
  e.Recusar("token recusado");
  RawAnswer a = e.Chamar("/TZoltDMJobs/Executar");
  EXPECT_EQ(a.status, 500);
  EXPECT_NE(a.body.find("token recusado"), std::string::npos);
  EXPECT_TRUE(e.executor_.Recebidas().empty());
  EXPECT_TRUE(e.Eventos().empty());
  EXPECT_TRUE(e.estatisticas_.RequestsAtivas().empty());
}

// A job call the executor could only refuse is answered here, before any
// executor is taken (starting one costs seconds); a sound one goes through.
TEST(RedirecionarRequest, MalformedJobCallsAreRefusedBeforeAnExecutorIsTaken) {
  const struct {
    std::string alvo, body;
    int status;  // 200: forwarded
    // For a refused call, the start of the expected error text; for a forwarded one, the whole
    // answer body.
    std::string texto;
  } casos[] = {
      {"/TZoltDMJobs/Executar", "{nao json", 400, "Corpo da requisição inválido: invalid JSON"},
      {"/TZoltDMJobs/Executar", "[1,2]", 400, "Corpo da requisição inválido: not a JSON object"},
      {"/TZoltDMJobs/Executar", "{\"a\":\"\xff\"}", 400, "Corpo da requisição inválido"},
      {"/TZoltDMJobs/ProcessoExecutar?_AActionName=DemoEco", "{} {}", 400, "Corpo da requisição inválido"},
      {"/TZoltDMJobs/ProcessoExecutar", "{}", 400, "Missing parameter _AActionName"},
      {"/TZoltDMJobs/ProcessoExecutar?_AActionName=", "{}", 400, "Nome de processo inválido em _AActionName"},
      {"/TZoltDMJobs/ProcessoExecutar?_AActionName=%20", "{}", 400, "Nome de processo inválido"},
      {"/TZoltDMJobs/ProcessoExecutar?_AActionName=Demo%0D%0AEco", "{}", 400, "Nome de processo inválido"},
      {"/TZoltDMJobs/ProcessoExecutar?_AActionName=Demo%0AEco", "{}", 400, "Nome de processo inválido"},
      // What the executor takes: a blank body reads as {}; Executar needs no process name.
      {"/TZoltDMJobs/Executar", "", 200, "ok"},
      {"/TZoltDMJobs/Executar", " {\"pEhExecutorJobs\":1} ", 200, "ok"},
      {"/TZoltDMJobs/ProcessoExecutar?_AActionName=DemoEco", "", 200, "ok"},
      {"/TZoltDMJobs/ProcessoExecutar?_AActionName=Demo%20Eco", R"({"a":[1,{"b":null}]})", 200, "ok"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.alvo + " " + c.body);
    // The script holds a 200, so a malformed call that slipped through would show up as a success
    // and not as some other failure.
    Encaminhamento e({{200, "ok"}});
    RawAnswer a = e.Chamar(c.alvo, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 200) {
      EXPECT_EQ(a.body, c.texto);
      EXPECT_EQ(e.Eventos(), (std::vector<std::string>{"obter 1", "parar 1"}));
      continue;
    }
    const json::Value erro = json::Parse(a.body);
    EXPECT_EQ(json::GetInt(erro, "errorCode"), 400);
    EXPECT_TRUE(json::GetString(erro, "errorText").starts_with(c.texto)) << a.body;
    EXPECT_TRUE(e.Eventos().empty());
    EXPECT_TRUE(e.executor_.Recebidas().empty());
    // A refusal is the caller's mistake and not an executor failure, so the ring must stay empty.
    EXPECT_TRUE(e.erros_.Erros().empty());
    EXPECT_TRUE(e.estatisticas_.RequestsAtivas().empty());
  }
}

// A failed call with a body of 20 MB: the ring entry, its log line and the
// information document keep a masked prefix, not the body.
TEST(RedirecionarRequest, ALargeFailedCallLeavesTheRingTheLogAndTheInformationSmall) {
  // Thousands of times the kept prefix; small enough for the sanitizer builds to move quickly.
  const std::string grande(1 << 20, 'x');
  // The password stands before the large field, so it lies inside the kept prefix and has to be
  // masked, not merely cut off.
  const std::string body = R"({"Senha":"pw-entrada","dados":")" + grande + "\"}";
  const std::string resposta = R"({"Erro":"falhou","Password":"pw-saida","eco":")" + grande + "\"}";
  Encaminhamento e({{500, resposta}});
  log::CaptureForTest captura(log::kError);
  RawAnswer a = e.Chamar("/TZoltDMJobs/ProcessoExecutar?_AActionName=DemoEco&_tokenapi=tk-9", body);
  ASSERT_EQ(a.status, 500);
  ASSERT_EQ(a.body.size(), resposta.size());  // the caller still gets the whole answer

  const std::vector<TErrorRecord> anel = e.erros_.Erros();
  ASSERT_EQ(anel.size(), 1u);
  const TErrorRecord& r = anel[0];
  // The masked opening, up to the quote that starts the large value, is 21 characters, so 979 of
  // the 1000 are left for "x". Cutting before masking would leave fewer, because the ten
  // characters of the password would have used up part of the room.
  EXPECT_EQ(r.InBody, R"({"Senha":"","dados":")" + grande.substr(0, 1000 - 21));
  EXPECT_EQ(r.Respt.size(), 1000u);
  EXPECT_TRUE(r.Respt.starts_with(R"({"Erro":"falhou","Password":"","eco":"xxx)")) << r.Respt.substr(0, 60);
  // The two bodies and the answer are cut at 1000 characters each, at most 3000 together, which
  // leaves room for the short path, kind, name and date.
  EXPECT_LE(ErroRecordTexto(r).size(), 4000u);

  size_t linhas_do_anel = 0;
  for (const auto& linha : captura.Lines()) {
    EXPECT_LE(linha.text.size(), 8000u);
    for (std::string_view segredo : {"pw-entrada", "pw-saida", "tk-9"}) {
      EXPECT_EQ(linha.text.find(segredo), std::string::npos) << linha.text.substr(0, 200);
    }
    // Finds the ring's own line by its kind between separators; exactly one is expected, so the
    // entry must not be logged twice.
    if (linha.text.find(";Erro de requisição;") != std::string::npos) ++linhas_do_anel;
  }
  EXPECT_EQ(linhas_do_anel, 1u);

  ZoltEstatisticas stats(e.clock_, nullptr, ".");
  testing::FakeInfoSources leituras;
  InfoServiceInputs fontes(stats, leituras);
  // Lends the fixture's ring to the information document, so `e` has to outlive `fontes`. The
  // statistics object is a fresh one, and the error shown below can come only from the ring.
  fontes.erros = &e.erros_;
  const std::string info = InfoJSON("requestsativas", fontes);
  EXPECT_LE(info.size(), 8000u);
  EXPECT_EQ(json::GetInt(json::Get(json::Parse(info), "Erros"), "errocount"), 1);
  for (std::string_view segredo : {"pw-entrada", "pw-saida", "tk-9"}) EXPECT_EQ(info.find(segredo), std::string::npos);
}

TEST(RedirecionarRequest, WritesTheCloudTraceFileMasked) {
  // Declared before the fixture so that the folder still exists while the server is being torn
  // down.
  platform::os::testing::TempDir pasta;
  Encaminhamento e({{200, "ok"}, {200, "ok"}}, {}, [&](FakeDescriptorProbe&, FakeRequestTrace& trace) {
    trace.enabled = true;
    // The folder is expected to end in "/".
    trace.folder = pasta.path().string() + "/";
  });
  // Two calls in the same millisecond (the fake clock stands still) keep two files.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(e.Chamar("/TZoltDMJobs/Executar?_tokenapi=tk7", R"({"Senha":"pw8","n":1})").status, 200);
  }
  std::vector<fs::path> arquivos(fs::directory_iterator(pasta.path()), fs::directory_iterator{});
  ASSERT_EQ(arquivos.size(), 2u);
  for (const fs::path& p : arquivos) {
    EXPECT_EQ(p.extension(), ".request");
    std::ifstream in(p);
    std::string texto((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Here the path keeps its leading "/", unlike in the ring. Lines are separated by CR LF, with
    // none after the body.
    EXPECT_EQ(texto,
              "*Uri: /root/ZoltDMJobsExecutar?_tokenapi=hiddentoken\r\n*Method: POST\r\n"
              "*Body: {\"Senha\":\"\",\"n\":1}");
  }
}

TEST(ExecutarNoClient, RunsOnTheExecutorsModuleAndAlwaysReleases) {
  // The script can stay empty: these calls go to the fake module's interface and not to the
  // scripted methods.
  Encaminhamento e({});
  RawAnswer a = e.Chamar("/TZoltDMJobs/Modulo", "ola");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(e.executor_.modulo().recorder.last().method, "Echo");
  EXPECT_EQ(e.Eventos(), (std::vector<std::string>{"obter 1", "parar 1"}));

  // The same fixture goes on, so this call takes executor 2. "parar 2" after the thrown action
  // shows that the release does not depend on success, while the message still reaches the caller.
  RawAnswer falha = e.Chamar("/TZoltDMJobs/Modulo", "falhe");
  EXPECT_EQ(falha.status, 500);
  EXPECT_NE(falha.body.find("ação falhou"), std::string::npos);
  EXPECT_EQ(e.Eventos(), (std::vector<std::string>{"obter 1", "parar 1", "obter 2", "parar 2"}));
}

}  // namespace
}  // namespace jobs::server
