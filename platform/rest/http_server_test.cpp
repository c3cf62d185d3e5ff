#include "platform/rest/http_server.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "platform/os/main_thread.h"
#include "platform/os/mutex.h"
#include "platform/os/testing/temp_dir.h"
#include "platform/os/testing/wait.h"
#include "platform/rest/logging.h"
#include "platform/rest/testing/loopback.h"
#include "platform/rest/testing/self_signed_cert.h"

namespace platform::rest {
namespace {

using testing::LoopbackOptions;
using testing::LoopbackServer;
using testing::MakeRequest;
using testing::RawAnswer;
using testing::RawHttpClient;
using os::testing::TempDir;
using os::testing::WaitForCondition;

// `n` bytes of a pattern that shows a byte out of place.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

RestServerPtr MakeRoot(const std::string& root) {
  auto s = std::make_shared<RestServer>(root, os::Clock::Real());
  s->AddMethod("Who", [root](Context& ctx) { ctx.Returns(root + " " + ctx.request().remote_address); });
  s->AddMethod("Drop", [](Context& ctx) {
    ctx.AddRawHeaderLine("_ADerrubarClient=sim");
    ctx.AddHeader("X-Extra", "1");
    ctx.AddHeader("X-Bad", "a\r\nInjected: yes");
    ctx.Returns("dropped");
  });
  s->AddMethod("Size", [](Context& ctx) { ctx.Returns(std::to_string(ctx.request().body.size())); });
  return s;
}

TEST(HttpServer, RawHeaderLinesAreWrittenAsTheyStand) {
  LoopbackServer server({MakeRoot("root")});
  RawAnswer a = server.Call("GET", "/root/Drop");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.status_line, "HTTP/1.1 200 OK");
  EXPECT_TRUE(a.HasLine("_ADerrubarClient=sim"));
  EXPECT_EQ(a.Header("X-Extra"), "1");
  // A field with a line break would split the header block: it is left out.
  EXPECT_FALSE(a.Header("X-Bad").has_value());
  EXPECT_FALSE(a.Header("Injected").has_value());
  EXPECT_EQ(a.body, "dropped");
}

TEST(HttpServer, SeveralRootsShareOneListener) {
  LoopbackServer server({MakeRoot("root"), MakeRoot("TnInfo"), MakeRoot("integracao")});
  EXPECT_EQ(server.Call("GET", "/ROOT/who").body, "root 127.0.0.1");
  EXPECT_EQ(server.Call("GET", "/tninfo/Who").body, "TnInfo 127.0.0.1");
  EXPECT_EQ(server.Call("GET", "/Integracao/who?x=1").body, "integracao 127.0.0.1");
  for (const char* target : {"/other/Who", "/", "/TnInfoX/Who", "*"}) {
    RawAnswer a = server.Call("GET", target);
    EXPECT_EQ(a.status, 400) << target;
    EXPECT_EQ(json::GetInt(json::Parse(a.body), "errorCode"), 400) << target;
  }
}

TEST(HttpServer, SiteRootRedirectsWhenAsked) {
  HttpServerOptions o = testing::LoopbackOptions();
  o.root_redirect = "/TnInfo/Info";
  LoopbackServer server({MakeRoot("root")}, o);
  RawAnswer a = server.Call("GET", "/");
  EXPECT_EQ(a.status, 307);
  EXPECT_EQ(a.Header("Location"), "/TnInfo/Info");
  // Only the bare root: everything else routes as before.
  EXPECT_EQ(server.Call("GET", "/root/Who").body, "root 127.0.0.1");
  EXPECT_EQ(server.Call("GET", "/x").status, 400);
}

TEST(HttpServer, KeepAliveRules) {
  LoopbackServer server({MakeRoot("root")});
  {
    // HTTP/1.1: several requests on one connection, pipelined ones too.
    RawHttpClient c = server.Client();
    EXPECT_EQ(c.Exchange(MakeRequest("GET", "/root/Who")).status, 200);
    EXPECT_EQ(c.Exchange(MakeRequest("GET", "/root/Who")).status, 200);
    c.Send(MakeRequest("POST", "/root/Size", "abc") + MakeRequest("POST", "/root/Size", "abcdef"));
    EXPECT_EQ(c.ReadAnswer().body, "3");
    EXPECT_EQ(c.ReadAnswer().body, "6");
    // Asking to close closes after the answer.
    RawAnswer last = c.Exchange("GET /root/Who HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(last.Header("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed());
  }
  {
    // HTTP/1.0 closes unless keep-alive is asked for.
    RawHttpClient c = server.Client();
    RawAnswer a = c.Exchange("GET /root/Who HTTP/1.0\r\n\r\n");
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(c.WaitClosed());
  }
  {
    RawHttpClient c = server.Client();
    RawAnswer a = c.Exchange("GET /root/Who HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(a.Header("Connection"), "keep-alive");
    EXPECT_EQ(c.Exchange("GET /root/Who HTTP/1.0\r\n\r\n").body, "root 127.0.0.1");
    EXPECT_TRUE(c.WaitClosed());
  }
}

// Answers usually leave in one write; these cover the rest: an answer larger
// than the socket takes at once, a long run of pipelined requests, and a
// request that must not see anything of the one before it.
TEST(HttpServer, LargeAnswersLongPipelinesAndReusedRequestsArriveWhole) {
  auto root = std::make_shared<RestServer>("root", os::Clock::Real());
  const std::string big_body = Pattern(16 << 20);
  root->AddMethod("Big", [&big_body](Context& ctx) { ctx.Returns(big_body); });
  root->AddMethod("Echo", [](Context& ctx) {
    const Request& r = ctx.request();
    ctx.Returns(r.query + "|" + std::string(FindHeader(r.headers, "X-Tag")) + "|" + std::to_string(r.params.size()) +
                "|" + r.body);
  });
  LoopbackServer server({root});

  RawHttpClient big = server.Client();
  big.Send(MakeRequest("GET", "/root/Big") + MakeRequest("GET", "/root/Echo?after=big"));
  EXPECT_TRUE(big.ReadAnswer().body == big_body);
  EXPECT_EQ(big.ReadAnswer().body, "after=big||1|");

  RawHttpClient c = server.Client();
  std::string pipeline;
  for (int i = 0; i < 40; ++i) {
    pipeline += i % 2 == 0 ? MakeRequest("POST", "/root/Echo?n=" + std::to_string(i) + "&m=x",
                                         "body" + std::to_string(i), "X-Tag: t" + std::to_string(i) + "\r\n")
                           : MakeRequest("GET", "/root/Echo");
  }
  c.Send(pipeline);
  for (int i = 0; i < 40; ++i) {
    const std::string expected =
        i % 2 == 0 ? "n=" + std::to_string(i) + "&m=x|t" + std::to_string(i) + "|2|body" + std::to_string(i) : "||0|";
    EXPECT_EQ(c.ReadAnswer().body, expected) << "answer " << i;
  }
}

// A call that outlasts a tick draws a spare thread into its loop; the spare
// then shares the loop with the loop's own thread while a large answer is
// written, and leaves. Nothing it left queued may be forgotten.
TEST(HttpServer, AnAnswerWrittenWhileASpareThreadLeavesItsLoopArrivesWhole) {
  auto root = std::make_shared<RestServer>("root", os::Clock::Real());
  const std::string big_body = Pattern(16 << 20);
  std::atomic<int> pings{0};
  // The big call returns once two pings are answered: with two loops and
  // three connections, one ping shares the big call's loop, and only a spare
  // can serve it while the call blocks.
  root->AddMethod("Big", [&](Context& ctx) {
    EXPECT_TRUE(WaitForCondition([&] { return pings.load() == 2; }));
    ctx.Returns(big_body);
  });
  root->AddMethod("Ping", [&](Context& ctx) {
    ++pings;
    ctx.Returns("pong");
  });
  HttpServerOptions o = LoopbackOptions();
  o.threads = 2;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    pings = 0;
    LoopbackServer server({root}, o);
    RawHttpClient big = server.Client();
    big.Send(MakeRequest("GET", "/root/Big"));
    RawHttpClient second = server.Client();
    RawHttpClient third = server.Client();
    EXPECT_EQ(second.Exchange(MakeRequest("GET", "/root/Ping")).body, "pong");
    EXPECT_EQ(third.Exchange(MakeRequest("GET", "/root/Ping")).body, "pong");
    EXPECT_TRUE(big.ReadAnswer().body == big_body);
  }
}

TEST(HttpServer, BodyFormsHeadAndContinue) {
  LoopbackServer server({MakeRoot("root")});
  RawHttpClient c = server.Client();
  // Chunked body.
  RawAnswer a =
      c.Exchange("POST /root/Size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(a.body, "5");
  // Expect: 100-continue gets the interim answer before the body is sent.
  RawHttpClient d = server.Client();
  d.Send("POST /root/Size HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  RawAnswer interim = d.ReadAnswer();
  EXPECT_EQ(interim.status, 100);
  d.Send("wxyz");
  EXPECT_EQ(d.ReadAnswer().body, "4");
}

TEST(HttpServer, HeadAnswerHasLengthButNoBody) {
  LoopbackServer server({MakeRoot("root")});
  RawHttpClient c = server.Client();
  c.Send("HEAD /root/Who HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string raw;
  EXPECT_TRUE(c.WaitClosed(&raw));
  EXPECT_NE(raw.find("Content-Length: 14\r\n"), std::string::npos) << raw;
  EXPECT_EQ(raw.substr(raw.size() - 4), "\r\n\r\n") << raw;
}

TEST(HttpServer, BodyOverTheLimitAnswers413AndCloses) {
  HttpServerOptions o = LoopbackOptions();
  o.body_limit = 16;
  LoopbackServer server({MakeRoot("root")}, o);
  EXPECT_EQ(server.Call("POST", "/root/Size", std::string(16, 'x')).body, "16");
  for (const std::string& body : {std::string(17, 'x'), std::string(100000, 'y')}) {
    RawHttpClient c = server.Client();
    RawAnswer a = c.Exchange(MakeRequest("POST", "/root/Size", body));
    EXPECT_EQ(a.status, 413);
    EXPECT_EQ(json::GetInt(json::Parse(a.body), "errorCode"), 413);
    EXPECT_EQ(a.Header("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed());
  }
  // A chunked body is counted as it comes.
  RawHttpClient c = server.Client();
  RawAnswer a = c.Exchange("POST /root/Size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n");
  EXPECT_EQ(a.status, 413);
}

TEST(HttpServer, HeaderOverTheLimitIsRefused) {
  HttpServerOptions o = LoopbackOptions();
  o.header_limit = 1024;
  LoopbackServer server({MakeRoot("root")}, o);
  RawHttpClient c = server.Client();
  RawAnswer a = c.Exchange("GET /root/Who HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'b') + "\r\n\r\n");
  EXPECT_EQ(a.status, 431);
  EXPECT_EQ(json::GetInt(json::Parse(a.body), "errorCode"), 431);
  EXPECT_TRUE(c.WaitClosed());
  // Just under the limit passes.
  RawHttpClient d = server.Client();
  EXPECT_EQ(d.Exchange("GET /root/Who HTTP/1.1\r\nX-Big: " + std::string(900, 'b') + "\r\n\r\n").status, 200);
}

TEST(HttpServer, MalformedInputNeverTakesTheServerDown) {
  LoopbackServer server({MakeRoot("root")});
  const std::string inputs[] = {
      "GARBAGE\r\n\r\n",
      "GET /root/Who HTTP/9.9\r\n\r\n",
      "GET /root/Who HTTP/1.1\r\nNo colon here\r\n\r\n",
      "GET /root/Who HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
      "POST /root/Size HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc",
      "POST /root/Size HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      std::string("\x00\x01\x02\xff\xfe\r\n\r\n", 9),
      "GET  HTTP/1.1\r\n\r\n",
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    RawHttpClient c = server.Client();
    c.Send(input);
    std::string raw;
    EXPECT_TRUE(c.WaitClosed(&raw));
    // Either a 400 error answer or a plain close.
    if (!raw.empty()) {
      EXPECT_EQ(raw.rfind("HTTP/1.1 400 ", 0), 0u) << raw;
    }
  }
  // A client that sends half a request and leaves.
  {
    RawHttpClient c = server.Client();
    c.Send("POST /root/Size HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc");
  }
  EXPECT_EQ(server.Call("GET", "/root/Who").body, "root 127.0.0.1");
}

TEST(HttpServer, IdleConnectionIsClosedAfterTheTimeout) {
  HttpServerOptions o = LoopbackOptions();
  o.idle_timeout = std::chrono::seconds(1);
  LoopbackServer server({MakeRoot("root")}, o);
  RawHttpClient c = server.Client();
  EXPECT_EQ(c.Exchange(MakeRequest("GET", "/root/Who")).status, 200);
  EXPECT_TRUE(c.WaitClosed());  // the client's own limit is ten seconds
}

TEST(HttpServer, BindFailureNamesTheAddress) {
  LoopbackServer first({MakeRoot("root")});
  HttpServerOptions o = LoopbackOptions();
  o.port = first.port();
  HttpServer second(o);
  second.AddRestServer(MakeRoot("root"));
  try {
    second.Start();
    FAIL() << "second bind succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(first.port())), std::string::npos)
        << e.what();
  }
  o.bind_address = "not-an-address";
  HttpServer third(o);
  EXPECT_THROW(third.Start(), std::runtime_error);
  HttpServerOptions none = LoopbackOptions();
  none.tcp = false;
  HttpServer fourth(none);
  EXPECT_THROW(fourth.Start(), std::runtime_error);
}

TEST(HttpServer, UnixSocketListener) {
  TempDir dir("rest-sock");
  const std::string path = dir.path().string() + "/srv.sock";
  HttpServerOptions o = LoopbackOptions();
  o.tcp = false;
  o.unix_socket_path = path;
  {
    // A stale socket file from an earlier run is replaced.
    boost::asio::io_context ioc;
    boost::asio::local::stream_protocol::acceptor stale(ioc, boost::asio::local::stream_protocol::endpoint(path));
  }
  ASSERT_TRUE(std::filesystem::exists(path));
  {
    LoopbackServer server({MakeRoot("root")}, o);
    EXPECT_EQ(server.port(), 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    RawHttpClient c = RawHttpClient::Unix(path);
    EXPECT_EQ(c.Exchange(MakeRequest("GET", "/root/Who")).body, "root unix");
    EXPECT_EQ(c.Exchange(MakeRequest("GET", "/root/Drop")).body, "dropped");

    // A second server on the same live path is refused.
    HttpServer again(o);
    EXPECT_THROW(again.Start(), std::runtime_error);
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));  // removed by Stop
}

TEST(HttpServer, UnixSocketBesideTcp) {
  TempDir dir("rest-sock");
  HttpServerOptions o = LoopbackOptions();
  o.unix_socket_path = dir.path().string() + "/both.sock";
  LoopbackServer server({MakeRoot("root")}, o);
  EXPECT_EQ(server.Call("GET", "/root/Who").body, "root 127.0.0.1");
  EXPECT_EQ(RawHttpClient::Unix(o.unix_socket_path).Exchange(MakeRequest("GET", "/root/Who")).body, "root unix");
}

TEST(HttpServer, UnixSocketPathErrors) {
  TempDir dir("rest-sock");
  HttpServerOptions o = LoopbackOptions();
  o.tcp = false;
  o.unix_socket_path = dir.path().string() + "/" + std::string(120, 'p') + ".sock";
  HttpServer too_long(o);
  try {
    too_long.Start();
    FAIL() << "a path over the limit was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("too long"), std::string::npos) << e.what();
  }
  // A regular file in the way is never deleted.
  o.unix_socket_path = dir.path().string() + "/file";
  { std::ofstream(o.unix_socket_path) << "keep me"; }
  HttpServer blocked(o);
  EXPECT_THROW(blocked.Start(), std::runtime_error);
  EXPECT_TRUE(std::filesystem::is_regular_file(o.unix_socket_path));
}

// A TLS client that trusts only `cert` and checks the name 127.0.0.1.
std::string TlsGet(uint16_t port, const std::string& cert, const std::string& target) {
  namespace net = boost::asio;
  namespace ssl = net::ssl;
  net::io_context ioc;
  ssl::context ctx(ssl::context::tls_client);
  ctx.load_verify_file(cert);
  ssl::stream<net::ip::tcp::socket> stream(ioc, ctx);
  stream.set_verify_mode(ssl::verify_peer);
  stream.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
  stream.next_layer().connect({net::ip::make_address("127.0.0.1"), port});
  stream.handshake(ssl::stream_base::client);
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  net::write(stream, net::buffer(request));
  std::string answer;
  boost::system::error_code ec;
  net::read(stream, net::dynamic_buffer(answer), ec);  // until the server closes
  return answer;
}

TEST(HttpServer, TlsWithAGeneratedCertificate) {
  testing::SelfSignedCert cert;
  HttpServerOptions o = LoopbackOptions();
  o.tls_certificate_file = cert.cert_file();
  o.tls_private_key_file = cert.key_file();
  LoopbackServer server({MakeRoot("root")}, o);
  std::string answer = TlsGet(server.port(), cert.cert_file(), "/root/Drop");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\n_ADerrubarClient=sim\r\n"), std::string::npos) << answer;
  EXPECT_EQ(answer.substr(answer.size() - 7), "dropped");

  // A plain-text client gets no answer from the TLS listener and the server survives it.
  RawHttpClient plain = server.Client();
  plain.Send(MakeRequest("GET", "/root/Who"));
  std::string raw;
  plain.WaitClosed(&raw);
  EXPECT_EQ(raw.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(TlsGet(server.port(), cert.cert_file(), "/root/Who").find("root 127.0.0.1"), std::string::npos);

  // A client trusting another certificate refuses the server.
  testing::SelfSignedCert other;
  EXPECT_THROW(TlsGet(server.port(), other.cert_file(), "/root/Who"), boost::system::system_error);
}

TEST(HttpServer, TlsRefusesToStartWithoutUsableFiles) {
  testing::SelfSignedCert cert;
  testing::SelfSignedCert other;
  {
    std::ofstream garbage(cert.dir() + "/garbage.pem");
    garbage << "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  }
  struct Case {
    std::string cert;
    std::string key;
    std::string text_part;
  };
  const Case cases[] = {
      {cert.dir() + "/missing.pem", cert.key_file(), "missing.pem"},
      {cert.cert_file(), cert.dir() + "/missing-key.pem", "missing-key.pem"},
      {cert.dir() + "/garbage.pem", cert.key_file(), "garbage.pem"},
      {cert.cert_file(), cert.dir() + "/garbage.pem", "garbage.pem"},
      {cert.cert_file(), other.key_file(), "mismatch"},
      {cert.cert_file(), "", "both"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text_part);
    HttpServerOptions o = LoopbackOptions();
    o.tls_certificate_file = c.cert;
    o.tls_private_key_file = c.key;
    HttpServer server(o);
    try {
      server.Start();
      ADD_FAILURE() << "started";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.text_part), std::string::npos) << e.what();
    }
  }
}

TEST(HttpServer, StopClosesOpenConnectionsAndIsIdempotent) {
  // The half-sent request is waited for until the drain time ends.
  HttpServerOptions o = LoopbackOptions();
  o.drain_timeout = std::chrono::milliseconds(200);
  auto server = std::make_unique<LoopbackServer>(std::vector<RestServerPtr>{MakeRoot("root")}, o);
  RawHttpClient idle = server->Client();
  RawHttpClient used = server->Client();
  EXPECT_EQ(used.Exchange(MakeRequest("GET", "/root/Who")).status, 200);
  RawHttpClient partial = server->Client();
  partial.Send("GET /root/Who HTTP/1.1\r\n");
  uint16_t port = server->port();
  server->http().Stop();
  server->http().Stop();
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_TRUE(used.WaitClosed());
  EXPECT_TRUE(partial.WaitClosed());
  EXPECT_THROW(RawHttpClient::Tcp(port), std::runtime_error);
  server.reset();
}

TEST(HttpServer, RestartsAfterStop) {
  HttpServerOptions o = LoopbackOptions();
  HttpServer server(o);
  server.AddRestServer(MakeRoot("root"));
  server.Start();
  uint16_t port = server.port();
  server.Stop();
  o.port = port;
  HttpServer again(o);
  again.AddRestServer(MakeRoot("root"));
  again.Start();
  EXPECT_EQ(RawHttpClient::Tcp(port).Exchange(MakeRequest("GET", "/root/Who")).status, 200);
  server.Start();  // the first object restarts on a new port
  EXPECT_EQ(RawHttpClient::Tcp(server.port()).Exchange(MakeRequest("GET", "/root/Who")).status, 200);
}

// A method service that blocks until the test opens the gate.
struct Gate {
  std::atomic<int> entered{0};
  std::atomic<int> left{0};

  Mutex mu;
  CondVar cv;
  bool open GUARDED_BY(mu) = false;

  void Open() {
    MutexLock lock(mu);
    open = true;
    cv.NotifyAll();
  }

  void AddTo(RestServer& rest) {
    rest.AddMethod("Wait", [this](Context& ctx) {
      ++entered;
      {
        MutexLock lock(mu);
        cv.Wait(mu, [&]() REQUIRES(mu) { return open; });
      }
      ++left;
      ctx.Returns("done");
    });
  }
};

TEST(HttpServer, StopLetsRequestsInFlightFinishAndAnswers503ToNewOnes) {
  auto rest = MakeRoot("root");
  Gate gate;
  gate.AddTo(*rest);
  auto server = std::make_unique<LoopbackServer>(std::vector<RestServerPtr>{rest});
  RawHttpClient kept = server->Client();
  EXPECT_EQ(kept.Exchange(MakeRequest("GET", "/root/Who")).status, 200);
  RawHttpClient busy = server->Client();
  busy.Send(MakeRequest("GET", "/root/Wait"));
  ASSERT_TRUE(WaitForCondition([&] { return gate.entered.load() == 1; }));

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    server->http().Stop();
    stopped = true;
  });
  // New connections are no longer taken...
  uint16_t port = server->port();
  ASSERT_TRUE(WaitForCondition([&] {
    try {
      RawHttpClient probe = RawHttpClient::Tcp(port, "127.0.0.1", std::chrono::milliseconds(200));
      probe.Send(MakeRequest("GET", "/root/Who"));
      return probe.WaitClosed();
    } catch (const std::runtime_error&) {
      return true;
    }
  }));
  // ...a new request on a kept-alive one is turned away, and the call in
  // flight goes on.
  RawAnswer refused = kept.Exchange(MakeRequest("GET", "/root/Who"));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.Header("Connection"), "close");
  EXPECT_TRUE(kept.WaitClosed());
  EXPECT_FALSE(stopped.load());

  gate.Open();
  RawAnswer finished = busy.ReadAnswer();
  EXPECT_EQ(finished.status, 200);
  EXPECT_EQ(finished.body, "done");
  stopper.join();
  // Every thread is joined: nothing holds what the services use.
  EXPECT_EQ(rest.use_count(), 2);  // ours and the server object's list
  server.reset();
  EXPECT_EQ(rest.use_count(), 1);
}

TEST(HttpServer, AfterTheDrainTimeStopClosesConnectionsButWaitsForTheCall) {
  auto rest = MakeRoot("root");
  Gate gate;
  gate.AddTo(*rest);
  HttpServerOptions o = LoopbackOptions();
  o.drain_timeout = std::chrono::milliseconds(20);
  auto server = std::make_unique<LoopbackServer>(std::vector<RestServerPtr>{rest}, o);
  RawHttpClient busy = server->Client();
  busy.Send(MakeRequest("GET", "/root/Wait"));
  ASSERT_TRUE(WaitForCondition([&] { return gate.entered.load() == 1; }));

  std::atomic<bool> stopped{false};
  std::atomic<int> left_when_stopped{-1};
  std::thread stopper([&] {
    server->http().Stop();
    left_when_stopped = gate.left.load();
    stopped = true;
  });
  std::string raw;
  EXPECT_TRUE(busy.WaitClosed(&raw));
  EXPECT_TRUE(raw.empty()) << raw;
  // The service is still inside its call, so Stop cannot have returned.
  EXPECT_FALSE(stopped.load());
  gate.Open();
  stopper.join();
  EXPECT_EQ(left_when_stopped.load(), 1);
  server.reset();
  EXPECT_EQ(rest.use_count(), 1);
}

TEST(HttpServer, StopReleasesACallWaitingForTheMainThreadOnceTheQueueCloses) {
  os::MainThreadQueue queue;  // nobody serves it: the call waits like one behind a busy main thread
  auto rest = MakeRoot("root");
  InterfaceService svc;
  svc.contract = "Modulo";
  svc.mode = ExecutionMode::kMainThread;
  svc.methods.push_back({"Echo", {}, [](const json::Array&, Context&) { return json::Array{}; }});
  rest->AddInterface(std::move(svc));
  rest->SetMainThreadQueue(&queue);
  HttpServerOptions o = LoopbackOptions();
  o.threads = 1;  // the only io thread is the blocked one
  auto server = std::make_unique<LoopbackServer>(std::vector<RestServerPtr>{rest}, o);
  RawHttpClient caller = server->Client();
  caller.Send(MakeRequest("POST", "/root/Modulo.Echo", "[]"));
  ASSERT_TRUE(WaitForCondition([&] { return queue.Pending() == 1; }));

  // As the program does: the queue closes, then the server stops.
  queue.Close();
  server->http().Stop();
  RawAnswer a = caller.ReadAnswer();
  EXPECT_EQ(a.status, 503);
  server.reset();
  EXPECT_EQ(rest.use_count(), 1);
}

TEST(HttpServer, ARequestHeaderTrickledSlowlyIsCutOffAtItsDeadline) {
  HttpServerOptions o = LoopbackOptions();
  o.header_timeout = std::chrono::milliseconds(300);
  LoopbackServer server({MakeRoot("root")}, o);
  RawHttpClient c = server.Client();
  c.Send("GET /root/Who HTTP/1.1\r\n");
  // One byte every 20 ms keeps the idle deadline (two minutes) from ever
  // passing; only the header's own deadline ends it. Sending fails once the
  // server has closed.
  bool closed = false;
  for (int i = 0; i < 1000 && !closed; ++i) {
    try {
      c.Send("X");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } catch (const std::runtime_error&) {
      closed = true;
    }
  }
  EXPECT_TRUE(closed);
  // A slow but whole header is still served.
  RawHttpClient d = server.Client();
  d.Send("GET /root/Who HTTP/1.1\r\n");
  d.Send("Host: x\r\n\r\n");
  EXPECT_EQ(d.ReadAnswer().status, 200);
}

TEST(HttpServer, OverTheConnectionCapIdleConnectionsMakeRoom) {
  HttpServerOptions o = LoopbackOptions();
  o.max_connections = 4;
  LoopbackServer server({MakeRoot("root")}, o);
  std::vector<RawHttpClient> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(server.Client());
    EXPECT_EQ(idle.back().Exchange(MakeRequest("GET", "/root/Who")).status, 200);
  }
  // A fifth client is served: an idle keep-alive connection was closed for it.
  // (A session turns idle just after its answer is written: a try may come
  // before the first one has.)
  EXPECT_TRUE(WaitForCondition([&] {
    try {
      return server.Call("GET", "/root/Who").status == 200;
    } catch (const std::runtime_error&) {
      return false;
    }
  }));
  int closed = 0;
  for (RawHttpClient& c : idle) {
    try {
      c.Send(MakeRequest("GET", "/root/Who"));
      EXPECT_EQ(c.ReadAnswer().status, 200);
    } catch (const std::runtime_error&) {
      ++closed;
    }
  }
  EXPECT_GE(closed, 1);
}

TEST(HttpServer, OverTheConnectionCapBusyConnectionsKeepBeingServed) {
  auto rest = MakeRoot("root");
  Gate gate;
  gate.AddTo(*rest);
  HttpServerOptions o = LoopbackOptions();
  o.max_connections = 3;
  LoopbackServer server({rest}, o);
  // Three connections inside a service call: none of them is idle.
  std::vector<RawHttpClient> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(server.Client());
    busy.back().Send(MakeRequest("GET", "/root/Wait"));
  }
  ASSERT_TRUE(WaitForCondition([&] { return gate.entered.load() == 3; }));
  // The fourth is closed at once, without an answer.
  for (int i = 0; i < 5; ++i) {
    RawHttpClient extra = server.Client();
    std::string raw;
    EXPECT_TRUE(extra.WaitClosed(&raw));
    EXPECT_TRUE(raw.empty()) << raw;
  }
  gate.Open();
  for (RawHttpClient& c : busy) EXPECT_EQ(c.ReadAnswer().body, "done");
}

TEST(HttpServer, BodiesBeyondTheProcessBudgetAreRefusedBeforeTheyAreRead) {
  HttpServerOptions o = LoopbackOptions();
  o.body_budget = 1000;
  LoopbackServer server({MakeRoot("root")}, o);
  // 800 bytes claimed and on their way.
  RawHttpClient big = server.Client();
  big.Send("POST /root/Size HTTP/1.1\r\nHost: x\r\nContent-Length: 800\r\n\r\n0123456789");
  ASSERT_TRUE(WaitForCondition([] { return HttpServer::BodyBytesHeldForTest() == 800; }));
  // 150 more still fit.
  EXPECT_EQ(server.Call("POST", "/root/Size", std::string(150, 'x')).body, "150");
  {
    RawHttpClient refused = server.Client();
    RawAnswer a = refused.Exchange(MakeRequest("POST", "/root/Size", std::string(300, 'x')));
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(json::GetInt(json::Parse(a.body), "errorCode"), 503);
    EXPECT_EQ(a.Header("Connection"), "close");
    EXPECT_TRUE(refused.WaitClosed());
  }
  {
    // A chunked body is charged as it grows.
    RawHttpClient chunked = server.Client();
    RawAnswer a = chunked.Exchange("POST /root/Size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                   "12c\r\n" + std::string(300, 'c') + "\r\n0\r\n\r\n");
    EXPECT_EQ(a.status, 503);
  }
  big.Send(std::string(790, 'y'));
  EXPECT_EQ(big.ReadAnswer().body, "800");
  // Served bodies give their share back.
  EXPECT_EQ(HttpServer::BodyBytesHeldForTest(), 0u);
  EXPECT_EQ(server.Call("POST", "/root/Size", std::string(900, 'x')).body, "900");
}

TEST(HttpServer, StopCalledFromAServiceReturns) {
  // A node-control call may stop the server it is served by.
  auto rest = MakeRoot("root");
  std::atomic<HttpServer*> self{nullptr};
  std::atomic<bool> stopped{false};
  rest->AddMethod("Shutdown", [&](Context& ctx) {
    self.load()->Stop();
    stopped = true;
    ctx.Returns("bye");
  });
  auto server = std::make_unique<LoopbackServer>(std::vector<RestServerPtr>{rest});
  self = &server->http();
  RawHttpClient caller = server->Client();
  RawHttpClient other = server->Client();
  caller.Send(MakeRequest("GET", "/root/Shutdown"));
  EXPECT_TRUE(other.WaitClosed());
  EXPECT_TRUE(WaitForCondition([&] { return stopped.load(); }));
  server.reset();
  EXPECT_TRUE(caller.WaitClosed());
  EXPECT_TRUE(WaitForCondition([&] { return rest.use_count() == 1; }));
}

TEST(HttpServer, ConcurrentClientsAreServedInParallel) {
  // Two calls that each wait for the other prove that two threads serve at once.
  std::atomic<int> arrived{0};
  auto rest = std::make_shared<RestServer>("root", os::Clock::Real());
  rest->AddMethod("Meet", [&](Context& ctx) {
    ++arrived;
    bool met = WaitForCondition([&] { return arrived.load() >= 2; });
    ctx.Returns(met ? "met" : "alone");
  });
  LoopbackServer server({rest});
  auto a = std::async(std::launch::async, [&] { return server.Call("GET", "/root/Meet").body; });
  auto b = std::async(std::launch::async, [&] { return server.Call("GET", "/root/Meet").body; });
  EXPECT_EQ(a.get(), "met");
  EXPECT_EQ(b.get(), "met");
}

// A method service whose calls block until the test lets a given number of
// them go; it records the most calls ever inside at once.
struct Turnstile {
  std::atomic<int> entered{0};

  Mutex mu;
  CondVar cv;
  int permits GUARDED_BY(mu) = 0;
  int inside GUARDED_BY(mu) = 0;
  int most_inside GUARDED_BY(mu) = 0;

  void Let(int n) {
    MutexLock lock(mu);
    permits += n;
    cv.NotifyAll();
  }
  int MostInside() {
    MutexLock lock(mu);
    return most_inside;
  }

  // Blocks until let go.
  void Pass() {
    MutexLock lock(mu);
    most_inside = std::max(most_inside, ++inside);
    ++entered;
    cv.Wait(mu, [&]() REQUIRES(mu) { return permits > 0; });
    --permits;
    --inside;
  }

  void AddTo(RestServer& rest) {
    rest.AddMethod("Block", [this](Context& ctx) {
      Pass();
      ctx.Returns("done");
    });
  }
};

TEST(HttpServer, BlockedServicesStallNoOtherConnectionAndAreCappedAtTheThreadCount) {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // Fewer threads than cores (one loop per thread), and more (spare threads
  // beside one loop per core).
  for (int threads : {2, 4, cores + 2}) {
    SCOPED_TRACE(threads);
    auto rest = MakeRoot("root");
    Turnstile turnstile;
    turnstile.AddTo(*rest);
    HttpServerOptions o = LoopbackOptions();
    o.threads = threads;
    LoopbackServer server({rest}, o);

    // One connection held inside a service; connections spread over every
    // loop, the blocked one's included, are answered meanwhile.
    std::vector<RawHttpClient> blocked;
    blocked.push_back(server.Client());
    blocked.back().Send(MakeRequest("GET", "/root/Block"));
    ASSERT_TRUE(WaitForCondition([&] { return turnstile.entered.load() == 1; }));
    for (int i = 0; i < 2 * cores + 1; ++i) {
      RawHttpClient c = server.Client();
      EXPECT_EQ(c.Exchange(MakeRequest("GET", "/root/Who")).status, 200);
      EXPECT_EQ(c.Exchange(MakeRequest("GET", "/root/Who")).status, 200);
    }

    // As many blocked calls as threads: the next one is read and waits (its
    // body is held), then is served once one call is let go.
    for (int i = 1; i < threads; ++i) {
      blocked.push_back(server.Client());
      blocked.back().Send(MakeRequest("GET", "/root/Block"));
    }
    ASSERT_TRUE(WaitForCondition([&] { return turnstile.entered.load() == threads; }));
    RawHttpClient next = server.Client();
    next.Send(MakeRequest("POST", "/root/Block", "waiting"));
    ASSERT_TRUE(WaitForCondition([] { return HttpServer::BodyBytesHeldForTest() == 7; }));
    EXPECT_EQ(turnstile.entered.load(), threads);
    turnstile.Let(1);
    ASSERT_TRUE(WaitForCondition([&] { return turnstile.entered.load() == threads + 1; }));
    turnstile.Let(threads);
    RawAnswer a = next.ReadAnswer();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "done");
    for (RawHttpClient& c : blocked) EXPECT_EQ(c.ReadAnswer().body, "done");
    EXPECT_EQ(turnstile.MostInside(), threads);
  }
}

TEST(HttpServer, AConnectionResetMidRequestLeavesADebugLine) {
  log::CaptureForTest capture(log::kDebug);
  LoopbackServer server({MakeRoot("root")});
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(server.port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string part = "GET /root/Who HTTP/1.1\r\n";
  ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
  // Closing with a zero linger time resets the connection instead of ending it.
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  EXPECT_TRUE(WaitForCondition([&] { return capture.Contains(log::kDebug, "Connection reset by peer"); }));
}

TEST(HttpServer, AClientThatEndsItsConnectionLeavesNoDebugLine) {
  log::CaptureForTest capture(log::kDebug);
  LoopbackServer server({MakeRoot("root")});
  RawHttpClient c = server.Client();
  EXPECT_EQ(c.Exchange(MakeRequest("GET", "/root/Who")).status, 200);
  c.ShutdownWrite();
  EXPECT_TRUE(c.WaitClosed());
  server.http().Stop();
  EXPECT_FALSE(capture.Contains(log::kDebug, "read"));
}

// Lets every blocked call go when the test ends, failed or not, so the
// server's stop does not wait for them.
struct LetGoAtEnd {
  Turnstile& turnstile;
  ~LetGoAtEnd() { turnstile.Let(1000); }
};

TEST(HttpServer, WithEverySlotBusyCallsAreStillReadAndAStopAnswersThemAll) {
  auto rest = MakeRoot("root");
  Turnstile turnstile;
  turnstile.AddTo(*rest);
  HttpServerOptions o = LoopbackOptions();
  o.threads = 2;
  auto server = std::make_unique<LoopbackServer>(std::vector<RestServerPtr>{rest}, o);
  LetGoAtEnd let_go{turnstile};

  // Every slot held, and more calls than slots: those wait, read.
  std::vector<RawHttpClient> holding;
  for (int i = 0; i < 2; ++i) {
    holding.push_back(server->Client());
    holding.back().Send(MakeRequest("GET", "/root/Block"));
  }
  ASSERT_TRUE(WaitForCondition([&] { return turnstile.entered.load() == 2; }));
  std::vector<RawHttpClient> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(server->Client());
    waiting.back().Send(MakeRequest("POST", "/root/Block", "w"));
  }
  ASSERT_TRUE(WaitForCondition([] { return HttpServer::BodyBytesHeldForTest() == 3; }, 1000));
  // The readiness probe needs no slot: it is answered meanwhile.
  RawHttpClient probe = RawHttpClient::Tcp(server->port(), "127.0.0.1", std::chrono::seconds(3));
  EXPECT_EQ(probe.Exchange(MakeRequest("GET", "/root/timestamp")).status, 200);

  std::atomic<bool> stopped{false};
  std::jthread stopper([&] {
    server->http().Stop();
    stopped = true;
  });
  LetGoAtEnd let_go_before_join{turnstile};
  // The calls still waiting for a slot are turned away with a clear answer;
  // those that held one finish.
  for (RawHttpClient& c : waiting) {
    RawAnswer a = c.ReadAnswer();
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.Header("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed());
  }
  EXPECT_FALSE(stopped.load());
  turnstile.Let(2);
  for (RawHttpClient& c : holding) EXPECT_EQ(c.ReadAnswer().body, "done");
  stopper.join();
  EXPECT_EQ(HttpServer::BodyBytesHeldForTest(), 0u);
}

TEST(HttpServer, AStopLetsAnUploadInFlightFinishAndServesIt) {
  LoopbackServer server({MakeRoot("root")});
  // An upload on its way: its header and the start of its body.
  const std::string body = Pattern(100'000);
  RawHttpClient upload = server.Client();
  upload.Send("POST /root/Size HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + body.substr(0, 1000));
  ASSERT_TRUE(WaitForCondition([] { return HttpServer::BodyBytesHeldForTest() == 100'000; }));
  // A request begun after the stop is refused once its header is in.
  RawHttpClient later = server.Client();
  EXPECT_EQ(later.Exchange(MakeRequest("GET", "/root/Who")).status, 200);

  std::jthread stopper([&] { server.http().Stop(); });
  const uint16_t port = server.port();
  ASSERT_TRUE(WaitForCondition([&] {
    try {
      RawHttpClient::Tcp(port, "127.0.0.1", std::chrono::milliseconds(200));
      return false;
    } catch (const std::runtime_error&) {
      return true;  // the listener is closed: the stop is under way
    }
  }));
  RawAnswer refused = later.Exchange("POST /root/Size HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.Header("Connection"), "close");
  upload.Send(body.substr(1000));
  RawAnswer a = upload.ReadAnswer();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "100000");
  EXPECT_EQ(a.Header("Connection"), "close");
  stopper.join();
}

TEST(HttpServer, TheBodyBudgetCountsWhatARequestHoldsWhileItIsServedAndAnswered) {
  auto rest = MakeRoot("root");
  Turnstile turnstile;
  turnstile.AddTo(*rest);
  // An interface call holds its body, then the arguments parsed from it.
  InterfaceService svc;
  svc.contract = "Modulo";
  svc.methods.push_back({"Block", {{"texto", ParamType::kString}}, [&](const json::Array& args, Context&) {
                           turnstile.Pass();
                           return json::Array{args[0]};
                         }});
  rest->AddInterface(std::move(svc));
  const size_t big_answer = size_t{32} << 20;  // more than the sockets' buffers take
  rest->AddMethod("Big", [&](Context& ctx) { ctx.Returns(std::string(big_answer, 'b')); });
  LoopbackServer server({rest});
  LetGoAtEnd let_go{turnstile};

  struct Case {
    const char* target;
    std::string body;
    size_t held;
  };
  const std::string text = "[\"" + std::string(998, 'x') + "\"]";
  const Case cases[] = {
      {"/root/Block", std::string(1000, 'm'), 1000},
      {"/root/Modulo.Block", text, 2 * text.size()},
      {"/root/modulo.block", text, 2 * text.size()},
  };
  int entered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    RawHttpClient client = server.Client();
    client.Send(MakeRequest("POST", c.target, c.body));
    ASSERT_TRUE(WaitForCondition([&] { return turnstile.entered.load() == entered + 1; }));
    ++entered;
    EXPECT_EQ(HttpServer::BodyBytesHeldForTest(), c.held);
    turnstile.Let(1);
    EXPECT_EQ(client.ReadAnswer().status, 200);
    EXPECT_TRUE(WaitForCondition([] { return HttpServer::BodyBytesHeldForTest() == 0; }));
  }

  // An answer still on its way counts until it is written.
  {
    RawHttpClient client = server.Client();
    client.Send(MakeRequest("GET", "/root/Big"));
    ASSERT_TRUE(WaitForCondition([&] { return HttpServer::BodyBytesHeldForTest() == big_answer; }));
    EXPECT_EQ(client.ReadAnswer().body.size(), big_answer);
    EXPECT_TRUE(WaitForCondition([] { return HttpServer::BodyBytesHeldForTest() == 0; }));
  }

  // So a budget that takes a method's body refuses an interface call's of
  // the same size, before reading it.
  HttpServerOptions o = LoopbackOptions();
  o.body_budget = 1500;
  LoopbackServer tight({rest}, o);
  LetGoAtEnd let_go_tight{turnstile};
  turnstile.Let(1);
  EXPECT_EQ(tight.Call("POST", "/root/Block", std::string(text.size(), 'm')).status, 200);
  RawAnswer refused = tight.Call("POST", "/root/Modulo.Block", text);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(json::GetInt(json::Parse(refused.body), "errorCode"), 503);
}

// The parse step alone reads pipelined requests as a connection does: up to
// the one that closes it, and no further than a malformed one.
TEST(ParseRequests, ReadsPipelinedRequestsAsAConnectionDoes) {
  const std::string two = "GET /root/a?x=1%202&y HTTP/1.1\r\nHost: h\r\n\r\n"
                          "POST http://h:1/root/b HTTP/1.1\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc";
  ParsedRequests parsed = ParseRequests(two + "GET /never HTTP/1.1\r\n\r\n", HttpServerOptions{});
  ASSERT_EQ(parsed.requests.size(), 2u);
  EXPECT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.requests[0].path, "/root/a");
  EXPECT_EQ(parsed.requests[0].params, (UrlParams{{"x", "1 2"}, {"y", ""}}));
  EXPECT_EQ(parsed.requests[1].path, "/root/b");
  EXPECT_EQ(parsed.requests[1].body, "abc");

  EXPECT_EQ(ParseRequests("GET /a HTTP/1.1\r\n", HttpServerOptions{}).error, "incomplete request");
  parsed = ParseRequests("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/9\r\n\r\n", HttpServerOptions{});
  EXPECT_EQ(parsed.requests.size(), 1u);
  EXPECT_NE(parsed.error, "");
  HttpServerOptions small;
  small.body_limit = 2;
  EXPECT_EQ(ParseRequests("POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", small).requests.size(), 0u);
}

}  // namespace
}  // namespace platform::rest
