#include "platform/os/clock.h"
#include "platform/os/mutex.h"

namespace platform::os {
namespace {

class RealClock final : public Clock {
 public:
  MonoTime Now() override { return std::chrono::steady_clock::now(); }
  WallTime SystemNow() override { return std::chrono::system_clock::now(); }

  bool WaitUntil(MonoTime deadline, std::stop_token stop) override {
    Mutex mu;
    StopCondVar cv;
    MutexLock lock(mu);
    // A wait with a stop token returns early when stop is requested.
    cv.WaitUntil(mu, stop, deadline, [] { return false; });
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
