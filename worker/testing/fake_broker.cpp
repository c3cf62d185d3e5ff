#include "worker/testing/fake_broker.h"

#include "platform/os/ascii.h"
#include "platform/rest/http_server.h"
#include "platform/rest/rest_server.h"

namespace worker::testing {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = platform::ascii::Lower(c);
  return out;
}

}  // namespace

FakeBroker::FakeBroker(platform::os::Clock* clock) : clock_(clock ? *clock : platform::os::Clock::Real()) {
  auto home = std::make_shared<platform::rest::RestServer>("home");
  // The hook answers every /home/ call itself, whatever its route.
  home->SetEntryHook([this](platform::rest::Context& ctx, const std::function<void()>&) {
    BrokerCall call;
    call.route = ctx.request().path.substr(ctx.request().path.find('/', 1) + 1);
    call.method = ctx.request().method;
    call.query = ctx.request().query;
    call.params = ctx.request().params;
    call.body = ctx.request().body;
    call.at = clock_.Now();
    std::unique_lock lock(mu_);
    std::string key = Lower(call.route);
    calls_.push_back(std::move(call));
    cv_.notify_all();
    cv_.wait(lock, [&] { return !stuck_ || closing_; });
    auto it = fail_.find(key);
    if (it != fail_.end() && it->second > 0) {
      --it->second;
      lock.unlock();
      ctx.ReturnsError(500, "falha simulada");
      return;
    }
    lock.unlock();
    ctx.Returns("OK");
  });
  platform::rest::HttpServerOptions o;
  o.bind_address = "127.0.0.1";
  o.port = 0;
  o.threads = 4;
  http_ = std::make_unique<platform::rest::HttpServer>(o);
  http_->AddRestServer(home);
  http_->Start();
}

FakeBroker::~FakeBroker() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  http_->Stop();
}

uint16_t FakeBroker::port() const { return http_->port(); }

std::string FakeBroker::Url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void FakeBroker::FailNext(std::string_view route, int count) {
  std::lock_guard lock(mu_);
  fail_[Lower(route)] = count;
}

void FakeBroker::SetStuck(bool stuck) {
  {
    std::lock_guard lock(mu_);
    stuck_ = stuck;
  }
  cv_.notify_all();
}

std::vector<BrokerCall> FakeBroker::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<BrokerCall> FakeBroker::Calls(std::string_view route) const {
  std::lock_guard lock(mu_);
  std::vector<BrokerCall> out;
  for (const BrokerCall& c : calls_) {
    if (platform::ascii::IEquals(c.route, route)) out.push_back(c);
  }
  return out;
}

bool FakeBroker::WaitForCalls(std::string_view route, size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    size_t count = 0;
    for (const BrokerCall& c : calls_) {
      if (platform::ascii::IEquals(c.route, route)) ++count;
    }
    return count >= n;
  });
}

}  // namespace worker::testing
