/*
 * Drives the orchestrator through activation, resize, stop and the program's final stop against a
 * test database, a fake clock and a fake machine. The fixture stores a configuration row that
 * names this machine and port, so `Inicializar` starts real scanner and executor threads whose
 * posts go to a fake HTTP client. The tests then change the stored row or hand over a new record,
 * and read the outcome from `Estado`, `Fila` and the build rows. Since those threads run on their
 * own, the tests poll for their effects, and a gate holds a thread at a known point while a stop
 * is under way.
 */
#include "jobs/scheduler/orchestrator.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <atomic>
#include <thread>

#include "jobs/scheduler/build_inclusion.h"
#include "jobs/scheduler/testing/fake_local_machine.h"
#include "jobs/scheduler/testing/gate.h"
#include "platform/os/mutex.h"
#include "platform/rest/json.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/wait.h"
#include "platform/db/testing/local_time.h"
#include "platform/db/testing/schema_database.h"

namespace jobs::scheduler {
namespace {

using jobs::scheduler::testing::Gate;

namespace db = platform::db;
namespace http = platform::http;
namespace pt = platform::db::testing;

TEST(EhHostLocal, ComparesWholeNamesAndAddresses) {
  const std::vector<std::string> enderecos = {"10.0.0.12", "192.168.1.5"};
  struct Caso {
    const char* host;
    bool local;
  };
  for (const Caso& c : {Caso{"localhost", true}, Caso{"127.0.0.1", true}, Caso{"servidor-01", true},
                        Caso{"SERVIDOR-01", true}, Caso{" 10.0.0.12 ", true}, Caso{"192.168.1.5", true},
                        Caso{"10.0.0.1", false}, Caso{"0.0.12", false}, Caso{"servidor", false},
                        Caso{"10.0.0.12,192.168.1.5", false}, Caso{"", false}, Caso{"outro", false}}) {
    EXPECT_EQ(EhHostLocal(c.host, "servidor-01", enderecos), c.local) << c.host;
  }
}

TEST(SepararHostPorta, SchemeHostAndPort) {
  struct Caso {
    const char* endereco;
    const char* host;
    int64_t porta;  // 0: none
  };
  // A port of 0 or one that isn't a number leaves the host intact and the port unset. The last
  // case shows that backslashes serve as slashes after the scheme and that a path after the port
  // is dropped: the C++ literal stands for http:\\jobs.local:81/x, which gives jobs.local and 81.
  for (const Caso& c : {Caso{"http://jobs.local:9000", "jobs.local", 9000}, Caso{"https://jobs.local", "jobs.local", 0},
                        Caso{"http://jobs.local:0", "jobs.local", 0}, Caso{"http://jobs.local:abc", "jobs.local", 0},
                        Caso{"jobs.local:9000", "jobs.local", 9000}, Caso{"jobs.local", "jobs.local", 0},
                        Caso{"http:\\\\jobs.local:81/x", "jobs.local", 81}}) {
    const HostPort r = SepararHostPorta(c.endereco);
    EXPECT_EQ(r.host, c.host) << c.endereco;
    EXPECT_EQ(r.porta.value_or(0), c.porta) << c.endereco;
  }
}

// Posts nothing anywhere: every routine answers at once.
class NullHttpClient final : public http::HttpClient {
 public:
  void SetTimeout(std::chrono::milliseconds) override {}
  std::chrono::milliseconds Timeout() const override { return std::chrono::milliseconds(0); }
  std::string Get(std::string_view, std::string_view, const std::optional<http::HttpAuth>&) override { return "{}"; }
  std::string PostHttps(std::string_view, std::string_view, std::string_view,
                        const std::optional<http::HttpAuth>&) override {
    return "{}";
  }
};

class OrquestradorTest : public pt::SchemaDatabaseTest {
 protected:
  // The stored row, the records from `Rec` and the calls to `Inicializar` share this port. They
  // have to agree, because a row with another port names another server and nothing starts.
  static constexpr int64_t kPorta = 8123;

  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    // A skip raised in the base `SetUp` returns from that function alone, so it has to be asked
    // for again here before the connection is used.
    if (IsSkipped()) return;
    // The row leaves the notify server unset, so the configuration row below stays as inserted.
    // ANotifyServerMovesJobProcessingThere fills that column in with an UPDATE, which needs this
    // row to exist.
    con_->ExecuteDirect("INSERT INTO OPCAOSISTEMA (CODIGOOPCAOSISTEMA) VALUES (1)");
    con_->ExecuteDirect(
        "INSERT INTO JobConfigServico (CODIGOJOBCONFIGSERVICO, HABILITADO, HOST, PORTA, QUANTIDADETHREADS) "
        "VALUES (1, '1', 'localhost', :p, 2)",
        {{"p", kPorta}});
    // The configuration the builds belong to (on request only: never scanned).
    con_->ExecuteDirect("INSERT INTO JOBAGENDA (CODIGOJOB, CODIGOJOBAGENDA, SOBDEMANDA) VALUES (2, 1, '1')");
    con_->ExecuteDirect("INSERT INTO JOBOBJETO (CODIGOJOB, CODIGOJOBOBJETO, NOMECLASSE) VALUES (2, 1, 'DemoEco')");
    con_->ExecuteDirect(
        "INSERT INTO JOBCONFIGURACAO (CODIGOJOB, CODIGOJOBCFG, CODIGOJOBAGENDA, STATUS) VALUES (2, 1, 1, 12)");
    con_->ExecuteDirect("INSERT INTO JOBCONFIGURACAODET (CODIGOJOB, CODIGOJOBCFG, CODIGOJOBOBJETO) VALUES (2, 1, 1)");
    Recriar([] { return std::make_unique<NullHttpClient>(); });
  }
  // Replaces the orchestrator with one that uses another HTTP client factory or other scanner
  // options. The old one is destroyed first, so its threads have ended before the machine data
  // they share is written again. The new one is idle until a test calls `Inicializar`.
  void Recriar(HttpClientFactory fabrica, OpcoesAgendamento opcoes = {}) {
    orquestrador_.reset();
    maquina_.name = "servidor-01";
    maquina_.addresses = {"10.0.0.12"};
    DependenciasOrquestrador deps(clock_, maquina_);
    deps.nova_conexao = [this] { return db().Conectar(); };
    deps.fabrica_http = std::move(fabrica);
    deps.opcoes_agendador = std::move(opcoes);
    orquestrador_ = std::make_unique<TnAgendamentoVemoJobs>(std::move(deps));
  }
  // Destroying the orchestrator runs `Destruir`, which waits for the executor threads. It happens
  // here, while the clock, the machine and the database they use still exist.
  void TearDown() override { orquestrador_.reset(); }

