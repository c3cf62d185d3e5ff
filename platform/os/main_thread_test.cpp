#include "platform/os/main_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/os/testing/wait.h"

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

// The main thread spins only briefly for work, then sleeps: a call queued while
// it sleeps must wake it, every time.
TEST(MainThreadQueue, CallQueuedWhileTheMainThreadSleepsIsServed) {
  MainThreadQueue q;
  std::jthread main([&](std::stop_token stop) {
    q.BindToCurrentThread();
    q.ServeUntil(stop);
  });
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(testing::WaitForCondition([&] { return q.SleepingForTest(); })) << "call " << i;
    auto done = q.Post([i] { return i; });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "call " << i;
    EXPECT_EQ(done.get(), i);
  }
}

// Callers queued behind a long call do not spin; they sleep and still get
// their answers, in the order they queued.
TEST(MainThreadQueue, CallersQueuedBehindALongCallAreServedInOrder) {
  MainThreadQueue q;
  std::latch release(1);
  std::vector<int> order;  // written by the main thread only
  std::jthread main([&](std::stop_token stop) {
    q.BindToCurrentThread();
    q.ServeUntil(stop);
  });
  std::atomic<bool> running{false};
  std::thread first([&] {
    q.Run([&] {
      running = true;
      release.wait();
      order.push_back(0);
    });
  });
  EXPECT_TRUE(testing::WaitForCondition([&] { return running.load(); }));
  std::vector<std::thread> callers;
  for (int i = 1; i <= 3; ++i) {
    callers.emplace_back([&, i] { q.Run([&, i] { order.push_back(i); }); });
    EXPECT_TRUE(testing::WaitForCondition([&] { return q.Pending() == static_cast<size_t>(i); }));
  }
  release.count_down();
  first.join();
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace platform::os
