/*
 * Exercises the first-generation pool from three sides: the slave registry and the balancer on a
 * fake clock, re-injection and node control against recorded or faked nodes, and a real VemoExe
 * node. Most tests register slaves with IncluirEscravo, open a client list on each with ListaDe,
 * and then ask TPirelBalancer::GetWorker for a client; without that list a slave is passed over.
 * The fixture's context, registry, settings and statistics are shared by the steps of one test, so
 * later expectations depend on the places and ports that earlier calls took. The two node tests
 * build their own context around a TestBroker, whose registry receives the heartbeats of the real
 * process.
 */
#include "broker/pools/pirel_slaves.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "broker/core/heartbeat_registry.h"
#include "broker/core/statistics.h"
#include "broker/pools/node_control_connection.h"
#include "broker/pools/pirel_balancer.h"
#include "broker/pools/testing/fake_worker_settings.h"
#include "broker/pools/testing/real_node.h"
#include "broker/pools/testing/test_broker.h"
#include "platform/cipher/cipher.h"
#include "platform/os/ascii.h"
#include "platform/os/process.h"
#include "platform/os/mutex.h"
#include "platform/rest/rest_server.h"
#include "platform/rest/testing/loopback.h"
#include "contracts/clone_control.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/free_port.h"
#include "platform/os/testing/wait.h"
#include "product/startup.h"

namespace broker::pools {
namespace {

namespace json = platform::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using platform::os::testing::FakeClock;
using platform::os::testing::WaitForCondition;
using std::chrono::milliseconds;

// Reduces the slaves to their aliases without sorting them, so ElementsAre checks the order of the
// registry itself.
std::vector<std::string> Apelidos(const std::vector<PirelServerPtr>& escravos) {
  std::vector<std::string> nomes;
  for (const auto& e : escravos) nomes.push_back(e->FApelido);
  return nomes;
}

// Members are built in declaration order, and that order matters: the context takes the clock, the
// dependencies and the port probe, and the registry takes the context. Moving ctx_ above stats_ or
// settings_ would hand it addresses of objects not yet built.
class PirelSlavesTest : public ::testing::Test {
 protected:
  PirelSlavesTest()
      : stats_(clock_, [](std::string_view) {}),
        ctx_(clock_, Deps(), {}, [this](int p) { return ocupadas_.count(p) > 0; }),
        slaves_(ctx_) {
    clock_.SetInstantWaits();
    ctx_.reciclagem_automatica = false;
    // The registry is built from the context, so the link back can be completed once both exist.
    ctx_.slaves = &slaves_;
  }
  // Runs from the initializer list, before the fixture is complete. It takes addresses of
  // settings_ and stats_ alone, which are declared ahead of ctx_ and so exist by then.
  ServerAppDeps Deps() {
    ServerAppDeps d;
    d.settings = &settings_;
    d.estatisticas = &stats_;
    return d;
  }

