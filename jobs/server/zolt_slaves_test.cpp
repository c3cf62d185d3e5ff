#include "jobs/server/zolt_slaves.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "broker/core/statistics.h"
#include "contracts/clone_control.h"
#include "jobs/server/testing/fake_executor.h"
#include "jobs/server/testing/fake_node_control.h"
#include "jobs/server/testing/zolt_pool_fixture.h"
#include "platform/cipher/cipher.h"
#include "platform/os/ascii.h"
#include "platform/os/mutex.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/free_port.h"
#include "platform/rest/rest_server.h"
#include "platform/rest/testing/loopback.h"

namespace jobs::server {
namespace {

namespace json = platform::json;
namespace rest = platform::rest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using platform::os::testing::FakeClock;
using std::chrono::milliseconds;
using testing::FakeExecutorLauncher;
using testing::FakeNodeControl;

std::vector<std::string> Apelidos(const std::vector<ZoltServerPtr>& escravos) {
  std::vector<std::string> a;
  for (const ZoltServerPtr& e : escravos) a.push_back(e->GetApelido());
  return a;
}

// The real registry over the pool fixture.
class TZoltSlavesTest : public testing::ZoltPoolFixture {
 protected:
  TZoltSlavesTest() : slaves_(ctx_, {.tempo_limite = milliseconds(5000)}) { ctx_.slaves = &slaves_; }
  ZoltServerPtr Escravo(std::string_view apelido) {
    for (const ZoltServerPtr& e : slaves_.Escravos()) {
      if (e->GetApelido() == apelido) return e;
    }
    return nullptr;
  }
  // A started client of `chave` on `escravo`, named `base` and the start time.
  ServerAppPtr Client(const ZoltServerPtr& escravo, const std::string& chave, const std::string& base) {
    auto app = std::make_shared<TnServerApp>(ctx_.lancador, clock_);
    app->FKeyStr = chave;
    app->FNameBase = base;
    app->Porta = 12010;
    app->Rest();
    escravo->AdicionarForTest(chave, app);
    return app;
  }

