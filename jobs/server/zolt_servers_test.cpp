#include "jobs/server/zolt_servers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broker/core/statistics.h"
#include "broker/pools/customisation_list.h"
#include "jobs/server/testing/fake_executor.h"
#include "jobs/server/testing/fake_zolt_slaves.h"
#include "jobs/server/testing/zolt_pool_fixture.h"
#include "platform/cipher/cipher.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/free_port.h"
#include "platform/os/testing/temp_dir.h"
#include "platform/rest/http_types.h"
#include "product/startup.h"

namespace jobs::server {
namespace {

namespace json = platform::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using platform::os::testing::FakeClock;
using std::chrono::milliseconds;
using testing::FakeZoltNode;
using testing::FakeZoltSlaves;

json::Value Sessao(std::string_view conexao, std::string_view usuario) {
  json::Object o;
  o["Conexao"] = std::string(conexao);
  o["Usuario"] = std::string(usuario);
  return o;
}

class ZoltServerTest : public testing::ZoltPoolFixture {
 protected:
  ZoltServerTest() : ZoltPoolFixture(Ajustes()) {}
  // A short search (3 attempts) keeps the tables readable.
  static ZoltPoolSettings Ajustes() {
    ZoltPoolSettings a;
    a.loop_busca_exe = 3;
    return a;
  }
  // How many search sleeps (tempobuscaexems) were waited since the last call.
  int Buscas() {
    int n = 0;
    for (milliseconds w : clock_.TakeWaits()) n += w == ctx_.ajustes.tempo_busca_exe ? 1 : 0;
    return n;
  }
  std::vector<std::string> Erros() {
    std::vector<std::string> r;
    // The journal keeps the operation as a step: "-" + operation.
    for (const auto& e : stats_.ErrosDeRequisicao()) r.push_back(e.Methodo + ": " + e.Erro);
    return r;
  }
  // A client of `chave` as the pool makes it, never started.
  ServerAppPtr Client(const ZoltServerPtr& server, const std::string& chave) {
    auto app = std::make_shared<TnServerApp>(ctx_.lancador, clock_);
    app->FKeyStr = chave;
    server->AdicionarForTest(chave, app);
    return app;
  }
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

// Local creation, reuse and the minimoexe rule: a search that sees fewer busy
// clients of the key than minimoexe creates at once; with at least that many
// it searches loopbuscaexe times first.
TEST_F(ZoltServerTest, GetClientCreatesLocallyAndReusesIdleClients) {
  ZoltServerPtr pool = TZoltServer::CreateNew(ctx_, "localhost", 0, 0, 9100, 9109);
  const json::Value sessao = Sessao("Demo", "Ana");

  ServerAppPtr a = pool->GetClient("", sessao, "", false);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->Iniciado());
  EXPECT_EQ(a->FKeyStr, "ZoltExe_Cxdemoana");
  EXPECT_EQ(a->FNameBase, "ZoltExe_Cxdemoana_i0_t1");
  EXPECT_EQ(a->FTotalClient, 1);
  EXPECT_EQ(a->Porta, 9100);
  EXPECT_TRUE(pool->MarcasForTest(a).FRun);
  EXPECT_EQ(Buscas(), 1);  // nothing seen: one sleep, then creation

  ServerAppPtr b = pool->GetClient("", sessao, "", false);
  EXPECT_NE(a, b);
  EXPECT_EQ(b->FNameBase, "ZoltExe_Cxdemoana_i1_t2");
  EXPECT_EQ(Buscas(), 1);  // one busy client, below minimoexe

  ServerAppPtr c = pool->GetClient("", sessao, "", false);
  EXPECT_EQ(c->FNameBase, "ZoltExe_Cxdemoana_i2_t3");
  EXPECT_EQ(Buscas(), 3);  // two busy clients: the whole search

