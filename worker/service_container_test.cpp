/*
 * Checks a worker host's container from its switches to its shutdown, against fake brokers and a
 * fake clock. The first tests feed switches and ini text to the free functions and read the result
 * back. The fixture tests then build a container through Make, run Start, send requests straight
 * into the REST server, run Stop and compare what the brokers and the console recorded. A second
 * thread plays the main thread and serves the queue, so the test thread is free to block in a
 * call. The last test loads the product without starting anything.
 */
#include "worker/service_container.h"

#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <thread>

#include "broker/pools/node_control.h"
#include "contracts/testing/fake_clone_control.h"
#include "platform/os/ini_file.h"
#include "platform/os/main_thread.h"
#include "platform/os/probes.h"
#include "platform/os/ports.h"
#include "platform/os/process.h"
#include "platform/os/scope_exit.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/fake_process_table.h"
#include "product/startup.h"
#include "platform/rest/logging.h"
#include "platform/rest/testing/raw_http.h"
#include "worker/testing/fake_broker.h"
#include "platform/os/testing/free_port.h"

namespace worker {
namespace {

using platform::os::Switches;
using platform::os::testing::FakeClock;
using worker::testing::FakeBroker;

// Computes the expected address at run time, so the rows with a missing or blank IpEscravo hold on
// whatever machine runs them. With no IPv4 address found it falls back to the loopback one.
std::string LocalAddress() {
  auto all = platform::os::LocalIPv4Addresses(true);
  return all.empty() ? "127.0.0.1" : all.front();
}

// The container is never started, so only the path from switch to setter is tested. The rows also
// fix the lenient parts: "-PORTA" and "\nome" count like "/porta" and "/nome", quotes around a
// value are dropped, and text where a number belongs reads as 0.
TEST(AplicarSwitchesTest, SwitchTable) {
  struct Case {
    std::vector<std::string> args;
    bool service;
    uint32_t port;
    std::string nome, servidorhttp, ip;
    int32_t limite, ini, fim;
    std::string key_words, apelido;
  } cases[] = {
      {{}, false, 0, "", "", LocalAddress(), 0, 0, 0, "", ""},
      {{"/porta:abc"}, false, 0, "", "", LocalAddress(), 0, 0, 0, "", ""},
      {{"-PORTA:8081", "\\nome:\"Cliente X\""}, false, 8081, "Cliente X", "", LocalAddress(), 0, 0, 0, "", ""},
      {{"/servidorhttp:\"http://a:1;http://b:2\""}, false, 0, "", "http://a:1;http://b:2", LocalAddress(), 0, 0,
       0, "", ""},
      {{"/IpEscravo:\"  10.1.1.1 \""}, false, 0, "", "", "10.1.1.1", 0, 0, 0, "", ""},
      {{"/IpEscravo:"}, false, 0, "", "", LocalAddress(), 0, 0, 0, "", ""},
      {{"/IpEscravo:\"   \""}, false, 0, "", "", LocalAddress(), 0, 0, 0, "", ""},
      {{"/servico", "/LimiteClients:5", "/ReservaPortaIni:9000", "/ReservaPortaFim:x", "/KeyWords:k1",
        "/apelido:no1"},
       true, 0, "", "", LocalAddress(), 5, 9000, 0, "k1", "no1"},
  };
  // A new container per row, so a value set by one row cannot hide a switch that the next row
  // fails to apply.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ServiceContainer::Deps deps;
    deps.options = WorkerHostOptions();
    FakeClock clock;
    ServiceContainer container(clock, std::move(deps));
    AplicarSwitches(container, Switches(c.args));
    EXPECT_EQ(container.Service(), c.service);
    EXPECT_EQ(container.Port(), c.port);
    EXPECT_EQ(container.Nome(), c.nome);
    EXPECT_EQ(container.Servidorhttp(), c.servidorhttp);
    EXPECT_EQ(container.IpEscravo(), c.ip);
    EXPECT_EQ(container.LimiteClients(), c.limite);
    EXPECT_EQ(container.ReservaPortaIni(), c.ini);
    EXPECT_EQ(container.ReservaPortaFim(), c.fim);
    EXPECT_EQ(container.KeyWords(), c.key_words);
    EXPECT_EQ(container.Apelido(), c.apelido);
    // Not a switch: it comes from the host options' app, hence the same value for each row.
    EXPECT_EQ(container.TipoApp(), 1);
  }
}

// The refusal has to come before AplicarSwitches narrows the value to uint32_t: -1 would otherwise
// turn into 4294967295. The exception leaves the container partly filled, since `servico` is set
// before the port is read.
TEST(AplicarSwitchesTest, APortNoSocketCanHaveIsRefused) {
  for (const char* porta : {"/porta:65536", "/porta:70000", "/porta:-1"}) {
    ServiceContainer::Deps deps;
    deps.options = WorkerHostOptions();
    FakeClock clock;
    ServiceContainer container(clock, std::move(deps));
    EXPECT_THROW(AplicarSwitches(container, Switches({porta})), std::invalid_argument) << porta;
  }
  // The upper bound itself is accepted; 65536 above is the first value too many.
  EXPECT_EQ(LerPorta(Switches({"/porta:65535"})), 65535);
}

// One good and one bad value of each sort: a bad key must leave the default in place without
// spoiling the keys next to it.
TEST(LerLimitesHttpTest, SectionHttpSetsTheListenerLimits) {
  HostOptions o;
  LerLimitesHttp(o, platform::os::IniFile::FromText(
                        "[http]\nDrainMs=1500\nHeaderTimeoutMs=x\nMaxConnections=-3\nBodyBudgetMB=64\n"));
  EXPECT_EQ(o.drain_timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(o.header_timeout, HostOptions().header_timeout);      // not an integer
  EXPECT_EQ(o.max_connections, HostOptions().max_connections);    // not positive
  // The key is in megabytes and the option in bytes: 64 shifted left by 20 bits is 67108864.
  EXPECT_EQ(o.body_budget, size_t{64} << 20);
}

// A missing switch leaves the permission as it was, while a present one decides it, and only the
// exact spelling "True" grants it. The `before` column is there to tell "set to false" from "left
// alone".
TEST(AplicarSwitchesTest, LogPermissionOnlyForExactlyTrueAndNotAsAService) {
  struct Case {
    std::vector<std::string> args;
    bool before, after;
  } cases[] = {
      {{"/PodeGravarLogs:True"}, false, true},
      {{"/PodeGravarLogs:true"}, true, false},
      {{"/servico", "/PodeGravarLogs:True"}, false, false},
      {{}, true, true},
  };
  for (const Case& c : cases) {
    product::SetPodeGravarLogs(c.before);
    product::AplicarSwitchesPacotes(Switches(c.args));
    EXPECT_EQ(product::PodeGravarLogs(), c.after) << ::testing::PrintToString(c.args);
  }
  // The flag belongs to the process, not to a container, so it is put back to false for the tests
  // that follow.
  product::SetPodeGravarLogs(false);
}

// A container on a fake clock with a thread standing in for main, and two brokers.
class ContainerTest : public ::testing::Test {
 protected:
  // Interface services of the worker run on the main thread, so a Call to one of them needs
  // somebody serving the queue. This thread binds itself as that main thread and serves until
  // TearDown asks it to stop.
  void SetUp() override {
    main_ = std::jthread([this](std::stop_token stop) {
      queue_.BindToCurrentThread();
      queue_.ServeUntil(stop);
    });
  }
  // The order matters: destroying the container runs Stop, which happens while the queue is still
  // being served. Only then is the serving thread ended and joined, and the queue closed last.
  void TearDown() override {
    container_.reset();
    main_.request_stop();
    main_.join();
    queue_.Close();
  }

  // Builds the container as main would, but on loopback and with a small pool. Nothing is started
  // yet, so a test can still prepare brokers or node control before it calls Start.
  ServiceContainer& Make(std::vector<std::string> args, HostOptions options = WorkerHostOptions(),
                         NodeControlPlugin* node_control = nullptr) {
    options.bind_address = "127.0.0.1";
    options.http_threads = 4;
    ServiceContainer::Deps deps;
    deps.queue = &queue_;
    deps.switches = Switches(args);
    deps.options = std::move(options);
    deps.console = &console_;
    deps.node_control = node_control;
    container_ = std::make_unique<ServiceContainer>(clock_, std::move(deps));
    // The container's own switches are applied, so its settings agree with the copy it keeps:
    // registration uses the settings, while the heartbeat target is read from the switches again.
    AplicarSwitches(*container_, container_->Switches());
    return *container_;
  }
  // b1_ comes first on purpose: registration takes the brokers in list order, and several tests
  // rely on b2_ waiting for its turn.
  std::string Brokers() const { return b1_.Url() + ";" + b2_.Url(); }

  // Hands the request to the REST server on the calling thread, without a socket, so services can
  // be tried with port 0. The body is the JSON array of the method's arguments.
  platform::rest::Response Call(const std::string& route, const std::string& body = "[]") {
    platform::rest::Request r;
    r.method = "POST";
    r.url = r.path = "/root/" + route;
    r.body = body;
    return container_->Rest().Handle(r);
  }

  // Declared first because the brokers and the container hold references to it; members are
  // destroyed in reverse order, so it goes last.
  FakeClock clock_;
  FakeBroker b1_{clock_};
  FakeBroker b2_{clock_};
  platform::os::MainThreadQueue queue_;
  std::jthread main_;
  std::ostringstream console_;
  std::unique_ptr<ServiceContainer> container_;
};

TEST_F(ContainerTest, PortZeroOpensNoListenerYetRegistersServesAndDeregisters) {
  ServiceContainer& c = Make({"/servidorhttp:\"" + Brokers() + "\"", "/IpEscravo:10.0.0.5", "/apelido:no1"});
  c.Start();
  EXPECT_FALSE(c.Active());
  EXPECT_EQ(console_.str().find("Executando na porta"), std::string::npos);
  for (FakeBroker* b : {&b1_, &b2_}) {
    auto calls = b->Calls("RegistrarServidor");
    ASSERT_EQ(calls.size(), 1u);
    // The query is cut before Versao, so the test does not depend on the version being announced.
    EXPECT_EQ(calls[0].query.substr(0, calls[0].query.find("&Versao=")),
              "Servidor=10.0.0.5&Porta=0&LimiteClients=0&ReservaPortaIni=0&ReservaPortaFim=0&KeyWords=&App=1"
              "&Apelido=no1");
  }
  EXPECT_NE(console_.str().find("Registrado no servidor " + b2_.Url()), std::string::npos);
  // Not a clone: no heartbeat.
  EXPECT_TRUE(b1_.Calls("HeartbeatClient").empty());

  // The five services are there without a listener.
  EXPECT_EQ(Call("ServicoModulo.Echo", R"(["ola"])").body, R"({"result":["ola"]})");
  auto alive = Call("nCloneControl.Alive");
  // 500: the brokers' client takes 501 for a broken connection and sends again.
  EXPECT_EQ(alive.status, 500);
  EXPECT_NE(alive.body.find("nCloneControl.Alive não está disponível neste worker"), std::string::npos);
  EXPECT_EQ(Call("ServicoIntegracao.Exportar", R"(["a","b","c"])").status, 500);

  c.Stop();
  EXPECT_EQ(b1_.Calls("DesRegistrarServidor").size(), 1u);
  EXPECT_EQ(b2_.Calls("DesRegistrarServidor").size(), 1u);
}

// A non-empty `Remoto` makes the process a clone. Start then skips registration and starts the
// heartbeat thread, which is why the calls are waited for instead of read at once.
TEST_F(ContainerTest, CloneNeverRegistersButHeartbeatsToBothBrokersAndDeregisters) {
  ServiceContainer& c = Make({"/Remoto:true", "/servidorhttp:\"" + Brokers() + "\"", "/nome:\"Cli\"",
                              "/porta:0", "/IpEscravo:10.0.0.9"});
  c.Start();
  ASSERT_TRUE(b1_.WaitForCalls("HeartbeatClient", 1));
  ASSERT_TRUE(b2_.WaitForCalls("HeartbeatClient", 1));
  EXPECT_EQ(b1_.Calls("HeartbeatClient")[0].query, "Nome=Cli&ApelidoWorker=10.0.0.9_0&Porta=0&Servidor=10.0.0.9");
  c.Stop();
  // Stop de-registers without asking whether a registration ever took place, so a clone sends that
  // call too.
  for (FakeBroker* b : {&b1_, &b2_}) {
    EXPECT_TRUE(b->Calls("RegistrarServidor").empty());
    EXPECT_EQ(b->Calls("DesRegistrarServidor").size(), 1u);
  }
}

TEST_F(ContainerTest, ListenerOnTheGivenPortUntilStop) {
  uint16_t port = platform::os::testing::FreeLoopbackPort();
  ServiceContainer& c = Make({"/porta:" + std::to_string(port)});
  c.Start();
  EXPECT_TRUE(c.Active());
  EXPECT_EQ(c.ListeningPort(), port);
  // The whole console text is compared: without `servidorhttp` there is no broker to report on, so
  // the port line stands alone.
  EXPECT_EQ(console_.str(), "\nExecutando na porta: " + std::to_string(port) + "\n");
  auto answer = platform::rest::testing::RawHttpClient::Tcp(port).Exchange(
      platform::rest::testing::MakeRequest("GET", "/root/timestamp"));
  EXPECT_EQ(answer.status, 200);
  c.Stop();
  EXPECT_FALSE(c.Active());
  EXPECT_TRUE(b1_.Calls().empty());
}

TEST_F(ContainerTest, TheProgramsStopRequestReachesSleepingServicesBeforeStop) {
  ServiceContainer& c = Make({});
  std::stop_source program;
  c.Start(program.get_token());
  EXPECT_FALSE(c.StopToken().stop_requested());
  // A stop callback runs inside request_stop, on the calling thread, so the next check needs no
  // waiting.
  program.request_stop();
  // A sleep holding the container lock or the main thread wakes now, not when
  // the main thread gets round to Stop.
  EXPECT_TRUE(c.StopToken().stop_requested());
  c.Stop();
}

TEST_F(ContainerTest, StopRequestEndsAStartThatWaitsForABroker) {
  // Far more failures than the test lets happen, so the first broker keeps Start in its retry
  // loop.
  b1_.FailNext("RegistrarServidor", 1000);
  ServiceContainer& c = Make({"/servidorhttp:" + Brokers()});
  std::stop_source stop;
  auto started = std::async(std::launch::async, [&] { c.Start(stop.get_token()); });
  ASSERT_TRUE(b1_.WaitForCalls("RegistrarServidor", 1));
  // Waits until Start is asleep on the clock between two tries; the stop request must be able to
  // wake it there.
  clock_.WaitForWaiters(1);
  stop.request_stop();
  started.get();
  EXPECT_TRUE(b2_.Calls().empty());
  c.Stop();
  // Start marks the container started before it registers, so Stop does its full work even after
  // an interrupted registration.
  EXPECT_EQ(b2_.Calls("DesRegistrarServidor").size(), 1u);
}

// The program's own broker time-out is 10 s; here it is short, so the stuck
// broker is given up on as the program would, without waiting that long.
TEST_F(ContainerTest, StuckBrokerDoesNotBlockStop) {
  EXPECT_EQ(WorkerHostOptions().broker_timeout, std::chrono::seconds(10));
  HostOptions options = WorkerHostOptions();
  options.broker_timeout = std::chrono::milliseconds(200);
  ServiceContainer& c =
      Make({"/servidorhttp:" + Brokers(), "/porta:" + std::to_string(platform::os::testing::FreeLoopbackPort())}, options);
  c.Start();
  // Only now, so that the registration in Start still succeeds and just the de-registration meets
  // the stuck broker.
  b1_.SetStuck(true);
  c.Stop();  // returns: the stuck call gives up after the time-out
  EXPECT_FALSE(c.Active());
  // De-registration was attempted at the stuck broker, then at the next one.
  EXPECT_EQ(b1_.Calls("DesRegistrarServidor").size(), 1u);
  EXPECT_EQ(b2_.Calls("DesRegistrarServidor").size(), 1u);
}

TEST_F(ContainerTest, ServiceModeReportsToTheLogNotTheConsole) {
  platform::log::CaptureForTest capture;
  ServiceContainer& c = Make({"/servico", "/servidorhttp:" + b1_.Url()});
  c.Start();
  c.Stop();
  EXPECT_TRUE(console_.str().empty());
  EXPECT_TRUE(capture.Contains(platform::log::kCustom4, "Registrado no servidor " + b1_.Url()));
}

// Node control that serves `service` and journals the hand-over.
struct JournalingNodeControl final : NodeControlPlugin {
  // When left null, the container falls back to the service that answers "não está disponível".
  contracts::InCloneControlPtr service;
  std::vector<std::string> events;

  contracts::InCloneControlPtr MakeCloneControl(ServiceContainer&) override { return service; }
  // Notes whether the listener was open at the hand-over; with port 0 it is not, and the entry
  // reads "started".
  void Started(ServiceContainer& s) override { events.push_back(s.Active() ? "active" : "started"); }
  void Stopping(ServiceContainer&) override { events.push_back("stopping"); }
};

// A real node control whose heartbeat runs while the container is started.
struct HeartbeatNodeControl final : NodeControlPlugin {
  // Must be set before Start, which asks for the service while registering and starts its
  // heartbeat at the hand-over.
  std::shared_ptr<broker::pools::TnCloneControl> no;

  contracts::InCloneControlPtr MakeCloneControl(ServiceContainer&) override { return no; }
  void Started(ServiceContainer&) override { no->IniciarHeartbeat(); }
  void Stopping(ServiceContainer&) override { no->PararHeartbeat(); }
};

TEST_F(ContainerTest, NodeControlHooksFillTheSlotAndTakeOver) {
  auto fake = std::make_shared<contracts::testing::FakeCloneControl>();
  JournalingNodeControl node;
  node.service = fake;
  ServiceContainer& c = Make({}, WorkerHostOptions(), &node);
  c.Start();
  EXPECT_EQ(Call("nCloneControl.Alive").status, 200);
  EXPECT_EQ(fake->recorder.calls().size(), 1u);
  // Stopped here, while `node` still exists: the fixture destroys the container after this body
  // ends, and its second Stop then returns before it touches the plug-in.
  c.Stop();
  EXPECT_EQ(node.events, (std::vector<std::string>{"started", "stopping"}));
}

// A broker that is down keeps the registration retrying; the node's heartbeat
// (and the reaper, started by the same hand-over) reach the broker that is up
// meanwhile.
TEST_F(ContainerTest, NodeHeartbeatsWhileABrokerThatIsDownKeepsTheRegistrationRetrying) {
  // A port that was just free, with nobody listening, so each registration try there fails.
  const std::string down = "http://127.0.0.1:" + std::to_string(platform::os::testing::FreeLoopbackPort());
  HeartbeatNodeControl node;
  ServiceContainer& c =
      Make({"/servidorhttp:" + down + ";" + b2_.Url(), "/IpEscravo:10.0.0.5", "/porta:0"}, WorkerHostOptions(), &node);
  platform::os::TnControlePorta portas([](int) { return false; });
  platform::os::ProcessSpawnerPtr spawner = platform::os::NewProcessSpawner(platform::os::Clock::Real());
  platform::os::testing::FakeProcessTable tabela;
  broker::pools::TnCloneControl::Deps d;
  d.switches = c.Switches();
  d.portas = &portas;
  d.spawner = spawner.get();
  d.processos = &tabela;
  d.http_timeout = std::chrono::seconds(2);
  // Made between Make and Start: it needs the container's switches, and Start needs it.
  node.no = std::make_shared<broker::pools::TnCloneControl>(clock_, std::move(d));
  std::stop_source stop;
  // Start blocks in the registration, so it runs on its own thread. The future of std::async waits
  // for that thread when destroyed, so the stop request has to come before that on each way out of
  // the test.
  auto started = std::async(std::launch::async, [&] { c.Start(stop.get_token()); });
  // A failed assertion must not leave Start waiting for the broker that is down.
  platform::os::ScopeExit parar([&] { stop.request_stop(); });
  ASSERT_TRUE(b2_.WaitForCalls("HeartbeatServidor", 1));
  EXPECT_EQ(b2_.Calls("HeartbeatServidor")[0].query, "Apelido=10.0.0.5_0&Servidor=10.0.0.5&Porta=0");
  // The first broker is still being asked; the second one's turn has not come.
  EXPECT_EQ(started.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Together with the heartbeat seen above, this proves that the hand-over comes before
  // registration and does not wait for it.
  EXPECT_TRUE(b2_.Calls("RegistrarServidor").empty());
  stop.request_stop();
  started.get();
  c.Stop();
}

// The same switches as a clone, but the host options decide: with clone_skips_registration off,
// `Remoto` no longer keeps the process from registering.
TEST_F(ContainerTest, ExecutorHostRegistersAsAppTwoEvenAsACloneAndSendsNoHeartbeat) {
  HostOptions options = WorkerHostOptions();
  options.app = 2;
  options.clone_skips_registration = false;
  options.clone_heartbeat = false;
  options.node_control_handover = false;
  ServiceContainer& c = Make({"/Remoto:true", "/servidorhttp:" + b1_.Url()}, options);
  c.Start();
  c.Stop();
  auto calls = b1_.Calls("RegistrarServidor");
  ASSERT_EQ(calls.size(), 1u);
  // The ampersands on both sides keep a longer number such as 20 from matching.
  EXPECT_NE(calls[0].query.find("&App=2&"), std::string::npos);
  EXPECT_TRUE(b1_.Calls("HeartbeatClient").empty());
  EXPECT_NE(b1_.Calls("DesRegistrarServidor")[0].query.find("App=2"), std::string::npos);
}

}  // namespace
}  // namespace worker

namespace worker {
namespace {

TEST(ContainerCarregarTest, BuildsTheCatalogueOnceAndHandsItToThePackages) {
  ServiceContainer::Deps deps;
  deps.options = WorkerHostOptions();
  std::ostringstream console;
  deps.console = &console;
  FakeClock clock;
  ServiceContainer c(clock, std::move(deps));
  c.Carregar();
  int built = c.nActionList().Count();
  EXPECT_GT(built, 0);
  // The staging list is empty again after the build: the actions have ended up in the catalogue.
  EXPECT_EQ(c.nActionListOwner().Count(), 0);
  // The packages hold a plain pointer to this container's list; the destructor clears it if it
  // still points there.
  EXPECT_EQ(product::FnActionListDireitos(), &c.nActionList());
  EXPECT_EQ(c.nActionList().PegarDireito(c.nActionList().Actions(0)), 56);
  std::vector<std::string> pacotes = c.Pacotes();
  EXPECT_FALSE(pacotes.empty());

  // A second load must add neither actions nor package names, since services may call Carregar
  // again in the same process.
  c.Carregar();
  EXPECT_EQ(c.nActionList().Count(), built);
  EXPECT_EQ(c.Pacotes(), pacotes);
}

}  // namespace
}  // namespace worker
