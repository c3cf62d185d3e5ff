/*
 * Exercises the tunnel end to end over loopback: a fake cloud pushes requests, the real
 * TZoltSocketClient forwards them, and a small REST server plays the executor. FakeTunnelExecutors
 * stands between them with a real token check and logs each executor taken, returned or dropped,
 * so tests can compare that log with the answers the cloud received. Requests run on their own
 * threads, so tests wait for a number of answers or for a condition before reading results.
 * Header, token and INI parsing are tested directly, and the last test starts the real program.
 */
#include "jobs/server/websocket_tunnel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "jobs/server/executor_connection.h"
#include "jobs/server/forwarding.h"
#include "jobs/server/testing/fake_cloud.h"
#include "jobs/server/testing/zolt_under_test.h"
#include "jobs/server/token_validator.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/free_port.h"
#include "platform/os/testing/temp_dir.h"
#include "platform/rest/rest_client.h"
#include "platform/rest/rest_server.h"
#include "platform/rest/testing/loopback.h"

namespace jobs::server {
namespace {

namespace rest = platform::rest;
using platform::os::testing::FakeClock;
using platform::os::testing::WaitForCondition;
using testing::FakeCloud;

// The fixture's cloud and tunnel must use the same key; with different ones the link is not
// established, which the unreachable-cloud test relies on.
constexpr char kChave[] = "6F1D1B4E-3C2A-4B8E-9F00-1234567890AB";
constexpr char kToken[] = "segredo";

// What the executor received of one call.
struct Recebida {
  std::string method, url, content_type, body;
  rest::HeaderFields headers;
};

// The executor's side: "Echo" records and answers 201, "Fatal" and "Erro"
// answer 500 with and without a fatal text, "Espera/<n>" holds until the
// test opens gate n.
class FakeExecutor {
 public:
  FakeExecutor() {
    auto root = std::make_shared<rest::RestServer>("root", clock_);
    // Answers 201 instead of the usual 200, so a test can tell that the executor's own status
    // travelled back. The byte count in the body shows that the request body arrived whole.
    root->AddMethod("Echo", [this](rest::Context& ctx) {
      Registrar(ctx);
      ctx.Returns("{\"eco\":" + std::to_string(ctx.request().body.size()) + "}", 201,
                  "application/json; charset=UTF-8");
    });
    root->AddMethod("Fatal", [](rest::Context& ctx) {
      ctx.Returns(R"({"errorText":"EAccessViolation at 0x0"})", 500, "application/json; charset=UTF-8");
    });
    root->AddMethod("Erro", [](rest::Context& ctx) {
      ctx.Returns(R"({"errorText":"registro não encontrado"})", 500, "application/json; charset=UTF-8");
    });
    root->AddMethod("Espera", [this](rest::Context& ctx) {
      const std::string q = ctx.request().query;
      // The gate name is the query text before the first '&': "0&tokenapi=segredo" waits for gate
      // "0". With no '&' the whole query is the name.
      const std::string n = q.substr(0, q.find('&'));
      platform::MutexLock lock(mu_);
      cv_.Wait(mu_, [&]() REQUIRES(mu_) { return abertas_.contains(n); });
      ctx.Returns("\"" + n + "\"", 200, "application/json; charset=UTF-8");
    });
    server_ = std::make_unique<rest::testing::LoopbackServer>(std::vector<rest::RestServerPtr>{root});
  }
  // Opens gates 0 to 9 before the members are destroyed, so a handler still waiting after a failed
  // test can finish and does not hang the server's shutdown. Tests must keep to these gate names.
  ~FakeExecutor() {
    for (int i = 0; i < 10; ++i) Abrir(std::to_string(i));
  }

  uint16_t port() const { return server_->port(); }
  // A gate stays open once opened, so it does not matter whether the request reaches its wait
  // before or after this call.
  void Abrir(const std::string& n) {
    platform::MutexLock lock(mu_);
    abertas_.insert(n);
    cv_.NotifyAll();
  }
  std::vector<Recebida> Recebidas() {
    platform::MutexLock lock(mu_);
    return recebidas_;
  }

 private:
  void Registrar(rest::Context& ctx) {
    const rest::Request& q = ctx.request();
    platform::MutexLock lock(mu_);
    recebidas_.push_back({q.method, q.url, std::string(rest::FindHeader(q.headers, "Content-Type")), q.body,
                          q.headers});
  }

