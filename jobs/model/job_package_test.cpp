// The job package over the seeded demo database, on SQLite and PostgreSQL.
// The job clock stands at 2025-01-06 06:00:30 local time: the demo
// configurations (2,1) and (9,4294967297) were due at 06:00.
#include "jobs/model/job_package.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/db/testing/schema_database.h"
#include "platform/rest/json.h"
#include "product/date_time.h"
#include "product/process_runner.h"

namespace jobs::model {

namespace db = platform::db;
namespace json = platform::json;

namespace {

namespace pt = platform::db::testing;
using namespace std::chrono_literals;
using Linhas = std::vector<std::string>;

// The optional is dereferenced unchecked, so `texto` must be a readable date and time. The callers
// pass literals, the dates of their case tables or a value just read back from the database.
db::DataHora Dh(std::string_view texto) { return *db::TextoParaDataHora(texto); }

// A fixed short date format, as the product's start-up sets it.
class FormatoData {
 public:
  // `antes_` is filled in the initializer list, before the body installs the new settings, so it
  // holds what was in force before the test. The destructor puts exactly that back, and other
  // tests in the same process see their own format.
  FormatoData() : antes_(product::FormatSettings()) {
    product::LocaleFormat s = antes_;
    s.short_date_format = "dd/mm/yyyy";
    s.date_separator = '/';
    product::SetFormatSettings(s);
  }
  ~FormatoData() { product::SetFormatSettings(antes_); }

 private:
  product::LocaleFormat antes_;
};

// Each test works on the seeded demo data through the base fixture's connection `con_` and its
// clock `clock_`. The expected build codes and next runs in the tests rest on that seed, so a
// change to the demo rows moves them too.
class JobPackageTest : public pt::SchemaDatabaseTest {
 protected:
  JobPackageTest() : SchemaDatabaseTest(Contents::kDemo) {}
  // The connection module is set for the whole process, not for the fixture. Clearing it here
  // keeps one test's database out of the next one, also for the processor tests, which install a
  // module in their set-up.
  void TearDown() override {
    db::DefinirDMConexao(nullptr);
  }

  // The only row of `sql` ("a|b|c"; null reads "NULL"); "<n linhas>" otherwise.
  std::string Um(std::string_view sql, const db::Parametros& params = {}) {
    // A wrong number of rows becomes a text such as "<0 linhas>", so a comparison fails with a
    // readable reason instead of indexing an empty vector.
    Linhas l = Rows(sql, params);
    return l.size() == 1 ? l[0] : "<" + std::to_string(l.size()) + " linhas>";
  }

  // The connection is needed even for a plain conversion: when the JSON names a configuration, the
  // converter looks up the agenda, company and establishment codes it lacks.
  product::TnpqPowerParam Bag(std::string_view json) {
    product::TnpqPowerParam bag;
    TnConversaoJSONnpqPowerParam(*con_).SetParamsGravarBuild(bag, json);
    return bag;
  }

  // Writes a build awaiting an executor from `json` in its own transaction.
  int64_t Aguardando(db::TnSQLConnection& con, std::string_view json) {
    product::TnpqPowerParam bag;
    TnConversaoJSONnpqPowerParam(con).SetParamsGravarBuild(bag, json);
    // The writer keeps pointers to the bag and the clock, not copies, so both must outlive it.
    // Here all three share the function's scope or the fixture's.
    TZoltsBuscarBuilds w(bag, clock_);
    w.SetConnection(con);
    // The writer neither opens nor commits a transaction. The lock it takes on the
    // JOBBUILDSEQUENCIA row lasts until the commit below, which is what the overlapping writers'
    // test relies on.
    con.StartTransaction(1);
    const int64_t codigo = w.InserirBuild();
    con.Commit(1);
    return codigo;
  }

  // Builds the routine text for one configuration object as the scheduler would for a 30-second
  // window starting at 06:00. Both ends fall on the same day, so an object without period
  // parameters gets 06/01/2025 twice. `ehExecutorJobs` keeps its default of true.
  std::string RotinaJson(int32_t job, int64_t cfg, int32_t objeto) {
    TnZabriProcDadoRecuperaParam d;
    d.codigo_job = job;
    d.codigo_job_cfg = cfg;
    d.codigo_job_objeto = objeto;
    d.data_ini_range = Dh("2025-01-06 06:00:00");
    d.data_fim_range = Dh("2025-01-06 06:00:30");
    d.connection = con_.get();
    return TZoltRecuperaParametro::GetJson(d, clock_);
  }

