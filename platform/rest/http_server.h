// HTTP/1.1 server (Boost.Beast) serving one or more REST servers (roots) on one
// listener, over TCP (optionally TLS) and optionally a Unix-domain socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rest/rest_server.h"

namespace platform::os {
class IniFile;
}

namespace platform::rest {

struct HttpServerOptions {
  // TCP listener; `port` 0 picks a free port (see HttpServer::port()).
  bool tcp = true;
  std::string bind_address = "0.0.0.0";
  uint16_t port = 0;
  // Both set: the TCP listener speaks TLS (PEM files).
  std::string tls_certificate_file;
  std::string tls_private_key_file;
  // Set: a Unix-domain socket listener at this path, mode 0600. A path over the
  // socket-address limit is refused with a clear error.
  std::string unix_socket_path;
  // Set: a request for the site root "/" answers 307 with this Location, so a
  // browser opening the bare address lands on a page ("/TnInfo/Info").
  std::string root_redirect;
  int threads = 32;
  size_t body_limit = 256u << 20;
  size_t header_limit = 64u << 10;
  // An idle keep-alive connection is closed after this long.
  std::chrono::seconds idle_timeout{120};
  // A request header must arrive whole within this long of its first byte, so
  // a client trickling bytes cannot hold a connection for ever.
  std::chrono::milliseconds header_timeout{30'000};
  // Open connections at most; 0: three quarters of the descriptor limit. Over
  // it an idle keep-alive connection makes room, or the new one is closed.
  size_t max_connections = 0;
  // Bytes of request bodies being received and served, held at once by every
  // server of the process together (an interface call's body counts twice: it
  // is parsed, then answered from), and of answers waiting to be written. A
  // body that would pass it is refused (503) before it is read.
  size_t body_budget = size_t{1} << 30;
  // Stop lets requests in flight finish for up to this long before it closes
  // their connections (it still waits for their service calls to return).
  std::chrono::milliseconds drain_timeout{30'000};
};

// Start/Stop from one thread; the served REST servers run on the pool's threads.
class HttpServer {
 public:
  explicit HttpServer(HttpServerOptions options);
  ~HttpServer();  // Stop()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Before Start only.
  void AddRestServer(RestServerPtr server);

  // Binds and starts the threads; throws std::runtime_error naming the address
  // when a listener cannot be opened (for example a port in use).
  void Start();
  // Graceful stop: closes the listeners (the connections already queued on
  // them answer 503 and close), lets requests in flight finish, bodies still
  // arriving included (requests begun after Stop, or waiting for a service
  // slot, answer 503 and close) for up to
  // drain_timeout, closes every connection and joins every thread, so no
  // service call outlives it; what a service uses may be freed afterwards.
  // Service calls must be able to end: a caller blocked on the main thread is
  // released by closing the main-thread queue first. Called from one of this
  // server's own service calls it waits for the others only. Idempotent.
  void Stop();

  // Bytes of request bodies held against the budget by every server of the
  // process right now.
  static size_t BodyBytesHeldForTest();

  // The bound TCP port (the chosen one when the options asked for 0).
  uint16_t port() const;
  const HttpServerOptions& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

using HttpServerPtr = std::unique_ptr<HttpServer>;

// The requests a connection reads from `bytes`, parsed as the server parses
// them (the header and body limits of `options`; the target split into path,
// query and parameters), up to the first request that closes the connection.
// `error` is empty when the bytes held whole requests only, else says why the
// rest was not read (a malformed or over-limit request, or an incomplete one).
// For the fuzz targets and tests: the server answers such an error and closes.
struct ParsedRequests {
  std::vector<Request> requests;
  std::string error;
};
ParsedRequests ParseRequests(std::string_view bytes, const HttpServerOptions& options);

// The listener limits an operator may set in section [http] of a program's INI
// file: DrainMs, HeaderTimeoutMs, MaxConnections, BodyBudgetMB. A key missing
// or not a positive integer keeps the value of `options`.
void ReadHttpLimits(const os::IniFile& ini, HttpServerOptions& options);

}  // namespace platform::rest
