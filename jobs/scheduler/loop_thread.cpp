/*
 * Runs a loop on its own thread, whose constructor waits for a start signal and whose destructor
 * asks for a stop and joins.
 */
#include "jobs/scheduler/loop_thread.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "platform/os/scope_exit.h"

namespace jobs::scheduler {

LoopThread::LoopThread(std::function<void(std::stop_token)> body) {
  thread_ = std::jthread([this, body = std::move(body)](std::stop_token stop) {
    id_ = static_cast<uint32_t>(gettid());
    platform::os::ScopeExit fim([this] {
      platform::MutexLock lock(mu_);
      ended_ = true;
    });
    {
      platform::MutexLock lock(mu_);
      started_ = true;
    }
    started_cv_.NotifyAll();
    body(std::move(stop));
  });
  // The thread writes id_ before it sets started_ under this lock, so once the wait ends ThreadID
  // can be read without one.
  platform::MutexLock lock(mu_);
  started_cv_.Wait(mu_, [&]() REQUIRES(mu_) { return started_; });
}

LoopThread::~LoopThread() {
  RequestStop();
  Join();
}

void LoopThread::Join() {
  if (thread_.joinable()) thread_.join();
}

bool LoopThread::Ended() const {
  platform::MutexLock lock(mu_);
  return ended_;
}

bool AguardarAte(platform::os::Clock& clock, std::chrono::milliseconds limite, const std::function<bool()>& pronto) {
  constexpr std::chrono::milliseconds kIntervalo{100};
  const platform::os::Clock::MonoTime prazo = clock.Now() + limite;
  while (!pronto()) {
    const platform::os::Clock::MonoTime agora = clock.Now();
    if (agora >= prazo) return false;
    // The last wait is cut to the deadline: a limit of 250 ms waits 100, 100 and 50, then asks
    // once more.
    clock.WaitUntil(std::min(prazo, agora + kIntervalo), {});
  }
  return true;
}

}  // namespace jobs::scheduler