  FakeClock clock_;
  platform::Mutex mu_;
  platform::CondVar cv_;
  std::set<std::string> abertas_ GUARDED_BY(mu_);
  std::vector<Recebida> recebidas_ GUARDED_BY(mu_);
  // Declared last, hence destroyed first: the handlers use the mutex, the condition variable and
  // the sets above, which must outlive the server.
  std::unique_ptr<rest::testing::LoopbackServer> server_;
};

// The token check (a real validator) and a pool that hands out executors
// e1, e2, ... and records what the tunnel does with them; executors named in
// `mortos` reach a port nothing listens on.
class FakeTunnelExecutors final : public TunnelExecutors {
 public:
  FakeTunnelExecutors(uint16_t porta, std::set<std::string> mortos = {})
      : porta_(porta), mortos_(std::move(mortos)) {}

  ServerAppPtr Obter(std::string_view token) override {
    // The lambda plays the pool and runs when SecureClient asks for an executor; with a refused
    // token it is not reached, so no "obter" event is logged.
    return SecureClient(token, validador_, [this](bool job, bool novo) {
      // Tunnelled requests must ask for an ordinary executor, neither a job one nor a forced new
      // one.
      EXPECT_FALSE(job);
      EXPECT_FALSE(novo);
      auto app = std::make_shared<TnServerApp>(LancadorExecutor{}, clock_);
      platform::MutexLock lock(mu_);
      app->FNameBase = "e" + std::to_string(++criados_);
      rest::RestClientOptions o;
      o.port = mortos_.contains(app->FNameBase) ? platform::os::testing::FreeLoopbackPort() : porta_;
      o.connect_timeout = std::chrono::seconds(2);
      // Clients are keyed by the executor's address. If a freed executor's address is used again,
      // the assignment replaces the old client, so the new one does not inherit its port.
      clientes_[app.get()] = std::make_unique<rest::RestClient>(o);
      eventos_.push_back("obter " + app->FNameBase);
      return app;
    });
  }
  void Parar(const ServerAppPtr& app) override { Evento("parar " + app->FNameBase); }
  void Derrubar(const ServerAppPtr& app) override { Evento("derrubar " + app->FNameBase); }
  rest::RestClient& Rest(TnServerApp& app) override {
    platform::MutexLock lock(mu_);
    // The reference is used after the lock is released; it stays valid because map entries do not
    // move when others are added. An unknown executor makes at() throw.
    return *clientes_.at(&app);
  }
  std::vector<std::string> Eventos() {
    platform::MutexLock lock(mu_);
    return eventos_;
  }

 private:
  void Evento(std::string e) {
    platform::MutexLock lock(mu_);
    eventos_.push_back(std::move(e));
  }

  FakeClock clock_;
  TnTokenValidador validador_{kToken};
  const uint16_t porta_;
  const std::set<std::string> mortos_;
  platform::Mutex mu_;
  int criados_ GUARDED_BY(mu_) = 0;
  std::map<const TnServerApp*, rest::RestClientPtr> clientes_ GUARDED_BY(mu_);
  std::vector<std::string> eventos_ GUARDED_BY(mu_);
};

class TunnelTest : public ::testing::Test {
 protected:
  // The default URL has outer blanks and capitals on purpose, to exercise the trimming and
  // lower-casing. An empty porta means the fake cloud's own port.
  std::unique_ptr<TZoltSocketClient> Conectar(std::string url = "  HTTP://127.0.0.1/Nuvem  ",
                                              std::string porta = {}, OpcoesTunel opcoes = {}) {
    // An empty key is replaced by the shared one, so a test that wants an unencrypted tunnel
    // cannot get it through this helper.
    if (opcoes.chave.empty()) opcoes.chave = kChave;
    return std::make_unique<TZoltSocketClient>(
        url, porta.empty() ? std::to_string(cloud_.port()) : porta, "8080",
        TZoltSocketClient::Deps{.executores = executores_, .erros = erros_, .opcoes = opcoes, .console = &console_});
  }

