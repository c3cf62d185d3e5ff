#include "jobs/scheduler/orchestrator.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "platform/os/mutex.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/wait.h"
#include "platform/packages/testing/local_time.h"
#include "platform/packages/testing/test_databases.h"

namespace jobs::scheduler {
namespace {

namespace pk = platform::packages;
namespace pt = platform::packages::testing;
using platform::os::testing::FakeClock;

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
  for (const Caso& c : {Caso{"http://jobs.local:9000", "jobs.local", 9000}, Caso{"https://jobs.local", "jobs.local", 0},
                        Caso{"http://jobs.local:0", "jobs.local", 0}, Caso{"http://jobs.local:abc", "jobs.local", 0},
                        Caso{"jobs.local:9000", "jobs.local", 9000}, Caso{"jobs.local", "jobs.local", 0},
                        Caso{"http:\\\\jobs.local:81/x", "jobs.local", 81}}) {
    const HostPorta r = SepararHostPorta(c.endereco);
    EXPECT_EQ(r.host, c.host) << c.endereco;
    EXPECT_EQ(r.porta.value_or(0), c.porta) << c.endereco;
  }
}

// Posts nothing anywhere: every routine answers at once.
class ClienteNulo final : public pk::HttpClient {
 public:
  void SetTimeout(std::chrono::milliseconds) override {}
  std::chrono::milliseconds Timeout() const override { return std::chrono::milliseconds(0); }
  std::string Get(std::string_view, std::string_view, const std::optional<pk::HttpAuth>&) override { return "{}"; }
  std::string PostHttps(std::string_view, std::string_view, std::string_view,
                        const std::optional<pk::HttpAuth>&) override {
    return "{}";
  }
};

class OrquestradorTest : public pt::BancosTest {
 protected:
  static constexpr int64_t kPorta = 8123;

  void SetUp() override {
    pt::BancosTest::SetUp();
    if (IsSkipped()) return;
    db().CarregarArquivoSql("data/schema.sql");
    con_ = db().Conectar();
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
    DependenciasOrquestrador deps(clock_);
    deps.nova_conexao = [this] { return db().Conectar(); };
    deps.nome_computador = [] { return std::string("servidor-01"); };
    deps.enderecos = [] { return std::vector<std::string>{"10.0.0.12"}; };
    deps.fabrica_http = [] { return std::make_unique<ClienteNulo>(); };
    orquestrador_ = std::make_unique<TnAgendamentoVemoJobs>(std::move(deps));
  }
  void TearDown() override { orquestrador_.reset(); }

  // A build of job 2, configuration 1 in `status`.
  void InserirBuild(int64_t codigo, int status) {
    con_->ExecuteDirect(
        "INSERT INTO JOBBUILD (CODIGOBUILD, CODIGOJOB, CODIGOJOBCFG, CODIGOJOBOBJETO, STATUS) VALUES (:c, 2, 1, 1, :s)",
        {{"c", codigo}, {"s", status}});
  }
  int64_t StatusBuild(int64_t codigo) {
    auto ds = con_->Abrir("SELECT STATUS FROM JOBBUILD WHERE CODIGOBUILD = :c", {{"c", codigo}});
    return ds->Eof() ? -1 : ds->Fields(0).AsInteger();
  }
  pk::TnConfiguracoesAtualizarRec Rec(std::string host, int threads) const {
    pk::TnConfiguracoesAtualizarRec r;
    r.habilitado = true;
    r.host_executor = std::move(host);
    r.porta_http = kPorta;
    r.quantidade_threads = threads;
    return r;
  }