  FakeClock clock_;
  testing::FakeWorkerSettings settings_;
  broker::core::Statistics stats_;
  std::set<int> ocupadas_;  // ports something listens on (set before the code runs)
  PoolContext ctx_;
  TPirelSlaves slaves_;
};

TEST_F(PirelSlavesTest, RegistryKeepsOneSlavePerAliasInAliasOrder) {
  const auto api = TnTipoApp::taWorkerApi;
  slaves_.IncluirEscravo(api, "10.0.0.2", 9000, 5, 9100, 9109, "", "1.0", "N2");
  slaves_.IncluirEscravo(api, "10.0.0.1", 9000, 5, 9200, 9209, "", "1.0", "N1");
  slaves_.IncluirEscravo(api, "10.0.0.9", 9900, 9, 9300, 9309, "", "2.0", "n1");  // the alias exists
  slaves_.IncluirEscravo(TnTipoApp::taWorkerCloud, "10.0.0.3", 9000, 5, 9400, 9409, "", "1.0", "N1");
  EXPECT_THAT(Apelidos(slaves_.Escravos(api)), ElementsAre("N1", "N2"));
  EXPECT_EQ(slaves_.Escravos(api)[0]->Name(), "10.0.0.1");
  // The shared port list was filled by the first slave only.
  EXPECT_EQ(ctx_.portas.Listadas().front(), 9100);
  // Both ends of the range count: 9109 - 9100 + 1 = 10 ports.
  EXPECT_EQ(ctx_.portas.Listadas().size(), 10u);

  slaves_.RemoverEscravo(api, "n2", 9001);  // right alias, other port
  EXPECT_EQ(slaves_.Escravos(api).size(), 2u);
  // Alias and port must both match. The call before this one failed on the port alone, so the
  // difference between the two shows that the alias was accepted in lower case.
  slaves_.RemoverEscravo(api, "n2", 9000);
  EXPECT_THAT(Apelidos(slaves_.Escravos(api)), ElementsAre("N1"));
  EXPECT_EQ(slaves_.Escravos(TnTipoApp::taWorkerCloud).size(), 1u);
  EXPECT_FALSE(slaves_.ContemClient(""));
}

// Each slave fails or passes for one reason of its own, so the alias chosen tells which rule
// decided. The calls build on one another: places and ports taken by e1 and e2 are what make e3
// fail.
TEST_F(PirelSlavesTest, BalancerEligibilityTable) {
  const auto tipo = TnTipoApp::taWorkerCloud;
  // Opens the current request, whose name "GetDados" is what the slaves' keywords are matched
  // against. It has to stay in scope for the choices below.
  auto request = stats_.IniciarRequest("GetDados", "", "");
  // Alias order: A..E; ports 9100..9101 only.
  slaves_.IncluirEscravo(tipo, "host-a", 9000, 0, 9100, 9101, "", "", "A");       // no list for the key
  slaves_.IncluirEscravo(tipo, "host-b", 9000, 1, 9100, 9101, "", "", "B");       // full
  slaves_.IncluirEscravo(tipo, "host-c", 9000, 0, 9100, 9101, "Salvar", "", "C"); // keywords elsewhere
  slaves_.IncluirEscravo(tipo, "host-d", 9000, 2, 9100, 9101, " ", "", "D");      // blank keywords: all
  slaves_.IncluirEscravo(tipo, "host-e", 9000, 0, 9100, 9101, "X;getdados", "", "E");
  const auto escravos = slaves_.Escravos(tipo);
  // Starts at 1 so that A is left without a list for the key; every other slave gets an empty one.
  for (size_t i = 1; i < escravos.size(); ++i) escravos[i]->ListaDe("Cxdemo");
  auto cheia = std::make_shared<TnServerApp>(ctx_.deps, clock_);
  // A client placed straight into the list takes B's single place, 1 of 1, without any node being
  // called.
  escravos[1]->ListaDe("Cxdemo")->push_back(cheia);

  const json::Value sessao = json::Object{{"Conexao", "demo"}};
  // A has no list, B is full and C serves another request, so the search ends at D, index 3 in
  // alias order.
  BalancerChoice e1 = TPirelBalancer::GetWorker(escravos, "", "Cxdemo", tipo, sessao);
  ASSERT_TRUE(e1.client);
  EXPECT_EQ(e1.escravo->FApelido, "D");
  EXPECT_EQ(e1.client->Porta.load(), 9100);
  EXPECT_TRUE(e1.client->FRun());
  EXPECT_TRUE(e1.client->FIsRemote);
  EXPECT_EQ(e1.client->UltimaRequest(), "Inicializando");
  EXPECT_EQ(e1.client->RemoteServer.lock(), escravos[3]);
  // The expected name takes the counter from the client itself, so the check holds whatever number
  // the counter had reached.
  EXPECT_EQ(e1.client->FNameBase, "Cxdemo_i0_t" + std::to_string(e1.client->FTotalClient.load()));
  EXPECT_EQ(escravos[3]->GetQtdWorkersAtivos(), 1);

  // D takes the second port; then D is full and E finds the port list empty
  // (its refill is its own range, whose ports the clones now hold).
  BalancerChoice e2 = TPirelBalancer::GetWorker(escravos, "", "Cxdemo", tipo, sessao);
  EXPECT_EQ(e2.escravo->FApelido, "D");
  // The context's probe looks in this set on each call, so from here on both ports of the range
  // count as in use.
  ocupadas_ = {9100, 9101};
  BalancerChoice e3 = TPirelBalancer::GetWorker(escravos, "", "Cxdemo", tipo, sessao);
  // D now has 2 of 2 clients. E accepts the request, since "getdados" matches without case and its
  // limit of 0 does not refuse, but there is no port to give it.
  EXPECT_FALSE(e3.client);
  EXPECT_EQ(e3.last_error, "");  // the last slave's refusal had no text
  EXPECT_EQ(escravos[4]->GetQtdWorkersAtivos(), 0);

  // A host asked for, compared upper-cased.
  ctx_.portas.Devolver(9100, 9100, 9101);
  BalancerChoice e4 = TPirelBalancer::GetWorker(escravos, "HOST-E", "Cxdemo", tipo, sessao);
  EXPECT_EQ(e4.escravo->FApelido, "E");
  // The last error is the last slave's: each examination clears it.
  BalancerChoice e5 = TPirelBalancer::GetWorker({escravos[0], escravos[1]}, "", "Cxdemo", tipo, sessao);
  EXPECT_FALSE(e5.client);
  // A is examined first and B last, so the text left is B's: one client allocated of a limit of
  // one.
  EXPECT_EQ(e5.last_error, " Total de clientes alocados: 1 de 1");
  BalancerChoice e6 = TPirelBalancer::GetWorker(escravos, "host-b", "Cxdemo", tipo, sessao);
  EXPECT_FALSE(e6.client);
  // B is refused for being full here too, but C, D and E are examined after it and clear its text.
  EXPECT_EQ(e6.last_error, "");
}

// Eight threads compete for 3 + 2 = 5 places. The range has 100 ports, so the slaves' limits are
// what stops the other three.
TEST_F(PirelSlavesTest, ConcurrentChoicesNeverOverfillASlave) {
  const auto tipo = TnTipoApp::taWorkerApi;
  slaves_.IncluirEscravo(tipo, "h1", 9000, 3, 9100, 9199, "", "", "N1");
  slaves_.IncluirEscravo(tipo, "h2", 9000, 2, 9100, 9199, "", "", "N2");
  const auto escravos = slaves_.Escravos(tipo);
  // The lists are opened before the threads start, because a slave without a list for the key
  // would be refused.
  for (const auto& e : escravos) e->ListaDe("k");
  std::atomic<int> feitas{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Captures by reference, which holds because the threads are joined before any of these locals
    // goes away.
    threads.emplace_back([&] {
      BalancerChoice e = TPirelBalancer::GetWorker(escravos, "", "k", tipo, json::Object{});
      if (e.client) ++feitas;
    });
  }
  for (auto& t : threads) t.join();
  // An exact count checks both directions: more than 5 would mean an overfilled slave, fewer a
  // place lost in the race.
  EXPECT_EQ(feitas.load(), 5);
  EXPECT_EQ(escravos[0]->GetQtdWorkersAtivos(), 3);
  EXPECT_EQ(escravos[1]->GetQtdWorkersAtivos(), 2);
}

// CheckFalha turns the flags of a failed choice into an exception. The choices are built by hand,
// so no slave or node takes part.
TEST_F(PirelSlavesTest, ClassifiedStartFailures) {
  // The limit message names the current request, so one has to be open when CheckFalha runs.
  auto request = stats_.IniciarRequest("GetDados", "", "");
  BalancerChoice base;
  base.tipo = TnTipoApp::taWorkerJobs;
  base.sessao = json::Object{{"Conexao", "demo"}};
  base.base_nao_encontrada = true;
  try {
    TPirelBalancer::CheckFalha(base, &stats_);
    // Reached when nothing was thrown. The try block is used in place of EXPECT_THROW because the
    // message is checked as well.
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    // The name in quotes comes from the session's "Conexao" member.
    EXPECT_STREQ(e.what(), "Base da dados \"demo\" não está ativa no Jobs.");
  }
  base.tipo = TnTipoApp::taWorkerApi;  // only a job node's database counts
  EXPECT_NO_THROW(TPirelBalancer::CheckFalha(base, &stats_));

  BalancerChoice porta;
  porta.tipo = TnTipoApp::taWorkerApi;
  porta.limite_porta = true;
  try {
    TPirelBalancer::CheckFalha(porta, &stats_);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), product::FormatarLimiteClients("GetDados"));
  }
  // The port limit is also written to the error journal, besides being thrown.
  EXPECT_THAT(stats_.ErrosDeRequisicao().back().Methodo, HasSubstr("GetClient"));
}

