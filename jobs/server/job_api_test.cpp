// The in-server job calls of TZoltDMJobs over a real queue and a real SQLite
// job database.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "jobs/scheduler/job_queue.h"
#include "jobs/server/job_service.h"
#include "jobs/server/testing/fake_executor_lookup.h"
#include "jobs/server/testing/fake_job_service_parts.h"
#include "jobs/server/token_validator.h"
#include "jobs/server/zolt_base.h"
#include "jobs/server/zolt_statistics.h"
#include "platform/os/mutex.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/db/testing/test_databases.h"
#include "platform/rest/json.h"
#include "platform/rest/testing/loopback.h"

namespace jobs::server {
namespace {

namespace json = platform::json;
namespace db = platform::db;
using platform::os::testing::FakeClock;
using platform::rest::testing::LoopbackServer;

// Stands for the job processing behind the server, with a real queue. Tests set `ativo` and
// `estado` under `mu` and read the queue directly through `fila`.
class FakeJobProcessing : public ProcessamentoJobs {
 public:
  explicit FakeJobProcessing(platform::os::Clock& clock) : fila(std::make_shared<scheduler::TnFilaAgendamentoJobs>(clock)) {}

  // Null means that processing is stopped. The queue itself lives on in `fila`, so a test can
  // still check that nothing was added to it.
  std::shared_ptr<scheduler::TnFilaAgendamentoJobs> Fila() override {
    platform::MutexLock lock(mu);
    return ativo ? fila : nullptr;
  }
  // Only records what arrives, so a test can tell a record handed over from one refused earlier.
  void AtualizarConfiguracoes(const jobs::model::TnConfiguracoesAtualizarRec& rec) override {
    platform::MutexLock lock(mu);
    recebidos.push_back(rec);
  }
  EstadoProcessamentoJobs Estado(bool detalhes) override {
    platform::MutexLock lock(mu);
    EstadoProcessamentoJobs e = estado;
    // Only the lists are dropped. The counts stay, so a short answer still reports two threads
    // although it describes none.
    if (!detalhes) {
      e.threads.clear();
      e.info_fenwo.clear();
    }
    return e;
  }

  platform::Mutex mu;
  bool ativo GUARDED_BY(mu) = true;
  // Not guarded: the pointer is set in the constructor and the class does not change it
  // afterwards.
  std::shared_ptr<scheduler::TnFilaAgendamentoJobs> fila;
  std::vector<jobs::model::TnConfiguracoesAtualizarRec> recebidos GUARDED_BY(mu);
  EstadoProcessamentoJobs estado GUARDED_BY(mu);
};

// Records each call as text, in order, so one comparison covers which calls came and with which
// arguments.
class FakeAuditor : public AuditorProgressos {
 public:
  json::Value ComunicarProgresso(std::string_view classe, std::string_view cliente) override {
    platform::MutexLock lock(mu);
    // Absent names show up as "[|]". The arguments are views, so they are copied into the text
    // before the call returns.
    chamadas.push_back("[" + std::string(classe) + "|" + std::string(cliente) + "]");
    return json::Object{{"Auditado", true}};
  }
  json::Value AuditarProgressos(ExecutorPool* pool) override {
    platform::MutexLock lock(mu);
    // The two texts let a test check whether a pool was passed.
    chamadas.push_back(pool == nullptr ? "auditar sem pool" : "auditar");
    return json::Array{};
  }
  platform::Mutex mu;
  std::vector<std::string> chamadas GUARDED_BY(mu);
};

// A complete server on a loopback connection. The clock comes first because members after it are
// built with it; `zolt` comes last, so it is destroyed first, while the parts its handlers use
// still exist.
struct Fixture {
  FakeClock clock;
  broker::core::Statistics estatisticas{clock, [](std::string_view) {}, OpcoesEstatisticasZolt()};
  LimpezaTemporarios limpeza{clock, [] {}};
  TZoltDMBase jobs{"TZoltDMJobs", clock, limpeza};
  std::unique_ptr<db::testing::TestDatabase> db = db::testing::TestDatabase::Criar(db::testing::DatabaseKind::kSqlite);
  FakeJobProcessing processamento{clock};
  FakeAuditor auditor;
  testing::FakeExecutorLookup executores;
  testing::FakeJobServiceParts partes;
  std::unique_ptr<LoopbackServer> zolt;

