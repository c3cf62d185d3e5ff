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

#include "platform/os/thread_annotations.h"

namespace platform {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the caller holds the lock (no run-time check).
  void AssertHeld() ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// The container lock kind: the thread that holds it may take it again.
class CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::recursive_mutex mu_;
};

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
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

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
  // Also ends when `stop` is requested; answers done().
  template <class Pred>
  bool Wait(Mutex& mu, std::stop_token stop, Pred done) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    bool reached = cv_any_.wait(lock, stop, done);
    lock.release();
    return reached;
  }
  template <class Clock, class Duration, class Pred>
  bool WaitUntil(Mutex& mu, std::stop_token stop, const std::chrono::time_point<Clock, Duration>& deadline,
                 Pred done) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    bool reached = cv_any_.wait_until(lock, stop, deadline, done);
    lock.release();
    return reached;
  }

  void NotifyOne() {
    cv_.notify_one();
    cv_any_.notify_one();
  }
  void NotifyAll() {
    cv_.notify_all();
    cv_any_.notify_all();
  }

 private:
  std::condition_variable cv_;
  // Stop-token waits need the _any kind.
  std::condition_variable_any cv_any_;
};

}  // namespace platform