// A drop counts as done even if the node cannot be reached: the client is ended on the broker's
// side and the slave leaves the registry.
TEST_F(PirelSlavesTest, NodeThatDoesNotAnswerADropIsRemoved) {
  const auto tipo = TnTipoApp::taWorkerApi;
  // A free port with no listener, so the call to the node fails to connect.
  const int morta = platform::os::testing::FreeLoopbackPort();
  slaves_.IncluirEscravo(tipo, "127.0.0.1", morta, 0, 9100, 9101, "", "", "N1");
  // This pointer keeps the slave alive after the registry lets go of it, so its count can still be
  // read at the end.
  auto escravo = slaves_.Escravos(tipo)[0];
  escravo->ListaDe("k");
  BalancerChoice e = TPirelBalancer::GetWorker(slaves_.Escravos(tipo), "", "k", tipo, json::Object{});
  ASSERT_TRUE(e.client);
  std::vector<ServerAppPtr> encerradas;
  // Takes the place of the local ending and records each client, which lets the test see how often
  // it was called.
  slaves_.encerrar_local = [&](const ServerAppPtr& app) { encerradas.push_back(app); };

  EXPECT_TRUE(slaves_.DerrubarClientEscravo(e.client));
  EXPECT_THAT(encerradas, ElementsAre(e.client));
  EXPECT_TRUE(slaves_.Escravos(tipo).empty());
  EXPECT_EQ(escravo->GetQtdWorkersAtivos(), 0);
  // Ended once: a second drop finds nothing.
  EXPECT_FALSE(slaves_.DerrubarClientEscravo(e.client));
  EXPECT_EQ(encerradas.size(), 1u);
}