  pool->PararClient(b);
  EXPECT_EQ(pool->GetClient("", sessao, "", false), b);
  EXPECT_EQ(Buscas(), 0);
  // Another user has a key of its own.
  EXPECT_EQ(pool->GetClient("", Sessao("demo", "Bia"), "", false)->FKeyStr, "ZoltExe_Cxdemobia");
  EXPECT_EQ(fake_.Inicios().size(), 4u);
}

TEST_F(ZoltServerTest, RequestMultiplaTakesABusyClientOutsideAProcessAndLeavesItBusy) {
  ZoltServerPtr pool = TZoltServer::CreateNew(ctx_, "localhost", 1, 1, 9100, 9109);
  const json::Value sessao = Sessao("demo", "ana");
  ServerAppPtr a = pool->GetClient("", sessao, "", false);
  EXPECT_EQ(pool->GetClient("", sessao, "", true), a);
  EXPECT_TRUE(pool->MarcasForTest(a).FRun);
  // Without request-multipla the one client of the limit is busy: no client.
  EXPECT_THROW(pool->GetClient("", sessao, "", false), std::runtime_error);
}

// LimiteClients: 0 sets no limit, a negative value forbids local creation, a
// positive one caps the key's list; the failure after two passes is the
// client-limit text, journaled as "GetClient".
TEST_F(ZoltServerTest, LocalCreationFollowsTheClientLimit) {
  struct Caso {
    int limite;
    int criados;  // clients made before the call fails (-1: never fails)
  };
  const std::vector<Caso> casos = {{0, -1}, {-1, 0}, {2, 2}};
  const std::string limite = product::FormatarLimiteClients("");
  for (const Caso& c : casos) {
    ZoltServerPtr pool = TZoltServer::CreateNew(ctx_, "localhost", 0, c.limite, 9100, 9199);
    int criados = 0;
    for (; criados < 4; ++criados) {
      try {
        pool->GetClient("", Sessao("demo", "ana"), "", false);
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), limite);
        break;
      }
    }
    EXPECT_EQ(criados, c.criados < 0 ? 4 : c.criados) << c.limite;
    if (c.criados >= 0) {
      ASSERT_FALSE(Erros().empty());
      EXPECT_EQ(Erros().back(), "-GetClient: " + limite);
    }
  }
}

TEST_F(ZoltServerTest, AServerFilterForbidsLocalCreationButNotLocalReuse) {
  FakeZoltSlaves slaves;
  FakeZoltNode no(clock_);
  ctx_.slaves = &slaves;
  ZoltServerPtr escravo = TZoltServer::CreateNew(ctx_, "127.0.0.1", no.Porta(), 0, 9100, 9199);
  escravo->SetApelido("n1");
  slaves.Incluir(escravo);
  slaves.SetEstatisticas(FakeZoltSlaves::Leves({"n1"}));
  ZoltServerPtr pool = TZoltServer::CreateNew(ctx_, "localhost", 0, 0, 9100, 9199);
  const std::string outro = platform::cipher::Base64Encode("outro");

  EXPECT_THROW(
      {
        try {
          pool->GetClient("", Sessao("demo", "ana"), outro, false);
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(e.what(), product::FormatarLimiteClients(""));
          throw;
        }
      },
      std::runtime_error);
  EXPECT_TRUE(fake_.Inicios().empty());
  EXPECT_TRUE(no.Starts().empty());

  // An idle local client of the key is still handed out.
  ServerAppPtr local = Client(pool, "ZoltExe_Cxdemoana");
  EXPECT_EQ(pool->GetClient("", Sessao("demo", "ana"), outro, false), local);
  // Without slaves the filter is not applied at all.
  ctx_.slaves = nullptr;
  EXPECT_TRUE(pool->GetClient("", Sessao("demo", "ana"), outro, false)->Iniciado());
}

