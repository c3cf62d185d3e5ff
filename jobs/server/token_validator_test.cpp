/*
 * Exercises the token check and the choice of executor against a pool that records what it is
 * asked. Chamada builds a request from a query and a body, runs it through SecureClient and keeps
 * the flag pairs the pool received, so an empty list shows that the pool was not reached. Two
 * tables cover token matching and flag parsing. The other tests cover the form without a request,
 * a pool that answers nothing or throws, and the single read of the stored token from a SQLite
 * test database.
 */
#include "jobs/server/token_validator.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "jobs/server/executor_connection.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/db/connection.h"
#include "platform/db/testing/test_databases.h"

namespace jobs::server {
namespace {

namespace rest = platform::rest;
using platform::os::testing::FakeClock;

// One request to the job service and the pool's answers to it.
class Chamada {
 public:
  Chamada(std::string query, std::string body = {}) {
    request_.method = "POST";
    request_.query = std::move(query);
    // The items are parsed from the same text as the raw query, because the token reader searches
    // the raw query for the name but takes the value from the items.
    request_.params = rest::ParseQuery(request_.query);
    request_.url = "/TZoltDMJobs/Executar?" + request_.query;
    request_.body = std::move(body);
  }

  // SecureClient with a pool that records its flags and answers `resposta`.
  ServerAppPtr Executar(const TnTokenValidador& v, ServerAppPtr resposta = Executor()) {
    // The captures by reference are fine here because SecureClient calls the function before it
    // returns.
    return SecureClient(ctx_, v, [&](bool job, bool novo) {
      pedidos.emplace_back(job, novo);
      return resposta;
    });
  }

  static ServerAppPtr Executor() {
    // Static, so the clock outlives the executors handed out, which may be kept after this call
    // returns.
    static FakeClock clock;
    return std::make_shared<TnServerApp>(LancadorExecutor{}, clock);
  }

  rest::Context& ctx() { return ctx_; }
  std::vector<std::pair<bool, bool>> pedidos;

 private:
  // Declaration order matters: servidor_ is built from clock_, and ctx_ from servidor_ and
  // request_. The constructor body fills request_ only after ctx_ has been built on it.
  FakeClock clock_;
  rest::RestServer servidor_{"TZoltDMJobs", clock_};
  rest::Request request_;
  rest::Context ctx_{servidor_, request_};
};

// Each row pairs a stored token with one query. For the stored " Segr3do ", the query
// "_tokenapi=%20Segr3do%20" decodes to the same nine characters and passes, while the seven
// without blanks are refused.
TEST(TnTokenValidador, TokenTable) {
  struct Caso {
    std::string armazenado;
    std::string query;
    bool passa;
  } casos[] = {
      {"Segr3do", "_tokenapi=Segr3do&_AActionName=x", true},
      {"Segr3do", "_TOKENAPI=Segr3do", true},  // item names ignore case
      {"Segr3do", "_tokenapi=segr3do", false},  // the value's case counts
      {"Segr3do", "_tokenapi=Segr3do%20", false},  // and its blanks
      {"Segr3do", "tokenapi=Segr3do", true},
      {"Segr3do", "_tokenapi=&tokenapi=Segr3do", false},  // empty item, though another one matches
      {"Segr3do", "nota=_tokenapi&tokenapi=Segr3do", false},  // "_tokenapi" anywhere picks that item
      {"Segr3do", "", false},
      {"Segr3do", "_tokenapi=Segr3", false},  // a shorter token
      {"Segr3do", "_tokenapi=Segr3doX", false},
      {" Segr3do ", "_tokenapi=Segr3do", false},  // the stored value is not trimmed
      {" Segr3do ", "_tokenapi=%20Segr3do%20", true},
      {"   ", "", true},  // blank stored value: no token
      {"   ", "_tokenapi=qualquer", true},
      {"", "tokenapi=", true},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE("stored '" + c.armazenado + "', query '" + c.query + "'");
    TnTokenValidador v(c.armazenado);
    Chamada chamada(c.query);
    if (c.passa) {
      EXPECT_NE(chamada.Executar(v), nullptr);
      EXPECT_EQ(chamada.pedidos.size(), 1u);
    } else {
      // Caught by hand rather than with EXPECT_THROW so that the message can be compared too;
      // ADD_FAILURE marks the path on which nothing was thrown.
      try {
        chamada.Executar(v);
        ADD_FAILURE() << "passed";
      } catch (const ETokenApiInvalido& e) {
        EXPECT_STREQ(e.what(), std::string(kErroTokenApi).c_str());
      }
      // A refused token never reaches the pool, so no executor is taken.
      EXPECT_TRUE(chamada.pedidos.empty());
    }
  }
}

TEST(TnTokenValidador, TheTunnelFormChecksTheTokenBeforeThePool) {
  TnTokenValidador v("abc");
  int pedidos = 0;
  auto obter = [&](bool job, bool novo) {
    ++pedidos;
    EXPECT_FALSE(job);
    EXPECT_FALSE(novo);
    return Chamada::Executor();
  };
  // "abd" has the length of "abc" and differs only in the last character, so the refusal comes
  // from the content, not the length.
  EXPECT_THROW(SecureClient("abd", v, obter), ETokenApiInvalido);
  EXPECT_EQ(pedidos, 0);
  EXPECT_NE(SecureClient("abc", v, obter), nullptr);
  EXPECT_EQ(pedidos, 1);
}

// Each row gives a body, a query and the flag pair the pool must receive. The word "sim" counts
// only for the query flag: as the body's value it is neither "true" nor a number, so job stays
// false.
TEST(SecureClient, FlagsTable) {
  struct Caso {
    std::string body;
    std::string query;
    bool job;
    bool novo;
  } casos[] = {
      {R"({"pEhExecutorJobs":true})", "_ACriarNovoClient=SIM", true, true},
      {R"({"pEhExecutorJobs":"True"})", "_acriarnovoclient=sim", true, true},
      {R"({"pEhExecutorJobs":1})", "_ACriarNovoClient=nao", true, false},
      {R"({"pEhExecutorJobs":1})", "", true, false},
      {R"({"pehexecutorjobs":"2"})", "", true, false},
      {R"({"pEhExecutorJobs":-0.5})", "", true, false},
      {R"({"pEhExecutorJobs":0})", "_ACriarNovoClient=sim", false, false},  // create-new only for job calls
      {R"({"pEhExecutorJobs":false})", "_ACriarNovoClient=sim", false, false},
      {R"({"pEhExecutorJobs":"sim"})", "", false, false},
      {R"({"pEhExecutorJobs":null})", "", false, false},
      {R"({"outro":1})", "_ACriarNovoClient=sim", false, false},
      {R"([{"pEhExecutorJobs":1}])", "", false, false},
      {"isto não é JSON", "_ACriarNovoClient=sim", false, false},
      {"", "_ACriarNovoClient=sim", false, false},
  };
  TnTokenValidador v("");
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.body + " ? " + c.query);
    Chamada chamada(c.query, c.body);
    chamada.Executar(v);
    // ASSERT stops the test here when the pool was not asked, since the next check reads the first
    // element.
    ASSERT_EQ(chamada.pedidos.size(), 1u);
    EXPECT_EQ(chamada.pedidos[0], std::make_pair(c.job, c.novo));
  }
}

