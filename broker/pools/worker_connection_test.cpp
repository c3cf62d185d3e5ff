#include "broker/pools/worker_connection.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "broker/core/heartbeat_registry.h"
#include "broker/core/statistics.h"
#include "broker/pools/testing/fake_worker_settings.h"
#include "broker/pools/testing/real_node.h"
#include "broker/pools/testing/test_broker.h"
#include "contracts/executor_identity.h"
#include "platform/cipher/cipher.h"
#include "platform/db/testing/test_databases.h"
#include "platform/os/ini_file.h"
#include "platform/os/process.h"
#include "platform/os/process_table.h"
#include "platform/os/program_paths.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/free_port.h"
#include "platform/os/testing/temp_dir.h"
#include "platform/os/testing/wait.h"
#include "platform/rest/http_types.h"
#include "platform/rest/json.h"
#include "platform/rest/rest_server.h"
#include "platform/rest/testing/loopback.h"
#include "platform/rest/testing/program_under_test.h"
#include "platform/settings/settings.h"
#include "product/startup.h"

namespace broker::pools {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using platform::os::testing::FakeClock;
using platform::os::testing::WaitForCondition;
using std::chrono::milliseconds;
using testing::FakeWorkerSettings;
using testing::RespondeTimestamp;
using testing::TestBroker;

constexpr char kSegredo[] = "[Cripto]\nSegredoInstalacao=segredo-do-teste-da-conexao\n";

void Escrever(const fs::path& p, const std::string& texto, bool executavel = false) {
  std::ofstream(p) << texto;
  if (executavel) fs::permissions(p, fs::perms::owner_all);
}

// ---- Local launch ------------------------------------------------------------------

// A program folder whose "VemoExe" is the real worker, or a script standing for
// a worker that starts late, dies at once or never answers.
class LocalLaunchTest : public ::testing::Test {
 protected:
  LocalLaunchTest() : stats_(clock_, [](std::string_view) {}) {
    clock_.SetInstantWaits();
    deps_.spawner = spawner_.get();
    deps_.settings = &settings_;
    deps_.estatisticas = &stats_;
    deps_.pasta_programa = dir_.path().string() + "/";
    Escrever(dir_.path() / "Orvane.ini", kSegredo);
    Escrever(dir_.path() / "Versao.ini", "[Versao]\nVersao=1.2.3.4\nBuild=77\nDataBuild=2026-03-05\n");
    fs::create_hard_link(VEMOEXE_PATH, dir_.path() / "VemoExe.real");
  }
  ~LocalLaunchTest() override {
    for (const ServerAppPtr& app : apps_) app->Terminar();
  }

  ServerAppPtr NovoApp(TnTipoApp tipo = TnTipoApp::taWorkerApi) {
    auto app = std::make_shared<TnServerApp>(deps_, clock_);
    app->FTipo = tipo;
    app->FKeyStr = "VemoExe_Cxdemoana";
    app->FNameBase = "VemoExe_Cxdemoana_i0_t1";
    app->Porta = platform::os::testing::FreeLoopbackPort();
    // Loopback only, like every server a test starts.
    app->onGetConnectionParams = [] { return std::string("/bind:127.0.0.1"); };
    apps_.push_back(app);
    return app;
  }
  // "VemoExe" is the real worker.
  void WorkerReal() { fs::create_hard_link(dir_.path() / "VemoExe.real", dir_.path() / "VemoExe"); }
  // "VemoExe" runs `corpo` as a shell script.
  void WorkerScript(const std::string& corpo) { Escrever(dir_.path() / "VemoExe", "#!/bin/sh\n" + corpo, true); }

