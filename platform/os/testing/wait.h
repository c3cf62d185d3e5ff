// Bounded polling for tests: a condition another thread or process brings
// about, checked every `delay` at most `tries` times (redis's
// wait_for_condition). Never a bare sleep standing in for an event.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace platform::os::testing {

// True as soon as `done` answers true; false when it still answers false
// after `tries` checks (ten seconds by default).
inline bool WaitForCondition(const std::function<bool()>& done, int tries = 10'000,
                             std::chrono::milliseconds delay = std::chrono::milliseconds(1)) {
  for (int i = 0; i < tries; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(delay);
  }
  return done();
}

}  // namespace platform::os::testing