  FakeClock clock_;
  pk::TnSQLConnectionPtr con_;
  std::unique_ptr<TnAgendamentoVemoJobs> orquestrador_;
};

TEST_P(OrquestradorTest, StartsRecoversResizesStopsAndStartsAgainWithoutRecovery) {
  InserirBuild(1, static_cast<int>(pk::TnStatusBuildJob::kProcessando));
  ASSERT_TRUE(orquestrador_->Inicializar(kPorta));
  EXPECT_NE(StatusBuild(1), static_cast<int>(pk::TnStatusBuildJob::kProcessando)) << "recovered at activation";
  auto fila = orquestrador_->Fila();
  ASSERT_NE(fila, nullptr);
  EstadoOrquestrador e = orquestrador_->Estado(true);
  EXPECT_TRUE(e.ativo);
  EXPECT_TRUE(e.tem_agendador);
  EXPECT_EQ(e.quantidade_threads, 2);
  EXPECT_EQ(e.threads.size(), 2u);
  EXPECT_TRUE(platform::os::testing::WaitForCondition([&] { return orquestrador_->Estado(false).agendador_iniciado; }));

  // A second start keeps the running objects.
  EXPECT_TRUE(orquestrador_->Inicializar(kPorta));
  EXPECT_EQ(orquestrador_->Fila(), fila);

  orquestrador_->AtualizarConfiguracoes(Rec("127.0.0.1", 3));
  EXPECT_EQ(orquestrador_->Estado(false).quantidade_threads, 3);
  EXPECT_EQ(orquestrador_->Fila(), fila);

  // Another host: processing stops and the builds awaiting an executor go.
  InserirBuild(2, static_cast<int>(pk::TnStatusBuildJob::kAguardandoExecutor));
  orquestrador_->AtualizarConfiguracoes(Rec("10.0.0.1", 3));
  EXPECT_FALSE(orquestrador_->Ativo());
  EXPECT_EQ(orquestrador_->Fila(), nullptr);
  EXPECT_EQ(orquestrador_->Estado(true).quantidade_threads, 0);
  EXPECT_EQ(StatusBuild(2), -1);

  // This host again: processing starts without the recovery steps.
  InserirBuild(3, static_cast<int>(pk::TnStatusBuildJob::kProcessando));
  orquestrador_->AtualizarConfiguracoes(Rec("SERVIDOR-01", 1));
  EXPECT_TRUE(orquestrador_->Ativo());
  EXPECT_EQ(orquestrador_->Estado(false).quantidade_threads, 1);
  EXPECT_EQ(StatusBuild(3), static_cast<int>(pk::TnStatusBuildJob::kProcessando));

  orquestrador_->Destruir();
  EXPECT_FALSE(orquestrador_->Ativo());
  orquestrador_->Destruir();
}

TEST_P(OrquestradorTest, ARecordForAnotherServerStartsNothing) {
  struct Caso {
    const char* habilitado;
    const char* host;
    int64_t porta;
  };
  for (const Caso& c : {Caso{"0", "localhost", kPorta}, Caso{"1", "localhost", kPorta + 1},
                        Caso{"1", "10.0.0.1", kPorta}}) {
    con_->ExecuteDirect("UPDATE JobConfigServico SET HABILITADO = :h, HOST = :o, PORTA = :p",
                        {{"h", c.habilitado}, {"o", c.host}, {"p", c.porta}});
    EXPECT_FALSE(orquestrador_->Inicializar(kPorta)) << c.host;
    EXPECT_FALSE(orquestrador_->Ativo());
    EXPECT_EQ(orquestrador_->Estado(true).quantidade_threads, 0);
  }
  // Recovery belongs to the server that runs the jobs.
  InserirBuild(1, static_cast<int>(pk::TnStatusBuildJob::kProcessando));
  EXPECT_FALSE(orquestrador_->Inicializar(kPorta));
  EXPECT_EQ(StatusBuild(1), static_cast<int>(pk::TnStatusBuildJob::kProcessando));
}

TEST_P(OrquestradorTest, ANotifyServerMovesJobProcessingThere) {
  con_->ExecuteDirect("UPDATE OPCAOSISTEMA SET SERVIDORNOTIFICACAOJOBS = 'http://jobs.remoto:9000'");
  EXPECT_FALSE(orquestrador_->Inicializar(kPorta));
  auto ds = con_->Abrir("SELECT HOST, PORTA FROM JobConfigServico");
  EXPECT_EQ(ds->FieldByName("HOST").AsString(), "jobs.remoto");
  EXPECT_EQ(ds->FieldByName("PORTA").AsInteger(), 9000);

  // An empty configuration gets its row.
  con_->ExecuteDirect("DELETE FROM JobConfigServico");
  EXPECT_FALSE(orquestrador_->Inicializar(kPorta));
  auto novo = con_->Abrir("SELECT HOST, PORTA, HABILITADO FROM JobConfigServico");
  ASSERT_FALSE(novo->Eof());
  EXPECT_EQ(novo->FieldByName("HOST").AsString(), "jobs.remoto");
}

TEST_P(OrquestradorTest, AStopWhoseBuildDeleteFailsStillStopsEverything) {
  ASSERT_TRUE(orquestrador_->Inicializar(kPorta));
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
  clock_.SetSystemNow(pt::LocalTime(2024, 5, 1, 8, 0, 0));
  con_->ExecuteDirect(
      "INSERT INTO JOBAGENDA (CODIGOJOB, CODIGOJOBAGENDA, SOBDEMANDA, UNIDADE, QUANTIDADE) VALUES (2, 2, '0', 2, 1)");
  const int aguardando = static_cast<int>(pk::TnStatusBuildJob::kAguardandoExecutor);
  for (auto [cfg, prox, status] : {std::tuple{2, "2024-05-01 09:00:00", 1}, std::tuple{3, "2024-05-01 08:30:00", 1}}) {
    con_->ExecuteDirect(
        "INSERT INTO JOBCONFIGURACAO (CODIGOJOB, CODIGOJOBCFG, CODIGOJOBAGENDA, DATAHORAPROXEXEC, STATUS) "
        "VALUES (2, :c, 2, :p, :s)",
        {{"c", cfg}, {"p", prox}, {"s", status}});
    con_->ExecuteDirect("INSERT INTO JOBCONFIGURACAODET (CODIGOJOB, CODIGOJOBCFG, CODIGOJOBOBJETO) VALUES (2, :c, 1)",
                        {{"c", cfg}});
  }
  ASSERT_TRUE(orquestrador_->Inicializar(kPorta));
  orquestrador_->AtualizarConfiguracoes(Rec("10.0.0.1", 1));
  ASSERT_FALSE(orquestrador_->Ativo());
  // As the stop's build deletion leaves it.
  con_->ExecuteDirect("UPDATE JOBCONFIGURACAO SET STATUS = :s WHERE CODIGOJOBCFG = 3", {{"s", aguardando}});

  clock_.SetSystemNow(pt::LocalTime(2024, 5, 1, 10, 30, 0));
  orquestrador_->AtualizarConfiguracoes(Rec("localhost", 1));
  ASSERT_TRUE(orquestrador_->Ativo());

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
  for (int quantidade : {-5, 0, kMaximoThreadsExecutoras + 1, 3000}) {
    SCOPED_TRACE(quantidade);
    con_->ExecuteDirect("UPDATE JobConfigServico SET QUANTIDADETHREADS = :q", {{"q", quantidade}});
    EXPECT_THROW(orquestrador_->Inicializar(kPorta), std::invalid_argument);
    EXPECT_FALSE(orquestrador_->Ativo());
    EXPECT_THROW(orquestrador_->AtualizarConfiguracoes(Rec("localhost", quantidade)), std::invalid_argument);
    EXPECT_FALSE(orquestrador_->Ativo());
    EXPECT_EQ(orquestrador_->Estado(false).quantidade_threads, 0);
  }
  orquestrador_->AtualizarConfiguracoes(Rec("localhost", 2));
  ASSERT_TRUE(orquestrador_->Ativo());
  EXPECT_THROW(orquestrador_->AtualizarConfiguracoes(Rec("localhost", 3000)), std::invalid_argument);
  EXPECT_EQ(orquestrador_->Estado(false).quantidade_threads, 2);
  pk::TnConfiguracoesAtualizarRec desligado = Rec("localhost", -5);
  desligado.habilitado = false;
  orquestrador_->AtualizarConfiguracoes(desligado);
  EXPECT_FALSE(orquestrador_->Ativo());
}

VEMO_NOS_DOIS_BANCOS(OrquestradorTest);

}  // namespace
}  // namespace jobs::scheduler
