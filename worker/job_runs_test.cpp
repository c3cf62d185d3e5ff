#include "worker/job_runs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "contracts/servico_modulo.h"
#include "platform/db/connection.h"
#include "platform/db/testing/test_databases.h"
#include "platform/os/testing/temp_dir.h"
#include "platform/os/testing/wait.h"
#include "product/process_runner.h"
#include "product/product_demo.h"
#include "platform/rest/json.h"
#include "platform/rest/rest_client.h"
#include "platform/rest/rest_server.h"
#include "platform/rest/testing/loopback.h"
#include "platform/rest/testing/raw_http.h"
#include "worker/action_catalogue.h"
#include "worker/general_services.h"
#include "worker/host_options.h"
#include "worker/testing/fake_service_host.h"
#include "worker/testing/service_server.h"

namespace worker {
namespace {

namespace json = platform::json;
using namespace std::chrono_literals;
using platform::rest::testing::LoopbackServer;
using platform::rest::testing::RawAnswer;
using testing::FakeServiceHost;

TEST(StatusDoResultadoTest, WorkerAndExecutorRules) {
  const auto worker = TextosErroWorker();
  const auto executor = TextosErroExecutor();
  struct Case {
    const char* texto;
    int no_worker;
    int no_executor;
  } cases[] = {
      {R"({"Sucesso":true})", 200, 200},
      {R"({"Erro":"x"})", 500, 500},
      {R"({"error":"x"})", 500, 500},
      // The bare word: only the executor's rule looks for it.
      {"falhou com error interno", 200, 500},
      {R"({"errors":[]})", 200, 500},
      // Case-sensitive: a capital E is not "error", and "Error" is not "Erro".
      {R"({"Error":"x"})", 200, 200},
      {"Erro sem aspas", 200, 200},
      {"Out of memory", 500, 500},
      {"out of memory", 200, 200},
      {"EOutOfMemory: Insufficient memory for this operation", 500, 500},
      {"Invalid class typecast", 500, 500},
      {"", 200, 200},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusDoResultado(c.texto, worker), c.no_worker) << c.texto;
    EXPECT_EQ(StatusDoResultado(c.texto, executor), c.no_executor) << c.texto;
  }
}

// The load and the process and job methods over a fake host, on a loopback port.
class JobRunsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Valores().Limpar();
    product::RegistrarAcoesDemo(host_.clock());
  }
  void TearDown() override {
    Valores().Limpar();
    product::SetFnOnExternalProgresso({});
    // The demo actions hold the host's clock.
    for (std::string_view nome : product::AcoesDemo()) product::RegistrarProcesso(std::string(nome), {});
  }

  void Iniciar(std::vector<std::string> textos_erro = TextosErroWorker()) {
    auto rest = std::make_shared<platform::rest::RestServer>("root", host_.clock());
    AdicionarServicosGerais(*rest, host_);
    AdicionarServicosJobs(*rest, host_, OpcoesJobs{.textos_erro = std::move(textos_erro), .instancia = "Teste"});
    server_ = std::make_unique<LoopbackServer>(std::vector<platform::rest::RestServerPtr>{rest});
  }

  RawAnswer Call(std::string_view method, std::string_view target, std::string_view body = {}) {
    return server_->Call(method, target, body);
  }
  RawAnswer Processo(std::string_view query, std::string_view body = {}) {
    return Call("POST", "/root/ZoltDMJobsProcessoExecutar?" + std::string(query), body);
  }
  platform::os::testing::FakeClock& Relogio() { return host_.relogio_proprio; }

  FakeServiceHost host_;
  std::unique_ptr<LoopbackServer> server_;
};

