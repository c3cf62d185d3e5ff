/*
 * Drives the general services over HTTP against a server built on a fake host, then checks both
 * the answers and the traces left in the host: lock attempts, frame depth, log lines and load
 * counts. Several services are reached in two forms, a GET on a method name and an interface call
 * with JSON arguments, and the tests pin where the two differ, mainly in URL decoding. The first
 * fixture needs no database. The second gives the host a real connection and reads the tables back
 * through another one. Values kept in Valores() outlive a request, so the fixtures clear them
 * before a test.
 */
#include "worker/general_services.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/wait.h"
#include "platform/db/connection.h"
#include "product/startup.h"
#include "platform/db/testing/test_databases.h"
#include "platform/rest/json.h"
#include "platform/rest/logging.h"
#include "platform/rest/rest_client.h"
#include "worker/testing/fake_service_host.h"
#include "worker/testing/service_server.h"

namespace worker {
namespace {

namespace db = platform::db;
namespace json = platform::json;
namespace log = platform::log;
using namespace std::chrono_literals;
using testing::FakeServiceHost;
using testing::ServiceServer;

// The one wait asked of `relogio` (in instant-wait mode) since the last call;
// 0 when none was asked.
std::chrono::milliseconds Retirar(platform::os::testing::FakeClock& relogio) {
  std::vector<std::chrono::milliseconds> esperas = relogio.TakeWaits();
  // A second wait fails the test but is still added to the result: waits of 250 and 250 would
  // return 500, so the caller's comparison fails too.
  EXPECT_LE(esperas.size(), 1u);
  auto total = std::chrono::milliseconds{0};
  for (auto e : esperas) total += e;
  return total;
}

class ServicosGeraisTest : public ::testing::Test {
 protected:
  // Clearing on both sides keeps a progress id or client name from leaking in from an earlier test
  // or out to a later one.
  void SetUp() override { Valores().Limpar(); }
  void TearDown() override { Valores().Limpar(); }

  // Dereferences client_, so Iniciar must have run first.
  platform::rest::RawResponse Get(const std::string& target) { return client_->Call("GET", target); }

  FakeServiceHost host_;
  // Empty until Iniciar, which lets a test configure host_ before the server exists. Members are
  // destroyed in reverse order: the client goes first, then the server, then the host it refers
  // to.
  std::optional<ServiceServer> server_;
  std::unique_ptr<platform::rest::RestClient> client_;

