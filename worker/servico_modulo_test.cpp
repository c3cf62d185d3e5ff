/*
 * Drives the interface service over real HTTP on the loopback address, first through the typed
 * proxy and then with raw requests. The fixture puts a ServiceServer on a FakeServiceHost, takes a
 * client from it and lays the proxy over that client. Effects are checked in the answer, in the
 * host's counters and in the shared values behind Valores().
 */
#include "worker/servico_modulo.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "contracts/servico_modulo.h"
#include "product/startup.h"
#include "platform/rest/rest_client.h"
#include "worker/testing/fake_service_host.h"
#include "worker/testing/service_server.h"

namespace worker {
namespace {

namespace json = platform::json;
using testing::FakeServiceHost;
using testing::ServiceServer;

class ServicoModuloTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared before and after each test, since a client name or progress id left in these values
    // would otherwise reach the next test.
    Valores().Limpar();
    server_.emplace(host_);
    client_ = server_->Client();
    proxy_.emplace(*client_);
  }
  void TearDown() override { Valores().Limpar(); }

  FakeServiceHost host_;
  std::optional<ServiceServer> server_;
  std::unique_ptr<platform::rest::RestClient> client_;
  std::optional<contracts::ServicoModuloProxy> proxy_;
};

TEST_F(ServicoModuloTest, GeneralMethodsThroughTheSlotOrderClient) {
  EXPECT_EQ(proxy_->Echo("a%20b \"c\""), json::Value("a%20b \"c\""));
  EXPECT_EQ(host_.TentativasEntrar(), 0);  // Echo takes no lock

  EXPECT_EQ(proxy_->Carregar("cliente", 0), json::Value(std::string(product::RETORNO_CARREGAR)));
  EXPECT_EQ(Valores().NomeClient(), "cliente");
  EXPECT_EQ(Valores().IdProgresso(), 0);
  // The same name with another id must load again: the id goes from 0 to 77 and the count reaches
  // 2.
  EXPECT_EQ(proxy_->Carregar("cliente", 77), json::Value(std::string(product::RETORNO_CARREGAR)));
  EXPECT_EQ(Valores().IdProgresso(), 77);
  EXPECT_EQ(host_.Carregamentos(), 2);
  EXPECT_EQ(host_.TentativasEntrar(), 0);

  EXPECT_TRUE(proxy_->Relatorio("qualquer").is_null());
  EXPECT_EQ(host_.TentativasEntrar(), 0);
}

TEST_F(ServicoModuloTest, BadArgumentsAnswerErrorsAndTheServerGoesOn) {
  struct Caso {
    const char* metodo;
    const char* corpo;
  } casos[] = {
      {"Carregar", "[\"a\"]"},           // too few
      {"Carregar", "[\"a\", \"x\"]"},    // not an integer
      {"Sleep", "{\"a\":1}"},            // not an array
      {"Echo", "[1, 2]"},                // too many
      {"Echo", "[nao json"},             // malformed
  };
  // The cases share one client and server, so a refusal that upset either would show in the cases
  // after it.
  for (const auto& c : casos) {
    auto r = client_->Call("POST", std::string("/root/ServicoModulo.") + c.metodo, {}, c.corpo);
    EXPECT_EQ(r.status, 400) << c.metodo << " " << c.corpo << ": " << r.body;
  }
  // Both bad Carregar calls were refused before they reached the host.
  EXPECT_EQ(host_.Carregamentos(), 0);
  // Named URL parameters work too.
  auto r = client_->Call("GET", "/root/ServicoModulo.Echo?_AString=ok");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::Parse(r.body), json::Parse("{\"result\":[\"ok\"]}"));
}

}  // namespace
}  // namespace worker
