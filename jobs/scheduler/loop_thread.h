// The scheduler's background loops: a std::jthread whose operating-system id
// is known once it is constructed and that tells when its loop has ended, and
// the bounded wait for such loops to end.
//
//   LoopThread thread([this](std::stop_token stop) { Execute(stop); });
//   thread.RequestStop();
//   AguardarAte(clock, 5s, [&] { return thread.Ended(); });
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <thread>

#include "platform/os/clock.h"
#include "platform/os/mutex.h"

namespace jobs::scheduler {

// Safe for concurrent use.
class LoopThread {
 public:
  // Starts `body` on a new thread; returns once it runs. The body may read
  // ThreadID at once.
  explicit LoopThread(std::function<void(std::stop_token)> body);
  // RequestStop, then Join.
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  // Asks the loop to stop; does not wait.
  void RequestStop() { thread_.request_stop(); }
  // Waits until the thread has ended. From one thread at a time.
  void Join();
  // The body has returned.
  bool Ended() const;
  // The operating system's id of the thread.
  uint32_t ThreadID() const { return id_; }

 private:
  mutable platform::Mutex mu_;
  bool started_ GUARDED_BY(mu_) = false;
  bool ended_ GUARDED_BY(mu_) = false;
  platform::CondVar started_cv_;
  uint32_t id_ = 0;      // written by the thread before its body runs
  std::jthread thread_;  // last: it starts after every member above exists
};

// Waits on `clock` until `pronto` answers true, asking every 100 ms, at most
// `limite`; answers whether it did.
bool AguardarAte(platform::os::Clock& clock, std::chrono::milliseconds limite, const std::function<bool()>& pronto);

}  // namespace jobs::scheduler