  static std::string Erro(const ServerAppPtr& app) {
    try {
      app->Rest();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "ready";
  }

  FakeClock clock_;
  platform::os::testing::TempDir dir_{"conexao"};
  platform::os::ProcessSpawnerPtr spawner_ = platform::os::NewProcessSpawner(platform::os::Clock::Real());
  FakeWorkerSettings settings_;
  broker::core::Statistics stats_;
  ServerAppDeps deps_;
  std::vector<ServerAppPtr> apps_;
};

TEST_F(LocalLaunchTest, RealWorkerIsReadyAtTheFirstProbeAndLoads) {
  WorkerReal();
  auto app = NovoApp();
  // The first wait stands for the start: it returns once the worker listens.
  clock_.SetInstantWaits([&](int) {
    WaitForCondition([&] { return RespondeTimestamp(app->Porta) || !app->ProcessoLocalAtivo(); }, 400,
                     milliseconds(50));
  });
  platform::rest::RestClient& rest = app->Rest();

  EXPECT_THAT(clock_.TakeWaits(), ElementsAre(milliseconds(2000)));
  EXPECT_TRUE(app->TemRest());
  EXPECT_TRUE(app->ProcessoLocalAtivo());
  EXPECT_EQ(app->FName().rfind("VemoExe_Cxdemoana_i0_t1_", 0), 0u) << app->FName();
  EXPECT_TRUE(rest.ServerTimeStampSynchronize());
  // The worker runs with the connection's arguments and its name proves it.
  const std::string linha = platform::os::NewProcessTable()->CommandLine(app->PidLocal()).value_or("");
  EXPECT_THAT(linha, HasSubstr("/nome:\"" + app->FName() + "\""));
  EXPECT_THAT(linha, HasSubstr("/porta:" + std::to_string(app->Porta.load())));
  EXPECT_THAT(linha, HasSubstr("/Produto:Orvane /PodeGravarLogs:False"));
  EXPECT_EQ(platform::rest::UrlDecode(rest.Call("GET", "/root/timestamp").Header(contracts::kHeaderNomeExecutor)),
            app->FName());
  // Later reads reuse the client.
  EXPECT_EQ(&app->Rest(), &rest);
  EXPECT_TRUE(stats_.ErrosDeRequisicao().empty());

  EXPECT_TRUE(app->Terminar());
  EXPECT_FALSE(app->Terminar());
  EXPECT_FALSE(platform::os::ProcessAlive(app->PidLocal()));
  EXPECT_THROW(app->Rest(), std::runtime_error);
}

TEST_F(LocalLaunchTest, SlowWorkerIsReadyAfterFailedProbes) {
  // Starts the real worker only once the test lets it.
  WorkerScript("while [ ! -f \"$0.go\" ]; do sleep 0.02; done\nexec \"$0.real\" \"$@\"\n");
  auto app = NovoApp();
  clock_.SetInstantWaits([&](int n) {
    if (n < 3) return;
    Escrever(dir_.path() / "VemoExe.go", "");
    WaitForCondition([&] { return RespondeTimestamp(app->Porta) || !app->ProcessoLocalAtivo(); }, 400,
                     milliseconds(50));
  });
  EXPECT_EQ(Erro(app), "ready");
  EXPECT_THAT(clock_.TakeWaits(), ElementsAre(milliseconds(2000), milliseconds(1000), milliseconds(1000)));
  EXPECT_TRUE(app->ProcessoLocalAtivo());
}

TEST_F(LocalLaunchTest, WorkerThatDiesAtOnceFailsAtTheFirstFailedProbe) {
  WorkerScript("exit 3\n");
  auto app = NovoApp();
  clock_.SetInstantWaits([&](int) { WaitForCondition([&] { return !app->ProcessoLocalAtivo(); }); });
  EXPECT_EQ(Erro(app), "Não foi possível criar o client");
  EXPECT_THAT(clock_.TakeWaits(), ElementsAre(milliseconds(2000)));
  const auto erros = stats_.ErrosDeRequisicao();
  ASSERT_EQ(erros.size(), 1u);
  EXPECT_THAT(erros[0].Methodo, HasSubstr("CriarClient"));
  EXPECT_EQ(erros[0].Erro, "Não foi possível criar o client");
}

TEST_F(LocalLaunchTest, WorkerThatNeverAnswersTimesOutAndKeepsItsClient) {
  WorkerScript("sleep 60\n");
  auto app = NovoApp();
  EXPECT_EQ(Erro(app), "Falha ao criar executável local, tempo limite atingido.");
  std::vector<milliseconds> esperado(31, milliseconds(1000));
  esperado.insert(esperado.begin(), milliseconds(2000));
  EXPECT_EQ(clock_.TakeWaits(), esperado);
  EXPECT_THAT(stats_.ErrosDeRequisicao().at(0).Methodo, HasSubstr("GetClient.Criar"));
  // The client was made before the waits: a later read returns it, no second start.
  const pid_t pid = app->PidLocal();
  const std::string nome = app->FName();
  EXPECT_TRUE(app->TemRest());
  EXPECT_NO_THROW(app->Rest());
  EXPECT_EQ(app->PidLocal(), pid);
  EXPECT_EQ(app->FName(), nome);
  // The pool that drops it ends its process.
  EXPECT_TRUE(app->ProcessoLocalAtivo());
  EXPECT_TRUE(app->Terminar());
  EXPECT_FALSE(platform::os::ProcessAlive(pid));
}

// A listener that is not the worker started on the port: answered without a
// name, or with another worker's.
TEST_F(LocalLaunchTest, ForeignListenerOnItsPortFailsAtOnceAndEndsOurProcess) {
  WorkerScript("sleep 60\n");
  for (const std::string quem : {"", "VemoExe_outro_cliente"}) {
    SCOPED_TRACE(quem);
    auto root = std::make_shared<platform::rest::RestServer>("root", clock_);
    root->SetEntryHook([quem](platform::rest::Context& ctx, const std::function<void()>& dispatch) {
      dispatch();
      if (!quem.empty()) ctx.AddHeader(std::string(contracts::kHeaderNomeExecutor), quem);
    });
    platform::rest::testing::LoopbackServer outro({root});
    auto app = NovoApp();
    app->Porta = outro.port();
    clock_.TakeWaits();
    EXPECT_EQ(Erro(app), "A porta " + std::to_string(outro.port()) + " do worker responde por outro processo.");
    EXPECT_THAT(clock_.TakeWaits(), ElementsAre(milliseconds(2000)));
    EXPECT_FALSE(app->TemRest());
    EXPECT_TRUE(WaitForCondition([&] { return !platform::os::ProcessAlive(app->PidLocal()); }));
    EXPECT_THAT(stats_.ErrosDeRequisicao().back().Methodo, HasSubstr("CriarClient"));
  }
}

TEST_F(LocalLaunchTest, ArgumentsTable) {
  struct Caso {
    TnTipoApp tipo;
    bool gancho;  // onGetConnectionParams set
    bool logar;
    std::vector<std::string> esperado;  // after /nome and /porta
  };
  settings_.connection_switches = "/con:\"minha base\" /usuc:\"u 1\"";
  settings_.may_write_logs = true;
  const std::vector<Caso> casos = {
      {TnTipoApp::taWorkerCloud, false, true, {"/log"}},
      {TnTipoApp::taWorkerApi, false, false,
       {"/con:\"minha base\"", "/usuc:\"u 1\"", "/Produto:Orvane", "/PodeGravarLogs:True"}},
      {TnTipoApp::taWorkerJobs, true, true, {"/con:\"outra\"", "/Produto:Orvane", "/PodeGravarLogs:True", "/log"}},
  };
  // The shell stays (a last command it would exec replaces the command line).
  WorkerScript("while :; do sleep 1; done\n");
  // Each type starts its own program of the launch table.
  fs::copy_file(dir_.path() / "VemoExe", dir_.path() / "PirelExe");
  fs::copy_file(dir_.path() / "VemoExe", dir_.path() / "ZoltExe");
  for (const Caso& c : casos) {
    SCOPED_TRACE(static_cast<int>(c.tipo));
    settings_.log_enabled = c.logar;
    auto app = NovoApp(c.tipo);
    app->onGetConnectionParams = nullptr;
    if (c.gancho) app->onGetConnectionParams = [] { return std::string("/con:\"outra\""); };
    std::string linha;
    clock_.SetInstantWaits([&](int) {
      linha = platform::os::NewProcessTable()->CommandLine(app->PidLocal()).value_or("");
      app->Terminar();
    });
    EXPECT_EQ(Erro(app), "Não foi possível criar o client");
    std::vector<std::string> esperado = {"/nome:\"" + app->FName() + "\"", "/porta:" + std::to_string(app->Porta.load())};
    esperado.insert(esperado.end(), c.esperado.begin(), c.esperado.end());
    // The started program's own arguments, " /log" last.
    std::string juntos;
    for (const std::string& a : esperado) juntos += " " + a;
    EXPECT_TRUE(linha.size() >= juntos.size() && linha.compare(linha.size() - juntos.size(), juntos.size(), juntos) == 0)
        << linha << "\n" << juntos;
    if (c.logar) esperado.pop_back();
    EXPECT_EQ(app->MontarParametros(), esperado);
  }
  // Any other type is never launched.
  auto app = NovoApp(static_cast<TnTipoApp>(3));
  EXPECT_THROW(app->Rest(), std::invalid_argument);
  EXPECT_EQ(app->PidLocal(), 0);
}

TEST_F(LocalLaunchTest, ProgressIdTable) {
  struct Caso {
    TnTipoApp tipo;
    int tipo_con;
    bool servico;
    bool zero;
  };
  for (const Caso& c : std::vector<Caso>{{TnTipoApp::taWorkerApi, 0, false, true},
                                          {TnTipoApp::taWorkerJobs, 1, false, true},
                                          {TnTipoApp::taWorkerJobs, 0, true, true},
                                          {TnTipoApp::taWorkerJobs, 0, false, false},
                                          {TnTipoApp::taWorkerCloud, -1, false, false}}) {
    SCOPED_TRACE(static_cast<int>(c.tipo));
    settings_.connection_kind = c.tipo_con;
    settings_.service_mode = c.servico;
    auto app = NovoApp(c.tipo);
    const int64_t primeiro = app->IdProgresso();
    EXPECT_EQ(primeiro == 0, c.zero) << primeiro;
    clock_.Advance(std::chrono::seconds(5));
    EXPECT_EQ(app->IdProgresso(), primeiro);  // fixed at its first call
  }
}

TEST_F(LocalLaunchTest, HooksAreCalledWhenTheFlagDropsAndAtDestruction) {
  std::vector<std::string> chamadas;
  GanchosClient ganchos;
  ganchos.FOnClientParado = [&](const std::string& nome, bool rodando) {
    chamadas.push_back("parado " + nome + (rodando ? " sim" : " nao"));
  };
  ganchos.FOnClientDestruido = [&](const std::string& nome) { chamadas.push_back("destruido " + nome); };
  deps_.ganchos = &ganchos;
  {
    TnServerApp app(deps_, clock_);
    app.SetFRun(true);
    EXPECT_TRUE(app.FRun());
    app.SetFRun(false);
    EXPECT_FALSE(app.FRun());
  }
  EXPECT_THAT(chamadas, ElementsAre("parado  nao", "destruido "));
}

// ---- Remote launch on a fake node --------------------------------------------------

// A node whose CloneStart answers what the test sets and, when asked, registers
// the clone's heartbeat in the broker's registry at once.
class FakeNode final : public CloneNode, public contracts::InCloneControl {
 public:
  explicit FakeNode(broker::core::TPirelWorkerRegistry& registro) : registro_(registro) {}

