// The general method services and the ServicoModulo interface service over a
// host, served on 127.0.0.1 and a free port, with a thread standing in for the
// program's main thread. Stops by itself.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>

#include "platform/os/main_thread.h"
#include "platform/rest/http_server.h"
#include "platform/rest/rest_client.h"
#include "platform/rest/rest_server.h"
#include "platform/rest/testing/loopback.h"
#include "worker/general_services.h"
#include "worker/servico_modulo.h"

namespace worker::testing {

class ServiceServer {
 public:
  // `host` must outlive this object. `modo`: where the interface methods run.
  explicit ServiceServer(ServiceHost& host,
                         platform::rest::ExecutionMode modo = platform::rest::ExecutionMode::kMainThread) {
    auto rest = std::make_shared<platform::rest::RestServer>("root", host.clock());
    AdicionarServicosGerais(*rest, host);
    rest->AddInterface(ServicoModuloDoHost(host, modo));
    rest->SetMainThreadQueue(&queue_);
    main_ = std::jthread([this](std::stop_token stop) {
      queue_.BindToCurrentThread();
      queue_.ServeUntil(stop);
    });
    http_ = std::make_unique<platform::rest::HttpServer>(platform::rest::testing::LoopbackOptions());
    http_->AddRestServer(rest);
    http_->Start();
  }
  ~ServiceServer() {
    http_->Stop();
    main_.request_stop();
    main_.join();
    queue_.Close();
  }

  // A new client: each client makes one call at a time, so concurrent callers
  // take one each.
  std::unique_ptr<platform::rest::RestClient> Client() const {
    platform::rest::RestClientOptions c;
    c.port = http_->port();
    c.receive_timeout = std::chrono::seconds(30);
    return std::make_unique<platform::rest::RestClient>(c);
  }

 private:
  platform::os::MainThreadQueue queue_;
  std::jthread main_;
  std::unique_ptr<platform::rest::HttpServer> http_;
};

}  // namespace worker::testing
