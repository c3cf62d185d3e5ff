#include "platform/os/main_thread.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace platform::os {
namespace {

TEST(MainThreadQueue, RunsOnMainThreadAndCarriesResultAndException) {
  MainThreadQueue q;
  q.BindToCurrentThread();
  std::stop_source stop;
  std::thread::id ran_on;
  int result = 0;
  bool threw = false;
  std::thread caller([&] {
    result = q.Run([&] {
      ran_on = std::this_thread::get_id();
      return 42;
    });
    try {
      q.Run([]() -> int { throw std::invalid_argument("bad"); });
    } catch (const std::invalid_argument& e) {
      threw = std::string(e.what()) == "bad";
    }
    stop.request_stop();
  });
  q.ServeUntil(stop.get_token());
  caller.join();
  EXPECT_EQ(result, 42);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(threw);
}

TEST(MainThreadQueue, RunOnMainThreadItselfDoesNotDeadlock) {
  MainThreadQueue q;
  q.BindToCurrentThread();
  EXPECT_EQ(q.Run([] { return 7; }), 7);
}

TEST(MainThreadQueue, QueuedTasksFailAtCloseAndLaterPostsFailAtOnce) {
  MainThreadQueue q;
  q.BindToCurrentThread();
  auto queued = q.Post([] { return 1; });
  EXPECT_EQ(q.Pending(), 1u);
  q.Close();
  EXPECT_THROW(queued.get(), MainThreadClosed);
  auto late = q.Post([] { return 2; });
  EXPECT_THROW(late.get(), MainThreadClosed);
  // A caller blocked in Run is released by Close too.
  MainThreadQueue q2;
  std::thread closer([&] {
    while (q2.Pending() == 0) std::this_thread::yield();
    q2.Close();
  });
  EXPECT_THROW(q2.Run([] { return 3; }), MainThreadClosed);
  closer.join();
}

TEST(MainThreadQueue, ServeForRunsWhatIsQueued) {
  MainThreadQueue q;
  q.BindToCurrentThread();
  int runs = 0;
  auto a = q.Post([&] { ++runs; });
  auto b = q.Post([&] { ++runs; });
  EXPECT_EQ(q.ServeFor(std::chrono::milliseconds(0)), 2);
  a.get();
  b.get();
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace platform::os
