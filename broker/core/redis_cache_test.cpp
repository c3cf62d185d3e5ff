#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker/core/redis_cache.h"
#include "broker/core/redis_client.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/free_port.h"

namespace broker::core {
namespace {

using namespace std::chrono_literals;

// A test server started by scripts/test: VEMO_TEST_REDIS_PORT (no password),
// VEMO_TEST_REDIS_AUTH_PORT with VEMO_TEST_REDIS_PASSWORD, on VEMO_TEST_REDIS_HOST.
struct RedisDeTeste {
  std::string host;
  int porta;
  std::string senha;
};

std::optional<RedisDeTeste> Servidor(bool com_senha) {
  const char* host = std::getenv("VEMO_TEST_REDIS_HOST");
  const char* porta = std::getenv(com_senha ? "VEMO_TEST_REDIS_AUTH_PORT" : "VEMO_TEST_REDIS_PORT");
  const char* senha = std::getenv("VEMO_TEST_REDIS_PASSWORD");
  if (host == nullptr || porta == nullptr || (com_senha && senha == nullptr)) return std::nullopt;
  return RedisDeTeste{host, std::atoi(porta), com_senha ? senha : ""};
}

#define REDIS_OU_PULA(var, com_senha)                                                      \
  const std::optional<RedisDeTeste> var = Servidor(com_senha);                            \
  if (!var) GTEST_SKIP() << "the Redis test server does not run (VEMO_TEST_REDIS_HOST is not set)"

// A side connection for looking at the server the way the store does not.
// Another test's CLIENT KILL may end its connection: it reconnects once.
class Admin {
 public:
  explicit Admin(const RedisDeTeste& s) : s_(s) { Conectar(); }
  ~Admin() { redisFree(ctx_); }
  // The reply as text (integers in decimal, nil as "(nil)").
  std::string Comando(const std::vector<std::string>& args) {
    std::string out = Uma(args);
    if (out != "(erro)") return out;
    redisFree(ctx_);
    Conectar();
    return Uma(args);
  }

