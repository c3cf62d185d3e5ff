// An in-memory ICacheService that counts its calls, remembers the TTL of each
// write and can be made to fail, for the users of the cache service.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "broker/core/cache_service.h"
#include "platform/os/mutex.h"

namespace broker::core::testing {

// Thread rule: safe for concurrent use. Entries never expire.
class FakeCacheService final : public ICacheService {
 public:
  bool GetValue(std::string_view chave, std::string& valor) override {
    platform::MutexLock lock(mu_);
    ++leituras_;
    valor.clear();
    if (falhar_) throw std::runtime_error("cache fora do ar");
    auto it = valores_.find(chave);
    if (it == valores_.end()) return false;
    valor = it->second;
    return true;
  }
  void SetValue(std::string_view chave, std::string_view valor, int ttl) override {
    platform::MutexLock lock(mu_);
    ++escritas_;
    if (falhar_) throw std::runtime_error("cache fora do ar");
    valores_.insert_or_assign(std::string(chave), std::string(valor));
    ttls_.insert_or_assign(std::string(chave), ttl);
  }
  void ClearValue(std::string_view chave) override {
    platform::MutexLock lock(mu_);
    if (falhar_) throw std::runtime_error("cache fora do ar");
    if (auto it = valores_.find(chave); it != valores_.end()) valores_.erase(it);
  }

  // Every later call throws.
  void Falhar(bool falhar) {
    platform::MutexLock lock(mu_);
    falhar_ = falhar;
  }
  int Leituras() {
    platform::MutexLock lock(mu_);
    return leituras_;
  }
  int Escritas() {
    platform::MutexLock lock(mu_);
    return escritas_;
  }
  // The value stored under `chave`, empty when none.
  std::string Valor(std::string_view chave) {
    platform::MutexLock lock(mu_);
    auto it = valores_.find(chave);
    return it == valores_.end() ? std::string{} : it->second;
  }
  // The TTL of the last write of `chave`; -2 when never written.
  int Ttl(std::string_view chave) {
    platform::MutexLock lock(mu_);
    auto it = ttls_.find(chave);
    return it == ttls_.end() ? -2 : it->second;
  }
  size_t Tamanho() {
    platform::MutexLock lock(mu_);
    return valores_.size();
  }

 private:
  platform::Mutex mu_;
  std::map<std::string, std::string, std::less<>> valores_ GUARDED_BY(mu_);
  std::map<std::string, int, std::less<>> ttls_ GUARDED_BY(mu_);
  int leituras_ GUARDED_BY(mu_) = 0;
  int escritas_ GUARDED_BY(mu_) = 0;
  bool falhar_ GUARDED_BY(mu_) = false;
};

}  // namespace broker::core::testing
