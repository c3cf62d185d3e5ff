/*
 * Builds real BrokerRuntime objects over a fake clock and a temporary folder and checks that their
 * parts are connected to each other and to the configuration. Each test writes an INI, makes a
 * runtime from it and drives it through its accessors, while recording functions take the place of
 * the network posts. Spans and events leave on the runtime's own threads, so a test calls Parar
 * before it reads what was recorded. The cookie tests also write a settings file with a cipher
 * secret and point the process-wide program folder at it, which they reset at the end.
 */
#include "broker/pools/broker_runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "broker/core/broker_config.h"
#include "broker/core/counters.h"
#include "broker/core/statistics.h"
#include "platform/os/mutex.h"
#include "platform/os/program_paths.h"
#include "platform/settings/settings.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/temp_dir.h"

namespace broker::pools {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using platform::os::testing::FakeClock;

// Holds what must outlive a runtime: the clock, the statistics and the vectors the posters write
// to. The runtimes are locals of the test bodies, so their destructors have stopped the threads
// before these members go.
class BrokerRuntimeTest : public ::testing::Test {
 protected:
  BrokerRuntimeTest() : stats_(clock_, [](std::string_view) {}) {}

  // The broker configuration of an INI whose [config] holds `linhas`.
  std::unique_ptr<broker::core::TPirelConfig> Config(const std::string& linhas) {
    // The same file is overwritten at each call, so a test that loops over configurations sees
    // only the latest lines. The temporary stream closes at the end of its statement, before the
    // configuration gets the path.
    const std::string ini = (dir_.path() / "Pirel.ini").string();
    std::ofstream(ini) << "[config]\n" << linhas;
    broker::core::PirelConfigSources f;
    f.arquivo_ini = ini;
    f.pasta_programa = dir_.path().string();
    return std::make_unique<broker::core::TPirelConfig>(std::move(f));
  }

  BrokerRuntime::Opcoes Opcoes() {
    BrokerRuntime::Opcoes o;
    o.pasta_programa = dir_.path().string() + "/";
    // A full path on purpose: the exported service.name is expected to be just "Pirel", without
    // folder or extension.
    o.nome_programa = "/opt/pirel/Pirel.exe";
    // Called from the exporter's thread, hence the lock. The space between URL and body lets a
    // test match the end of the URL.
    o.poster_otlp = [this](const std::string& url, const std::string& body) {
      platform::MutexLock lock(mu_);
      exportados_.push_back(url + " " + body);
    };
    o.poster_eventos = [this](const std::string& url, const std::string&) {
      platform::MutexLock lock(mu_);
      eventos_.push_back(url);
    };
    // Fixes the machine's memory at 16,384 MB, so percentage limits do not depend on the host
    // running the test.
    o.memoria = [] {
      platform::os::MemoryStatus m;
      m.total_bytes = uint64_t{16384} * 1024 * 1024;
      return std::optional<platform::os::MemoryStatus>(m);
    };
    return o;
  }

  // Returns a copy, so the caller can inspect it without holding the lock.
  std::vector<std::string> Exportados() {
    platform::MutexLock lock(mu_);
    return exportados_;
  }