  explicit Fixture(std::string token = {}) {
    // Waits end at once and are recorded, so tests can count them with TakeWaits without spending
    // the time.
    clock.SetInstantWaits();
    db->CarregarArquivoSql("data/schema.sql");
    // The server reads these pointers again on later calls: tests set them to null after
    // construction and see the answers change.
    partes.processing = &processamento;
    partes.auditor = &auditor;
    // Comes back as `porta_http` when a configuration body names no port.
    partes.local_port = 8123;
    DependenciasJobs deps(estatisticas, clock, partes);
    // Opens a connection to the same database on each call, so the server and the test work on
    // separate connections.
    deps.nova_conexao = [this] { return db->Conectar(); };
    deps.validador = std::make_shared<TnTokenValidador>(std::move(token));
    AdicionarServicosGeraisJobs(jobs, std::move(deps));
    // The number TestarConexao must answer as "Count".
    executores.SetCount(3);
    ZoltHooks h;
    h.executores = &executores;
    jobs.SetHooks(h);
    // Started last, once the services and the hooks are in place.
    zolt = std::make_unique<LoopbackServer>(std::vector<platform::rest::RestServerPtr>{jobs.RestPtr()});
  }

  // Configurations (job, cfg) a manual run may name.
  void Configuracoes(std::initializer_list<std::pair<int, int64_t>> codigos) const {
    auto con = db->Conectar();
    for (auto [job, cfg] : codigos) {
      // Adds the job's schedule row only when it is not there yet, so a list may name several
      // configurations of one job.
      con->ExecuteDirect("INSERT INTO JOBAGENDA (CODIGOJOB, CODIGOJOBAGENDA, SOBDEMANDA) SELECT :j, 1, '1' "
                         "WHERE NOT EXISTS (SELECT 1 FROM JOBAGENDA WHERE CODIGOJOB = :j)",
                         {{"j", job}});
      // The schedule code 1 refers to the row ensured above, so the order of the two statements
      // matters. The configuration code is bound in 64 bits because a test uses 9000000000.
      con->ExecuteDirect("INSERT INTO JOBCONFIGURACAO (CODIGOJOB, CODIGOJOBCFG, CODIGOJOBAGENDA) VALUES (:j, :c, 1)",
                         {{"j", job}, {"c", static_cast<long long>(cfg)}});
    }
  }

  // Awaiting-executor builds written so far.
  int64_t BuildsAguardando() const {
    auto con = db->Conectar();
    auto rows = con->Abrir("SELECT COUNT(*) AS N FROM JOBBUILD WHERE STATUS = 10");
    return rows->FieldByName("N").AsInteger();
  }