  // Being a member, it is in force before the test body runs and until the fixture is destroyed.
  // Texts such as "01/12/2024" are therefore read as 1 December, and the routine JSON writes its
  // dates day first.
  FormatoData formato_;
};
// A TEST_P suite runs only once it is instantiated, here for both databases. A derived fixture is
// a suite of its own and needs its own line.
VEMO_NOS_DOIS_BANCOS(JobPackageTest);

// ---------------------------------------------------------------- writer

TEST_P(JobPackageTest, InserirBuildWritesEveryBagColumnAndMarksTheConfiguration) {
  // The members mix JSON numbers and strings because the bag holds both as text and the writer
  // turns them into column values. "ACTIONNAME" has no column, and "pCodigoBuild" is ignored on
  // insertion: the new code comes from the sequence row.
  const int64_t codigo = Aguardando(*con_, R"({
      "ACTIONNAME": "DemoEco", "pNomeJobPai": "pai", "pNomeJobFilho": "filho", "pCodigoBuild": "0",
      "pCodigoBuildFilho": 7, "pCodigoJob": 2, "pCodigoJobCfg": "1", "pObjetoJob": "2", "pTipoRotina": 2,
      "pEhMoverArquivo": "1", "pPastaArquivo": "extratos", "pCodigoJobAgenda": "1", "pFinalizarJob": "0",
      "pIniciar": "1", "ParamDataIni": "01/12/2024", "ParamDataFim": "31/12/2024", "pCodigoEmpresa": 1,
      "pCodigoEstab": "2", "pConteudo": {"a": 1}, "pDuracao": "0", "pNomeExecutor": "", "pMensagemErro": ""})");
  EXPECT_EQ(codigo, 5);  // past the seed's builds
  // The object in "pConteudo" comes back without its space, since the converter stores compact
  // JSON. The row ends in two empty fields: the empty executor name and message are written as
  // empty texts, while the end time, which no member gives, reads NULL.
  EXPECT_EQ(Um("SELECT CODIGOJOB, CODIGOJOBCFG, CODIGOJOBOBJETO, STATUS, DATAHORAEXECUCAO, DATAHORAFIM, "
               "CODIGOJOBAGENDA, CODIGOBUILDFILHO, NOMEJOBPAI, NOMEJOBFILHO, TIPOROTINA, EHMOVERARQUIVO, "
               "PASTAARQUIVO, FINALIZARJOB, INICIAR, DATAINI, DATAFIM, CODIGOEMPRESA, CODIGOESTAB, CONTEUDO, "
               "DURACAO, NOMEEXECUTOR, MENSAGEMERRO FROM JOBBUILD WHERE CODIGOBUILD = 5"),
            "2|1|2|10|2025-01-06 06:00:30|NULL|1|7|pai|filho|2|1|extratos|0|1|2024-12-01 00:00:00|"
            "2024-12-31 00:00:00|1|2|{\"a\":1}|0||");
  EXPECT_EQ(Um("SELECT STATUS FROM JOBCONFIGURACAO WHERE CODIGOJOB = 2 AND CODIGOJOBCFG = 1"), "10");
  // Only the object named by "pObjetoJob" gets the new last build. Object 1 of the same
  // configuration keeps build 1 from the seed.
  EXPECT_EQ(Rows("SELECT CODIGOJOBOBJETO, CODIGOBUILDULTIMO FROM JOBCONFIGURACAODET WHERE CODIGOJOB = 2 "
                 "AND CODIGOJOBCFG = 1 ORDER BY CODIGOJOBOBJETO"),
            (Linhas{"1|1", "2|5"}));
}

TEST_P(JobPackageTest, InserirBuildKeepsInactiveAndRequestOnlyStatuses) {
  // (3,1) is inactive, (3,2) runs on request only, (2,2) is scheduled.
  const struct {
    int64_t cfg;
    const char* status;
  } casos[] = {{1, "0"}, {2, "12"}};
  for (const auto& c : casos) {
    // The configuration code is spliced in as a JSON number. The build is written in both cases;
    // what must not happen is the usual move of the configuration to status 10, which would bring
    // an inactive or request-only configuration into the schedule.
    Aguardando(*con_, R"({"pCodigoJob": 3, "pCodigoJobCfg": )" + std::to_string(c.cfg) + R"(, "pObjetoJob": 1})");
    EXPECT_EQ(Um("SELECT STATUS FROM JOBCONFIGURACAO WHERE CODIGOJOB = 3 AND CODIGOJOBCFG = :c", {{"c", c.cfg}}),
              c.status);
  }
}

// With no codes in the JSON there is no configuration to look up, so the company stays null. The
// job, configuration and object codes become -1 rather than null, which lets the processor find
// such a build by comparing those same values later.
TEST_P(JobPackageTest, ARoutineWithoutBagMembersStillWritesOneBuild) {
  const int64_t codigo = Aguardando(*con_, R"({"ACTIONNAME": "DemoEco"})");
  EXPECT_EQ(Um("SELECT CODIGOJOB, CODIGOJOBCFG, CODIGOJOBOBJETO, STATUS, CODIGOEMPRESA FROM JOBBUILD "
               "WHERE CODIGOBUILD = :b",
               {{"b", static_cast<long long>(codigo)}}),
            "-1|-1|-1|10|NULL");
}

TEST_P(JobPackageTest, BuildCodesStayUniqueAcrossConnections) {
  // A second connection to the same database, so the code sequence is tested between two sessions
  // and not merely between two calls.
  auto outra = db().Conectar();
  // In turn, and a row written by other means is stepped over.
  const int64_t a = Aguardando(*con_, "{}");
  const int64_t b = Aguardando(*outra, "{}");
  con_->ExecuteDirect("INSERT INTO JOBBUILD (CODIGOBUILD, CODIGOJOB, CODIGOJOBCFG, CODIGOJOBOBJETO, STATUS) "
                      "VALUES (50, -1, -1, -1, 5)");
  const int64_t c = Aguardando(*outra, "{}");
  // The first two codes follow the sequence. The row inserted by hand with code 50 then lifts the
  // floor to MAX(CODIGOBUILD) + 1, so the third is 51 and not 7.
  EXPECT_EQ((std::vector<int64_t>{a, b, c}), (std::vector<int64_t>{5, 6, 51}));

  // Overlapping: the second writer waits for the first one's transaction.
  product::TnpqPowerParam bag;
  TZoltsBuscarBuilds w(bag, clock_);
  w.SetConnection(*con_);
  con_->StartTransaction(1);
  // Takes code 52 and keeps the sequence row locked, because the transaction is still open when
  // the thread starts.
  const int64_t primeiro = w.InserirBuild();
  int64_t segundo = 0;
  std::string erro;
  // The thread uses only the second connection. Whether it reaches the sequence row before or
  // after the commit below, the first writer already owns 52, so the result does not depend on
  // timing. Exceptions are caught inside because one that leaves a thread's function ends the
  // process.
  std::thread t([&] {
    try {
      segundo = Aguardando(*outra, "{}");
    } catch (const std::exception& e) {
      erro = e.what();
    }
  });
  con_->Commit(1);
  // The join must come before `segundo` and `erro` are read: they are plain variables written by
  // the thread, and the join is what orders those writes before the checks.
  t.join();
  EXPECT_EQ(erro, "");
  EXPECT_EQ(primeiro, 52);
  EXPECT_EQ(segundo, 53);
  EXPECT_EQ(Um("SELECT COUNT(*) FROM JOBBUILD WHERE CODIGOBUILD IN (52, 53)"), "2");
}

TEST_P(JobPackageTest, NotProcessedBuildCarriesItsDueTimeAndMovesTheNextRun) {
  // The message contains quotes to show that it travels as a bound value: it reaches the column
  // unchanged, with no escaping left over from the JSON.
  product::TnpqPowerParam bag = Bag(R"({"pCodigoJob": "2", "pCodigoJobCfg": "1", "pObjetoJob": "1",
                              "pMensagemErro": "falhou \"feio\""})");
  TZoltsBuscarBuilds w(bag, clock_);
  w.SetConnection(*con_);
  const int64_t codigo = w.InserirBuildNaoProcessado(TnStatusBuildJob::kNaoProcessado, Dh("2025-01-05 06:00:00"));
  // The run's own due time, a day before the clock, goes into DATAHORAEXECUCAO, while the end time
  // is the clock's now. The build is closed from the start and never awaits an executor.
  EXPECT_EQ(Um("SELECT STATUS, DATAHORAEXECUCAO, DATAHORAFIM, MENSAGEMERRO FROM JOBBUILD WHERE CODIGOBUILD = :b",
               {{"b", static_cast<long long>(codigo)}}),
            "3|2025-01-05 06:00:00|2025-01-06 06:00:30|falhou \"feio\"");
  EXPECT_EQ(Um("SELECT CODIGOBUILDULTIMO FROM JOBCONFIGURACAODET WHERE CODIGOJOB = 2 AND CODIGOJOBCFG = 1 "
               "AND CODIGOJOBOBJETO = 1"),
            std::to_string(codigo));
  // Daily schedule, due at 06:00: the next run is tomorrow's; its status stays.
  const std::string config = "SELECT DATAHORAPROXEXEC, STATUS FROM JOBCONFIGURACAO WHERE CODIGOJOB = 2 AND CODIGOJOBCFG = 1";
  EXPECT_EQ(Um(config), "2025-01-07 06:00:00|1");
  // The configuration's second object finds it moved already.
  product::TnpqPowerParam bag2 = Bag(R"({"pCodigoJob": 2, "pCodigoJobCfg": 1, "pObjetoJob": 2})");
  TZoltsBuscarBuilds w2(bag2, clock_);
  w2.SetConnection(*con_);
  // The next run already stands at 7 January, later than now, so this second call must leave it
  // there. Moving it without that check would skip a day for each further object of the
  // configuration.
  w2.InserirBuildNaoProcessado(TnStatusBuildJob::kNaoProcessadoInativo, Dh("2025-01-06 06:00:00"));
  EXPECT_EQ(Um(config), "2025-01-07 06:00:00|1");
}

