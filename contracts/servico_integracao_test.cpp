/*
 * Sends imports and exports through the proxy, a loopback connection and the service to a
 * recording fake. Each call is checked twice, by what the fake recorded and by the arguments it
 * answers with. A second test makes the fake fail and expects its message at the proxy.
 */
#include "contracts/servico_integracao.h"

#include <gtest/gtest.h>

#include <functional>

#include "contracts/testing/fake_servico_integracao.h"
#include "contracts/testing/loopback.h"

namespace contracts {
namespace {

namespace json = platform::json;
namespace rest = platform::rest;
using testing::FakeServicoIntegracao;
using testing::Loopback;

TEST(ServicoIntegracao, ImportAndExportRoundTrip) {
  auto fake = std::make_shared<FakeServicoIntegracao>();
  rest::InterfaceService svc = ServicoIntegracaoService(fake, rest::ExecutionMode::kHttpThread);
  // Fatal, as the slots are indexed next; this is done before the service is moved away.
  ASSERT_EQ(svc.methods.size(), 2u);
  EXPECT_EQ(svc.methods[0].name, "Importar");
  EXPECT_EQ(svc.methods[1].name, "Exportar");
  Loopback loop({std::move(svc)});
  ServicoIntegracaoProxy proxy(loop.client());

  // The first row sends two layout paths as one string, so CR LF must survive the JSON encoding.
  // The two imports use opposite flags, true and false, then false and true, so a swap of the last
  // two arguments would be seen.
  struct Row {
    std::function<json::Value()> call;
    std::string method;
    json::Array args;
  } rows[] = {
      {[&] { return proxy.Importar("/t/a.txt\r\n/t/b.txt", "", "f=1", "/t/dados.txt", true, false); }, "Importar",
       {"/t/a.txt\r\n/t/b.txt", "", "f=1", "/t/dados.txt", true, false}},
      {[&] { return proxy.Importar("", "DMClientes", "", "/t/d.txt", false, true); }, "Importar",
       {"", "DMClientes", "", "/t/d.txt", false, true}},
      {[&] { return proxy.Exportar("/t/a.txt", "", "ano=2024"); }, "Exportar", {"/t/a.txt", "", "ano=2024"}},
  };
  for (const auto& row : rows) {
    json::Value got = row.call();
    EXPECT_EQ(fake->recorder.last().method, row.method);
    EXPECT_EQ(fake->recorder.last().args, row.args);
    // The answer is checked as well as the record, which shows that the result element comes back
    // through the proxy intact.
    EXPECT_EQ(json::Get(got, "args"), json::Value(row.args));
  }
}

TEST(ServicoIntegracao, ImplementationErrorReachesTheProxy) {
  auto fake = std::make_shared<FakeServicoIntegracao>();
  Loopback loop({ServicoIntegracaoService(fake, rest::ExecutionMode::kHttpThread)});
  ServicoIntegracaoProxy proxy(loop.client());
  fake->recorder.FailNext("leiaute invalido");
  try {
    proxy.Exportar("x", "", "");
    // Reached only if Exportar returns without raising the error.
    FAIL();
  } catch (const rest::RemoteError& e) {
    EXPECT_EQ(e.status(), 500);
    EXPECT_STREQ(e.what(), "leiaute invalido");
  }
}

}  // namespace
}  // namespace contracts
