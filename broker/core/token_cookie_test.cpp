// TPirelCache::CheckTokenCookie over the real token store and cookie codec.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broker/core/broker_cache.h"
#include "broker/core/session_token.h"
#include "broker/core/testing/config_fixture.h"
#include "platform/cipher/cipher.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/temp_dir.h"
#include "platform/rest/json.h"

namespace broker::core {
namespace {

namespace json = platform::json;
using namespace std::chrono_literals;
using platform::os::testing::FakeClock;
using platform::os::testing::TempDir;
using platform::rest::HeaderFields;
using platform::rest::Request;

// Tests rely on two details here. The capitals show which way a session came: through the token
// store it reads back as "empresa" and "ana", straight from a cookie as "Empresa" and "Ana". The
// filled ConectionText matters too, since a token whose session lacks it brings no cookie.
TCookieDataModulo Sessao(uint32_t codigo = 7) {
  TCookieDataModulo s;
  s.Conexao = "Empresa";
  s.Usuario = "Ana";
  s.Senha = "cifra";
  s.CodigoUsuario = codigo;
  s.ConectionText = "Server=db";
  return s;
}

Request Pedido(std::string url, HeaderFields headers = {}, std::string body = {}) {
  Request r;
  r.method = "GET";
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// Wires the cache, the session adapter and the token store in a ring: cache_ holds a pointer to
// sessoes_, whose lambdas call tokens_, which was itself built over cache_. The ring closes
// because the lambdas look tokens_ up only when called, after construction has finished.
class BrokerCacheTokenCookie : public testing::ProgramConfigTest {
 protected:
  BrokerCacheTokenCookie() : ProgramConfigTest("VemoExe.ini", "token-cookie", "segredo-de-teste-do-gancho-0123456789") {}

  // Runs while cache_ is being initialised, before tokens_ and verificacoes_admin_ exist, so it
  // may only take addresses and capture `this`, not use those members. Tests call it again to
  // build caches with one option changed.
  OpcoesPirelCache Opcoes() {
    OpcoesPirelCache o;
    o.sessions = &sessoes_;
    // Counts its calls so a test can tell a refused body from one that was not checked. The match
    // is on exact text: a space after the colon in the body would make it fail.
    o.check_admin_body = [this](platform::rest::MvcSession&, std::string_view body) {
      ++verificacoes_admin_;
      return body.find("\"senha\":\"certa\"") != std::string_view::npos;
    };
    return o;
  }

  // The session the request's Cookie field carries; nullopt without one that decodes.
  std::optional<TCookieDataModulo> SessaoDoPedido(const Request& r) {
    // An absent cookie and one that fails to decode (a negative result) both end as nullopt, so a
    // test that needs to know which must look at the header itself.
    const std::string valor = sessao_mvc_.CookieValue(r);
    TCookieDataModulo s;
    if (valor.empty() || DecodificarCookie(sessao_mvc_, valor, s, clock_) < 0) return std::nullopt;
    return s;
  }

  // Base and user of the thread's active request.
  std::pair<std::string, std::string> BaseUsuario() {
    // With no active request this gives two empty strings, the same as for an untagged one, so a
    // test that expects emptiness has to start a request first. When several are active the last
    // is read.
    const auto ativas = stats_.RequestsAtivas();
    if (ativas.empty()) return {};
    return {ativas.back().Base, ativas.back().Usuario};
  }

  // The declaration order is the construction order: the clock comes first because the statistics,
  // the sessions, the cache and the token store are all built on it, and cache_ must precede
  // tokens_, which takes it by reference.
  FakeClock clock_;
  Statistics stats_{clock_, [](std::string_view) {}};
  RecordSessions<TCookieDataModulo> sessoes_{
      clock_, [this](const TCookieDataModulo& s) { return tokens_->GetSessionToken(s); },
      [this](std::string_view t, TCookieDataModulo& s) { return tokens_->DecodificarTokenNaSession(t, s); }};
  TPirelCache cache_{clock_, stats_, Opcoes()};
  TempDir pasta_{"token-cookie"};
  std::unique_ptr<TPirelSessionToken> tokens_ = std::make_unique<TPirelSessionToken>(clock_, cache_, pasta_.path().string());
  platform::rest::MvcSession sessao_mvc_;
  int verificacoes_admin_ = 0;
};

TEST_F(BrokerCacheTokenCookie, AUrlTokenBringsItsSessionCookie) {
  const std::string token = tokens_->GetSessionToken(Sessao());
  auto ativa = stats_.IniciarRequest("/vizeRed/default", "token=x", "");

  // No cached cookie yet: one is made from the stored session and added as a field.
  Request r = Pedido("/vizeRed/default?token=" + token, {{"Accept", "*/*"}});
  cache_.CheckTokenCookie(r, sessao_mvc_);
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[1].name, "Cookie");
  const std::optional<TCookieDataModulo> lida = SessaoDoPedido(r);
  ASSERT_TRUE(lida.has_value());
  // Lower case although Sessao() says "Empresa": the session was read back through the token
  // store.
  EXPECT_EQ(lida->Conexao, "empresa");
  EXPECT_EQ(lida->Usuario, "ana");
  EXPECT_EQ(lida->CodigoUsuario, 7u);
  EXPECT_EQ(cache_.GetCookie(token), r.headers[1].value);
  EXPECT_EQ(BaseUsuario(), std::make_pair(std::string("empresa"), std::string("ana")));
  // The fake clock moves only here, so the elapsed time is exact: 3 s read as 3,000,000
  // microseconds.
  clock_.Advance(3s);
  EXPECT_EQ(cache_.TempoUltimaRequest(token), 3'000'000) << "the token's last request was registered";

  // The cached cookie replaces the first Cookie field's whole value; the other fields stay.
  Request r2 = Pedido("/vizeRed/x?a=1&token=" + token + "&b=2",
                      {{"cookie", "OrvaneCloud=velho; outro=1"}, {"Accept", "*/*"}, {"Cookie", "c=3"}});
  cache_.CheckTokenCookie(r2, sessao_mvc_);
  // The field is spelled "cookie" in lower case and is still the one replaced, so the name is
  // matched without regard to case; the later "Cookie" keeps c=3.
  EXPECT_EQ(r2.headers[0].value, cache_.GetCookie(token));
  EXPECT_EQ(r2.headers[1].value, "*/*");
  EXPECT_EQ(r2.headers[2].value, "c=3");
  EXPECT_EQ(cache_.TempoUltimaRequest(token), 0) << "registered again";
}

// "T" is no token of the store, only a key put in the cache by hand. A header therefore appears
// exactly when the text cut from the URL equals a cached key, which makes the header count a test
// of the cut alone.
TEST_F(BrokerCacheTokenCookie, TheTokenIsCutFromTheUrl) {
  const std::string valor = CodificarCookie(sessao_mvc_, nullptr, Sessao(), 480, clock_);
  const std::string cookie = "OrvaneCloud=" + valor;
  const std::string longo(600, 'k');
  struct Caso {
    const char* nome;
    std::string url;
    // Becomes max_token_length. With 0 the 600-character token stays whole and misses the
    // 500-character key; with 500 it is cut to that key and hits.
    size_t limite;
    bool recebe;
  };
  const Caso casos[] = {
      {"another parameter after '&'", "/a?token=T&x=1", 0, true},
      {"the last parameter", "/a?x=1&token=T", 0, true},
      {"the word token in the path", "/token/lista?token=T", 0, true},
      {"the first token= counts", "/a?token=T&token=U", 0, true},
      {"another token", "/a?token=TT", 0, false},
      {"no token=", "/a?tokenT", 0, false},
      {"a long token whole", "/a?token=" + longo, 0, false},
      {"a long token cut at the limit", "/a?token=" + longo + "&x=1", 500, true},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    OpcoesPirelCache o = Opcoes();
    o.max_token_length = c.limite;
    // A cache for each case, because the limit is fixed at construction.
    TPirelCache cache(clock_, stats_, std::move(o));
    cache.SetCookie("T", cookie);
    cache.SetCookie(longo.substr(0, 500), cookie);
    Request r = Pedido(c.url);
    cache.CheckTokenCookie(r, sessao_mvc_);
    EXPECT_EQ(r.headers.size(), c.recebe ? 1u : 0u);
    if (c.recebe && !r.headers.empty()) EXPECT_EQ(r.headers[0].value, cookie);
  }
}

TEST_F(BrokerCacheTokenCookie, TokensThatNameNoSessionLeaveTheRequestAlone) {
  // Issued before the clock moves 8 h 1 min, while `bom` is issued after it, so only this one has
  // expired when the requests are checked. The differing user codes keep the sessions apart.
  const std::string vencido = tokens_->GetSessionToken(Sessao(9));
  clock_.Advance(8h + 1min);
  const std::string bom = tokens_->GetSessionToken(Sessao(7));
  TCookieDataModulo sem_texto = Sessao(8);
  sem_texto.ConectionText.clear();
  const std::string sem_conexao = tokens_->GetSessionToken(sem_texto);
  std::string alterado = bom;
  // Picks a letter that differs from the one present, so the token is altered whatever it held.
  alterado[5] = alterado[5] == 'a' ? 'b' : 'a';

  const std::string casos[] = {
      alterado,
      // A valid cipher text of a session's fields that the store never issued.
      SealTokenFields(std::vector<std::string>{"0", "empresa", "ana", "cifra", "1", "Server=db", "nao", "nao", "", "",
                                               "sim"},
                      true),
      vencido,
      sem_conexao,
      "",
  };
  // A cookie field without a session, so either a replacement or an added field would show.
  const HeaderFields antes{{"Cookie", "a=1"}};
  for (const std::string& token : casos) {
    SCOPED_TRACE(token);
    Request r = Pedido("/x?token=" + token, antes);
    cache_.CheckTokenCookie(r, sessao_mvc_);
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0].value, "a=1");
    EXPECT_EQ(cache_.GetCookie(token), "");
  }
  Request r = Pedido("/x?token=" + bom, antes);
  cache_.CheckTokenCookie(r, sessao_mvc_);
  EXPECT_TRUE(SessaoDoPedido(r).has_value()) << "the good one still works";
  // None of these requests has a body, so the administrator check must not have run for them.
  EXPECT_EQ(verificacoes_admin_, 0);
}

