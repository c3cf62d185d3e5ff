// Thin wrappers over the standard mutexes that carry clang's thread-safety
// attributes, so members marked GUARDED_BY(mu_) and helpers marked
// REQUIRES(mu_) are checked at compile time (as leveldb's port layer does).
//
//   platform::Mutex mu_;
//   int count_ GUARDED_BY(mu_);
//   void Add() { platform::MutexLock lock(mu_); ++count_; }
//   void AddLocked() REQUIRES(mu_) { ++count_; }
//
// Waiting: CondVar works on a Mutex the caller holds (through a MutexLock).
//
// Lock order: a lock that is taken while another is held names the other in
// ACQUIRED_AFTER (or is named by it in ACQUIRED_BEFORE); the analysis then
// rejects a function that takes them the other way round. A lock of another
// class is named through its owner's RETURN_CAPABILITY accessor:
//   platform::Mutex mu_ ACQUIRED_BEFORE(std::declval<Pool&>().Lock());
//
// Debug builds (NDEBUG unset) remember which thread holds each mutex, so
// AssertHeld checks for real there; release builds keep the plain mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>

#include "platform/os/check.h"
#include "platform/os/thread_annotations.h"

namespace platform {

template <class M>
class CAPABILITY("mutex") BasicMutex {
 public:
  BasicMutex() = default;
  BasicMutex(const BasicMutex&) = delete;
  BasicMutex& operator=(const BasicMutex&) = delete;

  void lock() ACQUIRE() {
    mu_.lock();
    Own();
  }
  void unlock() RELEASE() {
    Disown();
    mu_.unlock();
  }
  bool try_lock() TRY_ACQUIRE(true) {
    if (!mu_.try_lock()) return false;
    Own();
    return true;
  }
  // Tells the analysis the caller holds the lock; debug builds abort when the
  // calling thread does not.
  void AssertHeld() ASSERT_CAPABILITY(this) {
#ifndef NDEBUG
    CHECK(owner_.load(std::memory_order_relaxed) == std::this_thread::get_id());
#endif
  }

 private:
  template <class CV>
  friend class BasicCondVar;

#ifdef NDEBUG
  void Own() {}
  void Disown() {}
#else
  // Called with mu_ held. depth_ counts the holds of a re-entrant mutex.
  void Own() {
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    ++depth_;
  }
  void Disown() {
    if (--depth_ == 0) owner_.store(std::thread::id(), std::memory_order_relaxed);
  }
  // Only the holder writes it; another thread reads its own id there only
  // while it holds the lock.
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;
#endif
  M mu_;
};

using Mutex = BasicMutex<std::mutex>;
// The container lock kind: the thread that holds it may take it again.
using RecursiveMutex = BasicMutex<std::recursive_mutex>;

// Holds a mutex for its scope; Unlock/Lock let go of it and take it again
// inside the scope.
template <class M>
class SCOPED_CAPABILITY BasicLock {
 public:
  explicit BasicLock(M& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~BasicLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  BasicLock(const BasicLock&) = delete;
  BasicLock& operator=(const BasicLock&) = delete;

  void Unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  M& mu_;
  bool held_ = true;
};

using MutexLock = BasicLock<Mutex>;
using RecursiveMutexLock = BasicLock<RecursiveMutex>;

// A condition variable over a Mutex the caller holds. The waits take the
// mutex, not the scoped lock, so the analysis sees which lock they need.
// CondVar is the plain kind; StopCondVar also ends its waits when a stop token
// is requested (it costs an inner lock on every wait and notify).
template <class CV>
class BasicCondVar {
 public:
  BasicCondVar() = default;
  BasicCondVar(const BasicCondVar&) = delete;
  BasicCondVar& operator=(const BasicCondVar&) = delete;

  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    mu.Disown();
    cv_.wait(lock);
    mu.Own();
    lock.release();
  }
  template <class Pred>
  void Wait(Mutex& mu, Pred done) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    mu.Disown();
    cv_.wait(lock, Owning(mu, done));
    mu.Own();
    lock.release();
  }
  // False when the deadline passed with `done` still false.
  template <class Clock, class Duration, class Pred>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline, Pred done) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    mu.Disown();
    bool reached = cv_.wait_until(lock, deadline, Owning(mu, done));
    mu.Own();
    lock.release();
    return reached;
  }
  template <class Rep, class Period, class Pred>
  bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& d, Pred done) REQUIRES(mu) {
    return WaitUntil(mu, std::chrono::steady_clock::now() + d, std::move(done));
  }
  // Also ends when `stop` is requested; answers done(). StopCondVar only.
  template <class Pred>
  bool Wait(Mutex& mu, std::stop_token stop, Pred done) REQUIRES(mu) {
    static_assert(std::is_same_v<CV, std::condition_variable_any>, "stop-token waits need a StopCondVar");
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    mu.Disown();
    bool reached = cv_.wait(lock, stop, Owning(mu, done));
    mu.Own();
    lock.release();
    return reached;
  }
  template <class Clock, class Duration, class Pred>
  bool WaitUntil(Mutex& mu, std::stop_token stop, const std::chrono::time_point<Clock, Duration>& deadline,
                 Pred done) REQUIRES(mu) {
    static_assert(std::is_same_v<CV, std::condition_variable_any>, "stop-token waits need a StopCondVar");
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    mu.Disown();
    bool reached = cv_.wait_until(lock, stop, deadline, Owning(mu, done));
    mu.Own();
    lock.release();
    return reached;
  }

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  // The predicate runs with the mutex held, so the holder is known inside it.
  template <class Pred>
  static auto Owning(Mutex& mu, Pred& done) {
    return [&mu, &done]() NO_THREAD_SAFETY_ANALYSIS {
      mu.Own();
      bool ended = done();
      mu.Disown();
      return ended;
    };
  }

  CV cv_;
};

using CondVar = BasicCondVar<std::condition_variable>;
using StopCondVar = BasicCondVar<std::condition_variable_any>;

}  // namespace platform