TEST_F(JobRunsTest, ExecutarNamesTheExecutorCorrectsValuesAndRunsTheJobProcessor) {
  Iniciar();
  ASSERT_EQ(Call("GET", "/root/Carregar?_ANomeClient=ZoltExe_Cxdemo_i0_t1&_AIdProgresso=0").status, 200);
  // The job processor is the packages'; an echo stands in for it here.
  product::RegistrarProcesso(std::string(kProcessoJobs),
                         [](json::Object& p, bool requerido) {
                           json::Object r;
                           r["p"] = p;
                           r["requerido"] = requerido;
                           return json::Value(r);
                         });
  RawAnswer a = Call("POST", "/root/ZoltDMJobsExecutar?_AValorRondomicoParaRequerido=Sim",
                     R"({"pNomeExecutor":"outro","Rotina":"  12 "})");
  product::RegistrarProcesso(std::string(kProcessoJobs), {});
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"p":{"pNomeExecutor":"ZoltExe_Cxdemo_i0_t1","Rotina":"12"},"requerido":false})");
  EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(host_.TentativasEntrar(), 1);
  EXPECT_EQ(host_.Profundidade(), 0);

  // Without it the run answers the runner's error document, as a failure.
  a = Call("POST", "/root/ZoltDMJobsExecutar", "");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(json::GetString(json::Parse(a.body), "Erro"), "Processo \"TnDPExecutorJobs\" não encontrado.");
}

TEST_F(JobRunsTest, ProcessoExecutarAnswersEveryKindOfRequest) {
  Iniciar();
  for (std::string_view rota : {"VemoDMProcessoProcessoExecutar", "ZoltDMJobsProcessoExecutar"}) {
    SCOPED_TRACE(rota);
    struct Case {
      std::string query;
      std::string body;
      int status;
      std::string answer;  // whole answer, or a fragment of an error answer
    } cases[] = {
        {"_AActionName=DemoEco&_AValorRondomicoParaRequerido=Sim", R"({"a":" b "})", 200,
         R"({"Parametros":{"a":"b"},"Requerido":true})"},
        // The flag is exactly "Sim".
        {"_AActionName=DemoEco&_AValorRondomicoParaRequerido=sim", "{}", 200, R"({"Parametros":{},"Requerido":false})"},
        {"_AActionName=demoeco", " \r\n ", 200, R"({"Parametros":{},"Requerido":false})"},
        {"_AActionName=DemoErro", R"({"mensagem":"quebrou"})", 500, R"({"Erro":"quebrou","error":"quebrou"})"},
        {"_AActionName=Inexistente", "", 500, R"({"Erro":"Processo \"Inexistente\" não encontrado."})"},
        {"_AActionName=DemoEco", "{\"a\":", 400, "Corpo da requisição inválido"},
        {"_AActionName=DemoEco", "[1,2]", 400, "esperado um objeto JSON"},
        {"", "{}", 400, "_AActionName"},
    };
    for (const Case& c : cases) {
      RawAnswer a = Call("POST", "/root/" + std::string(rota) + "?" + c.query, c.body);
      EXPECT_EQ(a.status, c.status) << c.query << " " << c.body << " -> " << a.body;
      if (c.status == 400) {
        EXPECT_NE(a.body.find(c.answer), std::string::npos) << a.body;
      } else {
        EXPECT_EQ(a.body, c.answer) << c.query;
      }
      // Every way out leaves the container lock.
      EXPECT_EQ(host_.Profundidade(), 0) << c.query;
    }
  }
}

TEST_F(JobRunsTest, TheExecutorsRuleReadsTheBareWord) {
  Iniciar(TextosErroExecutor());
  RawAnswer a = Processo("_AActionName=DemoEco", R"({"nota":"sem error algum"})");
  EXPECT_EQ(a.status, 500) << a.body;
  EXPECT_EQ(a.body, R"({"Parametros":{"nota":"sem error algum"},"Requerido":false})");
}

TEST_F(JobRunsTest, DropHeaderAfterMoreThan240WholeMinutesSinceTheFirstRun) {
  Iniciar();
  auto derruba = [&] { return Processo("_AActionName=DemoEco").HasLine("_ADerrubarClient=sim"); };
  ASSERT_EQ(Call("GET", "/root/Carregar?_ANomeClient=c&_AIdProgresso=0").status, 200);
  EXPECT_FALSE(derruba());  // the first run records its time
  Relogio().Advance(240min + 30s);
  EXPECT_FALSE(derruba());
  Relogio().Advance(30s);
  EXPECT_TRUE(derruba());
  EXPECT_TRUE(derruba());
  // The worker's process run and the job runs read the same time.
  EXPECT_TRUE(Call("POST", "/root/VemoDMProcessoProcessoExecutar?_AActionName=DemoEco")
                  .HasLine("_ADerrubarClient=sim"));
  EXPECT_TRUE(Call("POST", "/root/ZoltDMJobsExecutar").HasLine("_ADerrubarClient=sim"));
  // A new load starts the count again.
  ASSERT_EQ(Call("GET", "/root/Carregar?_ANomeClient=c&_AIdProgresso=0").status, 200);
  Relogio().Advance(300min);
  EXPECT_FALSE(derruba());
}