  json::Value resposta;
  bool heartbeat = false;
  bool falhar = false;
  std::vector<std::string> nomes;

  std::string Host() override { return "127.0.0.1"; }
  std::string Apelido() override { return "N1"; }
  std::shared_ptr<contracts::InCloneControl> CloneControl() override {
    return std::shared_ptr<contracts::InCloneControl>(this, [](contracts::InCloneControl*) {});
  }

  void CloneStart(const std::string& nome, const json::Value&, json::Value& data, const json::Value&) override {
    nomes.push_back(nome);
    if (falhar) throw platform::rest::RemoteError(500, "nó indisponível");
    if (heartbeat) registro_.AtualizarHeartbeatClient(nome, "N1", 0, nullptr);
    data = resposta;
  }
  void CloneFinalize(const std::string&) override {}
  void Reiniciar() override {}
  void Finalizar() override {}
  json::Value Alive() override { return nullptr; }
  json::Value CPUPercent() override { return 0; }
  void GetInfo(json::Value&) override {}
  void AtualizarTrace(bool, const std::string&) override {}

 private:
  broker::core::TPirelWorkerRegistry& registro_;
};

class RemoteLaunchTest : public ::testing::Test {
 protected:
  RemoteLaunchTest() : registro_(clock_), stats_(clock_, [](std::string_view) {}), no_(std::make_shared<FakeNode>(registro_)) {
    clock_.SetInstantWaits();
    deps_.settings = &settings_;
    deps_.registro = &registro_;
    deps_.estatisticas = &stats_;
  }

