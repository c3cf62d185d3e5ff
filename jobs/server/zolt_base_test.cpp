/*
 * Checks the REST server base and its purge of temporary files on a fake clock, mostly through
 * real requests over a loopback server. Each test builds its own Fixture, whose purge only counts
 * its runs and can be told to throw, so the tests compare counts instead of touching files. Log
 * lines are captured while requests run and then searched for exact masked text. Two tests skip
 * the HTTP path: one drives the purge mark directly with the clock, the other calls the hook
 * accessors on a hand-made context.
 */
#include "jobs/server/zolt_base.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "jobs/server/testing/fake_executor_lookup.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/rest/logging.h"
#include "platform/rest/testing/loopback.h"

namespace jobs::server {
namespace {

namespace log = platform::log;
using platform::os::testing::FakeClock;
using platform::rest::testing::LoopbackServer;

constexpr auto kDia = std::chrono::hours(24);

// Member order matters: the purge's lambda uses the counter and the flag, and base keeps
// references to clock and limpeza, so those come first and are destroyed last. The lambda captures
// this, so a Fixture has to stay where it was built.
struct Fixture {
  FakeClock clock;
  int purgas = 0;
  bool purga_falha = false;
  LimpezaTemporarios limpeza{clock, [this] {
                               ++purgas;
                               if (purga_falha) throw std::runtime_error("disco cheio");
                             }};
  TZoltDMBase base{"TZoltDMJobs", clock, limpeza};

  Fixture() {
    // Day 20000 puts the first purge's mark at day 19990, well away from 0, which stands for no
    // purge yet.
    clock.SetSystemNow(std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000)));
    base.Rest().AddMethod("Eco", [](platform::rest::Context& ctx) { ctx.Returns(ctx.request().body); });
    base.Rest().AddMethod("Falha", [](platform::rest::Context&) -> void { throw std::runtime_error("quebrou"); });
  }
};

TEST(TZoltDMBase, LogsEachRequestAndAnswerWithoutSecrets) {
  Fixture f;
  LoopbackServer server({f.base.RestPtr()});
  log::CaptureForTest captura(log::kCustom4 | log::kError);
  auto a = server.Call("POST", "/TZoltDMJobs/Eco?_tokenapi=s3gr3d0&x=1", R"({"Senha":"abc123","n":1})");
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(captura.Contains(log::kCustom4, "Url: /TZoltDMJobs/Eco?_tokenapi=hiddentoken&x=1"));
  EXPECT_TRUE(captura.Contains(log::kCustom4, "Method: POST"));
  EXPECT_TRUE(captura.Contains(log::kCustom4, "InBody: {\"Senha\":\"\",\"n\":1}"));
  EXPECT_TRUE(captura.Contains(log::kCustom4, "Response {\"Senha\":\"\",\"n\":1}"));
  // A session token posted as a form parameter and echoed back.
  EXPECT_EQ(server.Call("POST", "/TZoltDMJobs/Eco", "x=1&token=s3ss40").status, 200);
  EXPECT_TRUE(captura.Contains(log::kCustom4, "InBody: x=1&token=hiddentoken"));
  EXPECT_TRUE(captura.Contains(log::kCustom4, "Response x=1&token=hiddentoken"));
  // Sweeps every captured line, so a secret leaking into a line not matched above fails too.
  for (const auto& linha : captura.Lines()) {
    EXPECT_EQ(linha.text.find("s3ss40"), std::string::npos) << linha.text;
    EXPECT_EQ(linha.text.find("s3gr3d0"), std::string::npos) << linha.text;
    EXPECT_EQ(linha.text.find("abc123"), std::string::npos) << linha.text;
  }
}

