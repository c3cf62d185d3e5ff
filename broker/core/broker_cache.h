// The broker's process-wide in-memory cache: de-duplication of identical
// requests in flight, session cookies by session token with the time of each
// token's last request, usage records of worker connections, cached user
// rights, per-session texts and selections, the lookup caches (a first level in memory,
// a second in the thread's cache service, generation numbers per connection and
// query) and the disk result cache (file_cache.h).
//
//   TPirelCache cache(clock, Estatisticas());
//   CachedRequest req;  // filled by the request front
//   if (!cache.CheckRequestIncache(req)) {
//     ... process, fill req.OutHead / OutBody / OutStatus ...
//     cache.ReturnCallCache(req);   // same thread: hands the answer to duplicates
//   }
//
// Lock order: this cache's lock → session-token store → statistics lists, never
// the reverse (annotated on the lock towards the statistics). The lock is
// re-entrant: code that holds it (Mu()) may call any method of this object,
// and the token store may call RemoveCookie under it. The selection-validation
// marks have a lock of their own, taken alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "broker/core/cache_service.h"
#include "broker/core/cookie_sessions.h"
#include "broker/core/file_cache.h"
#include "broker/core/session_cookie.h"
#include "broker/core/statistics.h"
#include "platform/os/clock.h"
#include "platform/os/mutex.h"
#include "platform/rest/http_types.h"
#include "platform/rest/json.h"
#include "platform/rest/mvc_session.h"
#include "product/stopwatch.h"

namespace broker::core {

// Usage record of one worker connection.
struct TnClientInfo {
  bool Ativo = false;
  std::string UltimoUso;  // "HH:MM:SS:ZZZ" of the last use
  std::string FirstRequest;
  std::string LastRequest;
  std::string LastRequestParams;
  int32_t TotalRequests = 0;
};

// What the request front hands to the request hooks: the request as received
// and the answer it will send (filled by the front, or by CheckRequestIncache
// for a duplicate).
struct CachedRequest {
  platform::rest::Request In;
  std::string OutHead;
  std::string OutBody;
  int OutStatus = 200;
  uint32_t OutInternalState = 0;
};

inline constexpr std::string_view kTimeoutCache = "Timeout aguardando resposta do servidor.";

struct OpcoesPirelCache {
  // Pause before each look of a duplicate at the first request's answer.
  platform::os::Clock::Duration intervalo_espera = std::chrono::milliseconds(500);
  // Looks after which a waiting duplicate gives up with 504.
  int limite_esperas = 240;
  // With more duplicates than this waiting, the oldest one answers 307.
  int limite_duplicadas = 5;
  // The first-generation pool's stop flag: waiting duplicates end at once and
  // keep the answer they had.
  std::stop_token parada;
  // How the program's session cookies are read and made, and their tokens
  // (cookie_sessions.h); not owned, must outlive the cache. Null: cookies are
  // read as the broker's record without tokens, and no URL token names a
  // session.
  CookieSessions* sessions = nullptr;
  // The longest URL token CheckTokenCookie takes (the rest is cut); 0: no limit.
  size_t max_token_length = 0;
  // The login's administrator check of a posted body (CheckLogInComoADMBody):
  // true when the body is a valid administrator login. Empty: no body logs in.
  std::function<bool(platform::rest::MvcSession& sessao, std::string_view body)> check_admin_body;
  // GeCookieStats as the job programs answer it: a session whose token has no
  // last-request mark counts as fresh (Expirados stays 0), and the map sizes
  // start with DicSelecaoValidar.
  bool job_cookie_stats = false;
  // The disk result cache that FindCache / RegisterCache / CleanCache use; not
  // owned, must outlive the cache.
  FileBackedCache* arquivos = nullptr;
  // The calling thread's cache service, the lookups' second level and home
  // of the generation numbers (CacheServiceFactory::PegarCacheService); empty
  // or answering null: second-level reads miss, generations read 0, writes
  // are skipped.
  std::function<ICacheServicePtr()> servico_cache;
};

// Thread rule: every method is safe for concurrent use. Map work runs under
// mu_; waits run outside it. CheckTokenCookie reads and makes sessions (and
// so asks the token store) under it; the session listings outside it.
class TPirelCache {
 public:
  static constexpr int kLimiteContadorLimpeza = 100;
  static constexpr auto kInatividadeToken = std::chrono::minutes(30);
  static constexpr auto kValidadeDireitos = std::chrono::minutes(10);
  static constexpr auto kValidadeConfigTemp = std::chrono::minutes(20);
  static constexpr size_t kLimiteBodyClientInfo = 1000;