TEST_F(BrokerCacheTokenCookie, AnAdministratorBodyGetsAnEmptySessionCookie) {
  // The key is "logonName" here and "LOGONNAME" in the refused body below; both reach the check,
  // as the counter going to 1 and then 2 shows.
  const std::string admin = R"({"logonName":"admin","senha":"certa"})";
  Request r = Pedido("/home/Login", {{"Cookie", "x=1"}}, admin);
  cache_.CheckTokenCookie(r, sessao_mvc_);
  EXPECT_EQ(verificacoes_admin_, 1);
  const std::optional<TCookieDataModulo> lida = SessaoDoPedido(r);
  ASSERT_TRUE(lida.has_value());
  // An accepted administrator gets a session with every field at its default, not one naming a
  // user.
  EXPECT_EQ(*lida, TCookieDataModulo{});
  // Stored under the empty session's token, which had its last request registered.
  const std::string token = tokens_->GetSessionToken(TCookieDataModulo{});
  EXPECT_EQ(cache_.GetCookie(token), r.headers[0].value);
  clock_.Advance(1s);
  EXPECT_EQ(cache_.TempoUltimaRequest(token), 1'000'000);

  // Refused, or without a check: the request stays as it was, its own cookie unread.
  const std::string cookie = "OrvaneCloud=" + CodificarCookie(sessao_mvc_, nullptr, Sessao(), 480, clock_);
  Request recusado = Pedido("/home/Login", {{"Cookie", cookie}}, R"({"LOGONNAME":"admin","senha":"errada"})");
  cache_.CheckTokenCookie(recusado, sessao_mvc_);
  EXPECT_EQ(recusado.headers[0].value, cookie);
  EXPECT_EQ(verificacoes_admin_, 2);
  OpcoesPirelCache o = Opcoes();
  // With no check set, even the body accepted above brings no cookie.
  o.check_admin_body = nullptr;
  TPirelCache sem_login(clock_, stats_, std::move(o));
  Request sem = Pedido("/home/Login", {}, admin);
  sem_login.CheckTokenCookie(sem, sessao_mvc_);
  EXPECT_TRUE(sem.headers.empty());
}

