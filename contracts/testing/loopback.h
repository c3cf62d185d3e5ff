// A REST server with root "root" on a free loopback port, serving the given
// interface services, and a REST client connected to it.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "platform/os/main_thread.h"
#include "platform/rest/http_server.h"
#include "platform/rest/rest_client.h"
#include "platform/rest/rest_server.h"

namespace contracts::testing {

class Loopback {
 public:
  // `queue` serves the kMainThread services; it must outlive this object.
  explicit Loopback(std::vector<platform::rest::InterfaceService> services,
                    platform::os::MainThreadQueue* queue = nullptr) {
    auto rest = std::make_shared<platform::rest::RestServer>("root");
    for (auto& s : services) rest->AddInterface(std::move(s));
    if (queue) rest->SetMainThreadQueue(queue);
    platform::rest::HttpServerOptions o;
    o.bind_address = "127.0.0.1";
    o.port = 0;
    o.threads = 2;
    http_ = std::make_unique<platform::rest::HttpServer>(o);
    http_->AddRestServer(rest);
    http_->Start();
    platform::rest::RestClientOptions c;
    c.port = http_->port();
    c.receive_timeout = std::chrono::seconds(20);
    client_ = std::make_unique<platform::rest::RestClient>(c);
  }
  ~Loopback() {
    client_.reset();
    http_->Stop();
  }

  platform::rest::RestClient& client() { return *client_; }

 private:
  std::unique_ptr<platform::rest::HttpServer> http_;
  std::unique_ptr<platform::rest::RestClient> client_;
};

}  // namespace contracts::testing
