// The job programs' session record and its session token.
//
// The job programs carry a shorter session record than the broker's; the
// generic cookie codec (broker/core/session_cookie.h) seals it as it seals the
// broker's. A job token names five fields of a session and keeps no state: it
// is the fields' text enciphered under the session-token key, so any program of
// the installation reads it back, and it does not expire.
//
//   TCookieDataModulo sessao{...};
//   std::string token = TZoltSessionToken::GerarTokenParaSession(sessao);
//   TCookieDataModulo lida;
//   TZoltSessionToken::DecodificarTokenNaSession(token, lida);  // five fields filled
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "broker/core/cookie_sessions.h"
#include "platform/os/clock.h"
#include "platform/rest/json.h"

namespace broker::core {
struct OpcoesPirelCache;
}

namespace jobs::server {

// The job programs' session record; its fields, in this order, are the
// cookie's format. An empty record is a valid session.
struct TCookieDataModulo {
  std::string Conexao;
  std::string Usuario;
  std::string Senha;  // the packages' cipher text, never the plain password
  uint32_t CodigoUsuario = 0;
  std::string SelecaoTextoExibir;
  std::string IniciaisUsuario;
  int32_t Service = 0;
  bool ModoDebug = false;
  std::string Selecao;
  std::string ConectionText;

  template <class Self, class A>
  static void Campos(Self& r, A& a) {
    a(r.Conexao);
    a(r.Usuario);
    a(r.Senha);
    a(r.CodigoUsuario);
    a(r.SelecaoTextoExibir);
    a(r.IniciaisUsuario);
    a(r.Service);
    a(r.ModoDebug);
    a(r.Selecao);
    a(r.ConectionText);
  }
  bool operator==(const TCookieDataModulo&) const = default;
};

// Stateless; safe for concurrent use.
class TZoltSessionToken {
 public:
  TZoltSessionToken() = delete;

  // The token of the session's Conexao and Usuario (lowered in the ASCII
  // range), Senha, CodigoUsuario and ConectionText. A session document is the
  // session's record as a JSON object (members read without regard to case, a
  // missing one as empty); a record and its document give the same token.
  // Throws platform::cipher::CipherError when the cipher fails.
  static std::string GerarTokenParaSession(const TCookieDataModulo& sessao);
  static std::string GerarTokenParaSession(const platform::json::Object& sessao);

  // Fills those five fields from a token (Conexao and Usuario lowered); the
  // others keep their values. A token that does not decipher, holds other than
  // five fields or a user code that is not a number leaves `sessao` as it was:
  // false.
  static bool DecodificarTokenNaSession(std::string_view token, TCookieDataModulo& sessao);
};

// The longest URL token the job programs' request hook takes.
inline constexpr size_t kMaxTokenUrl = 500;

// The job programs' sessions as the broker cache reads and makes them: this
// record and TZoltSessionToken. `clock` must outlive them.
broker::core::CookieSessionsPtr NewJobCookieSessions(platform::os::Clock& clock);

// The job programs' form of the broker cache's session options: `sessions`
// (which must outlive the cache), URL tokens cut at kMaxTokenUrl characters,
// and the job form of GeCookieStats.
void SetJobSessionOptions(broker::core::OpcoesPirelCache& options, broker::core::CookieSessions& sessions);

}  // namespace jobs::server