  void Iniciar() {
    server_.emplace(host_);
    client_ = server_->Client();
  }
};

TEST_F(ServicosGeraisTest, EchoDecodesTheQueryInsideTheFrame) {
  Iniciar();
  auto r = Get("/root/VemoDmDadosGeraisEcho?ola%20mundo");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ola mundo");
  // The lower-case name still finds the method, and a request without a query echoes an empty
  // body.
  r = Get("/root/vemodmdadosgeraisecho");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  // One entry for each of the two requests; depth 0 shows that both left the frame again.
  EXPECT_EQ(host_.TentativasEntrar(), 2);
  EXPECT_EQ(host_.Profundidade(), 0);
}

TEST_F(ServicosGeraisTest, StatusAtividadeLogsItsQueryMasked) {
  Iniciar();
  // IdHolvi is missing: the request fails after its lines were written.
  auto r = Get("/root/VemoDmDadosGeraisAtualizarStatusAtividade?Status=X&senha=s3cr3t&token=t0k3n");
  EXPECT_EQ(r.status, 400);
  // The whole log is compared, so an extra line would fail too. Status passes through, the value
  // of senha is blanked and that of token is replaced by a fixed word.
  EXPECT_EQ(host_.Log(), (std::vector<std::string>{"/root/VemoDmDadosGeraisAtualizarStatusAtividade",
                                                   "Status=X&senha=&token=hiddentoken"}));
}

// The text counts only if all of it is an integer that fits; otherwise the wait is 1000 ms. A
// number is then held between 0 and the limit: "12x" gives 1000 rather than 12, "-5" gives 0, and
// "250" under a limit of 100 gives 100.
TEST(TempoSleep, ArgumentRules) {
  struct Caso {
    const char* texto;
    int64_t limite_ms;
    int64_t espera_ms;
  } casos[] = {
      {"250", 600000, 250},       {"", 600000, 1000},        {"a=1", 600000, 1000},
      {"abc", 600000, 1000},      {"12x", 600000, 1000},     {"-5", 600000, 0},
      {"0", 600000, 0},           {"+40", 600000, 40},       {"99999999", 600000, 600000},
      {"99999999999999999999", 600000, 1000},  // does not fit: not an integer
      {"250", 100, 100},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(TempoSleep(c.texto, std::chrono::milliseconds(c.limite_ms)).count(), c.espera_ms)
        << "\"" << c.texto << "\" limite " << c.limite_ms;
  }
}

TEST_F(ServicosGeraisTest, SleepWaitsOnTheHostClockInBothForms) {
  platform::os::testing::FakeClock relogio;
  relogio.SetInstantWaits();
  host_.relogio = &relogio;
  // Low enough for the 9000000 case to reach it: the wait is cut to 5000 while the answer still
  // repeats the 9000000 that was sent.
  host_.limite_sleep = 5000ms;
  Iniciar();
  struct Caso {
    // The two forms differ only in the last case: the method receives "um%20dois" and decodes it,
    // while the interface is given the decoded text directly.
    std::string query;  // method form, as sent
    std::string arg;    // interface form
    std::string resposta_metodo;
    int64_t espera_ms;
  } casos[] = {
      {"250", "250", "250", 250},
      {"nome=valor", "nome=valor", "nome=valor", 1000},
      {"", "", "", 1000},
      {"-20", "-20", "-20", 0},
      {"9000000", "9000000", "9000000", 5000},
      {"um%20dois", "um dois", "um dois", 1000},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.query);
    auto r = Get("/root/VemoDmDadosGeraisSleep" + (c.query.empty() ? "" : "?" + c.query));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.resposta_metodo);
    // Taking the waits also empties the record, so the interface call below is measured on its
    // own.
    EXPECT_EQ(Retirar(relogio).count(), c.espera_ms);

    auto res = client_->CallInterface("ServicoModulo", "Sleep", json::Array{json::Value(c.arg)});
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0], json::Value(c.arg));  // unchanged, never decoded
    EXPECT_EQ(Retirar(relogio).count(), c.espera_ms);
  }
  EXPECT_EQ(host_.Profundidade(), 0);
}

TEST_F(ServicosGeraisTest, MethodSleepBlocksFramedCallsWhileInterfaceEchoAnswers) {
  platform::os::testing::FakeClock relogio;
  host_.relogio = &relogio;
  Iniciar();
  // Each concurrent call gets its own client, leaving client_ free for the interface call while
  // the other two are blocked.
  auto c_sleep = server_->Client();
  auto c_framed = server_->Client();

  // This clock is not in instant-wait mode, so the sleep stays blocked until the test advances it
  // by the full 250 ms.
  auto dormindo = std::async(std::launch::async, [&] { return c_sleep->Call("GET", "/root/VemoDmDadosGeraisSleep?250"); });
  relogio.WaitForWaiters(1);  // the sleep holds the frame now

  // The interface Echo runs on the main thread without the lock.
  auto eco = client_->CallInterface("ServicoModulo", "Echo", json::Array{json::Value("a%20b")});
  ASSERT_EQ(eco.size(), 1u);
  EXPECT_EQ(eco[0], json::Value("a%20b"));

  auto enquadrada =
      std::async(std::launch::async, [&] { return c_framed->Call("GET", "/root/VemoDmDadosGeraisEcho?x"); });
  // The sleep made the first attempt and the interface Echo made none, so a count of 2 means that
  // the framed Echo has arrived. Advancing the clock earlier could let the sleep finish before the
  // two calls ever competed.
  platform::os::testing::WaitForCondition([&] { return host_.TentativasEntrar() >= 2; }, 2000);
  ASSERT_EQ(host_.TentativasEntrar(), 2);  // the framed call is at the lock
  // One millisecond short of the 250 asked for. The zero-length waits below only poll, so they
  // show that both calls are still pending without blocking the test.
  relogio.Advance(249ms);
  EXPECT_NE(dormindo.wait_for(0s), std::future_status::ready);
  EXPECT_NE(enquadrada.wait_for(0s), std::future_status::ready);

  // Completes the 250 ms: the sleep returns and leaves the frame, and only then can the framed
  // Echo enter and answer.
  relogio.Advance(1ms);
  auto r1 = dormindo.get();
  auto r2 = enquadrada.get();
  EXPECT_EQ(r1.body, "250");
  EXPECT_EQ(r2.body, "x");
  EXPECT_EQ(host_.Profundidade(), 0);
}

