// A started HTTP server on 127.0.0.1 and a free port, for tests.
#pragma once

#include <memory>
#include <vector>

#include "platform/rest/http_server.h"
#include "platform/rest/testing/raw_http.h"

namespace platform::rest::testing {

inline HttpServerOptions LoopbackOptions() {
  HttpServerOptions o;
  o.bind_address = "127.0.0.1";
  // Port 0 lets the system choose a free port, so tests running side by side do not collide; the
  // real number is read from port() after the start.
  o.port = 0;
  o.threads = 4;
  return o;
}

class LoopbackServer {
 public:
  explicit LoopbackServer(std::vector<RestServerPtr> roots, HttpServerOptions options = LoopbackOptions())
      : http_(std::make_unique<HttpServer>(std::move(options))) {
    // The roots are registered before the listener starts, so no request can arrive ahead of its
    // services.
    for (auto& r : roots) http_->AddRestServer(std::move(r));
    http_->Start();
  }

  HttpServer& http() { return *http_; }
  uint16_t port() const { return http_->port(); }
  RawHttpClient Client() const { return RawHttpClient::Tcp(http_->port()); }
  // One request on a new connection.
  RawAnswer Call(std::string_view method, std::string_view target, std::string_view body = {}) const {
    // The temporary client lives until the answer is read, then closes its connection.
    return Client().Exchange(MakeRequest(method, target, body));
  }

 private:
  std::unique_ptr<HttpServer> http_;
};

}  // namespace platform::rest::testing