  // "<job>/<cfg>:<DescartaVemo>" of every queued entry, head first.
  std::vector<std::string> Fila() const {
    std::vector<std::string> out;
    // Reads the queue directly instead of through Fila() of the fake, which gives null once
    // processing is stopped.
    for (const auto& a : processamento.fila->Entradas()) {
      std::string s = std::to_string(a->CodigoJob) + "/" + std::to_string(a->CodigoJobCFG);
      // One suffix per routine, so an entry without routines prints as "2/1" alone.
      for (const auto& r : a->ObjectListRotina) s += std::string(":") + (r.DescartaVemo ? "sim" : "nao");
      out.push_back(s);
    }
    return out;
  }
};

TEST(TZoltDMJobsApi, ComunicarProgressoReadsTheBodyAndAuditarProgressoAuditsWithoutAPool) {
  Fixture f;
  // A body that does not parse is refused, while the list below parses and is accepted with both
  // names empty.
  auto ruim = f.zolt->Call("POST", "/TZoltDMJobs/ComunicarProgresso", "não é json");
  EXPECT_EQ(ruim.status, 400);
  EXPECT_EQ(ruim.body, R"({"Error":"Parâmetros inválidos!"})");

  auto lista = f.zolt->Call("POST", "/TZoltDMJobs/ComunicarProgresso", "[1,2]");
  EXPECT_EQ(lista.status, 200);
  EXPECT_EQ(lista.body, R"({"Auditado":true})");
  auto ok = f.zolt->Call("POST", "/TZoltDMJobs/ComunicarProgresso",
                         R"({"ClassName":"TnDPAcao","ClientName":"ZoltExe_Cxdemo_i0_t1"})");
  EXPECT_EQ(ok.status, 200);
  auto auditar = f.zolt->Call("POST", "/TZoltDMJobs/AuditarProgresso", "[]");
  EXPECT_EQ(auditar.status, 200);
  EXPECT_EQ(auditar.body, "[]");
  {
    platform::MutexLock lock(f.auditor.mu);
    // The unparsable body left no entry, so it did not reach the auditor.
    EXPECT_EQ(f.auditor.chamadas,
              (std::vector<std::string>{"[|]", "[TnDPAcao|ZoltExe_Cxdemo_i0_t1]", "auditar sem pool"}));
  }
  // Without an auditor the call fails instead of answering an empty list.
  f.partes.auditor = nullptr;
  EXPECT_EQ(f.zolt->Call("POST", "/TZoltDMJobs/AuditarProgresso", "[]").status, 500);
}

TEST(TZoltDMJobsApi, ExecutarAgoraWritesTheAwaitingBuildAndQueuesAtTheHead) {
  Fixture f;
  // An entry that is already waiting, without routines. It shows that a run-now goes in front of
  // it.
  auto anterior = std::make_shared<scheduler::TnAgendamentoJobs>(2, 1);
  f.processamento.fila->Adicionar(anterior, false);

  auto a = f.zolt->Call("POST", "/TZoltDMJobs/ExecutarAgora", R"({"ACTIONNAME":"DemoEco"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "Agendamento adicionado");
  // A run that names no configuration is queued as -1/-1.
  EXPECT_EQ(f.Fila(), (std::vector<std::string>{"-1/-1:sim", "2/1"}));
  // The routine names the build written for it, which its job processor finishes.
  const scheduler::TnRotinaJobs& rotina = f.processamento.fila->Entradas().front()->ObjectListRotina.front();
  EXPECT_GT(rotina.CodigoBuild, 0);
  // The build's code is added after the caller's own parameters, as text and not as a number.
  EXPECT_EQ(rotina.Parametros,
            R"({"ACTIONNAME":"DemoEco","pCodigoBuild":")" + std::to_string(rotina.CodigoBuild) + R"("})");
  EXPECT_EQ(f.BuildsAguardando(), 1);

  // A run-now whose parameters name a queued configuration is that
  // configuration: refused with the service's error member, nothing written.
  f.Configuracoes({{2, 1}});
  auto repetida = f.zolt->Call("POST", "/TZoltDMJobs/ExecutarAgora",
                               R"({"ACTIONNAME":"DemoEco","pCodigoJob":"2","pCodigoJobCfg":"1"})");
  EXPECT_EQ(repetida.status, 200);
  // The refusal comes with status 200; the caller can tell it from a success only by the "Error"
  // member.
  EXPECT_EQ(repetida.body, R"({"Error":"Ignorado - Agendamento já adicionado!"})");
  EXPECT_EQ(f.BuildsAguardando(), 1);
  EXPECT_EQ(f.Fila().size(), 2u);

  // A queue closed by a stop (held by a request that took it before): an
  // error, nothing written, nothing queued.
  f.processamento.fila->Fechar();
  auto parada = f.zolt->Call("POST", "/TZoltDMJobs/ExecutarAgora", R"({"ACTIONNAME":"DemoEco"})");
  EXPECT_EQ(parada.body, R"({"Error":")" + std::string(kProcessamentoInativo) + R"("})");
  EXPECT_EQ(f.BuildsAguardando(), 1);
  EXPECT_EQ(f.Fila().size(), 2u);

  // Job processing stopped: an error, no build, nothing queued.
  {
    platform::MutexLock lock(f.processamento.mu);
    // Now Fila() of the fake gives null, the other way of being stopped. The message is the same.
    f.processamento.ativo = false;
  }
  auto b = f.zolt->Call("POST", "/TZoltDMJobs/ExecutarAgora", "{}");
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, R"({"Error":")" + std::string(kProcessamentoInativo) + R"("})");
  EXPECT_EQ(f.BuildsAguardando(), 1);
  // Still the first entry and the first run-now; the three refusals added nothing.
  EXPECT_EQ(f.Fila().size(), 2u);
}

TEST(TZoltDMJobsApi, ExecutarAgoraLoteQueuesNewItemsInReverseAtTheHeadAndSkipsQueuedOnes) {
  Fixture f;
  // 9000000000 does not fit in 32 bits, so a configuration code cut short on its way would show in
  // the answer or in the queue.
  f.Configuracoes({{5, 9000000000}, {3, 30}, {6, 60}, {7, 70}});
  // Already waiting when the batch arrives, so the batch must skip it.
  f.processamento.fila->Adicionar(std::make_shared<scheduler::TnAgendamentoJobs>(3, 30), false);

  for (std::string_view vazio : {"", "not json", "{}"}) {
    // No body, one that does not parse and one that is not a list get the same 400. An empty list
    // is a valid batch and answers 200 with two empty lists.
    auto r = f.zolt->Call("POST", "/TZoltDMJobs/ExecutarAgoraLote", vazio);
    EXPECT_EQ(r.status, 400) << vazio;
    EXPECT_EQ(r.body, R"({"Error":["Nenhum agendamento foi informado"]})") << vazio;
  }
  auto nada = f.zolt->Call("POST", "/TZoltDMJobs/ExecutarAgoraLote", "[]");
  EXPECT_EQ(nada.status, 200);
  EXPECT_EQ(nada.body, R"({"Sucesso":[],"Error":[]})");

  // Four elements: parameters as an object, a configuration already queued, a null, and parameters
  // as JSON text.
  const std::string corpo =
      R"([{"CodigoJob":5,"CodigoJobCfg":9000000000,"Params":{"ACTIONNAME":"DemoEco"}},)"
      R"({"CodigoJob":3,"CodigoJobCfg":30,"Params":"{}"},null,)"
      R"({"CodigoJob":6,"CodigoJobCfg":60,"Params":"{\"ACTIONNAME\":\"DemoDormir\"}"}])";
  auto r = f.zolt->Call("POST", "/TZoltDMJobs/ExecutarAgoraLote?_ADerrubarClient=SIM", corpo);
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value doc = json::Parse(r.body);
  // 5 and 6 succeed and the null is the one error. The queued 3/30 appears in neither list.
  ASSERT_EQ(doc.at("Sucesso").as_array().size(), 2u) << r.body;
  // "Sucesso" follows the order of the body, although the queue ends up in reverse.
  EXPECT_EQ(json::GetInt(doc.at("Sucesso").as_array()[0], "CodigoJobCfg"), 9000000000);
  // The null element is refused at once.
  ASSERT_EQ(doc.at("Error").as_array().size(), 1u) << r.body;
  EXPECT_EQ(json::AsString(doc.at("Error").as_array()[0]),
            "Falha ao Adicionar Build em Aguardando Executor!\r\nEAgendamentoInvalido|Agendamento inválido: item nulo.");
  // Each new entry goes to the head: first 5, then 6 in front of it, and 3/30 is pushed to the
  // end.
  EXPECT_EQ(f.Fila(), (std::vector<std::string>{"6/60:sim", "5/9000000000:sim", "3/30"}));
  // Index 1 is the entry of job 5, the element whose parameters were sent as an object.
  const scheduler::TnRotinaJobs& rotina = f.processamento.fila->Entradas()[1]->ObjectListRotina.front();
  EXPECT_EQ(rotina.Parametros,
            R"({"ACTIONNAME":"DemoEco","pCodigoBuild":")" + std::to_string(rotina.CodigoBuild) + R"("})");
  // One build for each of the two added elements; the skipped and the null element wrote none.
  EXPECT_EQ(f.BuildsAguardando(), 2);
  // Only the queued element waited a second, on the clock.
  EXPECT_EQ(f.clock.TakeWaits().size(), 1u);

