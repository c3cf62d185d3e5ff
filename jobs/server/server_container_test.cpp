/*
 * Checks how switches and the ini file become ZoltOptions, how the container starts, serves and
 * stops with them, and what the console message says. Most container tests build a Montagem, whose
 * Criar parses the switches and makes a container that calls back into that same Montagem for its
 * pool, job processing and tunnel. The FakePool belongs to the container, but its counts go to a
 * Registro inside the Montagem, so they can still be read after Stop has destroyed the pool.
 * Requests go over real loopback sockets, while the delays of executor stops run on a fake clock.
 */
#include "jobs/server/server_container.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "jobs/server/zolt_program.h"
#include "platform/os/ini_file.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/temp_dir.h"
#include "platform/os/testing/wait.h"
#include "platform/http/http_client.h"
#include "platform/rest/json.h"
#include "platform/rest/testing/raw_http.h"
#include "platform/rest/testing/self_signed_cert.h"

namespace jobs::server {
namespace {

using platform::os::Switches;
using platform::os::testing::FakeClock;
using platform::os::testing::TempDir;
using platform::rest::testing::MakeRequest;
using platform::rest::testing::RawAnswer;
using platform::rest::testing::RawHttpClient;

TEST(LerOpcoesZolt, SwitchTable) {
  struct Caso {
    std::vector<std::string> args;
    int64_t porta;
    bool https;
    bool websocket;
    std::string websocket_porta;
  };
  // Each row lists the switches and the options they must give. With "/phttps:abc" and
  // "-PORTA:9000", the first reads as 0 and is passed over, so porta decides: 9000 without HTTPS.
  // That row also shows that case is ignored and that "-" works like "/". A /websocket value that
  // is empty, blank or not a port still turns the tunnel on and keeps 8888.
  const Caso casos[] = {
      {{}, 8080, false, false, "8888"},
      {{"/phttps:9443", "/porta:9000"}, 9443, true, false, "8888"},  // HTTPS wins
      {{"/phttps:abc"}, 8080, false, false, "8888"},                 // not a number: 0
      {{"/phttps:abc", "-PORTA:9000"}, 9000, false, false, "8888"},
      {{"/phttps:9443", "/porta:x"}, 9443, true, false, "8888"},  // porta is not read
      {{"/porta:"}, 8080, false, false, "8888"},                   // no value: missing
      {{"/websocket"}, 8080, false, true, "8888"},
      {{"/websocket:"}, 8080, false, true, "8888"},
      {{"/websocket:   "}, 8080, false, true, "8888"},
      {{"/websocket:/WebSocket"}, 8080, false, true, "8888"},
      {{"/websocket:9999"}, 8080, false, true, "9999"},
  };
  for (const Caso& c : casos) {
    ZoltOptions o = LerOpcoesZolt(Switches(c.args));
    // Only the first switch labels a failure, so the two rows that begin with /phttps:9443 print
    // the same name, as do the two with /phttps:abc.
    const std::string nome = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(o.porta, c.porta) << nome;
    EXPECT_EQ(o.https, c.https) << nome;
    EXPECT_EQ(o.websocket, c.websocket) << nome;
    EXPECT_EQ(o.websocket_porta, c.websocket_porta) << nome;
  }
  ZoltOptions o = LerOpcoesZolt(Switches({"/ServerThreadPoolCount:8", "/Run:3", "/pipename:zolt1"}));
  EXPECT_EQ(o.threads, 8);
  EXPECT_EQ(o.run, 3);
  EXPECT_EQ(o.pipe_name, "zolt1");
  // Unlike a bad port, an unreadable thread count or run count does not throw: the defaults 32 and
  // 0 stay.
  EXPECT_EQ(LerOpcoesZolt(Switches({"/ServerThreadPoolCount:x", "/Run:x"})).threads, 32);
  EXPECT_EQ(LerOpcoesZolt(Switches({"/Run:x"})).run, 0);

  // A port that is not a number is refused like one that is out of range.
  for (const char* ruim : {"/porta:70000", "/porta:abc", "/porta:80x", "/porta:99999999999999999999", "/phttps:-1",
                           "/pipename:../x", "/pipename:a/b", "/pipename:.."}) {
    // Each bad value is parsed alone, so every one must throw by itself. The pipe name becomes
    // part of a socket file's path, so names with a slash or ".." are refused.
    EXPECT_THROW(LerOpcoesZolt(Switches({ruim})), std::invalid_argument) << ruim;
  }
}

TEST(LerOpcoesZolt, ListenerSettingsFromTheIniFile) {
  TempDir dir("zolt-ini");
  const std::string ini = dir.path().string() + "/Zolt.ini";
  {
    // The file does not exist yet: Load starts an empty one, and Save must run before the second
    // Load below can see the values.
    platform::os::IniFile f = platform::os::IniFile::Load(ini);
    f.WriteString("https", "Certificado", "certs/zolt.pem");
    f.WriteString("https", "ChavePrivada", "/etc/zolt/key.pem");
    f.WriteInteger("http", "DrainMs", 1500);
    f.Save();
  }
  ZoltOptions o;
  LerConfiguracaoListener(o, platform::os::IniFile::Load(ini), "/opt/vemo/");
  // "certs/zolt.pem" is relative, so it is put behind the folder passed in, which brings its own
  // trailing slash. The key's path starts with "/" and stays as written.
  EXPECT_EQ(o.listener.tls_certificate_file, "/opt/vemo/certs/zolt.pem");
  EXPECT_EQ(o.listener.tls_private_key_file, "/etc/zolt/key.pem");
  EXPECT_EQ(o.listener.drain_timeout, std::chrono::milliseconds(1500));
}

// A pool that records what the container asks of it.
struct FakePool : ExecutorPool {
  // Atomic because the delayed stops and kills reach the pool from another thread while the test
  // polls these counts.
  struct Registro {
    std::atomic<int> finalizar{0}, destruido{0}, paradas{0}, derrubadas{0};
    std::atomic<int64_t> run{0};
  };
  explicit FakePool(Registro& r) : r(r) {}
  ~FakePool() override { ++r.destruido; }
  void Finalizar() override { ++r.finalizar; }
  ServerAppPtr GetClient(bool, bool) override { return nullptr; }
  int Count() override { return 2; }
  void Parar(const ServerAppPtr&) override { ++r.paradas; }
  void Derrubar(const ServerAppPtr&) override {
    ++r.derrubadas;
    // Counts first and throws afterwards, so a test can see both that the call was made and that
    // its failure went no further.
    throw std::runtime_error("processo sumiu");
  }
  ServerAppPtr PorNome(std::string_view nome) override {
    // The container only passes the handle back to the pool: any non-null
    // pointer stands for the executor.
    static int marca;
    // The deleter does nothing because the pointer leads to a static int, not to a TnServerApp.
    // The handle may be compared or passed on, but never dereferenced.
    return nome == "exe_1" ? ServerAppPtr(reinterpret_cast<TnServerApp*>(&marca), [](TnServerApp*) {}) : nullptr;
  }
  void RunClients(int64_t n) override { r.run = n; }
  Registro& r;
};

// The container's parts: a fake pool, job processing that always starts, and
// a tunnel only when asked for.
struct Montagem final : ContainerParts {
  FakeClock clock;
  FakePool::Registro pool;
  std::atomic<int> agendamentos{0};
  std::vector<std::string> tunel_args;
  std::ostringstream console;
  bool com_tunel = false;

