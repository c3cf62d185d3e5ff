// Blocks SIGPIPE in the calling thread while it writes to a pipe or socket
// whose reader may be gone, and swallows a SIGPIPE such a write raised: the
// write fails with EPIPE instead of ending the process.
//
//   { SigpipeGuard guard; n = ::write(fd, data, size); }
#pragma once

#include <signal.h>

#include <cerrno>
#include <ctime>

namespace platform::os {

class SigpipeGuard {
 public:
  SigpipeGuard() {
    was_pending_ = Pending();
    sigset_t pipe_only = PipeOnly();
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
  }
  ~SigpipeGuard() {
    // One raised before the guard is left for its owner.
    if (!was_pending_ && Pending()) {
      sigset_t pipe_only = PipeOnly();
      timespec zero{};
      while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  static sigset_t PipeOnly() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
  }
  static bool Pending() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
  }

  sigset_t old_;
  bool was_pending_ = false;
};

}  // namespace platform::os
