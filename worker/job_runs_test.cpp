#include "worker/job_runs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "product/process_runner.h"
#include "platform/rest/json.h"
#include "platform/rest/rest_server.h"
#include "platform/rest/testing/loopback.h"
#include "platform/rest/testing/raw_http.h"
#include "worker/general_services.h"
#include "worker/host_options.h"
#include "worker/testing/fake_service_host.h"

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

// The load and the two job methods over a fake host, on a loopback port.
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
    RawAnswer a = Processo(c.query, c.body);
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
  // Job runs read the same time.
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

}  // namespace
}  // namespace worker
