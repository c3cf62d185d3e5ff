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
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <type_traits>

#include "platform/os/thread_annotations.h"

namespace platform {

template <class M>
class CAPABILITY("mutex") BasicMutex {
 public:
  BasicMutex() = default;
  BasicMutex(const BasicMutex&) = delete;
  BasicMutex& operator=(const BasicMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the caller holds the lock (no run-time check).
  void AssertHeld() ASSERT_CAPABILITY(this) {}

 private:
  template <class CV>
  friend class BasicCondVar;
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
    cv_.wait(lock);
    lock.release();
  }
  template <class Pred>
  void Wait(Mutex& mu, Pred done) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock, done);
    lock.release();
  }
  // False when the deadline passed with `done` still false.
  template <class Clock, class Duration, class Pred>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline, Pred done) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    bool reached = cv_.wait_until(lock, deadline, done);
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
    bool reached = cv_.wait(lock, stop, done);
    lock.release();
    return reached;
  }
  template <class Clock, class Duration, class Pred>
  bool WaitUntil(Mutex& mu, std::stop_token stop, const std::chrono::time_point<Clock, Duration>& deadline,
                 Pred done) REQUIRES(mu) {
    static_assert(std::is_same_v<CV, std::condition_variable_any>, "stop-token waits need a StopCondVar");
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    bool reached = cv_.wait_until(lock, stop, deadline, done);
    lock.release();
    return reached;
  }

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  CV cv_;
};

using CondVar = BasicCondVar<std::condition_variable>;
using StopCondVar = BasicCondVar<std::condition_variable_any>;

}  // namespace platform