TEST_F(BrokerCacheTokenCookie, ARequestCookieTagsTheActiveRequest) {
  auto ativa = stats_.IniciarRequest("/root/Consulta", "", "");
  const std::string valor = CodificarCookie(sessao_mvc_, nullptr, Sessao(), 480, clock_);
  const HeaderFields headers{{"Cookie", "a=1; OrvaneCloud=" + valor}};
  Request r = Pedido("/root/Consulta", headers, "{}");
  cache_.CheckTokenCookie(r, sessao_mvc_);
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].value, headers[0].value) << "a request's own cookie stays as it is";
  // Capitals kept: this session is decoded from the cookie itself and does not pass through the
  // token store.
  EXPECT_EQ(BaseUsuario(), std::make_pair(std::string("Empresa"), std::string("Ana")));
  // Asking again for the same session yields the token under which the check registered the
  // request, though the URL carried none.
  const std::string token = tokens_->GetSessionToken(Sessao());
  clock_.Advance(2s);
  EXPECT_EQ(cache_.TempoUltimaRequest(token), 2'000'000);

  // A forged cookie tags nothing and issues no token.
  auto outra = stats_.IniciarRequest("/root/Consulta", "", "");
  std::string forjado = valor;
  // Changes one character to a different one, so the cookie no longer decodes.
  forjado[10] = forjado[10] == 'A' ? 'B' : 'A';
  Request f = Pedido("/root/Consulta", {{"Cookie", "OrvaneCloud=" + forjado}});
  cache_.CheckTokenCookie(f, sessao_mvc_);
  // Reads the second request, which is active alongside the first; the first one's tags must not
  // show up here.
  EXPECT_EQ(BaseUsuario(), std::make_pair(std::string(), std::string()));
}

}  // namespace
}  // namespace broker::core