  // `clock` and `estatisticas` must outlive this object.
  TPirelCache(platform::os::Clock& clock, Statistics& estatisticas, OpcoesPirelCache opcoes = {});
  TPirelCache(const TPirelCache&) = delete;
  TPirelCache& operator=(const TPirelCache&) = delete;
  ~TPirelCache();

  // The object's lock, for callers that must run several calls as one step.
  platform::RecursiveMutex& Mu() RETURN_CAPABILITY(mu_) { return mu_; }

  // ---- Request hooks

  // The request's de-duplication key: lower-case hexadecimal MD5 of the
  // session cookie's value + the URL + the body (the whole text). A JSON
  // object body whose "PROCESSID" member is a non-zero number counts with that
  // member set to 0 (its JSON text, URL-decoded). Empty when it cannot be built.
  static std::string GerarChaveRequest(const platform::rest::Request& request);

  // Before a request is processed. False: the request is the first of its key
  // (or has no key) and must be processed, then handed to ReturnCallCache on
  // this thread. True: an identical request is in flight and `req` holds its
  // answer, or 504 with the JSON string of kTimeoutCache after the wait limit,
  // or 307 when too many duplicates wait and this is the oldest; with the pool
  // stopping, the answer fields are left as they were. Blocks the calling
  // thread while it waits.
  bool CheckRequestIncache(CachedRequest& req);
  // Publishes `req`'s answer to the duplicates waiting for the request that
  // this thread's last CheckRequestIncache answered false for.
  void ReturnCallCache(const CachedRequest& req);

  // Before a request is routed: moves the session it carries into its Cookie
  // header and tags the thread's active request with the session's base and
  // user. The session comes, first that applies, as:
  //  - a URL token (the text after the URL's first "token=" up to "&"): the
  //    token's cached cookie, or one made for the token's session;
  //  - a body holding "logonname" (any case) that check_admin_body accepts: a
  //    cookie of an empty session;
  //  - the request's own session cookie.
  // The cookie replaces the first Cookie field's value, or is added as one;
  // the session's token gets its last request registered. A token or cookie
  // that names no session (unknown, expired, tampered) leaves the request as
  // it was. Runs under this cache's lock; logs nothing.
  void CheckTokenCookie(platform::rest::Request& request, platform::rest::MvcSession& sessao);

  // ---- Cookies and sessions

  std::string GetCookie(std::string_view token);
  void SetCookie(std::string_view token, std::string_view cookie);
  // Drops the cookie and the token's last-request stopwatch.
  void RemoveCookie(std::string_view token);
  // Starts the token's stopwatch now; every kLimiteContadorLimpeza calls the
  // tokens idle for more than kInatividadeToken lose cookie and stopwatch.
  void RegistrarUltimaRequest(std::string_view token);
  void LimparUltimasRequests();
  // Microseconds since the token's last request; 0 when it has none.
  int64_t TempoUltimaRequest(std::string_view token);
  // {"Ativos5","Ativos10","AtivosMais10","Expirados","DicSelecaoTextoExibir",
  //  "DicCookies","DicLastRequest","DicClientInfo","DicCacheRequest"}: counts
  //  of sessions by idle time, then the sizes of those maps; the job form
  //  (job_cookie_stats) has "DicSelecaoValidar" before "DicSelecaoTextoExibir".
  std::string GeCookieStats(const platform::rest::MvcSession& sessao);
  // {"Conexoes":[{"DataBase","Usuarios"}],"Sessoes":[{"CodigoUsuario","Conexao","Usuario","UltimaRequest"}]}
  std::string GetActiveConections(const platform::rest::MvcSession& sessao);

