#include "broker/pools/pirel_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "broker/core/heartbeat_registry.h"
#include "broker/core/statistics.h"
#include "broker/pools/pirel_balancer.h"
#include "broker/pools/pirel_slaves.h"
#include "broker/pools/testing/fake_worker_settings.h"
#include "broker/pools/testing/real_node.h"
#include "broker/pools/testing/traced_recycler.h"
#include "platform/os/process.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/free_port.h"
#include "platform/os/testing/temp_dir.h"
#include "platform/os/testing/wait.h"
#include "platform/rest/http_types.h"
#include "product/startup.h"

namespace broker::pools {
namespace {

namespace json = platform::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using platform::os::testing::FakeClock;
using std::chrono::milliseconds;
using std::chrono::minutes;

// A pool whose connections are made by the test (never launched) and whose
// expiry the test runs; ports 9100..9103, none in use.
class PirelServerTest : public ::testing::Test {
 protected:
  PirelServerTest()
      : stats_(clock_, [](std::string_view) {}), registro_(clock_), ctx_(clock_, Deps(), Ajustes(), [](int) {
          return false;
        }) {
    clock_.SetInstantWaits();
    ctx_.reciclagem_automatica = false;
    pool_ = TPirelServer::CreateNew(ctx_, "broker", 0, -1, 9100, 9103);
  }
  ServerAppDeps Deps() {
    ServerAppDeps d;
    d.settings = &settings_;
    d.estatisticas = &stats_;
    d.registro = &registro_;
    return d;
  }
  static PoolSettings Ajustes() { return {}; }

