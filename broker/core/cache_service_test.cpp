/*
 * Checks how the factory picks a store for each thread: none, files or Redis, with files as the
 * fallback when Redis fails. The Redis builder is a lambda that counts its calls and either
 * returns one shared fake or throws, so no server is needed. A thread keeps the first store it
 * gets, so tests that need a new choice start another thread or build another factory. The fake
 * clock drives the pause after a Redis failure.
 */
#include "broker/core/cache_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "broker/core/cache_service_file.h"
#include "broker/core/testing/fake_cache_service.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/temp_dir.h"
#include "platform/rest/logging.h"

namespace broker::core {
namespace {

namespace fs = std::filesystem;
namespace log = platform::log;
using namespace std::chrono_literals;
using testing::FakeCacheService;

// The lambdas given to the factory read `settings_` and `falha_redis_` through `this` at each
// call, so a test can change either one after the factory exists.
class CacheServiceFactoryTest : public ::testing::Test {
 protected:
  // A factory over `settings_` whose Redis stores are `redis_`, or fail with
  // `falha_redis_` when that is set.
  CacheServiceFactory Fabrica(bool com_redis = true) {
    RedisStoreBuilder criar;
    if (com_redis) {
      criar = [this](const CacheSettings& s, int ttl) -> ICacheServicePtr {
        ++criacoes_redis_;
        EXPECT_EQ(ttl, 60);
        EXPECT_EQ(s.porta, 6380);
        if (!falha_redis_.empty()) throw std::runtime_error(falha_redis_);
        return redis_;
      };
    }
    return CacheServiceFactory(clock_, [this] { return settings_; }, dir_.path().string(), std::move(criar));
  }

  // The store a new thread gets.
  ICacheServicePtr DeOutraThread(CacheServiceFactory& fabrica) {
    ICacheServicePtr servico;
    // Joining at once means `servico` is set before it is returned, and that the new thread and
    // the test never use the fixture at the same time.
    std::jthread([&] { servico = fabrica.PegarCacheService(); }).join();
    return servico;
  }

  // A null store answers false as well, since dynamic_cast of a null pointer gives null.
  bool EArquivo(const ICacheServicePtr& s) { return dynamic_cast<TCacheServiceFile*>(s.get()) != nullptr; }