// The cases run in order against one registry and their counters add up, so each row holds the
// totals after it. For example, the third row expects SemWorkerAtivo 2 because the second row
// already counted 1.
TEST(PirelSlavesReinjectionTest, RebuildsAClientOnceFromItsMetadata) {
  FakeClock clock;
  broker::core::TPirelWorkerRegistry registro(clock);
  ServerAppDeps deps;
  deps.registro = &registro;
  PoolContext ctx(clock, deps, {}, [](int) { return false; });
  ctx.reciclagem_automatica = false;
  TPirelSlaves slaves(ctx);
  // The slave's alias is looked up ignoring case; the registry's is exact.
  slaves.IncluirEscravo(TnTipoApp::taWorkerApi, "10.0.0.7", 9000, 0, 9100, 9101, "", "", "n1");
  registro.AtualizarHeartbeat("N1", nullptr);
  // N2 has a heartbeat but no slave, which separates "node alive" from "node known to this pool".
  registro.AtualizarHeartbeat("N2", nullptr);

  broker::core::TnClientMetadata meta;
  meta.FName = "VemoExe_Cxdemoana_i0_t3_18_07_00_00_000_1";
  meta.FKeyStr = "VemoExe_Cxdemoana";
  meta.FNameBase = "VemoExe_Cxdemoana_i0_t3";
  meta.FTipoOrd = static_cast<int>(TnTipoApp::taWorkerApi);
  meta.ApelidoWorker = "N1";
  // The second port of the range on purpose: a rebuilt client must keep the port its clone listens
  // on, not draw the first free one.
  meta.Porta = 9101;
  meta.PID = 4321;
  struct Caso {
    const char* nome;
    std::function<void(broker::core::TnClientMetadata&)> mudar;
    broker::core::TnReinjecaoStats contagem;  // after the case
    bool resultado;
  };
  const std::vector<Caso> casos = {
      {"no key", [](auto& m) { m.FKeyStr.clear(); }, {0, 1, 0, 0}, false},
      {"node without heartbeat", [](auto& m) { m.ApelidoWorker = "N3"; }, {0, 1, 1, 0}, false},
      {"live node, no slave of its alias", [](auto& m) { m.ApelidoWorker = "N2"; }, {0, 1, 2, 0}, false},
      {"slave of another type", [](auto& m) { m.FTipoOrd = 0; }, {0, 1, 3, 0}, false},
      {"rebuilt", [](auto&) {}, {1, 1, 3, 0}, true},
      {"present already (name in other case)", [](auto& m) { m.FName = platform::ascii::ToUpper(m.FName); },
       {1, 1, 3, 1}, false},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    // A fresh copy for each case, so a change made by one does not reach the next.
    broker::core::TnClientMetadata m = meta;
    c.mudar(m);
    EXPECT_EQ(slaves.ReinjetarClient(m), c.resultado);
    const auto stats = registro.ReinjecaoStats();
    EXPECT_EQ(stats.Ok, c.contagem.Ok);
    EXPECT_EQ(stats.SemMetadata, c.contagem.SemMetadata);
    EXPECT_EQ(stats.SemWorkerAtivo, c.contagem.SemWorkerAtivo);
    // Reaches 1 in the last case, where the upper-cased name still finds the client that the case
    // before rebuilt.
    EXPECT_EQ(stats.JaPresente, c.contagem.JaPresente);
  }
  auto escravo = slaves.Escravos(TnTipoApp::taWorkerApi)[0];
  ServerAppPtr app = escravo->Procurar(meta.FName);
  ASSERT_TRUE(app);
  // Rebuilt as idle, since no request is using it.
  EXPECT_FALSE(app->FRun());
  EXPECT_EQ(app->UltimaRequest(), "Reinjetado via heartbeat");
  EXPECT_EQ(app->PID.load(), 4321);
  EXPECT_EQ(app->WorkerName(), "n1");
  // The address comes from the slave and the port from the metadata.
  EXPECT_EQ(app->Rest().options().host, "10.0.0.7");  // no launch
  EXPECT_EQ(app->Rest().options().port, 9101);
  EXPECT_TRUE(slaves.ContemClient(platform::ascii::ToLower(meta.FName)));
}

