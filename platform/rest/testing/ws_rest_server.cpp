/*
 * Accepts WebSocket REST links on a loopback port and keeps them for the test to use. The
 * constructor opens the listening socket and then starts one thread, which upgrades connections
 * one after another and appends each link to peers_ under mu_. Peer waits on the condition
 * variable that the thread signals after each append. Links are dropped only by the destructor, so
 * a pointer from Peer stays valid until then.
 */
#include "platform/rest/testing/ws_rest_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace platform::rest::testing {

LoopbackWebSocketRestServer::LoopbackWebSocketRestServer(WsMessageCodecPtr codec, WsRequestHandler handler,
                                                         WsRestOptions options)
    : codec_(std::move(codec)), handler_(std::move(handler)), options_(std::move(options)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error("loopback WebSocket server cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, since Loop uses the listening socket at once.
  thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

LoopbackWebSocketRestServer::~LoopbackWebSocketRestServer() {
  // The accept thread must end before the socket closes and the links are taken, or it could still
  // add one.
  thread_.request_stop();
  thread_.join();
  ::close(listen_fd_);
  std::vector<WebSocketRestPeerPtr> peers;
  {
    platform::MutexLock lock(mu_);
    // Swapped out so that the links are destroyed without mu_ held.
    peers.swap(peers_);
  }
  peers.clear();  // closes and joins each link
}

void LoopbackWebSocketRestServer::Loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms limit bounds how long a stop request goes unnoticed while no client connects.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    try {
      // The upgrade runs before mu_ is taken, so a slow client does not block Peer or Accepted.
      WebSocketRestPeerPtr peer = AcceptWebSocketRest(fd, options_, codec_, handler_);
      platform::MutexLock lock(mu_);
      peers_.push_back(std::move(peer));
      cv_.NotifyAll();
    } catch (const std::exception&) {
      // A refused upgrade: the socket went with it.
    }
  }
}

WebSocketRestPeer* LoopbackWebSocketRestServer::Peer(size_t n, std::chrono::milliseconds wait) {
  platform::MutexLock lock(mu_);
  cv_.WaitFor(mu_, wait, [&]() REQUIRES(mu_) { return peers_.size() > n; });
  return peers_.size() > n ? peers_[n].get() : nullptr;
}

size_t LoopbackWebSocketRestServer::Accepted() {
  platform::MutexLock lock(mu_);
  return peers_.size();
}

}  // namespace platform::rest::testing
