#include "platform/os/main_thread.h"

namespace platform::os {

void MainThreadQueue::BindToCurrentThread() {
  std::lock_guard lock(mu_);
  main_id_ = std::this_thread::get_id();
}

bool MainThreadQueue::IsMainThread() const {
  std::lock_guard lock(mu_);
  return main_id_ == std::this_thread::get_id();
}

bool MainThreadQueue::Enqueue(Task& task) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    tasks_.push_back(std::move(task));
    queued_.store(tasks_.size(), std::memory_order_release);
  }
  cv_.notify_all();
  return true;
}

// REQUIRES: lock held and a task queued. Runs the task without the lock.
bool MainThreadQueue::RunOne(std::unique_lock<std::mutex>& lock) {
  Task task = std::move(tasks_.front());
  tasks_.pop_front();
  queued_.store(tasks_.size(), std::memory_order_release);
  lock.unlock();
  task.run();  // never throws: the task stores its exception in its promise
  lock.lock();
  return true;
}

void MainThreadQueue::ServeUntil(std::stop_token stop) {
  // Registered before locking: with stop already requested the callback runs here at once.
  std::stop_callback wake(stop, [this] {
    // Take the lock so the wake-up cannot slip between the waiter's test and its wait.
    std::lock_guard inner(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  while (!stop.stop_requested() && !closed_) {
    if (tasks_.empty()) {
      // Calls tend to come in bursts: look again for a moment before sleeping.
      lock.unlock();
      SpinForWork(stop);
      lock.lock();
      if (tasks_.empty() && !closed_ && !stop.stop_requested()) cv_.wait(lock);
      continue;
    }
    RunOne(lock);
  }
}

void MainThreadQueue::SpinForWork(const std::stop_token& stop) const {
  for (int i = 0; i < kSpinRounds; ++i) {
    if (queued_.load(std::memory_order_acquire) > 0 || stop.stop_requested()) return;
    std::this_thread::yield();
  }
}

int MainThreadQueue::ServeFor(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, wait, [this] { return closed_ || !tasks_.empty(); });
  int n = 0;
  for (size_t queued = tasks_.size(); queued > 0 && !tasks_.empty(); --queued) {
    RunOne(lock);
    ++n;
  }
  return n;
}

void MainThreadQueue::Close() {
  std::deque<Task> left;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    left.swap(tasks_);
    queued_.store(0, std::memory_order_release);
  }
  cv_.notify_all();
  for (Task& t : left) t.fail();
}

bool MainThreadQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t MainThreadQueue::Pending() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

}  // namespace platform::os
