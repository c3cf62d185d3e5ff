/*
 * Pins down how FakeExecutorLookup stands in for the pool in tests of services that forward calls.
 * Take gets its executor from a source function given at construction, and Take, Release and End
 * are written to a journal that Steps() returns. Count follows from the journaled steps until
 * SetCount fixes it.
 */
#include "jobs/server/executor_lookup.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "jobs/server/executor_connection.h"
#include "jobs/server/testing/fake_executor_lookup.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/rest/http_types.h"

namespace jobs::server {
namespace {

using testing::FakeExecutorLookup;
using Step = FakeExecutorLookup::Step;

// With no source, Take fails with the same status and text a server without executors gives, and
// the failed call leaves no journal entry.
TEST(FakeExecutorLookup, WithoutASourceAnswersAsAServerWithNoExecutors) {
  platform::os::testing::FakeClock clock;
  FakeExecutorLookup executores;
  platform::rest::RestServer server("TZoltDMJobs", clock);
  platform::rest::Request r;
  platform::rest::Context ctx(server, r);
  try {
    executores.Take(ctx);
    FAIL() << "no executor expected";
  } catch (const platform::rest::HttpError& e) {
    EXPECT_EQ(e.status(), 500);
    EXPECT_EQ(std::string(e.what()), kSemExecutores);
  }
  EXPECT_TRUE(executores.Steps().empty());
  EXPECT_EQ(executores.Count(), 0);
}

TEST(FakeExecutorLookup, JournalsTheStepsInOrderAndCountsWhatIsNotEnded) {
  platform::os::testing::FakeClock clock;
  // Captured by reference, so the test can switch the source to refusing midway.
  bool recusar = false;
  FakeExecutorLookup executores([&](platform::rest::Context&) -> ServerAppPtr {
    if (recusar) throw std::runtime_error("token recusado");
    // An empty launcher is enough: the handles are never started and serve only as identities.
    return std::make_shared<TnServerApp>(LancadorExecutor{}, clock);
  });
  platform::rest::RestServer server("TZoltDMJobs", clock);
  platform::rest::Request r;
  platform::rest::Context ctx(server, r);

  ServerAppPtr a = executores.Take(ctx);
  ServerAppPtr b = executores.Take(ctx);
  EXPECT_EQ(executores.Count(), 2);
  executores.Release(a);
  EXPECT_EQ(executores.Count(), 2);  // released, still in the pool
  executores.End(b);
  EXPECT_EQ(executores.Count(), 1);
  recusar = true;
  EXPECT_THROW(executores.Take(ctx), std::runtime_error);  // a refusal takes nothing

  // Split into two lists so that the order of steps and the handle of each can be compared whole.
  std::vector<Step> passos;
  std::vector<ServerAppPtr> clientes;
  for (const FakeExecutorLookup::Entry& e : executores.Steps()) {
    passos.push_back(e.step);
    clientes.push_back(e.client);
  }
  EXPECT_EQ(passos, (std::vector<Step>{Step::kTaken, Step::kTaken, Step::kReleased, Step::kEnded}));
  EXPECT_EQ(clientes, (std::vector<ServerAppPtr>{a, b, a, b}));

  // The set number replaces the count of 1 that the steps had left.
  executores.SetCount(7);
  EXPECT_EQ(executores.Count(), 7);
}

}  // namespace
}  // namespace jobs::server
