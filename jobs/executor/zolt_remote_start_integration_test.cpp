// A remote executor started on a real ZoltExe controller: the job server's
// pool names the controller as its node, the node's CloneStart answers the
// port of the job server it keeps running for the session's database, and
// the remote client reaches that job server on the node's host.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "broker/core/statistics.h"
#include "jobs/server/executor_connection.h"
#include "jobs/server/testing/fake_zolt_slaves.h"
#include "jobs/server/zolt_balancer.h"
#include "jobs/server/zolt_servers.h"
#include "platform/cipher/cipher.h"
#include "platform/db/testing/test_databases.h"
#include "platform/os/program_paths.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/free_port.h"
#include "platform/os/testing/wait.h"
#include "platform/rest/json.h"
#include "platform/rest/testing/program_under_test.h"
#include "platform/rest/testing/raw_http.h"
#include "product/startup.h"
#include "worker/testing/fake_broker.h"

namespace jobs::executor {
namespace {

namespace fs = std::filesystem;
namespace db = platform::db;
namespace json = platform::json;
using jobs::server::ServerAppPtr;
using jobs::server::TZoltServer;
using jobs::server::ZoltPoolContext;
using jobs::server::ZoltServerPtr;
using platform::rest::testing::MakeRequest;
using platform::rest::testing::RawHttpClient;

json::Value Sessao(const std::string& conexao) { return json::Object{{"Conexao", conexao}, {"Usuario", "ana"}}; }

class ZoltRemoteStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    demo_ = db::testing::TestDatabase::Criar(db::testing::DatabaseKind::kSqlite);
    demo_->CarregarArquivoSql("data/schema.sql");
    porta_ = platform::os::testing::FreeLoopbackPort();
    int faixa = platform::os::testing::FreeLoopbackPort();
    if (faixa > 65535 - 200) faixa -= 200;
    exe_ = std::make_unique<platform::rest::testing::ProgramUnderTest>(
        ZOLTEXE_PATH, "ZoltExe",
        std::vector<std::string>{"/porta:" + std::to_string(porta_), "/servidorhttp:\"" + broker_.Url() + "\"",
                                 "/ReservaPortaIni:" + std::to_string(faixa),
                                 "/ReservaPortaFim:" + std::to_string(faixa + 199)},
        [&](const fs::path& pasta) {
          fs::copy_file(ZOLT_PATH, pasta / "Zolt");
          {
            std::ofstream(pasta / "Orvane.ini") << "[Cripto]\nSegredoInstalacao=segredo-do-inicio-remoto\n";
            fs::permissions(pasta / "Orvane.ini", fs::perms::owner_read | fs::perms::owner_write);
          }
          demo_->EscreverSecaoIni((pasta / "Orvane.conexao.ini").string(), "demo");
          std::ofstream(pasta / "ZoltExe.ini") << "[supervisao]\nciclotestesegundos=1\n";
          platform::os::SetProgramFolderForTest(pasta.string());
          const std::string senha = platform::cipher::Cripto("senha-do-operador");
          platform::os::SetProgramFolderForTest({});
          std::ofstream(pasta / "Zolt.ini") << "[global]\nsleep_start_secs=1\n[demo]\nusuario=operador\nsenha="
                                            << senha << "\n";
        });
    ASSERT_TRUE(exe_->WaitReady(porta_)) << exe_->Output();
    clock_.SetInstantWaits();
    ctx_ = std::make_unique<ZoltPoolContext>(clock_, jobs::server::LancadorExecutor{}, jobs::server::ZoltPoolSettings{});
    ctx_->reciclagem_automatica = false;
    // The controller as a slave node: its control port, no local range in use.
    no_ = TZoltServer::CreateNew(*ctx_, "127.0.0.1", porta_, 0, faixa + 150, faixa + 199);
    no_->SetApelido("controlador");
  }

  void TearDown() override {
    no_.reset();
    if (exe_) exe_->Terminate();
  }

  // Whether the controller runs the job server of `conexao` and it answers.
  bool JobServerPronto(const std::string& conexao) {
    try {
      json::Value data;
      no_->CloneControl()->CloneStart("sonda", Sessao(conexao), data, nullptr);
      if (json::GetBool(data, "Erro")) return false;
      return RawHttpClient::Tcp(static_cast<uint16_t>(json::GetInt(data, "Porta")))
                 .Exchange(MakeRequest("GET", "/root/timestamp"))
                 .status == 200;
    } catch (const std::exception&) {
      return false;
    }
  }

  platform::os::testing::FakeClock clock_;
  platform::os::testing::FakeClock broker_clock_;
  worker::testing::FakeBroker broker_{broker_clock_};
  std::unique_ptr<db::testing::TestDatabase> demo_;
  uint16_t porta_ = 0;
  std::unique_ptr<platform::rest::testing::ProgramUnderTest> exe_;
  std::unique_ptr<ZoltPoolContext> ctx_;
  ZoltServerPtr no_;
};

TEST_F(ZoltRemoteStartTest, RemoteClientGetsItsPortThroughCloneStartAndAnswers) {
  ASSERT_TRUE(platform::os::testing::WaitForCondition([&] { return JobServerPronto("demo"); }, 600,
                                                      std::chrono::milliseconds(100)))
      << exe_->Output();

  // A remote client as the balancer makes it, started on its first Rest().
  const std::string chave = jobs::server::GerarChaveClient(Sessao("DEMO"));
  no_->PegarListaKey(chave);
  ServerAppPtr app = no_->CriarClientRemoto(chave, Sessao("DEMO"));
  ASSERT_TRUE(app);
  platform::rest::RestClient& rest = app->Rest();
  EXPECT_TRUE(app->Iniciado());
  EXPECT_NE(app->Porta, 0);
  EXPECT_EQ(rest.options().host, "127.0.0.1");
  EXPECT_TRUE(rest.ServerTimeStampSynchronize());
  EXPECT_EQ(rest.Call("GET", "/TnInfo/Info").status, 200);

  // A database the node does not run: its own message, classified.
  no_->PegarListaKey("outra");
  ServerAppPtr sem_base = no_->CriarClientRemoto("outra", Sessao("nenhuma"));
  try {
    sem_base->Rest();
    ADD_FAILURE() << "started without a database";
  } catch (const product::EZoltBaseNaoEncontrada& e) {
    EXPECT_STREQ(e.what(), "Falha ao criar, base nenhuma não encontrada.");
  }

  // Through GetClient: the pool may create nothing locally and the node's
  // client of the key is busy, so the balancer creates one on the controller.
  jobs::server::testing::FakeZoltSlaves slaves;
  slaves.Incluir(no_);
  slaves.SetEstatisticas(jobs::server::testing::FakeZoltSlaves::Leves({"controlador"}));
  ctx_->slaves = &slaves;
  ZoltServerPtr local = TZoltServer::CreateNew(*ctx_, "localhost", 0, -1, 1, 0);
  ServerAppPtr pelo_pool = local->GetClient("", Sessao("demo"), "", false);
  ASSERT_TRUE(pelo_pool);
  EXPECT_TRUE(pelo_pool->IsRemote);
  EXPECT_EQ(pelo_pool->Porta, app->Porta);
  EXPECT_TRUE(pelo_pool->Rest().ServerTimeStampSynchronize());
  ctx_->slaves = nullptr;
}

}  // namespace
}  // namespace jobs::executor