TEST_P(JobPackageTest, UpdateBuildClosesOrUpdatesTheNamedBuild) {
  const std::string cancelado = R"({"Error": "Execução do Job cancelado."})";
  // Each case lists the members to set besides "pCodigoBuild" and the row they should leave. NULL
  // in the expected text marks a column that was not touched; an empty field marks one written
  // with an empty text, as "pNomeExecutor" in the first case.
  struct Caso {
    std::vector<std::pair<std::string, std::string>> membros;
    std::string esperado;  // STATUS|DATAHORAFIM|CONTEUDO|MENSAGEMERRO|NOMEEXECUTOR
  } casos[] = {
      // Crash recovery's cancellation: failed, the message taken from the content.
      {{{"pFinalizarJob", "1"}, {"pConteudo", cancelado}, {"pNomeExecutor", ""}},
       "6|2025-01-06 06:00:30|" + cancelado + "|Execução do Job cancelado.|"},
      {{{"pFinalizarJob", "1"}, {"pConteudo", "{}"}}, "5|2025-01-06 06:00:30|{}|NULL|NULL"},
      {{{"pFinalizarJob", "1"}, {"pMensagemErro", "quebrou"}}, "6|2025-01-06 06:00:30|NULL|quebrou|NULL"},
      // Not finishing: only the members given; an explicit status.
      {{{"pNomeExecutor", "ZoltExe_1"}, {"pStatus", "2"}}, "2|NULL|NULL|NULL|ZoltExe_1"},
  };
  for (const Caso& c : casos) {
    // A new awaiting build for each case, made from an empty object, so its text columns start as
    // null and whatever appears in them afterwards came from the update.
    const int64_t codigo = Aguardando(*con_, "{}");
    product::TnpqPowerParam bag;
    bag.Set("pCodigoBuild", std::to_string(codigo));
    // These texts go into the bag directly, without the converter, so "pConteudo" is stored as
    // written. That is why the cancelled case expects the space after "Error": to survive, unlike
    // content that came in as a JSON object.
    for (const auto& [n, v] : c.membros) bag.Set(n, v);
    TZoltsBuscarBuilds w(bag, clock_);
    w.SetConnection(*con_);
    w.UpdateBuild();
    EXPECT_EQ(Um("SELECT STATUS, DATAHORAFIM, CONTEUDO, MENSAGEMERRO, NOMEEXECUTOR FROM JOBBUILD "
                 "WHERE CODIGOBUILD = :b",
                 {{"b", static_cast<long long>(codigo)}}),
              c.esperado);
  }

  product::TnpqPowerParam sem_codigo;
  TZoltsBuscarBuilds w(sem_codigo, clock_);
  w.SetConnection(*con_);
  EXPECT_THROW(w.UpdateBuild(), std::invalid_argument);
  // The writer still points at this bag, so the member added now is seen by the next call. The
  // exception changes with it: no code at all is an invalid argument, whereas a well-formed code
  // without a row, 999, is a runtime error.
  sem_codigo.Set("pCodigoBuild", "999");
  sem_codigo.Set("pFinalizarJob", "1");
  EXPECT_THROW(w.UpdateBuild(), std::runtime_error);
}

// ---------------------------------------------------------------- converter

// The bag's names and texts, in order.
std::vector<std::pair<std::string, std::string>> Pares(const product::TnpqPowerParam& bag) {
  std::vector<std::pair<std::string, std::string>> out;
  // The order is part of what the callers compare: members from the JSON follow the bag's own
  // order, not the order of the text, and looked-up codes come after them.
  for (const auto& item : bag.Itens) out.emplace_back(item->Name, item->Texto);
  return out;
}

TEST_P(JobPackageTest, ConverterTakesBagMembersAsTextAndFillsTheConfigurationsCodes) {
  product::TnpqPowerParam bag = Bag(R"({"ACTIONNAME": "X", "PCODIGOJOB": 2, "pCodigoJobCfg": "1", "pDuracao": 1.5,
                              "pIniciar": true, "pNomeJobPai": null, "pConteudo": ["a"], "outro": 1})");
  // "PCODIGOJOB" appears under the bag's spelling, "pIniciar" moves ahead of "pDuracao", and the
  // null member is dropped. The number 1.5 becomes "1.5E0", the JSON library's text for a double,
  // so fractions must not be compared as typed. The last three entries come from configuration
  // (2,1).
  EXPECT_EQ(Pares(bag), (std::vector<std::pair<std::string, std::string>>{
                             {"pCodigoJob", "2"},
                             {"pCodigoJobCfg", "1"},
                             {"pIniciar", "true"},
                             {"pConteudo", R"(["a"])"},
                             {"pDuracao", "1.5E0"},
                             {"pCodigoJobAgenda", "1"},
                             {"pCodigoEmpresa", "1"},
                             {"pCodigoEstab", "1"},
                         }));
  // Given members are kept; no configuration, no look-up.
  EXPECT_EQ(Bag(R"({"pCodigoJob": 2, "pCodigoJobCfg": 1, "pCodigoEmpresa": "0"})").GetOr("pCodigoEmpresa", "?"), "0");
  // A configuration that does not exist is no error for the converter. The look-up finds no row
  // and the code simply stays absent from the bag.
  EXPECT_FALSE(Bag(R"({"pCodigoJob": 2, "pCodigoJobCfg": 77})").Get("pCodigoJobAgenda"));

  // The list holds both broken text and valid JSON of the wrong kind, such as an array or null;
  // the converter answers both with the same exception.
  for (const char* ruim : {"[]", "1", "\"x\"", "{nao json", "null"}) {
    product::TnpqPowerParam b;
    EXPECT_THROW(TnConversaoJSONnpqPowerParam(*con_).SetParamsGravarBuild(b, ruim), std::invalid_argument) << ruim;
    // A refused text leaves the bag empty, so a caller that catches the exception does not go on
    // with half of the members.
    EXPECT_EQ(b.Count(), 0);
  }
}

// ---------------------------------------------------------------- configuration

