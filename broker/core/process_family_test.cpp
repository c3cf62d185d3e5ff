#include "broker/core/process_family.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace broker::core {
namespace {

// Each column is one question the family answers, as its callers ask it:
//   executor  the job server's executor check: the Pirel, Vemo or Zolt line
//   listed    the job server's information: the Vemo or Zolt line
//   clone     the reaper and the node's CloneFinalize: an executable run as clones
//   report    the node's process report: the program, by its whole name
//   broker    the broker itself, by its exact name (the report leaves it alone)
//   pirelexe  the broker's worker by its exact name (its clones sign in no other way)
// The questions differ on purpose: each answers as its rule always did.
TEST(ProcessFamily, EachQuestionAnswersAsItsRuleDid) {
  constexpr std::string_view kExecutores[] = {"Pirel", "Vemo", "Zolt"};
  constexpr std::string_view kListados[] = {"Vemo", "Zolt"};
  struct Caso {
    std::string_view nome;
    bool executor, listed, clone;
    std::optional<ProcessRole> report;
    bool broker, pirelexe;
  } casos[] = {
      {"VemoExe", true, true, true, ProcessRole::kApiWorker, false, false},
      {"vemoexe", true, true, true, ProcessRole::kApiWorker, false, false},
      {"VEMOEXE.exe", true, true, true, ProcessRole::kApiWorker, false, false},
      {"VemoExeNovo", true, true, true, ProcessRole::kApiWorker, false, false},
      {"VemoEx", true, true, false, std::nullopt, false, false},
      {"VemoCripto", true, true, false, std::nullopt, false, false},
      {"Vemo", true, true, false, std::nullopt, false, false},
      {"Vem", false, false, false, std::nullopt, false, false},
      {"ZoltExe", true, true, true, ProcessRole::kJobExecutor, false, false},
      {"Zolt", true, true, false, ProcessRole::kJobServer, false, false},
      {"zolt.exe", true, true, false, ProcessRole::kJobServer, false, false},
      {"ZoltEx", true, true, false, ProcessRole::kJobServer, false, false},
      {"PirelExe", true, false, true, ProcessRole::kBrokerWorker, false, true},
      {"PIRELEXE.EXE", true, false, true, ProcessRole::kBrokerWorker, false, true},
      {"PirelExe2", true, false, true, ProcessRole::kBrokerWorker, false, false},
      {"PirelEx", true, false, true, ProcessRole::kBroker, false, false},
      {"Pirel", true, false, false, ProcessRole::kBroker, true, false},
      {"pirel.exe", true, false, false, ProcessRole::kBroker, true, false},
      {"Pire", true, false, false, std::nullopt, false, false},
      {"Keymo", false, false, false, ProcessRole::kLoginHelper, false, false},
      {"KeymoLogin", false, false, false, ProcessRole::kLoginHelper, false, false},
      {"bash", false, false, false, std::nullopt, false, false},
      {"", false, false, false, std::nullopt, false, false},
      {"/opt/vemo/VemoExe", false, false, false, std::nullopt, false, false},  // a path is no file name
  };
  for (const Caso& c : casos) {
    const std::string nome(c.nome);
    EXPECT_EQ(!LineOf(c.nome, kExecutores).empty(), c.executor) << nome;
    EXPECT_EQ(!LineOf(c.nome, kListados).empty(), c.listed) << nome;
    EXPECT_EQ(IsCloneExecutable(c.nome), c.clone) << nome;
    const FamilyProgram* p = ProgramOf(c.nome);
    EXPECT_EQ(p ? std::optional<ProcessRole>(p->role) : std::nullopt, c.report) << nome;
    EXPECT_EQ(IsProgram(c.nome, ProcessRole::kBroker), c.broker) << nome;
    EXPECT_EQ(IsProgram(c.nome, ProcessRole::kBrokerWorker), c.pirelexe) << nome;
  }
}

TEST(ProcessFamily, LineOfNamesTheLine) {
  EXPECT_EQ(LineOf("ZOLTEXE"), "Zolt");
  EXPECT_EQ(LineOf("keymo"), "Keymo");  // every line when none is named
  EXPECT_EQ(LineOf("PirelExe"), "Pirel");
  EXPECT_EQ(LineOf("Outro"), "");
}

}  // namespace
}  // namespace broker::core