  // Stopped processing: every element fails with the reason; nothing written.
  {
    platform::MutexLock lock(f.processamento.mu);
    f.processamento.ativo = false;
  }
  // 7/70 is a stored configuration, so only the stopped processing can be the reason for the
  // error.
  auto parado = f.zolt->Call("POST", "/TZoltDMJobs/ExecutarAgoraLote", R"([{"CodigoJob":7,"CodigoJobCfg":70}])");
  const json::Value d2 = json::Parse(parado.body);
  ASSERT_EQ(d2.at("Error").as_array().size(), 1u) << parado.body;
  EXPECT_EQ(json::AsString(d2.at("Error").as_array()[0]),
            "Falha ao Adicionar Build em Aguardando Executor!\r\nEProcessamentoInativo|" +
                std::string(kProcessamentoInativo));
  EXPECT_EQ(f.BuildsAguardando(), 2);
}

// Manual runs that name no existing configuration, or name it with impossible
// codes, are refused with the reason and write nothing: such builds would
// wait for an executor for ever.
TEST(TZoltDMJobsApi, ManualRunsOfUnknownConfigurationsAreRefused) {
  Fixture f;
  // The one configuration that exists. Most cases below come close to 5/50 and miss it in one
  // code.
  f.Configuracoes({{5, 50}});
  const std::string invalido =
      "Agendamento inválido: \"CodigoJob\" e \"CodigoJobCfg\" devem ser os códigos de uma configuração de job.";
  // The parameters sent and the exact reason the single run must answer.
  struct Caso {
    const char* params;
    std::string erro;
  };
  // 4294967301 is 4294967296 + 5: cut to 32 bits it would name job 5 and run it, so it has to be
  // refused as out of range. The first case has possible codes that are not stored and gets its
  // own message.
  const Caso casos[] = {
      {R"({"pCodigoJob":9,"pCodigoJobCfg":1})", "Configuração de job inexistente: CodigoJob 9, CodigoJobCfg 1."},
      {R"({"pCodigoJob":-5,"pCodigoJobCfg":50})", invalido},
      {R"({"pCodigoJob":5,"pCodigoJobCfg":-1})", invalido},
      {R"({"pCodigoJob":4294967301,"pCodigoJobCfg":50})", invalido},  // 5 beyond 32 bits
      {R"({"pCodigoJob":1e30,"pCodigoJobCfg":50})", invalido},
      {R"({"pCodigoJob":"cinco","pCodigoJobCfg":50})", invalido},
      {R"({"pCodigoJob":5})", invalido},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.params);
    auto r = f.zolt->Call("POST", "/TZoltDMJobs/ExecutarAgora", c.params);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::GetString(json::Parse(r.body), "Error"), c.erro);

    // The element's own codes, 5 and 50, are right and only its parameters are wrong, so this
    // shows that a batch checks both places.
    const std::string item = std::string(R"([{"CodigoJob":5,"CodigoJobCfg":50,"Params":)") + c.params + "}]";
    auto lote = json::Parse(f.zolt->Call("POST", "/TZoltDMJobs/ExecutarAgoraLote", item).body);
    ASSERT_EQ(lote.at("Error").as_array().size(), 1u);
    // Only the error's class is compared here; the full text was checked through the single run.
    EXPECT_NE(json::AsString(lote.at("Error").as_array()[0]).find("EAgendamentoInvalido|"), std::string::npos);
  }
  // The batch's own codes.
  for (const char* item : {R"({"Params":{}})", R"({"CodigoJob":5,"Params":{}})", R"({"CodigoJob":-1,"CodigoJobCfg":-1})",
                           R"({"CodigoJob":9,"CodigoJobCfg":1})", R"({"CodigoJob":4294967301,"CodigoJobCfg":50})",
                           R"({"CodigoJob":5,"CodigoJobCfg":"x"})", "7", R"("texto")"}) {
    SCOPED_TRACE(item);
    // Missing codes, -1/-1, an unknown configuration, a job code beyond 32 bits, a code that is
    // text, and elements that are not objects. In a batch -1/-1 is refused, while the single run
    // below accepts it.
    auto lote = json::Parse(f.zolt->Call("POST", "/TZoltDMJobs/ExecutarAgoraLote", std::string("[") + item + "]").body);
    EXPECT_TRUE(lote.at("Sucesso").as_array().empty());
    ASSERT_EQ(lote.at("Error").as_array().size(), 1u);
    EXPECT_NE(json::AsString(lote.at("Error").as_array()[0]).find("EAgendamentoInvalido|"), std::string::npos);
  }
  // Checked after both loops, so it covers each refused case.
  EXPECT_EQ(f.BuildsAguardando(), 0);
  EXPECT_TRUE(f.Fila().empty());
  EXPECT_TRUE(f.clock.TakeWaits().empty()) << "refused items do not wait";

  // A run of no configuration, coded -1/-1 or not coded, is the run-now routine.
  for (const char* params : {R"({"pCodigoJob":-1,"pCodigoJobCfg":-1})", R"({"ACTIONNAME":"DemoEco"})"}) {
    EXPECT_EQ(f.zolt->Call("POST", "/TZoltDMJobs/ExecutarAgora", params).body, "Agendamento adicionado") << params;
  }
  // One build for each of the two run-now calls; the refusals before them added none.
  EXPECT_EQ(f.BuildsAguardando(), 2);

  // The configuration itself, named by both.
  auto ok = f.zolt->Call("POST", "/TZoltDMJobs/ExecutarAgora", R"({"pCodigoJob":"5","pCodigoJobCfg":50})");
  EXPECT_EQ(ok.body, "Agendamento adicionado");
  auto lote = json::Parse(f.zolt->Call("POST", "/TZoltDMJobs/ExecutarAgoraLote",
                                       R"([{"CodigoJob":5,"CodigoJobCfg":50,"Params":{"pCodigoJob":5,"pCodigoJobCfg":50}}])")
                              .body);
  // 5/50 is still queued from the call above, so the batch skips it and waits once: 0 + 1. An
  // element that was added would count as 1 + 0.
  EXPECT_EQ(lote.at("Sucesso").as_array().size() + f.clock.TakeWaits().size(), 1u) << "added, or already queued";
}

