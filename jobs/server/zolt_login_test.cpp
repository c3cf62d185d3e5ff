/*
 * Checks the job form of the login controller against a fake helper, with no server running. Each
 * test builds a session over the fixture's request and response, logs in through the controller,
 * then decodes the cookie left in the response and compares it with the expected job record. The
 * response is thus the only way the result comes back.
 */
#include "jobs/server/zolt_login.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "broker/core/testing/login_fixture.h"
#include "platform/cipher/cipher.h"
#include "jobs/server/zolt_session_token.h"
#include "platform/os/testing/fake_clock.h"

namespace jobs::server {
namespace {

namespace core = broker::core;
namespace rest = platform::rest;
using platform::cipher::Cripto;
using platform::os::testing::FakeClock;

class TZoltLoginTest : public ::testing::Test {
 protected:
  // The session works on the fixture's members, so the cookie a login sets lands in resposta_.
  core::SessaoCookie<TCookieDataModulo> Sessao() {
    return core::SessaoCookie<TCookieDataModulo>(mvc_, &pedido_, &resposta_, clock_, [](const TCookieDataModulo& r) {
      return TZoltSessionToken::GerarTokenParaSession(r);
    });
  }
  core::DepsLogin Deps() {
    core::DepsLogin d;
    d.keymo = &keymo_;
    d.logar_como_adm = [](std::string_view u, std::string_view s) { return u == "admin" && s == "adm123"; };
    d.textos_termo = &textos_;  // the job form keeps none all the same
    return d;
  }
  std::optional<TCookieDataModulo> SessaoDaResposta() {
    for (const auto& f : resposta_.headers) {
      if (f.name != "Set-Cookie" || !f.value.starts_with("OrvaneCloud=")) continue;
      TCookieDataModulo r;
      // The cookie prefix is 12 characters long. With the first ';' at position 15, substr(12, 3)
      // gives the three characters of the value.
      if (core::DecodificarCookie(mvc_, f.value.substr(12, f.value.find(';') - 12), r, clock_) >= 0) return r;
    }
    return std::nullopt;
  }

  FakeClock clock_;
  rest::MvcSession mvc_;
  rest::Request pedido_;
  rest::Response resposta_;
  core::testing::SpawnerContador spawner_;
  // Declared after spawner_, which it uses and which must be built first.
  core::ExecutorKeymo keymo_{spawner_, core::testing::OpcoesFakeKeymo()};
  core::TextosTermo textos_;
};

// The job session keeps the helper's five session members; partial access
// is a plain success here and no terms texts are kept.
TEST_F(TZoltLoginTest, LoginKeepsTheJobRecord) {
  auto sessao = Sessao();
  TZoltLogin login(clock_, sessao, Deps());
  const core::TMVCAction acao = login.LogIn("partial@base", "pw", 0);
  // Fields not set here keep their defaults, so comparing whole records also catches a field that
  // should have stayed unfilled.
  TCookieDataModulo esperado;
  esperado.Conexao = "base";
  esperado.Usuario = "partial";
  esperado.Senha = Cripto("pw");
  esperado.CodigoUsuario = 42;
  esperado.ConectionText = "Database=base";
  EXPECT_EQ(SessaoDaResposta(), esperado);
  // The redirect carries the job token of that session, which reads back to it.
  EXPECT_EQ(acao, (core::TMVCAction{"/vizeRed/default", TZoltSessionToken::GerarTokenParaSession(esperado), 307}));
  TCookieDataModulo lido;
  ASSERT_TRUE(TZoltSessionToken::DecodificarTokenNaSession(acao.RedirectToMethodParameters, lido));
  EXPECT_EQ(lido, esperado);
  // The constructor clears the textos_termo pointer that Deps() sets, so the login cannot reach
  // this object.
  EXPECT_EQ(textos_.TermoUso(), "");
}

TEST_F(TZoltLoginTest, AdministratorBodyOpensTheSessionWithoutTheHelper) {
  auto sessao = Sessao();
  TZoltLogin login(clock_, sessao, Deps());
  EXPECT_TRUE(login.CheckLogInComoADMBody(R"({"logonname":"admin","plainpassword":"adm123"})"));
  TCookieDataModulo esperado;
  esperado.Usuario = "admin";
  esperado.Senha = Cripto("adm123");
  EXPECT_EQ(SessaoDaResposta(), esperado);
  // The logar_como_adm function in Deps() settles the check, so no helper process is started.
  EXPECT_EQ(spawner_.Iniciados(), 0u);
}

}  // namespace
}  // namespace jobs::server
