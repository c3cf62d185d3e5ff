/*
 * Gates each get, set and delete on a shared breaker before a pooled connection is borrowed. A
 * call gives up at once while the breaker is open. Otherwise Executar runs the command through the
 * pool and feeds the outcome back: success clears the failure time, an exception renews it. Stores
 * built by CriarCacheServiceRedis share one breaker, so a failure in one pauses them all.
 */
#include "broker/core/redis_cache.h"

#include <exception>

#include "platform/rest/logging.h"

namespace broker::core {

namespace {
constexpr std::string_view kInstancia = "TCacheServiceRedis";
}

bool RedisBreaker::TemporariamenteDesabilitado() {
  platform::MutexLock lock(mu_);
  // The failure time stays set after the pause: 59 s after a failure this is true, at 60 s false,
  // and the next command then clears or renews it.
  return falha_.has_value() && clock_.Now() - *falha_ < kPausa;
}

void RedisBreaker::RegistrarFalha() {
  bool ja_aberto;
  {
    platform::MutexLock lock(mu_);
    // A time already set means that no command has succeeded since an earlier failure, so this one
    // counts as a failed reconnection.
    ja_aberto = falha_.has_value();
    falha_ = clock_.Now();
  }
  // Logged outside the lock: every Redis call asks the breaker first.
  platform::log::Write(platform::log::kDebug, kInstancia,
                       ja_aberto ? "TCacheServiceRedis - Falha ao tentar reconectar"
                                 : "TCacheServiceRedis - Desabilitando cache temporáriamente");
}

void RedisBreaker::RegistrarSucesso() {
  bool estava_aberto;
  {
    platform::MutexLock lock(mu_);
    estava_aberto = falha_.has_value();
    falha_.reset();
  }
  if (estava_aberto) {
    platform::log::Write(platform::log::kDebug, kInstancia, "TCacheServiceRedis - Conexão reestabelecida");
  }
}

RedisBreaker& BreakerRedis() {
  static RedisBreaker* breaker = new RedisBreaker(platform::os::Clock::Real());
  return *breaker;
}

bool TCacheServiceRedis::Executar(const std::function<void(TSimpleRedis&)>& action) {
  try {
    // Waiting too long for a free connection throws here too, and so opens the breaker like a dead
    // server does.
    pool_.Execute(action);
    breaker_.RegistrarSucesso();
    return true;
  } catch (const std::exception& e) {
    // The client's errors never hold the password.
    breaker_.RegistrarFalha();
    platform::log::Write(platform::log::kError, kInstancia, std::string("Erro TCacheServiceRedis: ") + e.what());
    return false;
  }
}

bool TCacheServiceRedis::GetValue(std::string_view key, std::string& value) {
  // Cleared before the breaker is asked, so a miss of any kind leaves no old text with the caller.
  value.clear();
  if (breaker_.TemporariamenteDesabilitado()) return false;
  std::string lido;
  if (!Executar([&](TSimpleRedis& r) { lido = r.GetValue(key); })) return false;
  // A stored empty value reads as a miss.
  value = std::move(lido);
  return !value.empty();
}

void TCacheServiceRedis::SetValue(std::string_view key, std::string_view value, int ttl) {
  if (breaker_.TemporariamenteDesabilitado()) return;
  // Only 0 takes the default; a negative ttl passes through, and the client then sends SET without
  // an expiry.
  if (ttl == 0) ttl = ttl_default_;
  Executar([&](TSimpleRedis& r) { r.SetValue(key, value, ttl); });
}

void TCacheServiceRedis::ClearValue(std::string_view key) {
  if (breaker_.TemporariamenteDesabilitado()) return;
  Executar([&](TSimpleRedis& r) { r.ClearValue(key); });
}

std::unique_ptr<TCacheServiceRedis> CriarCacheServiceRedis(const std::string& host, int porta,
                                                           const std::string& senha, int ttl_default) {
  return std::make_unique<TCacheServiceRedis>(PegarPoolRedis(host, porta, senha), BreakerRedis(), ttl_default);
}

ICacheServicePtr BuildRedisStore(const CacheSettings& settings, int ttl_padrao) {
  return CriarCacheServiceRedis(settings.servidor, settings.porta, settings.senha, ttl_padrao);
}

}  // namespace broker::core
