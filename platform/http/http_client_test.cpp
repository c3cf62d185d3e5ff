#include "platform/http/http_client.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/cipher/cipher.h"
#include "platform/http/tulmex.h"
#include "platform/os/mutex.h"
#include "platform/os/program_paths.h"
#include "platform/os/testing/temp_dir.h"
#include "platform/rest/http_server.h"
#include "platform/rest/rest_server.h"
#include "platform/rest/testing/loopback.h"
#include "platform/rest/testing/self_signed_cert.h"
#include "platform/settings/settings.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using rest::Context;
using rest::FindHeader;

HttpClientOptions WithTimeout(std::chrono::milliseconds timeout, std::string ca_file = {}) {
  HttpClientOptions o;
  o.timeout = timeout;
  o.tls_ca_file = std::move(ca_file);
  return o;
}

// A handler parked until the test opens the gate.
class Gate {
 public:
  void Wait() {
    MutexLock lock(mu_);
    cv_.Wait(mu_, [&]() REQUIRES(mu_) { return open_; });
  }
  void Open() {
    MutexLock lock(mu_);
    open_ = true;
    cv_.NotifyAll();
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool open_ GUARDED_BY(mu_) = false;
};

// "<method>|<content type>|<accept>|<authorization>|<query>|<body>"
void Echo(Context& ctx) {
  const auto& r = ctx.request();
  ctx.Returns(r.method + "|" + std::string(FindHeader(r.headers, "Content-Type")) + "|" +
              std::string(FindHeader(r.headers, "Accept")) + "|" +
              std::string(FindHeader(r.headers, "Authorization")) + "|" + r.query + "|" + r.body);
}

// A loopback server: /root/Eco, /root/Falta (404), /root/Erro (500),
// /root/Lento (waits for the gate) and /api/v1/... for the cloud client.
class LoopbackFixture : public ::testing::Test {
 protected:
  LoopbackFixture() {
    auto root = std::make_shared<rest::RestServer>("root", platform::os::Clock::Real());
    root->AddMethod("Eco", Echo);
    root->AddMethod("Falta", [](Context& ctx) { ctx.Returns("recurso inexistente", 404); });
    root->AddMethod("Erro", [](Context&) -> void { throw std::runtime_error("falhou no servidor"); });
    root->AddMethod("Lento", [this](Context& ctx) {
      gate_.Wait();
      ctx.Returns("tarde");
    });
    auto api = std::make_shared<rest::RestServer>("api", platform::os::Clock::Real());
    api->AddMethod("v1/configuracaotulmexcloud", [](Context& ctx) {
      ctx.Returns(cipher::Base64Encode(R"({"CacheTimeout":10,"ConexaoRedisServidorRedis":"redis.local"})"));
    });
    api->AddMethod("v1/eco", Echo);
    server_ = std::make_unique<rest::testing::LoopbackServer>(std::vector<rest::RestServerPtr>{root, api});
  }
  ~LoopbackFixture() override {
    gate_.Open();  // before the server joins its threads
    server_.reset();
    os::SetProgramFolderForTest({});
  }

  std::string Url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(target);
  }

  Gate gate_;
  std::unique_ptr<rest::testing::LoopbackServer> server_;
};

using HttpClientTest = LoopbackFixture;

