/*
 * Checks PirelExeServicosProxy against a loopback server that stands in for the worker executable.
 * Ordinary methods are served from an interface service, while an entry hook answers DownloadLog
 * with a raw HTTP body. The handlers give back or record what they received, so the expected
 * values show both the arguments sent and the answer read.
 */
#include "contracts/pirel_exe_servicos.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/os/testing/fake_clock.h"
#include "platform/rest/rest_server.h"
#include "platform/rest/testing/loopback.h"

namespace contracts {
namespace {

namespace json = platform::json;
namespace rest = platform::rest;

// The broker's worker executable as the proxy reaches it: each method answers
// what it was called with.
TEST(PirelExeServicosProxy, CallsTheMethodsTheBrokerUses) {
  platform::os::testing::FakeClock clock;
  auto root = std::make_shared<rest::RestServer>("root", clock);
  constexpr auto S = rest::ParamType::kString;
  constexpr auto V = rest::ParamType::kVariant;
  constexpr auto I = rest::ParamType::kInt;
  std::vector<std::string> chamadas;
  rest::InterfaceService svc;
  svc.contract = kPirelExeServicosContract;
  svc.methods = {
      {"Alive", {}, [](json::Array&, rest::Context&) { return json::Array{json::Value("vivo")}; }},
      {"CarregarModulo",
       {{"_ASession", V}, {"_AConnectionText", S}, {"_ATipoCon", I}, {"_AModulo", S}},
       [&](json::Array& a, rest::Context&) {
         // Serialized whole, so one text comparison covers the order, the types and the values of
         // the four arguments.
         chamadas.push_back(json::Serialize(a));
         return json::Array{};
       }},
      {"ListarLogs", {{"_ACaminho", S}},
       [](json::Array& a, rest::Context&) { return json::Array{json::Value("logs de " + rest::args::String(a, 0))}; }},
  };
  root->AddInterface(std::move(svc));
  // A custom answer is the HTTP answer itself, as the executable's framework sends it.
  root->SetEntryHook([](rest::Context& ctx, const std::function<void()>& dispatch) {
    // Other paths go on to normal dispatch; without that the interface methods would not be
    // reached.
    if (ctx.request().path != "/root/PirelExeServicos.DownloadLog") return dispatch();
    // The status differs from the default 200 of RespostaPersonalizada, so a proxy that dropped it
    // would fail the test.
    ctx.Returns("conteúdo " + ctx.request().body, 206, "application/octet-stream");
  });
  // The server comes first because the client options need its port.
  rest::testing::LoopbackServer exe({root});
  rest::RestClientOptions o;
  o.port = exe.port();
  rest::RestClient cliente(o);
  PirelExeServicosProxy proxy(cliente);

  EXPECT_EQ(json::Serialize(proxy.Alive()), R"("vivo")");
  proxy.CarregarModulo(json::Object{{"Conexao", "demo"}}, "con", 2, "Pirel");
  // Fatal, since the next line reads the first element.
  ASSERT_EQ(chamadas.size(), 1u);
  EXPECT_EQ(chamadas[0], R"([{"Conexao":"demo"},"con",2,"Pirel"])");
  EXPECT_EQ(json::Serialize(proxy.ListarLogs("a/b")), R"("logs de a/b")");
  const RespostaPersonalizada r = proxy.DownloadLog("x.log");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.content_type, "application/octet-stream");
  EXPECT_EQ(r.content, R"(conteúdo ["x.log"])");
  EXPECT_EQ(kPirelExeServicosMetodos.front(), "GetTeste");
  // Index 90 is the last but one of 92. Together with the first name it shows that no name is
  // missing or added in between.
  EXPECT_EQ(kPirelExeServicosMetodos[90], std::string_view("DownloadLog"));
}

}  // namespace
}  // namespace contracts
