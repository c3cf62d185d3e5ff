// Session tokens: a text that stands for a whole session for 8 hours. The
// login hands it to the browser with its redirect; the request hook
// (TPirelCache::CheckTokenCookie) takes it back from a URL's "token=" and
// rebuilds the session cookie from it.
//
//   TPirelSessionToken tokens(clock, cache);        // loads "sessionTokens.data"
//   std::string t = tokens.GetSessionToken(sessao);  // the same text for 8 hours
//   TCookieDataModulo lida;
//   if (tokens.DecodificarTokenNaSession(t, lida)) ...
//   tokens.RemoveSessionToken(sessao);              // logout: token and cookie go
//
// The store keeps one token per user code and connection (MontarChave) and
// writes them to "sessionTokens.data" beside the executable (mode 0600, one
// line "key||expiry||token" per token, CR LF), so tokens survive a restart.
// A token is the session's fields joined by "!" and enciphered with the
// packages' deterministic string cipher under the session-token key
// (platform::cipher::kChaveSessao); tokens, their plain text and the passwords
// in them reach no log.
//
// Lock order: the broker cache's lock → this store's lock. The store drops the
// cookie of a replaced or removed token from the cache after its own lock is
// released, so the cache may call into the store while it holds its lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "broker/core/broker_cache.h"
#include "broker/core/session_cookie.h"
#include "platform/os/clock.h"
#include "platform/os/mutex.h"
#include "platform/rest/json.h"

namespace broker::core {

// ---- Token text, shared by the broker's tokens and the job programs' ----------

// The token of `fields`: joined with "!" (one more "!" after the last one when
// `final_separator`), every "." written as "*@*", enciphered under the
// session-token key. A field holding "!" makes the token undecodable. Throws
// platform::cipher::CipherError when the cipher fails.
std::string SealTokenFields(std::span<const std::string> fields, bool final_separator);

// The fields of a token: deciphered, "*@*" read back as ".", split at "!" with
// every empty field kept, except an empty piece after a final "!" when
// `drop_empty_last`. Nullopt when the token does not decipher under the
// session-token key (tampered, another installation) or gives other than
// `count` fields. Never throws.
std::optional<std::vector<std::string>> OpenTokenFields(std::string_view token, size_t count, bool drop_empty_last);

// ---- The broker's token store ---------------------------------------------------

// Thread rule: safe for concurrent use. One lock guards the store and the file.
class TPirelSessionToken {
 public:
  static constexpr auto kValidade = std::chrono::hours(8);
  static constexpr std::string_view kNomeArquivo = "sessionTokens.data";

  // One stored token.
  struct TRecToken {
    std::string Chave;
    platform::os::Clock::WallTime Expire;
    std::string Token;
  };

  // Loads the token file of `pasta` (empty: the running program's folder).
  // `clock` and `cache` must outlive the store: the cookies of replaced and
  // removed tokens leave `cache`.
  TPirelSessionToken(platform::os::Clock& clock, TPirelCache& cache, std::string pasta = {});
  // Saves the file (expired tokens leave it).
  ~TPirelSessionToken();
  TPirelSessionToken(const TPirelSessionToken&) = delete;
  TPirelSessionToken& operator=(const TPirelSessionToken&) = delete;

  // The session's stored token while it is valid, else a new one valid for
  // kValidade that replaces it (the old token's cookie leaves the cache).
  // Issuing drops every expired token and saves the file. A session document
  // is the session's record as a JSON object (members read without regard to
  // case). Throws platform::cipher::CipherError when the cipher fails.
  std::string GerarTokenParaSession(const TCookieDataModulo& sessao);
  std::string GerarTokenParaSession(const platform::json::Object& sessao);
  // The stored valid token, or one issued by GerarTokenParaSession; two racing
  // callers for one key get the same token.
  std::string GetSessionToken(const TCookieDataModulo& sessao);
  std::string GetSessionToken(const platform::json::Object& sessao);

  // Drops the key's token from the store and the file, and its cookie from the
  // cache; nothing for a key without a token.
  void RemoveSessionToken(std::string_view chave);
  void RemoveSessionToken(const TCookieDataModulo& sessao);
  void RemoveSessionToken(const platform::json::Object& sessao);

  // Fills Conexao, Usuario, Senha, CodigoUsuario, ConectionText,
  // UsuarioIntegracao, ExibirDoisFatores, Email, Token2Fatores and
  // Administrador of `sessao` from a valid stored token (compared in constant
  // time); the other fields keep their values. An unknown, expired (it leaves
  // the store and the file), tampered or malformed token leaves `sessao` as it
  // was: false.
  bool DecodificarTokenNaSession(std::string_view token, TCookieDataModulo& sessao);

  // user + "@" + connection, both lowered in the ASCII range.
  static std::string MontarChave(std::string_view usuario, std::string_view conexao);

  // Replaces the store by the file's valid tokens (empty without a file);
  // malformed lines are skipped, a later line for a key wins.
  void LoadTokensFormDisk();
  // Writes the valid tokens to the file, whole (temporary file and rename);
  // a failure to write is ignored.
  void SaveTokensToDisk();

  // The token file's path.
  const std::string& Arquivo() const { return arquivo_; }

 private:
  using Campos = std::vector<std::string>;
  // The key's valid token, or one issued from `campos()` (the plain fields)
  // with `separador_final`.
  template <class F>
  std::string Gerar(const std::string& chave, F&& campos, bool separador_final);
  // The key's token while valid; empty otherwise.
  std::string ValidoLocked(const std::string& chave) REQUIRES(mu_);
  void SalvarLocked() REQUIRES(mu_);
  // Drops the cookie of a token that left the store (outside the lock).
  void DescartarCookie(const std::string& token) EXCLUDES(mu_);

  platform::os::Clock& clock_;
  TPirelCache& cache_;
  const std::string arquivo_;

  platform::Mutex mu_ ACQUIRED_AFTER(cache_.Mu());
  std::map<std::string, TRecToken, std::less<>> FTokens GUARDED_BY(mu_);
};

}  // namespace broker::core