// A batch is bounded: past the limit nothing of it is looked at.
TEST(TZoltDMJobsApi, ExecutarAgoraLoteRefusesOversizedBatches) {
  Fixture f;
  // The configuration exists, so the size of the batch is the only reason left to refuse it.
  f.Configuracoes({{5, 50}});
  std::string corpo = "[";
  // 101 equal elements, one more than the limit. The comma goes before each element except the
  // first.
  for (int i = 0; i < 101; ++i) corpo += std::string(i ? "," : "") + R"({"CodigoJob":5,"CodigoJobCfg":50})";
  corpo += "]";
  auto r = f.zolt->Call("POST", "/TZoltDMJobs/ExecutarAgoraLote", corpo);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"Error":["Lote com 101 agendamentos; o limite é 100."]})");
  EXPECT_EQ(f.BuildsAguardando(), 0);
  // No wait was recorded either, so the refusal came before the elements were worked through.
  EXPECT_TRUE(f.clock.TakeWaits().empty());
}

// Calls that change what runs pass the token check once a token is stored.
TEST(TZoltDMJobsApi, ChangingCallsNeedTheStoredToken) {
  // The validator holds "tk-9", and the calls in the loop do not send it.
  Fixture f("tk-9");
  struct Caso {
    const char* alvo;
    const char* corpo;
  };
  for (const Caso& c : {Caso{"/TZoltDMJobs/ExecutarAgora", "{}"},
                        Caso{"/TZoltDMJobs/ExecutarAgoraLote", R"([{"CodigoJob":5,"CodigoJobCfg":1}])"},
                        Caso{"/TZoltDMJobs/AtualizarConfiguracoes", R"({"Habilitado":true})"}}) {
    // The missing token answers 500, with the token error in the body, not a 400.
    auto r = f.zolt->Call("POST", c.alvo, c.corpo);
    EXPECT_EQ(r.status, 500) << c.alvo;
    EXPECT_NE(r.body.find(kErroTokenApi), std::string::npos) << r.body;
  }
  // The check comes before any effect: nothing was queued and no build was written.
  EXPECT_TRUE(f.Fila().empty());
  EXPECT_EQ(f.BuildsAguardando(), 0);
  // The call refused first in the loop now passes; only the token in the address has changed.
  auto ok = f.zolt->Call("POST", "/TZoltDMJobs/ExecutarAgora?_tokenapi=tk-9", "{}");
  EXPECT_EQ(ok.body, "Agendamento adicionado");
  // Reading calls stay open.
  EXPECT_EQ(f.zolt->Call("GET", "/TZoltDMJobs/TestarConexao").status, 200);
}

