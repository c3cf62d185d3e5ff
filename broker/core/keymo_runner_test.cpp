#include "broker/core/keymo_runner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broker/core/testing/login_fixture.h"
#include "platform/cipher/cipher.h"
#include "platform/os/process.h"
#include "platform/os/testing/wait.h"
#include "platform/rest/json.h"

namespace broker::core {
namespace {

namespace json = platform::json;
using namespace std::chrono_literals;
using testing::OpcoesFakeKeymo;
using testing::SpawnerContador;

std::vector<std::string> Textos(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& e : v.as_array()) out.emplace_back(e.as_string());
  return out;
}

class ExecutorKeymoTest : public ::testing::Test {
 protected:
  SpawnerContador spawner_;
};

// The helper receives the logon in the contract's order, the credentials as
// cipher texts that decipher to what was sent (the fake deciphers them as
// the real helper would), and the name quoted in one argument.
TEST_F(ExecutorKeymoTest, LogonArgumentsArriveEncipheredInOrder) {
  ExecutorKeymo keymo(spawner_, OpcoesFakeKeymo());
  const auto args = ArgsLogonKeymo("ana@empresa", "s3nh@ \"x\"", "base", "base_18_12_26_10_00_00_000", 0);
  RespostaKeymo r = keymo.Executar(args);
  ASSERT_TRUE(r.respondeu);
  const json::Value doc = json::Parse(r.texto);
  EXPECT_EQ(Textos(json::Get(doc, "Args")), args);
  const json::Value& decifrado = json::Get(doc, "Decifrado");
  EXPECT_EQ(json::GetString(decifrado, "usuc"), "ana@empresa");
  EXPECT_EQ(json::GetString(decifrado, "senc"), "s3nh@ \"x\"");
  EXPECT_EQ(json::GetString(decifrado, "Con"), "base");

  ASSERT_EQ(args.size(), 6u);
  EXPECT_TRUE(args[0].starts_with("/usuc:"));
  EXPECT_TRUE(args[1].starts_with("/senc:"));
  EXPECT_TRUE(args[2].starts_with("/Con:"));
  EXPECT_EQ(args[1].find("s3nh"), std::string::npos);  // never the plain password
  EXPECT_EQ(args[3], "/nome:\"base_18_12_26_10_00_00_000\"");
  EXPECT_EQ(args[4], "/auto");
  EXPECT_EQ(args[5], "/AceiteTermo:0");
}

// Logout passes the session's password as it is carried (cipher text) and the
// token quoted.
TEST_F(ExecutorKeymoTest, LogoutArgumentsKeepTheCarriedPassword) {
  ExecutorKeymo keymo(spawner_, OpcoesFakeKeymo());
  const std::string senha_cifrada = platform::cipher::Cripto("segredo");
  const auto args = ArgsLogoutKeymo("ana", senha_cifrada, "base", "tok123");
  RespostaKeymo r = keymo.Executar(args);
  ASSERT_TRUE(r.respondeu);
  const json::Value doc = json::Parse(r.texto);
  EXPECT_TRUE(json::GetBool(doc, "LogOutOK"));
  EXPECT_EQ(Textos(json::Get(doc, "Args")), args);
  EXPECT_EQ(args[1], "/senc:" + senha_cifrada);
  EXPECT_EQ(json::GetString(json::Get(doc, "Decifrado"), "senc"), "segredo");
  EXPECT_EQ(json::GetString(json::Get(doc, "Decifrado"), "usuc"), "ana");
  EXPECT_EQ((std::vector<std::string>(args.begin() + 3, args.end())),
            (std::vector<std::string>{"/auto", "/logout", "/token:\"tok123\""}));
}

TEST_F(ExecutorKeymoTest, AnswerIsReadFromTheFirstBrace) {
  ExecutorKeymo keymo(spawner_, OpcoesFakeKeymo());
  RespostaKeymo r = keymo.Executar(ArgsLogonKeymo("noise", "x", "base", "n", 0));
  ASSERT_TRUE(r.respondeu);
  EXPECT_TRUE(r.texto.starts_with("{\"LoginOK\":true"));  // the progress lines before it are gone
  EXPECT_EQ(DesdePrimeiraChave("a\nb{c}"), "{c}");
  EXPECT_EQ(DesdePrimeiraChave("sem chave"), "sem chave");
}

// A helper that never answers is killed at the limit through the handle of
// its start, and nothing it wrote counts.
TEST_F(ExecutorKeymoTest, SilentHelperIsKilledAtTheLimit) {
  ExecutorKeymo keymo(spawner_, OpcoesFakeKeymo(300ms));
  RespostaKeymo r = keymo.Executar(ArgsLogonKeymo("sleep", "x", "base", "n", 0));
  EXPECT_FALSE(r.respondeu);
  EXPECT_EQ(r.texto, "");
  ASSERT_EQ(spawner_.Iniciados(), 1u);
  const pid_t pid = spawner_.Pids()[0];
  EXPECT_TRUE(platform::os::testing::WaitForCondition([&] { return !platform::os::ProcessAlive(pid); }));
}

TEST_F(ExecutorKeymoTest, MissingOrMuteHelperIsNoAnswer) {
  ExecutorKeymo ausente(spawner_, {.programa = "/nonexistent/keymo"});
  EXPECT_FALSE(ausente.Executar(ArgsLogonKeymo("ok", "x", "base", "n", 0)).respondeu);
  ExecutorKeymo mudo(spawner_, OpcoesFakeKeymo());
  RespostaKeymo r = mudo.Executar(ArgsLogonKeymo("silent", "x", "base", "n", 0));
  EXPECT_TRUE(r.respondeu);
  EXPECT_EQ(r.texto, "");
}

}  // namespace
}  // namespace broker::core
