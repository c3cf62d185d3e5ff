#include "jobs/server/zolt_login.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "broker/core/testing/login_fixture.h"
#include "broker/core/testing/registro_jobs.h"
#include "platform/cipher/cipher.h"
#include "platform/os/testing/fake_clock.h"

namespace jobs::server {
namespace {

namespace core = broker::core;
namespace rest = platform::rest;
using platform::cipher::Cripto;
using platform::os::testing::FakeClock;
using core::testing::RegistroJobs;

class TZoltLoginTest : public ::testing::Test {
 protected:
  core::SessaoCookie<RegistroJobs> Sessao() {
    return core::SessaoCookie<RegistroJobs>(mvc_, &pedido_, &resposta_, clock_, [](const RegistroJobs& r) {
      return "tok-" + r.Conexao + "-" + r.Usuario;
    });
  }
  core::DepsLogin Deps() {
    core::DepsLogin d;
    d.keymo = &keymo_;
    d.logar_como_adm = [](std::string_view u, std::string_view s) { return u == "admin" && s == "adm123"; };
    d.textos_termo = &textos_;  // the job form keeps none all the same
    return d;
  }
  std::optional<RegistroJobs> SessaoDaResposta() {
    for (const auto& f : resposta_.headers) {
      if (f.name != "Set-Cookie" || !f.value.starts_with("OrvaneCloud=")) continue;
      RegistroJobs r;
      if (core::DecodificarCookie(mvc_, f.value.substr(12, f.value.find(';') - 12), r, clock_) >= 0) return r;
    }
    return std::nullopt;
  }

  FakeClock clock_;
  rest::MvcSession mvc_;
  rest::Request pedido_;
  rest::Response resposta_;
  core::testing::SpawnerContador spawner_;
  core::ExecutorKeymo keymo_{spawner_, core::testing::OpcoesFakeKeymo()};
  core::TextosTermo textos_;
};

// The job session keeps the helper's five session members; partial access
// is a plain success here and no terms texts are kept.
TEST_F(TZoltLoginTest, LoginKeepsTheJobRecord) {
  auto sessao = Sessao();
  TZoltLogin login(clock_, sessao, Deps());
  const core::TMVCAction acao = login.LogIn("partial@base", "pw", 0);
  EXPECT_EQ(acao, (core::TMVCAction{"/vizeRed/default", "tok-base-partial", 307}));
  RegistroJobs esperado;
  esperado.Conexao = "base";
  esperado.Usuario = "partial";
  esperado.Senha = Cripto("pw");
  esperado.CodigoUsuario = 42;
  esperado.ConectionText = "Database=base";
  EXPECT_EQ(SessaoDaResposta(), esperado);
  EXPECT_EQ(textos_.TermoUso(), "");
}

TEST_F(TZoltLoginTest, AdministratorBodyOpensTheSessionWithoutTheHelper) {
  auto sessao = Sessao();
  TZoltLogin login(clock_, sessao, Deps());
  EXPECT_TRUE(login.CheckLogInComoADMBody(R"({"logonname":"admin","plainpassword":"adm123"})"));
  RegistroJobs esperado;
  esperado.Usuario = "admin";
  esperado.Senha = Cripto("adm123");
  EXPECT_EQ(SessaoDaResposta(), esperado);
  EXPECT_EQ(spawner_.Iniciados(), 0u);
}

}  // namespace
}  // namespace jobs::server