TEST(TZoltDMJobsApi, AtualizarConfiguracoesHandsTheRecordOver) {
  Fixture f;
  // The body parses but is a list, so there are no settings to read from it.
  auto ruim = f.zolt->Call("POST", "/TZoltDMJobs/AtualizarConfiguracoes", "[1]");
  EXPECT_EQ(ruim.status, 400);
  // An empty object is accepted without a thread count. The count is demanded when the body
  // enables processing, as the next test shows.
  auto ok = f.zolt->Call("POST", "/TZoltDMJobs/AtualizarConfiguracoes", "{}");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "Configurações atualizadas");
  {
    platform::MutexLock lock(f.processamento.mu);
    // One record, so the refused body was not handed over.
    ASSERT_EQ(f.processamento.recebidos.size(), 1u);
    // The body named no port; 8123 is the fixture's `local_port`.
    EXPECT_EQ(f.processamento.recebidos[0].porta_http, 8123);
  }
  // With nothing to hand the record to, the call fails.
  f.partes.processing = nullptr;
  EXPECT_EQ(f.zolt->Call("POST", "/TZoltDMJobs/AtualizarConfiguracoes", "{}").status, 500);
}

// A thread count the server cannot run is refused and nothing is handed over.
TEST(TZoltDMJobsApi, AtualizarConfiguracoesRefusesImpossibleThreadCounts) {
  Fixture f;
  for (const char* corpo : {R"({"Habilitado":true,"QuantidadeThreads":-5})", R"({"Habilitado":true,"QuantidadeThreads":3000})",
                            R"({"Habilitado":true})", R"({"Habilitado":true,"QuantidadeThreads":99999999999})"}) {
    // Negative, too large, absent, and a number beyond 32 bits: the four ways a count can be
    // impossible.
    SCOPED_TRACE(corpo);
    auto r = f.zolt->Call("POST", "/TZoltDMJobs/AtualizarConfiguracoes", corpo);
    EXPECT_EQ(r.status, 400);
    // `rfind` with position 0 can match only at the start, so this checks how the message begins
    // and leaves its ending free.
    EXPECT_EQ(json::GetString(json::Parse(r.body), "Error").rfind("Parâmetros inválidos! Quantidade de threads", 0), 0u)
        << r.body;
  }
  {
    platform::MutexLock lock(f.processamento.mu);
    EXPECT_TRUE(f.processamento.recebidos.empty());
  }
  // The same body with a count of 4 passes, so the count alone caused the refusals.
  EXPECT_EQ(f.zolt->Call("POST", "/TZoltDMJobs/AtualizarConfiguracoes", R"({"Habilitado":true,"QuantidadeThreads":4})").status,
            200);
}