 private:
  void Conectar() {
    ctx_ = redisConnect(s_.host.c_str(), s_.porta);
    EXPECT_TRUE(ctx_ != nullptr && ctx_->err == 0);
    if (!s_.senha.empty()) Uma({"AUTH", s_.senha});
  }
  std::string Uma(const std::vector<std::string>& args) {
    std::vector<const char*> p;
    std::vector<size_t> l;
    for (const std::string& a : args) {
      p.push_back(a.data());
      l.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(redisCommandArgv(ctx_, static_cast<int>(p.size()), p.data(), l.data()));
    if (r == nullptr) return "(erro)";
    std::string out = r->type == REDIS_REPLY_INTEGER ? std::to_string(r->integer)
                      : r->type == REDIS_REPLY_NIL   ? "(nil)"
                                                     : std::string(r->str, r->len);
    freeReplyObject(r);
    return out;
  }

  RedisDeTeste s_;
  redisContext* ctx_ = nullptr;
};

std::string ChaveUnica(const std::string& nome) {
  static std::atomic<int> n{0};
  return "teste:" + std::to_string(::getpid()) + ":" + std::to_string(n++) + "|" + nome;
}

// A store on its own pool and breaker, the breaker on a fake clock.
struct Loja {
  Loja(const std::string& host, int porta, const std::string& senha, int conexoes = 2)
      : pool(host, porta, senha, conexoes, 1s) {}
  platform::os::testing::FakeClock clock;
  RedisBreaker breaker{clock};
  TSimpleRedisPool pool;
  TCacheServiceRedis store{pool, breaker, 60};
};

class RedisReal : public ::testing::TestWithParam<bool> {};

TEST_P(RedisReal, RoundTripWithTtlsAndUtf8) {
  REDIS_OU_PULA(s, GetParam());
  Loja loja(s->host, s->porta, s->senha);
  TCacheServiceRedis& store = loja.store;
  Admin admin(*s);

  const std::string padrao = ChaveUnica("padrão:çé"), sem_expirar = ChaveUnica("sem"), curto = ChaveUnica("curto");
  store.SetValue(padrao, "ação|日本", 0);
  store.SetValue(sem_expirar, "x", -5);
  store.SetValue(curto, "y", 7);

  std::string v;
  EXPECT_TRUE(store.GetValue(padrao, v));
  EXPECT_EQ(v, "ação|日本");
  // Stored as Base64 of the UTF-8 bytes, under the key's UTF-8 bytes.
  EXPECT_EQ(admin.Comando({"GET", padrao}), "YcOnw6NvfOaXpeacrA==");
  EXPECT_EQ(admin.Comando({"TTL", padrao}), "60");
  EXPECT_EQ(admin.Comando({"TTL", sem_expirar}), "-1");
  EXPECT_EQ(admin.Comando({"TTL", curto}), "7");

  store.ClearValue(padrao);
  EXPECT_FALSE(store.GetValue(padrao, v));
  EXPECT_EQ(v, "");
  EXPECT_FALSE(store.GetValue(ChaveUnica("nunca gravada"), v));
  // A stored empty value reads as a miss.
  store.SetValue(padrao, "", 5);
  EXPECT_FALSE(store.GetValue(padrao, v));
  EXPECT_FALSE(loja.breaker.TemporariamenteDesabilitado());
  admin.Comando({"DEL", sem_expirar, curto, padrao});
}

TEST_P(RedisReal, ReconnectsAfterClientKill) {
  REDIS_OU_PULA(s, GetParam());
  Loja loja(s->host, s->porta, s->senha);
  TCacheServiceRedis& store = loja.store;
  const std::string chave = ChaveUnica("kill");
  store.SetValue(chave, "antes", 30);
  ASSERT_EQ(loja.pool.Count(), 1);

  Admin admin(*s);
  ASSERT_NE(admin.Comando({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}), "0");
  std::string v;
  // The idle connection is dead; the command reconnects (with AUTH) and runs again.
  EXPECT_TRUE(store.GetValue(chave, v));
  EXPECT_EQ(v, "antes");
  EXPECT_EQ(loja.pool.Count(), 1);
  EXPECT_FALSE(loja.breaker.TemporariamenteDesabilitado());
  admin.Comando({"DEL", chave});
}

// The factory given BuildRedisStore hands each thread a store on the server.
TEST_P(RedisReal, TheFactoryBuildsTheRedisStoreOfTheSettings) {
  REDIS_OU_PULA(s, GetParam());
  platform::os::testing::FakeClock clock;
  CacheSettings settings{TTipoCacheRedis::tcServidor, s->host, s->porta, s->senha};
  CacheServiceFactory fabrica(clock, [&] { return settings; }, ::testing::TempDir(), BuildRedisStore);
  ICacheServicePtr servico = fabrica.PegarCacheService();
  ASSERT_NE(dynamic_cast<TCacheServiceRedis*>(servico.get()), nullptr);
  const std::string chave = ChaveUnica("fabrica");
  servico->SetValue(chave, "valor", 0);
  Admin admin(*s);
  EXPECT_EQ(admin.Comando({"TTL", chave}), "60");
  std::string v;
  EXPECT_TRUE(servico->GetValue(chave, v));
  EXPECT_EQ(v, "valor");
  admin.Comando({"DEL", chave});
}

INSTANTIATE_TEST_SUITE_P(SemESemSenha, RedisReal, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ComSenha" : "SemSenha"; });

TEST(RedisAuth, WrongOrMissingPasswordFailsWithoutShowingIt) {
  REDIS_OU_PULA(s, true);
  const std::string plantada = "senha-plantada-9f3c";
  for (const std::string& senha : {plantada, std::string()}) {
    SCOPED_TRACE(senha);
    if (senha == plantada) {
      try {
        TSimpleRedis r(s->host, s->porta, senha);
        ADD_FAILURE() << "a wrong password was accepted";
      } catch (const RedisError& e) {
        EXPECT_EQ(e.what(), kRedisSenhaInvalida);
      }
    }
    // Without AUTH the server refuses the command: a miss and an open breaker.
    Loja loja(s->host, s->porta, senha);
    loja.store.SetValue(ChaveUnica("auth"), "v", 5);
    EXPECT_TRUE(loja.breaker.TemporariamenteDesabilitado());
    // A refused AUTH leaves no connection; a NOAUTH reply comes over a sound one.
    EXPECT_EQ(loja.pool.Count(), senha.empty() ? 1 : 0);
  }
}

TEST(RedisPool, TwentyFirstAcquireWaitsForARelease) {
  REDIS_OU_PULA(s, false);
  TSimpleRedisPool curto(s->host, s->porta, s->senha, kRedisPoolSize, 200ms);
  std::vector<std::unique_ptr<TSimpleRedis>> emprestadas;
  for (int i = 0; i < kRedisPoolSize; ++i) emprestadas.push_back(curto.Acquire());
  try {
    curto.Acquire();
    ADD_FAILURE() << "a 21st connection was lent";
  } catch (const RedisError& e) {
    EXPECT_EQ(e.what(), kRedisTimeoutPool);
  }
  EXPECT_EQ(curto.Count(), kRedisPoolSize);
  for (auto& r : emprestadas) curto.Release(std::move(r));

  TSimpleRedisPool pool(s->host, s->porta, s->senha, kRedisPoolSize, kRedisAcquireTimeout);
  emprestadas.clear();
  for (int i = 0; i < kRedisPoolSize; ++i) emprestadas.push_back(pool.Acquire());
  TSimpleRedis* devolvida = emprestadas.back().get();
  std::unique_ptr<TSimpleRedis> recebida;
  std::thread espera([&] { recebida = pool.Acquire(); });
  pool.Release(std::move(emprestadas.back()));
  emprestadas.pop_back();
  espera.join();
  EXPECT_EQ(recebida.get(), devolvida);
  EXPECT_EQ(pool.Count(), kRedisPoolSize);

  // A connection that comes back broken is freed and its slot is free again.
  pool.Release(std::move(recebida));
  for (auto& r : emprestadas) pool.Release(std::move(r));
  EXPECT_EQ(pool.Count(), kRedisPoolSize);
}

TEST(RedisBreakerTest, OpensForSixtySecondsOnADeadServer) {
  REDIS_OU_PULA(s, false);
  platform::os::testing::FakeClock clock;
  RedisBreaker breaker(clock);
  TSimpleRedisPool morto("127.0.0.1", platform::os::testing::FreeLoopbackPort(), "", 2, 1s);
  TSimpleRedisPool vivo(s->host, s->porta, s->senha, 2, 1s);
  TCacheServiceRedis store_morto(morto, breaker, 60);
  TCacheServiceRedis store(vivo, breaker, 60);
  Admin admin(*s);
  const std::string chave = ChaveUnica("breaker");

  std::string v;
  EXPECT_FALSE(store_morto.GetValue(chave, v));
  EXPECT_EQ(morto.Count(), 0);
  ASSERT_TRUE(breaker.TemporariamenteDesabilitado());

  // No Redis traffic at all while open, whatever the server.
  clock.Advance(59s);
  store.SetValue(chave, "v", 30);
  EXPECT_EQ(admin.Comando({"EXISTS", chave}), "0");
  EXPECT_EQ(vivo.Count(), 0);

  clock.Advance(1s);
  EXPECT_FALSE(breaker.TemporariamenteDesabilitado());
  store.SetValue(chave, "v", 30);
  EXPECT_TRUE(store.GetValue(chave, v));
  EXPECT_EQ(v, "v");

  // A new failure re-opens it for another 60 s.
  store_morto.ClearValue(chave);
  EXPECT_TRUE(breaker.TemporariamenteDesabilitado());
  EXPECT_FALSE(store.GetValue(chave, v));
  admin.Comando({"DEL", chave});
}

// A scripted server on loopback: to every connection it reads one request and
// writes `resposta`, then closes the connection when `fecha` is set (otherwise
// it answers every request on it the same way). It stops
// with the object.
class FakeRedis {
 public:
  FakeRedis(std::string resposta, bool fecha) : resposta_(std::move(resposta)), fecha_(fecha) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("fake redis: bind");
    }
    porta_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Servir(); });
  }
  ~FakeRedis() {
    parar_ = true;
    thread_.join();
    for (int c : abertas_) ::close(c);
    ::close(fd_);
  }
  int Porta() const { return porta_; }

