// Main-thread queue: other threads hand a task to the program's main thread and
// wait for its result. The main thread serves the queue in both run modes
// (console and service). Tasks still queued when the queue closes fail with
// MainThreadClosed instead of leaving their callers waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <type_traits>

#include "platform/os/mutex.h"

namespace platform::os {

class MainThreadClosed : public std::runtime_error {
 public:
  MainThreadClosed() : std::runtime_error("main thread is stopping; call not run") {}
};

// Safe for concurrent use; Serve*/Close are called by the main thread.
class MainThreadQueue {
 public:
  MainThreadQueue() = default;
  MainThreadQueue(const MainThreadQueue&) = delete;
  MainThreadQueue& operator=(const MainThreadQueue&) = delete;
  ~MainThreadQueue() { Close(); }

  // Queues `fn` for the main thread; the future carries its result or exception.
  // After Close the future fails at once with MainThreadClosed.
  template <typename F>
  auto Post(F&& fn) -> std::future<std::invoke_result_t<F&>> {
    return Submit(std::forward<F>(fn), nullptr);
  }

  // Runs `fn` on the main thread and waits for its result (rethrows its exception).
  // Called on the main thread itself, it runs `fn` at once (no self-deadlock).
  template <typename F>
  auto Run(F&& fn) -> std::invoke_result_t<F&> {
    if (IsMainThread()) return fn();
    bool next = false;
    auto result = Submit(std::forward<F>(fn), &next);
    // A call with none queued ahead is usually done soon: spinning a moment
    // spares the caller a sleep and a wake-up. Behind others it sleeps at once,
    // so a long queue does not keep every waiting caller busy.
    if (next) {
      for (int i = 0; i < kSpinRounds; ++i) {
        if (result.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
        SpinRound(i);
      }
    }
    return result.get();  // sleeps until the main thread fulfils the promise
  }

  // Marks the calling thread as the main thread. Call once, before serving.
  void BindToCurrentThread();
  bool IsMainThread() const;

  // Serves tasks until `stop` is requested or the queue closes. Main thread only.
  void ServeUntil(std::stop_token stop);
  // Serves the tasks that are queued now, waiting at most `wait` for the first.
  // Returns the number of tasks run. Main thread only.
  int ServeFor(std::chrono::milliseconds wait);

  // Refuses new tasks and fails the queued ones. Idempotent.
  void Close();
  bool Closed() const;
  size_t Pending() const;
  // True while the main thread sleeps waiting for work in ServeUntil.
  bool SleepingForTest() const;

 private:
  struct Task {
    std::function<void()> run;   // runs the call and fulfils its promise
    std::function<void()> fail;  // fulfils the promise with MainThreadClosed
  };

  // Queues `fn`; `*next` (when given) tells whether no other call was queued ahead.
  template <typename F>
  auto Submit(F&& fn, bool* next) -> std::future<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto promise = std::make_shared<std::promise<R>>();
    std::future<R> result = promise->get_future();
    Task task;
    task.run = [promise, f = std::forward<F>(fn)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          promise->set_value();
        } else {
          promise->set_value(f());
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    };
    task.fail = [promise] { promise->set_exception(std::make_exception_ptr(MainThreadClosed())); };
    if (!Enqueue(task, next)) task.fail();
    return result;
  }

  // How a waiting side spins before it sleeps: first rounds of a pause
  // instruction (no system call: an answer due within a µs or so is seen at
  // once), then rounds of yield, which hand the core to the thread being
  // waited for when cores are short (a pause loop would keep it from running).
  static constexpr int kPauseRounds = 50;
  static constexpr int kSpinRounds = 200;
  // Round `i` of a spin.
  static void SpinRound(int i);

  bool Enqueue(Task& task, bool* next);
  // Spins briefly until a task is queued or `stop` is requested.
  void SpinForWork(const std::stop_token& stop) const;
  // Runs the first queued task without the lock; there must be one.
  void RunOneLocked() REQUIRES(mu_);

  mutable Mutex mu_;
  CondVar cv_;
  std::deque<Task> tasks_ GUARDED_BY(mu_);
  std::atomic<size_t> queued_{0};  // tasks_.size(), readable without mu_
  bool closed_ GUARDED_BY(mu_) = false;
  bool sleeping_ GUARDED_BY(mu_) = false;
  std::thread::id main_id_ GUARDED_BY(mu_);
};

}  // namespace platform::os
