/*
 * Speaks to Redis through hiredis and lends connections from a bounded pool. Execute borrows a
 * connection, runs the caller's action and gives the connection back whether or not the action
 * throws. Inside the action each command goes through ExecutarComando, which reconnects if needed,
 * sends through Enviar and hands the reply to a small check function that turns it into a result
 * or a RedisError. Two kinds of failure are kept apart: a broken connection is retried once and
 * then dropped from the pool, while an error reply leaves the connection fit for reuse.
 */
#include "broker/core/redis_client.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <mutex>
#include <utility>
#include <vector>

#include "platform/cipher/cipher.h"
#include "platform/os/sigpipe_guard.h"

namespace broker::core {

namespace {

// Splits into whole seconds and the remainder in microseconds: 1500 ms gives tv_sec 1 and tv_usec
// 500000.
timeval ComoTimeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

redisReply* Resposta(void* reply) { return static_cast<redisReply*>(reply); }

// Gives a reply as text for comparisons and error messages. Integer and nil replies carry no
// string, so 3 becomes ":3" and a nil reply shows its hiredis type number.
std::string TextoDaResposta(const redisReply* r) {
  if (r->str != nullptr) return std::string(r->str, r->len);
  if (r->type == REDIS_REPLY_INTEGER) return ":" + std::to_string(r->integer);
  return "tipo " + std::to_string(r->type);
}

// What each command makes of its reply.
bool AutenticacaoAceita(const redisReply* r) { return r->type == REDIS_REPLY_STATUS && TextoDaResposta(r) == "OK"; }

std::string ValorLido(const redisReply* r) {
  // A missing key, an error or a status reply: no value.
  if (r->type != REDIS_REPLY_STRING) return {};
  try {
    return platform::cipher::Base64Decode(std::string_view(r->str, r->len));
  } catch (const platform::cipher::CipherError&) {
    // Not a value we stored (another client's, or damaged): a miss, not a
    // failure of the connection that would open the circuit breaker.
    return {};
  }
}

// Only an error reply counts as a refusal. The throw happens after the reply was read in full, so
// the connection stays usable.
bool GravacaoAceita(const redisReply* r) {
  if (r->type == REDIS_REPLY_ERROR) throw RedisError(std::string(kRedisRespostaInesperada) + TextoDaResposta(r));
  return true;
}

// The number of removed keys is ignored, so deleting an absent key (reply 0) succeeds like
// deleting a present one.
int RemocaoAceita(const redisReply* r) {
  if (r->type != REDIS_REPLY_INTEGER) throw RedisError(std::string(kRedisRespostaInesperada) + TextoDaResposta(r));
  return 0;
}

}  // namespace

void TSimpleRedis::ReplyDeleter::operator()(void* reply) const { freeReplyObject(reply); }

TSimpleRedis::TSimpleRedis(std::string host, int port, std::string senha)
    : host_(std::move(host)), port_(port), senha_(std::move(senha)) {
  Conectar();
}

TSimpleRedis::~TSimpleRedis() { Desconectar(); }

bool TSimpleRedis::IsConnected() const { return ctx_ != nullptr && ctx_->err == 0; }

void TSimpleRedis::Conectar() {
  ctx_ = redisConnectWithTimeout(host_.c_str(), port_, ComoTimeval(kTimeout));
  if (ctx_ == nullptr) throw RedisError("Falha ao conectar ao Redis: sem memória");
  if (ctx_->err != 0) {
    std::string erro = "Falha ao conectar ao Redis em " + host_ + ":" + std::to_string(port_) + ": " + ctx_->errstr;
    Desconectar();
    throw RedisError(erro);
  }
  // The timeout given at connection covers only the connecting. This one bounds the reads and
  // writes that follow, and is set before AUTH so that a silent server cannot hold that up either.
  const timeval leitura = ComoTimeval(kTimeout);
  if (redisSetTimeout(ctx_, leitura) != REDIS_OK) {
    Desconectar();
    throw RedisError("Falha ao configurar o tempo limite do Redis");
  }
  if (senha_.empty()) return;
  // Sent through Enviar directly, since ExecutarComando may itself call Conectar. It runs on every
  // new connection, so a reconnection is authenticated before the command is repeated.
  Reply r = Enviar({"AUTH", senha_});
  if (!AutenticacaoAceita(Resposta(r.get()))) {
    Desconectar();
    throw RedisError(std::string(kRedisSenhaInvalida));
  }
}

void TSimpleRedis::Desconectar() {
  if (ctx_ != nullptr) redisFree(ctx_);
  ctx_ = nullptr;
}

// Sends the arguments as one RESP array (binary-safe lengths in bytes) and
// reads one reply. A failure of the connection throws; the context is then
// unusable and IsConnected is false.
TSimpleRedis::Reply TSimpleRedis::Enviar(std::initializer_list<std::string_view> args) {
  std::vector<const char*> ptrs;
  std::vector<size_t> lens;
  for (std::string_view a : args) {
    ptrs.push_back(a.data());
    lens.push_back(a.size());
  }
  void* reply;
  {
    // A server that goes away while we write must fail the command, not end the process.
    platform::os::SigpipeGuard guard;
    reply = redisCommandArgv(ctx_, static_cast<int>(ptrs.size()), ptrs.data(), lens.data());
  }
  if (reply == nullptr) {
    std::string erro = ctx_->err != 0 ? std::string(ctx_->errstr) : "conexão perdida";
    // hiredis leaves the context unusable after any I/O or protocol error.
    if (ctx_->err == 0) ctx_->err = REDIS_ERR_EOF;
    throw RedisError("Falha na comunicação com o Redis: " + erro);
  }
  return Reply(reply);
}

// The return type is deduced from the check, so this definition must stay above the methods that
// call it.
template <class Check>
auto TSimpleRedis::ExecutarComando(std::initializer_list<std::string_view> args, Check check) {
  // At most two attempts. An idle connection may have been closed by the server, which shows only
  // when a command is sent; the second attempt then runs on a fresh connection. A command may thus
  // reach the server twice, which GET, SET with a fixed value and DEL tolerate.
  for (int tentativa = 1;; ++tentativa) {
    Reply r;
    try {
      if (!IsConnected()) {
        Desconectar();
        Conectar();
      }
      r = Enviar(args);
    } catch (const RedisError&) {
      if (tentativa >= 2) throw;
      Desconectar();
      continue;
    }
    // Outside the try, so an error raised by the check goes straight to the caller and is not
    // retried.
    return check(Resposta(r.get()));
  }
}

std::string TSimpleRedis::GetValue(std::string_view key) {
  return ExecutarComando({"GET", key}, ValorLido);
}

bool TSimpleRedis::SetValue(std::string_view key, std::string_view value, int ttl) {
  const std::string codificado = platform::cipher::Base64Encode(value);
  // Zero and negative values both store without an expiry here; the default for 0 is applied by
  // the cache store, not by the client.
  if (ttl > 0) {
    const std::string segundos = std::to_string(ttl);
    return ExecutarComando({"SET", key, codificado, "EX", segundos}, GravacaoAceita);
  }
  return ExecutarComando({"SET", key, codificado}, GravacaoAceita);
}

void TSimpleRedis::ClearValue(std::string_view key) {
  ExecutarComando({"DEL", key}, RemocaoAceita);
}

TSimpleRedisPool::TSimpleRedisPool(std::string host, int port, std::string senha, int max_size,
                                   std::chrono::milliseconds acquire_timeout)
    : host_(std::move(host)),
      port_(port),
      senha_(std::move(senha)),
      max_size_(max_size < 1 ? 1 : max_size),
      acquire_timeout_(acquire_timeout) {}

TSimpleRedisPool::~TSimpleRedisPool() {
  // Declared outside the locked block, so the idle connections are closed after the mutex is
  // released.
  std::deque<std::unique_ptr<TSimpleRedis>> fechar;
  {
    platform::MutexLock lock(mu_);
    shutting_down_ = true;
    // Lent connections stay in the count; only the idle ones being closed leave it.
    count_ -= static_cast<int>(idle_.size());
    fechar.swap(idle_);
    livre_.NotifyAll();
  }
}

int TSimpleRedisPool::Count() const {
  platform::MutexLock lock(mu_);
  return count_;
}

std::unique_ptr<TSimpleRedis> TSimpleRedisPool::Acquire() {
  // The deadline limits the wait for a free slot; opening a connection afterwards has its own
  // timeout.
  const auto prazo = std::chrono::steady_clock::now() + acquire_timeout_;
  {
    platform::MutexLock lock(mu_);
    for (;;) {
      if (shutting_down_) throw RedisError(std::string(kRedisPoolEncerrado));
      if (!idle_.empty()) {
        std::unique_ptr<TSimpleRedis> redis = std::move(idle_.front());
        idle_.pop_front();
        return redis;
      }
      if (count_ < max_size_) {
        // The slot is reserved under the lock and the connection opened after it is released.
        // Other threads can go on meanwhile, and the count, which covers idle, lent and opening
        // connections, never passes max_size_.
        ++count_;
        break;
      }
      // Checked after the idle queue and the free slots, so a connection returned just at the
      // deadline is still taken.
      if (std::chrono::steady_clock::now() >= prazo) throw RedisError(std::string(kRedisTimeoutPool));
      livre_.WaitUntil(mu_, prazo, [&]() REQUIRES(mu_) {
        return shutting_down_ || !idle_.empty() || count_ < max_size_;
      });
    }
  }
  try {
    return std::make_unique<TSimpleRedis>(host_, port_, senha_);
  } catch (...) {
    // Gives the reserved slot back and wakes a waiter that can try in its place; otherwise each
    // failed connection would shrink the pool for good.
    platform::MutexLock lock(mu_);
    --count_;
    livre_.NotifyOne();
    throw;
  }
}

void TSimpleRedisPool::Release(std::unique_ptr<TSimpleRedis> redis) {
  if (!redis) return;
  {
    platform::MutexLock lock(mu_);
    // Notified while the lock is held, so the waiter sees the change made below. Both outcomes
    // help it: an idle connection to take or a free slot to fill.
    livre_.NotifyOne();
    if (!shutting_down_ && redis->IsConnected()) {
      idle_.push_back(std::move(redis));
      return;
    }
    --count_;
  }
  // A broken connection is freed outside the lock.
  redis.reset();
}

void TSimpleRedisPool::Execute(const std::function<void(TSimpleRedis&)>& action) {
  std::unique_ptr<TSimpleRedis> redis = Acquire();
  try {
    action(*redis);
  } catch (...) {
    // Release looks at the connection's state, not at the exception: after an error reply it
    // returns to the queue, after a lost connection it is dropped.
    Release(std::move(redis));
    throw;
  }
  Release(std::move(redis));
}

// The arguments count only on the first call; later calls get the same pool whatever they pass.
TSimpleRedisPool& PegarPoolRedis(const std::string& host, int port, const std::string& senha) {
  // Never destroyed: connections lent at exit must not come back to a freed pool.
  static TSimpleRedisPool* pool = new TSimpleRedisPool(host, port, senha, kRedisPoolSize, kRedisAcquireTimeout);
  return *pool;
}

// Parses raw reply bytes without a server and runs each complete reply through the checks the
// commands use, giving one line of fields joined by "|". For ":1\r\n" the line is
// "recusado||aceita|aceita": not an accepted AUTH, no value, accepted as a SET reply and as a DEL
// reply.
std::vector<std::string> LerRespostasRedis(std::string_view bytes) {
  std::unique_ptr<redisReader, decltype(&redisReaderFree)> leitor(redisReaderCreate(), redisReaderFree);
  if (!leitor || redisReaderFeed(leitor.get(), bytes.data(), bytes.size()) != REDIS_OK) {
    throw RedisError("Falha na comunicação com o Redis: sem memória");
  }
  std::vector<std::string> lidas;
  for (;;) {
    void* lida = nullptr;
    if (redisReaderGetReply(leitor.get(), &lida) != REDIS_OK) {
      throw RedisError("Falha na comunicação com o Redis: " + std::string(leitor->errstr));
    }
    if (lida == nullptr) return lidas;  // the rest is an incomplete reply
    const std::unique_ptr<void, decltype(&freeReplyObject)> r(lida, freeReplyObject);
    const redisReply* resposta = Resposta(r.get());
    std::string texto = AutenticacaoAceita(resposta) ? "autenticado" : "recusado";
    texto += "|" + ValorLido(resposta);
    // A check that throws adds its message as the field, so one refused reply does not stop the
    // ones after it.
    for (bool (*aceita)(const redisReply*) : {GravacaoAceita, +[](const redisReply* x) { return RemocaoAceita(x) == 0; }}) {
      try {
        texto += aceita(resposta) ? "|aceita" : "|recusada";
      } catch (const RedisError& e) {
        texto += std::string("|") + e.what();
      }
    }
    lidas.push_back(std::move(texto));
  }
}

}  // namespace broker::core
