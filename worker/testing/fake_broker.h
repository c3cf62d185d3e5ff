// A broker on 127.0.0.1 and a free port that records every call under /home/
// (registration, de-registration, heartbeats) and answers "OK", or 500 for
// calls it was told to fail, or nothing at all while it is stuck.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/clock.h"
#include "platform/os/mutex.h"
#include "platform/rest/http_types.h"

namespace platform::rest::testing {
class LoopbackServer;
}

namespace worker::testing {

struct BrokerCall {
  std::string route;   // "RegistrarServidor"
  std::string method;  // "GET", "POST"
  std::string query;   // raw, as received
  platform::rest::UrlParams params;
  std::string body;
  platform::os::Clock::MonoTime at;  // on the broker's clock
};

// Safe for concurrent use. Stops by itself when destroyed; a stuck call is
// released first.
class FakeBroker {
 public:
  // `clock` stamps the calls; it must outlive the broker.
  explicit FakeBroker(platform::os::Clock& clock);
  ~FakeBroker();
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:<port>"
  std::string Url() const;

  // The next `count` calls of `route` answer 500 (they are still recorded).
  void FailNext(std::string_view route, int count);
  // While stuck, calls are recorded and then held without an answer.
  void SetStuck(bool stuck);

  std::vector<BrokerCall> Calls() const;
  std::vector<BrokerCall> Calls(std::string_view route) const;
  // Waits until `route` has at least `n` calls; false after `limit`.
  bool WaitForCalls(std::string_view route, size_t n,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  platform::os::Clock& clock_;
  mutable platform::Mutex mu_;
  mutable platform::CondVar cv_;
  std::vector<BrokerCall> calls_ GUARDED_BY(mu_);
  std::map<std::string, int> fail_ GUARDED_BY(mu_);  // route in lower case
  bool stuck_ GUARDED_BY(mu_) = false;
  bool closing_ GUARDED_BY(mu_) = false;
  std::unique_ptr<platform::rest::testing::LoopbackServer> http_;
};

}  // namespace worker::testing