  FakeClock clock_;
  platform::os::testing::TempDir dir_{"runtime"};
  broker::core::Statistics stats_;
  platform::Mutex mu_;
  std::vector<std::string> exportados_ GUARDED_BY(mu_);
  std::vector<std::string> eventos_ GUARDED_BY(mu_);
};

// The telemetry comes from the configuration's getters; the recycle spans go
// out through it when the program stops.
TEST_F(BrokerRuntimeTest, RecycleSpansAreExportedThroughTheConfiguredTelemetry) {
  // The values are untidy on purpose: blanks and a final slash around the endpoint, blanks around
  // the host name, and a sampling rate of 250 that falls back to 10.
  auto config = Config(
      "telemetryotelenabled=1\ntelemetryotlpendpoint= http://coletor:4318/ \ntelemetrysamplingrate=250\n"
      "hostname=  broker-1  \nmemoriaemergenciapct=10\nendpointcoletarecycle=http://eventos/recycle\n");
  BrokerRuntime runtime(clock_, *config, stats_, Opcoes());
  const broker::core::TelemetrySettings& s = runtime.Telemetria().Settings();
  EXPECT_TRUE(runtime.Telemetria().Habilitado());
  EXPECT_EQ(s.otlp_endpoint, "http://coletor:4318");
  EXPECT_EQ(s.sampling_rate, 10);  // outside 0..100
  EXPECT_EQ(s.hostname, "broker-1");

  // The policy reads the configuration: 10 % of 16,384 MB.
  auto app = std::make_shared<TnServerApp>(runtime.DepsConexoes(), clock_);
  app->SetFNameForTest("VemoExe_Cxdemo_i0_t1_x");
  // 10 % of 16,384 MB is 1,638.4 MB, so 1,639 is the first whole number above the emergency limit.
  app->FMemoriaMB = 1639;
  TnRecycleInfo info;
  ASSERT_TRUE(runtime.Recycle().DeveReciclarPorMemoria(*app, info));
  EXPECT_EQ(info.Camada, TnCamadaRecycle::crEmergencia);
  runtime.Recycle().RegistrarRecycle(info);

  // Must come before the vectors are read: it waits for the event post and sends the queued spans,
  // both of which may still be under way until then.
  runtime.Parar();  // whatever is still queued goes out
  const std::vector<std::string> exportados = Exportados();
  ASSERT_EQ(exportados.size(), 1u);
  EXPECT_THAT(exportados[0], HasSubstr("http://coletor:4318/v1/traces "));
  EXPECT_THAT(exportados[0], HasSubstr(R"("name":"pirel.recycle")"));
  EXPECT_THAT(exportados[0], HasSubstr(R"({"key":"service.name","value":{"stringValue":"Pirel"}})"));
  EXPECT_THAT(exportados[0], HasSubstr(R"({"key":"host.name","value":{"stringValue":"broker-1"}})"));
  {
    platform::MutexLock lock(mu_);
    EXPECT_THAT(eventos_, ::testing::ElementsAre("http://eventos/recycle"));
  }
  // The second call returns at once because the runtime remembers it has stopped; the destructor's
  // own call relies on the same flag.
  runtime.Parar();  // once
  EXPECT_EQ(Exportados().size(), 1u);
}

TEST_F(BrokerRuntimeTest, TracingNeedsBothTheSwitchAndAnEndpoint) {
  // Each round sets only one of the two, and neither alone may switch tracing on.
  for (const std::string linhas : {"telemetryotelenabled=1\n", "telemetryotlpendpoint=http://coletor\n"}) {
    SCOPED_TRACE(linhas);
    auto config = Config(linhas);
    BrokerRuntime runtime(clock_, *config, stats_, Opcoes());
    EXPECT_FALSE(runtime.Telemetria().Habilitado());
    TnRecycleInfo info;
    // Makes a counter key of its own, "N9|nenhuma", with the other fields at their defaults. Two
    // rounds add 2; the final check uses "at least" because the counters are shared by the whole
    // process.
    info.Apelido = "N9";
    runtime.Recycle().RegistrarRecycle(info);
    runtime.Parar();
    EXPECT_TRUE(Exportados().empty());
  }
  // Counted all the same, in the process-wide counters.
  EXPECT_GE(broker::core::Contadores().Valor("N9|nenhuma"), 2);
}

TEST_F(BrokerRuntimeTest, ConnectionsShareTheRuntimesParts) {
  auto config = Config("");
  BrokerRuntime runtime(clock_, *config, stats_, Opcoes());
  const ServerAppDeps d = runtime.DepsConexoes();
  // Compares addresses, not contents: connections must report to the runtime's own objects, since
  // a copy would leave the registry and statistics without their data.
  EXPECT_EQ(d.registro, &runtime.Registro());
  EXPECT_EQ(d.estatisticas, &stats_);
  EXPECT_EQ(d.ganchos, &runtime.Ganchos());
  EXPECT_NE(d.spawner, nullptr);
  EXPECT_EQ(d.settings, &runtime.Settings());
  // The process report reads the cache's usage records.
  EXPECT_FALSE(runtime.UsoCliente()("VemoExe_Cxdemo_i0_t1").has_value());
  // The same name is asked for before and after, which shows that the query reads the live cache
  // and not a snapshot.
  runtime.Cache().AddClientInfo("VemoExe_Cxdemo_i0_t1", true);
  EXPECT_TRUE(runtime.UsoCliente()("VemoExe_Cxdemo_i0_t1").has_value());
}

// The cache reads sessions through the runtime's token store, whose file
// lies in the program folder, and takes the administrator check it is given.
TEST_F(BrokerRuntimeTest, TheCacheTurnsStoredTokensIntoCookies) {
  std::ofstream(dir_.path() / std::string(platform::settings::kSettingsFileName))
      << "[" << platform::settings::kCipherSection << "]\n"
      << platform::settings::kCipherSecretKey << "=segredo-de-teste-do-runtime-0123456789\n";
  // The cipher secret is looked up in the program folder, so this has to precede the first token.
  platform::os::SetProgramFolderForTest(dir_.path().string());
  auto config = Config("");
  BrokerRuntime::Opcoes opcoes = Opcoes();
  opcoes.check_admin_body = [](platform::rest::MvcSession&, std::string_view body) { return body == "logonname=a"; };
  // Declared outside the block so that it survives the first runtime and can be given to the
  // second.
  std::string token;
  {
    BrokerRuntime runtime(clock_, *config, stats_, std::move(opcoes));
    broker::core::TCookieDataModulo sessao;
    sessao.Conexao = "demo";
    // Needed for the cookie below: a token whose session has no connection text is ignored.
    sessao.ConectionText = "Server=db";
    token = runtime.Tokens().GetSessionToken(sessao);
    // The file exists while the runtime is still running, so tokens are stored when issued and not
    // at shutdown.
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / "sessionTokens.data"));
    platform::rest::MvcSession mvc;
    platform::rest::Request r;
    r.url = "/vizeRed/default?token=" + token;
    runtime.Cache().CheckTokenCookie(r, mvc);
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(runtime.Cache().GetCookie(token), r.headers[0].value);
    platform::rest::Request admin;
    admin.body = "logonname=a";
    runtime.Cache().CheckTokenCookie(admin, mvc);
    EXPECT_EQ(admin.headers.size(), 1u);
  }
  // Another run of the program finds the token in the file.
  BrokerRuntime runtime(clock_, *config, stats_, Opcoes());
  broker::core::TCookieDataModulo lida;
  // This runtime has an empty cache and never issued the token, so the session can only come from
  // the file the first one left.
  EXPECT_TRUE(runtime.Tokens().DecodificarTokenNaSession(token, lida));
  EXPECT_EQ(lida.Conexao, "demo");
  platform::os::SetProgramFolderForTest({});
}

