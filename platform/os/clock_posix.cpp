#include <condition_variable>
#include <mutex>

#include "platform/os/clock.h"

namespace platform::os {
namespace {

class RealClock final : public Clock {
 public:
  MonoTime Now() override { return std::chrono::steady_clock::now(); }
  WallTime SystemNow() override { return std::chrono::system_clock::now(); }

  bool WaitUntil(MonoTime deadline, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // wait_until with a stop token returns early when stop is requested.
    cv.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

Clock& Clock::Real() {
  // Leaked on purpose: background threads may still read it during exit.
  static Clock* clock = new RealClock();
  return *clock;
}

}  // namespace platform::os
