// The real Zolt program on a free loopback port, over HTTPS and over its Unix
// socket, with a loopback broker that takes its error reports.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "jobs/server/testing/zolt_under_test.h"
#include "platform/os/testing/free_port.h"
#include "platform/os/testing/wait.h"
#include "platform/http/http_client.h"
#include "platform/rest/json.h"
#include "platform/rest/testing/program_under_test.h"
#include "platform/rest/testing/raw_http.h"
#include "platform/rest/testing/self_signed_cert.h"

namespace jobs::server {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using platform::rest::testing::MakeRequest;
using platform::rest::testing::RawAnswer;
using platform::rest::testing::RawHttpClient;
using testing::ZoltUnderTest;

// One running program serves all the requests up to Terminate. The log and the cache folder are
// read only after it has stopped, when nothing more is written to them.
TEST(ZoltProgram, ServesItsRootsAndInformationAndStopsCleanly) {
  const uint16_t porta = platform::os::testing::FreeLoopbackPort();
  ZoltUnderTest zolt(ZOLT_PATH, {.porta = porta, .args = {"/log"}});
  ASSERT_TRUE(zolt.WaitReady(porta)) << zolt.Output();
  // Each call makes a new client for the port, so no check leans on a client left by an earlier
  // one.
  auto chamar = [&](std::string_view alvo) { return RawHttpClient::Tcp(porta).Exchange(MakeRequest("GET", alvo)); };
  EXPECT_EQ(chamar("/TZoltDMJobs/timestamp").status, 200);
  EXPECT_EQ(chamar("/integracao/timestamp").status, 200);

  // The token value sent here is searched for in the log at the end of the test.
  RawAnswer info = chamar("/TnInfo/Info?_tokenapi=segredo123");
  ASSERT_EQ(info.status, 200);
  json::Value doc = json::Parse(info.body);
  std::vector<std::string> secoes;
  // The names are gathered in the order the object yields them and compared as a vector, so an
  // added, missing or moved section fails.
  for (const auto& m : doc.as_object()) secoes.emplace_back(m.key());
  EXPECT_EQ(secoes, (std::vector<std::string>{"Versao", "InfoBancoDados", "InfoServicos", "InfoErros",
                                              "RequestsAtivas", "Erros", "EstatisticasRequests", "ServerInfo",
                                              "Processos"}));
  EXPECT_EQ(json::GetString(doc, "Versao"), "1.2.3.4");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test on
  // the body.
  EXPECT_EQ(chamar("/root/Info?infoservidor").body.rfind("{\"ServerInfo\":{", 0), 0u);
  EXPECT_EQ(chamar("/TnInfo/Echo?a=1&b=2").body, "a=1&b=2");
  EXPECT_EQ(chamar("/root/Sleep?0").body, "0");
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // request asks for it.
  std::ofstream(zolt.Folder() / "temp" / "baixar.txt") << "baixado";
  // %5C is a backslash: the name sent is TEMP\baixar.txt, and both the separator and the upper
  // case must still lead to temp/baixar.txt.
  EXPECT_EQ(chamar("/TVemoDMProcesso/Download?filename=TEMP%5Cbaixar.txt").body, "baixado");
  // Decoded, this is temp\..\Zolt, which steps out of temp to the program itself. The answer must
  // be a redirect, not the file.
  EXPECT_EQ(chamar("/TVemoDMProcesso/Download?filename=temp%5C..%5CZolt").status, 302);

  auto status = zolt.Terminate();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Success()) << zolt.Output();
  // The token sent never reached the log.
  std::ifstream log(zolt.Folder() / "temp" / "Zolt.log");
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string linhas((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  // The masked form must be present, as it proves the request was logged. Without it, the next
  // check would also pass on an empty log.
  EXPECT_NE(linhas.find("_tokenapi=hiddentoken"), std::string::npos) << linhas;
  EXPECT_EQ(linhas.find("segredo123"), std::string::npos);
  // The result cache was set up at start.
  EXPECT_TRUE(fs::exists(zolt.Folder() / "temp" / "cache" / "Versao.ini"));
}

TEST(ZoltProgram, PipeModeListensOnlyOnItsSocket) {
  // The port is chosen and handed over although the socket is used, so that the refused connection
  // further down has a port to be tried on.
  const uint16_t porta = platform::os::testing::FreeLoopbackPort();
  ZoltUnderTest zolt(ZOLT_PATH, {.porta = porta, .args = {"/pipename:zolt-teste"}});
  // The socket file is the /pipename value plus ".sock", in the program's temp folder.
  const std::string socket = (zolt.Folder() / "temp" / "zolt-teste.sock").string();
  ASSERT_TRUE(zolt.WaitReadyUnix(socket, "/TVemoDMProcesso/timestamp")) << zolt.Output();
  // No _tokenapi is sent here and the answer is 400; the first test sends one to the same route
  // and gets 200.
  EXPECT_EQ(RawHttpClient::Unix(socket).Exchange(MakeRequest("GET", "/TnInfo/Info")).status, 400);
  // The process server's own routes are there.
  EXPECT_EQ(RawHttpClient::Unix(socket).Exchange(MakeRequest("GET", "/TVemoDMProcesso/Download?filename=temp%5Cnada"))
                .status,
            404);
  // The mask drops the set-id and sticky bits. What is left must be exactly 0600: read and write
  // for the owner, nothing for group or others.
  EXPECT_EQ(fs::status(socket).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Nothing listens on the TCP port.
  EXPECT_THROW(RawHttpClient::Tcp(porta, "127.0.0.1", std::chrono::milliseconds(500))
                   .Exchange(MakeRequest("GET", "/root/timestamp")),
               std::exception);
  EXPECT_TRUE(zolt.Terminate()->Success()) << zolt.Output();
  // This is the text MensagemConsoleIniciado builds when the container has a pipe name.
  EXPECT_NE(zolt.Output().find("executando via PipeLine como \"zolt-teste\""), std::string::npos) << zolt.Output();
}

TEST(ZoltProgram, HttpsWithTheCertificateOfItsIniFile) {
  // Declared before the program, so it is destroyed after it and outlives the server that was
  // given its file paths.
  platform::rest::testing::SelfSignedCert cert;
  const uint16_t porta = platform::os::testing::FreeLoopbackPort();
  // Both port switches are given, and the requests below expect the /phttps port to be the one
  // that answers.
  ZoltUnderTest zolt(ZOLT_PATH, {.args = {"/phttps:" + std::to_string(porta), "/porta:1"},
                                 .antes = [&](const fs::path& pasta) {
                                   // The paths exist only at run time, so the ini file is written
                                   // here, and must be there when the program loads its settings.
                                   std::ofstream(pasta / "Zolt.ini")
                                       << "[https]\nCertificado=" << cert.cert_file()
                                       << "\nChavePrivada=" << cert.key_file() << "\n";
                                 }});
  platform::http::HttpClientOptions o;
  // The self-signed certificate acts as its own CA, which lets the client verify the server.
  o.tls_ca_file = cert.cert_file();
  o.timeout = std::chrono::seconds(2);
  auto https = platform::http::NewHttpClient(o);
  std::string carimbo;
  // This doubles as the wait for readiness: a request that throws while the server is still
  // starting counts as not yet, and the condition is tried again.
  ASSERT_TRUE(platform::os::testing::WaitForCondition(
      [&] {
        try {
          carimbo = https->Get("https://127.0.0.1:" + std::to_string(porta) + "/root/timestamp");
          return true;
        } catch (const std::exception&) {
          return false;
        }
      },
      200, std::chrono::milliseconds(50)))
      << zolt.Output();
  EXPECT_EQ(carimbo.find_first_not_of("0123456789"), std::string::npos) << carimbo;
  EXPECT_TRUE(zolt.Terminate()->Success()) << zolt.Output();
}

TEST(ZoltProgram, BadSwitchesAreRefusedBeforeAnythingStarts) {
  // 70000 is above the highest TCP port, 65535; abc is no number; ../fora would put the socket
  // outside its folder.
  for (const char* ruim : {"/porta:70000", "/porta:abc", "/pipename:../fora"}) {
    ZoltUnderTest zolt(ZOLT_PATH, {.args = {ruim}});
    // Wait, not Terminate: the program has to end by itself, with a failure status.
    auto status = zolt.Wait();
    ASSERT_TRUE(status.has_value()) << ruim;
    EXPECT_FALSE(status->Success()) << ruim;
    EXPECT_NE(zolt.Output().find("inválid"), std::string::npos) << zolt.Output();
  }
  // Not a number: the default port stands, without TLS (nothing to prove
  // here beyond a clean start and stop on a free port).
  const uint16_t porta = platform::os::testing::FreeLoopbackPort();
  // Unlike /porta:abc above, a malformed /phttps value does not stop the start.
  ZoltUnderTest zolt(ZOLT_PATH, {.porta = porta, .args = {"/phttps:abc"}});
  ASSERT_TRUE(zolt.WaitReady(porta)) << zolt.Output();
  EXPECT_TRUE(zolt.Terminate()->Success());
}

TEST(ZoltProgram, StartsWithoutVersaoIniAndSaysWhy) {
  const uint16_t porta = platform::os::testing::FreeLoopbackPort();
  ZoltUnderTest zolt(ZOLT_PATH,
                     {.porta = porta, .antes = [](const fs::path& pasta) { fs::remove(pasta / "Versao.ini"); }});
  ASSERT_TRUE(zolt.WaitReady(porta)) << zolt.Output();
  EXPECT_TRUE(zolt.Terminate()->Success()) << zolt.Output();
  // The missing file must not prevent the start, but its name has to appear in the output.
  EXPECT_NE(zolt.Output().find("Versao.ini"), std::string::npos) << zolt.Output();
}

}  // namespace
}  // namespace jobs::server
