// The broker's second-level cache of small text values behind one contract,
// ICacheService, with three stores: the null store (cache switched off), the
// file store (cache_service_file.h) and the Redis store; and the per-thread
// factory that picks the store from the configured cache kind.
//
//   CacheServiceFactory fabrica(clock, [] { return ConfiguracaoCacheDe(PirelConfig()); }, "", criar_redis);
//   if (ICacheServicePtr cache = fabrica.PegarCacheService()) {  // this thread's store
//     cache->SetValue("LKPGEN:Base|Clientes", "3", 86400);
//   }
//
// Folder: the file store keeps its files in the packages' temporary folder's
// "cache/", the folder of the disk result cache (file_cache.h), as both shared
// one folder where the product comes from. The store's files end in ".entry",
// so the result cache's purge (its "*.cache" files) never takes them: they
// carry their own expiry and outlive product versions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "broker/core/broker_config.h"
#include "platform/os/clock.h"
#include "platform/os/mutex.h"

namespace broker::core {

// A store of text values by key, each with a time to live. Operations may
// throw (the file store's file errors); callers treat an error as a miss.
// Thread rule: each store states its own.
class ICacheService {
 public:
  virtual ~ICacheService() = default;

  // True and the value when a live entry exists; otherwise false and an
  // empty value.
  virtual bool GetValue(std::string_view chave, std::string& valor) = 0;
  // Stores the value for `ttl` seconds; 0 means the store's default and a
  // negative TTL no expiry (every store alike: the file store stands in for
  // Redis and keeps what the caller asked for).
  virtual void SetValue(std::string_view chave, std::string_view valor, int ttl) = 0;
  // Removes the entry.
  virtual void ClearValue(std::string_view chave) = 0;
};
using ICacheServicePtr = std::shared_ptr<ICacheService>;

// The null store: every read misses, writes and removals do nothing.
// Thread rule: safe for concurrent use.
class TNenhumCachaService final : public ICacheService {
 public:
  bool GetValue(std::string_view chave, std::string& valor) override;
  void SetValue(std::string_view chave, std::string_view valor, int ttl) override;
  void ClearValue(std::string_view chave) override;
};

// What the factory reads of the configuration each time it builds a store.
struct CacheSettings {
  TTipoCacheRedis tipo = TTipoCacheRedis::tcNenhum;
  std::string servidor;
  int porta = 0;
  std::string senha;
};
// The cache settings of the broker's configuration; raises what its getters raise.
CacheSettings ConfiguracaoCacheDe(TPirelConfig& config);

// Builds a Redis store on `settings` (server, port, password) with
// `ttl_padrao` seconds as its default TTL, or throws when it cannot; the
// message is logged (any password in it masked).
using RedisStoreBuilder = std::function<ICacheServicePtr(const CacheSettings& settings, int ttl_padrao)>;

// Gives each thread its own store, built on the thread's first call from the
// cache kind: none, the file store, or Redis when a server is set and no Redis
// store failed to build in the last kPausaRedis (else the file store). A
// thread keeps its store for its life. One factory serves a process: a thread
// that asks another factory gets that factory's store in place of its own.
// Thread rule: safe for concurrent use.
class CacheServiceFactory {
 public:
  static constexpr int kTTLPadrao = 60;
  static constexpr auto kPausaRedis = std::chrono::minutes(5);

  // `clock` must outlive this object and every store it builds. `configuracao`
  // is read for every store built (it may throw: no store then). `pasta` is the
  // file store's folder; empty: PastaPadrao() at each build. Without
  // `criar_redis`, a Redis kind falls back as for a Redis store that failed.
  CacheServiceFactory(platform::os::Clock& clock, std::function<CacheSettings()> configuracao, std::string pasta = {},
                      RedisStoreBuilder criar_redis = {});
  CacheServiceFactory(const CacheServiceFactory&) = delete;
  CacheServiceFactory& operator=(const CacheServiceFactory&) = delete;

  // The file store's folder: "cache/" in the packages' temporary folder
  // (created when missing; throws std::system_error when it cannot be).
  static std::string PastaPadrao();

  // The calling thread's store, built on its first call (and again while no
  // store could be built: then null, which callers treat as a miss).
  ICacheServicePtr PegarCacheService();
  // A new store as the cache kind says; logs what it chose. Never throws:
  // null when no store could be built.
  ICacheServicePtr CriarCacheService();

 private:
  bool RedisPermitidoLocked() REQUIRES(mu_);
  ICacheServicePtr CriarArquivo();

  platform::os::Clock& clock_;
  const std::function<CacheSettings()> configuracao_;
  const std::string pasta_;
  const RedisStoreBuilder criar_redis_;
  const uint64_t id_;  // tells this factory's thread slots from another's

  platform::Mutex mu_;
  bool falha_redis_ GUARDED_BY(mu_) = false;
  platform::os::Clock::MonoTime momento_falha_ GUARDED_BY(mu_){};
};

}  // namespace broker::core