  TZoltSlaves slaves_;
};

TEST_F(TZoltSlavesTest, KeepsOneSlavePerAliasInOrdinalAliasOrderAndRemovesByAlias) {
  slaves_.IncluirEscravo("10.0.0.2", 9000, 5, 12100, 12109, "", "1.0", "b");
  slaves_.IncluirEscravo("10.0.0.3", 9000, 5, 12200, 12209, "", "1.0", "C");
  slaves_.IncluirEscravo("10.0.0.5", 9001, 5, 12300, 12309, "X;Y", "2.0", "a");
  EXPECT_TRUE(slaves_.TemEscravos());
  EXPECT_THAT(Apelidos(slaves_.Escravos()), ElementsAre("C", "a", "b"));
  // The alias exists in another case: the first registration stays as it was.
  slaves_.IncluirEscravo("10.0.0.9", 9900, 9, 12400, 12409, "", "3.0", "A");
  ASSERT_EQ(slaves_.Escravos().size(), 3u);
  const ZoltServerPtr a = Escravo("a");
  EXPECT_EQ(a->Name(), "10.0.0.5");
  EXPECT_EQ(a->Porta(), 9001);
  EXPECT_EQ(a->KeyWords(), "X;Y");
  EXPECT_EQ(a->Version(), "2.0");
  EXPECT_EQ(a->LimiteClients(), 5);
  // The first server's range filled the shared port list.
  EXPECT_EQ(ctx_.portas.Listadas().front(), 12100);

  // By alias (any case) and node port, never by host name.
  slaves_.RemoverEscravo("10.0.0.5", 9001);
  slaves_.RemoverEscravo("A", 9000);
  EXPECT_THAT(Apelidos(slaves_.Escravos()), ElementsAre("C", "a", "b"));
  slaves_.RemoverEscravo("A", 9001);
  EXPECT_THAT(Apelidos(slaves_.Escravos()), ElementsAre("C", "b"));
  slaves_.RemoverEscravos(slaves_.Escravos());
  EXPECT_FALSE(slaves_.TemEscravos());
}

TEST_F(TZoltSlavesTest, StatisticsAddTheSlavesMembersAndDropEverySlaveThatFails) {
  FakeNodeControl n1(clock_), n2(clock_), quebrado(clock_);
  quebrado.falhar_info = true;
  const int morta = platform::os::testing::FreeLoopbackPort();
  slaves_.IncluirEscravo("127.0.0.1", n1.Porta(), 0, 12100, 12109, "", "1.0", "N1");
  slaves_.IncluirEscravo("127.0.0.1", morta, 0, 12100, 12109, "", "1.0", "N2");
  slaves_.IncluirEscravo("127.0.0.1", quebrado.Porta(), 0, 12100, 12109, "", "1.0", "N3");
  slaves_.IncluirEscravo("127.0.0.1", n2.Porta(), 0, 12100, 12109, "", "1.1", "N4");
  Client(Escravo("N1"), "ZoltExe_Cxdemoana", "ZoltExe_Cxdemoana_i0_t1");
  EXPECT_TRUE(slaves_.UltimasEstatisticas().is_null());

  const json::Object estat = slaves_.GetSlaveStatistics();

  // The node's own members first (its Porta replaced in place), then the slave's.
  const json::Object n1_esperado{{"Porta", n1.Porta()},     {"Bases", json::Array{"demo"}},
                                 {"Processos", json::Object{}}, {"TipoEscravo", "Worker Jobs"},
                                 {"NomeEscravo", "N1"},     {"IP", "127.0.0.1"},
                                 {"Versao", "1.0"},         {"TotalClient", 1}};
  const json::Array& escravos = json::Get(estat, "Escravos").as_array();
  ASSERT_EQ(escravos.size(), 2u) << json::Serialize(estat);
  EXPECT_EQ(json::Serialize(escravos[0]), json::Serialize(n1_esperado));
  EXPECT_EQ(json::GetString(escravos[1], "NomeEscravo"), "N4");
  EXPECT_EQ(json::GetString(escravos[1], "Versao"), "1.1");
  EXPECT_EQ(json::GetInt(escravos[1], "TotalClient"), 0);
  // Both failing slaves left the registry; the balancer reads the same answer.
  EXPECT_THAT(Apelidos(slaves_.Escravos()), ElementsAre("N1", "N4"));
  EXPECT_EQ(json::Serialize(slaves_.UltimasEstatisticas()), json::Serialize(estat));
  // Journaled as other errors: the job server's statistics only log those.
  const std::vector<broker::core::TnErrorInfo> erros = stats_.OutrosErros();
  ASSERT_EQ(erros.size(), 2u);
  EXPECT_THAT(erros[0].Methodo, HasSubstr("GetSlaveStatistics:N2"));
  EXPECT_EQ(erros[0].Params, "127.0.0.1");
  EXPECT_THAT(erros[0].Erro,
              HasSubstr("Worker será descartado até nova reconexão. Falha ao buscar estatísticas: "));
  EXPECT_THAT(erros[1].Methodo, HasSubstr("GetSlaveStatistics:N3"));
  EXPECT_THAT(erros[1].Erro, HasSubstr("Falha ao buscar estatísticas: Request error: 500"));
}

TEST_F(TZoltSlavesTest, FirstServerClientByBase64OrPlainHostName) {
  FakeNodeControl no(clock_), so_pirel(clock_, FakeNodeControl::Servico::kSoPirelExe);
  slaves_.IncluirEscravo("127.0.0.1", no.Porta(), 0, 12100, 12109, "", "", "N1");
  // A broker worker: it answers its own Alive and offers no node control.
  slaves_.IncluirEscravo("127.0.0.1", so_pirel.Porta(), 0, 12100, 12109, "", "", "N2");
  slaves_.IncluirEscravo("srv1", 9000, 0, 12100, 12109, "", "", "N3");

  struct Caso {
    std::string argumento;
    int porta;  // of the connection answered; 0: none
  };
  const std::vector<Caso> casos = {
      {platform::cipher::Base64Encode("127.0.0.1"), so_pirel.Porta()},  // the last slave of the name decides
      {"127.0.0.1", so_pirel.Porta()},                                   // not Base64: the text itself
      {"srv1", 0},                                                       // Base64 of other bytes
      {"127.0.0.2", 0},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.argumento);
    broker::pools::NodeControlConnectionPtr conexao = slaves_.GetFirstServerClient(c.argumento);
    EXPECT_EQ(conexao ? conexao->Opcoes().porta : 0, c.porta);
  }
  // Every slave of the name got its connection; it is the server's from now on.
  EXPECT_TRUE(Escravo("N1")->TemControle());
  EXPECT_EQ(Escravo("N1")->ConectarServicoEscravo()->Opcoes().porta, no.Porta());
  EXPECT_EQ(Escravo("N2")->ConectarServicoEscravo(), slaves_.GetFirstServerClient("127.0.0.1"));
  EXPECT_FALSE(Escravo("N3")->TemControle());
  // No probe and no wait for nodes that answer at once.
  EXPECT_TRUE(clock_.TakeWaits().empty());
  EXPECT_TRUE(stats_.ErrosDeRequisicao().empty());
}

TEST_F(TZoltSlavesTest, FirstServerClientOfANodeThatNeverAnswersIsJournaledAndRaised) {
  const int morta = platform::os::testing::FreeLoopbackPort();
  slaves_.IncluirEscravo("127.0.0.1", morta, 0, 12100, 12109, "", "", "N1");
  try {
    slaves_.GetFirstServerClient("127.0.0.1");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "GetFirstServerClient: Falha ao conectar no serviço do cliente.");
  }
  // Four attempts, 200 ms apart.
  EXPECT_THAT(clock_.TakeWaits(), ElementsAre(milliseconds(200), milliseconds(200), milliseconds(200)));
  const auto erros = stats_.ErrosDeRequisicao();
  ASSERT_EQ(erros.size(), 1u);
  EXPECT_THAT(erros[0].Methodo, HasSubstr("GetFirstServerClient"));
  EXPECT_EQ(erros[0].Erro, "Falha ao conectar no serviço do cliente.");
  EXPECT_FALSE(Escravo("N1")->TemControle());
  EXPECT_EQ(slaves_.Escravos().size(), 1u);
}

