/*
 * Checks how the switches select and describe a clone, then runs the heartbeat thread against fake
 * brokers on a fake clock. Time moves when a test advances it, so the period is checked to the
 * millisecond without real waiting. The tests wait for calls to arrive before they advance the
 * clock or stop the thread.
 */
#include "worker/clone_heartbeat.h"

#include <gtest/gtest.h>

#include "platform/os/testing/fake_clock.h"
#include "platform/rest/logging.h"
#include "worker/testing/fake_broker.h"

namespace worker {
namespace {

using platform::os::Switches;
using platform::os::testing::FakeClock;
using worker::testing::FakeBroker;

TEST(EhWorkerRemotoTest, NeedsRemotoAndABroker) {
  struct Case {
    std::vector<std::string> args;
    bool remoto;
  } cases[] = {
      {{}, false},
      {{"/Remoto:true"}, false},
      {{"/servidorhttp:http://b:1"}, false},
      {{"/Remoto:true", "/servidorhttp:\" \""}, false},
      {{"/Remoto:", "/servidorhttp:http://b:1"}, false},
      {{"-remoto:true", "/SERVIDORHTTP:\"http://b:1\""}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(EhWorkerRemoto(Switches(c.args)), c.remoto) << ::testing::PrintToString(c.args);
}

TEST(HeartbeatTargetTest, AliasFallsBackToAddressAndPort) {
  struct Case {
    std::vector<std::string> args;
    std::string apelido_worker, servidor;
  } cases[] = {
      {{"/porta:9100", "/IpEscravo:10.0.0.7", "/Apelido:\"no 1\""}, "no 1", "10.0.0.7"},
      {{"/porta:9100", "/IpEscravo:10.0.0.7"}, "10.0.0.7_9100", "10.0.0.7"},
      {{"/porta:9100"}, "_9100", ""},
  };
  for (const Case& c : cases) {
    HeartbeatTarget t = HeartbeatTargetFromSwitches(Switches(c.args));
    EXPECT_EQ(t.apelido_worker, c.apelido_worker);
    EXPECT_EQ(t.servidor, c.servidor);
    EXPECT_EQ(t.porta, "9100");
  }
  // The quotes enclose the whole list. Splitting before removing them would leave one at the start
  // of the first broker and one at the end of the second.
  HeartbeatTarget two = HeartbeatTargetFromSwitches(
      Switches({"/servidorhttp:\"http://a:1;http://b:2\"", "/nome:\"Cliente X\""}));
  EXPECT_EQ(two.brokers, (std::vector<std::string>{"http://a:1", "http://b:2"}));
  EXPECT_EQ(two.nome, "Cliente X");
}

class CloneHeartbeatTest : public ::testing::Test {
 protected:
  HeartbeatTarget Target(std::vector<std::string> brokers) {
    HeartbeatTarget t;
    t.brokers = std::move(brokers);
    t.nome = "Cliente X";
    t.apelido_worker = "no 1";
    t.porta = "9100";
    t.servidor = "10.0.0.7";
    return t;
  }
  CloneHeartbeat::Deps Deps() { return {}; }

  // Declared before the brokers, which are constructed with it and stamp their calls with its
  // time.
  FakeClock clock_;
  FakeBroker b1_{clock_};
  FakeBroker b2_{clock_};
};

TEST_F(CloneHeartbeatTest, PostsToEveryBrokerAtOnceAndThenEachPeriod) {
  CloneHeartbeat hb(Target({b1_.Url(), b2_.Url()}), clock_, Deps());
  hb.Start();
  ASSERT_TRUE(b1_.WaitForCalls("HeartbeatClient", 1));
  ASSERT_TRUE(b2_.WaitForCalls("HeartbeatClient", 1));
  // The thread sets its next time after the sends. Advancing before it waits would push that time
  // back, and the second post would not come at 15 s.
  clock_.WaitForWaiters(1);

  // Short of the period nothing is due; the loop is still waiting.
  clock_.Advance(std::chrono::milliseconds(14'999));
  EXPECT_EQ(b1_.Calls().size(), 1u);
  // 14,999 + 1 = 15,000 ms, exactly the default period.
  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(b1_.WaitForCalls("HeartbeatClient", 2));
  ASSERT_TRUE(b2_.WaitForCalls("HeartbeatClient", 2));
  hb.Stop();

  for (FakeBroker* b : {&b1_, &b2_}) {
    auto calls = b->Calls("HeartbeatClient");
    ASSERT_EQ(calls.size(), 2u);
    // Exact equality holds because the fake clock stands still during the sends.
    EXPECT_EQ(calls[1].at - calls[0].at, std::chrono::seconds(15));
    EXPECT_EQ(calls[0].method, "POST");
    // Blanks are encoded as %20, not "+".
    EXPECT_EQ(calls[0].query, "Nome=Cliente%20X&ApelidoWorker=no%201&Porta=9100&Servidor=10.0.0.7");
    EXPECT_EQ(calls[0].body, R"({"Executando":false,"RequestAtiva":""})");
  }
}

TEST_F(CloneHeartbeatTest, ABrokerThatIsDownIsLoggedAndTheOthersStillGetIt) {
  std::string gone;
  {
    FakeBroker temp(clock_);
    // The broker is destroyed at the end of this block, leaving a URL where nobody answers.
    gone = temp.Url();
  }
  platform::log::CaptureForTest capture;
  CloneHeartbeat hb(Target({gone, b2_.Url()}), clock_, Deps());
  hb.Start();
  // Brokers are served in order, so a call at the second one means that the first has already
  // failed and been logged.
  ASSERT_TRUE(b2_.WaitForCalls("HeartbeatClient", 1));
  hb.Stop();
  EXPECT_TRUE(capture.Contains(platform::log::kDebug, "Falha ao enviar heartbeat cliente: "));
}

TEST_F(CloneHeartbeatTest, StopDoesNotWaitForAStuckBrokerBeyondTheTimeout) {
  b1_.SetStuck(true);
  CloneHeartbeat::Deps d = Deps();
  // The client is given this time-out but not the fake clock, so it is kept short to keep the test
  // quick.
  d.timeout = std::chrono::milliseconds(200);
  CloneHeartbeat hb(Target({b1_.Url()}), clock_, d);
  hb.Start();
  ASSERT_TRUE(b1_.WaitForCalls("HeartbeatClient", 1));
  hb.Stop();  // returns once the send in progress gives up
  // Still one call: after the failed send the thread ends instead of starting another round.
  EXPECT_EQ(b1_.Calls().size(), 1u);
}

}  // namespace
}  // namespace worker
