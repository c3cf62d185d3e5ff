// The Redis store of the second-level cache: values kept in a Redis server
// through the process-wide pool, behind a process-wide circuit breaker that
// stops all Redis traffic for 60 s after any failure.
//
//   auto store = CriarCacheServiceRedis(host, porta, senha, 60);
//   store->SetValue("k", "v", 0);            // 0: the default TTL; < 0: no expiry
//   std::string v; bool achou = store->GetValue("k", v);
//
// Nothing reaches the caller: a failure is a miss (get) or a skipped write,
// one error log line and an open breaker.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "broker/core/cache_service.h"
#include "broker/core/redis_client.h"
#include "platform/os/clock.h"
#include "platform/os/mutex.h"

namespace broker::core {

// Thread rule: safe for concurrent use.
class RedisBreaker {
 public:
  static constexpr std::chrono::seconds kPausa{60};

  explicit RedisBreaker(platform::os::Clock& clock) : clock_(clock) {}

  // True while fewer than 60 whole seconds have passed since the last failure.
  bool TemporariamenteDesabilitado();
  void RegistrarFalha();
  void RegistrarSucesso();

 private:
  platform::os::Clock& clock_;
  platform::Mutex mu_;
  std::optional<platform::os::Clock::MonoTime> falha_ GUARDED_BY(mu_);
};

// The process-wide breaker, on the real clock.
RedisBreaker& BreakerRedis();

// The store. Thread rule: safe for concurrent use (the pool lends each call
// its own connection).
class TCacheServiceRedis final : public ICacheService {
 public:
  TCacheServiceRedis(TSimpleRedisPool& pool, RedisBreaker& breaker, int ttl_default)
      : ttl_default_(ttl_default), pool_(pool), breaker_(breaker) {}

  bool GetValue(std::string_view key, std::string& value) override;
  void SetValue(std::string_view key, std::string_view value, int ttl) override;
  void ClearValue(std::string_view key) override;

 private:
  // Runs `action` on a lent connection; false after a failure (logged).
  bool Executar(const std::function<void(TSimpleRedis&)>& action);

  const int ttl_default_;
  TSimpleRedisPool& pool_;
  RedisBreaker& breaker_;
};

// A store on the process-wide pool (created on first use with these settings)
// and breaker. Opens no connection.
std::unique_ptr<TCacheServiceRedis> CriarCacheServiceRedis(const std::string& host, int porta,
                                                           const std::string& senha, int ttl_default);

// The cache-service factory's Redis builder (a RedisStoreBuilder):
//   CacheServiceFactory fabrica(clock, configuracao, pasta, BuildRedisStore);
ICacheServicePtr BuildRedisStore(const CacheSettings& settings, int ttl_padrao);

}  // namespace broker::core
