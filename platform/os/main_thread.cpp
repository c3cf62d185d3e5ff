// DESIGN: callers queue tasks under mu_ and the main thread runs them one at a
// time, first queued first run, each without the lock. A caller that waits
// (Run) keeps its task on its own stack and waits on the task's state word: the
// main thread stores the outcome, turns the state to done and, only when the
// caller went to sleep, wakes it with a futex call; no allocation, no lock and
// no system call on the common path. The main thread sleeps on wake_word_
// while the queue is empty; callers wake it only when it sleeps.
//
// Both sides watch for a while before they sleep, bounded by time: a caller
// with none queued ahead of it watches for its answer (it usually comes within
// a few µs), the main thread watches for the next call after each one (calls
// come in bursts). Watching is a pause loop, not yields: a yield is a system
// call and kept a core busy for as long as the loop lasted.
//
// A client calling in a loop leaves the main thread idle for about the same
// time between calls, longer than is worth watching through. CallPacer learns
// that time (a low quantile of the recent gaps, so a few long ones do not
// count) and how late a timed sleep ends; the main thread naps through most of
// the gap and watches for the rest, and the call finds it awake at a fraction
// of the CPU of watching the whole gap. Calls at no steady rhythm get the plain
// watch, then a sleep.
//
// Close fails what is still queued; ServeUntil ends on stop or close.
#include "platform/os/main_thread.h"

#include <linux/futex.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace platform::os {
namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a caller watches for its answer before it sleeps.
constexpr nanoseconds kCallerWatch = 30us;
// How long the main thread watches for the next call before it sleeps, after
// a call or after a nap.
constexpr nanoseconds kMainWatch = 60us;
// A nap ends this long before the next call is due.
constexpr nanoseconds kNapMargin = 1us;
// A shorter nap saves less watching than the sleep and wake-up cost (over
// 10 µs of CPU on a virtual machine); after a longer gap calls come at no
// rhythm worth learning.
constexpr nanoseconds kShortestNap = 10us;
constexpr nanoseconds kLongestGap = 1ms;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Calls `done` in a pause loop for at most `limit`; true once it answered true.
template <typename Done>
bool WatchFor(nanoseconds limit, Done done) {
  const auto until = steady_clock::now() + limit;
  for (unsigned i = 1;; ++i) {
    if (done()) return true;
    // The clock is read every few rounds: a pause costs far less than a read.
    if (i % 8 == 0 && steady_clock::now() >= until) return false;
    CpuRelax();
  }
}

// Sleeps while *word == expected, until woken or (when given) `deadline`.
void FutexWait(std::atomic<uint32_t>* word, uint32_t expected, const steady_clock::time_point* deadline) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  timespec at{};
  if (deadline != nullptr) {
    // steady_clock is CLOCK_MONOTONIC, the clock FUTEX_WAIT_BITSET takes.
    const auto since = deadline->time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    at.tv_sec = static_cast<time_t>(secs.count());
    at.tv_nsec = static_cast<long>(std::chrono::duration_cast<nanoseconds>(since - secs).count());
  }
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_BITSET_PRIVATE, expected,
          deadline != nullptr ? &at : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void FutexWakeAll(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

}  // namespace

void MainThreadQueue::Waited::Finish() {
  if (state_.exchange(kDone, std::memory_order_acq_rel) == kSleeping) FutexWakeAll(&state_);
}

void MainThreadQueue::Waited::Wait(bool watch) {
  if (watch && WatchFor(kCallerWatch, [&] { return state_.load(std::memory_order_acquire) == kDone; })) return;
  uint32_t seen = kPending;
  if (!state_.compare_exchange_strong(seen, kSleeping, std::memory_order_acq_rel)) return;  // done meanwhile
  while (state_.load(std::memory_order_acquire) != kDone) FutexWait(&state_, kSleeping, nullptr);
}

CallPacer::Nanos CallPacer::Nap() {
  if (count_ < gaps_.size()) return Nanos::zero();
  // A short one among the recent gaps: the few long ones (a client that
  // paused) do not make the nap outlast the next call.
  std::array<Nanos, kGaps> gaps = gaps_;
  std::nth_element(gaps.begin(), gaps.begin() + kGaps / 4, gaps.end());
  const Nanos short_gap = gaps[kGaps / 4];
  if (short_gap > kLongestGap) return Nanos::zero();
  const Nanos nap = short_gap - late_ - kNapMargin;
  if (nap >= kShortestNap) return nap;
  // No naps, no news of how late they end: let one late nap be forgotten.
  late_ -= late_ / 16;
  return Nanos::zero();
}

void CallPacer::Idle(Nanos gap) {
  gaps_[next_] = gap;
  next_ = (next_ + 1) % gaps_.size();
  if (count_ < gaps_.size()) ++count_;
}

void CallPacer::Overslept(Nanos late) { late_ += (late - late_) / 4; }

void MainThreadQueue::BindToCurrentThread() { main_id_.store(std::this_thread::get_id()); }

