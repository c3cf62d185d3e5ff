/*
 * Exercises the login controller from logon parsing to logout, with real session cookies and a
 * scripted helper process in place of the real one. The fixture holds the request, the answer and
 * the recording callbacks; a test builds a session over them, runs the controller, then reads back
 * the answer's cookie and what was recorded. Redirects leave the controller as exceptions, which a
 * small wrapper turns into values to compare. The answer is shared by the controllers of one test,
 * so it must be reset before a further login or logout is judged.
 */
#include "broker/core/login_controller.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "broker/core/testing/login_fixture.h"
#include "platform/cipher/cipher.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/rest/json.h"

namespace broker::core {
namespace {

namespace json = platform::json;
namespace rest = platform::rest;
using platform::cipher::Cripto;
using platform::os::testing::FakeClock;
using testing::OpcoesFakeKeymo;
using testing::SpawnerContador;
using namespace std::chrono_literals;

// The edge cases fix which side takes what: a third "@" stays in the connection, and an empty part
// on either side of the "@" is kept as empty.
TEST(DividirLogonTest, UserMayHoldOneAt) {
  const std::tuple<const char*, const char*, const char*> casos[] = {
      {"ana@base", "ana", "base"},
      {"ana@empresa@base", "ana@empresa", "base"},
      {"ana@empresa@base@x", "ana@empresa", "base@x"},
      {"ana", "ana", ""},
      {"ana@", "ana", ""},
      {"@base", "", "base"},
  };
  for (const auto& [logon, usuario, conexao] : casos) {
    EXPECT_EQ(DividirLogon(logon), (LogonDividido{usuario, conexao})) << logon;
  }
}

TEST(LerCredenciaisAdmTest, JsonThenMultipart) {
  const std::string multipart =
      "--b\r\nContent-Disposition: form-data; name=\"logonname\"\r\n\r\nadmin\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"plainpassword\"\r\n\r\nadm 123\r\n--b--\r\n";
  // The broken JSON case shows the fallback at work: the body starts with "{", fails to parse, and
  // the form fields after it are still found. A URL-encoded body matches neither form and gives
  // nothing.
  const std::tuple<std::string, const char*, const char*> casos[] = {
      {R"({"logonname":"admin","plainpassword":"adm 123"})", "admin", "adm 123"},
      {R"({"LogonName":"admin","PlainPassword":"adm 123"})", "admin", "adm 123"},  // names without case
      {multipart, "admin", "adm 123"},
      // Without the name, both are read from the body as a form.
      {R"({"plainpassword":"x"})", "", ""},
      {"{not json " + multipart, "admin", "adm 123"},
      {R"({"logonname":"admin"})", "admin", ""},
      {"logonname=admin&plainpassword=x", "", ""},
      {"", "", ""},
  };
  for (const auto& [corpo, nome, senha] : casos) {
    const CredenciaisAdm c = LerCredenciaisAdm(corpo);
    EXPECT_EQ(c.logonname, nome) << corpo;
    EXPECT_EQ(c.plainpassword, senha) << corpo;
  }
}

// The controller over a real cookie session, the scripted helper and
// recording callbacks.
class LoginControllerTest : public ::testing::Test {
 protected:
  LoginControllerTest() : keymo_(spawner_, OpcoesFakeKeymo()) {}

  // Built from the record alone, so a test can work out the expected token itself: user 42, "ana"
  // on "base" gives "tok-42-ana-base".
  static std::string TokenDe(const TCookieDataModulo& r) {
    return "tok-" + std::to_string(r.CodigoUsuario) + "-" + r.Usuario + "-" + r.Conexao;
  }

  DepsLogin Deps() {
    DepsLogin d;
    d.keymo = &keymo_;
    // Compares with the bare name, so "admin@base" passes only if the controller has cut off the
    // connection first.
    d.logar_como_adm = [](std::string_view u, std::string_view s) { return u == "admin" && s == "adm123"; };
    d.registrar_perso = [this](int64_t codigo, int qtd, std::string_view con) {
      persos_.emplace_back(codigo, qtd, std::string(con));
    };
    d.remover_cookie = [this](std::string_view token) { cookies_removidos_.emplace_back(token); };
    d.novo_termo_desabilitado = [this] { return novo_termo_desabilitado_; };
    d.textos_termo = &textos_;
    return d;
  }