TEST_F(ServicosGeraisTest, CarregarWithNonNumericProgressIdStillLoads) {
  Iniciar();
  // Set beforehand so that the check for an empty DataHora below proves that Carregar resets it.
  Valores().DefinirPrimeiroProcessamento(std::chrono::system_clock::now());
  auto r = Get("/root/Carregar?_ANomeClient=Cliente%20A&_AIdProgresso=abc");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, product::RETORNO_CARREGAR);
  EXPECT_EQ(host_.Carregamentos(), 1);
  EXPECT_EQ(Valores().NomeClient(), "Cliente A");
  EXPECT_EQ(Valores().IdProgresso(), 0);
  EXPECT_EQ(Valores().PrimeiroProcessamento(), ServiceValues::DataHora{});
  EXPECT_EQ(host_.TentativasEntrar(), 0);  // outside the lock

  // Lies below the 32-bit minimum of -2147483648, so the id must be kept in 64 bits; negative ids
  // are accepted as well.
  r = Get("/root/Carregar?_ANomeClient=B&_AIdProgresso=-9000000000");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Valores().IdProgresso(), -9000000000);
  EXPECT_EQ(host_.Carregamentos(), 2);
}

TEST_F(ServicosGeraisTest, CarregarFailuresAreLoggedAndAnswered) {
  Iniciar();
  log::CaptureForTest captura(log::kError);
  // Without _AIdProgresso the request is refused before the load runs, unlike a present but
  // non-numeric id, which loads with id 0.
  auto r = Get("/root/Carregar?_ANomeClient=A");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(host_.Carregamentos(), 0);
  EXPECT_TRUE(captura.Contains(log::kError, "Carregar Erro: "));

  // Dropping the first failure's lines ensures that the next match comes from the exception thrown
  // by the load.
  captura.Clear();
  host_.ao_carregar = [] { throw std::runtime_error("pacote ausente"); };
  r = Get("/root/Carregar?_ANomeClient=A&_AIdProgresso=1");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("pacote ausente"), std::string::npos);
  EXPECT_TRUE(captura.Contains(log::kError, "Carregar Erro: pacote ausente"));

  // The interface form logs the same line. On the HTTP threads: see
  // ServicoModuloTest.MethodsOfLaterServicesAnswerNotAvailable.
  ServiceServer http(host_, platform::rest::ExecutionMode::kHttpThread);
  auto cliente_http = http.Client();
  captura.Clear();
  // The ao_carregar hook is still set, so this load throws as well and reaches the client as a
  // remote error.
  EXPECT_THROW(cliente_http->CallInterface("ServicoModulo", "Carregar", json::Array{json::Value("A"), json::Value(3)}),
               platform::rest::RemoteError);
  EXPECT_TRUE(captura.Contains(log::kError, "Carregar Erro: pacote ausente"));
  // The id passed to the interface form stays recorded even though the load failed.
  EXPECT_EQ(Valores().IdProgresso(), 3);
}

TEST_F(ServicosGeraisTest, VersionTakesTheLockAndAnswersJson) {
  // The inner quotes make the answer valid JSON only if they are escaped; text pasted in unescaped
  // would not parse back to this value.
  host_.versao = "2.0 \"beta\"";
  Iniciar();
  auto r = Get("/root/VemoDmDadosGeraisPegarVersaoOrvane");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::GetString(json::Parse(r.body), "Versao"), "2.0 \"beta\"");
  auto res = client_->CallInterface("ServicoModulo", "PegarVersaoOrvane", json::Array{});
  ASSERT_EQ(res.size(), 1u);
  // The interface answers the same JSON text as a string value, not as a nested object.
  EXPECT_EQ(res[0], json::Value(r.body));
  EXPECT_EQ(host_.TentativasEntrar(), 2);
  EXPECT_EQ(host_.Profundidade(), 0);
}