  // A build of job 2, configuration 1 in `status`.
  void InserirBuild(int64_t codigo, int status) {
    con_->ExecuteDirect(
        "INSERT INTO JOBBUILD (CODIGOBUILD, CODIGOJOB, CODIGOJOBCFG, CODIGOJOBOBJETO, STATUS) VALUES (:c, 2, 1, 1, :s)",
        {{"c", codigo}, {"s", status}});
  }
  // Answers -1 when the row is gone, so a test can tell a deleted build from one that changed
  // status.
  int64_t StatusBuild(int64_t codigo) {
    auto ds = con_->Abrir("SELECT STATUS FROM JOBBUILD WHERE CODIGOBUILD = :c", {{"c", codigo}});
    return ds->Eof() ? -1 : ds->Fields(0).AsInteger();
  }
  // An enabled record on the fixture's port, so the host decides whether it names this server and
  // the thread count whether it can run.
  jobs::model::TnConfiguracoesAtualizarRec Rec(std::string host, int threads) const {
    jobs::model::TnConfiguracoesAtualizarRec r;
    r.habilitado = true;
    r.host_executor = std::move(host);
    r.porta_http = kPorta;
    r.quantidade_threads = threads;
    return r;
  }

  testing::FakeLocalMachine maquina_;
  std::unique_ptr<TnAgendamentoVemoJobs> orquestrador_;
};

TEST_P(OrquestradorTest, StartsRecoversResizesStopsAndStartsAgainWithoutRecovery) {
  InserirBuild(1, static_cast<int>(jobs::model::TnStatusBuildJob::kProcessando));
  ASSERT_TRUE(orquestrador_->Inicializar(kPorta));
  EXPECT_NE(StatusBuild(1), static_cast<int>(jobs::model::TnStatusBuildJob::kProcessando)) << "recovered at activation";
  // Holding this pointer keeps the first queue alive, so a later equal pointer proves that the
  // same queue is in use and not a new one at a reused address.
  auto fila = orquestrador_->Fila();
  ASSERT_NE(fila, nullptr);
  EstadoOrquestrador e = orquestrador_->Estado(true);
  EXPECT_TRUE(e.ativo);
  EXPECT_TRUE(e.tem_agendador);
  EXPECT_EQ(e.quantidade_threads, 2);
  EXPECT_EQ(e.threads.size(), 2u);
  // The scanner thread sets this flag itself once it runs, which may be after `Inicializar` has
  // returned, hence the polling.
  EXPECT_TRUE(platform::os::testing::WaitForCondition([&] { return orquestrador_->Estado(false).agendador_iniciado; }));

  // A second start keeps the running objects.
  EXPECT_TRUE(orquestrador_->Inicializar(kPorta));
  EXPECT_EQ(orquestrador_->Fila(), fila);

  // A resize changes the number of threads, here from 2 to 3, and keeps the queue, so waiting
  // entries are not lost.
  orquestrador_->AtualizarConfiguracoes(Rec("127.0.0.1", 3));
  EXPECT_EQ(orquestrador_->Estado(false).quantidade_threads, 3);
  EXPECT_EQ(orquestrador_->Fila(), fila);

  // Another host: processing stops and the builds awaiting an executor go.
  InserirBuild(2, static_cast<int>(jobs::model::TnStatusBuildJob::kAguardandoExecutor));
  orquestrador_->AtualizarConfiguracoes(Rec("10.0.0.1", 3));
  EXPECT_FALSE(orquestrador_->Ativo());
  EXPECT_EQ(orquestrador_->Fila(), nullptr);
  EXPECT_EQ(orquestrador_->Estado(true).quantidade_threads, 0);
  EXPECT_EQ(StatusBuild(2), -1);

  // This host again: processing starts without the recovery steps.
  InserirBuild(3, static_cast<int>(jobs::model::TnStatusBuildJob::kProcessando));
  orquestrador_->AtualizarConfiguracoes(Rec("SERVIDOR-01", 1));
  EXPECT_TRUE(orquestrador_->Ativo());
  EXPECT_EQ(orquestrador_->Estado(false).quantidade_threads, 1);
  // Crash recovery would have moved this build out of its status, as it did with build 1. A start
  // through `AtualizarConfiguracoes` leaves it alone.
  EXPECT_EQ(StatusBuild(3), static_cast<int>(jobs::model::TnStatusBuildJob::kProcessando));

  orquestrador_->Destruir();
  EXPECT_FALSE(orquestrador_->Ativo());
  // A second call finds nothing left to stop and has to return quietly, since the destructor calls
  // `Destruir` once more.
  orquestrador_->Destruir();
}

TEST_P(OrquestradorTest, ARecordForAnotherServerStartsNothing) {
  struct Caso {
    const char* habilitado;
    const char* host;
    int64_t porta;
  };
  // Each case breaks one condition and keeps the other two: the record is disabled, it names port
  // 8124 instead of 8123, or it names a foreign host.
  for (const Caso& c : {Caso{"0", "localhost", kPorta}, Caso{"1", "localhost", kPorta + 1},
                        Caso{"1", "10.0.0.1", kPorta}}) {
    con_->ExecuteDirect("UPDATE JobConfigServico SET HABILITADO = :h, HOST = :o, PORTA = :p",
                        {{"h", c.habilitado}, {"o", c.host}, {"p", c.porta}});
    EXPECT_FALSE(orquestrador_->Inicializar(kPorta)) << c.host;
    EXPECT_FALSE(orquestrador_->Ativo());
    EXPECT_EQ(orquestrador_->Estado(true).quantidade_threads, 0);
  }
  // Recovery belongs to the server that runs the jobs.
  InserirBuild(1, static_cast<int>(jobs::model::TnStatusBuildJob::kProcessando));
  // The row still holds the last case of the loop, the foreign host, so this call must leave the
  // interrupted build to the server named there.
  EXPECT_FALSE(orquestrador_->Inicializar(kPorta));
  EXPECT_EQ(StatusBuild(1), static_cast<int>(jobs::model::TnStatusBuildJob::kProcessando));
}

TEST_P(OrquestradorTest, ANotifyServerMovesJobProcessingThere) {
  con_->ExecuteDirect("UPDATE OPCAOSISTEMA SET SERVIDORNOTIFICACAOJOBS = 'http://jobs.remoto:9000'");
  // The row still names localhost when the call begins. The registration rewrites it with the
  // notify server's host and port before the local-host test reads it, which is why the answer is
  // false.
  EXPECT_FALSE(orquestrador_->Inicializar(kPorta));
  auto ds = con_->Abrir("SELECT HOST, PORTA FROM JobConfigServico");
  EXPECT_EQ(ds->FieldByName("HOST").AsString(), "jobs.remoto");
  EXPECT_EQ(ds->FieldByName("PORTA").AsInteger(), 9000);

  // An empty configuration gets its row.
  con_->ExecuteDirect("DELETE FROM JobConfigServico");
  // With no row to update, the registration has to insert one, and this server still isn't the
  // executor.
  EXPECT_FALSE(orquestrador_->Inicializar(kPorta));
  auto novo = con_->Abrir("SELECT HOST, PORTA, HABILITADO FROM JobConfigServico");
  ASSERT_FALSE(novo->Eof());
  EXPECT_EQ(novo->FieldByName("HOST").AsString(), "jobs.remoto");
}

TEST_P(OrquestradorTest, AStopWhoseBuildDeleteFailsStillStopsEverything) {
  ASSERT_TRUE(orquestrador_->Inicializar(kPorta));
  // Without the table, deleting the builds that await an executor fails. The stop keeps that
  // failure, carries out its remaining steps and throws at the end, so the caller learns of it
  // while no thread is left running.
  con_->ExecuteDirect("DROP TABLE JOBBUILD");
  EXPECT_THROW(orquestrador_->AtualizarConfiguracoes(Rec("10.0.0.1", 1)), std::runtime_error);
  EXPECT_FALSE(orquestrador_->Ativo());
  EXPECT_EQ(orquestrador_->Estado(true).quantidade_threads, 0);
  EXPECT_FALSE(orquestrador_->Estado(true).tem_agendador);
}

// A start after a stop records the runs that fell due while processing was
// off, also of a configuration the stop left awaiting an executor whose build
// it deleted, and the scanner takes up from there.
TEST_P(OrquestradorTest, AStartAfterAStopRecordsTheRunsDueMeanwhile) {
  // The clock is set before the activation so that both first runs, 08:30 and 09:00, still lie
  // ahead and the first start records nothing as overdue.
  clock_.SetSystemNow(pt::LocalTime(2024, 5, 1, 8, 0, 0));
  con_->ExecuteDirect(
      "INSERT INTO JOBAGENDA (CODIGOJOB, CODIGOJOBAGENDA, SOBDEMANDA, UNIDADE, QUANTIDADE) VALUES (2, 2, '0', 2, 1)");
  const int aguardando = static_cast<int>(jobs::model::TnStatusBuildJob::kAguardandoExecutor);
  for (auto [cfg, prox, status] : {std::tuple{2, "2024-05-01 09:00:00", 1}, std::tuple{3, "2024-05-01 08:30:00", 1}}) {
    con_->ExecuteDirect(
        "INSERT INTO JOBCONFIGURACAO (CODIGOJOB, CODIGOJOBCFG, CODIGOJOBAGENDA, DATAHORAPROXEXEC, STATUS) "
        "VALUES (2, :c, 2, :p, :s)",
        {{"c", cfg}, {"p", prox}, {"s", status}});
    con_->ExecuteDirect("INSERT INTO JOBCONFIGURACAODET (CODIGOJOB, CODIGOJOBCFG, CODIGOJOBOBJETO) VALUES (2, :c, 1)",
                        {{"c", cfg}});
  }
  ASSERT_TRUE(orquestrador_->Inicializar(kPorta));
  // Processing is off before the clock moves, so the runs in between can be recorded by the next
  // start and not by a live scanner.
  orquestrador_->AtualizarConfiguracoes(Rec("10.0.0.1", 1));
  ASSERT_FALSE(orquestrador_->Ativo());
  // As the stop's build deletion leaves it.
  con_->ExecuteDirect("UPDATE JOBCONFIGURACAO SET STATUS = :s WHERE CODIGOJOBCFG = 3", {{"s", aguardando}});

  // With an hourly schedule, configuration 2 has missed 09:00 and 10:00, and configuration 3 has
  // missed 08:30 and 09:30. The 10:30 run of configuration 3 falls exactly on the start and does
  // not count as missed.
  clock_.SetSystemNow(pt::LocalTime(2024, 5, 1, 10, 30, 0));
  orquestrador_->AtualizarConfiguracoes(Rec("localhost", 1));
  ASSERT_TRUE(orquestrador_->Ativo());

  // Joins the recorded run times of one configuration in time order, so a single comparison
  // catches missing, extra and duplicate runs.
  auto nao_processados = [&](int cfg) {
    std::string out;
    for (auto ds = con_->Abrir("SELECT DATAHORAEXECUCAO FROM JOBBUILD WHERE CODIGOJOBCFG = :c AND STATUS = 8 "
                               "ORDER BY DATAHORAEXECUCAO",
                               {{"c", cfg}});
         !ds->Eof(); ds->Next()) {
      out += (out.empty() ? "" : ",") + ds->Fields(0).AsString();
    }
    return out;
  };
  EXPECT_EQ(nao_processados(2), "2024-05-01 09:00:00,2024-05-01 10:00:00");
  EXPECT_EQ(nao_processados(3), "2024-05-01 08:30:00,2024-05-01 09:30:00");
  // The overdue step also moves the schedule on to the first run after 10:30, which is 11:00;
  // otherwise the missed runs would be due again.
  EXPECT_EQ(con_->Abrir("SELECT DATAHORAPROXEXEC FROM JOBCONFIGURACAO WHERE CODIGOJOBCFG = 2")->Fields(0).AsString(),
            "2024-05-01 11:00:00");
  // (2, 3) is due at the start instant itself: the scanner's first window has it.
  EXPECT_TRUE(platform::os::testing::WaitForCondition([&] {
    auto fila = orquestrador_->Fila();
    return fila != nullptr && fila->AgendamentoJaAdicionado(2, 3);
  }));
  orquestrador_->Destruir();
}

// A record naming this server with a thread count it cannot run is refused
// and changes nothing; a disabled record carries no count worth checking.
TEST_P(OrquestradorTest, ImpossibleThreadCountsAreRefused) {
  // 0 and `kMaximoThreadsExecutoras` + 1 (257) are the values just outside the accepted range of 1
  // to 256. Each count is tried both as the stored row and as an incoming record, since the two
  // arrive by different calls.
  for (int quantidade : {-5, 0, kMaximoThreadsExecutoras + 1, 3000}) {
    SCOPED_TRACE(quantidade);
    con_->ExecuteDirect("UPDATE JobConfigServico SET QUANTIDADETHREADS = :q", {{"q", quantidade}});
    EXPECT_THROW(orquestrador_->Inicializar(kPorta), std::invalid_argument);
    EXPECT_FALSE(orquestrador_->Ativo());
    EXPECT_THROW(orquestrador_->AtualizarConfiguracoes(Rec("localhost", quantidade)), std::invalid_argument);
    EXPECT_FALSE(orquestrador_->Ativo());
    EXPECT_EQ(orquestrador_->Estado(false).quantidade_threads, 0);
  }
  // The refusals above leave the orchestrator usable: a valid record starts it although each
  // `Inicializar` before it threw.
  orquestrador_->AtualizarConfiguracoes(Rec("localhost", 2));
  ASSERT_TRUE(orquestrador_->Ativo());
  // While processing runs, a refused record must not stop or resize it, so the 2 threads stay.
  EXPECT_THROW(orquestrador_->AtualizarConfiguracoes(Rec("localhost", 3000)), std::invalid_argument);
  EXPECT_EQ(orquestrador_->Estado(false).quantidade_threads, 2);
  // The same kind of impossible count in a disabled record is no error; the record simply stops
  // processing.
  jobs::model::TnConfiguracoesAtualizarRec desligado = Rec("localhost", -5);
  desligado.habilitado = false;
  orquestrador_->AtualizarConfiguracoes(desligado);
  EXPECT_FALSE(orquestrador_->Ativo());
}

// An executor that takes the routine's build, as the job processor does, and
// runs until its executor is ended (the gate opens): the post then fails.
class ExecutorUntilEnded final : public http::HttpClient {
 public:
  // Both references must outlive the client, which an executor thread uses. The test therefore
  // calls `Destruir` before its gate goes out of scope.
  ExecutorUntilEnded(pt::TestDatabase& db, Gate& portao) : db_(db), portao_(portao) {}
  void SetTimeout(std::chrono::milliseconds) override {}
  std::chrono::milliseconds Timeout() const override { return std::chrono::milliseconds(0); }
  std::string Get(std::string_view, std::string_view, const std::optional<http::HttpAuth>&) override { return "{}"; }
  std::string PostHttps(std::string_view, std::string_view body, std::string_view,
                        const std::optional<http::HttpAuth>&) override {
    const int64_t codigo = platform::json::GetInt(platform::json::ParseOrNull(body), "pCodigoBuild", 0);
    if (codigo <= 0) return "{}";  // the generic processes
    // Uses a connection of its own, since this runs on an executor thread while the test thread
    // works with `con_`. The status is written before the wait, so once the gate reports someone
    // inside, the build is already marked as taken.
    db_.Conectar()->ExecuteDirect("UPDATE JOBBUILD SET STATUS = 2 WHERE CODIGOBUILD = :c", {{"c", codigo}});
    portao_.Esperar();
    throw http::HttpClientError("POST http://127.0.0.1:8123/TZoltDMJobs/Executar: 500", 500);
  }