  ServerAppPtr NovoApp(TnTipoApp tipo) {
    auto app = std::make_shared<TnServerApp>(deps_, clock_);
    app->FTipo = tipo;
    app->FNameBase = "VemoExe_Cxdemoana_i0_t1";
    app->FIsRemote = true;
    app->RemoteServer = no_;
    app->FSession = json::Object{{"Conexao", "demo"}};
    return app;
  }

  FakeClock clock_;
  broker::core::TPirelWorkerRegistry registro_;
  FakeWorkerSettings settings_;
  broker::core::Statistics stats_;
  ServerAppDeps deps_;
  std::shared_ptr<FakeNode> no_;
};

// Nothing answers on the clone's port: with and without its heartbeat the wait
// runs its whole 30 s, polling every 500 ms.
TEST_F(RemoteLaunchTest, CloneWithoutTimeAnswerWaitsTheFullTime) {
  for (const bool heartbeat : {true, false}) {
    SCOPED_TRACE(heartbeat);
    no_->heartbeat = heartbeat;
    no_->resposta = json::Object{{"Porta", platform::os::testing::FreeLoopbackPort()}, {"PID", 4321}};
    auto app = NovoApp(TnTipoApp::taWorkerApi);
    clock_.TakeWaits();
    try {
      app->Rest();
      ADD_FAILURE() << "ready";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Cliente nao respondeu em 30s: " + app->FName());
    }
    EXPECT_EQ(clock_.TakeWaits(), std::vector<milliseconds>(61, milliseconds(500)));
    EXPECT_EQ(app->PID.load(), 4321);
    EXPECT_THAT(stats_.ErrosDeRequisicao().back().Methodo, HasSubstr("GetClient.CriarRemoto"));
    // The client was kept: no second CloneStart.
    const size_t inicios = no_->nomes.size();
    EXPECT_NO_THROW(app->Rest());
    EXPECT_EQ(no_->nomes.size(), inicios);
  }
}

TEST_F(RemoteLaunchTest, NodeAnswersDecideTheLaunch) {
  // A node without a free port, members read without regard to case.
  no_->resposta = json::Object{{"porta", 0}};
  auto app = NovoApp(TnTipoApp::taWorkerApi);
  EXPECT_THROW(app->Rest(), product::EnLimitePortaEscravo);
  EXPECT_FALSE(app->TemRest());

  no_->resposta = json::Object{{"mensagem", "Falha ao criar, base x não encontrada."}, {"Erro", true}};
  clock_.Advance(milliseconds(7));
  try {
    app->Rest();
    ADD_FAILURE() << "ready";
  } catch (const product::EZoltBaseNaoEncontrada& e) {
    EXPECT_STREQ(e.what(), "Falha ao criar, base x não encontrada.");
  }

  // A failed CloneStart launches again with a new name (the thread and the
  // time make it, so the clock moves on).
  no_->falhar = true;
  clock_.Advance(milliseconds(7));
  EXPECT_THROW(app->Rest(), platform::rest::RemoteError);
  ASSERT_EQ(no_->nomes.size(), 3u);
  EXPECT_EQ(std::set<std::string>(no_->nomes.begin(), no_->nomes.end()).size(), 3u);

  // The job executor's controller: ready at once, no wait and no heartbeat.
  no_->falhar = false;
  no_->resposta = json::Object{{"Porta", 12345}, {"mensagem", "Iniciado"}, {"commandline", ""}, {"Erro", false}};
  auto job = NovoApp(TnTipoApp::taWorkerJobs);
  clock_.TakeWaits();
  EXPECT_NO_THROW(job->Rest());
  EXPECT_TRUE(clock_.TakeWaits().empty());
  EXPECT_EQ(job->Porta.load(), 12345);
  EXPECT_EQ(job->Rest().options().port, 12345);
  EXPECT_EQ(job->WorkerName(), "N1");
}

TEST_F(RemoteLaunchTest, NodeReferenceFollowsTheBalancingSwitch) {
  auto app = NovoApp(TnTipoApp::taWorkerJobs);
  EXPECT_EQ(app->WorkerName(), "N1");
  settings_.new_balancing = true;
  EXPECT_EQ(app->WorkerName(), "");  // no Worker set
  no_->resposta = json::Object{{"Porta", 12345}};
  EXPECT_THROW(app->Rest(), std::runtime_error);
  app->Worker = no_;
  EXPECT_NO_THROW(app->Rest());
}

// ---- Remote launch on real nodes -------------------------------------------------

// A real VemoExe node whose reservation holds one port, reporting to the test
// broker, and its real clones.
TEST(WorkerConnectionNodeTest, CloneOnARealNodeIsReadyAfterItsHeartbeat) {
  FakeClock clock;
  TestBroker broker(clock);
  testing::RealNode no(VEMOEXE_PATH, {.apelido = "N1", .clones = 1, .broker_url = broker.Url()});
  ASSERT_TRUE(no.Pronto()) << no.Output();
  FakeWorkerSettings settings;
  settings.connection_ini = no.ArquivoConexoes();
  broker::core::Statistics stats(clock, [](std::string_view) {});
  ServerAppDeps deps;
  deps.settings = &settings;
  deps.registro = &broker.Registro();
  deps.estatisticas = &stats;
  CloneNodePtr node = no.ComoCloneNode(clock);
  auto nova = [&] {
    auto app = std::make_shared<TnServerApp>(deps, clock);
    app->FTipo = TnTipoApp::taWorkerApi;
    app->FNameBase = "VemoExe_Cxdemoana_i0_t1";
    app->FIsRemote = true;
    app->RemoteServer = node;
    app->FSession = no.SessaoDemo();
    return app;
  };

  auto app = nova();
  // Each wait stands for the clone's start: it returns once the clone's
  // heartbeat reached the broker and the clone answers.
  clock.SetInstantWaits([&](int) {
    WaitForCondition([&] { return broker.Registro().ClienteRegistrado(app->FName()) && RespondeTimestamp(app->Porta); },
                     400, milliseconds(50));
  });
  try {
    app->Rest();
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what() << "\n" << no.Output();
  }
  EXPECT_EQ(app->Porta.load(), no.PrimeiraPorta());
  EXPECT_GT(app->PID.load(), 0);
  EXPECT_TRUE(broker.Registro().ClienteEstaAtivo(app->FName()));
  EXPECT_LE(clock.TakeWaits().size(), 1u);
  EXPECT_TRUE(app->Rest().ServerTimeStampSynchronize());
  EXPECT_EQ(app->WorkerName(), "N1");
  // The broker's connection section reached the node's connection INI.
  const std::string ini_no = (no.Pasta() / "Orvane.conexao.ini").string();
  EXPECT_THAT(platform::os::IniFile::Load(ini_no).ReadString("demo", "Arquivo"), "clone.db");

  // The one port is taken: the node answers port 0.
  auto segunda = nova();
  EXPECT_THROW(segunda->Rest(), product::EnLimitePortaEscravo);

  // The node ends the clone.
  node->CloneControl()->CloneFinalize(app->FName());
  EXPECT_TRUE(WaitForCondition([&] { return !platform::os::ProcessAlive(app->PID); }));
}

// A real ZoltExe controller: its CloneStart answers the port of the job server
// of the session's database, or `Erro` for a database it does not serve.
TEST(WorkerConnectionNodeTest, JobClonesOnARealControllerSkipTheWait) {
  namespace db = platform::db;
  FakeClock clock;
  clock.SetInstantWaits();
  TestBroker broker(clock);
  auto demo = db::testing::TestDatabase::Criar(db::testing::DatabaseKind::kSqlite);
  demo->CarregarArquivoSql("data/schema.sql");
  const uint16_t porta = platform::os::testing::FreeLoopbackPort();
  int faixa = platform::os::testing::FreeLoopbackPort();
  if (faixa > 65535 - 200) faixa -= 200;
  platform::rest::testing::ProgramUnderTest controlador(
      ZOLTEXE_PATH, "ZoltExe",
      {"/porta:" + std::to_string(porta), "/servidorhttp:\"" + broker.Url() + "\"",
       "/ReservaPortaIni:" + std::to_string(faixa), "/ReservaPortaFim:" + std::to_string(faixa + 199)},
      [&](const fs::path& pasta) {
        fs::copy_file(ZOLT_PATH, pasta / "Zolt");
        Escrever(pasta / "Orvane.ini", kSegredo);
        fs::permissions(pasta / "Orvane.ini", fs::perms::owner_read | fs::perms::owner_write);
        demo->EscreverSecaoIni((pasta / "Orvane.conexao.ini").string(), "demo");
        Escrever(pasta / "ZoltExe.ini", "[supervisao]\nciclotestesegundos=1\n");
        platform::os::SetProgramFolderForTest(pasta.string());
        const std::string senha = platform::cipher::Cripto("senha-do-operador");
        platform::os::SetProgramFolderForTest({});
        Escrever(pasta / "Zolt.ini",
                 "[global]\nsleep_start_secs=2\n[demo]\nusuario=operador\nsenha=" + senha + "\n");
      });
  ASSERT_TRUE(controlador.WaitReady(porta)) << controlador.Output();

  FakeWorkerSettings settings;
  broker::core::Statistics stats(clock, [](std::string_view) {});
  ServerAppDeps deps;
  deps.settings = &settings;
  deps.estatisticas = &stats;  // no registry: job clones never wait for one
  CloneNodePtr node = testing::NoDeControleLocal(clock, porta, "Z1");
  auto nova = [&](const std::string& conexao) {
    auto app = std::make_shared<TnServerApp>(deps, clock);
    app->FTipo = TnTipoApp::taWorkerJobs;
    app->FNameBase = "ZoltExe_Cx" + conexao + "_i0_t1";
    app->FIsRemote = true;
    app->RemoteServer = node;
    app->FSession = json::Object{{"Conexao", conexao}};
    return app;
  };

  auto nenhuma = nova("nenhuma");
  try {
    nenhuma->Rest();
    ADD_FAILURE() << "ready";
  } catch (const product::EZoltBaseNaoEncontrada& e) {
    EXPECT_STREQ(e.what(), "Falha ao criar, base nenhuma não encontrada.");
  }

  // Until the controller runs the database's job server it answers `Erro`;
  // each read launches again.
  auto app = nova("DEMO");
  ASSERT_TRUE(WaitForCondition(
      [&] {
        try {
          app->Rest();
          return true;
        } catch (const product::EZoltBaseNaoEncontrada&) {
          return false;
        }
      },
      600, milliseconds(100)))
      << controlador.Output();
  EXPECT_TRUE(clock.TakeWaits().empty());
  EXPECT_GE(app->Porta.load(), faixa);
  EXPECT_LT(app->Porta.load(), faixa + 50);
  // The controller hands out a job server once its process outlives the start
  // watch; it may still be opening its listener.
  EXPECT_TRUE(WaitForCondition([&] { return app->Rest().ServerTimeStampSynchronize(); }, 300, milliseconds(100)));
  EXPECT_EQ(broker.Chamadas("HeartbeatClient"), 0);
}

}  // namespace
}  // namespace broker::pools