bool MainThreadQueue::IsMainThread() const { return main_id_.load() == std::this_thread::get_id(); }

bool MainThreadQueue::Enqueue(Task* task) {
  bool first = false;
  bool wake = false;
  {
    MutexLock lock(mu_);
    if (closed_) {
      lock.Unlock();
      task->Fail();
      task->Finish();
      return false;
    }
    first = head_ == nullptr;
    if (first) {
      head_ = task;
      arrived_ = steady_clock::now();
    } else {
      tail_->next = task;
    }
    tail_ = task;
    queued_.store(++size_, std::memory_order_release);
    wake = sleeping_;
  }
  if (wake) WakeMain();
  return first;
}

void MainThreadQueue::WakeMain() {
  wake_word_.fetch_add(1, std::memory_order_acq_rel);
  FutexWakeAll(&wake_word_);
}

void MainThreadQueue::Await(Waited& call) {
  // A call with none queued ahead is usually done soon: watching a moment
  // spares the caller a sleep and a wake-up. Behind others it sleeps at once,
  // so a long queue does not keep every waiting caller busy.
  bool first = Enqueue(&call);
  call.Wait(first);
}

MainThreadQueue::Task* MainThreadQueue::PopLocked() {
  Task* task = head_;
  head_ = task->next;
  if (head_ == nullptr) tail_ = nullptr;
  queued_.store(--size_, std::memory_order_release);
  return task;
}

void MainThreadQueue::RunLocked(Task* task) {
  mu_.unlock();
  task->Run();
  task->Finish();
  mu_.lock();
}

bool MainThreadQueue::SleepLocked(const std::stop_token* stop, const steady_clock::time_point* deadline) {
  for (;;) {
    // Read before the tests: a wake-up after them changes the word and the
    // futex call returns at once.
    const uint32_t word = wake_word_.load(std::memory_order_acquire);
    if (head_ != nullptr || closed_ || (stop != nullptr && stop->stop_requested())) return true;
    if (deadline != nullptr && steady_clock::now() >= *deadline) return false;
    sleeping_ = true;
    mu_.unlock();
    FutexWait(&wake_word_, word, deadline);
    mu_.lock();
    sleeping_ = false;
  }
}

bool MainThreadQueue::WatchForWork(const std::stop_token* stop, nanoseconds limit) const {
  return WatchFor(limit, [&] {
    return queued_.load(std::memory_order_acquire) > 0 || (stop != nullptr && stop->stop_requested());
  });
}

void MainThreadQueue::IdleLocked(const std::stop_token& stop, CallPacer& pacer) {
  const auto idle_since = steady_clock::now();
  if (const CallPacer::Nanos nap = pacer.Nap(); nap > nanoseconds::zero()) {
    const auto until = idle_since + nap;
    if (!SleepLocked(&stop, &until)) pacer.Overslept(steady_clock::now() - until);
  }
  if (head_ == nullptr && !closed_) {
    mu_.unlock();
    WatchForWork(&stop, kMainWatch);
    mu_.lock();
  }
  SleepLocked(&stop, nullptr);
  if (head_ != nullptr) pacer.Idle(arrived_ - idle_since);
}

void MainThreadQueue::ServeUntil(std::stop_token stop) {
  // Registered before locking: with stop already requested the callback runs here at once.
  std::stop_callback wake(stop, [this] { WakeMain(); });
  // Naps last a few tens of µs: the default timer slack (50 µs) would stretch them.
  prctl(PR_SET_TIMERSLACK, 1UL);
  CallPacer pacer;
  MutexLock lock(mu_);
  while (!stop.stop_requested() && !closed_) {
    if (head_ == nullptr) {
      IdleLocked(stop, pacer);
      continue;
    }
    RunLocked(PopLocked());
  }
}

int MainThreadQueue::ServeFor(std::chrono::milliseconds wait) {
  MutexLock lock(mu_);
  const auto until = steady_clock::now() + wait;
  SleepLocked(nullptr, &until);
  int n = 0;
  for (size_t queued = size_; queued > 0 && head_ != nullptr; --queued) {
    RunLocked(PopLocked());
    ++n;
  }
  return n;
}

void MainThreadQueue::Close() {
  Task* left = nullptr;
  {
    MutexLock lock(mu_);
    closed_ = true;
    left = head_;
    head_ = tail_ = nullptr;
    size_ = 0;
    queued_.store(0, std::memory_order_release);
  }
  WakeMain();
  while (left != nullptr) {
    Task* task = left;
    left = task->next;
    task->Fail();
    task->Finish();
  }
}

bool MainThreadQueue::Closed() const {
  MutexLock lock(mu_);
  return closed_;
}

bool MainThreadQueue::SleepingForTest() const {
  MutexLock lock(mu_);
  return sleeping_;
}

size_t MainThreadQueue::Pending() const {
  MutexLock lock(mu_);
  return size_;
}

}  // namespace platform::os