// The body the README documents carries no token: the threads take the stored one.
TEST(TZoltDMJobsApi, AtualizarConfiguracoesGivesTheThreadsTheStoredToken) {
  // The fixture gives the token to the validator, and the row inserted next stores it in the
  // database too.
  Fixture f("tk-9");
  f.db->Conectar()->ExecuteDirect("INSERT INTO OPCAOSISTEMA (CODIGOOPCAOSISTEMA, TOKENAPIVEMO) VALUES (1, 'tk-9')");
  // Left without its closing brace, so each request can add its own ending.
  const std::string base = R"({"Habilitado":true,"HostExecutor":"localhost","PortaHttp":8123,"QuantidadeThreads":2)";
  EXPECT_EQ(f.zolt->Call("POST", "/TZoltDMJobs/AtualizarConfiguracoes?_tokenapi=tk-9", base + "}").status, 200);
  // A token made of a blank counts as none.
  EXPECT_EQ(f.zolt->Call("POST", "/TZoltDMJobs/AtualizarConfiguracoes?_tokenapi=tk-9", base + R"(,"TokenApi":" "})").status,
            200);
  EXPECT_EQ(f.zolt->Call("POST", "/TZoltDMJobs/AtualizarConfiguracoes?_tokenapi=tk-9", base + R"(,"TokenApi":"outro"})")
                .status,
            200);
  // Held until the test ends. A further AtualizarConfiguracoes call below this line would wait for
  // `mu` in the fake and not return.
  platform::MutexLock lock(f.processamento.mu);
  ASSERT_EQ(f.processamento.recebidos.size(), 3u);
  EXPECT_EQ(f.processamento.recebidos[0].token_api, "tk-9");
  EXPECT_EQ(f.processamento.recebidos[1].token_api, "tk-9");
  EXPECT_EQ(f.processamento.recebidos[2].token_api, "outro");  // a token given is the caller's choice
}

// The core counts depend on the machine, so only their relation is checked: at least one physical
// core, and no fewer virtual than physical ones.
TEST(TZoltDMJobsApi, MachineAndExecutorCountAnswers) {
  Fixture f;
  auto nucleos = json::Parse(f.zolt->Call("GET", "/TZoltDMJobs/GetNucleosProcessador").body);
  EXPECT_EQ(json::GetString(nucleos, "Message"), "Sucesso");
  EXPECT_GE(json::GetInt(nucleos, "Fisico"), 1);
  EXPECT_GE(json::GetInt(nucleos, "Virtual"), json::GetInt(nucleos, "Fisico"));
  // The core counts are JSON numbers, while "Count" of TestarConexao is text.
  EXPECT_TRUE(json::Get(nucleos, "Virtual").is_number());

  EXPECT_EQ(f.zolt->Call("GET", "/TZoltDMJobs/TestarConexao").body,
            R"({"Count":"3","Message":"Conexão estabelecida com sucesso!"})");
}

