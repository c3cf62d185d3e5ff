// Records the calls a fake contract implementation receives, for tests that
// check what reached the implementation and on which thread.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/os/mutex.h"
#include "platform/rest/json.h"

namespace contracts::testing {

struct RecordedCall {
  std::string method;
  platform::json::Array args;
  std::thread::id thread;
};

// Safe for concurrent use.
class CallRecorder {
 public:
  // Records the call and answers {"method": ..., "args": [...]}, so a test sees
  // what the implementation received in what the caller got back. Throws
  // std::runtime_error instead when a failure was armed with FailNext.
  platform::json::Value Record(std::string method, platform::json::Array args) {
    platform::MutexLock lock(mu_);
    platform::json::Object answer;
    answer["method"] = method;
    answer["args"] = args;
    calls_.push_back({std::move(method), std::move(args), std::this_thread::get_id()});
    if (fail_next_) {
      std::string message = std::move(*fail_next_);
      fail_next_.reset();
      throw std::runtime_error(message);
    }
    return answer;
  }

  void FailNext(std::string message) {
    platform::MutexLock lock(mu_);
    fail_next_ = std::move(message);
  }

  std::vector<RecordedCall> calls() const {
    platform::MutexLock lock(mu_);
    return calls_;
  }

  RecordedCall last() const {
    platform::MutexLock lock(mu_);
    if (calls_.empty()) throw std::logic_error("no call recorded");
    return calls_.back();
  }

 private:
  mutable platform::Mutex mu_;
  std::vector<RecordedCall> calls_ GUARDED_BY(mu_);
  std::optional<std::string> fail_next_ GUARDED_BY(mu_);
};

}  // namespace contracts::testing