TEST_P(JobPackageTest, LoadFromConfigTakesTheRowOfThePortElseTheFirst) {
  con_->ExecuteDirect("UPDATE OPCAOSISTEMA SET TOKENAPIVEMO = 'tk'");
  con_->ExecuteDirect("INSERT INTO JobConfigServico (CODIGOJOBCONFIGSERVICO, HABILITADO, HOST, PORTA, "
                      "QUANTIDADETHREADS, PASTAMONITORADA) VALUES (2, 'S', 'outra', 9090, 4, NULL)");
  // Flattens the record to one line so that a single comparison covers every field. The flag
  // prints as 1 or 0, and a null folder shows as an empty part.
  auto linha = [](const TnConfiguracoesAtualizarRec& r) {
    return std::to_string(r.habilitado) + "|" + r.host_executor + "|" + std::to_string(r.porta_http) + "|" +
           std::to_string(r.quantidade_threads) + "|" + r.pasta_monitorada + "|" + r.token_api;
  };
  EXPECT_EQ(linha(TnConfiguracoesAtualizarRec::LoadFromConfig(*con_, 8080)), "1|localhost|8080|2|jobs|tk");
  // Only '1' enables.
  EXPECT_EQ(linha(TnConfiguracoesAtualizarRec::LoadFromConfig(*con_, 9090)), "0|outra|9090|4||tk");
  // No row listens on 7000, so the row with the lowest code answers. The record then carries 8080,
  // not the port asked for, and a caller can tell from this that another server runs the jobs.
  EXPECT_EQ(linha(TnConfiguracoesAtualizarRec::LoadFromConfig(*con_, 7000)), "1|localhost|8080|2|jobs|tk");
  con_->ExecuteDirect("DELETE FROM JobConfigServico");
  // Without rows the port is 0, not the 7000 passed in, and processing is off. The token is still
  // loaded, since it is stored in OPCAOSISTEMA and does not depend on a service row.
  EXPECT_EQ(linha(TnConfiguracoesAtualizarRec::LoadFromConfig(*con_, 7000)), "0||0|0||tk");
}

TEST(JobConfigJson, LoadFromJSONReadsItsMembersAndKeepsDefaults) {
  auto linha = [](std::string_view json) {
    // The port given here is the fallback for a missing or unreadable "PortaHttp". So "x" yields
    // 8080, while the unread thread count keeps its default of 0.
    const auto r = TnConfiguracoesAtualizarRec::LoadFromJSON(json, 8080);
    return std::to_string(r.habilitado) + "|" + r.host_executor + "|" + std::to_string(r.porta_http) + "|" +
           std::to_string(r.quantidade_threads) + "|" + r.pasta_monitorada + "|" + r.token_api;
  };
  const struct {
    const char* json;
    const char* esperado;
  } casos[] = {
      {R"({"Habilitado": true, "HostExecutor": "srv", "PortaHttp": 9000, "QuantidadeThreads": 3,
           "PastaMonitorada": "p", "TokenApi": "t"})",
       "1|srv|9000|3|p|t"},
      {R"({"habilitado": "1", "hostexecutor": "srv", "portahttp": "9001", "quantidadethreads": "2"})",
       "1|srv|9001|2||"},
      {R"({"Habilitado": "nao", "PortaHttp": "x"})", "0||8080|0||"},
      {R"({"Habilitado": 1})", "1||8080|0||"},
      {"{}", "0||8080|0||"},
      {"", "0||8080|0||"},
  };
  for (const auto& c : casos) EXPECT_EQ(linha(c.json), c.esperado) << c.json;
  // The number 3 is valid JSON but no object, so it throws, whereas the empty text among the cases
  // above counts as an empty object.
  for (const char* ruim : {"[]", "nao json", "3"}) {
    EXPECT_THROW(TnConfiguracoesAtualizarRec::LoadFromJSON(ruim, 8080), std::invalid_argument) << ruim;
  }
}

// ---------------------------------------------------------------- routines and periods

TEST_P(JobPackageTest, GetJsonHoldsActionBagMembersAndTheObjectsParameters) {
  // A value with quotes and a backslash, and a parameter that tries to rename the action.
  con_->ExecuteDirect("INSERT INTO JOBPARAMETRO (CODIGOJOBPARAMETRO, PARAMETRO) VALUES (4, 'actionname'), (5, 'pTexto')");
  // The values go to object 1 of configuration (2,1), whose action class is DemoEco. The parameter
  // named 'actionname' differs from "ACTIONNAME" only in case, so it checks that a stored
  // parameter cannot replace the action that will run.
  con_->ExecuteDirect("INSERT INTO JOBCONFIGURACAODETPARAM (CODIGOJOB, CODIGOJOBCFG, CODIGOJOBOBJETO, "
                      "CODIGOJOBPARAMETRO, VALOR) VALUES (2, 1, 1, 4, 'DemoErro'), (2, 1, 1, 5, :v)",
                      {{"v", R"(diz "oi" \ fim)"}});
  const json::Value doc = json::Parse(RotinaJson(2, 1, 1));
  ASSERT_TRUE(doc.is_object());
  const json::Object& o = doc.as_object();
  std::vector<std::string> nomes;
  for (const auto& m : o) nomes.emplace_back(m.key());
  // The order is checked as well as the names: the action first, then the build's members, the
  // object's parameters and "pEhExecutorJobs" last. The 'actionname' parameter is absent
  // altogether, so it is dropped and not merely added in a second spelling.
  EXPECT_EQ(nomes, (std::vector<std::string>{
                       "ACTIONNAME", "pNomeJobPai", "pNomeJobFilho", "pCodigoBuild", "pCodigoJob", "pCodigoJobCfg",
                       "pObjetoJob", "pTipoRotina", "pEhMoverArquivo", "pPastaArquivo", "pCodigoJobAgenda",
                       "pFinalizarJob", "pIniciar", "ParamDataIni", "ParamDataFim", "pCodigoEmpresa", "pCodigoEstab",
                       "pConteudo", "pDuracao", "pNomeExecutor", "pPeridoCompetencia", "pQtdDiaAnt", "pTexto",
                       "pEhExecutorJobs"}));
  auto s = [&](std::string_view n) { return json::GetString(doc, n); };
  EXPECT_EQ(s("ACTIONNAME"), "DemoEco");
  EXPECT_EQ(s("pCodigoBuild"), "0");
  EXPECT_EQ(s("pTipoRotina"), "1");
  EXPECT_EQ(s("pCodigoJobAgenda"), "1");
  EXPECT_EQ(s("pCodigoEstab"), "1");
  // Competence 1: last month.
  EXPECT_EQ(s("ParamDataIni"), "01/12/2024");
  EXPECT_EQ(s("ParamDataFim"), "31/12/2024");
  EXPECT_EQ(s("pTexto"), R"(diz "oi" \ fim)");
  EXPECT_EQ(s("pEhExecutorJobs"), "True");
  // Codes are written as strings, so their readers must not expect JSON numbers.
  EXPECT_TRUE(o.at("pCodigoJob").is_string());

  // No period parameter: the window's days. A 64-bit configuration code.
  const json::Value limpeza = json::Parse(RotinaJson(9, 4294967297, 1));
  // 4294967297 is 2^32 + 1. Cut to 32 bits anywhere on the way it would read as 1, the code of a
  // different configuration.
  EXPECT_EQ(json::GetString(limpeza, "pCodigoJobCfg"), "4294967297");
  EXPECT_EQ(json::GetString(limpeza, "ParamDataIni"), "06/01/2025");
  EXPECT_EQ(json::GetString(limpeza, "ParamDataFim"), "06/01/2025");

  // Job 2 has no configuration 99. GetJson throws in that case instead of returning a routine
  // without an action.
  EXPECT_THROW(RotinaJson(2, 99, 1), std::runtime_error);
}