TEST_F(ServicosGeraisTest, PerformanceTextIsDecodedOnlyByTheMethodFormAndCleared) {
  host_.linhas_performance = {"conexao%20ok", "12 ms"};
  Iniciar();
  auto r = Get("/root/nInfoPerf2");
  EXPECT_EQ(r.status, 200);
  // Each line is preceded by a line break, so the text starts with one. The method form turns
  // "conexao%20ok" into "conexao ok"; the interface form below keeps the %20.
  EXPECT_EQ(r.body, "\r\nconexao ok\r\n12 ms");
  EXPECT_EQ(host_.UltimoTeste(), 2);
  EXPECT_EQ(Valores().TextoPerformance(), "");

  auto res = client_->CallInterface("ServicoModulo", "nInfoPerf1", json::Array{});
  EXPECT_EQ(res[0], json::Value("\r\nconexao%20ok\r\n12 ms"));
  EXPECT_EQ(host_.UltimoTeste(), 1);

  // A test that throws must also clear the collected text and leave the frame, or the next answer
  // would begin with leftovers.
  host_.ao_testar = [] { throw std::runtime_error("servidor fora"); };
  r = Get("/root/nInfoPerf1");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Valores().TextoPerformance(), "");
  EXPECT_EQ(host_.Profundidade(), 0);
}

// ---- Status update on a real database ------------------------------------------

class StatusAtividadeTest : public db::testing::DatabasesTest {
 protected:
  void SetUp() override {
    DatabasesTest::SetUp();
    // A skip raised in the base SetUp returns only from that function, so without this check the
    // code below would go on to use the database.
    if (IsSkipped()) return;
    Valores().Limpar();
    db().CarregarDemo();
    conexao_.emplace(db().Parametros());
    host_.conexao = &*conexao_;
  }

  // StatusArquivo, MD5STATUSHOLVI and STATUSHOLVI of the rows of `id`.
  std::vector<std::string> Status(const std::string& id) {
    auto con = db().Conectar();
    std::vector<std::string> out;
    for (const char* sql : {"SELECT StatusArquivo AS s FROM ParmoOcorrenciaPesquisa WHERE IdHolvi = :id",
                            "SELECT MD5STATUSHOLVI AS s FROM MD5ATRIBSROBO WHERE MD5IDHOLVI = :id",
                            "SELECT STATUSHOLVI AS s FROM ZABRIPUBLICACAOOCORRENCIA WHERE HOLVIID = :id"}) {
      auto ds = con->Abrir(sql, {{"id", id}});
      // The marker tells a missing row apart from a row whose status is empty.
      out.push_back(ds->Eof() ? "<nenhuma>" : ds->FieldByName("s").AsString());
    }
    return out;
  }

  // Makes every UPDATE of `tabela` fail with `mensagem`.
  void FalharAtualizacoes(const std::string& tabela, const std::string& mensagem) {
    auto con = db().Conectar();
    // The condition "1 = 1" holds for every row, and the table name inside the trigger name lets
    // one test block several tables.
    platform::db::testing::CriarGatilhoDeFalha(*con, "falha_" + tabela, "UPDATE", tabela, "1 = 1", mensagem);
  }

  FakeServiceHost host_;
  std::optional<db::TnDMConexao> conexao_;
};

TEST_P(StatusAtividadeTest, QuotesAreStoredAsSentInAllThreeTables) {
  // Quotes of both kinds, a semicolon and a comment mark would break or alter a statement built by
  // joining text; accents check the encoding on the way to the database and back.
  const std::string status = "Concluído 'ok' \"x\"; --";
  {
    // The inner block ends the client and the server before the tables are read.
    ServiceServer server(host_);
    auto client = server.Client();
    auto r = client->Call("GET", "/root/VemoDmDadosGeraisAtualizarStatusAtividade?Status=" +
                                     platform::rest::UrlEncode(status) + "&IdHolvi=hv-1001");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "OK");
  }
  EXPECT_EQ(Status("hv-1001"), (std::vector<std::string>{status, status, status}));
  EXPECT_EQ(Status("hv-1002")[0], "Pendente");  // other rows untouched
  EXPECT_EQ(host_.Profundidade(), 0);
  EXPECT_TRUE(conexao_->ControleConexaoLigado());
}