  platform::os::testing::FakeClock clock_;
  platform::os::testing::TempDir dir_;
  CacheSettings settings_{TTipoCacheRedis::tcServidor, "redis.local", 6380, "s3gr3d0"};
  std::shared_ptr<FakeCacheService> redis_ = std::make_shared<FakeCacheService>();
  std::string falha_redis_;
  int criacoes_redis_ = 0;
};

TEST_F(CacheServiceFactoryTest, TheCacheKindChoosesTheStore) {
  struct Caso {
    const char* nome;
    TTipoCacheRedis tipo;
    std::string servidor;
    const char* log;
    const char* loja;  // "nenhum", "arquivo" or "redis"
  };
  // The last row is a Redis kind with an empty server name: it goes to files without calling the
  // builder, which differs from the fallback after a failed attempt.
  const Caso casos[] = {
      {"none", TTipoCacheRedis::tcNenhum, "redis.local", "Cache desabilitado!", "nenhum"},
      {"file", TTipoCacheRedis::tcArquivo, "redis.local", "Iniciando cache em disco!", "arquivo"},
      {"Redis", TTipoCacheRedis::tcServidor, "redis.local", "Iniciando cache via Redis: redis.local", "redis"},
      {"Redis from the cloud", TTipoCacheRedis::tcServidorTulmex, "redis.local", "Iniciando cache via Redis: ", "redis"},
      {"Redis without a server", TTipoCacheRedis::tcServidor, "", "Iniciando cache em disco!", "arquivo"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    settings_.tipo = c.tipo;
    settings_.servidor = c.servidor;
    criacoes_redis_ = 0;
    log::CaptureForTest capture;
    // Each case needs its own factory, because this thread would otherwise keep the store of the
    // first case.
    CacheServiceFactory fabrica = Fabrica();
    ICacheServicePtr servico = fabrica.PegarCacheService();
    ASSERT_NE(servico, nullptr);
    EXPECT_TRUE(capture.Contains(log::kDebug, c.log));
    const std::string loja = c.loja;
    EXPECT_EQ(dynamic_cast<TNenhumCachaService*>(servico.get()) != nullptr, loja == "nenhum");
    EXPECT_EQ(EArquivo(servico), loja == "arquivo");
    EXPECT_EQ(servico == redis_, loja == "redis");
    EXPECT_EQ(criacoes_redis_, loja == "redis" ? 1 : 0);
  }
}

TEST_F(CacheServiceFactoryTest, NoneReadsNothingAndWritesNothing) {
  settings_.tipo = TTipoCacheRedis::tcNenhum;
  CacheServiceFactory fabrica = Fabrica();
  ICacheServicePtr servico = fabrica.PegarCacheService();
  servico->SetValue("a", "x", 0);
  // The starting text shows that a miss empties `valor` and does not just leave it alone.
  std::string valor = "lixo";
  EXPECT_FALSE(servico->GetValue("a", valor));
  EXPECT_EQ(valor, "");
  servico->ClearValue("a");
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(CacheServiceFactoryTest, EachThreadKeepsItsOwnStore) {
  settings_.tipo = TTipoCacheRedis::tcArquivo;
  CacheServiceFactory fabrica = Fabrica();
  ICacheServicePtr minha = fabrica.PegarCacheService();
  EXPECT_EQ(fabrica.PegarCacheService(), minha);
  ICacheServicePtr outra = DeOutraThread(fabrica);
  ASSERT_NE(outra, nullptr);
  EXPECT_NE(outra, minha);

  // The kind is read by every new thread; a thread's store stays.
  settings_.tipo = TTipoCacheRedis::tcNenhum;
  // The setting now says "none", yet this thread still gets its file store; only the new thread
  // below follows the change.
  EXPECT_EQ(fabrica.PegarCacheService(), minha);
  EXPECT_NE(dynamic_cast<TNenhumCachaService*>(DeOutraThread(fabrica).get()), nullptr);
}

TEST_F(CacheServiceFactoryTest, AFailedRedisStoreFallsBackToFilesForFiveMinutes) {
  // The error text contains the password from `settings_`, so the checks below can show that it is
  // masked before it is logged.
  falha_redis_ = "conexao recusada (AUTH s3gr3d0)";
  CacheServiceFactory fabrica = Fabrica();
  {
    log::CaptureForTest capture;
    EXPECT_TRUE(EArquivo(fabrica.PegarCacheService()));
    EXPECT_EQ(criacoes_redis_, 1);
    const auto linhas = capture.Lines();
    // The error and the switch to files are the second and third lines. The first is checked only
    // for not holding the password.
    ASSERT_EQ(linhas.size(), 3u);
    EXPECT_EQ(linhas[1].level, log::kError);
    EXPECT_EQ(linhas[1].text, "Falha ao usar cache Redis: conexao recusada (AUTH ***)");
    EXPECT_EQ(linhas[2].text, "Iniciando cache em disco!");
    for (const auto& l : linhas) EXPECT_EQ(l.text.find("s3gr3d0"), std::string::npos);
  }

  // Threads that start within five minutes do not try Redis.
  falha_redis_.clear();
  // The builder would succeed from here on, so a file store one second before the end of the pause
  // can only come from the pause itself.
  clock_.Advance(CacheServiceFactory::kPausaRedis - 1s);
  EXPECT_TRUE(EArquivo(DeOutraThread(fabrica)));
  EXPECT_EQ(criacoes_redis_, 1);

  // Then Redis again, and a success clears the mark.
  clock_.Advance(1s);
  // Exactly `kPausaRedis` has passed since the failure, and that is already enough to try again.
  EXPECT_EQ(DeOutraThread(fabrica), redis_);
  EXPECT_EQ(criacoes_redis_, 2);
  EXPECT_EQ(DeOutraThread(fabrica), redis_);
  // The builder runs once for each new thread: one failure and two successes make three. No time
  // passed between the last two, so no pause was left.
  EXPECT_EQ(criacoes_redis_, 3);
}

TEST_F(CacheServiceFactoryTest, WithoutARedisBuilderARedisKindFallsBackToFiles) {
  CacheServiceFactory fabrica = Fabrica(/*com_redis=*/false);
  log::CaptureForTest capture;
  EXPECT_TRUE(EArquivo(fabrica.PegarCacheService()));
  // Only the start of the message is checked, as the reason after it is not fixed here.
  EXPECT_TRUE(capture.Contains(log::kError, "Falha ao usar cache Redis: "));
}

TEST_F(CacheServiceFactoryTest, AnUnexpectedErrorGivesNoStoreAndTheThreadTriesAgain) {
  int leituras = 0;
  // Only the first reading of the settings fails; later ones ask for the file store.
  CacheServiceFactory fabrica(clock_, [&]() -> CacheSettings {
    if (++leituras == 1) throw std::runtime_error("CacheTimeout invalido");
    return {TTipoCacheRedis::tcArquivo, "", 0, ""};
  }, dir_.path().string());
  log::CaptureForTest capture;
  // The null result is not kept as this thread's store, so the next call starts over.
  EXPECT_EQ(fabrica.PegarCacheService(), nullptr);
  EXPECT_TRUE(capture.Contains(log::kDebug, "Erro inesperado ao criar cache: CacheTimeout invalido"));
  ICacheServicePtr depois = fabrica.PegarCacheService();
  EXPECT_TRUE(EArquivo(depois));
  EXPECT_EQ(fabrica.PegarCacheService(), depois);
  // One failed and one good reading: the third call returned the kept store without reading the
  // settings again.
  EXPECT_EQ(leituras, 2);
}

}  // namespace
}  // namespace broker::core
