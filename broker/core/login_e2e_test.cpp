// A login end to end over HTTP: a small loopback front serves the login
// route through TPirelLogin and the scripted helper, hands out the session
// token in its redirect, and takes it back from the next request's URL in its
// entry hook (the cache's CheckTokenCookie), which turns it into the session
// cookie a handler reads.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "broker/core/broker_cache.h"
#include "broker/core/config_common.h"
#include "broker/core/cookie_sessions.h"
#include "broker/core/login_controller.h"
#include "broker/core/session_token.h"
#include "broker/core/statistics.h"
#include "broker/core/testing/folder_contents.h"
#include "broker/core/testing/login_fixture.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/temp_dir.h"
#include "platform/os/testing/wait.h"
#include "platform/rest/json.h"
#include "platform/rest/rest_server.h"
#include "platform/rest/testing/loopback.h"

namespace broker::core {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
namespace rest = platform::rest;
using platform::os::testing::FakeClock;
using platform::os::testing::TempDir;
using rest::testing::RawAnswer;
using testing::OpcoesFakeKeymo;
using testing::SpawnerContador;
using namespace std::chrono_literals;

class LoginFimAFimTest : public ::testing::Test {
 protected:
  LoginFimAFimTest() {
    auto raiz = std::make_shared<rest::RestServer>("root", clock_);
    raiz->SetEntryHook([this](rest::Context& ctx, const std::function<void()>& dispatch) {
      cache_.CheckTokenCookie(ctx.request(), mvc_);
      rest::DispatchWithGotoView(ctx, dispatch);
    });
    raiz->AddMethod("Entrar", [this](rest::Context& ctx) {
      const CredenciaisAdm c = LerCredenciaisAdm(ctx.request().body);
      auto sessao = SessaoPirel(mvc_, &ctx.request(), &ctx.response(), clock_, tokens_);
      TPirelLogin login(clock_, sessao, Deps());
      Responder(login.LogIn(c.logonname, c.plainpassword, 0), ctx.response());
    });
    raiz->AddMethod("Sair", [this](rest::Context& ctx) {
      auto sessao = SessaoPirel(mvc_, &ctx.request(), &ctx.response(), clock_, tokens_);
      TPirelLogin login(clock_, sessao, Deps());
      Responder(login.LogOut(), ctx.response());
    });
    raiz->AddMethod("Painel", [this](rest::Context& ctx) {
      TCookieDataModulo s;
      if (DecodificarCookie(mvc_, PegarValorCookie(ctx.request()), s, clock_) < 0) {
        ctx.ReturnsError(401, "sem sessao");
        return;
      }
      json::Object o;
      o.emplace("Usuario", s.Usuario);
      o.emplace("Conexao", s.Conexao);
      o.emplace("CodigoUsuario", s.CodigoUsuario);
      ctx.ReturnsJson(o);
    });
    servidor_ = std::make_unique<rest::testing::LoopbackServer>(std::vector<rest::RestServerPtr>{raiz});
  }

  // The users file's administrator check.
  std::function<bool(std::string_view, std::string_view)> LogarComoAdm() const {
    const std::string usuarios = (pasta_.path() / "usuarios.ini").string();
    return [usuarios](std::string_view u, std::string_view s) {
      return VerificarAdministrador({.arquivo_ini = "Pirel.ini", .senha_adm_inicial = "adm123"}, usuarios, u, s,
                                    "login-test");
    };
  }

  OpcoesPirelCache OpcoesCache() {
    OpcoesPirelCache o;
    o.sessions = &sessoes_;
    o.check_admin_body = ChecagemAdmDoCorpo(clock_, LogarComoAdm());
    return o;
  }

  DepsLogin Deps() {
    DepsLogin d;
    d.keymo = keymo_.load();
    d.logar_como_adm = LogarComoAdm();
    d.remover_cookie = [this](std::string_view token) { cache_.RemoveCookie(token); };
    d.textos_termo = &textos_;
    return d;
  }

  // The action as the web front answers it.
  static void Responder(const TMVCAction& acao, rest::Response& resposta) {
    resposta.status = acao.ReturnedStatus;
    std::string local = acao.RedirectToMethodName;
    if (!acao.RedirectToMethodParameters.empty()) local += "?" + acao.RedirectToMethodParameters;
    resposta.headers.push_back({"Location", local});
  }

  RawAnswer Entrar(std::string_view corpo) const { return servidor_->Call("POST", "/root/Entrar", corpo); }
  RawAnswer Get(const std::string& alvo) const { return servidor_->Call("GET", alvo); }

  static std::string Local(const RawAnswer& a) { return a.Header("Location").value_or(""); }
  static bool DefineCookie(const RawAnswer& a) {
    for (const auto& l : a.header_lines) {
      if (l.starts_with("Set-Cookie: OrvaneCloud=") && !l.starts_with("Set-Cookie: OrvaneCloud=;")) return true;
    }
    return false;
  }

