// How the broker cache reads and makes the sessions of one program's record
// type: the broker's TCookieDataModulo with the token store, the job
// programs' shorter record with their stateless token. The cache sees only
// what every session has (connection, user, user code, token), so it stays
// free of the record types.
//
//   TPirelSessionToken* tokens = ...;
//   RecordSessions<TCookieDataModulo> sessoes(
//       clock, [&](const TCookieDataModulo& s) { return tokens->GetSessionToken(s); },
//       [&](std::string_view t, TCookieDataModulo& s) { return tokens->DecodificarTokenNaSession(t, s); });
//   opcoes_cache.sessions = &sessoes;
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "broker/core/session_cookie.h"
#include "platform/os/clock.h"
#include "platform/rest/mvc_session.h"

namespace broker::core {

// Lifetime of a cookie made for a URL token's session or an administrator login.
inline constexpr uint32_t kMinutosCookieSessao = 480;

// A session as the cache reads it from a cookie.
struct CookieSession {
  std::string Conexao;
  std::string Usuario;
  uint32_t CodigoUsuario = 0;
  std::string token;  // the session's token (issued when it had none); empty: none
};

// A cookie made for a session, with that session's token.
struct IssuedCookie {
  std::string value;  // the cookie's value, without its name
  std::string token;
};

// Safe for concurrent use.
class CookieSessions {
 public:
  virtual ~CookieSessions() = default;
  // The session a cookie value carries; nullopt when the value does not decode
  // (forged, altered, expired, another process's).
  virtual std::optional<CookieSession> Read(const platform::rest::MvcSession& sessao, std::string_view valor) = 0;
  // A cookie of kMinutosCookieSessao for the session a URL token stands for;
  // nullopt when the token stands for no session with a connection text
  // (unknown, expired, tampered).
  virtual std::optional<IssuedCookie> FromToken(platform::rest::MvcSession& sessao, std::string_view token) = 0;
  // A cookie of kMinutosCookieSessao for an empty session (an administrator's).
  virtual IssuedCookie Empty(platform::rest::MvcSession& sessao) = 0;
};

// Sessions of record type R (the cookie codec's record, with the members
// Conexao, Usuario, CodigoUsuario and ConectionText).
template <RegistroSessao R>
  requires requires(R r) {
    r.Conexao;
    r.Usuario;
    r.CodigoUsuario;
    r.ConectionText;
  }
class RecordSessions final : public CookieSessions {
 public:
  // The session's token, issued when it has none; empty: the session has none.
  using TokenOf = std::function<std::string(const R&)>;
  // Fills a record from a URL token; false when the token names no session.
  using DecodeToken = std::function<bool(std::string_view token, R& sessao)>;

  // `clock` must outlive this object. Without `token_of` no session has a
  // token; without `decode_token` no URL token names a session.
  RecordSessions(platform::os::Clock& clock, TokenOf token_of, DecodeToken decode_token = {})
      : clock_(clock), token_of_(std::move(token_of)), decode_token_(std::move(decode_token)) {}

  std::optional<CookieSession> Read(const platform::rest::MvcSession& sessao, std::string_view valor) override {
    R r;
    if (DecodificarCookie(sessao, valor, r, clock_) < 0) return std::nullopt;
    return CookieSession{r.Conexao, r.Usuario, r.CodigoUsuario, Token(r)};
  }

  std::optional<IssuedCookie> FromToken(platform::rest::MvcSession& sessao, std::string_view token) override {
    R r;
    if (!decode_token_ || !decode_token_(token, r) || r.ConectionText.empty()) return std::nullopt;
    return Issue(sessao, r);
  }

  IssuedCookie Empty(platform::rest::MvcSession& sessao) override { return Issue(sessao, R{}); }

 private:
  std::string Token(const R& r) const { return token_of_ ? token_of_(r) : std::string{}; }
  IssuedCookie Issue(platform::rest::MvcSession& sessao, const R& r) {
    return IssuedCookie{CodificarCookie(sessao, nullptr, r, kMinutosCookieSessao, clock_), Token(r)};
  }

  platform::os::Clock& clock_;
  const TokenOf token_of_;
  const DecodeToken decode_token_;
};

using CookieSessionsPtr = std::unique_ptr<CookieSessions>;

}  // namespace broker::core
