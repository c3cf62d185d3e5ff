/*
 * Runs real links over loopback between clients and a test server that shares their codec and
 * answers through Echo. The fixture builds the server first; the tests then connect clients and
 * reach the server's end of a link through Peer, by index. The cases are calls and posts in both
 * directions, messages that must close the link, and upgrades that must fail.
 */
#include "platform/rest/ws_rest_peer.h"

#include <gtest/gtest.h>

#include "platform/os/testing/free_port.h"
#include "platform/os/testing/wait.h"
#include "platform/rest/testing/ws_rest_server.h"

namespace platform::rest {
namespace {

using testing::LoopbackWebSocketRestServer;

WsFrame Echo(const WsFrame& r) {
  return WsFrame{.status = 200, .body = r.method + " " + r.url + " " + r.headers + " " + r.body};
}

class WebSocketRestPeerTest : public ::testing::Test {
 protected:
  WsRestOptions ClientOptions() {
    WsRestOptions o;
    o.port = server_.port();
    // Lies between the 3000-byte body that must pass and the 5000-byte message that must not.
    o.max_message = 4096;
    return o;
  }
  WsMessageCodecPtr codec_ = std::make_shared<SynopseBinaryCodec>("segredo");
  // Declared after codec_, from which it is initialised.
  LoopbackWebSocketRestServer server_{codec_, Echo};
};

TEST_F(WebSocketRestPeerTest, CallsTravelBothWays) {
  std::vector<std::string> seen;
  platform::Mutex mu;
  // The handler runs on the client's io thread, so seen is guarded by mu; both are declared before
  // the client and so outlive that thread.
  auto client = ConnectWebSocketRest(ClientOptions(), codec_, [&](const WsFrame& r) {
    platform::MutexLock lock(mu);
    seen.push_back(r.url + "|" + r.body + "|" + (r.no_answer ? "1" : "0"));
    return WsFrame{.status = 200, .body = "{\"result\":[]}"};
  });
  WsFrame a = client->Call("GET", "root/Timestamp");
  EXPECT_EQ(a.status, 200);
  // The trailing space comes from Echo, which puts one before the body even when the body is
  // empty.
  EXPECT_EQ(a.body, "GET root/Timestamp User-Agent: Zolt ");
  // A large body goes compressed and comes back whole.
  const std::string big(3000, 'z');
  EXPECT_EQ(client->Call("", "root/S.M", big).body, " root/S.M User-Agent: Zolt " + big);

  WebSocketRestPeer* server_side = server_.Peer(0);
  ASSERT_NE(server_side, nullptr);
  EXPECT_EQ(server_side->Call("", "root/Cb.Notify/1", "[1]").body, "{\"result\":[]}");
  // Post returns without waiting for delivery, hence the wait for a second entry before the list
  // is compared.
  server_side->Post("", "root/Cb.Notify/1", "[2]");
  ASSERT_TRUE(platform::os::testing::WaitForCondition([&] {
    platform::MutexLock lock(mu);
    return seen.size() == 2;
  }));
  platform::MutexLock lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"root/Cb.Notify/1|[1]|0", "root/Cb.Notify/1|[2]|1"}));
}

TEST_F(WebSocketRestPeerTest, MalformedOrOversizedMessagesCloseTheLink) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"not encrypted", "plain bytes that are no message", "malformed"},
      {"wrong key", SynopseBinaryCodec("outra").Encode(EncodeRequest({.head = "r000001", .url = "root/x"})),
       "malformed"},
      {"no head", codec_->Encode("sem cabeca"), "malformed"},
      {"over the limit", std::string(5000, 'x'), "size limit"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto client = ConnectWebSocketRest(ClientOptions(), codec_, Echo);
    // Each case opens one new link, so index i is the server's end of this case's link.
    WebSocketRestPeer* server_side = server_.Peer(i);
    ASSERT_NE(server_side, nullptr);
    server_side->SendRawForTest(cases[i].bytes);
    // The reason is stored under the same lock that clears the open flag, so it can be read as
    // soon as Open() is false.
    ASSERT_TRUE(platform::os::testing::WaitForCondition([&] { return !client->Open(); }));
    EXPECT_NE(client->CloseReason().find(cases[i].reason), std::string::npos) << client->CloseReason();
    EXPECT_THROW(client->Call("GET", "root/Timestamp"), ClientError);
  }
  // The server goes on with new links.
  EXPECT_EQ(ConnectWebSocketRest(ClientOptions(), codec_, Echo)->Call("GET", "root/x").status, 200);
}

TEST_F(WebSocketRestPeerTest, UpgradeNeedsTheRootAndAListener) {
  WsRestOptions wrong_root = ClientOptions();
  wrong_root.root = "outro";
  EXPECT_THROW(ConnectWebSocketRest(wrong_root, codec_, Echo), ClientError);
  WsRestOptions nobody = ClientOptions();
  nobody.port = platform::os::testing::FreeLoopbackPort();
  EXPECT_THROW(ConnectWebSocketRest(nobody, codec_, Echo), ClientError);
  // A closed link fails the call at once.
  auto client = ConnectWebSocketRest(ClientOptions(), codec_, Echo);
  // Close clears the open flag before it returns, so the call below fails whether or not the
  // closing handshake has run.
  client->Close();
  EXPECT_THROW(client->Call("GET", "root/x"), ClientError);
}

}  // namespace
}  // namespace platform::rest
