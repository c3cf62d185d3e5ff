// An executor lookup for tests: hands out the executors of a function the
// test gives, and journals every step in order. Without a function it has no
// executors and answers as a server that has not started. Tests only.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "jobs/server/executor_connection.h"
#include "jobs/server/executor_lookup.h"
#include "platform/os/mutex.h"
#include "platform/rest/http_types.h"

namespace jobs::server::testing {

class FakeExecutorLookup final : public ExecutorLookup {
 public:
  enum class Step { kTaken, kReleased, kEnded };
  struct Entry {
    Step step;
    ServerAppPtr client;
  };
  // May throw, as a refused token or an exhausted pool does.
  using Source = std::function<ServerAppPtr(platform::rest::Context&)>;

  FakeExecutorLookup() = default;
  explicit FakeExecutorLookup(Source source) : source_(std::move(source)) {}

  ServerAppPtr Take(platform::rest::Context& ctx) override {
    if (!source_) throw platform::rest::HttpError(500, std::string(kSemExecutores));
    ServerAppPtr client = source_(ctx);
    Journal(Step::kTaken, client);
    return client;
  }
  void Release(const ServerAppPtr& client) override { Journal(Step::kReleased, client); }
  void End(const ServerAppPtr& client) override { Journal(Step::kEnded, client); }
  // Executors taken and not yet ended, or the figure SetCount gave.
  int Count() override {
    platform::MutexLock lock(mu_);
    if (count_ >= 0) return count_;
    int n = 0;
    for (const Entry& e : journal_) n += e.step == Step::kTaken ? 1 : e.step == Step::kEnded ? -1 : 0;
    return n;
  }

  void SetCount(int count) {
    platform::MutexLock lock(mu_);
    count_ = count;
  }
  std::vector<Entry> Steps() const {
    platform::MutexLock lock(mu_);
    return journal_;
  }

 private:
  void Journal(Step step, const ServerAppPtr& client) {
    platform::MutexLock lock(mu_);
    journal_.push_back(Entry{step, client});
  }

  const Source source_;
  mutable platform::Mutex mu_;
  std::vector<Entry> journal_ GUARDED_BY(mu_);
  int count_ GUARDED_BY(mu_) = -1;
};

// The lookup's steps as "obter N", "parar N" and "derrubar N", N being the
// number that ends the executor's FNameBase (after its last 't').
inline std::vector<std::string> Eventos(const FakeExecutorLookup& lookup) {
  std::vector<std::string> eventos;
  for (const FakeExecutorLookup::Entry& e : lookup.Steps()) {
    const std::string n = e.client->FNameBase.substr(e.client->FNameBase.rfind('t') + 1);
    switch (e.step) {
      case FakeExecutorLookup::Step::kTaken: eventos.push_back("obter " + n); break;
      case FakeExecutorLookup::Step::kReleased: eventos.push_back("parar " + n); break;
      case FakeExecutorLookup::Step::kEnded: eventos.push_back("derrubar " + n); break;
    }
  }
  return eventos;
}

}  // namespace jobs::server::testing
