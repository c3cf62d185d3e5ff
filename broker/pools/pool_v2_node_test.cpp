// The second-generation pool against two real VemoExe nodes and their real
// clones on loopback, driven by the test broker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "broker/core/statistics.h"
#include "broker/pools/pool_v2.h"
#include "broker/pools/testing/fake_pool2_settings.h"
#include "broker/pools/testing/fake_worker_settings.h"
#include "broker/pools/testing/pool_v2_broker.h"
#include "broker/pools/testing/real_node.h"
#include "platform/os/process.h"
#include "platform/os/testing/wait.h"

namespace broker::pools {
namespace {

namespace json = platform::json;
using platform::os::testing::WaitForCondition;
using testing::FakePool2Settings;
using testing::FakeWorkerSettings;
using testing::Pool2Broker;
using testing::RealNode;

constexpr char kConexoes[] = "[demo]\nDriver=sqlite\nArquivo=clone.db\nCriar=1\n";

TEST(Pool2NodeTest, ClientsOnTwoRealNodes) {
  platform::os::Clock& clock = platform::os::Clock::Real();
  FakePool2Settings settings;
  FakeWorkerSettings worker_settings;
  worker_settings.new_balancing = true;
  broker::core::Statistics stats(clock, [](std::string_view) {});
  TPirelServers2::Deps deps;
  deps.estatisticas = &stats;
  deps.thread_expiracao = false;
  Pool2Broker broker(clock, settings, worker_settings, deps);
  RealNode n1(VEMOEXE_PATH, {.apelido = "N1", .clones = 2, .broker_url = broker.Url(), .conexoes = kConexoes});
  RealNode n2(VEMOEXE_PATH, {.apelido = "N2", .clones = 2, .broker_url = broker.Url(), .conexoes = kConexoes});
  ASSERT_TRUE(n1.Pronto()) << n1.Output();
  ASSERT_TRUE(n2.Pronto()) << n2.Output();
  ASSERT_TRUE(broker.AguardarNos(2));
  TPirelServers2& pool = broker.Pool();

  auto sessao = [&](const std::string& usuario) {
    return json::Value(json::Object{{"Conexao", "demo"}, {"Usuario", usuario}, {"Senha", n1.Cifrar("senha")}});
  };
  // The node's secret is the same in both: one cipher text serves both nodes.
  ServerAppPtr a = pool.GetClient(TnTipoApp::taWorkerApi, "", sessao("ana"), "", false);
  ServerAppPtr b = pool.GetClient(TnTipoApp::taWorkerApi, "", sessao("bia"), "", false);
  // The second client goes to the node with fewer clients.
  EXPECT_NE(a->WorkerName(), b->WorkerName());
  for (const ServerAppPtr& app : {a, b}) {
    EXPECT_TRUE(app->Rest().ServerTimeStampSynchronize());
    EXPECT_TRUE(platform::os::ProcessAlive(app->PID));
    const auto meta = broker.Registro().GetClienteMetadata(app->FName());
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(meta->Porta, app->Porta.load());
    EXPECT_EQ(meta->PID, app->PID.load());
  }
  EXPECT_TRUE(WaitForCondition(
      [&] { return json::GetString(pool.HealthCheck(), "GerenciadoresOnline") == "2 de 2"; }, 400,
      std::chrono::milliseconds(50)));
  EXPECT_EQ(json::GetString(pool.HealthCheck(), "ClientsOnline"), "2 de 2");
  json::Object stats_nos = pool.GetSlaveStatistics({TnTipoApp::taWorkerApi});
  EXPECT_EQ(stats_nos.at("Escravos").as_array().size(), 2u);

  // Idle again, the client is reused by its key.
  pool.PararClient(*a);
  EXPECT_EQ(pool.GetClient(TnTipoApp::taWorkerApi, "", sessao("ana"), "", false), a);

  // A restarted broker rebuilds the client from the metadata its heartbeat brings.
  {
    TPirelServers2::Deps d2;
    d2.settings = &settings;
    d2.registro = &broker.Registro();
    d2.conexoes.settings = &worker_settings;
    d2.thread_expiracao = false;
    TPirelServers2 outro(d2, clock);
    outro.IncluirEscravo(TnTipoApp::taWorkerApi, "127.0.0.1", n1.Porta(), 0, n1.PrimeiraPorta(),
                         n1.PrimeiraPorta() + 1, "", "", "N1");
    outro.IncluirEscravo(TnTipoApp::taWorkerApi, "127.0.0.1", n2.Porta(), 0, n2.PrimeiraPorta(),
                         n2.PrimeiraPorta() + 1, "", "", "N2");
    EXPECT_TRUE(outro.ReinjetarClient(*broker.Registro().GetClienteMetadata(b->FName())));
    ServerAppPtr rb = outro.GetClient(TnTipoApp::taWorkerApi, "", sessao("bia"), "", false);
    EXPECT_EQ(rb->FName(), b->FName());
    EXPECT_TRUE(rb->Rest().ServerTimeStampSynchronize());
    EXPECT_EQ(broker.Registro().ReinjecaoStats().Ok, 1);
  }

  // Dropped: the node ends the clone and the port serves the next client.
  const pid_t pid_a = a->PID;
  pool.DerrubarClient(a, true, false);
  EXPECT_TRUE(WaitForCondition([&] { return !platform::os::ProcessAlive(pid_a); }));
  EXPECT_FALSE(broker.Registro().PossuiClienteMetadata(a->FName()));
  ServerAppPtr c = pool.GetClient(TnTipoApp::taWorkerApi, "", sessao("caio"), "", false);
  EXPECT_EQ(c->WorkerName(), a->WorkerName());
  EXPECT_NE(c->Porta.load(), 0);

  // At the end nothing is left running on either node.
  pool.FinalizeClients();
  EXPECT_EQ(pool.GetQtdWorkersAtivos(), 0);
  EXPECT_TRUE(WaitForCondition([&] { return n1.Clones().empty() && n2.Clones().empty(); }));
  for (const WorkerPtr& w : pool.Workers(TnTipoApp::taWorkerApi)) EXPECT_EQ(w->FCountClients.load(), 0);
}

}  // namespace
}  // namespace broker::pools
