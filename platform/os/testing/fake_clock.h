// A Clock that moves only when the test says so. By default waiters block
// until the fake time reaches their deadline (Advance) or they are stopped;
// two modes serve tests that only need to know what was waited for:
//   - instant waits: a wait returns at once, moves the time to its deadline and
//     is recorded (TakeWaits) and reported (on_wait);
//   - a step on every reading: each Now() is `step` after the previous one, so
//     every timed stretch reads a known duration.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "platform/os/clock.h"
#include "platform/os/mutex.h"

namespace platform::os::testing {

// Thread rule: safe for concurrent use; set the modes before the code under
// test runs.
class FakeClock final : public Clock {
 public:
  FakeClock() : mono_(MonoTime{} + std::chrono::hours(1)), wall_(std::chrono::system_clock::now()) {}

  MonoTime Now() override {
    MutexLock lock(mu_);
    mono_ += step_;
    return mono_;
  }
  WallTime SystemNow() override {
    MutexLock lock(mu_);
    return wall_;
  }
  bool WaitUntil(MonoTime deadline, std::stop_token stop) override {
    std::function<void(int)> report;
    int count = 0;
    {
      MutexLock lock(mu_);
      if (instant_) {
        waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - mono_));
        if (deadline > mono_) MoveLocked(deadline - mono_);
        count = ++instant_count_;
        report = on_wait_;
      } else {
        ++waiters_;
        cv_.NotifyAll();
        bool reached = cv_.Wait(mu_, stop, [&]() REQUIRES(mu_) { return mono_ >= deadline; });
        --waiters_;
        cv_.NotifyAll();
        return reached;
      }
    }
    if (report) report(count);
    return true;
  }

  // Waits return at once and are recorded; `on_wait`, when given, is called
  // with the number of waits so far (outside the clock's lock).
  void SetInstantWaits(std::function<void(int)> on_wait = {}) {
    MutexLock lock(mu_);
    instant_ = true;
    on_wait_ = std::move(on_wait);
  }
  // The lengths of the instant waits asked for since the last call.
  std::vector<std::chrono::milliseconds> TakeWaits() {
    MutexLock lock(mu_);
    std::vector<std::chrono::milliseconds> out;
    out.swap(waits_);
    return out;
  }
  // Every Now() reads `step` later than the previous one.
  void SetStepOnRead(Duration step) {
    MutexLock lock(mu_);
    step_ = step;
  }

  // Moves both clocks forward and wakes the waiters whose deadline has come.
  void Advance(Duration d) {
    MutexLock lock(mu_);
    MoveLocked(d);
  }
  void SetSystemNow(WallTime t) {
    MutexLock lock(mu_);
    wall_ = t;
  }
  // Blocks until at least `n` threads wait on this clock (a loop reached its sleep).
  void WaitForWaiters(int n) {
    MutexLock lock(mu_);
    cv_.Wait(mu_, [&]() REQUIRES(mu_) { return waiters_ >= n; });
  }
  int Waiters() {
    MutexLock lock(mu_);
    return waiters_;
  }

 private:
  void MoveLocked(Duration d) REQUIRES(mu_) {
    mono_ += d;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    cv_.NotifyAll();
  }

  Mutex mu_;
  StopCondVar cv_;  // waiters also end on their stop token
  MonoTime mono_ GUARDED_BY(mu_);
  WallTime wall_ GUARDED_BY(mu_);
  Duration step_ GUARDED_BY(mu_){};
  int waiters_ GUARDED_BY(mu_) = 0;
  bool instant_ GUARDED_BY(mu_) = false;
  int instant_count_ GUARDED_BY(mu_) = 0;
  std::vector<std::chrono::milliseconds> waits_ GUARDED_BY(mu_);
  std::function<void(int)> on_wait_ GUARDED_BY(mu_);
};

}  // namespace platform::os::testing