TEST_F(ZoltServerTest, OverloadStopFlagAndAFailedStart) {
  ZoltServerPtr pool = TZoltServer::CreateNew(ctx_, "localhost", 0, 0, 9100, 9109);
  ctx_.parar = true;
  EXPECT_EQ(pool->GetClient("", Sessao("demo", "ana"), "", false), nullptr);
  ctx_.parar = false;

  ctx_.carga_memoria = [] { return CargaMemoria{85.5, 70, 91.25}; };
  try {
    pool->GetClient("", Sessao("demo", "ana"), "", false);
    ADD_FAILURE() << "no overload";
  } catch (const platform::rest::HttpError& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_STREQ(e.what(), "Servidor sobrecarregado, aguarde liberação de recursos. Carga Atual: 85.5% Carga Limite: 80%");
  }
  EXPECT_EQ(Erros().back(),
            "-Memória Limite: Servidor sobrecarregado, aguarde liberação de recursos. Carga Atual: 85.5% Carga "
            "Limite: 80% RAM: 70% Commit: 91.25%");
  EXPECT_TRUE(fake_.Inicios().empty());
  ctx_.carga_memoria = {};

  // A start that fails leaves nothing in the list, and its error reaches the caller.
  fake_.falha_inicio = "sem executável";
  EXPECT_THROW(pool->GetClient("", Sessao("demo", "ana"), "", false), std::exception);
  EXPECT_EQ(pool->ClientCount(), 0);
}

// Idle time counts from the hand-out; a client in use and the "Servico"
// key never expire; the registry's expiry runs after the server lock is let
// go (it may take the server lock itself).
TEST_F(ZoltServerTest, ExpiryEndsIdleClientsOnly) {
  FakeZoltSlaves slaves;
  ctx_.slaves = &slaves;
  ZoltServerPtr pool = TZoltServer::CreateNew(ctx_, "localhost", 0, 0, 9100, 9109);
  slaves.ao_expirar = [&] { EXPECT_GE(pool->ClientCount(), 0); };
  ServerAppPtr ocupado = pool->GetClient("", Sessao("demo", "ana"), "", false);
  ServerAppPtr ocioso = Client(pool, "ZoltExe_Cxdemoana");  // handed out and released now
  ServerAppPtr servico = Client(pool, "Servico");
  pool->EnvelhecerForTest(servico, std::chrono::hours(1));

  clock_.Advance(std::chrono::minutes(10));
  pool->FinalizarExpirados();
  EXPECT_EQ(pool->ClientCount(), 3);  // exactly the idle minutes: not yet
  EXPECT_EQ(slaves.Expiracoes(), 1);

  clock_.Advance(std::chrono::microseconds(1));
  pool->FinalizarExpirados();
  EXPECT_EQ(pool->ClientCount(), 2);
  EXPECT_TRUE(ocioso->Terminado());
  EXPECT_FALSE(ocupado->Terminado());
  EXPECT_EQ(pool->ListaExistente("Servico")->size(), 1u);

  // Released long after its hand-out, a client expires at the next pass.
  pool->PararClient(ocupado);
  pool->FinalizarExpirados();
  EXPECT_TRUE(ocupado->Terminado());
  EXPECT_EQ(pool->ClientCount(), 1);
}

// FinalizeClients ends the processes of the listed clients, which stay listed
// and idle; a client that never started is left alone.
TEST_F(ZoltServerTest, FinalizeClientsEndsProcessesAndKeepsTheLists) {
  ZoltServerPtr pool = TZoltServer::CreateNew(ctx_, "localhost", 0, 0, 9100, 9109);
  ServerAppPtr iniciado = pool->GetClient("", Sessao("demo", "ana"), "", false);
  ServerAppPtr parado = Client(pool, "outra");
  ASSERT_NE(iniciado->Pid(), 0);
  pool->FinalizeClients();
  EXPECT_TRUE(iniciado->Terminado());
  EXPECT_FALSE(pool->MarcasForTest(iniciado).FRun);
  EXPECT_FALSE(parado->Terminado());
  EXPECT_EQ(pool->ClientCount(), 2);
}

