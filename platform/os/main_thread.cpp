#include "platform/os/main_thread.h"

namespace platform::os {

void MainThreadQueue::BindToCurrentThread() {
  MutexLock lock(mu_);
  main_id_ = std::this_thread::get_id();
}

bool MainThreadQueue::IsMainThread() const {
  MutexLock lock(mu_);
  return main_id_ == std::this_thread::get_id();
}

bool MainThreadQueue::Enqueue(Task& task) {
  {
    MutexLock lock(mu_);
    if (closed_) return false;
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
      if (tasks_.empty() && !closed_ && !stop.stop_requested()) cv_.Wait(mu_);
      continue;
    }
    RunOneLocked();
  }
}

void MainThreadQueue::SpinForWork(const std::stop_token& stop) const {
  for (int i = 0; i < kSpinRounds; ++i) {
    if (queued_.load(std::memory_order_acquire) > 0 || stop.stop_requested()) return;
    std::this_thread::yield();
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

size_t MainThreadQueue::Pending() const {
  MutexLock lock(mu_);
  return tasks_.size();
}

}  // namespace platform::os
