#include "jobs/server/error_report.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/os/mutex.h"
#include "platform/os/testing/free_port.h"
#include "platform/os/testing/wait.h"
#include "platform/cipher/cipher.h"
#include "platform/rest/http_types.h"
#include "platform/rest/logging.h"
#include "platform/rest/testing/loopback.h"

namespace jobs::server {
namespace {

namespace log = platform::log;
using platform::os::testing::WaitForCondition;
using platform::rest::testing::LoopbackServer;

TEST(MontarUrlRegistrarErro, QuotesGoAndBase64ValuesArePercentEncoded) {
  // "?" "?>" gives Base64 "Pz8+", whose '+' a query would read as a blank.
  const std::string url = MontarUrlRegistrarErro("\"http://b1:8080\"", "10.0.0.7", std::string("?") + "?>", 1);
  EXPECT_EQ(url, "http://b1:8080/home/RegistrarErro?escravo=MTAuMC4wLjc%3D&erro=Pz8%2B&tipoerro=1&produto=2");
}

// A broker that records the reports it receives.
struct Broker {
  platform::Mutex mu;
  std::vector<platform::rest::UrlParams> relatos GUARDED_BY(mu);
  LoopbackServer server{{[this] {
    auto s = std::make_shared<platform::rest::RestServer>("home", platform::os::Clock::Real());
    s->AddMethod("RegistrarErro", [this](platform::rest::Context& ctx) {
      platform::MutexLock lock(mu);
      relatos.push_back(ctx.request().params);
      ctx.Returns("ok");
    });
    return s;
  }()}};
  std::string Url() { return "\"http://127.0.0.1:" + std::to_string(server.port()) + "\""; }
  size_t Quantos() {
    platform::MutexLock lock(mu);
    return relatos.size();
  }
};

std::string Param(const platform::rest::UrlParams& p, std::string_view nome) {
  for (const auto& [n, v] : p) {
    if (n == nome) return v;
  }
  return "(missing)";
}

TEST(RegistroErroServidor, ReportsReachTheBrokerWithoutPasswords) {
  Broker broker;
  log::CaptureForTest captura(log::kCustom4 | log::kWarning);
  {
    RegistroErroServidor r({.servidor = broker.Url(), .ip_local = "10.1.2.3", .criar_http = {}, .timeout = std::chrono::seconds(5)});
    r.Registrar("Falha na rotina: Password=abc; tente de novo", 3);
    r.Registrar("segundo", 0);
    ASSERT_TRUE(WaitForCondition([&] { return r.ProcessadosForTest() == 2; }));
  }
  platform::MutexLock lock(broker.mu);
  ASSERT_EQ(broker.relatos.size(), 2u);
  const auto& p = broker.relatos[0];
  EXPECT_EQ(platform::cipher::Base64Decode(Param(p, "escravo")), "10.1.2.3");
  const std::string erro = platform::cipher::Base64Decode(Param(p, "erro"));
  EXPECT_NE(erro.find("Falha na rotina"), std::string::npos);
  EXPECT_EQ(erro.find("abc"), std::string::npos) << erro;
  EXPECT_EQ(Param(p, "tipoerro"), "3");
  EXPECT_EQ(Param(p, "produto"), "2");
  EXPECT_EQ(platform::cipher::Base64Decode(Param(broker.relatos[1], "erro")), "segundo");
  EXPECT_TRUE(captura.Contains(log::kCustom4, "Registrado erro no servidor"));
}

TEST(RegistroErroServidor, AStuckOrMissingBrokerNeverHoldsTheReporter) {
  // Accepts connections (the kernel does) and never answers.
  int mudo = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(mudo, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(mudo, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(mudo, reinterpret_cast<sockaddr*>(&a), &len);

  log::CaptureForTest captura(log::kCustom4 | log::kWarning);
  {
    RegistroErroServidor r({.servidor = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)),
                            .ip_local = "10.1.2.3",
                            .criar_http = {},
                            .timeout = std::chrono::milliseconds(200),
                            .limite_fila = 2});
    for (int i = 0; i < 5; ++i) r.Registrar("erro " + std::to_string(i), 0);  // returns at once
    ASSERT_TRUE(WaitForCondition([&] { return r.ProcessadosForTest() == 5; }));
  }
  EXPECT_TRUE(captura.Contains(log::kWarning, "Falha ao registrar erro no servidor"));
  EXPECT_TRUE(captura.Contains(log::kWarning, "mais antigo foi descartado"));
  EXPECT_FALSE(captura.Contains(log::kCustom4, "Registrado erro no servidor"));
  ::close(mudo);
}

// A notify server given with a user and password: no log line shows the password.
TEST(RegistroErroServidor, TheBrokersPasswordReachesNoLogLine) {
  log::CaptureForTest captura(log::kInfo | log::kWarning | log::kCustom4);
  {
    RegistroErroServidor r({.servidor = "http://u:segredo-notify@127.0.0.1:" +
                                        std::to_string(platform::os::testing::FreeLoopbackPort()),
                            .ip_local = "10.1.2.3",
                            .criar_http = {},
                            .timeout = std::chrono::milliseconds(200)});
    r.Registrar("erro", 0);
    ASSERT_TRUE(WaitForCondition([&] { return r.ProcessadosForTest() == 1; }));
  }
  ASSERT_TRUE(captura.Contains(log::kInfo, "http://u:@127.0.0.1:"));
  for (const auto& linha : captura.Lines()) EXPECT_EQ(linha.text.find("segredo-notify"), std::string::npos) << linha.text;
}

}  // namespace
}  // namespace jobs::server