// A node's control service that records what it is asked.
class NoFalso final : public contracts::InCloneControl {
 public:
  void CloneStart(const std::string&, const json::Value&, json::Value&, const json::Value&) override {}
  void CloneFinalize(const std::string& nome) override {
    // The calls arrive on the server's threads while the test reads the list from its own, hence
    // the lock here and in Finalizados.
    platform::MutexLock lock(mu);
    finalizados.push_back(nome);
  }
  void Reiniciar() override { ++reinicios; }
  void Finalizar() override { ++finalizacoes; }
  json::Value Alive() override { return "{\"Alive\":true}"; }
  json::Value CPUPercent() override { return 37; }
  void GetInfo(json::Value& data) override {
    // The port is a text and the version differs from the registered one, so the statistics test
    // can tell the node's values from those the slave writes over them.
    data = json::Object{{"Porta", "9000"}, {"Processos", json::Array{}}, {"versao", "velha"}};
  }
  void AtualizarTrace(bool, const std::string&) override {}
  size_t Finalizados() {
    platform::MutexLock lock(mu);
    return finalizados.size();
  }

  platform::Mutex mu;
  std::vector<std::string> finalizados GUARDED_BY(mu);
  std::atomic<int> reinicios{0};
  std::atomic<int> finalizacoes{0};
};

