// Time source for every background loop and every timed rule.
//
// Production code reaches time only through a Clock so that tests can replace it
// (platform/os/testing/fake_clock.h) instead of sleeping through real delays.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>

namespace platform::os {

class Clock {
 public:
  using MonoTime = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;

  // Monotonic time, for intervals, deadlines and ticks. Safe for concurrent use.
  virtual MonoTime Now() = 0;
  // Wall-clock time, for what is shown or stored. Safe for concurrent use.
  virtual WallTime SystemNow() = 0;
  // Blocks until `deadline` or until `stop` is requested, whichever comes first.
  // Returns true when the deadline was reached, false when stopped. Safe for
  // concurrent use.
  virtual bool WaitUntil(MonoTime deadline, std::stop_token stop) = 0;

  bool SleepFor(Duration d, std::stop_token stop) { return WaitUntil(Now() + d, stop); }
  // Milliseconds of the monotonic clock, the "tick count" of the rules that use one.
  int64_t TickMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count();
  }

  // The process-wide real clock. Never destroyed.
  static Clock& Real();
};

using ClockPtr = std::unique_ptr<Clock>;

}  // namespace platform::os
