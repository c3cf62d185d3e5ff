// A REST server with root "root" on a free loopback port, serving the given
// interface services, and a REST client connected to it.
#pragma once

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "platform/os/main_thread.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/rest/http_server.h"
#include "platform/rest/rest_client.h"
#include "platform/rest/rest_server.h"
#include "platform/rest/testing/loopback.h"

namespace contracts::testing {

class Loopback {
 public:
  // `queue` serves the kMainThread services; it must outlive this object.
  explicit Loopback(std::vector<platform::rest::InterfaceService> services,
                    platform::os::MainThreadQueue* queue = nullptr)
      : server_({Root(std::move(services), queue, clock_)}, Options()) {
    platform::rest::RestClientOptions c;
    c.port = server_.port();
    c.receive_timeout = std::chrono::seconds(20);
    client_ = std::make_unique<platform::rest::RestClient>(c);
  }
  ~Loopback() {
    client_.reset();
    server_.http().Stop();
  }

  platform::rest::RestClient& client() { return *client_; }

 private:
  static platform::rest::RestServerPtr Root(std::vector<platform::rest::InterfaceService> services,
                                            platform::os::MainThreadQueue* queue, platform::os::Clock& clock) {
    auto rest = std::make_shared<platform::rest::RestServer>("root", clock);
    for (auto& s : services) rest->AddInterface(std::move(s));
    if (queue) rest->SetMainThreadQueue(queue);
    return rest;
  }
  static platform::rest::HttpServerOptions Options() {
    platform::rest::HttpServerOptions o = platform::rest::testing::LoopbackOptions();
    o.threads = 2;
    return o;
  }

  platform::os::testing::FakeClock clock_;  // before the server, which reads it
  platform::rest::testing::LoopbackServer server_;
  std::unique_ptr<platform::rest::RestClient> client_;
};

}  // namespace contracts::testing