TEST_P(JobPackageTest, PeriodFromTheObjectsParameters) {
  con_->ExecuteDirect("INSERT INTO JOBCONFIGURACAODETPARAM (CODIGOJOB, CODIGOJOBCFG, CODIGOJOBOBJETO, "
                      "CODIGOJOBPARAMETRO, VALOR) VALUES (2, 2, 1, 2, '5'), (2, 3, 1, 2, 'x')");
  // The 31st is chosen because February has no such day: going back one month must give 1 to 28
  // February and not spill over into March. Counting five days back gives the 26th.
  const db::DataHora agora = Dh("2025-03-31 10:00:00");
  const struct {
    int32_t job;
    int64_t cfg;
    const char* periodo;
  } casos[] = {
      {2, 1, "2025-02-01 00:00:00|2025-02-28 00:00:00|1"},  // competence 1 wins over 5 days
      {3, 2, "2025-03-01 00:00:00|2025-03-31 00:00:00|1"},  // competence 0: this month
      {2, 2, "2025-03-26 00:00:00|2025-03-31 00:00:00|1"},  // 5 days back
      {2, 3, "2025-03-31 00:00:00|2025-03-31 00:00:00|0"},  // unreadable value
      {9, 4294967297, "2025-03-31 00:00:00|2025-03-31 00:00:00|0"},
  };
  for (const auto& c : casos) {
    const PeriodoExecucao p = GetPeriodoExecucao(*con_, c.job, c.cfg, 1, agora);
    // The flag is compared too, because the days alone do not tell a period that was configured
    // from the fallback to today.
    EXPECT_EQ(db::DataHoraParaTexto(p.inicio) + "|" + db::DataHoraParaTexto(p.fim) + "|" + std::to_string(p.encontrado),
              c.periodo)
        << c.job << "/" << c.cfg;
  }
}

// Needs no database, as the computation works on its arguments alone. In the second case the grid
// is 06:00, 06:15, 06:30, 06:45, so at 06:31 the answer is 06:45. The quarterly case lands on 15
// February 2025 because that is 417 months, or 139 steps, after May 1990.
TEST(JobProximaExecucao, FirstTimeAfterNowOnTheStepGrid) {
  const struct {
    const char* anterior;
    int unidade;
    int quantidade;
    const char* agora;
    const char* proxima;
  } casos[] = {
      {"2025-01-06 06:00:00", 1, 15, "2025-01-06 06:00:00", "2025-01-06 06:15:00"},  // equal is not after
      {"2025-01-06 06:00:00", 1, 15, "2025-01-06 06:31:00", "2025-01-06 06:45:00"},
      {"2025-01-06 06:00:00", 2, 2, "2025-01-06 09:59:59", "2025-01-06 10:00:00"},
      {"2025-01-06 06:00:00", 3, 1, "2025-01-06 06:00:30", "2025-01-07 06:00:00"},
      {"2025-01-06 06:00:00", 3, 7, "2025-01-20 06:00:00", "2025-01-27 06:00:00"},
      {"2025-01-31 08:00:00", 4, 1, "2025-02-10 00:00:00", "2025-02-28 08:00:00"},  // cut to the month's end
      {"2025-01-31 08:00:00", 4, 1, "2025-03-01 00:00:00", "2025-03-31 08:00:00"},  // counted from the anchor
      {"2024-02-29 08:00:00", 4, 12, "2025-03-01 00:00:00", "2026-02-28 08:00:00"},
      {"2025-01-06 06:00:00", 3, 1, "2025-01-01 00:00:00", "2025-01-06 06:00:00"},  // already ahead
      {"2000-01-01 00:00:00", 1, 1, "2025-01-06 06:00:30", "2025-01-06 06:01:00"},  // far overdue
      {"1990-05-15 00:00:00", 4, 3, "2025-01-06 06:00:30", "2025-02-15 00:00:00"},
      // Bad steps count as one day.
      {"2025-01-06 06:00:00", 1, 0, "2025-01-06 06:00:30", "2025-01-07 06:00:00"},
      {"2025-01-06 06:00:00", 3, -5, "2025-01-08 07:00:00", "2025-01-09 06:00:00"},
      {"2025-01-06 06:00:00", 0, 1, "2025-01-06 06:00:30", "2025-01-07 06:00:00"},
      {"2025-01-06 06:00:00", 9, 1, "2025-01-06 06:00:30", "2025-01-07 06:00:00"},
      // A step past the calendar.
      {"2025-01-06 06:00:00", 4, 2000000000, "2025-01-06 06:00:30", "2025-01-07 06:00:00"},
      {"2025-01-06 06:00:00", 2, 2000000000, "2025-01-06 06:00:30", "2025-01-07 06:00:00"},
  };
  for (const auto& c : casos) {
    // `dia_mes` is left at 0, so a month step takes its day from `anterior`. From 29 February 2024
    // in steps of 12 months, 28 February 2025 is already past on 1 March, and the result is 28
    // February 2026.
    EXPECT_EQ(db::DataHoraParaTexto(ProximaExecucao(Dh(c.anterior), c.unidade, c.quantidade, Dh(c.agora))), c.proxima)
        << c.anterior << " " << c.unidade << "x" << c.quantidade << " " << c.agora;
  }
}

