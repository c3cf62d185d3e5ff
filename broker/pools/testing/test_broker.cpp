/*
 * Serves the broker routes over loopback HTTP, counting every call by route and passing heartbeats
 * to the registry. Registrations and error reports are only counted and answered, so a test sees
 * them through Chamadas.
 */
#include "broker/pools/testing/test_broker.h"

#include "platform/os/ascii.h"
#include "platform/rest/json.h"
#include "platform/rest/rest_server.h"
#include "platform/rest/testing/loopback.h"

namespace broker::pools::testing {

namespace json = platform::json;

TestBroker::TestBroker(platform::os::Clock& clock) : registro_(clock) {
  auto home = std::make_shared<platform::rest::RestServer>("home", clock);
  home->SetEntryHook([this](platform::rest::Context& ctx, const std::function<void()>&) {
    const std::string& path = ctx.request().path;
    // "/home/HeartbeatClient" becomes "heartbeatclient", the form used as key in chamadas_.
    const std::string rota = platform::ascii::ToLower(path.substr(path.find('/', 1) + 1));
    {
      // The lock covers the counter alone and is released before the registry is called.
      platform::MutexLock lock(mu_);
      ++chamadas_[rota];
    }
    const std::string& corpo = ctx.request().body;
    const json::Value dados = json::ParseOrNull(corpo);
    if (rota == "heartbeatclient") {
      // A missing or unreadable port is recorded as 0.
      const int64_t porta = platform::ascii::ParseInt64(ctx.InputUtf8OrVoid("Porta")).value_or(0);
      registro_.AtualizarHeartbeatClient(ctx.InputUtf8OrVoid("Nome"), ctx.InputUtf8OrVoid("ApelidoWorker"),
                                         static_cast<int>(porta), dados);
    } else if (rota == "heartbeatservidor") {
      registro_.AtualizarHeartbeat(ctx.InputUtf8OrVoid("Apelido"), dados);
    }
    ctx.Returns("OK");
  });
  http_ = std::make_unique<platform::rest::testing::LoopbackServer>(std::vector<platform::rest::RestServerPtr>{home});
}

// Stops the server before the members its hook uses are destroyed.
TestBroker::~TestBroker() { http_->http().Stop(); }

uint16_t TestBroker::port() const { return http_->port(); }

std::string TestBroker::Url() const { return "http://127.0.0.1:" + std::to_string(port()); }

int TestBroker::Chamadas(std::string_view route) const {
  platform::MutexLock lock(mu_);
  // Takes the route without "/home/"; one that was never called gives 0 and adds no entry.
  auto it = chamadas_.find(platform::ascii::ToLower(route));
  return it != chamadas_.end() ? it->second : 0;
}

}  // namespace broker::pools::testing