// A node that does not answer its time stamp: the control connection gives
// up after 15 s of 200 ms waits on the clock, journaled as "GetClient.Criar".
TEST_F(ZoltServerTest, ControlConnectionGivesUpAfter15Seconds) {
  ZoltServerPtr escravo =
      TZoltServer::CreateNew(ctx_, "127.0.0.1", platform::os::testing::FreeLoopbackPort(), 0, 9100, 9109);
  clock_.TakeWaits();
  try {
    escravo->CloneControl();
    ADD_FAILURE() << "connected to nothing";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), std::string(kErroCriarEscravo));
  }
  milliseconds esperado{0};
  for (milliseconds w : clock_.TakeWaits()) {
    EXPECT_EQ(w, milliseconds(200));
    esperado += w;
  }
  EXPECT_EQ(esperado, milliseconds(15'000));
  EXPECT_FALSE(escravo->TemControle());
  EXPECT_THAT(Erros(), ElementsAre("-GetClient.Criar: " + std::string(kErroCriarEscravo)));
  EXPECT_THROW(escravo->CPUPercent(), std::runtime_error);
}

// A clock whose waits end one at a time, when the test says so: the test
// knows how many waits a loop has finished.
class TickClock final : public platform::os::Clock {
 public:
  MonoTime Now() override {
    platform::MutexLock lock(mu_);
    return agora_;
  }
  WallTime SystemNow() override { return WallTime{}; }
  bool WaitUntil(MonoTime deadline, std::stop_token stop) override {
    platform::MutexLock lock(mu_);
    const int minha = entradas_++;
    cv_.NotifyAll();
    if (!cv_.Wait(mu_, stop, [&]() REQUIRES(mu_) { return liberadas_ > minha; })) return false;
    agora_ = std::max(agora_, deadline);
    return true;
  }
  // Ends the next wait, once a thread is in it.
  void Tick() {
    platform::MutexLock lock(mu_);
    cv_.Wait(mu_, [&]() REQUIRES(mu_) { return entradas_ > liberadas_; });
    ++liberadas_;
    cv_.NotifyAll();
  }
  // Blocks until `n` waits have begun.
  void WaitForEntries(int n) {
    platform::MutexLock lock(mu_);
    cv_.Wait(mu_, [&]() REQUIRES(mu_) { return entradas_ >= n; });
  }

 private:
  platform::Mutex mu_;
  platform::StopCondVar cv_;
  MonoTime agora_ GUARDED_BY(mu_){};
  int entradas_ GUARDED_BY(mu_) = 0;
  int liberadas_ GUARDED_BY(mu_) = 0;
};

TEST_F(ZoltServerTest, RecycleThreadRunsEvery61SecondsAndStopsAtOnce) {
  TickClock clock;
  ZoltPoolContext ctx(clock, Lancador(), Ajustes(), [](int) { return false; });
  FakeZoltSlaves slaves;
  ctx.slaves = &slaves;
  ZoltServerPtr pool = TZoltServer::CreateNew(ctx, "localhost", 0, 0, 9100, 9109);
  for (int i = 0; i < 60; ++i) clock.Tick();
  clock.WaitForEntries(61);  // the 60th one-second wait ended without a pass
  EXPECT_EQ(slaves.Expiracoes(), 0);
  clock.Tick();
  clock.WaitForEntries(62);  // after the pass, back asleep
  EXPECT_EQ(slaves.Expiracoes(), 1);
  for (int i = 0; i < 61; ++i) clock.Tick();
  clock.WaitForEntries(123);
  EXPECT_EQ(slaves.Expiracoes(), 2);
  pool.reset();  // the sleeping thread ends on its stop, without a tick
}

// GetClientVemo counts the keys of ListClients: below 256 it creates, at 256
// only job requests create (up to 384 keys); otherwise it waits, polling every
// 100 ms, for a client of the list to be released.
TEST_F(ZoltServerTest, GetClientVemoCreatesWithinTheKeyLimitsAndElseWaits) {
  fake_.config.connection_name = "demo";
  fake_.conexao = "demo";
  ZoltServerPtr pool = TZoltServer::CreateNew(ctx_, "localhost", 0, 0, 9100, 9199);
  ServerAppPtr a = pool->GetClientVemo();
  EXPECT_EQ(a->FKeyStr, "ZoltExe_Cxdemo");
  EXPECT_EQ(a->FNameBase, "ZoltExe_Cxdemo_i0_t1");
  EXPECT_EQ(pool->ListaExistente("Vemo")->size(), 1u);
  pool->PararClient(a);
  EXPECT_EQ(pool->GetClientVemo(), a);

  for (int i = 1; i < 256; ++i) pool->PegarListaKey("k" + std::to_string(i));
  ASSERT_EQ(pool->Chaves().size(), 256u);
  pool->RequestJob = true;
  ServerAppPtr b = pool->GetClientVemo();
  EXPECT_NE(b, a);
  pool->RequestJob = false;

  // No creation allowed and every client busy: it waits until one is released.
  std::atomic<int> esperas{0};
  clock_.SetInstantWaits([&](int) {
    if (++esperas == 5) pool->PararClient(a);
  });
  EXPECT_EQ(pool->GetClientVemo(), a);
  EXPECT_GE(esperas.load(), 5);
  EXPECT_EQ(pool->ListaExistente("Vemo")->size(), 2u);

  // A start that keeps failing: 11 attempts, then its error; nothing stays listed.
  ZoltServerPtr outro = TZoltServer::CreateNew(ctx_, "outro", 0, 0, 9100, 9199);
  fake_.falha_inicio = "sem executável";
  EXPECT_THROW(outro->GetClientVemo(), std::exception);
  EXPECT_EQ(outro->ListaExistente("Vemo")->size(), 0u);
}

// Many requests take and give back clients of two keys while the recycle
// pass and the registry's expiry run (the TSan build checks the locking).
TEST_F(ZoltServerTest, ConcurrentGetClientWhileTheRecyclePassRuns) {
  FakeZoltSlaves slaves;
  ctx_.slaves = &slaves;
  ZoltServerPtr escravo = TZoltServer::CreateNew(ctx_, "127.0.0.1", 1, 0, 9100, 9199);
  escravo->SetApelido("n1");
  slaves.Incluir(escravo);
  ZoltServerPtr pool = TZoltServer::CreateNew(ctx_, "localhost", 0, 0, 9100, 9199);
  // The registry's expiry walks the servers' lists under their locks.
  slaves.ao_expirar = [&] {
    EXPECT_GE(escravo->ClientCount(), 0);
    EXPECT_GE(pool->Expirados().size(), 0u);
  };
  std::atomic<bool> fim{false};
  std::thread reciclagem([&] {
    while (!fim) {
      pool->FinalizarExpirados();
      escravo->FinalizarExpirados();
    }
  });
  std::atomic<int> entregues{0};
  std::vector<std::thread> requests;
  for (int t = 0; t < 8; ++t) {
    requests.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        ServerAppPtr app = pool->GetClient("", Sessao("demo", t % 2 ? "ana" : "bia"), "", false);
        if (!app) continue;
        app->Rest();
        ++entregues;
        pool->PararClient(app);
      }
    });
  }
  for (std::thread& r : requests) r.join();
  fim = true;
  reciclagem.join();
  EXPECT_EQ(entregues.load(), 200);
  EXPECT_GT(slaves.Expiracoes(), 0);
  for (const std::string& chave : pool->Chaves()) EXPECT_THAT(chave, ::testing::StartsWith("ZoltExe_Cxdemo"));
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