  // The session points at the fixture's request and answer. Assigning a fresh value to those
  // members keeps their addresses, so an existing session goes on working after a reset.
  SessaoCookie<TCookieDataModulo> Sessao() {
    return SessaoCookie<TCookieDataModulo>(
        mvc_, &pedido_, &resposta_, clock_, &TokenDe,
        [this](const TCookieDataModulo& r) { tokens_removidos_.push_back(TokenDe(r)); });
  }

  // The request carries a valid cookie for `r`.
  void ComSessao(const TCookieDataModulo& r) {
    // Another cookie stands in front so that the session must be found by name. With a null answer
    // CodificarCookie sets nothing there, and its returned value goes into the request instead.
    pedido_.headers.push_back({"Cookie", "x=1; OrvaneCloud=" + CodificarCookie(mvc_, nullptr, r, 480, clock_)});
  }

  // The session the answer's cookie carries; nullopt when it sets none, or
  // ends it (an empty value).
  std::optional<TCookieDataModulo> SessaoDaResposta() {
    std::optional<TCookieDataModulo> out;
    int campos = 0;
    for (const auto& f : resposta_.headers) {
      if (f.name != "Set-Cookie" || !f.value.starts_with("OrvaneCloud=")) continue;
      // Counted before the empty value is skipped, so a clearing cookie left beside a new one
      // breaks the limit of one below.
      ++campos;
      // "OrvaneCloud=" is 12 characters long. In "OrvaneCloud=abc; path=/" the ";" is at 15, so 3
      // characters are taken: "abc".
      const std::string valor = f.value.substr(12, f.value.find(';') - 12);
      if (valor.empty()) continue;
      TCookieDataModulo r;
      // EXPECT rather than ASSERT, because googletest's fatal assertions need a function returning
      // void.
      EXPECT_GE(DecodificarCookie(mvc_, valor, r, clock_), 0);
      out = r;
    }
    EXPECT_LE(campos, 1) << "one answer sets the cookie once";
    return out;
  }
  bool SessaoEncerrada() const {
    for (const auto& f : resposta_.headers) {
      // The ";" straight after "=" means an empty value, which is how a cleared cookie differs
      // from a new session.
      if (f.name == "Set-Cookie" && f.value.starts_with("OrvaneCloud=;")) return true;
    }
    return false;
  }

