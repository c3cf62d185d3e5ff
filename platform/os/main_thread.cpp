// DESIGN: callers queue tasks under mu_ and the main thread runs them one at a
// time, first queued first run, each without the lock. Both sides wait the same
// way: a short spin for the common case of a quick answer, then a sleep. The
// main thread sleeps on cv_, tested and entered under mu_ and signalled after
// every push, so a task queued while it sleeps always wakes it; a caller sleeps
// in its future, which the promise wakes. A caller with other calls queued
// ahead of it does not spin at all: it has a whole queue to wait for.
//
// The spin starts with pause rounds (no system call) and goes on with yields,
// not pauses alone: when cores are short, a woken thread waits its turn for one
// and a spinner that only pauses keeps the thread it waits for from running; a
// yield gives that core away. Short pause spins before a sleep made a call on
// one connection several times slower on a loaded machine.
//
// Close fails what is still queued; ServeUntil ends on stop or close.
#include "platform/os/main_thread.h"

namespace platform::os {

void MainThreadQueue::SpinRound(int i) {
  if (i >= kPauseRounds) {
    std::this_thread::yield();
    return;
  }
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

void MainThreadQueue::BindToCurrentThread() {
  MutexLock lock(mu_);
  main_id_ = std::this_thread::get_id();
}

bool MainThreadQueue::IsMainThread() const {
  MutexLock lock(mu_);
  return main_id_ == std::this_thread::get_id();
}

bool MainThreadQueue::Enqueue(Task& task, bool* next) {
  {
    MutexLock lock(mu_);
    if (closed_) return false;
    if (next != nullptr) *next = tasks_.empty();
    tasks_.push_back(std::move(task));
    queued_.store(tasks_.size(), std::memory_order_release);
  }
  cv_.NotifyAll();
  return true;
}

void MainThreadQueue::RunOneLocked() {
  Task task = std::move(tasks_.front());
  tasks_.pop_front();
  queued_.store(tasks_.size(), std::memory_order_release);
  mu_.unlock();
  task.run();  // never throws: the task stores its exception in its promise
  mu_.lock();
}

void MainThreadQueue::ServeUntil(std::stop_token stop) {
  // Registered before locking: with stop already requested the callback runs here at once.
  std::stop_callback wake(stop, [this] {
    // Take the lock so the wake-up cannot slip between the waiter's test and its wait.
    MutexLock inner(mu_);
    cv_.NotifyAll();
  });
  MutexLock lock(mu_);
  while (!stop.stop_requested() && !closed_) {
    if (tasks_.empty()) {
      // Calls tend to come in bursts: look again for a moment before sleeping.
      lock.Unlock();
      SpinForWork(stop);
      lock.Lock();
      if (tasks_.empty() && !closed_ && !stop.stop_requested()) {
        sleeping_ = true;
        cv_.Wait(mu_);
        sleeping_ = false;
      }
      continue;
    }
    RunOneLocked();
  }
}

void MainThreadQueue::SpinForWork(const std::stop_token& stop) const {
  for (int i = 0; i < kSpinRounds; ++i) {
    if (queued_.load(std::memory_order_acquire) > 0 || stop.stop_requested()) return;
    SpinRound(i);
  }
}

int MainThreadQueue::ServeFor(std::chrono::milliseconds wait) {
  MutexLock lock(mu_);
  cv_.WaitFor(mu_, wait, [&]() REQUIRES(mu_) { return closed_ || !tasks_.empty(); });
  int n = 0;
  for (size_t queued = tasks_.size(); queued > 0 && !tasks_.empty(); --queued) {
    RunOneLocked();
    ++n;
  }
  return n;
}

void MainThreadQueue::Close() {
  std::deque<Task> left;
  {
    MutexLock lock(mu_);
    closed_ = true;
    left.swap(tasks_);
    queued_.store(0, std::memory_order_release);
  }
  cv_.NotifyAll();
  for (Task& t : left) t.fail();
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
  return tasks_.size();
}

}  // namespace platform::os
