/*
 * Checks both ends of the control connection: a node that never answers, on a fake clock, and a
 * real loopback server whose Alive can be made to fail. The first test counts the recorded waits
 * and the journaled errors to tell the two time limits apart. The second follows the Alive counter
 * to see when a client is checked and replaced.
 */
#include "broker/pools/node_control_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "broker/core/statistics.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/free_port.h"
#include "platform/rest/rest_server.h"
#include "platform/rest/testing/loopback.h"

namespace broker::pools {
namespace {

namespace json = platform::json;
using ::testing::HasSubstr;
using platform::os::testing::FakeClock;
using std::chrono::milliseconds;

// Node control whose Alive fails while told to.
class Controle final : public contracts::InCloneControl {
 public:
  std::atomic<bool> falhar{false};
  std::atomic<int> alives{0};

  void CloneStart(const std::string&, const json::Value&, json::Value& data, const json::Value&) override {
    data = json::Object{{"Porta", 1}};
  }
  void CloneFinalize(const std::string&) override {}
  void Reiniciar() override {}
  void Finalizar() override {}
  json::Value Alive() override {
    // Counted before the throw, so failed calls show in the total too.
    ++alives;
    if (falhar) throw std::runtime_error("sem memória");
    return "{\"Alive\":true}";
  }
  json::Value CPUPercent() override { return 0; }
  void GetInfo(json::Value&) override {}
  void AtualizarTrace(bool, const std::string&) override {}
};

class NodeControlConnectionTest : public ::testing::Test {
 protected:
  // Waits return at once and are only recorded; the tests read them back with TakeWaits.
  NodeControlConnectionTest() : stats_(clock_, [](std::string_view) {}) { clock_.SetInstantWaits(); }

  NodeControlConnection::Options Opcoes(int porta) {
    NodeControlConnection::Options o;
    o.host = "127.0.0.1";
    o.porta = porta;
    o.estatisticas = &stats_;
    return o;
  }

  FakeClock clock_;
  broker::core::Statistics stats_;
};

TEST_F(NodeControlConnectionTest, NodeThatNeverAnswersFailsOnThe76thProbe) {
  const int porta = platform::os::testing::FreeLoopbackPort();
  try {
    NodeControlConnection c(Opcoes(porta), clock_);
    FAIL() << "connected";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Falha ao criar Gerenciador de Worker, tempo limite atingido.");
  }
  // 75 waits of 200 ms use up the 15,000 ms allowed; the 76th failure throws instead of sleeping.
  EXPECT_EQ(clock_.TakeWaits(), std::vector<milliseconds>(75, milliseconds(200)));
  ASSERT_EQ(stats_.ErrosDeRequisicao().size(), 1u);
  EXPECT_THAT(stats_.ErrosDeRequisicao()[0].Methodo, HasSubstr("GetClient.Criar"));

  // More than 30 s since the first probe: the same error, not journaled.
  NodeControlConnection::Options o = Opcoes(porta);
  // Five minutes would allow 1,500 sleeps of 200 ms, so only the 30 s total can end this start.
  o.limite_esperas = std::chrono::minutes(5);
  // Each reading of the clock moves it on by one second, which passes 30 s well before 75 waits.
  clock_.SetStepOnRead(std::chrono::seconds(1));
  EXPECT_THROW(NodeControlConnection(o, clock_), std::runtime_error);
  EXPECT_LT(clock_.TakeWaits().size(), 75u);
  EXPECT_EQ(stats_.ErrosDeRequisicao().size(), 1u);
}

TEST_F(NodeControlConnectionTest, FailedAliveReconnectsAndOldProxiesStayUsable) {
  auto controle = std::make_shared<Controle>();
  auto root = std::make_shared<platform::rest::RestServer>("root", clock_);
  root->AddInterface(contracts::CloneControlService(controle, platform::rest::ExecutionMode::kHttpThread));
  platform::rest::testing::LoopbackServer no({root});

  NodeControlConnection c(Opcoes(no.port()), clock_);
  // The first probe succeeded, so the constructor never slept.
  EXPECT_TRUE(clock_.TakeWaits().empty());
  auto primeiro = c.ProxyVivo();
  EXPECT_EQ(controle->alives.load(), 1);

  controle->falhar = true;
  auto segundo = c.ProxyVivo();  // Alive fails: a new client, no error to the caller
  // Two and not three: the replacement client is handed out without an Alive of its own.
  EXPECT_EQ(controle->alives.load(), 2);
  EXPECT_NE(segundo.get(), primeiro.get());
  json::Value data;
  segundo->CloneStart("x", nullptr, data, nullptr);
  EXPECT_EQ(json::GetInt(data, "Porta"), 1);
  primeiro->CloneStart("x", nullptr, data, nullptr);  // its client still lives
  EXPECT_EQ(json::GetInt(data, "Porta"), 1);
}

}  // namespace
}  // namespace broker::pools
