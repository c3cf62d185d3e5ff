// Operations per second of the Redis store (through the process-wide pool)
// with many threads, for bench/redis_vs_benchmark.sh.
//
//   redis_store_load HOST PORT THREADS REQUESTS VALUE_BYTES [PASSWORD]
//
// Runs REQUESTS SetValue calls spread over THREADS threads on random keys of
// 100000, then as many GetValue calls, and prints "SET <ops/s>" and
// "GET <ops/s>". Fails when any call missed or the breaker opened.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "broker/core/redis_cache.h"

namespace {

using broker::core::TCacheServiceRedis;

template <class Op>
double Rate(int threads, long requests, Op op) {
  std::atomic<long> next{0};
  std::vector<std::thread> pool;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::minstd_rand rng(static_cast<unsigned>(t + 1));
      while (next.fetch_add(1, std::memory_order_relaxed) < requests) op(rng() % 100000);
    });
  }
  for (std::thread& th : pool) th.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(requests) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s HOST PORT THREADS REQUESTS VALUE_BYTES [PASSWORD]\n", argv[0]);
    return 2;
  }
  const std::string host = argv[1];
  const int port = std::atoi(argv[2]);
  const int threads = std::atoi(argv[3]);
  const long requests = std::atol(argv[4]);
  const std::string value(static_cast<size_t>(std::atoi(argv[5])), 'v');
  const std::string password = argc > 6 ? argv[6] : "";

  auto store = broker::core::CriarCacheServiceRedis(host, port, password, 60);
  auto key = [](unsigned n) { return "bench:" + std::to_string(n); };
  // Every key exists before the GET run, so every GET must hit.
  for (unsigned n = 0; n < 100000; n += 1) store->SetValue(key(n), value, 600);

  std::atomic<long> failures{0};
  const double set = Rate(threads, requests, [&](unsigned n) { store->SetValue(key(n), value, 600); });
  const double get = Rate(threads, requests, [&](unsigned n) {
    std::string v;
    if (!store->GetValue(key(n), v) || v != value) failures.fetch_add(1, std::memory_order_relaxed);
  });
  if (failures > 0 || broker::core::BreakerRedis().TemporariamenteDesabilitado()) {
    std::fprintf(stderr, "redis_store_load: %ld failed calls\n", failures.load());
    return 1;
  }
  std::printf("SET %.0f\nGET %.0f\n", set, get);
  return 0;
}
