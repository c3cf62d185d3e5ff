// Request counters for tests: answer the figures the test sets, and count how
// often the idle time was read. Tests only.
#pragma once

#include <atomic>
#include <cstdint>

#include "broker/pools/request_counters.h"

namespace broker::pools::testing {

class FakeRequestCounters final : public RequestCounters {
 public:
  FakeRequestCounters() = default;
  FakeRequestCounters(int32_t active, int64_t idle_seconds) : active_(active), idle_seconds_(idle_seconds) {}

  int32_t RequestsAtivas() const override { return active_.load(); }
  int64_t OciosoSegundos() const override {
    ++idle_reads_;
    return idle_seconds_.load();
  }

  void SetActive(int32_t n) { active_ = n; }
  void SetIdleSeconds(int64_t s) { idle_seconds_ = s; }
  // How many times OciosoSegundos was read.
  int IdleReads() const { return idle_reads_.load(); }

 private:
  std::atomic<int32_t> active_{0};
  std::atomic<int64_t> idle_seconds_{0};
  mutable std::atomic<int> idle_reads_{0};
};

}  // namespace broker::pools::testing