// A monthly schedule keeps its day through the short months: each step reads
// the next run the previous one stored, as the job processor does run after run.
TEST_P(JobPackageTest, MonthlyScheduleKeepsItsDayOfTheMonth) {
  struct Cadeia {
    const char* inicio;
    int quantidade;  // months per step
    std::vector<std::string> proximas;
  };
  const Cadeia cadeias[] = {
      {"2025-01-31 08:00:00", 1,
       {"2025-02-28 08:00:00", "2025-03-31 08:00:00", "2025-04-30 08:00:00", "2025-05-31 08:00:00",
        "2025-06-30 08:00:00", "2025-07-31 08:00:00", "2025-08-31 08:00:00", "2025-09-30 08:00:00",
        "2025-10-31 08:00:00", "2025-11-30 08:00:00", "2025-12-31 08:00:00", "2026-01-31 08:00:00"}},
      // Leap years.
      {"2024-01-31 08:00:00", 1, {"2024-02-29 08:00:00", "2024-03-31 08:00:00", "2024-04-30 08:00:00"}},
      {"2024-01-30 08:00:00", 1, {"2024-02-29 08:00:00", "2024-03-30 08:00:00"}},
      {"2024-02-29 08:00:00", 12,
       {"2025-02-28 08:00:00", "2026-02-28 08:00:00", "2027-02-28 08:00:00", "2028-02-29 08:00:00"}},
      {"2025-01-29 08:00:00", 1, {"2025-02-28 08:00:00", "2025-03-29 08:00:00"}},
  };
  const std::string proxima = "SELECT DATAHORAPROXEXEC FROM JOBCONFIGURACAO WHERE CODIGOJOB = 3 AND CODIGOJOBCFG = 1";
  for (const Cadeia& c : cadeias) {
    SCOPED_TRACE(c.inicio);
    // Turns the schedule of job 3 into a monthly one with the case's step, replacing whatever the
    // previous chain left there.
    con_->ExecuteDirect("UPDATE JOBAGENDA SET UNIDADE = 4, QUANTIDADE = :q WHERE CODIGOJOB = 3 AND CODIGOJOBAGENDA = 1",
                        {{"q", c.quantidade}});
    // The kept day is reset to null so that each chain has to learn it from its own starting date.
    // A day left by the previous chain could otherwise decide the first step.
    con_->ExecuteDirect("UPDATE JOBCONFIGURACAO SET DATAHORAPROXEXEC = :d, DIAPROXEXEC = NULL "
                        "WHERE CODIGOJOB = 3 AND CODIGOJOBCFG = 1",
                        {{"d", Dh(c.inicio)}});
    std::vector<std::string> lidas;
    for (size_t i = 0; i < c.proximas.size(); ++i) {
      // The stored next run is passed as "now". A time equal to now counts as due, so each call
      // moves exactly one step. From 31 January the first gives 28 February; the second gives 31
      // March only because day 31 was kept, since 28 February alone would lead to 28 March.
      MoverProximaExecucao(*con_, 3, 1, *db::TextoParaDataHora(Um(proxima)));
      lidas.push_back(Um(proxima));
    }
    EXPECT_EQ(lidas, c.proximas);
  }

  // A next run set by hand to another day starts a new day of the month.
  con_->ExecuteDirect("UPDATE JOBAGENDA SET UNIDADE = 4, QUANTIDADE = 1 WHERE CODIGOJOB = 3 AND CODIGOJOBAGENDA = 1");
  // April ends on the 30th, so a next run on the 15th is neither the kept day 31 nor its
  // short-month form. The 15th therefore becomes the schedule's day, and May follows on the 15th.
  con_->ExecuteDirect("UPDATE JOBCONFIGURACAO SET DATAHORAPROXEXEC = :d, DIAPROXEXEC = 31 "
                      "WHERE CODIGOJOB = 3 AND CODIGOJOBCFG = 1",
                      {{"d", Dh("2025-04-15 08:00:00")}});
  MoverProximaExecucao(*con_, 3, 1, Dh("2025-04-15 08:00:00"));
  EXPECT_EQ(Um(proxima), "2025-05-15 08:00:00");

  // A database made before the kept day's column still moves its next runs.
  con_->ExecuteDirect("ALTER TABLE JOBCONFIGURACAO DROP COLUMN DIAPROXEXEC");
  // The statement leaves out DIAPROXEXEC because the column is gone. A single step from 31 January
  // needs no kept day: the date itself says 31, and February cuts it to 28.
  con_->ExecuteDirect("UPDATE JOBCONFIGURACAO SET DATAHORAPROXEXEC = :d WHERE CODIGOJOB = 3 AND CODIGOJOBCFG = 1",
                      {{"d", Dh("2025-01-31 08:00:00")}});
  MoverProximaExecucao(*con_, 3, 1, Dh("2025-01-31 08:00:00"));
  EXPECT_EQ(Um(proxima), "2025-02-28 08:00:00");
}

// Due times from the next run up to a moment, and the first one from it on.
TEST_P(JobPackageTest, DueTimesUpToAMoment) {
  // (2,1) runs daily at 06:00 from 2025-01-06; (9,4294967297) hourly from 06:00.
  const VencimentosConfiguracao diario = VencimentosAte(*con_, 2, 1, Dh("2025-01-09 06:00:00"), 100);
  std::vector<std::string> datas;
  for (db::DataHora d : diario.datas) datas.push_back(db::DataHoraParaTexto(d));
  EXPECT_EQ(datas, (std::vector<std::string>{"2025-01-06 06:00:00", "2025-01-07 06:00:00", "2025-01-08 06:00:00"}));
  // Asserted, not merely expected, because the next line dereferences the optional.
  ASSERT_TRUE(diario.proxima);
  EXPECT_EQ(db::DataHoraParaTexto(*diario.proxima), "2025-01-09 06:00:00");  // the moment itself is not before it
  EXPECT_TRUE(diario.completo);

  // Five hourly runs, 06:00 to 10:00, fall before 10:30. The limit keeps two of them and clears
  // `completo`, yet `proxima` is still 11:00: the limit shortens the list, not the search for the
  // next run.
  const VencimentosConfiguracao limitado = VencimentosAte(*con_, 9, 4294967297, Dh("2025-01-06 10:30:00"), 2);
  EXPECT_EQ(limitado.datas.size(), 2u);
  EXPECT_FALSE(limitado.completo);
  EXPECT_EQ(db::DataHoraParaTexto(*limitado.proxima), "2025-01-06 11:00:00");

  // The next run is exactly the moment asked for, and that moment is excluded, so nothing is due
  // before it.
  EXPECT_TRUE(VencimentosAte(*con_, 2, 1, Dh("2025-01-06 06:00:00"), 100).datas.empty());
}

// ---------------------------------------------------------------- job processor

class JobProcessorTest : public JobPackageTest {
 protected:
  void SetUp() override {
    JobPackageTest::SetUp();
    // A skip in the base set-up only returns from that function, so the derived one has to check
    // for it. Otherwise it would go on to use a database that may not have been set up.
    if (IsSkipped()) return;
    // The processor opens its own connection from this module instead of using `con_`. It
    // therefore sees only committed rows, which is why the tests commit their builds before
    // running it.
    db::DefinirDMConexao(std::make_unique<db::TnDMConexao>(db().Parametros()));
    RegistrarProcessosJobs(clock_);
    product::RegistrarAcoesDemo(clock_);
  }
  void TearDown() override {
    // These handlers are replaced by empty ones because the registry outlives the fixture, and the
    // slow action captures `this`. The base tear-down comes last, after nothing registered refers
    // to the fixture any more.
    product::RegistrarProcesso("TesteJobDemorado", {});
    product::RegistrarProcesso("TesteJobLanca", {});
    // The registrations hold the fixture's clock.
    product::RegistrarProcesso(std::string(kProcessoExecutorJobs), {});
    product::RegistrarProcesso(std::string(kProcessoGenericosJobs), {});
    for (std::string_view nome : product::AcoesDemo()) product::RegistrarProcesso(std::string(nome), {});
    JobPackageTest::TearDown();
  }

