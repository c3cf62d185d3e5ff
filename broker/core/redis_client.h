// A minimal blocking Redis client (RESP2 through hiredis) and a bounded pool of
// such clients shared by the process.
//
//   TSimpleRedisPool& pool = PegarPoolRedis("127.0.0.1", 6379, senha);
//   pool.Execute([&](TSimpleRedis& r) { r.SetValue("k", "v", 60); });
//
// Every failure is a RedisError whose text never holds the password.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/mutex.h"

struct redisContext;

namespace broker::core {

inline constexpr std::string_view kRedisSenhaInvalida = "Falha na autenticação Redis: senha inválida.";
inline constexpr std::string_view kRedisPoolEncerrado = "Pool de conexões Redis encerrado";
inline constexpr std::string_view kRedisTimeoutPool = "Timeout aguardando conexão Redis no pool";
inline constexpr std::string_view kRedisRespostaInesperada = "Resposta inesperada do Redis: ";

class RedisError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One connection. Thread rule: one thread at a time (the pool's borrower).
class TSimpleRedis {
 public:
  static constexpr std::chrono::milliseconds kTimeout{2000};  // connect and read

  // Connects at once (and authenticates when `senha` is not empty).
  TSimpleRedis(std::string host, int port, std::string senha);
  ~TSimpleRedis();
  TSimpleRedis(const TSimpleRedis&) = delete;
  TSimpleRedis& operator=(const TSimpleRedis&) = delete;

  bool IsConnected() const;
  // The value, or empty when the key has none (a missing key, an error reply,
  // a stored text that is not Base64).
  std::string GetValue(std::string_view key);
  // TTL above 0: expires after TTL seconds; otherwise no expiry. Throws when
  // the server answers with an error reply.
  bool SetValue(std::string_view key, std::string_view value, int ttl);
  void ClearValue(std::string_view key);

 private:
  struct ReplyDeleter {
    void operator()(void* reply) const;
  };
  using Reply = std::unique_ptr<void, ReplyDeleter>;

  void Conectar();
  void Desconectar();
  // Sends one command and reads its reply, reconnecting and trying once more
  // after an error of the connection.
  template <class Check>
  auto ExecutarComando(std::initializer_list<std::string_view> args, Check check);
  Reply Enviar(std::initializer_list<std::string_view> args);

  std::string host_;
  int port_;
  std::string senha_;
  redisContext* ctx_ = nullptr;
};

// The replies a server's `bytes` hold (RESP2), read one after another as a
// connection reads them, each made what the login, GetValue, SetValue and
// ClearValue make of it: "autenticado" or "recusado", "|" the value read,
// then SetValue's and ClearValue's verdicts ("|aceita" or the RedisError's
// text). An incomplete last reply is left unread; a protocol error throws
// RedisError. For the fuzz target and tests. Safe for concurrent use.
std::vector<std::string> LerRespostasRedis(std::string_view bytes);

// Thread rule: safe for concurrent use; connections are created and freed
// outside the lock.
class TSimpleRedisPool {
 public:
  TSimpleRedisPool(std::string host, int port, std::string senha, int max_size,
                   std::chrono::milliseconds acquire_timeout);
  ~TSimpleRedisPool();
  TSimpleRedisPool(const TSimpleRedisPool&) = delete;
  TSimpleRedisPool& operator=(const TSimpleRedisPool&) = delete;

  int MaxSize() const { return max_size_; }
  // Connections that exist (idle, lent out, or being created).
  int Count() const;

  std::unique_ptr<TSimpleRedis> Acquire();
  void Release(std::unique_ptr<TSimpleRedis> redis);
  void Execute(const std::function<void(TSimpleRedis&)>& action);

 private:
  const std::string host_;
  const int port_;
  const std::string senha_;
  const int max_size_;
  const std::chrono::milliseconds acquire_timeout_;
  mutable platform::Mutex mu_;
  platform::CondVar livre_;
  std::deque<std::unique_ptr<TSimpleRedis>> idle_ GUARDED_BY(mu_);
  int count_ GUARDED_BY(mu_) = 0;
  bool shutting_down_ GUARDED_BY(mu_) = false;
};

inline constexpr int kRedisPoolSize = 20;
inline constexpr std::chrono::milliseconds kRedisAcquireTimeout{5000};

// The process-wide pool, created by the first call (20 connections, 5 s to
// acquire); later calls get the same pool whatever their arguments.
TSimpleRedisPool& PegarPoolRedis(const std::string& host, int port, const std::string& senha);

}  // namespace broker::core
