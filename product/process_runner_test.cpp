/*
 * Exercises the value correction, the runner and the progress records through their public
 * functions. The action registry, the progress receiver, the current progress id and the records
 * are process-wide, so what one test leaves there is visible to the next. The runner tests
 * therefore register the demo actions per test and remove them afterwards, and the progress tests
 * use ids of their own and clear their records.
 */
#include "product/process_runner.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/os/testing/fake_clock.h"

namespace product {

namespace json = platform::json;
namespace os = platform::os;

namespace {

using namespace std::chrono_literals;

json::Object Doc(std::string_view text) { return json::Parse(text).as_object(); }

// The demo actions on a clock of the test's own, and gone again after it.
class ExecutarProcessoTest : public ::testing::Test {
 protected:
  // The registered sleep and hang actions keep a reference to clock_, which is already constructed
  // when this body runs.
  ExecutarProcessoTest() { RegistrarAcoesDemo(clock_); }
  ~ExecutarProcessoTest() override {
    // An empty function erases the entry. This body runs before clock_ is destroyed, so no
    // registered action is left holding a dangling reference.
    for (std::string_view nome : AcoesDemo()) RegistrarProcesso(std::string(nome), {});
  }

  os::testing::FakeClock clock_;
};

TEST(CorrigirValuesTest, TrimsEveryStringValueAndNothingElse) {
  // Covers a padded member name, which must stay as it is, blanks inside a value, tabs and line
  // ends, and strings nested in objects and arrays.
  json::Object d = Doc(R"({" nome ":"  a b  ","n":1,"t":true,"z":null,)"
                       R"("o":{"x":"\t y \r\n"},"l":[" p ",2,{"q":" r"}]})");
  CorrigirValues(d);
  EXPECT_EQ(json::Serialize(d),
            R"({" nome ":"a b","n":1,"t":true,"z":null,"o":{"x":"y"},"l":["p",2,{"q":"r"}]})");
}

TEST_F(ExecutarProcessoTest, EchoAnswersTheParametersAndTheFlagWhateverTheCase) {
  json::Object d = Doc(R"({"pNomeExecutor":"ZoltExe_1","n":3})");
  EXPECT_EQ(ExecutarProcesso("DemoEco", d, true),
            R"({"Parametros":{"pNomeExecutor":"ZoltExe_1","n":3},"Requerido":true})");
  // The lookup lower-cases the name, and the echo copies the document into its answer, so the same
  // document serves both calls.
  EXPECT_EQ(ExecutarProcesso("demoeco", d, false),
            R"({"Parametros":{"pNomeExecutor":"ZoltExe_1","n":3},"Requerido":false})");
}

TEST_F(ExecutarProcessoTest, UnknownActionsAnswerAnErrorDocument) {
  // These names miss the registry and then the sequence fallback: with no action list set,
  // MainAction answers null and there is no code to run.
  for (const char* nome : {"TnDPExecutorJobs", "", "Nada"}) {
    json::Object d;
    json::Value r = json::Parse(ExecutarProcesso(nome, d, false));
    EXPECT_EQ(json::GetString(r, "Erro"), "Processo \"" + std::string(nome) + "\" não encontrado.") << nome;
  }
}

TEST_F(ExecutarProcessoTest, ErrorActionAnswersBothErrorMembers) {
  struct Case {
    const char* body;
    const char* texto;
  } cases[] = {{"{}", "Erro de demonstração."}, {R"({"mensagem":"falhou"})", "falhou"}};
  for (const Case& c : cases) {
    json::Object d = Doc(c.body);
    json::Value r = json::Parse(ExecutarProcesso("DemoErro", d, false));
    EXPECT_EQ(json::GetString(r, "Erro"), c.texto);
    EXPECT_EQ(r.as_object().at("error").as_string(), c.texto);
  }
}

TEST_F(ExecutarProcessoTest, SleepWaitsTheAskedTimeWithinItsBoundAndReportsProgress) {
  os::testing::FakeClock& clock = clock_;
  clock.SetInstantWaits();
  std::vector<std::string> relatos;
  // The receiver holds a reference to the local relatos, so it must be removed before this test
  // returns.
  SetFnOnExternalProgresso(
      [&](int pct, std::string_view msg) { relatos.push_back(std::to_string(pct) + " " + std::string(msg)); });
  // Each case gives the milliseconds slept and the number of waits. The request is clamped to
  // 0..600000: -5 becomes 0 and makes no wait at all, while 3600000 becomes 600000. The text "40"
  // is read as a number, and "muito" falls back to 0.
  struct Case {
    const char* body;
    int64_t dormiu;
    size_t esperas;
  } cases[] = {
      {R"({"ms":250})", 250, 1},
      {R"({"ms":"40"})", 40, 1},
      {R"({"ms":-5})", 0, 0},
      {R"({"ms":"muito"})", 0, 0},
      {"{}", 0, 0},
      {R"({"ms":3600000})", kLimiteDemoDormir.count(), 1},
  };
  for (const Case& c : cases) {
    relatos.clear();
    json::Object d = Doc(c.body);
    json::Value r = json::Parse(ExecutarProcesso("DemoDormir", d, false));
    // The default of -1 tells a missing member apart from a sleep of 0.
    EXPECT_EQ(json::GetInt(r, "Dormiu", -1), c.dormiu) << c.body;
    auto esperas = clock.TakeWaits();
    // Asserted rather than expected, because esperas[0] is read next and must exist.
    ASSERT_EQ(esperas.size(), c.esperas) << c.body;
    if (c.esperas) {
      EXPECT_EQ(esperas[0], std::chrono::milliseconds(c.dormiu)) << c.body;
    }
    EXPECT_EQ(relatos, (std::vector<std::string>{"0 Dormindo", "100 Acordou"})) << c.body;
  }
  SetFnOnExternalProgresso({});
}

TEST_F(ExecutarProcessoTest, RegisteredActionsRunAndTheirFailuresReachTheCaller) {
  RegistrarProcesso("TesteTexto", [](json::Object& p, bool) { return json::Value(json::GetString(p, "v")); });
  RegistrarProcesso("TesteFalha", [](json::Object&, bool) -> json::Value { throw std::runtime_error("quebrou"); });
  json::Object d = Doc(R"({"v":"texto puro"})");
  // A string result is the answer as it stands, not a JSON string.
  EXPECT_EQ(ExecutarProcesso("testetexto", d, false), "texto puro");
  EXPECT_THROW(ExecutarProcesso("TesteFalha", d, false), std::runtime_error);
  // Removal also ignores case: this erases the entry registered as TesteTexto.
  RegistrarProcesso("TESTETEXTO", {});
  EXPECT_NE(ExecutarProcesso("TesteTexto", d, false).find("não encontrado"), std::string::npos);
}

using ExecutarProcessoDeathTest = ExecutarProcessoTest;

TEST_F(ExecutarProcessoDeathTest, CrashActionEndsTheProcess) {
  // In this style the child runs the test program anew up to the death statement, so the fixture
  // registers the actions there too, and abort() ends only the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  json::Object d;
  EXPECT_DEATH(ExecutarProcesso("DemoQuebrar", d, false), "");
}

TEST(ProgressoTest, RecordFollowsTheCurrentIdFromStartToClear) {
  TnUtilDatabaseTemp db;
  db.IniciarProgresso(41);
  SetIDProgressoAtual("41");
  // SaveProgresso takes no id: it parses the current one, so both the opening and
  // SetIDProgressoAtual must come before it.
  db.SaveProgresso(30, "meio");
  auto p = PegarProgresso(41);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->percentual, 30);
  EXPECT_EQ(p->mensagem, "meio");
  EXPECT_FALSE(p->finalizado);

