/*
 * Checks the job token alone, then the job record in the cookie codec, then both inside the broker
 * cache. Sessao() is the common full record, and the fixture gives each test its program
 * configuration. The token tests go through the two public static methods, with hand-made cipher
 * texts added for shapes that sealing would not produce. Comparisons mostly use the whole record,
 * so a field changed by mistake fails them as well as a field lost.
 */
#include "jobs/server/zolt_session_token.h"

#include <gtest/gtest.h>

#include <string>

#include "broker/core/broker_cache.h"
#include "broker/core/session_cookie.h"
#include "broker/core/testing/config_fixture.h"
#include "platform/cipher/cipher.h"
#include "platform/os/testing/fake_clock.h"

namespace jobs::server {
namespace {

namespace cipher = platform::cipher;
namespace json = platform::json;

// Every field differs from its default, so one dropped on the way shows in a comparison. Conexao
// and Usuario have capitals to make the lowering visible.
TCookieDataModulo Sessao() {
  TCookieDataModulo s;
  s.Conexao = "Base.Teste";
  s.Usuario = "Ana";
  s.Senha = "CifraDaSenha";
  s.CodigoUsuario = 12;
  s.SelecaoTextoExibir = "sel";
  s.IniciaisUsuario = "AN";
  s.Service = 4;
  s.ModoDebug = true;
  s.Selecao = "x";
  s.ConectionText = "Server=Db;Port=5432";
  return s;
}

class ZoltSessionToken : public broker::core::testing::ProgramConfigTest {
 protected:
  ZoltSessionToken() : ProgramConfigTest("Zolt.ini", "zolt-token", "segredo-de-teste-dos-tokens-do-zolt-0123") {}
};

TEST_F(ZoltSessionToken, FiveFieldsComeBackTheOthersStay) {
  const TCookieDataModulo original = Sessao();
  const std::string token = TZoltSessionToken::GerarTokenParaSession(original);
  // Shows the two rules of the sealed text: fields are joined by "!", and a "." inside one is
  // written "*@*", so "Base.Teste" becomes "base*@*teste".
  EXPECT_TRUE(cipher::DeCripto(token, cipher::kChaveSessao).starts_with("base*@*teste!ana!")) << "the plain form";

  TCookieDataModulo lida;
  // These differ from the original's "x" and 4, so the checks below would notice a decoder that
  // overwrote or cleared fields the token does not carry.
  lida.Selecao = "mantida";
  lida.Service = 9;
  ASSERT_TRUE(TZoltSessionToken::DecodificarTokenNaSession(token, lida));
  // Connection and user lowered, "." back; password and connection text keep their case.
  EXPECT_EQ(lida.Conexao, "base.teste");
  EXPECT_EQ(lida.Usuario, "ana");
  EXPECT_EQ(lida.Senha, "CifraDaSenha");
  EXPECT_EQ(lida.CodigoUsuario, 12u);
  EXPECT_EQ(lida.ConectionText, "Server=Db;Port=5432");
  EXPECT_EQ(lida.Selecao, "mantida");
  EXPECT_EQ(lida.Service, 9);
}

TEST_F(ZoltSessionToken, TokenCases) {
  struct Caso {
    const char* nome;
    TCookieDataModulo sessao;
    bool decodifica;
    // A refused token leaves that record untouched, hence {} in the failing case.
    TCookieDataModulo esperado;  // the five fields read back into an empty record
  };
  // Starts from a valid record already in lower case and lets each case change one field, so a
  // failure points at that field.
  auto com = [](auto mudar) {
    TCookieDataModulo s;
    s.Conexao = "base";
    s.Usuario = "ana";
    s.CodigoUsuario = 1;
    s.ConectionText = "c";
    mudar(s);
    return s;
  };
  // The "!" case seals as base!ana!a!b!1!c, six pieces instead of five. The empty record seals as
  // !!!0!, still five because the empty last piece counts. In "joão" the ASCII lowering leaves the
  // bytes of "ã" alone.
  const Caso casos[] = {
      {"'*@*' in a field reads back as '.'", com([](auto& s) { s.Senha = "a*@*b"; }), true,
       com([](auto& s) { s.Senha = "a.b"; })},
      {"'!' in a field: undecodable", com([](auto& s) { s.Senha = "a!b"; }), false, {}},
      {"empty connection text: still five fields", com([](auto& s) { s.ConectionText = ""; }), true,
       com([](auto& s) { s.ConectionText = ""; })},
      {"every field empty, user code 0", TCookieDataModulo{}, true, TCookieDataModulo{}},
      {"UTF-8 kept", com([](auto& s) { s.Usuario = "joão"; }), true, com([](auto& s) { s.Usuario = "joão"; })},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    TCookieDataModulo lida;
    EXPECT_EQ(TZoltSessionToken::DecodificarTokenNaSession(TZoltSessionToken::GerarTokenParaSession(c.sessao), lida),
              c.decodifica);
    EXPECT_EQ(lida, c.esperado);
  }
}

TEST_F(ZoltSessionToken, DocumentFormEqualsRecordForm) {
  // Member names vary in case to exercise the case-blind lookup. Selecao is "y" here but "x" in
  // Sessao(), and the tokens must still match because it is not one of the sealed fields.
  const json::Object doc = json::Parse(R"({"conexao":"Base.Teste","USUARIO":"Ana","Senha":"CifraDaSenha",)"
                                       R"("CodigoUsuario":12,"ConectionText":"Server=Db;Port=5432","Selecao":"y"})")
                               .as_object();
  EXPECT_EQ(TZoltSessionToken::GerarTokenParaSession(doc), TZoltSessionToken::GerarTokenParaSession(Sessao()));
  // Missing members read as empty texts.
  EXPECT_EQ(TZoltSessionToken::GerarTokenParaSession(json::Object{{"CodigoUsuario", 0}}),
            TZoltSessionToken::GerarTokenParaSession(TCookieDataModulo{}));
}

TEST_F(ZoltSessionToken, RefusedTokensLeaveTheSessionUnchanged) {
  const std::string bom = TZoltSessionToken::GerarTokenParaSession(Sessao());
  std::string alterado = bom;
  // The replacement depends on the current character, so the token really changes even if it
  // already held an "x" there.
  alterado[3] = alterado[3] == 'x' ? 'y' : 'x';
  // The last two have five pieces and pass the count, so they reach the user code check: "doze" is
  // no number, and 4294967296 is one more than a uint32_t can hold.
  const std::string casos[] = {
      alterado,
      "",
      "nao-e-token",
      cipher::Cripto("a!b!c!1!e"),                        // another key
      cipher::Cripto("a!b!c!1", cipher::kChaveSessao),    // four fields
      cipher::Cripto("a!b!c!1!e!", cipher::kChaveSessao),  // six: a broker-style final "!"
      // A user code that is not a number (a document's): nothing is half-written.
      TZoltSessionToken::GerarTokenParaSession(json::Object{{"Conexao", "b"}, {"CodigoUsuario", "doze"}}),
      TZoltSessionToken::GerarTokenParaSession(json::Object{{"CodigoUsuario", "4294967296"}}),
  };
  for (const std::string& token : casos) {
    SCOPED_TRACE(token);
    // A full record each time: had the "doze" token been half-applied, Conexao would now be "b"
    // instead of "Base.Teste".
    TCookieDataModulo s = Sessao();
    EXPECT_FALSE(TZoltSessionToken::DecodificarTokenNaSession(token, s));
    EXPECT_EQ(s, Sessao());
  }
}

TEST_F(ZoltSessionToken, TheCookieCodecCarriesTheJobRecord) {
  platform::os::testing::FakeClock clock;
  platform::rest::MvcSession sessao;
  const std::string valor = broker::core::CodificarCookie(sessao, nullptr, Sessao(), 480, clock);
  TCookieDataModulo lida;
  EXPECT_EQ(broker::core::DecodificarCookie(sessao, valor, lida, clock), 0);
  // Unlike the token, the cookie carries the whole record and keeps the capitals of Conexao and
  // Usuario.
  EXPECT_EQ(lida, Sessao());
  // The broker's record does not load from it: it keeps what it held.
  broker::core::TCookieDataModulo do_broker;
  do_broker.Usuario = "antes";
  // The result is 0, the same as for the job record above, so only the kept Usuario shows that
  // nothing was loaded.
  EXPECT_EQ(broker::core::DecodificarCookie(sessao, valor, do_broker, clock), 0);
  EXPECT_EQ(do_broker.Usuario, "antes");
}

TEST_F(ZoltSessionToken, TheCacheTurnsAJobTokenIntoItsCookie) {
  platform::os::testing::FakeClock clock;
  broker::core::Statistics stats(clock, [](std::string_view) {});
  // Declared before the options and the cache, so it is destroyed after them; the options hold
  // only a bare pointer to it.
  broker::core::CookieSessionsPtr sessoes = NewJobCookieSessions(clock);
  broker::core::OpcoesPirelCache opcoes;
  SetJobSessionOptions(opcoes, *sessoes);
  broker::core::TPirelCache cache(clock, stats, std::move(opcoes));
  platform::rest::MvcSession mvc;
  // Begun before the token check, so that RequestsAtivas() has an entry whose Base can be read
  // below.
  auto ativa = stats.IniciarRequest("/root/x", "", "");

  const std::string token = TZoltSessionToken::GerarTokenParaSession(Sessao());
  platform::rest::Request r;
  // The second parameter checks that the token ends at the "&".
  r.url = "/root/x?token=" + token + "&y=1";
  cache.CheckTokenCookie(r, mvc);
  // The request had no headers, so this one was added by the check and carries the session cookie
  // made from the token.
  ASSERT_EQ(r.headers.size(), 1u);
  TCookieDataModulo lida;
  ASSERT_GE(broker::core::DecodificarCookie(mvc, mvc.CookieValue(r), lida, clock), 0);
  // The five fields the token carries; the rest of the record is empty.
  TCookieDataModulo esperada;
  esperada.Conexao = "base.teste";
  esperada.Usuario = "ana";
  esperada.Senha = "CifraDaSenha";
  esperada.CodigoUsuario = 12;
  esperada.ConectionText = "Server=Db;Port=5432";
  EXPECT_EQ(lida, esperada);
  // The cookie is also kept under the token's text, so a lookup by token gives the value placed in
  // the request.
  EXPECT_EQ(cache.GetCookie(token), r.headers[0].value);
  EXPECT_EQ(stats.RequestsAtivas().back().Base, "base.teste");

  // A longer URL token counts by its first kMaxTokenUrl characters.
  const std::string longo(kMaxTokenUrl + 100, 'k');
  // The URL below has 600 characters of token while the entry's key has 500, so the stored cookie
  // is found only if the token is cut before the lookup.
  cache.SetCookie(longo.substr(0, kMaxTokenUrl), r.headers[0].value);
  platform::rest::Request l;
  l.url = "/root/x?token=" + longo;
  cache.CheckTokenCookie(l, mvc);
  ASSERT_EQ(l.headers.size(), 1u);
  EXPECT_EQ(l.headers[0].value, r.headers[0].value);
  // This member stands as the sign of the job form of the statistics, which SetJobSessionOptions
  // asks for through job_cookie_stats.
  EXPECT_NE(json::Parse(cache.GeCookieStats(mvc)).as_object().find("DicSelecaoValidar"), nullptr);
}

}  // namespace
}  // namespace jobs::server