  FakeClock clock_;
  rest::MvcSession mvc_;
  rest::Request pedido_;
  rest::Response resposta_;
  // Must stay declared before keymo_: members are built in declaration order, and the constructor
  // hands spawner_ to the runner.
  SpawnerContador spawner_;
  ExecutorKeymo keymo_;
  TextosTermo textos_;
  bool novo_termo_desabilitado_ = false;
  std::vector<std::tuple<int64_t, int, std::string>> persos_;
  std::vector<std::string> cookies_removidos_;
  std::vector<std::string> tokens_removidos_;
};

// What a refusal raised: the view and its Scope.
struct Redirecionado {
  std::string view;
  // JSON null when the redirect had no Scope, which is not the same as a Scope with an empty Erro.
  json::Value scope;
  std::string msg_erro;
};

// Runs `f` and returns the redirect it raised, or nullopt when it returned normally. Other
// exception types pass through and fail the test.
template <class F>
std::optional<Redirecionado> Redirecao(F&& f) {
  try {
    f();
  } catch (const nEMVCApplication& e) {
    Redirecionado r{e.view(), nullptr, e.MsgErro()};
    for (const auto& [nome, valor] : e.params()) {
      if (nome == "Scope") r.scope = valor;
    }
    return r;
  }
  return std::nullopt;
}

TEST_F(LoginControllerTest, SuccessfulLoginIssuesSessionAndRedirectsWithToken) {
  auto sessao = Sessao();
  TPirelLogin login(clock_, sessao, Deps());
  // The logon is split on the way: the helper gets "ana" and "base" apart, and the record below
  // holds them in separate fields.
  const TMVCAction acao = login.LogIn("ana@base", "segredo", 0);

  const std::optional<TCookieDataModulo> r = SessaoDaResposta();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Conexao, "base");
  EXPECT_EQ(r->Usuario, "ana");
  // Comparing cipher texts works because Cripto gives the same text for the same input.
  EXPECT_EQ(r->Senha, Cripto("segredo"));
  EXPECT_EQ(r->CodigoUsuario, 42u);
  EXPECT_EQ(r->ConectionText, "Database=base");
  EXPECT_EQ(r->Email, "ana@exemplo.com");
  EXPECT_EQ(r->Token2Fatores, "id2f");
  // The parameters must be the token of the very record in the cookie, so the expected token is
  // computed from what was read back.
  EXPECT_EQ(acao, (TMVCAction{"/vizeRed/default", TokenDe(*r), 307}));
  EXPECT_EQ(persos_, (std::vector<std::tuple<int64_t, int, std::string>>{{7, 3, "perso-base"}}));
  EXPECT_EQ(textos_.TermoUso(), "Termo v1");
  EXPECT_EQ(textos_.TermoUsoAceite(), "Aceito o termo v1");
}

// Each answer of the helper that is not a plain success, in the broker's form.
TEST_F(LoginControllerTest, HelperAnswersOtherThanSuccess) {
  struct Caso {
    const char* logon;
    const char* senha;
    const char* scope;           // the redirect's Scope as JSON; null: no Scope
    const char* usuario_cookie;  // the session the answer keeps; null: none
  } casos[] = {
      {"partial@base", "pw", R"({"Erro":"Estacao sem licenca"})", "partial"},
      {"attendant@base", "pw",
       R"({"AcessoAtendente":true,"NomeConexao":"base","LoginAtentende":"attendant","ListaUsuarios":["ana","bia"]})",
       nullptr},
      {"error@base", "pw", R"({"Erro":"Falha em C:/keymo/base"})", nullptr},
      {"ana@base", "errada", R"({"Erro":"Usuario ou senha invalidos"})", nullptr},
      {"silent@base", "pw", R"({"Erro":"Falha ao logar, sem resposta do login por mais de 70 segundos."})", nullptr},
  };
  for (const Caso& c : casos) {
    // Without this reset the cookie of the "partial" case would still be in the answer when the
    // next case expects none.
    resposta_ = {};
    auto sessao = Sessao();
    TPirelLogin login(clock_, sessao, Deps());
    const std::optional<Redirecionado> r = Redirecao([&] { login.LogIn(c.logon, c.senha, 0); });
    ASSERT_TRUE(r) << c.logon;
    EXPECT_EQ(r->view, "/home/Inicio") << c.logon;
    EXPECT_EQ(r->scope, json::Parse(c.scope)) << c.logon;
    const std::optional<TCookieDataModulo> cookie = SessaoDaResposta();
    // Partial access is the one case here that leaves a session, since the controller opens it
    // before raising the error redirect.
    EXPECT_EQ(cookie.has_value(), c.usuario_cookie != nullptr) << c.logon;
    if (cookie && c.usuario_cookie) EXPECT_EQ(cookie->Usuario, c.usuario_cookie);
  }
}

// The message keeps its backslashes for the caller; only the view's scope
// gets slashes.
TEST_F(LoginControllerTest, ErrorMessageKeepsBackslashesOutsideTheScope) {
  // The C++ literal stands for a\b\c, so two backslashes are turned in the scope and both survive
  // in MsgErro().
  const auto r = Redirecao([] { RedirecionarErro("a\\b\\c"); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->msg_erro, "a\\b\\c");
  EXPECT_EQ(json::GetString(r->scope, "Erro"), "a/b/c");
}

TEST_F(LoginControllerTest, SilentHelperTimesOutAndIsKilled) {
  // A runner with its own 300 ms limit replaces the fixture's, so the test need not wait for the
  // usual one. The message still speaks of 70 seconds because it is a constant, not derived from
  // the limit.
  ExecutorKeymo curto(spawner_, OpcoesFakeKeymo(300ms));
  DepsLogin deps = Deps();
  deps.keymo = &curto;
  auto sessao = Sessao();
  TPirelLogin login(clock_, sessao, std::move(deps));
  const auto r = Redirecao([&] { login.LogIn("sleep@base", "pw", 0); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->msg_erro, kSemRespostaLogin);
  EXPECT_FALSE(SessaoDaResposta());
  // One start shows that the controller does not try the helper again after a timeout.
  ASSERT_EQ(spawner_.Iniciados(), 1u);
}

TEST_F(LoginControllerTest, TermsAnswerKeepsUserAndPasswordAndHandsOver) {
  DepsLogin deps = Deps();
  deps.retornar_ao_login_para_termo = [] { return TMVCAction{"/home/Termo", "", 307}; };
  auto sessao = Sessao();
  TPirelLogin login(clock_, sessao, std::move(deps));
  EXPECT_EQ(login.LogIn("terms@base", "pw", 0), (TMVCAction{"/home/Termo", "", 307}));
  const auto r = SessaoDaResposta();
  ASSERT_TRUE(r);
  // Comparing the whole record also proves that Conexao stays empty, although "base" was typed.
  // LogIn depends on that to recognise a terms session.
  TCookieDataModulo esperado;
  esperado.Usuario = "terms";
  esperado.Senha = Cripto("pw");
  EXPECT_EQ(*r, esperado);
  EXPECT_EQ(textos_.TermoUso(), "Termo v2");

  // Without the packages' hand-over: back to the start page.
  resposta_ = {};
  // These dependencies lack the hand-over callback, so the controller's own default action is what
  // gets compared.
  auto sessao2 = Sessao();
  TPirelLogin padrao(clock_, sessao2, Deps());
  EXPECT_EQ(padrao.LogIn("terms@base", "pw", 0), (TMVCAction{"/home/Inicio", "", 307}));
}

// Which credentials a login uses when the request already holds a session.
TEST_F(LoginControllerTest, CredentialsFromTheCurrentSession) {
  struct Caso {
    const char* conexao_sessao;
    int aceite;
    bool desabilitado;
    bool com_sessao;
    const char* usuario_esperado;  // who the helper signed in
  } casos[] = {
      {"base", 1, false, true, "ok.sessao"},     // terms accepted: the kept credentials
      {"", 1, true, true, "ok.sessao"},          // the flag does not apply to an acceptance
      {"", 0, false, true, "ok.sessao"},         // a terms session without connection
      {"", 0, true, true, "ok.digitado"},        // ... unless DesabilitarNovoTermo
      {"base", 0, false, true, "ok.digitado"},   // a full session is only ended
      {"", 1, false, false, "ok.digitado"},      // no session: what was typed
  };
  for (const Caso& c : casos) {
    // The request is reset too, because ComSessao appends a Cookie header and an earlier case's
    // session would otherwise remain.
    pedido_ = {};
    resposta_ = {};
    novo_termo_desabilitado_ = c.desabilitado;
    if (c.com_sessao) {
      TCookieDataModulo atual;
      atual.Usuario = "ok.sessao";
      atual.Conexao = c.conexao_sessao;
      atual.Senha = Cripto("pw-sessao");
      ComSessao(atual);
    }
    auto sessao = Sessao();
    TPirelLogin login(clock_, sessao, Deps());
    // Typed name and password both differ from the session's, so the resulting cookie shows which
    // pair was used. When the session's are taken, the typed "@base" is dropped with the typed
    // name.
    login.LogIn("ok.digitado@base", "pw", c.aceite);
    const auto r = SessaoDaResposta();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Usuario, c.usuario_esperado) << c.conexao_sessao << " " << c.aceite << " " << c.desabilitado;
    // The password must come from the same source as the name; a mix of session name and typed
    // password would fail here.
    EXPECT_EQ(r->Senha, Cripto(r->Usuario == "ok.sessao" ? "pw-sessao" : "pw"));
  }
}

TEST_F(LoginControllerTest, AdministratorSignsInWithoutTheHelper) {
  auto sessao = Sessao();
  TPirelLogin login(clock_, sessao, Deps());
  const auto r = Redirecao([&] { login.LogIn("admin@base", "adm123", 0); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->view, "/home/Info");
  EXPECT_EQ(spawner_.Iniciados(), 0u);
  // The connection typed after "admin" is not kept: the whole record must equal one with just the
  // name and the enciphered password.
  TCookieDataModulo esperado;
  esperado.Usuario = "admin";
  esperado.Senha = Cripto("adm123");
  EXPECT_EQ(SessaoDaResposta(), esperado);
}

// Unlike LogIn, the body check reports by its return value and raises no redirect. A session is
// opened exactly when it returns true; a body without a password is refused before the
// administrator callback is asked.
TEST_F(LoginControllerTest, AdministratorBodyCheck) {
  const std::string multipart =
      "--b\r\nContent-Disposition: form-data; name=\"logonname\"\r\n\r\nadmin\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"plainpassword\"\r\n\r\nadm123\r\n--b--\r\n";
  const std::pair<std::string, bool> casos[] = {
      {R"({"logonname":"admin","plainpassword":"adm123"})", true},
      {multipart, true},
      {R"({"logonname":"admin","plainpassword":"outra"})", false},
      {R"({"logonname":"admin"})", false},
  };
  for (const auto& [corpo, aceito] : casos) {
    resposta_ = {};
    auto sessao = Sessao();
    TPirelLogin login(clock_, sessao, Deps());
    EXPECT_EQ(login.CheckLogInComoADMBody(corpo), aceito) << corpo;
    EXPECT_EQ(SessaoDaResposta().has_value(), aceito) << corpo;
  }
  EXPECT_EQ(spawner_.Iniciados(), 0u);
}

TEST_F(LoginControllerTest, LogoutRunsTheHelperAndAlwaysEndsTheSession) {
  // The three users stand for the three outcomes: accepted, refused with a message, and refused
  // without one. The last still redirects, but without a Scope.
  struct Caso {
    const char* usuario;
    std::optional<std::string> erro_scope;  // set: an error redirect with this Erro
    bool redireciona;                       // any redirect raised
  } casos[] = {
      {"ana", std::nullopt, false},
      {"recusa", "Sessao/recusada", true},
      {"recusamuda", std::nullopt, true},
  };
  for (const Caso& c : casos) {
    pedido_ = {};
    resposta_ = {};
    cookies_removidos_.clear();
    tokens_removidos_.clear();
    TCookieDataModulo atual;
    atual.Usuario = c.usuario;
    atual.Conexao = "base";
    atual.CodigoUsuario = 9;
    atual.Senha = Cripto("pw");
    ComSessao(atual);
    auto sessao = Sessao();
    TPirelLogin login(clock_, sessao, Deps());
    std::optional<TMVCAction> acao;
    // The action is assigned inside the call, so it stays unset when LogOut raises; it is compared
    // just for the accepted case.
    const auto r = Redirecao([&] { acao = login.LogOut(); });
    EXPECT_EQ(r.has_value(), c.redireciona) << c.usuario;
    if (!c.redireciona) EXPECT_EQ(acao, (TMVCAction{"Inicio", "", 307}));
    if (r) {
      EXPECT_EQ(r->view, "/home/Inicio");
      EXPECT_EQ(r->scope.is_null(), !c.erro_scope.has_value());
      if (c.erro_scope) EXPECT_EQ(json::GetString(r->scope, "Erro"), *c.erro_scope);
    }
    // These checks are the same for all three cases, because the clean-up runs before a refusal's
    // exception leaves LogOut. Exact one-element lists also catch a token dropped twice.
    EXPECT_TRUE(SessaoEncerrada()) << c.usuario;
    EXPECT_EQ(cookies_removidos_, std::vector<std::string>{TokenDe(atual)}) << c.usuario;
    EXPECT_EQ(tokens_removidos_, std::vector<std::string>{TokenDe(atual)}) << c.usuario;
  }
  // The spawner is not reset in the loop, so 3 means one helper run per case.
  EXPECT_EQ(spawner_.Iniciados(), 3u);
}

TEST_F(LoginControllerTest, LogoutWithoutSessionStartsNoHelper) {
  auto sessao = Sessao();
  TPirelLogin login(clock_, sessao, Deps());
  // The cookie is cleared even though the request held none, but no token is removed since there
  // is no session to name one.
  EXPECT_EQ(login.LogOut(), (TMVCAction{"Inicio", "", 307}));
  EXPECT_TRUE(SessaoEncerrada());
  EXPECT_EQ(spawner_.Iniciados(), 0u);
  EXPECT_TRUE(cookies_removidos_.empty());
}

// The job form reads fewer answers: partial access and the attendant are
// plain outcomes there, and no terms texts are kept.
TEST_F(LoginControllerTest, JobFormIgnoresTheBrokerOnlyAnswers) {
  DepsLogin deps = Deps();
  deps.textos_termo = nullptr;
  auto sessao = Sessao();
  // Built as a LoginController because TPirelLogin would replace the null textos_termo with the
  // process-wide texts. `deps` is passed by copy and serves both controllers.
  LoginController parcial(clock_, sessao, deps, OpcoesZoltLogin());
  // The answer that the broker's form turns into an error redirect is an ordinary success here, as
  // acesso_parcial is off.
  EXPECT_EQ(parcial.LogIn("partial@base", "pw", 0).RedirectToMethodName, "/vizeRed/default");

  resposta_ = {};
  LoginController atendente(clock_, sessao, deps, OpcoesZoltLogin());
  const auto r = Redirecao([&] { atendente.LogIn("attendant@base", "pw", 0); });
  ASSERT_TRUE(r);
  // With acesso_atendente off the answer falls through to the final error redirect, and as it has
  // no Erro member the message is empty.
  EXPECT_EQ(r->scope, json::Parse(R"({"Erro":""})"));
  EXPECT_EQ(textos_.TermoUso(), "");
}

}  // namespace
}  // namespace broker::core
