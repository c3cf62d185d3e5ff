/*
 * Runs a loopback HTTP server whose entry hook records each call, holds it while the broker is
 * stuck, and then answers an error or "OK". Server threads and test threads share the call list,
 * the failure counts and the two flags under mu_. The condition variable works both ways: it tells
 * waiting tests of new calls and releases held ones.
 */
#include "worker/testing/fake_broker.h"

#include "platform/os/ascii.h"
#include "platform/rest/rest_server.h"
#include "platform/rest/testing/loopback.h"

namespace worker::testing {

using platform::ascii::ToLower;

FakeBroker::FakeBroker(platform::os::Clock& clock) : clock_(clock) {
  auto home = std::make_shared<platform::rest::RestServer>("home", clock_);
  // The hook answers every /home/ call itself, whatever its route.
  home->SetEntryHook([this](platform::rest::Context& ctx, const std::function<void()>&) {
    BrokerCall call;
    // Keeps what follows the second slash: "/home/RegistrarServidor" gives "RegistrarServidor".
    call.route = ctx.request().path.substr(ctx.request().path.find('/', 1) + 1);
    call.method = ctx.request().method;
    call.query = ctx.request().query;
    call.params = ctx.request().params;
    call.body = ctx.request().body;
    call.at = clock_.Now();
    platform::MutexLock lock(mu_);
    // Taken before the call is moved into the list, which may leave its route empty.
    std::string key = ToLower(call.route);
    calls_.push_back(std::move(call));
    cv_.NotifyAll();
    // Waiting gives up mu_, so other calls can still be recorded and SetStuck can get in.
    cv_.Wait(mu_, [&]() REQUIRES(mu_) { return !stuck_ || closing_; });
    // Looked up after the wait, so a FailNext made while the call is held still applies to it.
    auto it = fail_.find(key);
    if (it != fail_.end() && it->second > 0) {
      --it->second;
      lock.Unlock();
      ctx.ReturnsError(500, "falha simulada");
      return;
    }
    lock.Unlock();
    ctx.Returns("OK");
  });
  http_ = std::make_unique<platform::rest::testing::LoopbackServer>(std::vector<platform::rest::RestServerPtr>{home});
}

FakeBroker::~FakeBroker() {
  {
    platform::MutexLock lock(mu_);
    // Set before Stop, so that held calls can return and finish.
    closing_ = true;
  }
  cv_.NotifyAll();
  http_->http().Stop();
}

uint16_t FakeBroker::port() const { return http_->port(); }

std::string FakeBroker::Url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void FakeBroker::FailNext(std::string_view route, int count) {
  platform::MutexLock lock(mu_);
  // Replaces any count still left for the route; 0 cancels it.
  fail_[ToLower(route)] = count;
}

void FakeBroker::SetStuck(bool stuck) {
  {
    platform::MutexLock lock(mu_);
    stuck_ = stuck;
  }
  cv_.NotifyAll();
}

std::vector<BrokerCall> FakeBroker::Calls() const {
  platform::MutexLock lock(mu_);
  return calls_;
}

std::vector<BrokerCall> FakeBroker::Calls(std::string_view route) const {
  platform::MutexLock lock(mu_);
  std::vector<BrokerCall> out;
  for (const BrokerCall& c : calls_) {
    if (platform::ascii::IEquals(c.route, route)) out.push_back(c);
  }
  return out;
}

bool FakeBroker::WaitForCalls(std::string_view route, size_t n, std::chrono::milliseconds limit) const {
  platform::MutexLock lock(mu_);
  return cv_.WaitFor(mu_, limit, [&]() REQUIRES(mu_) {
    size_t count = 0;
    for (const BrokerCall& c : calls_) {
      if (platform::ascii::IEquals(c.route, route)) ++count;
    }
    // Counts calls from the start, including held and failed ones, so it answers at once when
    // enough are already recorded.
    return count >= n;
  });
}

}  // namespace worker::testing