  // ---- Worker connections (names compared upper-cased)

  // Records one use with the thread's request context (route, masked
  // parameters, start of the body).
  void AddClientInfo(std::string_view nome, bool ativo);
  void UpdateClientInfo(std::string_view nome, bool ativo);
  std::optional<TnClientInfo> GetClientInfo(std::string_view nome);
  void RemoveClientInfo(std::string_view nome);

  // ---- User rights (keys upper-cased; entries live kValidadeDireitos)

  // Stores `direitos` with its "TimeOut" member set to now + kValidadeDireitos
  // (UTC, "yyyy-mm-ddThh:nn:ss.zzzZ").
  void AddDireitosUsuario(std::string_view chave, platform::json::Value direitos);
  bool GetDireitosUsuario(std::string_view chave, platform::json::Value& direitos);
  // Drops the rights whose key holds the upper-cased connection followed by "|".
  void DescartarCacheDireitos(std::string_view conexao);

  // ---- Per-session texts

  std::string GetProductFruitsUser(std::string_view sessao);
  void SetProductFruitsUser(std::string_view sessao, std::string_view usuario);
  // The text while at most 20 whole minutes have passed since it was stored.
  std::string GetConfigTemp(std::string_view sessao);
  void SetConfigTemp(std::string_view sessao, std::string_view texto);

  // ---- Selections of a session. A session document is the session's record
  // as a JSON object; its members are read without regard to case.

  static constexpr auto kValidadeSelecao = std::chrono::minutes(10);

  // The selection text to display stored under the session's `Conexao` and
  // `CodigoUsuario` and the module; "" when none.
  std::string GetSelecaoTextoExibir(const platform::json::Value& sessao, std::string_view modulo);
  // Stores the text; an empty text removes it.
  void SetSelecaoTextoExibir(const platform::json::Value& sessao, std::string_view modulo, std::string_view selecao);
  // Whether the session (its `ID`) must validate its selection of the module:
  // true on first use and, restarting the mark, when more than
  // kValidadeSelecao has passed since the mark; false otherwise.
  bool DeveValidarSelecao(const platform::json::Value& sessao, std::string_view modulo);

  // ---- Lookup caches. First-level keys of one connection and query begin
  // with "LKP|" + connection + "|" + query + "|"; the callers build them.

  static constexpr size_t kLimiteLookup = 5000;
  static constexpr auto kValidadeGeracaoLocal = std::chrono::seconds(2);
  static constexpr int kTTLGeracao = 86400;

  // True and the value while the key's first-level entry lives (the read
  // counts as a use); an expired entry is dropped: false and null.
  bool FindCacheLookup(std::string_view chave, platform::json::Value& valor);
  // Stores the value for `minutos`; a new key with kLimiteLookup entries stored
  // first drops the least recently used tenth.
  void RegisterCacheLookup(std::string_view chave, platform::json::Value valor, int minutos);
  void LimparCacheLookup();
  // Drops every first-level key that starts with `prefixo` (case-sensitive).
  void InvalidarLookupPrefixo(std::string_view prefixo);
  void InvalidarCacheLookupL1(std::string_view conexao, std::string_view consulta);
  // The second level, under "LKP:" + MD5 of the key, as JSON text; errors of
  // the cache service read as a miss and skip the write.
  bool FindCacheLookupL2(std::string_view chave, platform::json::Value& valor);
  void RegisterCacheLookupL2(std::string_view chave, const platform::json::Value& valor, int segundos);
  // The generation of a connection and query ("LKPGEN:" + connection + "|" +
  // query in the cache service; 0 when missing or unreadable), asked of the
  // cache service at most once per kValidadeGeracaoLocal.
  int64_t GetGeracaoLookup(std::string_view conexao, std::string_view consulta);
  // Adds 1 to the stored generation (kept kTTLGeracao seconds) and drops the
  // first-level entries of the connection and query; nothing for a blank query.
  void BumpGeracaoLookup(std::string_view conexao, std::string_view consulta);