TEST(TZoltDMBase, TheFirstAnsweredRequestPurgesOnceAndARaisingOneNever) {
  Fixture f;
  LoopbackServer server({f.base.RestPtr()});
  log::CaptureForTest captura(log::kCustom4 | log::kError);
  // The exception leaves URI before the answer line and the purge, so the mark is still 0 and the
  // next answered request purges.
  EXPECT_EQ(server.Call("GET", "/TZoltDMJobs/Falha").status, 500);
  EXPECT_EQ(f.purgas, 0);
  EXPECT_TRUE(captura.Contains(log::kCustom4, "Url: /TZoltDMJobs/Falha"));
  EXPECT_FALSE(captura.Contains(log::kCustom4, "Response "));

  EXPECT_EQ(server.Call("GET", "/TZoltDMJobs/Eco").status, 200);
  EXPECT_EQ(server.Call("GET", "/TZoltDMJobs/Eco").status, 200);
  // The limit moves on to day 20020; the mark, day 19990, is not above it, so nothing runs.
  f.clock.SetSystemNow(f.clock.SystemNow() + 30 * kDia);
  EXPECT_EQ(server.Call("GET", "/TZoltDMJobs/Eco").status, 200);
  EXPECT_EQ(f.purgas, 1);
}

TEST(TZoltDMBase, AFailedPurgeIsLoggedTheAnswerStandsAndItIsNotRepeated) {
  Fixture f;
  f.purga_falha = true;
  LoopbackServer server({f.base.RestPtr()});
  log::CaptureForTest captura(log::kError);
  auto a = server.Call("POST", "/TZoltDMJobs/Eco", "feito");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "feito");
  EXPECT_TRUE(captura.Contains(log::kError, "Erro ao excluir arquivos temporários. Erro: disco cheio"));
  // The flag still makes the purge throw, but the mark was set before the first failure, so this
  // request never reaches it.
  EXPECT_EQ(server.Call("GET", "/TZoltDMJobs/Eco").status, 200);
  EXPECT_EQ(f.purgas, 1);
}

TEST(LimpezaTemporarios, OnlyAClockSetBackBeforeTheFirstPurgePurgesAgain) {
  Fixture f;
  f.limpeza.LimparTemporarios();
  f.clock.SetSystemNow(f.clock.SystemNow() + 30 * kDia);
  f.limpeza.LimparTemporarios();
  EXPECT_EQ(f.purgas, 1);
  // Back to before the first purge: its mark now lies in the future.
  f.clock.SetSystemNow(f.clock.SystemNow() - 31 * kDia);
  // The clock reads day 19999, so the limit is day 19989. The mark, day 19990, lies above it, so
  // the purge runs again and the mark drops to 19989.
  f.limpeza.LimparTemporarios();
  EXPECT_EQ(f.purgas, 2);
}

TEST(TZoltDMBase, UnsetHooksAnswerTheirDefaults) {
  Fixture f;
  platform::rest::Request r;
  platform::rest::Context ctx(f.base.Rest(), r);
  EXPECT_EQ(f.base.SessionStatus(ctx), TTipoSession::tsValid);
  EXPECT_EQ(f.base.SecuteClient(ctx), nullptr);
  EXPECT_EQ(f.base.CountClientItens(), 0);
  // Without a lookup both calls return before using the client.
  f.base.PararClient(nullptr);
  f.base.DerrubarClient(nullptr);

  testing::FakeExecutorLookup executores;
  executores.SetCount(3);
  ZoltHooks hooks;
  hooks.onValidateSession = [](platform::rest::Context&) { return TTipoSession::tsInvalid; };
  // The hooks hold a plain pointer, so executores must live through the calls below.
  hooks.executores = &executores;
  f.base.SetHooks(hooks);
  EXPECT_EQ(f.base.SessionStatus(ctx), TTipoSession::tsInvalid);
  EXPECT_EQ(f.base.CountClientItens(), 3);
  // The base passes even a null client on to the lookup. The two calls made before SetHooks left
  // no step there, hence exactly one.
  f.base.PararClient(nullptr);
  EXPECT_EQ(executores.Steps().size(), 1u);
}

}  // namespace
}  // namespace jobs::server
