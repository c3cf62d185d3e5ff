// A loopback server of the binary REST-over-WebSocket protocol for tests: it
// accepts upgrades on 127.0.0.1 and a free port, answers requests through the
// handler and keeps each link, so the test can call the client back.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/os/mutex.h"
#include "platform/rest/ws_rest_peer.h"

namespace platform::rest::testing {

// Thread rule: safe for concurrent use; the handler runs on each link's
// reading thread. Stops (and closes its links) when destroyed.
class LoopbackWebSocketRestServer {
 public:
  LoopbackWebSocketRestServer(WsMessageCodecPtr codec, WsRequestHandler handler, WsRestOptions options = {});
  ~LoopbackWebSocketRestServer();
  LoopbackWebSocketRestServer(const LoopbackWebSocketRestServer&) = delete;
  LoopbackWebSocketRestServer& operator=(const LoopbackWebSocketRestServer&) = delete;

  uint16_t port() const { return port_; }
  // The n-th accepted link (from 0), waiting up to `wait` for it; null when
  // it did not come.
  WebSocketRestPeer* Peer(size_t n, std::chrono::milliseconds wait = std::chrono::seconds(10));
  size_t Accepted();

 private:
  void Loop(std::stop_token stop);

  const WsMessageCodecPtr codec_;
  const WsRequestHandler handler_;
  const WsRestOptions options_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  platform::Mutex mu_;
  platform::CondVar cv_;
  std::vector<WebSocketRestPeerPtr> peers_ GUARDED_BY(mu_);
  std::jthread thread_;
};

}  // namespace platform::rest::testing