  // Reports for another id, or for none, leave the record alone.
  SetIDProgressoAtual("42");
  db.SaveProgresso(90, "outro");
  SetIDProgressoAtual("");
  db.SaveProgresso(95, "nenhum");
  EXPECT_EQ(PegarProgresso(41)->percentual, 30);
  // Saving under an id that was never opened must not create a record.
  EXPECT_FALSE(PegarProgresso(42).has_value());

  db.FinalizarProgresso(41, "");
  EXPECT_TRUE(PegarProgresso(41)->finalizado);
  db.LimparProgresso(41);
  EXPECT_FALSE(PegarProgresso(41).has_value());
}

TEST(ProgressoTest, AModuleWritesClosesAndDropsOnlyTheRecordItOpened) {
  TnUtilDatabaseTemp antigo;
  TnUtilDatabaseTemp novo;
  // Never opens a record, so its opening number stays 0, which OwnRecord refuses for every id.
  TnUtilDatabaseTemp nenhum;
  antigo.IniciarProgresso(43);
  // A later run restarts the id: the record is now the later module's.
  novo.IniciarProgresso(43);
  SetIDProgressoAtual("43");
  // Both modules name id 43, but the record now carries novo's higher opening number, so the calls
  // from antigo find no record of their own and return without effect.
  antigo.SaveProgresso(10, "antigo");
  novo.SaveProgresso(20, "novo");
  antigo.FinalizarProgresso(43, "fim antigo");
  antigo.LimparProgresso(43);
  nenhum.LimparProgresso(43);
  std::optional<Progress> p = PegarProgresso(43);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->percentual, 20);
  EXPECT_EQ(p->mensagem, "novo");
  EXPECT_FALSE(p->finalizado);

  novo.FinalizarProgresso(43, "");
  EXPECT_TRUE(PegarProgresso(43)->finalizado);
  novo.LimparProgresso(43);
  EXPECT_FALSE(PegarProgresso(43).has_value());
  // The current id outlives the run, so it is reset for whatever test comes next.
  SetIDProgressoAtual("");
}

}  // namespace
}  // namespace product