TEST_F(TZoltSlavesTest, DropsEndClientsOnTheirNodesAndDropEverySlaveWhoseNodeFails) {
  FakeNodeControl n1(clock_), n2(clock_), n3(clock_);
  n2.falhar_finalize = true;
  n3.falhar_finalize = true;
  slaves_.IncluirEscravo("127.0.0.1", n1.Porta(), 0, 12100, 12109, "", "", "N1");
  slaves_.IncluirEscravo("127.0.0.1", n2.Porta(), 0, 12100, 12109, "", "", "N2");
  slaves_.IncluirEscravo("127.0.0.1", n3.Porta(), 0, 12100, 12109, "", "", "N3");
  const auto hora = clock_.SystemNow();
  const ServerAppPtr alvo = Client(Escravo("N1"), "ZoltExe_Cxdemoana", "ZoltExe_Cxdemoana_i0_t1");
  const ServerAppPtr fica = Client(Escravo("N1"), "ZoltExe_Cxdemoana", "ZoltExe_Cxdemoana_i1_t2");
  // The same client name, in another case, on the two failing nodes.
  for (std::string_view apelido : {"N2", "N3"}) {
    auto app = std::make_shared<TnServerApp>(ctx_.lancador, clock_);
    app->FKeyStr = "ZoltExe_Cxdemoana";
    app->FNameBase = "ZOLTEXE_CXDEMOANA_I0_T1";
    app->Porta = 12010;
    clock_.SetSystemNow(hora);  // the name ends with the start time
    app->Rest();
    ASSERT_EQ(platform::ascii::ToLower(app->FName()), platform::ascii::ToLower(alvo->FName()));
    Escravo(apelido)->AdicionarForTest("ZoltExe_Cxdemoana", app);
  }

  slaves_.DerrubarClientEscravo(alvo, true, true);

  EXPECT_THAT(n1.Finalizados(), ElementsAre(alvo->FName()));
  EXPECT_EQ(Escravo("N1")->Procurar(alvo->FName()), nullptr);
  EXPECT_EQ(Escravo("N1")->Procurar(fica->FName()), fica);
  // Every slave whose node failed the call left, not only the last one.
  EXPECT_THAT(Apelidos(slaves_.Escravos()), ElementsAre("N1"));
  // Nothing left to end: no second call.
  slaves_.DerrubarClientEscravo(alvo, false, false);
  EXPECT_EQ(n1.Finalizados().size(), 1u);
}