  FakeClock clock_;
  RequestErrors erros_{clock_};
  FakeExecutor executor_;
  // Must follow executor_, whose port it reads. Only the ninth executor would be dead, and no test
  // with this pool takes that many. The tunnels are locals of the tests, so they end before these
  // members do.
  FakeTunnelExecutors executores_{executor_.port(), {"e9"}};
  FakeCloud cloud_{kChave};
  std::ostringstream console_;
};

TEST_F(TunnelTest, JoinsUnderTheLoweredUrlAndOwnPort) {
  auto tunel = Conectar();
  EXPECT_TRUE(tunel->Conectado());
  EXPECT_EQ(tunel->FServidor(), "http://127.0.0.1/nuvem");
  ASSERT_EQ(cloud_.Joins().size(), 1u);
  // The local port is appended directly, with no separator: ".../nuvem" and "8080" give
  // ".../nuvem8080".
  EXPECT_EQ(cloud_.Joins()[0].first, "http://127.0.0.1/nuvem8080");
  EXPECT_EQ(cloud_.Joins()[0].second, TZoltSocketClient::kCallbackId);
  EXPECT_EQ(console_.str(), "");
  // Destroying it releases the callback at the cloud.
  tunel.reset();
  ASSERT_TRUE(WaitForCondition([&] { return !cloud_.Liberacoes().empty(); }));
  EXPECT_EQ(cloud_.Liberacoes()[0], R"({"IWebSocketCallback":1})");
}

TEST(TunnelSettings, KeyAndLimitComeFromTheIni) {
  platform::os::testing::TempDir dir;
  struct Case {
    std::string texto;
    std::string chave;
    size_t tamanho;
  };
  // Covers an empty file, a key with blanks around it next to a valid size, a size below the 4096
  // floor, and a size that is not a number. The last two must fall back to 16 MiB.
  const std::vector<Case> cases = {
      {"", "", size_t{16} << 20},
      {"[websocket]\nChaveCriptografia=  6F1D1B4E-3C2A-4B8E-9F00-1234567890AB \nTamanhoMaximoMensagem=65536\n",
       "6F1D1B4E-3C2A-4B8E-9F00-1234567890AB", 65536},
      {"[websocket]\nTamanhoMaximoMensagem=100\n", "", size_t{16} << 20},
      {"[websocket]\nTamanhoMaximoMensagem=muito\n", "", size_t{16} << 20},
  };
  for (const Case& c : cases) {
    const std::string path = (dir.path() / "Zolt.ini").string();
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is loaded. Each case overwrites the previous one.
    std::ofstream(path) << c.texto;
    const OpcoesTunel o = OpcoesTunelDoIni(path);
    EXPECT_EQ(o.chave, c.chave) << c.texto;
    EXPECT_EQ(o.tamanho_maximo, c.tamanho) << c.texto;
  }
}

TEST_F(TunnelTest, ForwardsTheRequestFaithfullyAndAnswersWithTheExecutorsStatus) {
  auto tunel = Conectar();
  // The escaped quotes and the accented letter would reveal any re-encoding on the way. In UTF-8
  // this is 26 bytes, so the echo is {"eco":26}.
  const std::string body = "{\"nome\":\"João \\\"aspas\\\"\"}";
  // Of the five header lines, X-Um is forwarded, Content-Type goes separately, Host and Connection
  // are dropped, and the last has no colon. TOKENAPI matches without regard to case and comes
  // first, so the wrong second token does no harm.
  cloud_.Notify("chave-api", "42", body,
                "X-Um: 1\r\nHost: maligno\r\nContent-Type: application/xml\r\nConnection: close\r\nsem dois pontos",
                "/root/Echo?a=1&TOKENAPI=segredo&tokenapi=outro", "PUT");
  ASSERT_TRUE(cloud_.AguardarRespostas(1));
  const FakeCloud::Resposta r = cloud_.Respostas()[0];
  EXPECT_EQ(r.APIKey, "chave-api");
  EXPECT_EQ(r.ID, "42");
  EXPECT_EQ(r.Status, "201");
  EXPECT_EQ(r.Response, "{\"eco\":" + std::to_string(body.size()) + "}");

  ASSERT_EQ(executor_.Recebidas().size(), 1u);
  const Recebida e = executor_.Recebidas()[0];
  EXPECT_EQ(e.method, "PUT");
  EXPECT_EQ(e.url, "/root/Echo?a=1&TOKENAPI=segredo&tokenapi=outro");
  EXPECT_EQ(e.body, body);
  EXPECT_EQ(e.content_type, "application/xml");
  EXPECT_EQ(rest::FindHeader(e.headers, "X-Um"), "1");
  // The executor call writes its own Host, so the check is that the pushed value did not get
  // through, not that the field is absent.
  EXPECT_NE(rest::FindHeader(e.headers, "Host"), "maligno");
  EXPECT_NE(rest::FindHeader(e.headers, "Connection"), "close");
  EXPECT_THAT(executores_.Eventos(), ::testing::ElementsAre("obter e1", "parar e1"));
  EXPECT_TRUE(erros_.Erros().empty());
}

TEST_F(TunnelTest, RefusedRequestsGetTheExact500BodyAndReachNoExecutor) {
  auto tunel = Conectar();
  struct Case {
    std::string uri, head, method, texto;
  };
  // The first three cases fail at the token check, the next two in the header parser, then one at
  // the method and one at the URI. The token is right in the last four, so the text shows which
  // check refused.
  const std::vector<Case> cases = {
      {"/root/Echo?tokenapi=errado", "", "GET", std::string(kErroTokenApi)},
      {"/root/Echo", "", "GET", std::string(kErroTokenApi)},
      // The first token item counts, whichever of the two names it has.
      {"/root/Echo?_tokenapi=errado&tokenapi=segredo", "", "GET", std::string(kErroTokenApi)},
      {"/root/Echo?tokenapi=segredo", "X-A: 1\nX-Injetado: 2", "GET", "Cabeçalho inválido: quebra de linha isolada"},
      {"/root/Echo?tokenapi=segredo", "X-A: 1\rX-Injetado: 2", "GET", "Cabeçalho inválido: quebra de linha isolada"},
      {"/root/Echo?tokenapi=segredo", "", "GET /x HTTP/1.1\r\n", "Método inválido"},
      {"/root/Echo?tokenapi=segredo\r\nX: 1", "", "GET", "URI inválida"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    cloud_.Notify("k", std::to_string(i), "{}", cases[i].head, cases[i].uri, cases[i].method);
    // One request at a time: waiting for i + 1 answers makes entry i of the cloud's list belong to
    // case i.
    ASSERT_TRUE(cloud_.AguardarRespostas(i + 1));
    const FakeCloud::Resposta r = cloud_.Respostas()[i];
    EXPECT_EQ(r.Status, "500") << i;
    EXPECT_EQ(r.Response, "{\"errorClass\": \"TWebSocketCallback\", \"errorCode\": 500, \"errorText\": \"" +
                              cases[i].texto + "\"}")
        << i;
    EXPECT_FALSE(platform::json::ParseOrNull(r.Response).is_null()) << i;
  }
  EXPECT_TRUE(executores_.Eventos().empty());
  EXPECT_TRUE(executor_.Recebidas().empty());
  // A quote in the text stays valid JSON.
  EXPECT_EQ(platform::json::GetString(platform::json::Parse(CorpoErroTunel("a \"b\" c")), "errorText"), "a \"b\" c");
}

TEST_F(TunnelTest, FatalAnswerDropsTheExecutorAndAPlain500KeepsIt) {
  auto tunel = Conectar();
  cloud_.Notify("k", "1", "{\"x\":1}", "", "/root/Fatal?tokenapi=segredo", "POST");
  ASSERT_TRUE(cloud_.AguardarRespostas(1));
  cloud_.Notify("k", "2", "{\"x\":2}", "", "/root/Erro?tokenapi=segredo", "POST");
  // The first answer was awaited before the second request was pushed, which fixes the event
  // order: e1 is dropped, then e2 is taken and returned.
  ASSERT_TRUE(cloud_.AguardarRespostas(2));
  const auto respostas = cloud_.Respostas();
  EXPECT_EQ(respostas[0].Status, "500");
  EXPECT_EQ(respostas[0].Response, R"({"errorText":"EAccessViolation at 0x0"})");
  EXPECT_EQ(respostas[1].Status, "500");
  EXPECT_EQ(respostas[1].Response, R"({"errorText":"registro não encontrado"})");
  EXPECT_THAT(executores_.Eventos(), ::testing::ElementsAre("obter e1", "derrubar e1", "obter e2", "parar e2"));
  const std::vector<TErrorRecord> erros = erros_.Erros();
  ASSERT_EQ(erros.size(), 2u);
  EXPECT_EQ(erros[0].Tipo, kTipoErroRequisicao);
  // The error record holds a masked token, although the executor received the URI with the real
  // one.
  EXPECT_EQ(erros[0].Uri, "/root/Fatal?tokenapi=hiddentoken");
  EXPECT_EQ(erros[0].InBody, "{\"x\":1}");
  EXPECT_EQ(erros[0].NomeClient, "e1");
  EXPECT_TRUE(erros[0].DerrubouClient);
  EXPECT_FALSE(erros[1].DerrubouClient);
}

TEST_F(TunnelTest, ExecutorUnreachableIsDroppedAndAnswered500) {
  // Needs its own pool whose first executor is dead, and so builds the tunnel directly instead of
  // through Conectar. The pool is declared first so that it outlives the tunnel.
  FakeTunnelExecutors mortos(executor_.port(), {"e1"});
  auto tunel = std::make_unique<TZoltSocketClient>(
      "http://127.0.0.1", std::to_string(cloud_.port()), "8080",
      TZoltSocketClient::Deps{.executores = mortos, .erros = erros_, .opcoes = {.chave = kChave}, .console = &console_});
  cloud_.Notify("k", "1", "{}", "", "/root/Echo?tokenapi=segredo", "GET");
  ASSERT_TRUE(cloud_.AguardarRespostas(1));
  const FakeCloud::Resposta r = cloud_.Respostas()[0];
  EXPECT_EQ(r.Status, "500");
  // Only the fixed start is compared, because the error text comes from the failed connection and
  // may vary between systems.
  EXPECT_THAT(r.Response, ::testing::StartsWith(R"({"errorClass": "TWebSocketCallback", "errorCode": 500, )"));
  EXPECT_THAT(mortos.Eventos(), ::testing::ElementsAre("obter e1", "derrubar e1"));
  ASSERT_EQ(erros_.Erros().size(), 1u);
  EXPECT_EQ(erros_.Erros()[0].Tipo, kTipoDerrubandoClient);
  EXPECT_EQ(erros_.Erros()[0].Respt, kRespostaExcecao);
  EXPECT_TRUE(erros_.Erros()[0].DerrubouClient);
}

TEST_F(TunnelTest, AnswersKeepTheirOrderAndTheSenderSurvivesAFailedResponse) {
  auto tunel = Conectar();
  cloud_.RecusarResposta("b");
  // Three requests held at the executor; they finish in the order 2, 0, 1.
  for (const char* id : {"a", "b", "c"}) {
    const std::string n = std::to_string(id[0] - 'a');
    cloud_.Notify("k", id, "", "", "/root/Espera?" + n + "&tokenapi=segredo", "GET");
  }
  // All three requests must have taken their executor before a gate opens; otherwise a late one
  // could blur the order under test.
  ASSERT_TRUE(WaitForCondition([&] {
    int obtidos = 0;
    for (const std::string& e : executores_.Eventos()) obtidos += e.starts_with("obter");
    return obtidos == 3;
  }));
  std::vector<std::string> esperado;
  for (const char* n : {"2", "0", "1"}) {
    executor_.Abrir(n);
    // Maps the gate back to the request's ID: gate "2" gives 'a' + 2 = 'c'. The expected order is
    // therefore c, a, b, then d.
    esperado.push_back(std::string(1, static_cast<char>('a' + (n[0] - '0'))));
    // Waiting after each gate keeps two answers from racing into the queue. The refused "b" counts
    // too, since the cloud lists it among the answers it was sent.
    ASSERT_TRUE(cloud_.AguardarRespostas(esperado.size()));
  }
  // The refused "b" did not stop the sender: "c"... and later answers still go.
  cloud_.Notify("k", "d", "", "", "/root/Echo?tokenapi=segredo", "GET");
  ASSERT_TRUE(cloud_.AguardarRespostas(4));
  esperado.push_back("d");
  std::vector<std::string> recebidos;
  for (const auto& r : cloud_.Respostas()) recebidos.push_back(r.ID);
  EXPECT_EQ(recebidos, esperado);
  EXPECT_TRUE(tunel->Conectado());
}

TEST_F(TunnelTest, UnreachableCloudLeavesATunnelWithoutLink) {
  const std::string porta = std::to_string(platform::os::testing::FreeLoopbackPort());
  auto tunel = Conectar("http://127.0.0.1", porta);
  EXPECT_FALSE(tunel->Conectado());
  EXPECT_THAT(console_.str(), ::testing::StartsWith("Não foi possível conectar ao servidor WebSocket 127.0.0.1:" +
                                                    porta + ", verifique sua conectividade com a internet. "));
  EXPECT_TRUE(cloud_.Joins().empty());
  tunel.reset();  // stops without error

  // A cloud with another key cannot be read: no link either.
  OpcoesTunel outra;
  outra.chave = "outra chave";
  EXPECT_FALSE(Conectar("http://127.0.0.1", {}, outra)->Conectado());
  // A refused Join leaves Create.
  cloud_.RecusarJoin();
  // Unlike a cloud that cannot be reached, a refused Join is not turned into a tunnel without a
  // link; the exception reaches the caller.
  EXPECT_THROW(Conectar(), rest::RemoteError);
}

TEST_F(TunnelTest, MalformedOrOversizedFrameClosesTheTunnelAndTheCloudKeepsServing) {
  OpcoesTunel pequeno;
  // With this limit the 10,000-byte frame is too large, while the short text fails because it is
  // not a valid message. Both must close the link.
  pequeno.tamanho_maximo = 4096;
  for (const std::string& bytes : {std::string("lixo que não é mensagem"), std::string(10'000, 'x')}) {
    // The count of links accepted so far is the index the next one will get, so it has to be read
    // before connecting.
    const size_t link = cloud_.server().Accepted();
    auto tunel = Conectar("http://127.0.0.1", {}, pequeno);
    ASSERT_TRUE(tunel->Conectado());
    cloud_.server().Peer(link)->SendRawForTest(bytes);
    EXPECT_TRUE(WaitForCondition([&] { return !tunel->Conectado(); }));
  }
  // A new tunnel joins and serves.
  auto tunel = Conectar();
  // The two closed tunnels joined as well, so the last entry in the join list is the one for this
  // tunnel.
  cloud_.Notify("k", "1", "", "", "/root/Echo?tokenapi=segredo", "GET", cloud_.Joins().size() - 1);
  ASSERT_TRUE(cloud_.AguardarRespostas(1));
  EXPECT_EQ(cloud_.Respostas()[0].Status, "201");
}

TEST(TunnelHeaders, DropsHopByHopAndRefusesBareLineBreaks) {
  std::string tipo = "application/json";
  // Only X-A and X-B survive. The blank line has no colon, "x b" has a space in its name, the four
  // hop-by-hop fields are dropped, and Content-Type moves to tipo.
  const rest::HeaderFields f = CabecalhosDoTunel(
      "X-A: 1\r\n\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\nKeep-Alive: 1\r\nUpgrade: h2c\r\n"
      "Content-Type: text/csv\r\nx b: 2\r\nX-B:  dois  ",
      tipo);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].name, "X-A");
  EXPECT_EQ(f[1].name, "X-B");
  EXPECT_EQ(f[1].value, "dois");
  EXPECT_EQ(tipo, "text/csv");
  // The hex escape ends before the 'z', which is not a hex digit, so the value holds the single
  // control byte 0x01 between two letters.
  EXPECT_THROW(CabecalhosDoTunel("X-A: 1\r\nX-B: a\x01z", tipo), std::invalid_argument);
  EXPECT_EQ(TokenDoUri("/root/x?TokenApi=a%20b&_tokenapi=c"), "a b");
  EXPECT_EQ(TokenDoUri("/root/x?token=a"), "");
}

// The real program with the tunnel switch and no cloud to reach (the demo
// database names none): it says so and serves.
TEST(ZoltProgramTunnel, ServesWhenTheCloudCannotBeReached) {
  const uint16_t porta = platform::os::testing::FreeLoopbackPort();
  const std::string nuvem = std::to_string(platform::os::testing::FreeLoopbackPort());
  testing::ZoltUnderTest zolt(ZOLT_PATH, {.porta = porta, .args = {"/websocket:" + nuvem}});
  ASSERT_TRUE(zolt.WaitReady()) << zolt.Output();
  EXPECT_EQ(zolt.Call("GET", "/TZoltDMJobs/timestamp").status, 200);
  EXPECT_TRUE(WaitForCondition([&] {
    // The host before the colon is empty because no URL is configured, hence "WebSocket :"
    // followed directly by the port.
    return zolt.Output().find("Não foi possível conectar ao servidor WebSocket :" + nuvem) != std::string::npos;
  })) << zolt.Output();
  // A normal exit status shows that a tunnel without a link does not disturb the program's
  // shutdown.
  auto status = zolt.Terminate();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Success()) << zolt.Output();
}

}  // namespace
}  // namespace jobs::server