 private:
  pt::TestDatabase& db_;
  Gate& portao_;
};

// The program's clean stop during runs: the waiting entry's build is deleted,
// the running one's executor is ended and its build ends cancelled with the
// stop text; no build stays processing or awaiting an executor, and the
// configuration is back on its schedule.
TEST_P(OrquestradorTest, ACleanStopDuringRunsLeavesNoBuildPending) {
  Gate portao;
  Recriar([&] { return std::make_unique<ExecutorUntilEnded>(db(), portao); });
  // A single thread makes the outcome certain: the first entry occupies it at the gate and the
  // second has to wait in the queue.
  con_->ExecuteDirect("UPDATE JobConfigServico SET QUANTIDADETHREADS = 1");
  con_->ExecuteDirect(
      "INSERT INTO JOBCONFIGURACAO (CODIGOJOB, CODIGOJOBCFG, CODIGOJOBAGENDA, STATUS) VALUES (2, 2, 1, 12)");
  con_->ExecuteDirect("INSERT INTO JOBCONFIGURACAODET (CODIGOJOB, CODIGOJOBCFG, CODIGOJOBOBJETO) VALUES (2, 2, 1)");
  ASSERT_TRUE(orquestrador_->Inicializar(kPorta));
  auto fila = orquestrador_->Fila();
  ASSERT_NE(fila, nullptr);
  // Two runs queued as the job service queues them: the first one runs, the second waits.
  for (int64_t cfg : {1, 2}) {
    auto agendamento = std::make_shared<TnAgendamentoJobs>(2, cfg);
    TnRotinaJobs rotina{R"({"ACTIONNAME":"DemoEco","pCodigoJob":"2","pCodigoJobCfg":")" + std::to_string(cfg) +
                            R"(","pObjetoJob":"1"})",
                        false};
    // The build is committed before its entry is queued, because the executor works on another
    // connection and could otherwise look for a row it can't see yet. The routine is moved into
    // the entry last, after the call that needs it.
    con_->StartTransaction(1);
    TnInclusaoBuildJobs(*con_, clock_).AdicionarBuildAguardandoExecutor(rotina);
    con_->Commit(1);
    agendamento->ObjectListRotina.push_back(std::move(rotina));
    ASSERT_TRUE(fila->Adicionar(std::move(agendamento), false));
  }
  // The thread sleeps between entries on the clock.
  ASSERT_TRUE(platform::os::testing::WaitForCondition([&] {
    clock_.Advance(std::chrono::seconds(1));
    return portao.AlguemDentro();
  }));

  // The order matters. Suspending first deletes the waiting entry's build and marks the stop; with
  // the gate opened earlier, the thread could end the first routine as an ordinary failure and go
  // on to the second.
  orquestrador_->SuspenderExecutores();
  EXPECT_FALSE(orquestrador_->Ativo());
  portao.Abrir();  // the executors are ended
  // Waits for the thread, which can finish now that the gate is open. With the gate still closed
  // this call would not return.
  orquestrador_->Destruir();

  auto pendentes = con_->Abrir("SELECT COUNT(*) FROM JOBBUILD WHERE STATUS IN (2, 10)");
  EXPECT_EQ(pendentes->Fields(0).AsInteger(), 0);
  auto builds = con_->Abrir("SELECT CODIGOJOBCFG, STATUS, MENSAGEMERRO FROM JOBBUILD ORDER BY CODIGOBUILD");
  ASSERT_FALSE(builds->Eof()) << "the running build stays, ended";
  EXPECT_EQ(builds->Fields(0).AsInteger(), 1);
  EXPECT_EQ(builds->Fields(1).AsInteger(), static_cast<int>(jobs::model::TnStatusBuildJob::kCancelado));
  EXPECT_EQ(builds->Fields(2).AsString(), kMensagemParada);
  builds->Next();
  EXPECT_TRUE(builds->Eof()) << "the waiting one's build was deleted";
  auto cfg = con_->Abrir("SELECT STATUS FROM JOBCONFIGURACAO WHERE CODIGOJOB = 2 AND CODIGOJOBCFG = 1");
  EXPECT_EQ(cfg->Fields(0).AsInteger(), 12) << "a request-only configuration keeps its status";
  // Stopped for good: a late configuration call starts nothing.
  orquestrador_->AtualizarConfiguracoes(Rec("localhost", 1));
  EXPECT_FALSE(orquestrador_->Ativo());
}