TEST(SecureClient, APoolThatAnswersNoExecutorDeniesTheRequest) {
  TnTokenValidador v("");
  Chamada chamada("");
  // The empty answer is passed explicitly, because the default one is a new executor.
  EXPECT_EQ(chamada.Executar(v, nullptr), nullptr);
  EXPECT_EQ(chamada.ctx().response().status, 401);
  EXPECT_EQ(chamada.ctx().response().body, kAcessoNegado);
}

TEST(SecureClient, ThePoolsFailureGoesOn) {
  TnTokenValidador v("");
  Chamada chamada("");
  rest::Context& ctx = chamada.ctx();
  // Calls SecureClient directly, since the pool inside Executar can only answer, not throw.
  EXPECT_THROW(SecureClient(ctx, v, [](bool, bool) -> ServerAppPtr { throw std::runtime_error("sem client"); }),
               std::runtime_error);
}

// The order of steps is the test: no module, then a null value, then 'Tk-1' read by v, then a
// change to 'Tk-2' that v must not notice.
TEST(TnTokenValidador, ReadsTheStoredTokenOnceFromTheConnectionModule) {
  EXPECT_EQ(LerTokenArmazenado(), "");  // no module
  auto db = platform::db::testing::TestDatabase::Criar(platform::db::testing::DatabaseKind::kSqlite);
  db->CarregarArquivoSql("data/schema.sql");
  auto con = db->Conectar();
  con->ExecuteDirect("insert into OPCAOSISTEMA (CODIGOOPCAOSISTEMA, TOKENAPIVEMO) values (1, null)");
  platform::db::DefinirDMConexao(std::make_unique<platform::db::TnDMConexao>(db->Parametros()));
  // The connection module is global to the process, so the destructor clears it even when the test
  // leaves early. Being declared after db and con, it runs before they are destroyed.
  struct Fim {
    ~Fim() { platform::db::DefinirDMConexao(nullptr); }
  } fim;

  EXPECT_FALSE(TnTokenValidador().TemToken());  // null reads as no token
  con->ExecuteDirect("update OPCAOSISTEMA set TOKENAPIVEMO = 'Tk-1'");
  // Built after the update, so it holds 'Tk-1'; the temporary validator above had read the null.
  TnTokenValidador v;
  EXPECT_TRUE(v.TemToken());
  EXPECT_TRUE(v.ValidateToken("Tk-1"));
  con->ExecuteDirect("update OPCAOSISTEMA set TOKENAPIVEMO = 'Tk-2'");
  EXPECT_TRUE(v.ValidateToken("Tk-1"));  // read once
  EXPECT_THROW(v.ValidateToken("Tk-2"), ETokenApiInvalido);
}

}  // namespace
}  // namespace jobs::server