TEST_F(TZoltSlavesTest, DropByProcessIdReachesTheFirstSlaveOfTheHostOnly) {
  FakeNodeControl no(clock_), falho(clock_);
  falho.falhar_finalize = true;
  slaves_.IncluirEscravo("127.0.0.1", no.Porta(), 0, 12100, 12109, "", "", "N1");
  slaves_.IncluirEscravo("10.255.0.1", 9000, 0, 12100, 12109, "", "", "N2");  // never called

  // A node that answers leaves the registry as it was.
  slaves_.DerrubarClientEscravoPeloPID("127.0.0.1", "4321");
  EXPECT_THAT(no.Finalizados(), ElementsAre("4321"));
  EXPECT_THAT(Apelidos(slaves_.Escravos()), ElementsAre("N1", "N2"));

  // Host names compare ignoring case; the node that fails takes only its slave out.
  slaves_.IncluirEscravo("LOCALHOST", falho.Porta(), 0, 12100, 12109, "", "", "N0");
  ASSERT_THAT(Apelidos(slaves_.Escravos()), ElementsAre("N0", "N1", "N2"));
  Escravo("N0")->AdotarControle(std::make_shared<broker::pools::NodeControlConnection>(
      broker::pools::NodeControlConnection::Options{.host = "127.0.0.1", .porta = falho.Porta(), .sondar = false},
      clock_));
  slaves_.DerrubarClientEscravoPeloPID("localhost", "77");
  EXPECT_THAT(Apelidos(slaves_.Escravos()), ElementsAre("N1", "N2"));
  EXPECT_THAT(no.Finalizados(), ElementsAre("4321"));
}

TEST_F(TZoltSlavesTest, ExpiryEndsOnlyTheExpiredClientsOnTheirNodes) {
  FakeNodeControl no(clock_);
  slaves_.IncluirEscravo("127.0.0.1", no.Porta(), 0, 12100, 12109, "", "", "N1");
  slaves_.IncluirEscravo("10.255.0.1", 9000, 0, 12100, 12109, "", "", "N2");  // nothing expired: never called
  const ZoltServerPtr n1 = Escravo("N1");
  // Each start waits on the clock: the last one made is the youngest.
  const ServerAppPtr servico = Client(n1, std::string(kChaveServico), "Servico_i0_t3");
  const ServerAppPtr velho = Client(n1, "ZoltExe_Cxdemoana", "ZoltExe_Cxdemoana_i0_t1");
  const ServerAppPtr recente = Client(n1, "ZoltExe_Cxdemoana", "ZoltExe_Cxdemoana_i1_t2");
  n1->EnvelhecerForTest(velho, std::chrono::minutes(10) + milliseconds(1));
  n1->EnvelhecerForTest(recente, std::chrono::minutes(10));
  n1->EnvelhecerForTest(servico, std::chrono::hours(5));

  slaves_.FinalizarExpiradosEscravo();

  EXPECT_THAT(no.Finalizados(), ElementsAre(velho->FName()));
  EXPECT_EQ(n1->Procurar(velho->FName()), nullptr);
  EXPECT_EQ(n1->Procurar(recente->FName()), recente);
  EXPECT_THAT(Apelidos(slaves_.Escravos()), ElementsAre("N1", "N2"));

  // A node that does not take the call: the client leaves its list all the same.
  no.falhar_finalize = true;
  n1->EnvelhecerForTest(recente, milliseconds(1));
  slaves_.FinalizarExpiradosEscravo();
  EXPECT_EQ(n1->Procurar(recente->FName()), nullptr);
  EXPECT_THAT(Apelidos(slaves_.Escravos()), ElementsAre("N1", "N2"));
}