// The program's stop waits for the scanner's pass without the readers' lock:
// the activity listing answers meanwhile.
TEST_P(OrquestradorTest, ListingsAnswerWhileAStopWaitsForTheScanner) {
  Gate portao;
  OpcoesAgendamento opcoes;
  // The scanner calls this hook during its pass, so the closed gate keeps the pass unfinished and
  // any stop waiting for it.
  opcoes.reaproveitar_executor = [&] {
    portao.Esperar();
    return true;
  };
  Recriar([] { return std::make_unique<NullHttpClient>(); }, std::move(opcoes));
  // Due at the scanner's first instant (whole seconds, as stored).
  clock_.SetSystemNow(std::chrono::floor<std::chrono::seconds>(clock_.SystemNow()));
  con_->ExecuteDirect("UPDATE JOBAGENDA SET SOBDEMANDA = '0'");
  con_->ExecuteDirect("UPDATE JOBCONFIGURACAO SET STATUS = 1, DATAHORAPROXEXEC = :p", {{"p", Agora(clock_)}});
  ASSERT_TRUE(orquestrador_->Inicializar(kPorta));
  ASSERT_TRUE(platform::os::testing::WaitForCondition([&] { return portao.AlguemDentro(); }));

  std::jthread parada([&] { orquestrador_->SuspenderExecutores(); });
  std::atomic<bool> respondeu{false};
  // The reads run on their own thread so that a blocked reader shows up as a failed wait below
  // instead of hanging the test.
  std::jthread leitura([&] {
    orquestrador_->Estado(true);
    orquestrador_->Ativo();
    respondeu = true;
  });
  // Checked while the gate is still closed, so an answer can't be owed to the scanner having
  // finished. A failed check doesn't leave the test, because the gate must still open for both
  // threads to be joined.
  EXPECT_TRUE(platform::os::testing::WaitForCondition([&] { return respondeu.load(); }));
  portao.Abrir();
  parada.join();
  leitura.join();
  // The suspended objects are still set aside at this point. They are freed here, while the gate
  // that the scanner's hook refers to still exists.
  orquestrador_->Destruir();
}

VEMO_NOS_DOIS_BANCOS(OrquestradorTest);

}  // namespace
}  // namespace jobs::scheduler
