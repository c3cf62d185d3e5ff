// One end of a REST-over-WebSocket link in the binary protocol of the cloud's
// REST framework (ws_binary_codec.h): calls to the other end, one at a time,
// and the other end's requests handed to a handler.
//
//   auto peer = ConnectWebSocketRest({.host = "cloud", .port = 8888}, codec, handler);
//   WsFrame answer = peer->Call("GET", "root/Timestamp");
//   peer->Call("", "root/WebSocketService.Join", R"(["key",1])");
//
// A message that breaks the protocol (bad encryption, checksum, layout) or
// passes the size limit closes the link, with a line in the log; calls then
// fail with ClientError. Nothing here reconnects.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/rest/rest_client.h"
#include "platform/rest/ws_binary_codec.h"

namespace platform::rest {

struct WsRestOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string root = "root";
  // A message (frame) larger than this closes the link.
  size_t max_message = 16u << 20;
  std::chrono::milliseconds connect_timeout{10'000};
  // How long a call waits for its answer.
  std::chrono::milliseconds call_timeout{30'000};
  // Sent in every request's header field, so the framework answers strict
  // JSON (it writes its extended JSON for callers without one).
  std::string user_agent = "Zolt";
  // Log source of the link's lines.
  std::string log_name = "WebSocket";
};

// The other end's requests, on the link's reading thread: keep it short. The
// answer's status and body are sent back unless the request asked for no
// answer; an exception answers 500.
using WsRequestHandler = std::function<WsFrame(const WsFrame& request)>;

// Thread rule: safe for concurrent use; calls are sent one at a time.
// Destruction closes the link and waits for the reading thread, so the
// handler is not called afterwards.
class WebSocketRestPeer {
 public:
  struct Impl;
  explicit WebSocketRestPeer(std::shared_ptr<Impl> impl);
  ~WebSocketRestPeer();
  WebSocketRestPeer(const WebSocketRestPeer&) = delete;
  WebSocketRestPeer& operator=(const WebSocketRestPeer&) = delete;

  // Sends a request and waits for its answer (any status). `method` "" or
  // "POST" travel as POST. Throws ClientError when the link is closed or
  // closes, or the answer does not come in time.
  WsFrame Call(std::string_view method, std::string_view url, std::string_view body = {});
  // Sends a request that asks for no answer.
  void Post(std::string_view method, std::string_view url, std::string_view body = {});
  // Whether the link is still open.
  bool Open() const;
  // Why the link closed; empty while open.
  std::string CloseReason() const;
  // Closes the link (idempotent).
  void Close();
  // Sends `bytes` as one binary frame, bypassing the codec.
  void SendRawForTest(std::string bytes);

 private:
  std::shared_ptr<Impl> impl_;
};
using WebSocketRestPeerPtr = std::unique_ptr<WebSocketRestPeer>;

// Connects to host:port and upgrades GET /<root>, offering the sequenced
// sub-protocol first and the legacy one second. Throws ClientError.
WebSocketRestPeerPtr ConnectWebSocketRest(const WsRestOptions& options, WsMessageCodecPtr codec,
                                          WsRequestHandler handler);

// The server side, on a socket already accepted (the descriptor is taken
// over): reads the upgrade, which must be GET /<root> (case ignored) offering
// a known sub-protocol, and accepts it; otherwise answers 400 and throws
// ClientError.
WebSocketRestPeerPtr AcceptWebSocketRest(int socket_fd, const WsRestOptions& options, WsMessageCodecPtr codec,
                                         WsRequestHandler handler);

}  // namespace platform::rest
