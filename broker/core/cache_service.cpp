// DESIGN
// ------
// Each thread keeps its store in a thread-local slot, tagged with the factory
// that built it; the store lives as long as the thread. The choice of store is
// made again by every new thread, so the cache kind is read per thread and
// Redis is tried again once kPausaRedis has passed since a Redis store failed
// to build. The failure mark is the factory's one shared state, under mu_;
// stores are built outside that lock (building a Redis store connects).
#include "broker/core/cache_service.h"

#include <atomic>
#include <exception>
#include <utility>

#include "broker/core/cache_service_file.h"
#include "platform/rest/logging.h"
#include "product/folders.h"

namespace broker::core {

namespace log = platform::log;

namespace {

constexpr std::string_view kInstancia = "PirelCacheService";

// This thread's store and the factory it came from.
struct SlotThread {
  uint64_t fabrica = 0;
  ICacheServicePtr servico;
};
thread_local SlotThread t_slot;

std::atomic<uint64_t> g_proxima_fabrica{1};

// An error text as it may be logged: the password never stands in it.
std::string SemSenha(std::string texto, std::string_view senha) {
  if (senha.empty()) return texto;
  for (size_t at = texto.find(senha); at != std::string::npos; at = texto.find(senha, at + 3)) {
    texto.replace(at, senha.size(), "***");
  }
  return texto;
}

}  // namespace

bool TNenhumCachaService::GetValue(std::string_view, std::string& valor) {
  valor.clear();
  return false;
}

void TNenhumCachaService::SetValue(std::string_view, std::string_view, int) {}

void TNenhumCachaService::ClearValue(std::string_view) {}

CacheSettings ConfiguracaoCacheDe(TPirelConfig& config) {
  CacheSettings s;
  s.tipo = config.GetRedisTipoCache();
  s.servidor = config.GetRedisServer();
  s.porta = config.GetRedisPorta();
  s.senha = config.GetRedisSenha();
  return s;
}

CacheServiceFactory::CacheServiceFactory(platform::os::Clock& clock, std::function<CacheSettings()> configuracao,
                                         std::string pasta, RedisStoreBuilder criar_redis)
    : clock_(clock),
      configuracao_(std::move(configuracao)),
      pasta_(std::move(pasta)),
      criar_redis_(std::move(criar_redis)),
      id_(g_proxima_fabrica.fetch_add(1)) {}

std::string CacheServiceFactory::PastaPadrao() { return product::PegarDirTemp() + "cache/"; }

ICacheServicePtr CacheServiceFactory::PegarCacheService() {
  if (t_slot.fabrica != id_) t_slot = SlotThread{id_, nullptr};
  if (!t_slot.servico) t_slot.servico = CriarCacheService();
  return t_slot.servico;
}

bool CacheServiceFactory::RedisPermitidoLocked() {
  return !falha_redis_ || clock_.Now() - momento_falha_ >= kPausaRedis;
}

ICacheServicePtr CacheServiceFactory::CriarArquivo() {
  log::Write(log::kDebug, kInstancia, "Iniciando cache em disco!");
  try {
    return std::make_shared<TCacheServiceFile>(pasta_.empty() ? PastaPadrao() : pasta_, kTTLPadrao, clock_);
  } catch (const std::exception& e) {
    log::Write(log::kError, kInstancia, std::string("Falha ao usar cache em disco: ") + e.what());
    return nullptr;
  }
}

ICacheServicePtr CacheServiceFactory::CriarCacheService() {
  try {
    const CacheSettings settings = configuracao_();
    switch (settings.tipo) {
      case TTipoCacheRedis::tcNenhum:
        log::Write(log::kDebug, kInstancia, "Cache desabilitado!");
        return std::make_shared<TNenhumCachaService>();
      case TTipoCacheRedis::tcArquivo:
        return CriarArquivo();
      case TTipoCacheRedis::tcServidor:
      case TTipoCacheRedis::tcServidorTulmex:
        break;
    }
    bool permitido;
    {
      platform::MutexLock lock(mu_);
      permitido = RedisPermitidoLocked();
    }
    if (permitido && !settings.servidor.empty()) {
      log::Write(log::kDebug, kInstancia, "Iniciando cache via Redis: " + settings.servidor);
      try {
        if (!criar_redis_) throw std::runtime_error("cache Redis indisponível neste programa");
        ICacheServicePtr redis = criar_redis_(settings, kTTLPadrao);
        if (!redis) throw std::runtime_error("cache Redis não criado");
        platform::MutexLock lock(mu_);
        falha_redis_ = false;
        return redis;
      } catch (const std::exception& e) {
        {
          platform::MutexLock lock(mu_);
          falha_redis_ = true;
          momento_falha_ = clock_.Now();
        }
        log::Write(log::kError, kInstancia, "Falha ao usar cache Redis: " + SemSenha(e.what(), settings.senha));
      }
    }
    return CriarArquivo();
  } catch (const std::exception& e) {
    log::Write(log::kDebug, kInstancia, std::string("Erro inesperado ao criar cache: ") + e.what());
    return nullptr;
  }
}

}  // namespace broker::core
