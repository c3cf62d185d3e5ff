/*
 * Runs the nCloneControl service and its proxy against a recording fake over a loopback
 * connection, so that both ends of the wire are checked. The first test sends raw argument arrays
 * by method name and looks at the result arrays; the others go through CloneControlProxy and look
 * at what its callers get. The fake's recorder is what the tests share with the implementation
 * side: it keeps the calls received and can be told to fail the next one.
 */
#include "contracts/clone_control.h"

#include <gtest/gtest.h>

#include "contracts/testing/fake_clone_control.h"
#include "contracts/testing/loopback.h"

namespace contracts {
namespace {

namespace json = platform::json;
namespace rest = platform::rest;
using testing::FakeCloneControl;
using testing::Loopback;

json::Value Doc(std::string_view text) { return json::Parse(text); }

// The rows stand in slot order, because they are compared with svc.methods index by index. Putting
// a method in another slot therefore fails here even when calls by name still work.
TEST(CloneControl, WireResultsPlaceOutParametersThenTheResult) {
  auto fake = std::make_shared<FakeCloneControl>();
  rest::InterfaceService svc = CloneControlService(fake, rest::ExecutionMode::kHttpThread);
  EXPECT_EQ(svc.contract, "nCloneControl");
  struct Row {
    std::string method;
    json::Array args;
    // The recorder's answer, tagged by role, or nothing for a procedure.
    std::string role;
  } rows[] = {
      {"CloneStart", {"cli", Doc(R"({"Conexao":"base"})"), "eyJhIjoxfQ=="}, "out"},
      {"CloneFinalize", {"4711"}, ""},
      {"Reiniciar", {}, ""},
      {"Finalizar", {}, ""},
      {"Alive", {}, "result"},
      {"CPUPercent", {}, "result"},
      {"GetInfo", {}, "out"},
      {"AtualizarTrace", {true, "a;b"}, ""},
  };
  // A fatal check, since the loop below indexes svc.methods by the number of rows.
  ASSERT_EQ(svc.methods.size(), std::size(rows));
  // The names are read before the service is moved into the loopback.
  for (size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(svc.methods[i].name, rows[i].method) << "slot " << i + 1;

  Loopback loop({std::move(svc)});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    json::Array result = loop.client().CallInterface("nCloneControl", row.method, row.args);
    auto call = fake->recorder.last();
    EXPECT_EQ(call.method, row.method);
    EXPECT_EQ(call.args, row.args);
    if (row.role.empty()) {
      // A procedure answers an empty array, not an array holding null.
      EXPECT_TRUE(result.empty()) << json::Serialize(result);
    } else {
      ASSERT_EQ(result.size(), 1u);
      EXPECT_EQ(json::GetString(result[0], "role"), row.role);
      EXPECT_EQ(json::GetString(result[0], "method"), row.method);
    }
  }
}

TEST(CloneControl, ProxyFillsOutParametersAndReturnsResults) {
  auto fake = std::make_shared<FakeCloneControl>();
  Loopback loop({CloneControlService(fake, rest::ExecutionMode::kHttpThread)});
  CloneControlProxy proxy(loop.client());

  json::Value session = Doc(R"({"Conexao":"base","Usuario":"u"})");
  json::Value data;
  proxy.CloneStart("cli", session, data, "Y29uZXhhbw==");
  EXPECT_EQ(json::GetString(data, "role"), "out");
  EXPECT_EQ(fake->recorder.last().args, (json::Array{"cli", session, "Y29uZXhhbw=="}));

  // Starts with a value so that the check shows GetInfo replacing it.
  json::Value info = "stale";
  proxy.GetInfo(info);
  EXPECT_EQ(json::GetString(info, "method"), "GetInfo");
  EXPECT_EQ(json::GetString(proxy.Alive(), "role"), "result");
  EXPECT_EQ(json::GetString(proxy.CPUPercent(), "method"), "CPUPercent");
  proxy.CloneFinalize("nome");
  EXPECT_EQ(fake->recorder.last().args, json::Array{"nome"});
  proxy.AtualizarTrace(false, "x");
  EXPECT_EQ(fake->recorder.last().args, (json::Array{false, "x"}));
  proxy.Reiniciar();
  EXPECT_EQ(fake->recorder.last().method, "Reiniciar");
  proxy.Finalizar();
  EXPECT_EQ(fake->recorder.last().method, "Finalizar");
  // Eight proxy calls were made above, so a method that sent its request twice would show here.
  EXPECT_EQ(fake->recorder.calls().size(), 8u);
}

TEST(CloneControl, ImplementationErrorReachesTheProxyAndLeavesOutUntouched) {
  auto fake = std::make_shared<FakeCloneControl>();
  Loopback loop({CloneControlService(fake, rest::ExecutionMode::kHttpThread)});
  CloneControlProxy proxy(loop.client());
  fake->recorder.FailNext("sessao invalida");
  json::Value data = "antes";
  try {
    proxy.CloneStart("cli", json::Value(), data, json::Value());
    // Reached only when CloneStart returns normally, which would mean the remote error was lost.
    FAIL();
  } catch (const rest::RemoteError& e) {
    EXPECT_EQ(e.status(), 500);
    EXPECT_STREQ(e.what(), "sessao invalida");
  }
  // The out parameter may be assigned only once a good answer is in hand; a caller keeps its old
  // value on failure.
  EXPECT_EQ(data, json::Value("antes"));
}

TEST(CloneControl, AnswerOfTheWrongShapeIsATransportError) {
  // A server whose CloneFinalize answers a result where none is declared.
  rest::InterfaceService odd{"nCloneControl",
                             {{"CloneFinalize",
                               {{"_ANome", rest::ParamType::kString}},
                               [](const json::Array&, rest::Context&) { return json::Array{1}; }}}};
  Loopback loop({std::move(odd)});
  CloneControlProxy proxy(loop.client());
  // The handler returns one element where a procedure's answer holds none, so the proxy raises
  // ClientError although the server reported no failure.
  EXPECT_THROW(proxy.CloneFinalize("x"), rest::ClientError);
}

}  // namespace
}  // namespace contracts
