// Runs a function when a scope ends, on every way out of it (return, throw).
//
//   ScopeExit fim([&] { container.reset(); log::Shutdown(); });
#pragma once

#include <functional>
#include <utility>

namespace platform::os {

class ScopeExit {
 public:
  explicit ScopeExit(std::function<void()> fim) : fim_(std::move(fim)) {}
  ~ScopeExit() {
    if (fim_) fim_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  std::function<void()> fim_;
};

}  // namespace platform::os