  // The files under the test's folder that hold `texto`.
  std::set<std::string> ArquivosCom(const std::string& texto) const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(pasta_.path())) {
      if (e.is_regular_file() && testing::LerBytes(e.path()).find(texto) != std::string::npos) {
        out.insert(e.path().filename().string());
      }
    }
    return out;
  }

  FakeClock clock_;
  Statistics stats_{clock_, [](std::string_view) {}};
  TempDir pasta_{"login"};
  // The request hook reads and makes sessions through the token store below.
  RecordSessions<TCookieDataModulo> sessoes_{
      clock_, [this](const TCookieDataModulo& s) { return tokens_.GetSessionToken(s); },
      [this](std::string_view t, TCookieDataModulo& s) { return tokens_.DecodificarTokenNaSession(t, s); }};
  TPirelCache cache_{clock_, stats_, OpcoesCache()};
  TPirelSessionToken tokens_{clock_, cache_, pasta_.path().string()};
  rest::MvcSession mvc_;
  TextosTermo textos_;
  SpawnerContador spawner_;
  ExecutorKeymo keymo_normal_{spawner_, OpcoesFakeKeymo()};
  std::atomic<const ExecutorKeymo*> keymo_{&keymo_normal_};
  std::unique_ptr<rest::testing::LoopbackServer> servidor_;
};

TEST_F(LoginFimAFimTest, LoginTokenSessionAndLogout) {
  const RawAnswer login = Entrar(R"({"logonname":"ana@base","plainpassword":"segredo-ana"})");
  ASSERT_EQ(login.status, 307) << login.body;
  ASSERT_TRUE(Local(login).starts_with("/vizeRed/default?")) << Local(login);
  EXPECT_TRUE(DefineCookie(login));
  const std::string token = Local(login).substr(std::string("/vizeRed/default?").size());
  ASSERT_FALSE(token.empty());

  // The token in the URL reaches a handler as the session.
  const RawAnswer painel = Get("/root/Painel?x=1&token=" + token);
  ASSERT_EQ(painel.status, 200) << painel.body;
  const json::Value s = json::Parse(painel.body);
  EXPECT_EQ(json::GetString(s, "Usuario"), "ana");
  EXPECT_EQ(json::GetString(s, "Conexao"), "base");
  EXPECT_EQ(json::GetInt(s, "CodigoUsuario"), 42);
  EXPECT_EQ(Get("/root/Painel?x=1").status, 401);

  // Neither the password nor the token lies in any file but the token file.
  EXPECT_EQ(ArquivosCom("segredo-ana"), std::set<std::string>{});
  EXPECT_EQ(ArquivosCom(token), std::set<std::string>{std::string(TPirelSessionToken::kNomeArquivo)});

  const RawAnswer sair = Get("/root/Sair?token=" + token);
  EXPECT_EQ(sair.status, 307);
  EXPECT_EQ(Local(sair), "Inicio");
  EXPECT_TRUE(sair.HasLine("Set-Cookie: OrvaneCloud=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0"));
  EXPECT_EQ(spawner_.Iniciados(), 2u);  // logon and logout

  // The token is gone with its cached cookie.
  EXPECT_EQ(Get("/root/Painel?token=" + token).status, 401);
  EXPECT_EQ(ArquivosCom(token), std::set<std::string>{});
}

TEST_F(LoginFimAFimTest, RefusedAndSilentLoginsRedirectWithTheirMessage) {
  const RawAnswer recusado = Entrar(R"({"logonname":"ana@base","plainpassword":"errada"})");
  EXPECT_EQ(recusado.status, 307);
  EXPECT_EQ(Local(recusado), "/home/Inicio?Scope=" + rest::UrlEncode(R"({"Erro":"Usuario ou senha invalidos"})"));
  EXPECT_FALSE(DefineCookie(recusado));

  ExecutorKeymo curto(spawner_, OpcoesFakeKeymo(300ms));
  keymo_ = &curto;
  const RawAnswer mudo = Entrar(R"({"logonname":"sleep@base","plainpassword":"x"})");
  keymo_ = &keymo_normal_;
  EXPECT_EQ(mudo.status, 307);
  EXPECT_EQ(Local(mudo), "/home/Inicio?Scope=" + rest::UrlEncode(json::Serialize(json::Object{
                                                      {"Erro", std::string(kSemRespostaLogin)}})));
  EXPECT_FALSE(DefineCookie(mudo));
  ASSERT_EQ(spawner_.Iniciados(), 2u);
  const pid_t dorminhoco = spawner_.Pids()[1];
  EXPECT_TRUE(platform::os::testing::WaitForCondition([&] { return !platform::os::ProcessAlive(dorminhoco); }));
}

TEST_F(LoginFimAFimTest, AdministratorFromTheUsersFileStartsNoHelper) {
  const std::string form =
      "--b\r\nContent-Disposition: form-data; name=\"logonname\"\r\n\r\nadmin@base\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"plainpassword\"\r\n\r\nadm123\r\n--b--\r\n";
  const RawAnswer adm = Entrar(form);
  EXPECT_EQ(adm.status, 307);
  EXPECT_EQ(Local(adm), "/home/Info");
  EXPECT_TRUE(DefineCookie(adm));
  EXPECT_EQ(spawner_.Iniciados(), 0u);
  EXPECT_EQ(ArquivosCom("adm123"), std::set<std::string>{});  // the users file keeps its cipher text
}

}  // namespace
}  // namespace broker::core
