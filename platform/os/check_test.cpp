#include "platform/os/check.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/os/mutex.h"

namespace platform::os {
namespace {

#ifdef NDEBUG
constexpr bool kDebug = false;
#else
constexpr bool kDebug = true;
#endif

TEST(Check, PassingChecksGoOn) {
  int evaluated = 0;
  CHECK(++evaluated == 1);
  DCHECK(++evaluated == 2);
  // DCHECK's condition runs in debug builds only.
  EXPECT_EQ(evaluated, kDebug ? 2 : 1);
}

TEST(CheckDeathTest, FailedCheckNamesFileLineAndCondition) {
  const int line = __LINE__ + 1;
  EXPECT_DEATH(CHECK(1 + 1 == 3), "check_test\\.cpp:" + std::to_string(line) + ": check failed: 1 \\+ 1 == 3");
}

TEST(CheckDeathTest, FailedDebugCheckAbortsOnlyInDebugBuilds) {
  if (kDebug) {
    EXPECT_DEATH(DCHECK(false), "check failed: false");
  } else {
    DCHECK(false);  // compiled, never evaluated
    SUCCEED();
  }
}

// AssertHeld checks the calling thread in debug builds; release builds keep
// the plain mutex, so only the holding cases run there.
TEST(MutexAssertHeld, HolderPassesAfterNestingAndWaits) {
  Mutex mu;
  CondVar cv;
  bool ready = false;
  std::thread other([&] {
    MutexLock lock(mu);
    ready = true;
    cv.NotifyAll();
  });
  {
    MutexLock lock(mu);
    mu.AssertHeld();
    // The wait lets go of the lock (the other thread takes it) and takes it back.
    cv.Wait(mu, [&]() REQUIRES(mu) {
      mu.AssertHeld();
      return ready;
    });
    mu.AssertHeld();
  }
  other.join();

  RecursiveMutex rmu;
  RecursiveMutexLock outer(rmu);
  // Taken again by its holder, as a method called under the lock does.
  const auto again = [&]() NO_THREAD_SAFETY_ANALYSIS {
    RecursiveMutexLock inner(rmu);
    rmu.AssertHeld();
  };
  again();
  rmu.AssertHeld();  // still held by the outer lock
}

#ifndef NDEBUG
TEST(MutexAssertHeldDeathTest, NotHeldAborts) {
  Mutex mu;
  EXPECT_DEATH(mu.AssertHeld(), "check failed");
  // Held by another thread is not held by this one.
  MutexLock lock(mu);
  EXPECT_DEATH(std::thread([&] { mu.AssertHeld(); }).join(), "check failed");
}
#endif

}  // namespace
}  // namespace platform::os
