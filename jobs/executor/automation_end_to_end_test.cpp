// Automation routines from the routine table to an executor: the resource
// scheduler and executors (in this process, on a clock the test moves) over
// a real SQLite job database, the real Zolt forwarding their posts, and a
// real ZoltExe running the demonstration automation routine; and Zolt
// running the automation threads by itself.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "jobs/model/job_package.h"
#include "jobs/model/routine_types.h"
#include "jobs/scheduler/resource_executors.h"
#include "jobs/scheduler/resource_queue.h"
#include "jobs/scheduler/testing/fenwo_rows.h"
#include "jobs/server/testing/zolt_under_test.h"
#include "platform/db/testing/test_databases.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/free_port.h"
#include "platform/os/testing/wait.h"
#include "platform/rest/json.h"
#include "product/fenwo_demo.h"

namespace jobs::executor {
namespace {

namespace fs = std::filesystem;
namespace db = platform::db;
namespace json = platform::json;
using jobs::server::testing::ZoltUnderTest;

std::unique_ptr<ZoltUnderTest> IniciarZolt(const db::testing::TestDatabase& db, uint16_t porta) {
  return std::make_unique<ZoltUnderTest>(
      ZOLT_PATH, ZoltUnderTest::Options{.porta = porta,
                                        .args = {"/servico", "/con:teste"},
                                        .zoltexe = ZOLTEXE_PATH,
                                        .faixa = platform::os::testing::FreeLoopbackPort(),
                                        .antes = [&](const fs::path& pasta) {
                                          db.EscreverSecaoIni((pasta / "Orvane.conexao.ini").string(), "teste");
                                        }});
}

// A row of catalogue routine `codigo`, active every minute of the day.
void SemearRotina(db::TnSQLConnection& con, int codigo) {
  jobs::scheduler::testing::InserirRotinaFenwo(con, {.codigo = codigo});
}

std::string LerArquivo(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(AutomationEndToEnd, ADueRoutineIsQueuedPostedAndRunOnAnExecutor) {
  auto db = db::testing::TestDatabase::Criar(db::testing::DatabaseKind::kSqlite);
  db->CarregarArquivoSql("data/schema.sql");
  {
    auto con = db->Conectar();
    // The job server checks the token the resources carry.
    con->ExecuteDirect("INSERT INTO OPCAOSISTEMA (CODIGOOPCAOSISTEMA, TOKENAPIVEMO) VALUES (1, 'tk-fenwo')");
    SemearRotina(*con, 20);  // the documents' backup: a general routine
  }
  const uint16_t porta = platform::os::testing::FreeLoopbackPort();
  auto zolt = IniciarZolt(*db, porta);
  ASSERT_TRUE(zolt->WaitReady(porta)) << zolt->Output();

  platform::os::testing::FakeClock relogio;
  relogio.SetSystemNow(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  jobs::model::TnConfiguracoesAtualizarRec rec;
  rec.porta_http = porta;
  rec.token_api = "tk-fenwo";
  scheduler::TnFilaZabriFenwo fila;
  const fs::path registro = zolt->Folder() / "log" / (std::string(product::kLogFenwoDemo) + ".log");
  {
    scheduler::TnThreadZabriFenwo agendador(fila, rec, db->Conectar(), "teste", relogio);
    scheduler::TnListaThreadZabriFenwo executores(fila, db->Conectar(), relogio);
    agendador.Start();
    executores.Iniciar();
    EXPECT_EQ(executores.Nomes(), std::vector<std::string>{"ThreadZabriFenwo-Geral"});
    // The routine is queued at once; the executor posts it after its pauses
    // (70 s on the clock, which moves a second every 20 ms).
    EXPECT_TRUE(platform::os::testing::WaitForCondition(
        [&] {
          relogio.Advance(std::chrono::seconds(1));
          return LerArquivo(registro).find("TnDPFenwoBackupDocumentos executada") != std::string::npos &&
                 fila.Entradas().empty();
        },
        3000, std::chrono::milliseconds(20)))
        << zolt->Output();
    const std::vector<std::string> info = executores.Info();
    ASSERT_EQ(info.size(), 1u);
    EXPECT_NE(info[0].find("último recurso executado TnDPFenwoBackupDocumentos"), std::string::npos) << info[0];
    executores.Parar();
    agendador.Parar();
  }
  EXPECT_TRUE(zolt->Terminate()->Success()) << zolt->Output();
  // The token the posts carried reached no file the programs wrote.
  for (const auto& e : fs::recursive_directory_iterator(zolt->Folder())) {
    if (e.is_regular_file()) EXPECT_EQ(LerArquivo(e.path()).find("tk-fenwo"), std::string::npos) << e.path();
  }
}

// Zolt whose job service names it runs the automation threads of the active
// routines, lists them in Ativo, and its stop ends them.
TEST(AutomationEndToEnd, ZoltListsItsAutomationThreadsAndItsStopEndsThem) {
  auto db = db::testing::TestDatabase::Criar(db::testing::DatabaseKind::kSqlite);
  db->CarregarArquivoSql("data/schema.sql");
  const uint16_t porta = platform::os::testing::FreeLoopbackPort();
  {
    auto con = db->Conectar();
    con->ExecuteDirect("INSERT INTO OPCAOSISTEMA (CODIGOOPCAOSISTEMA, PROCESSANDOFENWO) VALUES (1, '1')");
    con->ExecuteDirect(
        "INSERT INTO JobConfigServico (CODIGOJOBCONFIGSERVICO, HABILITADO, HOST, PORTA, QUANTIDADETHREADS) "
        "VALUES (1, '1', 'localhost', :p, 1)",
        {{"p", int64_t{porta}}});
    for (int codigo : {5, 13, 20}) SemearRotina(*con, codigo);
  }
  auto zolt = IniciarZolt(*db, porta);
  ASSERT_TRUE(zolt->WaitReady(porta)) << zolt->Output();
  json::Value ativo;
  ASSERT_TRUE(platform::os::testing::WaitForCondition(
      [&] {
        ativo = json::Parse(zolt->Call("POST", "/TZoltDMJobs/Ativo", R"({"Info": true})").body);
        return json::GetString(ativo, "Ativo") == "True";
      },
      300, std::chrono::milliseconds(100)))
      << zolt->Output();
  EXPECT_EQ(json::GetString(ativo, "FenwoCount"), "3") << json::Serialize(ativo);
  const json::Value fenwo = json::Parse(json::GetString(ativo, "Fenwo"));
  ASSERT_TRUE(fenwo.is_array()) << json::Serialize(ativo);
  ASSERT_EQ(fenwo.as_array().size(), 3u);
  for (const json::Value& t : fenwo.as_array()) {
    EXPECT_NE(json::GetString(t, "InfoFenwo").find(" não executou recursos!"), std::string::npos);
  }
  // The resource scheduler cleared the mark an earlier run left.
  EXPECT_TRUE(platform::os::testing::WaitForCondition(
      [&] {
        auto ds = db->Conectar()->Abrir("SELECT PROCESSANDOFENWO FROM OPCAOSISTEMA");
        return ds->Fields(0).AsString() == "0";
      },
      100, std::chrono::milliseconds(100)));
  EXPECT_TRUE(zolt->Terminate()->Success()) << zolt->Output();
}

}  // namespace
}  // namespace jobs::executor
