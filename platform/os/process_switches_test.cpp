/*
 * Checks the switch reader against literal command lines, in two tables of cases and one line
 * shared by several lookups. The rows cover letter case, repeated switches, missing values, an
 * unclosed quote and a number too large for 64 bits. Failures in the tables print the line, which
 * tells the rows apart.
 */
#include "platform/os/process_switches.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace platform::os {
namespace {

TEST(ProcessSwitches, NumbersRightAfterTheSwitch) {
  struct {
    std::string_view linha, nome;
    int64_t numero;
  } casos[] = {
      {"VemoExe /PORTA:9001 /x", "porta", 9001},
      {"VemoExe /porta: 9001", "porta", 0},  // no digit right after
      {"VemoExe", "gerente", 0},
      {"VemoExe /gerente:99999999999999999999999", "gerente", 0},  // too large
      {"VemoExe /gerente:4242x", "gerente", 4242},
      {"VemoExe /porta:1 /porta:2", "porta", 1},  // the first one
  };
  for (const auto& c : casos) EXPECT_EQ(ProcessSwitches(c.linha).LeadingNumber(c.nome), c.numero) << c.linha;
}

TEST(ProcessSwitches, QuotedValuesMentionsAndTextUpToTheNextSwitch) {
  struct {
    std::string_view linha;
    std::optional<std::string> valor;
    bool fechado;
  } casos[] = {
      {R"(VemoExe /nome:" Cliente 1 " /porta:9001)", "Cliente 1", true},
      {R"(VemoExe /NOME:"a")", "a", true},
      {R"(VemoExe /nome:"sem fim /porta:9001)", "sem fim /porta:9001", false},
      {R"(VemoExe /nome:a)", std::nullopt, false},  // not quoted
      {R"(VemoExe)", std::nullopt, false},
  };
  for (const auto& c : casos) {
    const auto q = ProcessSwitches(c.linha).QuotedValue("nome");
    // An ASSERT, since the checks below read q: a mismatch here ends the whole test, including the
    // rows still to come.
    ASSERT_EQ(q.has_value(), c.valor.has_value()) << c.linha;
    if (q) {
      EXPECT_EQ(q->value, *c.valor) << c.linha;
      EXPECT_EQ(q->closed, c.fechado) << c.linha;
    }
  }

  const ProcessSwitches sw("ZoltExe /Controlador /porta: 7001 -log /gerente:12");
  EXPECT_TRUE(sw.Mentions("controlador"));
  EXPECT_TRUE(sw.Mentions("control"));  // the start of a longer name counts
  EXPECT_FALSE(sw.Mentions("nome"));
  // The blank after the colon is trimmed and "-log" stays, because a slash ends the value and a
  // dash does not.
  EXPECT_EQ(sw.UpToNextSwitch("porta"), "7001 -log");
  EXPECT_EQ(sw.UpToNextSwitch("gerente"), "12");
  EXPECT_EQ(sw.UpToNextSwitch("nome"), std::nullopt);
}

}  // namespace
}  // namespace platform::os
