#include "jobs/server/zolt_servers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broker/core/statistics.h"
#include "broker/pools/customisation_list.h"
#include "jobs/server/testing/fake_executor.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/temp_dir.h"

namespace jobs::server {
namespace {

namespace json = platform::json;
using ::testing::ElementsAre;
using platform::os::testing::FakeClock;
using testing::FakeExecutorLauncher;

json::Value Sessao(std::string_view conexao, std::string_view usuario) {
  json::Object o;
  o["Conexao"] = std::string(conexao);
  o["Usuario"] = std::string(usuario);
  return o;
}

// A pool context over the fake launcher whose ports all read as free; the
// recycle thread is off (tests run the expiry themselves).
class ZoltServerTest : public ::testing::Test {
 protected:
  ZoltServerTest()
      : fake_(clock_), stats_(clock_, [](std::string_view) {}), ctx_(clock_, Lancador(), {}, [](int) { return false; }) {
    clock_.SetInstantWaits();
    ctx_.reciclagem_automatica = false;
  }
  LancadorExecutor Lancador() {
    LancadorExecutor l = fake_.Lancador();
    l.estatisticas = &stats_;
    return l;
  }
  // A client of `chave` as the pool makes it, never started.
  ServerAppPtr Client(const ZoltServerPtr& server, const std::string& chave) {
    auto app = std::make_shared<TnServerApp>(ctx_.lancador, clock_);
    app->FKeyStr = chave;
    server->AdicionarForTest(chave, app);
    return app;
  }

  FakeClock clock_;
  FakeExecutorLauncher fake_;
  broker::core::Statistics stats_;
  ZoltPoolContext ctx_;
};

TEST_F(ZoltServerTest, PortsComeFromTheFirstServersRangeUntilTheListRunsDry) {
  std::vector<int> em_uso = {9203};
  ZoltPoolContext ctx(clock_, Lancador(), {}, [&](int p) { return std::find(em_uso.begin(), em_uso.end(), p) != em_uso.end(); });
  ctx.reciclagem_automatica = false;
  ZoltServerPtr primeiro = TZoltServer::CreateNew(ctx, "a", 0, 0, 9100, 9101);
  ZoltServerPtr segundo = TZoltServer::CreateNew(ctx, "b", 0, 0, 9200, 9203);
  // The second server shares the list the first one filled.
  EXPECT_EQ(segundo->GetPortaDisponivel(), 9100);
  EXPECT_EQ(primeiro->GetPortaDisponivel(), 9101);
  // Dry: refilled from the asking server's range, without the ports in use.
  EXPECT_EQ(segundo->GetPortaDisponivel(), 9200);
  EXPECT_THAT(ctx.portas.Listadas(), ElementsAre(9201, 9202));
  // Given back only within the giver's range, once.
  segundo->DesalocarPorta(9100);
  segundo->DesalocarPorta(9200);
  segundo->DesalocarPorta(9200);
  EXPECT_THAT(ctx.portas.Listadas(), ElementsAre(9201, 9202, 9200));
  // Nothing free in the range: 0.
  ZoltPoolContext vazio(clock_, Lancador(), {}, [](int) { return true; });
  vazio.reciclagem_automatica = false;
  ZoltServerPtr cheio = TZoltServer::CreateNew(vazio, "c", 0, 0, 9300, 9299);
  EXPECT_EQ(cheio->GetPortaDisponivel(), 0);
}

TEST_F(ZoltServerTest, KeywordTable) {
  ZoltServerPtr server = TZoltServer::CreateNew(ctx_, "escravo", 9000, 0, 9100, 9101);
  struct Caso {
    std::string keywords, request;
    bool aceita;
  };
  const std::vector<Caso> casos = {
      {"Executar;Processo", "executar", true},
      {"Executar;Processo", "PROCESSO", true},
      {"Executar;Processo", "Consulta", false},
      // Parts are not trimmed: a blank after ";" belongs to the second word.
      {"Executar; Processo", "Processo", false},
      {"Executar; Processo", " processo", true},
      {"", "", true},
      {"", "Executar", false},
  };
  for (const Caso& c : casos) {
    server->SetKeyWords(c.keywords);
    EXPECT_EQ(server->ContainKeyWord(c.request), c.aceita) << "'" << c.keywords << "' / '" << c.request << "'";
  }
}

TEST_F(ZoltServerTest, ClientKeyIsTheProgramConnectionAndUserLowerCased) {
  EXPECT_EQ(GerarChaveClient(Sessao("Base", "Ana")), "ZoltExe_Cxbaseana");
  EXPECT_EQ(GerarChaveClient(json::Object()), "ZoltExe_Cx");
}

TEST_F(ZoltServerTest, CountsListsAndRelease) {
  ZoltServerPtr server = TZoltServer::CreateNew(ctx_, "local", 0, 5, 9100, 9109);
  EXPECT_EQ(server->Name(), "local");
  EXPECT_EQ(server->LimiteClients(), 5);
  EXPECT_EQ(server->ClientCount(), 0);
  EXPECT_EQ(server->Disponiveis(), 5);

  ServerAppPtr a = Client(server, "k1");
  ServerAppPtr b = Client(server, "k1");
  Client(server, "k2");
  EXPECT_EQ(server->ClientCount(), 3);
  // Keys, not clients.
  EXPECT_EQ(server->Disponiveis(), 3);
  EXPECT_THAT(server->Chaves(), ElementsAre("k1", "k2"));
  EXPECT_EQ(server->PegarListaKey("k1")->size(), 2u);
  EXPECT_EQ(server->ListaExistente("k3"), nullptr);
  EXPECT_EQ(server->PegarListaKey("k3")->size(), 0u);
  EXPECT_EQ(server->Disponiveis(), 2);

  // The list that holds a client is its owner.
  EXPECT_EQ(a->ListClientsOwner.lock(), server->ListaExistente("k1"));
  EXPECT_TRUE(server->Retirar(b));
  EXPECT_FALSE(server->Retirar(b));
  EXPECT_EQ(server->ClientCount(), 2);

  // Handed out it is in use; PararClient makes it idle again.
  bool teve = false;
  int total = 0;
  EXPECT_EQ(server->LocalizarClientLivre("k1", "Executar", teve, total), a);
  EXPECT_TRUE(server->MarcasForTest(a).FRun);
  EXPECT_EQ(server->MarcasForTest(a).FUltimaRequest, "Executar");
  EXPECT_EQ(server->LocalizarClientLivre("k1", "Executar", teve, total), nullptr);
  EXPECT_TRUE(teve);
  EXPECT_EQ(total, 2);
  server->PararClient(a);
  EXPECT_FALSE(server->MarcasForTest(a).FRun);
}

TEST(RegistrarPerso, KeepsTheFirstRecordOfATextInAnyCase) {
  platform::os::testing::TempDir dir("perso");
  product::CentralNotificacaoPtr central = product::NovaCentralNotificacaoArquivos(dir.path().string());
  broker::pools::CustomisationList lista(*central);
  FakeClock clock;
  ZoltPoolContext ctx(clock, LancadorExecutor{}, {});
  RegistrarPerso(ctx, 1, 1, "sem registro");  // no registry: dropped
  ctx.personalizacoes = &lista;
  RegistrarPerso(ctx, 12, 3, "Perso");
  RegistrarPerso(ctx, 99, 1, "PERSO");
  EXPECT_THAT(lista.Registros(), ElementsAre(broker::pools::TRecPerso{"Perso", 12, 3}));
}

}  // namespace
}  // namespace jobs::server