// The steps share one registry, and their order matters: each call to the dead node removes N2,
// and the counters of the fake node keep growing from step to step.
TEST_F(PirelSlavesTest, RestartAndEndReachTheNodeAndEmptyTheSlave) {
  auto no = std::make_shared<NoFalso>();
  auto root = std::make_shared<platform::rest::RestServer>("root", clock_);
  root->AddInterface(contracts::CloneControlService(no, platform::rest::ExecutionMode::kHttpThread));
  platform::rest::testing::LoopbackServer servidor({root});
  slaves_.IncluirEscravo(TnTipoApp::taWorkerApi, "127.0.0.1", servidor.port(), 0, 9100, 9101, "", "1.0", "N1");
  // N2's node is a port with no listener, so whatever is asked of it fails.
  const int morta = platform::os::testing::FreeLoopbackPort();
  slaves_.IncluirEscravo(TnTipoApp::taWorkerCloud, "127.0.0.1", morta, 0, 9100, 9101, "", "", "N2");
  auto n1 = slaves_.Escravos(TnTipoApp::taWorkerApi)[0];
  n1->ListaDe("k");
  for (int i = 0; i < 2; ++i) {
    // Two clients fill N1 so that the restart below has clones to end. The node's CloneFinalize
    // calls are counted against them.
    ASSERT_TRUE(TPirelBalancer::GetWorker({n1}, "", "k", TnTipoApp::taWorkerApi, json::Object{}).client);
  }
  EXPECT_EQ(n1->CPUPercent(), 37);

  // Statistics keep the node's members in order, set the slave's; a node that
  // fails leaves the registry.
  const json::Object estat = slaves_.GetSlaveStatistics({TnTipoApp::taWorkerApi, TnTipoApp::taWorkerCloud});
  // Comparing the serialized text checks the order too. "Porta" and "versao" are replaced where
  // they stand, the port becoming a number and "velha" becoming "1.0", while the type, alias and
  // IP follow at the end.
  EXPECT_EQ(json::Serialize(estat),
            json::Serialize(json::Object{{"Escravos", json::Array{json::Object{{"Porta", servidor.port()},
                                                                                {"Processos", json::Array{}},
                                                                                {"versao", "1.0"},
                                                                                {"TipoEscravo", "Worker Vemo(API)"},
                                                                                {"NomeEscravo", "N1"},
                                                                                {"IP", "127.0.0.1"}}}}}));
  EXPECT_THAT(stats_.ErrosDeRequisicao().back().Erro, HasSubstr("Falha ao buscar estatísticas: "));
  EXPECT_TRUE(slaves_.Escravos(TnTipoApp::taWorkerCloud).empty());
  // Registered again because the statistics just removed it; ReiniciarEscravos needs a failing
  // node as well.
  slaves_.IncluirEscravo(TnTipoApp::taWorkerCloud, "127.0.0.1", morta, 0, 9100, 9101, "", "", "N2");

  // The clones are ended through the node and leave the slave; then the restart.
  slaves_.ReiniciarWorker("n1");
  // One CloneFinalize for each of the two clients, then a single restart.
  EXPECT_EQ(no->Finalizados(), 2u);
  EXPECT_EQ(no->reinicios.load(), 1);
  EXPECT_EQ(n1->GetQtdWorkersAtivos(), 0);

  // Restarting all: the node that does not answer leaves the registry.
  slaves_.ReiniciarEscravos();
  // One from ReiniciarWorker and one from this call.
  EXPECT_EQ(no->reinicios.load(), 2);
  EXPECT_TRUE(slaves_.Escravos(TnTipoApp::taWorkerCloud).empty());
  EXPECT_EQ(slaves_.Escravos(TnTipoApp::taWorkerApi).size(), 1u);

  slaves_.DerrubarClientEscravoPeloPID("127.0.0.1", 4321);
  {
    platform::MutexLock lock(no->mu);
    // The process id travels as text in the argument that otherwise carries the clone's name.
    EXPECT_EQ(no->finalizados.back(), "4321");
  }
  slaves_.FinalizarWorker("N1");
  EXPECT_EQ(no->finalizacoes.load(), 1);
  EXPECT_TRUE(slaves_.Escravos(TnTipoApp::taWorkerApi).empty());
}