TEST_F(HttpClientTest, GetAndPostCarryBodyAndContentType) {
  auto http = NewHttpClient();
  std::string body = R"({"texto":"ação 日本"})" + std::string(100'000, 'x');
  EXPECT_EQ(http->PostHttps(Url("/root/Eco"), body, "text/plain; charset=utf-8"),
            "POST|text/plain; charset=utf-8|application/json|||" + body);
  EXPECT_EQ(http->Get(Url("/root/Eco?a=1&b=x%20y")), "GET|" + std::string(kJsonUtf8) + "|application/json||a=1&b=x%20y|");
  // Blanks in a URL are encoded, not sent raw; a fragment stays local.
  EXPECT_EQ(http->Get(Url("/root/Eco?nome=a b#parte")), "GET|" + std::string(kJsonUtf8) + "|application/json||nome=a%20b|");
}

TEST_F(HttpClientTest, AcceptAndAuthorizationHeaders) {
  HttpClientOptions star;
  star.accept = "*";
  auto any = NewHttpClient(star);
  EXPECT_EQ(any->Get(Url("/root/Eco"), "", HttpAuth::Basic("cloud", "s3nh@:x")),
            "GET||*/*|Basic " + cipher::Base64Encode("cloud:s3nh@:x") + "||");
  EXPECT_EQ(any->PostHttps(Url("/root/Eco"), "[]", kJsonUtf8, HttpAuth::Bearer("tok")),
            "POST|" + std::string(kJsonUtf8) + "|*/*|Bearer tok||[]");
}

TEST_F(HttpClientTest, ErrorStatusRaisesWithStatusAndBody) {
  struct Case {
    std::string target;
    int status;
    std::string body_part;
  };
  const std::vector<Case> cases = {
      {"/root/Falta?token=segredo", 404, "recurso inexistente"},
      {"/root/NaoExiste?token=segredo", 400, "NaoExiste"},
      {"/root/Erro?token=segredo", 500, "falhou no servidor"},
  };
  auto http = NewHttpClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    for (bool post : {false, true}) {
      try {
        post ? http->PostHttps(Url(c.target), "{}") : http->Get(Url(c.target));
        ADD_FAILURE() << "no exception";
      } catch (const HttpClientError& e) {
        std::string msg = e.what();
        EXPECT_EQ(e.status(), c.status);
        EXPECT_NE(msg.find(std::to_string(c.status)), std::string::npos) << msg;
        EXPECT_NE(msg.find(c.body_part), std::string::npos) << msg;
        EXPECT_NE(e.body().find(c.body_part), std::string::npos);
        EXPECT_EQ(msg.find("segredo"), std::string::npos) << "query in the message: " << msg;
      }
    }
  }
  // The connection stays usable after error answers.
  EXPECT_EQ(http->Get(Url("/root/Eco")), "GET|" + std::string(kJsonUtf8) + "|application/json|||");
}

TEST_F(HttpClientTest, SlowServerTimesOut) {
  auto http = NewHttpClient();
  http->SetTimeout(150ms);
  EXPECT_EQ(http->Timeout(), 150ms);
  try {
    http->Get(Url("/root/Lento"));
    FAIL() << "no time-out";
  } catch (const HttpClientError& e) {
    EXPECT_EQ(e.status(), 0);
    EXPECT_NE(std::string(e.what()).find("time-out"), std::string::npos) << e.what();
  }
  gate_.Open();
  // A longer limit applies to the next call.
  http->SetTimeout(60s);
  EXPECT_EQ(http->Get(Url("/root/Lento")), "tarde");
}

TEST_F(HttpClientTest, TransportFailuresAndBadUrlsRaise) {
  uint16_t closed_port = 0;
  {
    rest::testing::LoopbackServer gone(std::vector<rest::RestServerPtr>{});
    closed_port = gone.port();
  }
  auto http = NewHttpClient(WithTimeout(5s));
  const std::vector<std::string> bad = {
      "http://127.0.0.1:" + std::to_string(closed_port) + "/root/Eco",
      "ftp://127.0.0.1/x",
      "127.0.0.1/root/Eco",
      "http://",
      "http:///caminho",
      "http://127.0.0.1:99999/",
      "http://127.0.0.1:8a/",
      "http://usuario:senha@127.0.0.1/",
      "http://[::1/",
  };
  for (const auto& url : bad) {
    SCOPED_TRACE(url);
    try {
      http->Get(url);
      ADD_FAILURE() << "no exception";
    } catch (const HttpClientError& e) {
      EXPECT_EQ(e.status(), 0);
      EXPECT_EQ(std::string(e.what()).find("senha"), std::string::npos) << e.what();
    }
  }
}

TEST(HttpsClientTest, VerifiesTheServerCertificate) {
  rest::testing::SelfSignedCert cert;
  auto root = std::make_shared<rest::RestServer>("root", platform::os::Clock::Real());
  root->AddMethod("Eco", Echo);
  rest::HttpServerOptions o = rest::testing::LoopbackOptions();
  o.threads = 2;
  o.tls_certificate_file = cert.cert_file();
  o.tls_private_key_file = cert.key_file();
  rest::testing::LoopbackServer server({root}, o);
  std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/root/Eco";

  // Not in the system's store: refused.
  EXPECT_THROW(NewHttpClient(WithTimeout(5s))->PostHttps(url, "x"), HttpClientError);
  // Trusted explicitly: the call goes through TLS.
  auto trusted = NewHttpClient(WithTimeout(5s, cert.cert_file()));
  EXPECT_EQ(trusted->PostHttps(url, "corpo", "text/plain"), "POST|text/plain|application/json|||corpo");
  // A plain-http call to the TLS port gets no usable answer.
  EXPECT_THROW(trusted->Get("http://127.0.0.1:" + std::to_string(server.port()) + "/root/Eco"), HttpClientError);
  server.http().Stop();
}

// ---------------------------------------------------------------------------
// TnTulmex