// Without a check of its own, the runtime's cache checks a posted
// administrator login against the configuration's users file.
TEST_F(BrokerRuntimeTest, TheDefaultAdministratorCheckReadsTheUsersFile) {
  std::ofstream(dir_.path() / std::string(platform::settings::kSettingsFileName))
      << "[" << platform::settings::kCipherSection << "]\n"
      << platform::settings::kCipherSecretKey << "=segredo-de-teste-do-runtime-0123456789\n";
  platform::os::SetProgramFolderForTest(dir_.path().string());
  const std::string ini = (dir_.path() / "Pirel.ini").string();
  // Sets the administrator's password. The users file named below is not created by the test, and
  // its path in the temporary folder keeps the test away from a real one.
  std::ofstream(ini) << "[config]\nsenhaadmininicial=adm-runtime\n";
  broker::core::PirelConfigSources f;
  f.arquivo_ini = ini;
  f.pasta_programa = dir_.path().string();
  f.arquivo_usuarios = (dir_.path() / "usuarios.ini").string();
  broker::core::TPirelConfig config(std::move(f));
  // Opcoes() leaves check_admin_body empty, which makes the constructor install the check that
  // ends in config.LogarComoADM.
  BrokerRuntime runtime(clock_, config, stats_, Opcoes());
  platform::rest::MvcSession mvc;
  struct Caso {
    std::string body;
    bool cookie;
  };
  // One accepted login and two that each differ from it in one part: a wrong password, then
  // another user with the administrator's password. Only the first may gain a header.
  for (const Caso& c : std::vector<Caso>{
           {R"({"logonname":"admin","plainpassword":"adm-runtime"})", true},
           {R"({"logonname":"admin","plainpassword":"outra"})", false},
           {R"({"logonname":"ana","plainpassword":"adm-runtime"})", false},
       }) {
    platform::rest::Request r;
    r.body = c.body;
    runtime.Cache().CheckTokenCookie(r, mvc);
    EXPECT_EQ(r.headers.size(), c.cookie ? 1u : 0u) << c.body;
  }
  platform::os::SetProgramFolderForTest({});
}

}  // namespace
}  // namespace broker::pools
