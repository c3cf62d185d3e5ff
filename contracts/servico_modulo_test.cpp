/*
 * Checks the contract end to end over a real loopback HTTP connection: a call goes from the proxy
 * or the raw client through the service binding to a recording fake, whose answer travels back.
 * The recorder shows what arrived, and the returned value shows what the caller got, so both
 * directions are compared. One table of calls covers the whole interface, while separate tests
 * cover URL parameters, integer range, errors and the thread used. Each test builds its own fake
 * and server, so no recorded calls carry over.
 */
#include "contracts/servico_modulo.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <stop_token>
#include <thread>

#include "contracts/testing/fake_servico_modulo.h"
#include "contracts/testing/loopback.h"

namespace contracts {
namespace {

namespace json = platform::json;
namespace rest = platform::rest;
using testing::FakeServicoModulo;
using testing::Loopback;

// Ties one method's name to a call of it and to the arguments expected on the far side. The call
// takes the interface, so it exercises whichever implementation it is handed.
struct Row {
  std::string method;
  std::function<json::Value(IServicoModulo&)> call;
  json::Array args;  // as the implementation must receive them
};

// Slot order; every argument distinct so a swap shows.
std::vector<Row> Rows() {
  // Some values test the encoding as well as the order: negative integers, the two-byte UTF-8
  // sequence C3 A7, quotes inside a string, JSON text that must stay a string, and a percent
  // sequence that must not be decoded.
  return {
      {"Carregar", [](IServicoModulo& s) { return s.Carregar("cliente", -7); }, {"cliente", -7}},
      {"MenusPegar", [](IServicoModulo& s) { return s.MenusPegar(2, "t", "sl", "do", "qpu"); },
       {2, "t", "sl", "do", "qpu"}},
      {"ConsultaPegar", [](IServicoModulo& s) { return s.ConsultaPegar("acao", "e", 10, 20, -1, "{\"a\":1}"); },
       {"acao", "e", 10, 20, -1, "{\"a\":1}"}},
      {"AtualizarStatusAtividade", [](IServicoModulo& s) { return s.AtualizarStatusAtividade("h1", "st"); },
       {"h1", "st"}},
      {"PegarDadosEmpresa", [](IServicoModulo& s) { return s.PegarDadosEmpresa("org", "cnpj", "hc"); },
       {"org", "cnpj", "hc"}},
      {"PegarDadosPessoa", [](IServicoModulo& s) { return s.PegarDadosPessoa("pessoa \xC3\xA7"); },
       {"pessoa \xC3\xA7"}},
      {"PegarDadosObjeto", [](IServicoModulo& s) { return s.PegarDadosObjeto("obj", "pk", "ign", "emp"); },
       {"obj", "pk", "ign", "emp"}},
      {"RelatorioExecutar", [](IServicoModulo& s) { return s.RelatorioExecutar("rel", "pdf", "b64", "rnd", "bd"); },
       {"rel", "pdf", "b64", "rnd", "bd"}},
      {"CadastrosInserir", [](IServicoModulo& s) { return s.CadastrosInserir("[1,2]"); }, {"[1,2]"}},
      {"ProcessoExecutar", [](IServicoModulo& s) { return s.ProcessoExecutar("proc", "rnd", "body"); },
       {"proc", "rnd", "body"}},
      {"Relatorio", [](IServicoModulo& s) { return s.Relatorio("r1"); }, {"r1"}},
      {"PegarVersaoOrvane", [](IServicoModulo& s) { return s.PegarVersaoOrvane(); }, {}},
      {"nInfoPerf1", [](IServicoModulo& s) { return s.nInfoPerf1(); }, {}},
      {"nInfoPerf2", [](IServicoModulo& s) { return s.nInfoPerf2(); }, {}},
      {"Sleep", [](IServicoModulo& s) { return s.Sleep("abc"); }, {"abc"}},
      {"Echo", [](IServicoModulo& s) { return s.Echo("eco%20x"); }, {"eco%20x"}},
  };
}

TEST(ServicoModulo, EveryMethodRoundTripsThroughBindingAndProxy) {
  auto fake = std::make_shared<FakeServicoModulo>();
  rest::InterfaceService svc = ServicoModuloService(fake, rest::ExecutionMode::kHttpThread);
  std::vector<Row> rows = Rows();
  // Must be fatal: the loop below indexes svc.methods by row, and a shorter list would be read
  // past its end.
  ASSERT_EQ(svc.methods.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(svc.methods[i].name, rows[i].method) << "slot " << i + 1;
  }
  EXPECT_EQ(svc.contract, "ServicoModulo");

  // The service is moved from here, so the checks on its methods and contract have to come first.
  // The fake stays readable because the test keeps its own shared pointer.
  Loopback loop({std::move(svc)});
  ServicoModuloProxy proxy(loop.client());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    json::Value got = row.call(proxy);
    // The proxy call has returned by now, so the last recorded call is the one this row made.
    auto call = fake->recorder.last();
    EXPECT_EQ(call.method, row.method);
    EXPECT_EQ(call.args, row.args);
    EXPECT_EQ(json::GetString(got, "method"), row.method);
    EXPECT_EQ(json::Get(got, "args"), json::Value(row.args));
  }
  // One recorded call per row shows that no request was delivered twice.
  EXPECT_EQ(fake->recorder.calls().size(), rows.size());
}

TEST(ServicoModulo, UrlParametersByContractNames) {
  auto fake = std::make_shared<FakeServicoModulo>();
  Loopback loop({ServicoModuloService(fake, rest::ExecutionMode::kHttpThread)});
  // The parameters are given in reverse declaration order, so a binding by position would fail.
  // The query text is also converted: "c%201" becomes "c 1" and "12" the number 12.
  auto r = loop.client().Call("GET", "/root/ServicoModulo.Carregar?_AIdProgresso=12&_ANomeClient=c%201");
  ASSERT_EQ(r.status, 200) << r.body;
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(fake->recorder.last().args, (json::Array{"c 1", 12}));
}

TEST(ServicoModulo, IntegerOutside32BitsIsRefused) {
  auto fake = std::make_shared<FakeServicoModulo>();
  Loopback loop({ServicoModuloService(fake, rest::ExecutionMode::kHttpThread)});
  try {
    // Bypasses the proxy, whose int32_t parameter could not carry 2 to the power 32.
    loop.client().CallInterface("ServicoModulo", "Carregar", {"c", int64_t{1} << 32});
    FAIL();
  } catch (const rest::RemoteError& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_NE(std::string(e.what()).find("_AIdProgresso"), std::string::npos) << e.what();
  }
  // The refusal happens before the implementation is reached, so nothing is recorded.
  EXPECT_TRUE(fake->recorder.calls().empty());
}

TEST(ServicoModulo, ImplementationErrorReachesTheProxy) {
  auto fake = std::make_shared<FakeServicoModulo>();
  Loopback loop({ServicoModuloService(fake, rest::ExecutionMode::kHttpThread)});
  ServicoModuloProxy proxy(loop.client());
  // Arms a single failure: Carregar consumes it, which is why the Echo further down succeeds.
  fake->recorder.FailNext("Falha ao carregar: modulo ausente");
  try {
    proxy.Carregar("c", 1);
    FAIL();
  } catch (const rest::RemoteError& e) {
    EXPECT_EQ(e.status(), 500);
    EXPECT_STREQ(e.what(), "Falha ao carregar: modulo ausente");
  }
  // The connection and the service stay usable.
  EXPECT_EQ(json::GetString(proxy.Echo("x"), "method"), "Echo");
}

TEST(ServicoModulo, MainThreadModeRunsOnTheQueueThread) {
  platform::os::MainThreadQueue queue;
  std::promise<std::thread::id> bound;
  // Declared after the queue and the promise it captures by reference, so it is joined before they
  // are destroyed. The queue is bound before the promise is set.
  std::jthread main([&](std::stop_token stop) {
    queue.BindToCurrentThread();
    bound.set_value(std::this_thread::get_id());
    queue.ServeUntil(stop);
  });
  // Blocks until the queue is bound, so no request can arrive before that.
  std::thread::id main_id = bound.get_future().get();
  auto fake = std::make_shared<FakeServicoModulo>();
  {
    // The inner scope stops the server while the queue thread is still serving; only afterwards is
    // that thread told to stop.
    Loopback loop({ServicoModuloService(fake, rest::ExecutionMode::kMainThread)}, &queue);
    ServicoModuloProxy proxy(loop.client());
    proxy.Echo("a");
    proxy.Sleep("b");
  }
  main.request_stop();
  main.join();
  for (const auto& c : fake->recorder.calls()) EXPECT_EQ(c.thread, main_id) << c.method;
  // Without this count the loop above would also pass with no calls recorded.
  EXPECT_EQ(fake->recorder.calls().size(), 2u);
}

}  // namespace
}  // namespace contracts
