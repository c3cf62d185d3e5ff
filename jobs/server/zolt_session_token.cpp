/*
 * Seals five texts of a job session into a token and reads them back. Both GerarTokenParaSession
 * overloads end in Selar, which fixes the field order that DecodificarTokenNaSession later reads
 * by index. NewJobCookieSessions binds the two directions to the job record, and
 * SetJobSessionOptions hands the resulting object to the broker cache's options.
 */
#include "jobs/server/zolt_session_token.h"

#include <array>

#include "broker/core/broker_cache.h"
#include "broker/core/session_token.h"
#include "platform/os/ascii.h"

namespace jobs::server {

namespace ascii = platform::ascii;
namespace json = platform::json;

namespace {

constexpr size_t kCampos = 5;

std::string Selar(std::string_view conexao, std::string_view usuario, std::string senha, std::string codigo,
                  std::string conection_text) {
  // The order is the token's format: the user code must stay at index 3, where decoding parses it.
  // It is sealed as plain text, so a document's "doze" yields a token that only decoding refuses.
  const std::array<std::string, kCampos> campos{ascii::ToLower(conexao), ascii::ToLower(usuario), std::move(senha),
                                                std::move(codigo), std::move(conection_text)};
  // A closing separator would add an empty sixth piece, and decoding, which counts empty last
  // pieces, would refuse the token.
  return broker::core::SealTokenFields(campos, /*final_separator=*/false);
}

}  // namespace

std::string TZoltSessionToken::GerarTokenParaSession(const TCookieDataModulo& s) {
  return Selar(s.Conexao, s.Usuario, s.Senha, std::to_string(s.CodigoUsuario), s.ConectionText);
}

std::string TZoltSessionToken::GerarTokenParaSession(const json::Object& s) {
  return Selar(json::GetString(s, "Conexao"), json::GetString(s, "Usuario"), json::GetString(s, "Senha"),
               json::GetString(s, "CodigoUsuario"), json::GetString(s, "ConectionText"));
}

bool TZoltSessionToken::DecodificarTokenNaSession(std::string_view token, TCookieDataModulo& sessao) {
  // An empty ConectionText is a field too: the last empty piece counts.
  const auto campos = broker::core::OpenTokenFields(token, kCampos, /*drop_empty_last=*/false);
  if (!campos) return false;
  // Checked before any field is set: a user code that is not a number leaves
  // no half-filled session.
  const std::optional<uint32_t> codigo = broker::core::TokenUserCode((*campos)[3]);
  if (!codigo) return false;
  sessao.Conexao = ascii::ToLower((*campos)[0]);
  sessao.Usuario = ascii::ToLower((*campos)[1]);
  sessao.Senha = (*campos)[2];
  sessao.CodigoUsuario = *codigo;
  sessao.ConectionText = (*campos)[4];
  return true;
}

broker::core::CookieSessionsPtr NewJobCookieSessions(platform::os::Clock& clock) {
  // The lambda selects the record overload; the bare name of an overloaded function could not be
  // deduced here.
  return std::make_unique<broker::core::RecordSessions<TCookieDataModulo>>(
      clock, [](const TCookieDataModulo& s) { return TZoltSessionToken::GerarTokenParaSession(s); },
      &TZoltSessionToken::DecodificarTokenNaSession);
}

void SetJobSessionOptions(broker::core::OpcoesPirelCache& options, broker::core::CookieSessions& sessions) {
  options.sessions = &sessions;
  options.max_token_length = kMaxTokenUrl;
  options.job_cookie_stats = true;
}

}  // namespace jobs::server
