#include "platform/os/main_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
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

// Many callers at once, each waiting on its own call: every answer reaches the
// caller that asked (answers live on the callers' stacks), none is lost and no
// caller is left asleep. Results may be move-only or void.
TEST(MainThreadQueue, ConcurrentCallersEachGetTheirOwnAnswer) {
  MainThreadQueue q;
  std::jthread main([&](std::stop_token stop) {
    q.BindToCurrentThread();
    q.ServeUntil(stop);
  });
  static constexpr int kCallers = 8;
  static constexpr int kCalls = 2000;
  std::atomic<int> wrong{0};
  int ran = 0;  // touched on the main thread only
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < kCalls; ++i) {
        std::unique_ptr<int> answer = q.Run([c, i] { return std::make_unique<int>(c * kCalls + i); });
        if (*answer != c * kCalls + i) ++wrong;
        q.Run([&] { ++ran; });
        // Now and then a pause, so some calls find the main thread asleep.
        if (i % 250 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(q.Run([&] { return ran; }), kCallers * kCalls);
}

using std::chrono::microseconds;

CallPacer PacerAfter(std::initializer_list<int> gaps_us) {
  CallPacer pacer;
  for (int g : gaps_us) pacer.Idle(microseconds(g));
  return pacer;
}

// The nap must end before the next call of a steady rhythm is due (else the
// call waits for the main thread to wake), allow for naps ending late, and not
// be stretched by a few long gaps.
TEST(CallPacer, NapsEndBeforeTheNextCallOfASteadyRhythm) {
  CallPacer steady = PacerAfter({50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50});
  EXPECT_GT(steady.Nap(), microseconds(30));
  EXPECT_LT(steady.Nap(), microseconds(50));
  // Three long pauses of the client among the last sixteen gaps.
  CallPacer paused = PacerAfter({50, 900, 50, 50, 50, 50, 50, 700, 50, 50, 50, 50, 50, 50, 800, 50});
  EXPECT_LT(paused.Nap(), microseconds(50));
  // Naps that end 20 µs late start 20 µs earlier.
  CallPacer late = PacerAfter({50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50});
  const auto before = late.Nap();
  for (int i = 0; i < 20; ++i) late.Overslept(microseconds(20));
  EXPECT_LE(late.Nap(), before - microseconds(19));
}

TEST(CallPacer, NoNapWithoutARhythm) {
  EXPECT_EQ(PacerAfter({50, 50, 50}).Nap(), microseconds(0)) << "too few gaps seen";
  EXPECT_EQ(PacerAfter({3000, 5000, 2000, 9000, 4000, 3000, 5000, 2000, 9000, 4000, 3000, 5000, 2000, 9000, 4000,
                        3000})
                .Nap(),
            microseconds(0))
      << "calls milliseconds apart";
  EXPECT_EQ(PacerAfter({8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8}).Nap(), microseconds(0)) << "gaps too short";
}

// Once naps end so late that none is worth taking, no nap tells how late they
// end any more: the lateness must fade, or the pacer never naps again.
TEST(CallPacer, NapsComeBackAfterAStretchOfLateOnes) {
  CallPacer pacer = PacerAfter({50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50});
  for (int i = 0; i < 20; ++i) pacer.Overslept(microseconds(400));
  EXPECT_EQ(pacer.Nap(), microseconds(0));
  bool napped = false;
  for (int i = 0; i < 200 && !napped; ++i) napped = pacer.Nap() > microseconds(0);
  EXPECT_TRUE(napped);
}

}  // namespace
}  // namespace platform::os
