#include "worker/registration.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "platform/os/mutex.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/temp_dir.h"
#include "platform/rest/logging.h"
#include "worker/testing/fake_broker.h"

namespace worker {
namespace {

using platform::os::testing::FakeClock;
using worker::testing::FakeBroker;

TEST(SplitBrokersTest, SplitsAtSemicolonsKeepingOrder) {
  struct Case {
    std::string in;
    std::vector<std::string> out;
  } cases[] = {
      {"", {}},
      {"http://a:1", {"http://a:1"}},
      {"http://a:1;http://b:2", {"http://a:1", "http://b:2"}},
      {" http://a:1 ; ;http://b:2;", {"http://a:1", "http://b:2"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitBrokers(c.in), c.out) << c.in;
}

TEST(VersaoRegistroTest, VersionBuildAndDayMonthYear) {
  platform::os::testing::TempDir dir;
  std::ofstream(dir.path() / "Versao.ini") << "[Versao]\nVersao=1.2.3.4\nBuild=77\nDataBuild=2026-03-05\n";
  EXPECT_EQ(VersaoRegistro(dir.path().string() + "/"), "1.2.3.4 Compilacao: 77 05/03/2026 Win64");
}

RegistrationInfo Info(std::string servidorhttp) {
  RegistrationInfo info;
  info.servidorhttp = std::move(servidorhttp);
  info.ip_escravo = "10.0.0.5";
  info.porta = 9100;
  info.limite_clients = 3;
  info.reserva_porta_ini = 9200;
  info.reserva_porta_fim = 9300;
  info.key_words = "a b&c";
  info.app = 1;
  info.apelido = "no 1";
  info.versao = "1.2.3.4 Compilacao: 77 05/03/2026 Win64";
  return info;
}

constexpr char kQuery[] =
    "Servidor=10.0.0.5&Porta=9100&LimiteClients=3&ReservaPortaIni=9200&ReservaPortaFim=9300"
    "&KeyWords=a%20b%26c&App=1&Apelido=no%201&Versao=1.2.3.4%20Compilacao%3A%2077%2005%2F03%2F2026%20Win64";

class RegistrationTest : public ::testing::Test {
 protected:
  BrokerCalls Calls() {
    return BrokerCalls{.clock = clock_,
                       .make_client = {},
                       .timeout = std::chrono::seconds(10),
                       .report = [this](std::string_view line) {
                         platform::MutexLock lock(mu_);
                         lines_.emplace_back(line);
                         cv_.NotifyAll();
                       }};
  }
  bool WaitForLines(size_t n) {
    platform::MutexLock lock(mu_);
    return cv_.WaitFor(mu_, std::chrono::seconds(20), [&]() REQUIRES(mu_) { return lines_.size() >= n; });
  }
  std::vector<std::string> Lines() {
    platform::MutexLock lock(mu_);
    return lines_;
  }

  FakeClock clock_;
  FakeBroker b1_{clock_};
  FakeBroker b2_{clock_};
  platform::Mutex mu_;
  platform::CondVar cv_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

TEST_F(RegistrationTest, RetriesEachSecondThenRegistersTheNextBrokerWithTheExactQuery) {
  b1_.FailNext("RegistrarServidor", 2);
  RegistrationInfo info = Info(b1_.Url() + ";" + b2_.Url());
  auto done = std::async(std::launch::async, [&] {
    return RegistrarWorker(info, Calls(), std::chrono::seconds(1), std::stop_token());
  });

  for (size_t n = 1; n <= 2; ++n) {
    ASSERT_TRUE(b1_.WaitForCalls("RegistrarServidor", n));
    clock_.WaitForWaiters(1);
    EXPECT_TRUE(b2_.Calls().empty()) << "the second broker waits for the first";
    clock_.Advance(std::chrono::seconds(1));
  }
  EXPECT_TRUE(done.get());

  auto calls1 = b1_.Calls("RegistrarServidor");
  ASSERT_EQ(calls1.size(), 3u);
  EXPECT_EQ(calls1[1].at - calls1[0].at, std::chrono::seconds(1));
  EXPECT_EQ(calls1[2].at - calls1[1].at, std::chrono::seconds(1));
  auto calls2 = b2_.Calls("RegistrarServidor");
  ASSERT_EQ(calls2.size(), 1u);
  for (const auto& c : {calls1[0], calls1[2], calls2[0]}) {
    EXPECT_EQ(c.method, "GET");
    EXPECT_EQ(c.query, kQuery);
  }
  // The version text arrives whole once decoded.
  EXPECT_EQ(calls2[0].params.back(), (std::pair<std::string, std::string>("Versao", info.versao)));

  std::vector<std::string> expected = {
      "Falha ao registrar no servidor " + b1_.Url() + ", tentando novamente...",
      "Falha ao registrar no servidor " + b1_.Url() + ", tentando novamente...",
      "Registrado no servidor " + b1_.Url(),
      "Registrado no servidor " + b2_.Url(),
  };
  EXPECT_EQ(Lines(), expected);
}

TEST_F(RegistrationTest, StopRequestEndsTheRetryLoop) {
  b1_.FailNext("RegistrarServidor", 1000);
  std::stop_source stop;
  auto done = std::async(std::launch::async, [&] {
    return RegistrarWorker(Info(b1_.Url() + ";" + b2_.Url()), Calls(), std::chrono::seconds(1), stop.get_token());
  });
  ASSERT_TRUE(b1_.WaitForCalls("RegistrarServidor", 1));
  clock_.WaitForWaiters(1);
  stop.request_stop();
  EXPECT_FALSE(done.get());
  EXPECT_EQ(b1_.Calls().size(), 1u);
  EXPECT_TRUE(b2_.Calls().empty());
}

TEST_F(RegistrationTest, UnreachableBrokerIsRetriedLikeAFailingOne) {
  // A port nothing listens on: the broker that went away after the fake stops.
  std::string gone;
  {
    FakeBroker temp(clock_);
    gone = temp.Url();
  }
  std::stop_source stop;
  auto done = std::async(std::launch::async, [&] {
    return RegistrarWorker(Info(gone), Calls(), std::chrono::seconds(1), stop.get_token());
  });
  ASSERT_TRUE(WaitForLines(1));
  clock_.WaitForWaiters(1);
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(WaitForLines(2));
  stop.request_stop();
  EXPECT_FALSE(done.get());
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Falha ao registrar no servidor " + gone + ", tentando novamente...");
  EXPECT_EQ(lines[1], lines[0]);
}

TEST_F(RegistrationTest, BrokerPasswordsReachNoLogLine) {
  // A broker written with a password: every try fails (the client takes no
  // credentials in a URL), and each failure is logged and reported.
  const std::string url = b1_.Url();
  ASSERT_EQ(url.rfind("http://", 0), 0u);
  const std::string com_senha = "http://no:s3nh4@" + url.substr(7);
  const std::string mostrada = "http://no:@" + url.substr(7);
  platform::log::CaptureForTest log;
  std::stop_source stop;
  auto done = std::async(std::launch::async, [&] {
    return RegistrarWorker(Info(com_senha), Calls(), std::chrono::seconds(1), stop.get_token());
  });
  ASSERT_TRUE(WaitForLines(1));
  clock_.WaitForWaiters(1);
  stop.request_stop();
  EXPECT_FALSE(done.get());
  DesRegistrarWorker(Info(com_senha), Calls());

  EXPECT_EQ(Lines(),
            std::vector<std::string>{"Falha ao registrar no servidor " + mostrada + ", tentando novamente..."});
  EXPECT_TRUE(log.Contains(platform::log::kInfo, mostrada + "/home/RegistrarServidor?Servidor=10.0.0.5&Porta=9100"));
  EXPECT_TRUE(log.Contains(platform::log::kDebug, "RegistrarServidor " + mostrada + ": "));
  EXPECT_TRUE(log.Contains(platform::log::kWarning, "Falha ao desregistrar no servidor " + mostrada + ": "));
  for (const auto& linha : log.Lines()) EXPECT_EQ(linha.text.find("s3nh4"), std::string::npos) << linha.text;
}

TEST_F(RegistrationTest, DeregistersFromEveryBrokerOnceEvenWhenOneFails) {
  b1_.FailNext("DesRegistrarServidor", 1);
  DesRegistrarWorker(Info(b1_.Url() + ";" + b2_.Url()), Calls());
  for (FakeBroker* b : {&b1_, &b2_}) {
    auto calls = b->Calls("DesRegistrarServidor");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].query, "Servidor=10.0.0.5&Porta=9100&Apelido=no%201&App=1");
  }
}

TEST_F(RegistrationTest, StuckBrokerDoesNotHoldDeregistration) {
  b1_.SetStuck(true);
  BrokerCalls calls = Calls();
  calls.timeout = std::chrono::milliseconds(200);
  DesRegistrarWorker(Info(b1_.Url() + ";" + b2_.Url()), calls);
  EXPECT_EQ(b1_.Calls("DesRegistrarServidor").size(), 1u);
  EXPECT_EQ(b2_.Calls("DesRegistrarServidor").size(), 1u);
}

TEST_F(RegistrationTest, NoBrokerNoCall) {
  EXPECT_TRUE(RegistrarWorker(Info(""), Calls(), std::chrono::seconds(1), {}));
  DesRegistrarWorker(Info(""), Calls());
  EXPECT_TRUE(b1_.Calls().empty());
}

}  // namespace
}  // namespace worker
