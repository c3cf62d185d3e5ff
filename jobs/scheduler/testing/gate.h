// A gate a thread waits at until the test opens it: stands for a post or a
// step that runs as long as the test wants.
#pragma once

#include "platform/os/mutex.h"

namespace jobs::scheduler::testing {

// Safe for concurrent use.
class Gate {
 public:
  // Blocks until Abrir.
  void Esperar() {
    platform::MutexLock lock(mu_);
    dentro_ = true;
    cv_.NotifyAll();
    cv_.Wait(mu_, [&]() REQUIRES(mu_) { return aberto_; });
  }
  // Blocks until a thread reached Esperar.
  void AguardarAlguemDentro() {
    platform::MutexLock lock(mu_);
    cv_.Wait(mu_, [&]() REQUIRES(mu_) { return dentro_; });
  }
  bool AlguemDentro() {
    platform::MutexLock lock(mu_);
    return dentro_;
  }
  void Abrir() {
    platform::MutexLock lock(mu_);
    aberto_ = true;
    cv_.NotifyAll();
  }

 private:
  platform::Mutex mu_;
  platform::CondVar cv_;
  bool dentro_ GUARDED_BY(mu_) = false;
  bool aberto_ GUARDED_BY(mu_) = false;
};

}  // namespace jobs::scheduler::testing
