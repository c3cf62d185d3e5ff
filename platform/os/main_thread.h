// Main-thread queue: other threads hand a task to the program's main thread and
// wait for its result. The main thread serves the queue in both run modes
// (console and service). Tasks still queued when the queue closes fail with
// MainThreadClosed instead of leaving their callers waiting.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/os/mutex.h"

namespace platform::os {

class MainThreadClosed : public std::runtime_error {
 public:
  MainThreadClosed() : std::runtime_error("main thread is stopping; call not run") {}
};

// Learns the rhythm of calls that come one after another (a client calling in
// a loop), so that the main thread can sleep through most of the gap between
// two calls and be watching when the next one lands: a thread that sleeps until
// it is woken takes tens of µs to run again on some machines, and watching the
// whole gap costs as much CPU as the gap lasts. Not thread-safe (main thread).
class CallPacer {
 public:
  using Nanos = std::chrono::nanoseconds;
  // How long to nap from the start of an idle spell, or zero when calls come
  // at no steady rhythm.
  Nanos Nap();
  // An idle spell ended by a call after `gap`.
  void Idle(Nanos gap);
  // A nap ended `late` after its deadline.
  void Overslept(Nanos late);

 private:
  static constexpr size_t kGaps = 16;
  std::array<Nanos, kGaps> gaps_{};  // the last idle spells, oldest at next_ once full
  size_t next_ = 0;
  size_t count_ = 0;
  Nanos late_{0};  // running mean of how late naps end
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
  auto Post(F&& fn) -> std::future<std::invoke_result_t<std::decay_t<F>&>> {
    auto* task = new Posted<std::decay_t<F>>(std::forward<F>(fn));
    auto result = task->promise.get_future();
    Enqueue(task);  // owns the task from here on
    return result;
  }

  // Runs `fn` on the main thread and waits for its result (rethrows its exception).
  // Called on the main thread itself, it runs `fn` at once (no self-deadlock).
  template <typename F>
  auto Run(F&& fn) -> std::invoke_result_t<F&> {
    if (IsMainThread()) return fn();
    Call<F> call(fn);
    Await(call);
    return call.Take();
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
  // A queued task. The main thread calls Run, then Finish; a task refused or
  // dropped at close gets Fail, then Finish. After Finish the task may be gone.
  class Task {
   public:
    Task* next = nullptr;
    virtual void Run() = 0;   // runs the call and keeps its outcome; never throws
    virtual void Fail() = 0;  // keeps MainThreadClosed as the outcome
    virtual void Finish() = 0;

   protected:
    ~Task() = default;
  };

  // A task posted with no one waiting in the queue: it owns itself.
  template <typename F>
  class Posted final : public Task {
   public:
    using R = std::invoke_result_t<F&>;
    explicit Posted(F&& fn) : fn_(std::move(fn)) {}
    explicit Posted(const F& fn) : fn_(fn) {}
    void Run() override {
      try {
        if constexpr (std::is_void_v<R>) {
          fn_();
          promise.set_value();
        } else {
          promise.set_value(fn_());
        }
      } catch (...) {
        promise.set_exception(std::current_exception());
      }
    }
    void Fail() override { promise.set_exception(std::make_exception_ptr(MainThreadClosed())); }
    void Finish() override { delete this; }
    std::promise<R> promise;

   private:
    F fn_;
  };

  // A call whose caller waits for it in Await: it lives on the caller's stack.
  class Waited : public Task {
   public:
    // Hands the outcome to the caller, waking it if it sleeps. The caller may
    // return (and the task be gone) the moment the state turns kDone, so only
    // the address is used after that: the wake-up is a system call on it, which
    // is harmless once the memory is reused.
    void Finish() override;
    // Returns once the task finished. `spin`: whether to watch for a while before sleeping.
    void Wait(bool spin);

   private:
    enum : uint32_t { kPending, kSleeping, kDone };
    std::atomic<uint32_t> state_{kPending};
  };

  template <typename F>
  class Call final : public Waited {
   public:
    using R = std::invoke_result_t<F&>;
    explicit Call(F& fn) : fn_(fn) {}
    void Run() override {
      try {
        if constexpr (std::is_void_v<R>) {
          fn_();
          value_.emplace();
        } else {
          value_.emplace(fn_());
        }
      } catch (...) {
        error_ = std::current_exception();
      }
    }
    void Fail() override { error_ = std::make_exception_ptr(MainThreadClosed()); }
    R Take() {
      if (error_) std::rethrow_exception(error_);
      if constexpr (!std::is_void_v<R>) return std::move(*value_);
    }

   private:
    F& fn_;
    std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value_;
    std::exception_ptr error_;
  };

  // Queues `task`, or fails and finishes it when the queue is closed. True
  // when no other task was queued ahead of it.
  bool Enqueue(Task* task);
  // Queues `call` and returns once it finished.
  void Await(Waited& call);
  // Waits while the queue is empty, first watching or napping as `pacer`
  // advises, then asleep until a call, a close or `stop`.
  void IdleLocked(const std::stop_token& stop, CallPacer& pacer) REQUIRES(mu_);
  // Sleeps until a task is queued, the queue closes, `stop` (when given) is
  // requested or `deadline` (when given) passes. False when the deadline passed.
  bool SleepLocked(const std::stop_token* stop, const std::chrono::steady_clock::time_point* deadline)
      REQUIRES(mu_);
  // Watches for a task for at most `limit`, without the lock; true when one came.
  bool WatchForWork(const std::stop_token* stop, std::chrono::nanoseconds limit) const;
  // Wakes the main thread if it sleeps; call after the event that ends its sleep.
  void WakeMain();
  Task* PopLocked() REQUIRES(mu_);
  void RunLocked(Task* task) REQUIRES(mu_);

  mutable Mutex mu_;
  Task* head_ GUARDED_BY(mu_) = nullptr;
  Task* tail_ GUARDED_BY(mu_) = nullptr;
  size_t size_ GUARDED_BY(mu_) = 0;
  std::atomic<size_t> queued_{0};  // size_, readable without mu_
  bool closed_ GUARDED_BY(mu_) = false;
  bool sleeping_ GUARDED_BY(mu_) = false;
  // When the last call found the queue empty: the end of an idle spell.
  std::chrono::steady_clock::time_point arrived_ GUARDED_BY(mu_);
  // The main thread sleeps on this word; a wake-up bumps it.
  std::atomic<uint32_t> wake_word_{0};
  std::atomic<std::thread::id> main_id_{};
};

}  // namespace platform::os