// ---- End to end: a real VemoExe node as a slave --------------------------------------

using testing::RespondeTimestamp;

// Follows one client through its whole life: launch, reuse, refusal of a second one, and drop. A
// single reserved port makes the refusal certain while the first client is in use.
TEST(PirelPoolNodeTest, PoolGivesAClientARealCloneAndEndsIt) {
  FakeClock clock;
  testing::TestBroker broker(clock);
  // One port for clones.
  testing::RealNode no(VEMOEXE_PATH, {.apelido = "N1", .clones = 1, .broker_url = broker.Url()});
  ASSERT_TRUE(no.Pronto()) << no.Output();
  const int porta = no.Porta();
  const int reserva = no.PrimeiraPorta();

  testing::FakeWorkerSettings settings;
  settings.connection_ini = no.ArquivoConexoes();
  broker::core::Statistics stats(clock, [](std::string_view) {});
  ServerAppDeps deps;
  deps.settings = &settings;
  // The pool reads the same registry that the node and the clone report to; with another one it
  // would not see their heartbeats.
  deps.registro = &broker.Registro();
  deps.estatisticas = &stats;
  PoolContext ctx(clock, deps, {});
  ctx.reciclagem_automatica = false;
  TPirelSlaves slaves(ctx);
  ctx.slaves = &slaves;
  // The host pool creates nothing locally; its ports are the node's reservation.
  auto pool = TPirelServer::CreateNew(ctx, "broker", 0, -1, reserva, reserva);
  slaves.IncluirEscravo(TnTipoApp::taWorkerApi, "127.0.0.1", porta, 0, reserva, reserva, "", "1.0", "N1");

  // A clone wait (500 ms) stands for the clone's start: it returns once the
  // clone's heartbeat reached the broker and the clone answers on the node's
  // one reserved port. The search's pauses pass at once.
  clock.SetInstantWaits([&](int) {
    const auto esperas = clock.TakeWaits();
    // Other waits return at once. Only the 500 ms wait blocks for real, until the clone is up.
    if (esperas.empty() || esperas.back() != milliseconds(500)) return;
    WaitForCondition([&] { return broker.Chamadas("HeartbeatClient") > 0 && RespondeTimestamp(reserva); }, 400,
                     milliseconds(50));
  });

  const json::Value sessao = no.SessaoDemo();
  ServerAppPtr app;
  try {
    app = pool->GetClient(TnTipoApp::taWorkerApi, "", sessao, "", false);
  } catch (const std::exception& e) {
    // The node's own output goes into the failure, as a launch that fails in the other process
    // shows its cause there.
    ADD_FAILURE() << e.what() << "\n" << no.Output();
  }
  ASSERT_TRUE(app);
  // Copied now because it is needed after the drop, to check that the process has gone.
  const pid_t pid = app->PID;
  EXPECT_GT(pid, 0);
  EXPECT_EQ(app->Porta.load(), reserva);
  EXPECT_TRUE(app->FRun());
  EXPECT_EQ(app->WorkerName(), "N1");
  EXPECT_TRUE(app->Rest().ServerTimeStampSynchronize());
  EXPECT_TRUE(slaves.ContemClient(app->FName()));
  EXPECT_TRUE(broker.Registro().PossuiClienteMetadata(app->FName()));

  // Given back, it is reused by the next request of the key.
  app->SetFRun(false);
  // The same pointer comes back and is in use again, so the next request finds no idle client and
  // has to try a new one.
  EXPECT_EQ(pool->GetClient(TnTipoApp::taWorkerApi, "", sessao, "", false), app);

  // The node has no other port: the second client fails with the client limit.
  EXPECT_THAT(
      [&] {
        try {
          pool->GetClient(TnTipoApp::taWorkerApi, "", sessao, "", false);
        } catch (const std::exception& e) {
          return std::string(e.what());
        }
        return std::string("handed out");
      }(),
      HasSubstr("Limite de clients atingido"));
  // The refused start left no place taken on the slave.
  EXPECT_EQ(slaves.Escravos(TnTipoApp::taWorkerApi)[0]->GetQtdWorkersAtivos(), 1);

  // Dropped: the node ends the clone, the slave forgets it.
  pool->DerrubarClient(app, true, false);
  EXPECT_FALSE(slaves.ContemClient(app->FName()));
  EXPECT_FALSE(broker.Registro().PossuiClienteMetadata(app->FName()));
  EXPECT_TRUE(WaitForCondition([&] { return !platform::os::ProcessAlive(pid); }, 400, milliseconds(50)));
  // Clears up after a failed expectation, so that no clone outlives the test.
  if (platform::os::ProcessAlive(pid)) platform::os::KillProcess(pid);
}