  // ---- Disk result cache (file_cache.h); std::logic_error without one

  platform::json::Value FindCache(const platform::json::Array& partes);
  void RegisterCache(const platform::json::Array& partes, const platform::json::Value& valor);
  void CleanCache();

 private:
  struct TRequestStatus {
    bool Status = false;
    int32_t calls = 0;
    std::string OutHead;
    std::string OutBody;
    int OutStatus = 0;
    uint32_t OutInternalState = 0;
    std::vector<std::thread::id> FCallThreads;
  };
  struct TCacheConfigTempo {
    platform::os::Clock::WallTime DataHora;
    std::string Cache;
  };
  struct TnLookupCacheItem {
    platform::json::Value Valor;
    platform::os::Clock::MonoTime Expira;
    platform::os::Clock::MonoTime UltimoUso;
  };
  enum class FimEspera { kResposta, kTimeout, kRedirect, kParada };

  FimEspera AguardarResposta(const std::string& chave, CachedRequest& req);
  void LimparUltimasRequestsLocked() REQUIRES(mu_);
  void RegistrarUltimaRequestLocked(std::string_view token) REQUIRES(mu_);
  // Puts the cookie item in the request, tags the active request with its
  // session and registers the session token's last request.
  void AdotarCookieLocked(platform::rest::Request& request, const platform::rest::MvcSession& sessao,
                          std::string_view item) REQUIRES(mu_);
  // The active request's base and user, and the token's last request.
  void UsarSessaoLocked(const CookieSession& s) REQUIRES(mu_);
  void LimparDireitosVencidosLocked() REQUIRES(mu_);
  void EvictarLookupLRULocked() REQUIRES(mu_);
  // The thread's cache service; null when there is none.
  ICacheServicePtr ServicoCache();
  // The stored generation read from the cache service; 0 when missing or unreadable.
  int64_t LerGeracao(const std::string& chave_local);
  template <class F>
  void ParaCadaSessao(const platform::rest::MvcSession& sessao, F&& f);

  platform::os::Clock& clock_;
  Statistics& estatisticas_;
  const OpcoesPirelCache opcoes_;
  // The broker's record without tokens, when the options name no sessions.
  RecordSessions<TCookieDataModulo> sem_tokens_;
  CookieSessions& sessoes_;

  platform::RecursiveMutex mu_ ACQUIRED_BEFORE(estatisticas_.RequestsLock());
  std::map<std::string, std::string, std::less<>> FDicCookies GUARDED_BY(mu_);
  std::map<std::string, product::TnTempo, std::less<>> FDicLastRequest GUARDED_BY(mu_);
  std::map<std::string, TnClientInfo, std::less<>> FDicClientInfo GUARDED_BY(mu_);
  std::map<std::string, TRequestStatus, std::less<>> FDicCacheRequest GUARDED_BY(mu_);
  std::map<std::string, std::string, std::less<>> FDicCacheProductFruits GUARDED_BY(mu_);
  std::map<std::string, TCacheConfigTempo, std::less<>> FDicConfigTempo GUARDED_BY(mu_);
  std::map<std::string, platform::json::Value, std::less<>> FDicDireitosUsuarios GUARDED_BY(mu_);
  std::map<std::string, TnLookupCacheItem, std::less<>> FDicLookup GUARDED_BY(mu_);
  std::map<std::string, TnLookupCacheItem, std::less<>> FDicGeracaoLocal GUARDED_BY(mu_);
  std::map<std::string, std::string, std::less<>> FDicSelecaoTextoExibir GUARDED_BY(mu_);
  uint32_t FContadorLimpeza GUARDED_BY(mu_) = 0;

  // Never held together with mu_.
  platform::Mutex selecao_mu_;
  std::map<std::string, product::TnTempo, std::less<>> FDicSelecaoValidar GUARDED_BY(selecao_mu_);
};

}  // namespace broker::core