class TulmexTest : public LoopbackFixture {
 protected:
  void UseSettings(const std::string& tulmex_section) {
    std::ofstream(dir_.path() / std::string(settings::kSettingsFileName)) << "[Orvane]\nLogJobs=0\n" << tulmex_section;
    os::SetProgramFolderForTest(dir_.path().string());
  }
  os::testing::TempDir dir_{"tulmex"};
};

// Counts the calls that reach it.
class CountingHttpClient : public HttpClient {
 public:
  explicit CountingHttpClient(int* calls) : calls_(calls) {}
  void SetTimeout(std::chrono::milliseconds t) override { timeout_ = t; }
  std::chrono::milliseconds Timeout() const override { return timeout_; }
  std::string Get(std::string_view, std::string_view, const std::optional<HttpAuth>&) override {
    ++*calls_;
    return {};
  }
  std::string PostHttps(std::string_view, std::string_view, std::string_view,
                        const std::optional<HttpAuth>&) override {
    ++*calls_;
    return {};
  }

 private:
  int* calls_;
  std::chrono::milliseconds timeout_{0};
};

TEST_F(TulmexTest, WithoutBaseUrlNothingIsFetched) {
  UseSettings("[Tulmex]\nToken=abc\n");
  int calls = 0;
  TnTulmex tulmex(LerOpcoesTulmex(), std::make_unique<CountingHttpClient>(&calls));
  try {
    tulmex.ExecutarGET("configuracaotulmexcloud", 0ms, false);
    FAIL() << "fetched without a base URL";
  } catch (const TulmexError& e) {
    EXPECT_NE(std::string(e.what()).find("UrlBase"), std::string::npos) << e.what();
  }
  EXPECT_EQ(calls, 0);
  // The settings constructor reads the same.
  EXPECT_THROW(TnTulmex().ExecutarGET("configuracaotulmexcloud"), TulmexError);
}

TEST_F(TulmexTest, ReadsTheCacheConfiguration) {
  for (std::string base : {Url("/api/v1/"), Url("/api/v1")}) {
    SCOPED_TRACE(base);
    UseSettings("[Tulmex]\nUrlBase=" + base + "\n");
    std::string answer = TnTulmex().ExecutarGET("configuracaotulmexcloud", 0ms, false);
    json::Value doc = TnTulmex::DecodificarJsonBase64(answer);
    EXPECT_EQ(json::GetInt(doc, "cachetimeout"), 10);
    EXPECT_EQ(json::GetString(doc, "ConexaoRedisServidorRedis"), "redis.local");
    EXPECT_TRUE(json::Get(doc, "ConexaoRedisSenhaRedis").is_null());
  }
}

TEST_F(TulmexTest, TokenOnlyWhenAskedAndSet) {
  UseSettings("[Tulmex]\nUrlBase=" + Url("/api/") + "\nToken=tok-123\nTimeoutMs=5000\n");
  TnTulmex tulmex;
  EXPECT_EQ(tulmex.ExecutarGET("v1/eco?x=1"), "GET|" + std::string(kJsonUtf8) + "|application/json||x=1|");
  EXPECT_EQ(tulmex.ExecutarGET("v1/eco", 0ms, true), "GET|" + std::string(kJsonUtf8) + "|application/json|Bearer tok-123||");

  UseSettings("[Tulmex]\nUrlBase=" + Url("/api/") + "\n");
  EXPECT_THROW(TnTulmex().ExecutarGET("v1/eco", 0ms, true), TulmexError);
}

TEST_F(TulmexTest, RefusesPathsOutsideTheApiAndPassesErrorsOn) {
  UseSettings("[Tulmex]\nUrlBase=" + Url("/api/v1/") + "\n");
  TnTulmex tulmex;
  for (const char* path : {"", "/root/Eco", "../../root/Eco", "a/../../x", "http://127.0.0.1/x", "a b"}) {
    EXPECT_THROW(tulmex.ExecutarGET(path), TulmexError) << path;
  }
  try {
    tulmex.ExecutarGET("naoexiste");
    FAIL() << "no exception";
  } catch (const HttpClientError& e) {
    EXPECT_EQ(e.status(), 400);
  }
}

TEST(TulmexDecodeTest, RefusesWhatIsNotBase64OfAnObject) {
  for (const std::string& answer :
       {std::string("não é base64"), cipher::Base64Encode("[1,2]"), cipher::Base64Encode("{\"a\":"), cipher::Base64Encode("\"texto\"")}) {
    EXPECT_THROW(TnTulmex::DecodificarJsonBase64(answer), TulmexError) << answer;
  }
  EXPECT_TRUE(TnTulmex::DecodificarJsonBase64(cipher::Base64Encode("{}") + "\r\n").is_object());
}

}  // namespace
}  // namespace platform::http