TEST_F(TZoltSlavesTest, RestartReachesEveryNodeThroughNodeControl) {
  FakeNodeControl n1(clock_), n2(clock_), so_pirel(clock_, FakeNodeControl::Servico::kSoPirelExe);
  n2.falhar_reiniciar = true;
  slaves_.IncluirEscravo("127.0.0.1", n1.Porta(), 0, 12100, 12109, "", "", "N1");
  slaves_.IncluirEscravo("127.0.0.1", n2.Porta(), 0, 12100, 12109, "", "", "N2");
  // A broker worker answers Alive but offers no node control: its restart fails.
  slaves_.IncluirEscravo("127.0.0.1", so_pirel.Porta(), 0, 12100, 12109, "", "", "N3");

  slaves_.ReiniciarEscravos();

  EXPECT_EQ(n1.reinicios.load(), 1);
  EXPECT_THAT(Apelidos(slaves_.Escravos()), ElementsAre("N1"));

  // A connection that cannot be had ends the pass: nobody leaves, not even a
  // slave whose restart failed before it.
  slaves_.IncluirEscravo("127.0.0.1", n2.Porta(), 0, 12100, 12109, "", "", "N2");
  slaves_.IncluirEscravo("127.0.0.1", platform::os::testing::FreeLoopbackPort(), 0, 12100, 12109, "", "", "N9");
  EXPECT_THROW(slaves_.ReiniciarEscravos(), std::runtime_error);
  EXPECT_EQ(n1.reinicios.load(), 2);
  EXPECT_THAT(Apelidos(slaves_.Escravos()), ElementsAre("N1", "N2", "N9"));
}

// The slaves' own recycle threads run the registry's expiry while slaves come
// and go and statistics are gathered; the registry then ends under them.
TEST(TZoltSlavesConcurrencyTest, RecyclePassesRunWhileSlavesComeAndGoAndTheRegistryEnds) {
  FakeClock clock;
  FakeExecutorLauncher fake(clock);
  ZoltPoolContext ctx(clock, fake.Lancador(), {}, [](int) { return false; });
  FakeNodeControl no(clock);
  std::atomic<bool> fim{false};
  // Drives the recycle threads' one-second waits (61 make a pass).
  std::jthread relogio([&] {
    while (!fim) {
      clock.Advance(std::chrono::seconds(1));
      std::this_thread::yield();
    }
  });
  {
    TZoltSlaves slaves(ctx, {.tempo_limite = milliseconds(5000)});
    ctx.slaves = &slaves;
    for (int i = 0; i < 40; ++i) {
      const std::string apelido = "N" + std::to_string(i % 5);
      slaves.IncluirEscravo("127.0.0.1", no.Porta(), 0, 12100, 12109, "", "", apelido);
      if (i % 3 == 0) slaves.RemoverEscravo("N" + std::to_string((i + 2) % 5), no.Porta());
      const json::Object estat = slaves.GetSlaveStatistics();
      EXPECT_EQ(json::Get(estat, "Escravos").as_array().size(), slaves.Escravos().size());
      slaves.FinalizarExpiradosEscravo();
    }
    EXPECT_FALSE(slaves.Escravos().empty());
  }
  fim = true;
}

}  // namespace
}  // namespace jobs::server