 private:
  void Servir() {
    while (!parar_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      char buf[4096];
      pollfd pc{c, POLLIN, 0};
      if (fecha_) {
        if (::poll(&pc, 1, 2000) > 0 && ::recv(c, buf, sizeof(buf), 0) > 0) Responder(c);
        // The end of the stream first, as a server going away sends it; a
        // client still writing then meets a broken pipe.
        ::shutdown(c, SHUT_WR);
        std::this_thread::sleep_for(20ms);
        ::close(c);
        continue;
      }
      // Kept open: one answer per request until the client leaves.
      abertas_.push_back(c);
      while (!parar_) {
        if (::poll(&pc, 1, 20) <= 0) continue;
        if (::recv(c, buf, sizeof(buf), 0) <= 0) break;
        Responder(c);
      }
    }
  }

  void Responder(int c) { (void)!::send(c, resposta_.data(), resposta_.size(), MSG_NOSIGNAL); }

  std::string resposta_;
  bool fecha_;
  int fd_ = -1;
  int porta_ = 0;
  std::atomic<bool> parar_{false};
  std::vector<int> abertas_;
  std::thread thread_;
};

TEST(RedisFakeServer, GarbageOrCloseMidReplyFailsAndDropsTheConnection) {
  struct Caso {
    const char* nome;
    std::string resposta;
  };
  for (const Caso& caso : {Caso{"garbage", "?isto nao e RESP\r\n"}, Caso{"closes mid-reply", "$10\r\nabc"},
                           Caso{"closes before replying", ""}}) {
    SCOPED_TRACE(caso.nome);
    FakeRedis fake(caso.resposta, true);
    Loja loja("127.0.0.1", fake.Porta(), "");
    EXPECT_THROW(loja.pool.Execute([](TSimpleRedis& r) { r.GetValue("k"); }), RedisError);
    EXPECT_EQ(loja.pool.Count(), 0);

    std::string v = "velho";
    EXPECT_FALSE(loja.store.GetValue("k", v));
    EXPECT_EQ(v, "");
    EXPECT_TRUE(loja.breaker.TemporariamenteDesabilitado());
    EXPECT_EQ(loja.pool.Count(), 0);
  }
}