TEST_F(JobRunsTest, ProgressGoesToTheKeptIdOnlyWhileTheRunLasts) {
  Iniciar();
  // Reports progress and answers what the run saw of it.
  product::RegistrarProcesso("TesteProgresso", [](json::Object&, bool) {
    json::Object r;
    r["receptor"] = product::TemFnOnExternalProgresso();
    product::ReportarProgresso(55, "meio");
    const int64_t id = json::AsInt(json::Value(product::IDProgressoAtual()), 0);
    r["id"] = id;
    if (auto p = product::PegarProgresso(id)) {
      r["percentual"] = p->percentual;
      r["mensagem"] = p->mensagem;
    }
    return json::Value(r);
  });
  product::RegistrarProcesso("TesteProgressoFalha", [](json::Object&, bool) -> json::Value {
    product::ReportarProgresso(10, "antes da falha");
    throw std::runtime_error("falha no processo");
  });

  ASSERT_EQ(Call("GET", "/root/Carregar?_ANomeClient=c&_AIdProgresso=7").status, 200);
  RawAnswer a = Processo("_AActionName=TesteProgresso");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"receptor":true,"id":7,"percentual":55,"mensagem":"meio"})");
  EXPECT_FALSE(product::TemFnOnExternalProgresso());
  EXPECT_FALSE(product::PegarProgresso(7).has_value());

  // A failed run closes the progress and still answers as a failure.
  a = Processo("_AActionName=TesteProgressoFalha");
  EXPECT_EQ(a.status, 500);
  EXPECT_NE(a.body.find("falha no processo"), std::string::npos) << a.body;
  EXPECT_FALSE(product::TemFnOnExternalProgresso());
  EXPECT_FALSE(product::PegarProgresso(7).has_value());
  EXPECT_EQ(host_.Profundidade(), 0);

  // Without a progress id there is no receiver.
  ASSERT_EQ(Call("GET", "/root/Carregar?_ANomeClient=c&_AIdProgresso=0").status, 200);
  a = Processo("_AActionName=TesteProgresso");
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find(R"("receptor":false)"), std::string::npos) << a.body;

  product::RegistrarProcesso("TesteProgresso", {});
  product::RegistrarProcesso("TesteProgressoFalha", {});
}

// What a run saw of its progress, as its answer.
json::Value SeenProgress(const std::string& nome) {
  json::Object r;
  r["nome"] = nome;
  r["receptor"] = product::TemFnOnExternalProgresso();
  if (auto p = product::PegarProgresso(json::AsInt(json::Value(product::IDProgressoAtual()), 0))) {
    r["percentual"] = p->percentual;
    r["mensagem"] = p->mensagem;
  }
  return r;
}

TEST_F(JobRunsTest, OverlappingRunsOfOneProgressIdKeepTheirOwnProgress) {
  Iniciar();
  // The first run reports, then waits for the test while the second one
  // arrives; each answers what it sees of its progress at its end.
  std::promise<void> soltar;
  std::shared_future<void> solto = soltar.get_future().share();
  std::atomic<bool> primeiro_rodando{false};
  product::RegistrarProcesso("TesteProgressoLongo", [&](json::Object& p, bool) {
    const std::string nome = json::GetString(p, "nome");
    product::ReportarProgresso(nome == "A" ? 40 : 70, nome);
    if (nome == "A") {
      primeiro_rodando = true;
      solto.wait();
    }
    return SeenProgress(nome);
  });
  ASSERT_EQ(Call("GET", "/root/Carregar?_ANomeClient=c&_AIdProgresso=7").status, 200);
  const int entradas = host_.TentativasEntrar();

  auto correr = [&](std::string body) {
    return std::async(std::launch::async, [this, body] { return Processo("_AActionName=TesteProgressoLongo", body); });
  };
  auto primeiro = correr(R"({"nome":"A"})");
  ASSERT_TRUE(platform::os::testing::WaitForCondition([&] { return primeiro_rodando.load(); }));
  auto segundo = correr(R"({"nome":"B"})");
  // The second run is at the frame's door: whatever it set up before it, it did.
  ASSERT_TRUE(platform::os::testing::WaitForCondition([&] { return host_.TentativasEntrar() == entradas + 2; }));
  soltar.set_value();

  const RawAnswer a = primeiro.get();
  const RawAnswer b = segundo.get();
  EXPECT_EQ(a.body, R"({"nome":"A","receptor":true,"percentual":40,"mensagem":"A"})");
  EXPECT_EQ(b.body, R"({"nome":"B","receptor":true,"percentual":70,"mensagem":"B"})");
  // Both closed what they opened.
  EXPECT_FALSE(product::TemFnOnExternalProgresso());
  EXPECT_FALSE(product::PegarProgresso(7).has_value());
  EXPECT_EQ(host_.Profundidade(), 0);
  product::RegistrarProcesso("TesteProgressoLongo", {});
}