TEST_P(StatusAtividadeTest, InterfaceFormTakesIdFirstAndAnswersOk) {
  // The quote in the id checks the WHERE side, as the previous test does for the stored status.
  const std::string id = "hv-'1001";
  {
    auto con = db().Conectar();
    con->ExecuteDirect("UPDATE ParmoOcorrenciaPesquisa SET IdHolvi = :id WHERE IdHolvi = 'hv-1003'", {{"id", id}});
  }
  ServiceServer server(host_);
  auto client = server.Client();
  // The id comes before the status here, while ExecutarAtualizarStatusAtividade takes the status
  // first. Both are strings, so swapped arguments would still compile.
  auto res = client->CallInterface("ServicoModulo", "AtualizarStatusAtividade",
                                   json::Array{json::Value(id), json::Value("Feito")});
  EXPECT_EQ(res[0], json::Value("OK"));
  EXPECT_EQ(Status(id)[0], "Feito");
}

TEST_P(StatusAtividadeTest, SecondUpdateFailingKeepsNoneAndSkipsTheThird) {
  FalharAtualizacoes("MD5ATRIBSROBO", "segunda bloqueada");
  // Acts as a tripwire: if the third update ran after the second had failed, this message could
  // surface in the error.
  FalharAtualizacoes("ZABRIPUBLICACAOOCORRENCIA", "terceira executada");
  try {
    ExecutarAtualizarStatusAtividade(host_, "Novo", "hv-1001");
    ADD_FAILURE() << "the update did not fail";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("segunda bloqueada"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("terceira executada"), std::string::npos) << e.what();
  }
  // The first table has no failing trigger, so its unchanged "Pendente" shows that its update was
  // undone along with the second.
  EXPECT_EQ(Status("hv-1001"), (std::vector<std::string>{"Pendente", "Pendente", "Pendente"}));
  EXPECT_EQ(host_.Profundidade(), 0);
  EXPECT_TRUE(conexao_->ControleConexaoLigado());

  // The module is usable afterwards: the transaction was rolled back, not left open.
  conexao_->ExecutarSQLDireto("UPDATE ParmoOcorrenciaPesquisa SET StatusArquivo = 'x' WHERE IdHolvi = 'hv-1002'");
  EXPECT_EQ(Status("hv-1002")[0], "x");
}

TEST_P(StatusAtividadeTest, MissingInputsFailBeforeAnyWrite) {
  ServiceServer server(host_);
  auto client = server.Client();
  EXPECT_EQ(client->Call("GET", "/root/VemoDmDadosGeraisAtualizarStatusAtividade?Status=X").status, 400);
  EXPECT_EQ(client->Call("GET", "/root/VemoDmDadosGeraisAtualizarStatusAtividade?IdHolvi=hv-1001").status, 400);
  // Zero attempts mean that both inputs are checked before the lock is requested.
  EXPECT_EQ(host_.TentativasEntrar(), 0);
  EXPECT_EQ(Status("hv-1001")[0], "Pendente");
}

TEST_P(StatusAtividadeTest, PackagePerformanceTestsReportTheirLines) {
  host_.teste_do_pacote = true;
  ServiceServer server(host_);
  auto client = server.Client();
  auto r = client->Call("GET", "/root/nInfoPerf1");
  EXPECT_EQ(r.status, 200) << r.body;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // remainder of the text is not compared.
  EXPECT_EQ(r.body.rfind("\r\nTeste de conexão: teste", 0), 0u) << r.body;
  EXPECT_NE(r.body.find("Fim do teste de conexão: "), std::string::npos) << r.body;
  auto res = client->CallInterface("ServicoModulo", "nInfoPerf2", json::Array{});
  EXPECT_NE(json::AsString(res[0]).find("Fim do teste de servidor: "), std::string::npos);
  EXPECT_EQ(host_.Profundidade(), 0);
}

// TEST_P cases run only once their suite is instantiated, so the status tests above depend on this
// line.
VEMO_NOS_DOIS_BANCOS(StatusAtividadeTest);

}  // namespace
}  // namespace worker