TEST(RedisFakeServer, PeerClosingDuringALongWriteIsAFailureNotASignal) {
  FakeRedis fake("", true);
  TSimpleRedisPool pool("127.0.0.1", fake.Porta(), "", 2, 1s);
  const std::string grande(8 << 20, 'x');
  EXPECT_THROW(pool.Execute([&](TSimpleRedis& r) { r.SetValue("k", grande, 10); }), RedisError);
  EXPECT_EQ(pool.Count(), 0);
}

TEST(RedisFakeServer, SetAnsweredWithAnErrorIsAFailure) {
  FakeRedis fake("-READONLY You can't write against a read only replica.\r\n", false);
  Loja loja("127.0.0.1", fake.Porta(), "");
  try {
    loja.pool.Execute([](TSimpleRedis& r) { r.SetValue("k", "v", 10); });
    ADD_FAILURE() << "an error reply counted as stored";
  } catch (const RedisError& e) {
    EXPECT_EQ(std::string(e.what()),
              std::string(kRedisRespostaInesperada) + "READONLY You can't write against a read only replica.");
  }
  // The connection itself is sound and stays in the pool.
  EXPECT_EQ(loja.pool.Count(), 1);

  loja.store.SetValue("k", "v", 0);
  EXPECT_TRUE(loja.breaker.TemporariamenteDesabilitado());
}

}  // namespace
}  // namespace broker::core
