// A Clock that moves only when the test advances it. Waiters wake when the
// fake time reaches their deadline or when they are stopped.
#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/os/clock.h"

namespace platform::os::testing {

class FakeClock final : public Clock {
 public:
  FakeClock() : mono_(MonoTime{} + std::chrono::hours(1)), wall_(std::chrono::system_clock::now()) {}

  MonoTime Now() override {
    std::lock_guard lock(mu_);
    return mono_;
  }
  WallTime SystemNow() override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  bool WaitUntil(MonoTime deadline, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    ++waiters_;
    cv_.notify_all();
    bool reached = cv_.wait(lock, stop, [&] { return mono_ >= deadline; });
    --waiters_;
    cv_.notify_all();
    return reached;
  }

  // Moves both clocks forward and wakes the waiters whose deadline has come.
  void Advance(Duration d) {
    {
      std::lock_guard lock(mu_);
      mono_ += d;
      wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    }
    cv_.notify_all();
  }
  void SetSystemNow(WallTime t) {
    std::lock_guard lock(mu_);
    wall_ = t;
  }
  // Blocks until at least `n` threads wait on this clock (a loop reached its sleep).
  void WaitForWaiters(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiters_ >= n; });
  }
  int Waiters() {
    std::lock_guard lock(mu_);
    return waiters_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  MonoTime mono_;
  WallTime wall_;
  int waiters_ = 0;
};

}  // namespace platform::os::testing