  void RegistrarServicos(TZoltDMServerContainer&) override {}
  std::unique_ptr<ExecutorPool> CriarPool(TZoltDMServerContainer&) override { return std::make_unique<FakePool>(pool); }
  bool InicializarAgendamento(TZoltDMServerContainer&) override {
    ++agendamentos;
    return true;
  }
  void PararAgendamento(const std::function<void()>&) override {}
  std::unique_ptr<Tunel> CriarTunel(const std::string& porta, const std::string& local) override {
    // Plays a build without the tunnel. The arguments are recorded only past this point, so
    // tunel_args stays empty after a failure too.
    if (!com_tunel) throw std::runtime_error(std::string(kTunelIndisponivel));
    tunel_args = {porta, local};
    return std::make_unique<Tunel>();
  }

  std::unique_ptr<TZoltDMServerContainer> Criar(std::vector<std::string> args, bool tunel = false,
                                                 std::string pasta_socket = {}) {
    com_tunel = tunel;
    args.push_back("/bind:127.0.0.1");
    ZoltOptions o = LerOpcoesZolt(Switches(args));
    // Only the listener's port is reset to 0. porta keeps its parsed value, which the console
    // message tests rely on: no switch still shows 8080.
    o.listener.port = 0;
    return std::make_unique<TZoltDMServerContainer>(
        clock, TZoltDMServerContainer::Deps{
                   .opcoes = o, .parts = this, .console = &console, .pasta_socket = pasta_socket});
  }
};

TEST(TZoltDMServerContainer, HttpModeServesTheElevenRootsAndStopsOnce) {
  Montagem m;
  auto c = m.Criar({"/porta:0", "/Run:3"});
  c->Start();
  ASSERT_TRUE(c->Active());
  EXPECT_EQ(m.agendamentos, 1);
  EXPECT_TRUE(c->JobsAtivos());
  EXPECT_EQ(m.pool.run, 3);
  EXPECT_EQ(c->Count(), 2);
  for (const char* raiz : {"root", "TnInfo", "TZoltDMJobs", "TVemoDMConsulta", "TVemoDMDadosObjetos",
                           "TVemoDMDadosGerais", "TVemoDMRelatorio", "TVemoDMMenus", "TVemoDMCadastros",
                           "TVemoDMProcesso", "integracao"}) {
    // The system picked the port, so it is read from the container. Each root gets a connection of
    // its own.
    RawAnswer a = RawHttpClient::Tcp(c->ListeningPort()).Exchange(MakeRequest("GET", std::string("/") + raiz + "/timestamp"));
    EXPECT_EQ(a.status, 200) << raiz;
  }
  // Every server got the container's hooks.
  EXPECT_EQ(c->Servidor("TVemoDMConsulta").CountClientItens(), 2);
  // Without the token check, a request gets no executor.
  platform::rest::Request r;
  platform::rest::Context ctx(c->Servidor("TZoltDMJobs").Rest(), r);
  EXPECT_THROW(c->Take(ctx), platform::rest::HttpError);

  c->Stop();
  EXPECT_FALSE(c->Active());
  EXPECT_EQ(m.pool.finalizar, 1);
  // Stop both finalizes the pool and destroys it; the count is readable because it lives in the
  // Montagem.
  EXPECT_EQ(m.pool.destruido, 1);
  c->Stop();  // a second Stop frees nothing twice
  EXPECT_EQ(m.pool.destruido, 1);

  // A resumed service starts again with a new pool.
  c->Start();
  EXPECT_TRUE(c->Active());
  EXPECT_EQ(m.agendamentos, 2);
  c->Stop();
  // The counts add up over both runs: 2 means one pool destroyed for each Start.
  EXPECT_EQ(m.pool.destruido, 2);
}

TEST(TZoltDMServerContainer, PipeModeExposesOnlyTheProcessServer) {
  Montagem m;
  TempDir dir("zolt-pipe");
  auto c = m.Criar({"/pipename:zoltpipe"}, false, dir.path().string());
  c->Start();
  // Port 0 here means that no TCP listener was opened.
  EXPECT_EQ(c->ListeningPort(), 0);
  EXPECT_EQ(c->SocketPath(), dir.path().string() + "/zoltpipe.sock");
  EXPECT_EQ(m.agendamentos, 0);  // no job processing over the pipe
  auto chamar = [&](const std::string& alvo, std::string_view metodo = "GET", std::string_view corpo = {}) {
    return RawHttpClient::Unix(c->SocketPath()).Exchange(MakeRequest(metodo, alvo, corpo));
  };
  EXPECT_EQ(chamar("/TVemoDMProcesso/timestamp").status, 200);
  for (const char* fora : {"/TZoltDMJobs/timestamp", "/root/timestamp", "/TnInfo/timestamp"}) {
    // A root that is not exposed over the pipe answers 400, not 404.
    EXPECT_EQ(chamar(fora).status, 400) << fora;
  }
  RawAnswer pid = chamar("/TVemoDMProcesso/ServicePID.GetPID", "POST", "[]");
  ASSERT_EQ(pid.status, 200) << pid.body;
  // Parsing and serializing again removes differences in spacing. The server runs inside the test
  // process, so its pid is our own.
  EXPECT_EQ(platform::json::Serialize(platform::json::Parse(pid.body)),
            "{\"result\":[" + std::to_string(::getpid()) + "]}");
  // The process server has no executor hooks over the pipe.
  EXPECT_EQ(c->Servidor("TVemoDMProcesso").CountClientItens(), 0);
  c->Stop();
}

TEST(TZoltDMServerContainer, HttpsAnswersTheTimeStampWithTheConfiguredCertificate) {
  Montagem m;
  platform::rest::testing::SelfSignedCert cert;
  // The 1 is just a valid number that turns HTTPS on; the port is replaced after parsing, further
  // down.
  ZoltOptions o = LerOpcoesZolt(Switches({"/phttps:1", "/bind:127.0.0.1"}));
  o.listener.tls_certificate_file = cert.cert_file();
  o.listener.tls_private_key_file = cert.key_file();
  o.porta = 0;  // any free port
  // Built directly instead of through Criar, since the certificate paths have to be set on the
  // options first. It also shows that a container starts with no parts at all.
  TZoltDMServerContainer c(m.clock, {.opcoes = o, .parts = nullptr, .console = &m.console, .pasta_socket = {}});
  c.Start();
  platform::http::HttpClientOptions confia;
  // The certificate is self-signed, so the client has to be given that same certificate as its
  // authority.
  confia.tls_ca_file = cert.cert_file();
  auto https = platform::http::NewHttpClient(confia);
  const std::string carimbo = https->Get("https://127.0.0.1:" + std::to_string(c.ListeningPort()) + "/root/timestamp");
  // Needed before the digit check, which an empty text would pass as well.
  EXPECT_FALSE(carimbo.empty());
  EXPECT_EQ(carimbo.find_first_not_of("0123456789"), std::string::npos) << carimbo;
  // Plain HTTP gets no answer from the TLS listener.
  platform::http::HttpClientOptions curto;
  // Limits the wait in case the TLS listener keeps the plain connection open without answering.
  curto.timeout = std::chrono::seconds(2);
  auto http = platform::http::NewHttpClient(curto);
  EXPECT_THROW(http->Get("http://127.0.0.1:" + std::to_string(c.ListeningPort()) + "/root/timestamp"),
               platform::http::HttpClientError);
  c.Stop();

  // HTTPS without a certificate is refused with a clear message.
  o.listener.tls_certificate_file.clear();
  TZoltDMServerContainer sem(m.clock, {.opcoes = o, .parts = nullptr, .console = &m.console, .pasta_socket = {}});
  try {
    sem.Start();
    // FAIL records the failure and returns from the test; it does not throw, so the catch below
    // cannot swallow it.
    FAIL() << "started without a certificate";
  } catch (const std::runtime_error& e) {
    // The message has to name the ini key that the user must fill in.
    EXPECT_NE(std::string(e.what()).find("Certificado"), std::string::npos) << e.what();
  }
}

TEST(TZoltDMServerContainer, TunnelStartsWhenAskedAndItsFailureIsOnlyShown) {
  {
    Montagem m;
    auto c = m.Criar({"/porta:0", "/websocket:9999"}, true);
    c->Start();
    // First the port from the switch, then the local one, which is "0" because the test asked for
    // any free port.
    EXPECT_EQ(m.tunel_args, (std::vector<std::string>{"9999", "0"}));
    EXPECT_NE(m.console.str().find("Cliente WebSocket conectado na porta 9999"), std::string::npos);
    c->Stop();
  }
  {
    Montagem m;
    auto c = m.Criar({"/porta:0", "/websocket"}, false);  // no tunnel in this build
    c->Start();
    EXPECT_TRUE(c->Active());
    EXPECT_NE(m.console.str().find("Não foi possível conectar o Cliente WebSocket: "), std::string::npos);
    c->Stop();
  }
  {
    Montagem m;
    auto c = m.Criar({"/porta:0"}, true);
    c->Start();
    // The tunnel was available, so a call would have left its arguments here; an empty list shows
    // that none was made.
    EXPECT_TRUE(m.tunel_args.empty());
    c->Stop();
  }
}

TEST(TZoltDMServerContainer, DelayedStopAndKillOfANamedExecutor) {
  Montagem m;
  // Makes the delay before a stop or kill pass at once; it has to be set before the calls below.
  m.clock.SetInstantWaits();
  auto c = m.Criar({"/porta:0"});
  c->Start();
  // The pool knows no executor of this name, so nothing is scheduled and the caller learns it at
  // once.
  EXPECT_FALSE(c->PararClientAssync("nenhum"));
  EXPECT_TRUE(c->PararClientAssync("exe_1"));
  // True only says that the kill was scheduled: the pool's exception comes later, on another
  // thread.
  EXPECT_TRUE(c->DerrubarClientAssync("exe_1"));
  // The two jobs may finish in either order, so wait for both counts. The checks below report a
  // wait that timed out.
  platform::os::testing::WaitForCondition([&] { return m.pool.paradas == 1 && m.pool.derrubadas == 1; });
  EXPECT_EQ(m.pool.paradas, 1);
  EXPECT_EQ(m.pool.derrubadas, 1);  // its failure was logged, not passed on
  c->Stop();
}

TEST(TZoltDMServerContainer, StopEndsAPendingDelayedStopWithoutRunningIt) {
  Montagem m;
  // Without SetInstantWaits the fake clock stands still, so the delay cannot run out before Stop.
  auto c = m.Criar({"/porta:0"});
  c->Start();
  EXPECT_TRUE(c->DerrubarClientAssync("exe_1"));
  c->Stop();  // the 5 s have not passed on the fake clock
  EXPECT_EQ(m.pool.derrubadas, 0);
}

TEST(MensagemConsoleIniciado, HintsOnlyOnTheDefaultPort) {
  Montagem m;
  // The container is not started: the message can be built from its options alone.
  auto padrao = m.Criar({});
  const std::string a = MensagemConsoleIniciado(*padrao);
  const size_t dica = a.find("Para trocar a porta usar /porta:9999 por exemplo");
  const size_t https = a.find("Para utilizar HTTPS usar /phttps:9999 por exemplo");
  const size_t executando = a.find("Servidor em segundo plano executando em http://localhost:8080");
  // These checks must come before the order comparison, because a text that was not found gives
  // npos, the largest size_t, and would distort it.
  ASSERT_NE(dica, std::string::npos) << a;
  ASSERT_NE(https, std::string::npos) << a;
  ASSERT_NE(executando, std::string::npos) << a;
  EXPECT_LT(dica, https);
  EXPECT_LT(https, executando);
  EXPECT_NE(a.find("Pressione [Enter] para fechar o servidor."), std::string::npos);

  // The temporary container lives until the end of this statement, and the message is kept as a
  // string of its own.
  const std::string b = MensagemConsoleIniciado(*m.Criar({"/porta:9000"}));
  EXPECT_EQ(b.find("Para trocar a porta"), std::string::npos);
  EXPECT_NE(b.find("executando em http://localhost:9000"), std::string::npos) << b;
  EXPECT_NE(MensagemConsoleIniciado(*m.Criar({"/phttps:9443"})).find("executando em https://127.0.0.1:9443"),
            std::string::npos);
  EXPECT_NE(MensagemConsoleIniciado(*m.Criar({"/pipename:zp"}))
                .find("executando via PipeLine como \"zp\"\r\n\r\nPressione [Enter]"),
            std::string::npos);
}

}  // namespace
}  // namespace jobs::server
