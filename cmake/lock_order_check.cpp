// Compiled by the lock-order tests, never linked: the kept order must compile
// clean, the reversed one (LOCK_ORDER_REVERSED) must be refused, so a compiler
// or flag that stops checking lock orders fails a test.
#include "platform/os/mutex.h"

namespace {

class Inner {
 public:
  void Touch() REQUIRES(mu_) { ++count_; }
  platform::Mutex mu_;

 private:
  int count_ GUARDED_BY(mu_) = 0;
};

class Outer {
 public:
  void Use(Inner& inner) {
#ifdef LOCK_ORDER_REVERSED
    platform::MutexLock second(inner.mu_);
    platform::MutexLock first(mu_);
#else
    platform::MutexLock first(mu_);
    platform::MutexLock second(inner.mu_);
#endif
    inner.Touch();
  }

 private:
  platform::Mutex mu_ ACQUIRED_BEFORE(Inner::mu_);
};

}  // namespace

void UseInOrder(Inner& inner) { Outer().Use(inner); }