TEST(TZoltDMJobsApi, AtivoListsThreadsOnlyWhenAskedAndRunning) {
  Fixture f;
  auto entrada = std::make_shared<scheduler::TnAgendamentoJobs>(5, 50);
  entrada->ObjectListRotina.push_back({R"({"ACTIONNAME":"A"})", false});
  f.processamento.fila->Adicionar(entrada, false);
  // Hands the entry to thread 1. The detailed answer must then show it as being processed.
  ASSERT_EQ(f.processamento.fila->GetAgendamentoExecutor(1), entrada);
  {
    platform::MutexLock lock(f.processamento.mu);
    auto& e = f.processamento.estado;
    e.tem_agendador = e.iniciado = true;
    e.quantidade_threads = 2;
    // Two threads, of which only the first gets an entry; the second must be listed as waiting.
    e.threads.resize(2);
    // The state carries a copy of the entry, not the object in the queue.
    e.threads[0].atual = f.processamento.fila->Copiar(*entrada);
    // The 250 milliseconds are there to be dropped: the answer ends at 09:30:05.
    e.threads[0].ultima_exec = db::MontarDataHora(2026, 12, 17, 9, 30, 5, 250);
    e.info_fenwo = {"Monitor"};
    e.quantidade_fenwo = 1;
  }
  const std::string curto = f.zolt->Call("POST", "/TZoltDMJobs/Ativo", R"({"Info":false})").body;
  // Flags and counts are all text. The counts are given although no details were asked for.
  EXPECT_EQ(curto,
            R"({"Iniciado":"True","Finalizado":"False","Ativo":"True","Count":"2","InfoThread":"False",)"
            R"("FenwoCount":"1","Message":"Conexão estabelecida com sucesso!"})");
  for (std::string_view corpo : {"", "{}", R"({"Info":"yes"})"}) {
    // An empty body, an absent "Info" and a value other than true give exactly the short answer.
    EXPECT_EQ(f.zolt->Call("POST", "/TZoltDMJobs/Ativo", corpo).body, curto) << corpo;
  }

  const json::Value longo = json::Parse(f.zolt->Call("POST", "/TZoltDMJobs/Ativo", R"({"Info":"TRUE"})").body);
  EXPECT_EQ(json::GetString(longo, "InfoThread"), "True");
  // "Agendamentos" is JSON carried inside a string, so it is parsed a second time.
  const json::Value agendamentos = json::Parse(json::GetString(longo, "Agendamentos"));
  // One inner list per thread, numbered from 1. The idle thread has no job members, and its unset
  // last execution prints as 1970-01-01.
  EXPECT_EQ(json::Serialize(agendamentos),
            R"([[{"Thread":"1","CodigoJob":"5","CodigoJobCfg":"50","Processando":"True",)"
            R"("ParamRotinas":["{\"ACTIONNAME\":\"A\"}"],"DataUltimaExec":"2026-12-17T09:30:05"}],)"
            R"([{"Thread":"2 Aguardando Agendamento","DataUltimaExec":"1970-01-01T00:00:00"}]])");
  EXPECT_EQ(json::GetString(longo, "Fenwo"), R"([{"InfoFenwo":"Monitor"}])");

  // Not running: no details even when asked.
  f.partes.processing = nullptr;
  // Unlike AtualizarConfiguracoes, this call does not fail without job processing: it answers that
  // nothing is active, with a count of 0.
  const json::Value parado = json::Parse(f.zolt->Call("POST", "/TZoltDMJobs/Ativo", R"({"Info":true})").body);
  EXPECT_EQ(json::GetString(parado, "Ativo"), "False");
  EXPECT_EQ(json::GetString(parado, "Count"), "0");
  // The member is absent, not an empty list.
  EXPECT_EQ(json::Find(parado, "Agendamentos"), nullptr);
}

}  // namespace
}  // namespace jobs::server