TEST_F(JobRunsTest, RelatorioRunsNothingAndWritesNoAnswer) {
  Iniciar();
  ASSERT_EQ(Call("GET", "/root/Carregar?_ANomeClient=c&_AIdProgresso=0").status, 200);
  for (std::string_view alvo :
       {"/root/VemoDMProcessoRelatorio?_AActionName=TnRelEstab", "/root/VemoDMProcessoRelatorio"}) {
    RawAnswer a = Call("POST", alvo, R"({"ReportFor":"1"})");
    // The framework's answer to a method that wrote none, not an error.
    EXPECT_EQ(a.status, 200) << alvo;
    EXPECT_EQ(a.body, "") << alvo;
  }
  // Outside the frame, and the drop rule's time is still unset.
  EXPECT_EQ(host_.TentativasEntrar(), 0);
  EXPECT_EQ(Valores().PrimeiroProcessamento(), ServiceValues::DataHora{});
}

// A process run looks its action up by the name the catalogue holds: for a
// payroll sequence that is DMSequenciaProcessos<code>, what is left of
// actTnFpaDMSequenciaProcessos<code> once the catalogue drops eight characters.
// Neither the long name nor the menu's short name with "act" or "actT" put
// back reaches it.
TEST_F(JobRunsTest, SequenceActionsRunByTheirCatalogueName) {
  auto base = platform::db::testing::TestDatabase::Criar(platform::db::testing::DatabaseKind::kSqlite);
  base->CarregarDemo();
  platform::db::TnDMConexao conexao(base->Parametros());
  product::TnClassList classes;
  product::RegistrarProdutoDemo(classes);
  platform::os::testing::TempDir pasta;
  const std::string p = pasta.path().string() + "/";
  product::TnActionList staging("actListOwner");
  product::TnActionList catalogo;
  CriarActions(staging, catalogo,
               {.console = nullptr,
                .classes = &classes,
                .caminhos = product::PowerPaths{.Relatorio = p, .UsuRelatorio = p, .RelatorioSeq = p,
                                                .UsuRelatorioSeq = p, .UsuConsultas = p, .PlanilhaCTB = p,
                                                .UsuPlanilhaCTB = p, .Processos = p, .UsuProcessos = p},
                .produto = product::TnProduto::tpOrvane,
                .conexao = &conexao});
  product::SetFnActionListDireitos(&catalogo);
  Iniciar();
  struct Case {
    std::string nome;
    int status;
    std::string answer;
  } cases[] = {
      {"DMSequenciaProcessos5", 200, R"({"Parametros":{"mes":"03","CodigoSequencia":5},"Requerido":true})"},
      {"dmsequenciaprocessos1", 200, R"({"Parametros":{"mes":"03","CodigoSequencia":1},"Requerido":true})"},
      {"actTnFpaDMSequenciaProcessos5", 500,
       R"({"Erro":"Processo \"actTnFpaDMSequenciaProcessos5\" não encontrado."})"},
      // The menu's short name (the catalogue name without "act"'s three characters).
      {"equenciaProcessos5", 500, R"({"Erro":"Processo \"equenciaProcessos5\" não encontrado."})"},
      {"actequenciaProcessos5", 500, R"({"Erro":"Processo \"actequenciaProcessos5\" não encontrado."})"},
      {"actTequenciaProcessos5", 500, R"({"Erro":"Processo \"actTequenciaProcessos5\" não encontrado."})"},
      // No such sequence; a process action that is not a sequence.
      {"DMSequenciaProcessos3", 500, R"({"Erro":"Processo \"DMSequenciaProcessos3\" não encontrado."})"},
      {"actTnDPExemplo", 500, R"({"Erro":"Processo \"actTnDPExemplo\" não encontrado."})"},
  };
  ASSERT_NE(catalogo.Find("DMSequenciaProcessos5"), nullptr);
  for (const Case& c : cases) {
    RawAnswer a = Call("POST",
                       "/root/VemoDMProcessoProcessoExecutar?_AValorRondomicoParaRequerido=Sim&_AActionName=" + c.nome,
                       R"({"mes":" 03 "})");
    EXPECT_EQ(a.status, c.status) << c.nome;
    EXPECT_EQ(a.body, c.answer) << c.nome;
  }
  product::SetFnActionListDireitos(nullptr);
}