  // What the executor's ZoltDMJobsExecutar hands the processor.
  json::Value Executar(std::string_view rotina) {
    // Works on a parsed copy of the routine, so the same text can be run again. A failed run comes
    // back as an object with "Erro" and not as an exception, so the tests read success and failure
    // in the same way.
    json::Object doc = json::Parse(rotina).as_object();
    doc["pNomeExecutor"] = "ZoltExe_Cx_teste_1";
    return json::Parse(product::ExecutarProcesso(kProcessoExecutorJobs, doc, false));
  }
  // A text snapshot of both tables the processor writes. The fixed order makes two snapshots equal
  // exactly when no column of any row has changed.
  std::string Tabelas() {
    std::string out;
    for (const auto& l : Rows("SELECT * FROM JOBBUILD ORDER BY CODIGOBUILD")) out += l + "\n";
    for (const auto& l : Rows("SELECT * FROM JOBCONFIGURACAO ORDER BY CODIGOJOB, CODIGOJOBCFG")) out += l + "\n";
    return out;
  }
};
VEMO_NOS_DOIS_BANCOS(JobProcessorTest);

TEST_P(JobProcessorTest, FinishesTheBuildAndPutsTheConfigurationBackOnItsSchedule) {
  // The action moves the fixture's clock forward 90 seconds while it runs, which gives the
  // processor a measurable duration without real waiting. It returns the parameter it received, to
  // show that the object's parameters reach the action.
  product::RegistrarProcesso("TesteJobDemorado", [this](json::Object& p, bool) -> json::Value {
    clock_.Advance(90s);
    json::Object r;
    r["Recebido"] = json::GetString(p, "pTexto");
    return r;
  });
  con_->ExecuteDirect("UPDATE JOBCONFIGURACAO SET EXECUTARIMEDIATO = '1' WHERE CODIGOJOB = 2 AND CODIGOJOBCFG = 1");
  // This must come before RotinaJson below, which reads the object's class into "ACTIONNAME" when
  // it builds the text.
  con_->ExecuteDirect("UPDATE JOBOBJETO SET NOMECLASSE = 'TesteJobDemorado' WHERE CODIGOJOB = 2 AND CODIGOJOBOBJETO = 1");
  con_->ExecuteDirect("INSERT INTO JOBPARAMETRO (CODIGOJOBPARAMETRO, PARAMETRO) VALUES (5, 'pTexto')");
  con_->ExecuteDirect("INSERT INTO JOBCONFIGURACAODETPARAM (CODIGOJOB, CODIGOJOBCFG, CODIGOJOBOBJETO, "
                      "CODIGOJOBPARAMETRO, VALOR) VALUES (2, 1, 1, 5, 'ola')");
  const std::string rotina = RotinaJson(2, 1, 1);
  Aguardando(*con_, rotina);  // an older awaiting build of the same object stays
  // The routine carries "pCodigoBuild" as "0", which names no build, so the processor takes the
  // newest awaiting one: this build and not the one before it.
  const int64_t codigo = Aguardando(*con_, rotina);

  const json::Value r = Executar(rotina);
  EXPECT_EQ(json::Serialize(r), R"({"Sucesso":true,"CodigoBuild":)" + std::to_string(codigo) + "}");
  // The run starts at 06:00:30 and the action adds 90 seconds, hence the end at 06:02:00 and a
  // DURACAO of 90. The executor name comes from the member that Executar adds, as the build was
  // queued with an empty one.
  EXPECT_EQ(Um("SELECT STATUS, DATAHORAEXECUCAO, DATAHORAFIM, DURACAO, CONTEUDO, MENSAGEMERRO, NOMEEXECUTOR "
               "FROM JOBBUILD WHERE CODIGOBUILD = :b",
               {{"b", static_cast<long long>(codigo)}}),
            R"(5|2025-01-06 06:00:30|2025-01-06 06:02:00|90|{"Recebido":"ola"}|NULL|ZoltExe_Cx_teste_1)");
  EXPECT_EQ(Um("SELECT STATUS FROM JOBBUILD WHERE CODIGOBUILD = :b", {{"b", static_cast<long long>(codigo - 1)}}),
            "10");
  EXPECT_EQ(Um("SELECT STATUS, EXECUTARIMEDIATO, DATAHORAPROXEXEC FROM JOBCONFIGURACAO "
               "WHERE CODIGOJOB = 2 AND CODIGOJOBCFG = 1"),
            "1|0|2025-01-07 06:00:00");
}

TEST_P(JobProcessorTest, AFailingActionFailsTheBuildWithItsMessage) {
  product::RegistrarProcesso("TesteJobLanca", [](json::Object&, bool) -> json::Value {
    throw std::runtime_error("disco cheio");
  });
  const struct {
    const char* acao;
    const char* mensagem;
  } casos[] = {
      {"DemoErro", "sem extrato"},  // the demo reads "mensagem"
      {"TesteJobLanca", "disco cheio"},
      {"NaoExiste", "Processo \"NaoExiste\" não encontrado."},
  };
  // The three actions fail in different ways: one answers an error object, one throws, one is not
  // registered. After the first run the next run stands at 07:00, already later than the clock, so
  // the other two leave it there and the same expectation holds for each.
  for (const auto& c : casos) {
    con_->ExecuteDirect("UPDATE JOBOBJETO SET NOMECLASSE = :a WHERE CODIGOJOB = 9 AND CODIGOJOBOBJETO = 1",
                        {{"a", c.acao}});
    json::Value rotina = json::Parse(RotinaJson(9, 4294967297, 1));
    // "mensagem" is no bag member, so the build does not store it. It still reaches the action,
    // because the processor passes the whole routine on as parameters.
    rotina.as_object()["mensagem"] = "sem extrato";
    const int64_t codigo = Aguardando(*con_, json::Serialize(rotina));
    const json::Value r = Executar(json::Serialize(rotina));
    EXPECT_EQ(json::GetString(r, "Erro"), c.mensagem) << c.acao;
    EXPECT_EQ(json::GetInt(r, "CodigoBuild"), codigo);
    EXPECT_EQ(Um("SELECT STATUS, MENSAGEMERRO FROM JOBBUILD WHERE CODIGOBUILD = :b",
                 {{"b", static_cast<long long>(codigo)}}),
              std::string("6|") + c.mensagem)
        << c.acao;
    // Hourly schedule: a failed run is a run all the same.
    EXPECT_EQ(Um("SELECT STATUS, DATAHORAPROXEXEC FROM JOBCONFIGURACAO WHERE CODIGOJOB = 9"),
              "1|2025-01-06 07:00:00");
  }
}

TEST_P(JobProcessorTest, RunNowRoutineFindsItsBuildByTheMissingCodes) {
  // Neither text names a job. The writer stores -1 for the three codes and the processor searches
  // with -1 for the same ones, so the two meet without a configuration.
  const int64_t codigo = Aguardando(*con_, R"({"ACTIONNAME": "DemoEco", "x": 1})");
  const json::Value r = Executar(R"({"ACTIONNAME": "DemoEco", "x": 1})");
  EXPECT_EQ(json::GetInt(r, "CodigoBuild"), codigo) << json::Serialize(r);
  EXPECT_EQ(Um("SELECT STATUS FROM JOBBUILD WHERE CODIGOBUILD = :b", {{"b", static_cast<long long>(codigo)}}), "5");
}