// A new control connection waits for its node's heartbeat: a node known by
// another alias never sends one under that alias.
TEST(PirelPoolNodeTest, ControlConnectionWaitsForTheNodeHeartbeat) {
  FakeClock clock;
  testing::TestBroker broker(clock);
  testing::RealNode no(VEMOEXE_PATH, {.apelido = "N1", .clones = 0, .broker_url = broker.Url()});
  ASSERT_TRUE(no.Pronto()) << no.Output();
  const int porta = no.Porta();
  // The first wait blocks until N1's heartbeat has arrived. Once it is active, further waits
  // return immediately, which keeps the N9 part quick.
  clock.SetInstantWaits([&](int) {
    WaitForCondition([&] { return broker.Registro().EstaAtivo("N1"); }, 400, milliseconds(50));
  });

  broker::core::Statistics stats(clock, [](std::string_view) {});
  ServerAppDeps deps;
  deps.registro = &broker.Registro();
  deps.estatisticas = &stats;
  PoolContext ctx(clock, deps, {});
  ctx.reciclagem_automatica = false;
  TPirelSlaves slaves(ctx);
  // The range 0 to -1 is empty: this slave serves control connections and has no ports for clones.
  slaves.IncluirEscravo(TnTipoApp::taWorkerApi, "127.0.0.1", porta, 0, 0, -1, "", "", "N1");
  // The same node address under an alias that it does not report, so the connection can be made
  // but the heartbeat check cannot pass.
  slaves.IncluirEscravo(TnTipoApp::taWorkerCloud, "127.0.0.1", porta, 0, 0, -1, "", "", "N9");

  // A host that no slave has gives null and not an exception.
  EXPECT_EQ(slaves.GetFirstServerClient(TnTipoApp::taWorkerApi, platform::cipher::Base64Encode("10.9.9.9")), nullptr);
  auto controle = slaves.GetFirstServerClient(TnTipoApp::taWorkerApi, platform::cipher::Base64Encode("127.0.0.1"));
  ASSERT_TRUE(controle);
  EXPECT_NO_THROW(controle->ProxyVivo()->Alive());
  EXPECT_EQ(slaves.Escravos(TnTipoApp::taWorkerApi)[0]->ClientCount(), 1);  // the control connection

  // Not Base64: the text is the host name itself.
  clock.TakeWaits();
  try {
    slaves.GetFirstServerClient(TnTipoApp::taWorkerCloud, "127.0.0.1");
    ADD_FAILURE() << "no wait";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "GetFirstServerClient: Worker nao enviou heartbeat em 30s.");
  }
  // Waits of 500 ms add up to exactly 30 s after 60 of them, so the 61st is the one that passes
  // the limit.
  EXPECT_EQ(clock.TakeWaits(), std::vector<milliseconds>(61, milliseconds(500)));
  EXPECT_EQ(stats.ErrosDeRequisicao().back().Erro, "Worker nao enviou heartbeat em 30s: N9");
  // Made already: no second wait.
  EXPECT_TRUE(slaves.GetFirstServerClient(TnTipoApp::taWorkerCloud, "127.0.0.1"));
}

}  // namespace
}  // namespace broker::pools