// The interface form over the module service, on a stand-in main thread, with
// the same host and demo actions.
using ProcessoExecutarInterfaceTest = JobRunsTest;

TEST_F(ProcessoExecutarInterfaceTest, AnswersTheRunnersValueOfTheBodyThroughTheAnsiCodePage) {
  testing::ServiceServer server(host_);
  auto client = server.Client();
  contracts::ServicoModuloProxy proxy(*client);
  struct Case {
    std::string acao, valor, body;
    std::string answer;
  } cases[] = {
      // Characters outside Windows-1252 come back as '?'; the rest stay.
      {"DemoEco", "Sim", R"({"nome":" João ā 😀 € ", "n":1})",
       R"({"Parametros":{"nome":"João ? ? €","n":1},"Requerido":true})"},
      {"DemoEco", "sim", " \r\n", R"({"Parametros":{},"Requerido":false})"},
      {"DemoErro", "", R"({"mensagem":"quebrou"})", R"({"Erro":"quebrou","error":"quebrou"})"},
      {"Inexistente", "", "", R"({"Erro":"Processo \"Inexistente\" não encontrado."})"},
  };
  for (const Case& c : cases) {
    const json::Value r = proxy.ProcessoExecutar(c.acao, c.valor, c.body);
    // The value itself, not its text.
    EXPECT_TRUE(r.is_object()) << c.acao;
    EXPECT_EQ(json::Serialize(r), c.answer) << c.acao;
  }
  // Every call in the frame; the drop rule's time is the method forms' alone.
  EXPECT_EQ(host_.TentativasEntrar(), 4);
  EXPECT_EQ(host_.Profundidade(), 0);
  EXPECT_EQ(Valores().PrimeiroProcessamento(), ServiceValues::DataHora{});
}

TEST_F(ProcessoExecutarInterfaceTest, FailuresReachTheCallerAndLeaveTheFrame) {
  // On the HTTP threads: see ServicoModuloTest.MethodsOfLaterServicesAnswerNotAvailable.
  testing::ServiceServer server(host_, platform::rest::ExecutionMode::kHttpThread);
  auto client = server.Client();
  contracts::ServicoModuloProxy proxy(*client);
  product::RegistrarProcesso("TesteFalha", [](json::Object&, bool) -> json::Value {
    throw std::runtime_error("falha no processo");
  });
  struct Case {
    std::string acao, body;
    int status;
    std::string fragmento;
  } cases[] = {
      {"TesteFalha", "{}", 500, "falha no processo"},
      {"DemoEco", "[1]", 400, "esperado um objeto JSON"},
  };
  for (const Case& c : cases) {
    try {
      proxy.ProcessoExecutar(c.acao, "", c.body);
      ADD_FAILURE() << c.acao << ": no error";
    } catch (const platform::rest::RemoteError& e) {
      EXPECT_EQ(e.status(), c.status) << c.acao;
      EXPECT_NE(std::string(e.what()).find(c.fragmento), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(host_.Profundidade(), 0);
  product::RegistrarProcesso("TesteFalha", {});
}

}  // namespace
}  // namespace worker