// Two routines of one configuration object each finish their own build: the
// one the routine names, not the newest awaiting one.
TEST_P(JobProcessorTest, ARoutineFinishesTheBuildItNames) {
  const std::string base = RotinaJson(2, 1, 1);
  const int64_t primeiro = Aguardando(*con_, base);
  const int64_t segundo = Aguardando(*con_, base);
  json::Value rotina = json::Parse(base);
  // Naming the older build is what separates the rule from the default: by the newest-first search
  // the processor would pick `segundo`.
  rotina.as_object()["pCodigoBuild"] = std::to_string(primeiro);
  const std::string texto = json::Serialize(rotina);
  auto status = [&](int64_t codigo) {
    return Um("SELECT STATUS FROM JOBBUILD WHERE CODIGOBUILD = :b", {{"b", static_cast<long long>(codigo)}});
  };

  EXPECT_EQ(json::GetInt(Executar(texto), "CodigoBuild"), primeiro);
  EXPECT_EQ(status(primeiro), "5");
  EXPECT_EQ(status(segundo), "10") << "the other routine's build waits for its own run";
  // Its build gone by: the routine takes no other one.
  EXPECT_NE(json::GetString(Executar(texto), "Erro"), "");
  // The named build is finished by now, so the repeated run answers an error. It must not fall
  // back to the newest awaiting build, or one routine run twice would use up another's build.
  EXPECT_EQ(status(segundo), "10");
}

// A run that could not finish (its executor ended, its post was refused): its
// pending builds end with their message and the configuration is back on its
// schedule, as after a run; a build the processor finished keeps its outcome.
TEST_P(JobProcessorTest, PendingBuildsOfARunThatCouldNotFinishEndWithTheirMessage) {
  con_->ExecuteDirect("UPDATE JOBCONFIGURACAO SET EXECUTARIMEDIATO = '1' WHERE CODIGOJOB = 2 AND CODIGOJOBCFG = 1");
  const std::string rotina = RotinaJson(2, 1, 1);
  // Writes an ordinary awaiting build and then overwrites its status directly. The end time and
  // message stay null, so later checks can tell what EncerrarBuildsPendentes itself wrote.
  auto novo = [&](int status) {
    const int64_t codigo = Aguardando(*con_, rotina);
    con_->ExecuteDirect("UPDATE JOBBUILD SET STATUS = :s WHERE CODIGOBUILD = :b",
                        {{"s", status}, {"b", static_cast<long long>(codigo)}});
    return codigo;
  };
  const int64_t processando = novo(static_cast<int>(TnStatusBuildJob::kProcessando));
  const int64_t aguardando = novo(static_cast<int>(TnStatusBuildJob::kAguardandoExecutor));
  const int64_t finalizado = novo(static_cast<int>(TnStatusBuildJob::kFinalizado));
  const int64_t cancelado = novo(static_cast<int>(TnStatusBuildJob::kAguardandoExecutor));
  // Each new build above left the configuration awaiting an executor. Setting it to processing
  // covers the state in which an executor stopped in the middle of a run.
  con_->ExecuteDirect("UPDATE JOBCONFIGURACAO SET STATUS = 2 WHERE CODIGOJOB = 2 AND CODIGOJOBCFG = 1");
  auto build = [&](int64_t codigo) {
    return Um("SELECT STATUS, MENSAGEMERRO, CONTEUDO, DATAHORAFIM FROM JOBBUILD WHERE CODIGOBUILD = :b",
              {{"b", static_cast<long long>(codigo)}});
  };

  // Four builds go in and two are counted: the finished one keeps its outcome and the unknown code
  // is passed over without an error, so a caller may hand in its list without checking it first.
  EXPECT_EQ(EncerrarBuildsPendentes(*con_,
                                    {{processando, "executor caiu"},
                                     {aguardando, "não executada"},
                                     {finalizado, "tarde demais"},
                                     {987654, "não existe"}},
                                    TnStatusBuildJob::kFalha, clock_),
            2);
  // The configuration is already back on its schedule after the first call. Ending another of its
  // builds must not push the next run a further day, so it still has to read 7 January at the end.
  EXPECT_EQ(EncerrarBuildsPendentes(*con_, {{cancelado, "parado"}}, TnStatusBuildJob::kCancelado, clock_), 1);
  EXPECT_EQ(build(processando), R"(6|executor caiu|{"Erro":"executor caiu"}|2025-01-06 06:00:30)");
  EXPECT_EQ(build(aguardando), R"(6|não executada|{"Erro":"não executada"}|2025-01-06 06:00:30)");
  // The content "{}" came with the routine and the end time is null because the status was set by
  // hand. Neither "tarde demais" nor a new end time may appear here.
  EXPECT_EQ(build(finalizado), "5|NULL|{}|NULL");
  EXPECT_EQ(build(cancelado), R"(7|parado|{"Erro":"parado"}|2025-01-06 06:00:30)");
  // Daily schedule: the next run moved past now, scheduled again, the immediate mark gone.
  EXPECT_EQ(Um("SELECT STATUS, EXECUTARIMEDIATO, DATAHORAPROXEXEC FROM JOBCONFIGURACAO "
               "WHERE CODIGOJOB = 2 AND CODIGOJOBCFG = 1"),
            "1|0|2025-01-07 06:00:00");
}

TEST_P(JobProcessorTest, WithoutAnAwaitingBuildItAnswersAnErrorAndWritesNothing) {
  // Taken before the first run, so the comparison at the end covers all four refused runs at once.
  const std::string antes = Tabelas();
  const struct {
    std::string rotina;
    std::string erro;
  } casos[] = {
      {RotinaJson(2, 1, 1), "Nenhum build aguardando executor para job 2, configuração 1, objeto 1."},
      {R"({"pCodigoJob": 2})", "Rotina sem ACTIONNAME (job 2, configuração -1, objeto -1)."},
      {R"({"ACTIONNAME": "tndpexecutorjobs"})", "A ação \"tndpexecutorjobs\" não pode ser executada como rotina."},
  };
  // The refusals come at different checks: no build waiting, no action name, and the processor's
  // own name in other letter case, which would make it run itself. Codes absent from the routine
  // appear as -1 in the message.
  for (const auto& c : casos) EXPECT_EQ(json::GetString(Executar(c.rotina), "Erro"), c.erro);
  // Without a connection module the processor has nothing to open a connection from, and it
  // answers an error for this too instead of throwing.
  db::DefinirDMConexao(nullptr);
  EXPECT_NE(json::GetString(Executar(R"({"ACTIONNAME": "DemoEco"})"), "Erro"), "");
  EXPECT_EQ(Tabelas(), antes);
}

}  // namespace
}  // namespace jobs::model