  // An idle connection of `chave`'s list, as a pool makes and later gives back.
  ServerAppPtr Adicionar(const std::string& chave, TnTipoApp tipo = TnTipoApp::taWorkerCloud, int porta = 0) {
    auto app = std::make_shared<TnServerApp>(ctx_.deps, clock_);
    app->FTipo = tipo;
    app->FKeyStr = chave;
    app->FNameBase = chave + "_i0_t1";
    app->Porta = porta;
    pool_->AdicionarForTest(tipo == TnTipoApp::taWorkerApi ? "Vemo" : chave, app);
    return app;
  }
  ServerAppPtr Pedir(bool multipla = false) {
    return pool_->GetClient(TnTipoApp::taWorkerCloud, "FIS", sessao_, "", multipla);
  }
  std::string Falha(bool multipla = false) {
    try {
      Pedir(multipla);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "handed out";
  }

  FakeClock clock_;
  testing::FakeWorkerSettings settings_;
  broker::core::Statistics stats_;
  broker::core::TPirelWorkerRegistry registro_;
  PoolContext ctx_;
  PirelServerPtr pool_;
  json::Value sessao_ = json::Object{{"Conexao", "Demo"}, {"Usuario", "Ana"}, {"CodigoUsuario", 7}};
};

TEST(GerarChaveClientTest, KeyOfEachWorkerType) {
  const json::Value sessao = json::Object{{"Conexao", "DemoBase"}, {"Usuario", "AnaB"}};
  const std::string programa(TnServerApp::GetClientName());
  struct Caso {
    TnTipoApp tipo;
    bool desabilitar;
    std::string esperado;
  };
  for (const Caso& c : std::vector<Caso>{
           {TnTipoApp::taWorkerCloud, false, "Cxdemobase"},
           {TnTipoApp::taWorkerCloud, true, "fis_Cxdemobase"},
           {TnTipoApp::taWorkerApi, false, programa + "_Cxdemobaseanab"},
           {TnTipoApp::taWorkerJobs, true, programa + "_Cxdemobaseanab"},
           {static_cast<TnTipoApp>(7), false, ""},
       }) {
    EXPECT_EQ(GerarChaveClient(c.tipo, "FIS", sessao, c.desabilitar), c.esperado)
        << static_cast<int>(c.tipo) << " " << c.desabilitar;
  }
  EXPECT_EQ(GerarChaveClient(TnTipoApp::taWorkerCloud, "FIS", json::Object{}, false), "Cx");
}

TEST_F(PirelServerTest, ExpiryRuleTable) {
  struct Caso {
    const char* nome;
    TnTipoApp tipo;
    bool rodando, processo, reciclar;
    std::string ultima;
    platform::os::Clock::Duration decorrido;
    bool escravo;
    std::string motivo;  // empty: not expired
  };
  const auto t = [](auto d) { return std::chrono::duration_cast<platform::os::Clock::Duration>(d); };
  const std::vector<Caso> casos = {
      {"idle exactly 10 min", TnTipoApp::taWorkerApi, false, false, false, "", t(minutes(10)), false, ""},
      {"idle over 10 min", TnTipoApp::taWorkerApi, false, false, false, "", t(minutes(10) + milliseconds(1)), false,
       "Expirado por tempo inativo"},
      {"marked, idle", TnTipoApp::taWorkerApi, false, false, true, "", t(milliseconds(0)), false,
       "Expirado por limite de memória (0 MB)"},
      {"marked, running", TnTipoApp::taWorkerCloud, true, false, true, "", t(milliseconds(0)), false, ""},
      {"light request hung", TnTipoApp::taWorkerCloud, true, false, false, "GetGridConfig",
       t(minutes(1) + milliseconds(1)), false, "Expirado por não responder"},
      {"light request at 1 min", TnTipoApp::taWorkerCloud, true, false, false, "GETGRIDCONFIG", t(minutes(1)), false,
       ""},
      {"other request at 59 min", TnTipoApp::taWorkerCloud, true, false, false, "Salvar", t(minutes(59)), false, ""},
      {"other request over 60 min", TnTipoApp::taWorkerCloud, true, false, false, "Salvar",
       t(minutes(60) + milliseconds(1)), false, "Expirado por não responder"},
      {"busy with a process run", TnTipoApp::taWorkerCloud, true, true, false, "Salvar", t(minutes(600)), false, ""},
      {"running API worker", TnTipoApp::taWorkerApi, true, false, false, "Salvar", t(minutes(600)), false, ""},
      {"slave: marked is not a reason", TnTipoApp::taWorkerApi, false, false, true, "", t(milliseconds(0)), true, ""},
      {"slave: light request waits 60 min", TnTipoApp::taWorkerCloud, true, false, false, "GETGRIDCONFIG",
       t(minutes(2)), true, ""},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    TnServerApp app(ctx_.deps, clock_);
    app.FTipo = c.tipo;
    app.FKeyStr = "k";
    app.SetFRun(c.rodando);
    app.FProcesso = c.processo;
    app.FDeveSerReciclado = c.reciclar;
    app.SetUltimaRequest(c.ultima);
    app.ReiniciarUltimoUso();
    clock_.Advance(c.decorrido);
    const auto motivo = MotivoExpiracao(app, 10, c.escravo);
    if (c.motivo.empty()) {
      EXPECT_FALSE(motivo) << *motivo;
    } else {
      ASSERT_TRUE(motivo);
      EXPECT_THAT(*motivo, HasSubstr(c.motivo));
    }
  }
}

TEST_F(PirelServerTest, ReuseTakesIdleSharesUnbusyAndSkipsMarked) {
  auto marcada = Adicionar("Cxdemo");
  marcada->FDeveSerReciclado = true;
  auto livre = Adicionar("Cxdemo");
  auto outra_chave = Adicionar("Cxoutra");

  ServerAppPtr app = Pedir();
  EXPECT_EQ(app, livre);
  EXPECT_TRUE(livre->FRun());
  EXPECT_FALSE(marcada->FRun());

  // A shared request takes the running connection that is not busy with a
  // process run and leaves its flag as it was; a busy one is not shared.
  EXPECT_EQ(Pedir(true), livre);
  EXPECT_TRUE(livre->FRun());
  livre->FProcesso = true;
  EXPECT_THAT(Falha(true), HasSubstr("Limite de clients atingido"));
  EXPECT_FALSE(outra_chave->FRun());
}

TEST_F(PirelServerTest, BusyConnectionsArePolledOnlyWhileEnoughAreSeen) {
  Adicionar("Cxdemo")->SetFRun(true);
  // One busy connection is fewer than the two worth waiting for: one poll per
  // cycle, then the cycle's pause; no local creation (limit -1), no slave.
  clock_.TakeWaits();
  const std::string erro = Falha();
  EXPECT_EQ(erro, product::FormatarLimiteClients("", ""));
  EXPECT_THAT(clock_.TakeWaits(), ElementsAre(milliseconds(50), milliseconds(50), milliseconds(50), milliseconds(50)));
  const auto erros = stats_.ErrosDeRequisicao();
  ASSERT_FALSE(erros.empty());
  EXPECT_THAT(erros.back().Methodo, HasSubstr("GetClient"));

  // With two busy ones the search polls its 80 passes before each creation attempt.
  Adicionar("Cxdemo")->SetFRun(true);
  Falha();
  EXPECT_EQ(clock_.TakeWaits().size(), 2u * (80 + 1));
}

TEST_F(PirelServerTest, OverloadedMachineAnswers400AndJournals) {
  PoolContext ctx(clock_, Deps(), Ajustes(), [](int) { return false; });
  ctx.reciclagem_automatica = false;
  ctx.carga_memoria = [] { return CargaMemoria{85.5, 70, 91.25}; };
  auto pool = TPirelServer::CreateNew(ctx, "broker", 0, -1, 9100, 9103);
  try {
    pool->GetClient(TnTipoApp::taWorkerCloud, "FIS", sessao_, "", false);
    ADD_FAILURE() << "handed out";
  } catch (const platform::rest::HttpError& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_STREQ(e.what(),
                 "Servidor sobrecarregado, aguarde liberação de recursos. Carga Atual: 85.5% Carga Limite: 80%");
  }
  const auto erros = stats_.ErrosDeRequisicao();
  ASSERT_EQ(erros.size(), 1u);
  EXPECT_THAT(erros[0].Methodo, HasSubstr("Memória Limite"));
  EXPECT_THAT(erros[0].Erro, HasSubstr("RAM: 70% Commit: 91.25%"));
}

TEST_F(PirelServerTest, CloudSessionWithoutConnectionIsRefused) {
  sessao_ = json::Object{{"CodigoUsuario", 5}};
  EXPECT_EQ(Falha(), product::sSessaoSemConexaoWorker);
  // The built-in user (-171) passes on to the search.
  sessao_ = json::Object{{"CodigoUsuario", -171}};
  EXPECT_THAT(Falha(), HasSubstr("Limite de clients atingido"));
  ctx_.parar = true;
  EXPECT_EQ(Pedir(), nullptr);
}

TEST_F(PirelServerTest, ClientVemoWaitsForItsNamedConnectionWhileCreationIsRefused) {
  const std::string nome(TnServerApp::GetClientName());
  auto outra = Adicionar("OutroPrograma", TnTipoApp::taWorkerApi);
  auto app = Adicionar(nome, TnTipoApp::taWorkerApi);
  EXPECT_EQ(pool_->GetClientVemo(), app);
  EXPECT_TRUE(app->FRun());
  EXPECT_FALSE(outra->FRun());

  // 256 keys refuse creation: the call waits, 100 ms at a time, until the
  // connection of its name is given back.
  for (int i = 0; i < 256; ++i) pool_->ListaDe("k" + std::to_string(i));
  clock_.TakeWaits();
  clock_.SetInstantWaits([&](int n) {
    if (n == 5) app->SetFRun(false);
  });
  EXPECT_EQ(pool_->GetClientVemo(), app);
  EXPECT_EQ(clock_.TakeWaits(), std::vector<milliseconds>(5, milliseconds(100)));
  EXPECT_TRUE(app->FRun());
}

TEST_F(PirelServerTest, DropMovesToGraveyardAndGivesThePortBackOnce) {
  const int porta = ctx_.portas.Tomar(9100, 9103);
  ASSERT_EQ(porta, 9100);
  auto app = Adicionar("Cxdemo", TnTipoApp::taWorkerCloud, porta);
  app->SetFRun(true);
  pool_->DerrubarClient(app, true, true);
  EXPECT_EQ(pool_->GetQtdWorkersAtivos(), 0);
  EXPECT_EQ(pool_->GraveyardForTest(), 1u);
  EXPECT_TRUE(app->Terminado());
  EXPECT_EQ(stats_.ClientsDerrubados().size(), 1u);
  // A second drop of the same connection (another thread's stale choice) changes nothing.
  pool_->DerrubarClient(app, true, false);
  EXPECT_THAT(ctx_.portas.Listadas(), ElementsAre(9101, 9102, 9103, 9100));

  // The graveyard keeps it 60 s.
  clock_.Advance(milliseconds(59'999));
  pool_->LimparGraveyard();
  EXPECT_EQ(pool_->GraveyardForTest(), 1u);
  clock_.Advance(milliseconds(1));
  pool_->LimparGraveyard();
  EXPECT_EQ(pool_->GraveyardForTest(), 0u);

  // A port outside the pool's range is not listed.
  pool_->DesalocarPorta(9200);
  EXPECT_EQ(ctx_.portas.Listadas().size(), 4u);
}

TEST_F(PirelServerTest, DroppedApiConnectionLeavesTheVemoList) {
  // An API connection lives in "Vemo" under its request key: once dropped it is
  // never handed out again.
  auto app = Adicionar("VemoExe_Cxdemoana", TnTipoApp::taWorkerApi);
  pool_->DerrubarClient(app, true, false);
  EXPECT_EQ(pool_->GetQtdWorkersAtivos(), 0);
  EXPECT_EQ(pool_->GraveyardForTest(), 1u);

  // A job executor's connection is left alone.
  auto job = Adicionar("ZoltExe_Cxdemoana", TnTipoApp::taWorkerJobs);
  job->SetFRun(true);
  pool_->DerrubarClient(job, true, true);
  EXPECT_EQ(pool_->GetQtdWorkersAtivos(), 1);
  EXPECT_TRUE(job->FRun());
  EXPECT_FALSE(job->Terminado());
}

TEST_F(PirelServerTest, ExpiryDropsIdleAndRecyclesTheLargestUnderPressure) {
  auto ociosa = Adicionar("Cxa");
  auto ativa = Adicionar("Cxb");
  ativa->SetFRun(true);
  clock_.Advance(minutes(10) + milliseconds(1));
  ativa->ReiniciarUltimoUso();
  auto pequena = Adicionar("Cxc");
  auto grande = Adicionar("Cxc");
  pequena->FMemoriaMB = 300;
  grande->FMemoriaMB = 900;
  grande->FMemoriaPorcentagem = 40;
  ativa->FMemoriaMB = 2000;  // running: never the candidate
  ativa->FMemoriaPorcentagem = 51;

  pool_->FinalizarExpirados();
  EXPECT_TRUE(ociosa->Terminado());
  EXPECT_TRUE(grande->Terminado());
  EXPECT_EQ(grande->FCamadaRecycle.load(), TnCamadaRecycle::crPressao);
  EXPECT_FALSE(pequena->Terminado());
  EXPECT_FALSE(ativa->Terminado());
  EXPECT_EQ(pool_->GetQtdWorkersAtivos(), 2);
  EXPECT_EQ(pool_->GraveyardForTest(), 2u);

  // Below the ideal nothing is recycled.
  ativa->FMemoriaPorcentagem = 50;
  pool_->ReciclarPorPressaoMemoria();
  EXPECT_FALSE(pequena->Terminado());
}

// Through the recycle policy: the marked worker drains its request, its event is
// counted and traced, and it is dropped; every worker ended forgets its baseline.
TEST_F(PirelServerTest, ExpiryDrainsAndReportsMarkedWorkersThroughThePolicy) {
  testing::TracedRecycler recycle(clock_, stats_);
  ctx_.recycler = &recycle.Recycler();
  auto marcada = Adicionar("Cxa");
  auto ociosa = Adicionar("Cxb");
  auto grande = Adicionar("Cxc");
  auto ativa = Adicionar("Cxd");
  ativa->SetFRun(true);
  clock_.Advance(minutes(10) + milliseconds(1));
  ativa->ReiniciarUltimoUso();
  grande->ReiniciarUltimoUso();
  marcada->SetFNameForTest("w_marcada");
  ociosa->SetFNameForTest("w_ociosa");
  grande->SetFNameForTest("w_grande");
  marcada->FDeveSerReciclado = true;
  marcada->FCamadaRecycle = TnCamadaRecycle::crEmergencia;
  marcada->FMemoriaMB = 700;
  marcada->PID = 4321;
  grande->FMemoriaMB = 900;
  ativa->FMemoriaPorcentagem = 51;
  for (const char* nome : {"w_marcada", "w_ociosa", "w_grande"})
    recycle.Politica().Manager().RegistrarAmostra(nome, 400);

  // The marked worker still serves a request, which ends during the second pause.
  std::optional<broker::core::Statistics::RequestAtiva> request = stats_.IniciarRequest("/home/Consulta", "", "");
  stats_.AtualizarRequestAtiva("W_MARCADA", "", "", "");
  int pausas = 0;
  clock_.SetInstantWaits([&](int) {
    if (++pausas == 2) request.reset();
  });
  pool_->FinalizarExpirados();

  EXPECT_EQ(pausas, 2);
  for (const ServerAppPtr& app : {marcada, ociosa, grande}) {
    EXPECT_TRUE(app->Terminado()) << app->FName();
    EXPECT_EQ(recycle.Politica().Manager().GetBaseline(app->FName()), 0) << app->FName();
  }
  EXPECT_FALSE(ativa->Terminado());
  EXPECT_EQ(pool_->GetQtdWorkersAtivos(), 1);
  EXPECT_EQ(pool_->GraveyardForTest(), 3u);
  // A local worker runs on no node: its alias is empty.
  EXPECT_EQ(recycle.Contadores().Valor("|C-emergencia"), 1);
  EXPECT_EQ(recycle.Contadores().Valor("|pressao"), 1);
  const std::string spans = recycle.Exportado();
  EXPECT_THAT(spans, HasSubstr(R"({"key":"worker","value":{"stringValue":"w_marcada"}})"));
  EXPECT_THAT(spans, HasSubstr(R"({"key":"worker.pid","value":{"intValue":"4321"}})"));
  EXPECT_THAT(spans, HasSubstr(R"({"key":"baselineMB","value":{"intValue":"400"}})"));
  EXPECT_THAT(spans, HasSubstr(R"({"key":"requestsDrenadas","value":{"intValue":"0"}})"));
  EXPECT_THAT(spans, HasSubstr(R"({"key":"tempoTotalMs","value":{"intValue":"500"}})"));
  EXPECT_THAT(spans, HasSubstr(R"({"key":"worker","value":{"stringValue":"w_grande"}})"));
  EXPECT_THAT(spans, Not(HasSubstr("w_ociosa")));
}

// The recycle thread runs the expiry after its 61st one-second sleep and stops
// with its pool.
TEST(PirelServerThreadTest, RecycleThreadExpiresEvery61Seconds) {
  FakeClock clock;
  broker::core::Statistics stats(clock, [](std::string_view) {});
  ServerAppDeps deps;
  deps.estatisticas = &stats;
  PoolContext ctx(clock, deps, {}, [](int) { return false; });
  auto pool = TPirelServer::CreateNew(ctx, "broker", 0, -1, 9100, 9103);
  auto app = std::make_shared<TnServerApp>(deps, clock);
  pool->AdicionarForTest("Cxdemo", app);
  // One advance ends at most one sleep, so 60 advances never reach the pass.
  clock.WaitForWaiters(1);
  clock.Advance(minutes(10) + milliseconds(1));  // idle too long from now on
  for (int i = 1; i < 60; ++i) {
    clock.WaitForWaiters(1);
    clock.Advance(milliseconds(1000));
  }
  EXPECT_EQ(pool->GetQtdWorkersAtivos(), 1);
  for (int i = 0; i < 200 && pool->GetQtdWorkersAtivos() == 1; ++i) {
    clock.WaitForWaiters(1);
    clock.Advance(milliseconds(1000));
    platform::os::testing::WaitForCondition([&] { return pool->GetQtdWorkersAtivos() == 0; }, 20);
  }
  EXPECT_EQ(pool->GetQtdWorkersAtivos(), 0);
  EXPECT_TRUE(platform::os::testing::WaitForCondition([&] { return app->Terminado(); }));  // ended after the lock
  pool.reset();  // stops and joins its thread
}

// A real local VemoExe worker: started on the pool's one port, reused once given
// back, ended by the drop, which gives the port back.
TEST(PirelPoolLocalTest, LocalWorkerIsStartedReusedAndEndedByTheDrop) {
  namespace fs = std::filesystem;
  FakeClock clock;
  platform::os::testing::TempDir dir("pool-local");
  std::ofstream(dir.path() / "Orvane.ini") << "[Cripto]\nSegredoInstalacao=segredo-do-pool-local\n";
  std::ofstream(dir.path() / "Versao.ini") << "[Versao]\nVersao=1.2.3.4\nBuild=77\nDataBuild=2026-03-05\n";
  fs::create_hard_link(VEMOEXE_PATH, dir.path() / "VemoExe");
  auto spawner = platform::os::NewProcessSpawner(platform::os::Clock::Real());
  testing::FakeWorkerSettings settings;
  broker::core::Statistics stats(clock, [](std::string_view) {});
  ServerAppDeps deps;
  deps.spawner = spawner.get();
  deps.settings = &settings;
  deps.estatisticas = &stats;
  deps.pasta_programa = dir.path().string() + "/";
  const int porta = platform::os::testing::FreeLoopbackPort();
  PoolContext ctx(clock, deps, {});  // ports in use are really looked at
  ctx.reciclagem_automatica = false;
  ctx.parametros_conexao = [] { return std::string("/bind:127.0.0.1"); };
  auto pool = TPirelServer::CreateNew(ctx, "broker", 0, 0, porta, porta);
  // Each wait stands for the worker's start: it returns once the worker answers.
  clock.SetInstantWaits([&](int) {
    platform::os::testing::WaitForCondition([&] { return testing::RespondeTimestamp(porta); }, 400, milliseconds(50));
  });

  const json::Value sessao = json::Object{{"Conexao", "demo"}, {"Usuario", "ana"}};
  ServerAppPtr app = pool->GetClient(TnTipoApp::taWorkerApi, "", sessao, "", false);
  ASSERT_TRUE(app);
  const pid_t pid = app->PidLocal();
  EXPECT_TRUE(app->ProcessoLocalAtivo());
  EXPECT_EQ(app->Porta.load(), porta);
  const std::string chave = GerarChaveClient(TnTipoApp::taWorkerApi, "", sessao, false);
  EXPECT_EQ(app->FNameBase, chave + "_i0_t" + std::to_string(app->FTotalClient.load()));
  EXPECT_THAT(pool->ChavesForTest(), ElementsAre("Vemo"));

  app->SetFRun(false);
  EXPECT_EQ(pool->GetClient(TnTipoApp::taWorkerApi, "", sessao, "", false), app);
  // Its one port is taken: no second worker.
  EXPECT_THROW(pool->GetClient(TnTipoApp::taWorkerApi, "", sessao, "", false), std::runtime_error);

  pool->DerrubarClient(app, true, false);
  EXPECT_FALSE(platform::os::ProcessAlive(pid));
  EXPECT_THAT(ctx.portas.Listadas(), ElementsAre(porta));
  EXPECT_EQ(pool->GetQtdWorkersAtivos(), 0);
}

TEST(FreePortsTest, FilledOnceRefilledWithFreePortsOnly) {
  std::set<int> ocupadas = {9102};
  FreePorts portas([&](int p) { return ocupadas.count(p) > 0; });
  portas.PreencherSeVazia(9100, 9101);
  portas.PreencherSeVazia(9300, 9301);  // not empty: unchanged
  EXPECT_THAT(portas.Listadas(), ElementsAre(9100, 9101));
  EXPECT_EQ(portas.Tomar(9100, 9103), 9100);
  EXPECT_EQ(portas.Tomar(9100, 9103), 9101);
  // Empty: refilled from the taker's range, skipping the port in use.
  EXPECT_EQ(portas.Tomar(9100, 9103), 9100);
  EXPECT_THAT(portas.Listadas(), ElementsAre(9101, 9103));
  portas.Devolver(9101, 9100, 9103);  // listed already
  portas.Devolver(9100, 9100, 9103);
  portas.Devolver(9104, 9100, 9103);  // outside the range
  EXPECT_THAT(portas.Listadas(), ElementsAre(9101, 9103, 9100));
  ocupadas = {9100, 9101, 9102, 9103};
  FreePorts cheia([&](int p) { return ocupadas.count(p) > 0; });
  EXPECT_EQ(cheia.Tomar(9100, 9103), 0);
}

}  // namespace
}  // namespace broker::pools
