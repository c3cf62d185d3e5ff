/*
 * Checks the run-time series and the day-list reader directly with tables of cases, then the
 * routine table against rows stored in ZABRIFENWOROTINA. The database tests insert rows with
 * Rotina, load them through GetRotinas and compare one short text per entry. Time comes from a
 * fake clock that the tests set or advance, so first run times and the reload age can be stated
 * exactly. GetRotinas hands out a reference to the table's own vector, so a reference kept across
 * a reload shows the new entries.
 */
#include "jobs/scheduler/automation_routines.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "jobs/model/routine_types.h"
#include "jobs/scheduler/testing/fenwo_rows.h"
#include "platform/db/testing/local_time.h"
#include "platform/db/testing/schema_database.h"
#include "platform/os/testing/fake_clock.h"
#include "product/package_logs.h"

namespace jobs::scheduler {
namespace {

namespace db = platform::db;
using namespace std::chrono_literals;
using db::MontarDataHora;
using db::Valor;

// "hh:mm" of each time, all on one day.
std::vector<std::string> Horas(const std::vector<DataHora>& datas) {
  std::vector<std::string> r;
  // In "2024-05-15 00:20:00" the hour starts at position 11, and five characters give "00:20". The
  // seconds are lost here, so rounding to the minute is proved by the 23:59:59 case, which would
  // otherwise fall past its 23:59 end.
  for (DataHora d : datas) r.push_back(db::DataHoraParaTexto(d).substr(11, 5));
  return r;
}

// Start and end are minutes since midnight (480 is 08:00); units 1, 2 and 3 are minutes, hours and
// days. Code, class, flag and hash stay unset because CalcularDatasExecucao does not read them.
LinhaRotinaFenwo Linha(int inicio, int fim, int unidade, int quantidade, std::string dias = "*") {
  LinhaRotinaFenwo l;
  l.hora_inicio = inicio;
  l.hora_fim = fim;
  l.unidade = unidade;
  l.quantidade = quantidade;
  l.periodicidade_dia = dias;
  return l;
}

TEST(CalcularDatasExecucao, FollowsTheWindowFromTheLoadMinute) {
  struct Caso {
    const char* nome;
    LinhaRotinaFenwo linha;
    DataHora agora;
    std::vector<std::string> esperado;
  };
  // In the second case the load at 08:10:45 starts the series at 08:10, and it stops at 09:40
  // because 10:10 is past the 10:00 end. The day-list cases hinge on the date: the 16th lies in
  // 15..17, the 14th does not.
  const std::vector<Caso> casos = {
      {"before the window", Linha(480, 600, 1, 30), MontarDataHora(2024, 5, 16, 7, 0, 0),
       {"08:00", "08:30", "09:00", "09:30", "10:00"}},
      {"inside the window: from the load minute", Linha(480, 600, 1, 30), MontarDataHora(2024, 5, 16, 8, 10, 45),
       {"08:10", "08:40", "09:10", "09:40"}},
      {"a reload re-anchors the series", Linha(480, 660, 1, 15), MontarDataHora(2024, 5, 16, 10, 7, 30),
       {"10:07", "10:22", "10:37", "10:52"}},
      {"hours", Linha(360, 720, 2, 2), MontarDataHora(2024, 5, 16, 5, 0, 0), {"06:00", "08:00", "10:00", "12:00"}},
      {"days: the first time only", Linha(480, 1200, 3, 1), MontarDataHora(2024, 5, 16, 1, 0, 0), {"08:00"}},
      {"end before start", Linha(600, 480, 1, 30), MontarDataHora(2024, 5, 16, 1, 0, 0), {}},
      {"loaded after the end", Linha(480, 600, 1, 30), MontarDataHora(2024, 5, 16, 10, 1, 0), {}},
      {"the end itself is a run", Linha(0, 1439, 1, 1), MontarDataHora(2024, 5, 16, 23, 59, 59), {"23:59"}},
      {"a day of the list", Linha(480, 540, 1, 30, "1,15..17"), MontarDataHora(2024, 5, 16, 7, 0, 0),
       {"08:00", "08:30", "09:00"}},
      {"a day the list lacks", Linha(480, 540, 1, 30, "1,15..17"), MontarDataHora(2024, 5, 14, 7, 0, 0), {}},
      {"the list's first day", Linha(480, 540, 1, 30, "1,15..17"), MontarDataHora(2024, 5, 1, 7, 0, 0),
       {"08:00", "08:30", "09:00"}},
      {"a star anywhere", Linha(480, 480, 1, 30, "3,*"), MontarDataHora(2024, 5, 14, 7, 0, 0), {"08:00"}},
      {"a reversed range names no day", Linha(480, 480, 1, 30, "17..15"), MontarDataHora(2024, 5, 16, 7, 0, 0), {}},
  };
  for (const Caso& c : casos) {
    EXPECT_EQ(Horas(CalcularDatasExecucao(c.linha, c.agora)), c.esperado) << c.nome;
  }
}

TEST(LerDiasMes, ReadsStarsDaysAndRangesAndRefusesWhatIsNotANumber) {
  struct Caso {
    const char* texto;
    std::optional<std::vector<int>> dias;  // nullopt: refused
  };
  // An empty vector and nullopt are different results: "40,0" is readable but names no day, while
  // "1,x" is refused whole. "2.5" has a single dot, so it is not taken as a range and fails as a
  // number.
  const std::vector<Caso> casos = {
      {"1,15..17", std::vector<int>{1, 15, 16, 17}},
      {",,3,", std::vector<int>{3}},
      {" 4 , 5 ", std::vector<int>{4, 5}},
      {"40,0", std::vector<int>{}},
      {"30..40", std::vector<int>{30, 31}},
      {"", std::vector<int>{}},
      {"1,x", std::nullopt},
      {"1..", std::nullopt},
      {"2.5", std::nullopt},
  };
  for (const Caso& c : casos) {
    const auto lidos = LerDiasMes(c.texto);
    // Presence is compared first and fatally, since the comparison below dereferences c.dias.
    ASSERT_EQ(lidos.has_value(), c.dias.has_value()) << c.texto;
    if (!lidos) continue;
    std::vector<int> dias;
    // Starts at 0 although no day has that number, so a bit wrongly set by the "0" in "40,0" would
    // show.
    for (int d = 0; d < 32; ++d) {
      if (lidos->test(static_cast<size_t>(d))) dias.push_back(d);
    }
    EXPECT_EQ(dias, *c.dias) << c.texto;
  }
  // all() covers bit 0 as well, which only the star sets.
  EXPECT_TRUE(LerDiasMes("*")->all());
}

// The table over ZABRIFENWOROTINA; the clock starts at 2024-05-01 08:00:00.
class TnUtilConfiguracaoFenwoTest : public testing::FenwoTableTest {
 protected:

  // "<type>:<first run hh:mm>" of each entry.
  std::vector<std::string> Entradas(const std::vector<TnRecursoZabriFenwo>& rotinas) {
    std::vector<std::string> r;
    for (const auto& e : rotinas) {
      // The "-" keeps an entry visible when it has no run today, so it can be told apart from a
      // row that was rejected.
      r.push_back(std::to_string(e.TipoRotinaFenwo) + ":" + (e.DataExecucao.empty() ? "-" : Horas(e.DataExecucao)[0]));
    }
    return r;
  }

  // clock_ belongs to the base fixture, so it is built before the table and destroyed after it, as
  // the table's reference to it requires.
  TnUtilConfiguracaoFenwo tabela_{clock_};
};

TEST_P(TnUtilConfiguracaoFenwoTest, RejectsEachBadRowAloneAndKeepsTheOthers) {
  if (IsSkipped()) return;
  Rotina({.codigo = 1, .ativa = "0"});
  Rotina({.codigo = 2, .ativa = " "});
  Rotina({.codigo = 3, .ativa = nullptr});
  Rotina({.codigo = 4, .unidade = 4, .hash = "123"});  // wrong hash and unit: two errors
  Rotina({.codigo = 6, .inicio = 600, .fim = 660, .quantidade = 60});  // valid, after the bad ones
  Rotina({.codigo = 7, .fim = 1440});       // end out of range
  Rotina({.codigo = 8, .inicio = -1});      // start out of range
  Rotina({.codigo = 9, .quantidade = 0});   // a step that never advances
  Rotina({.codigo = 10, .quantidade = -5});
  Rotina({.codigo = 11, .dias = "1,x"});    // a day that is not a number
  Rotina({.codigo = 12, .unidade = nullptr});  // no unit
  Rotina({.codigo = 14, .inicio = 540, .fim = 600, .unidade = 2, .dias = "1,15..17"});
  Rotina({.codigo = 14, .seq = 2, .inicio = 720, .fim = 780, .quantidade = 30, .dias = "2"});  // not today
  const auto& rotinas = tabela_.GetRotinas(*con_);
  // The entries follow the query's code and sequence order. The clock stands at the 1st, which
  // "1,15..17" names and "2" does not, so the second row of code 14 is kept without run times.
  EXPECT_EQ(Entradas(rotinas), (std::vector<std::string>{"6:10:00", "14:09:00", "14:-"}));
  EXPECT_EQ(rotinas[1].Classe, rotinas[2].Classe) << "two rows of one routine: two entries of one class";
  EXPECT_TRUE(rotinas[0].Homologado);
  EXPECT_TRUE(rotinas[0].FuncionalidadeAtiva);
  EXPECT_FALSE(rotinas[0].Prioridade);
  // From 600 to 660 in steps of 60 minutes gives 10:00 and 11:00, the end included.
  EXPECT_EQ(Horas(rotinas[0].DataExecucao), (std::vector<std::string>{"10:00", "11:00"}));
}

TEST_P(TnUtilConfiguracaoFenwoTest, AnActiveEventMonitorSetsAsideTheMonitorStages) {
  if (IsSkipped()) return;
  // The stages are inserted before the monitor, yet the result does not depend on it, as the query
  // sorts by code and the filter runs after all rows are read.
  for (int tipo : {29, 30, 31, 2}) Rotina({.codigo = tipo, .quantidade = 60});
  Rotina({.codigo = 5, .quantidade = 60});
  const auto& rotinas = tabela_.GetRotinas(*con_);
  EXPECT_EQ(Entradas(rotinas), (std::vector<std::string>{"2:08:00", "5:08:00"}));
  EXPECT_TRUE(rotinas[1].Prioridade);

  // An inactive monitor is not in the table and sets nothing aside.
  Exec("UPDATE ZABRIFENWOROTINA SET FUNCIONALIDADEATIVA = '0' WHERE CODIGOROTINA = 5");
  // Exactly the reload age is enough to load again. The wall clock moves too, so the series now
  // start at 08:30.
  clock_.Advance(kIdadeRecarregarRotinas);
  EXPECT_EQ(Entradas(tabela_.GetRotinas(*con_)),
            (std::vector<std::string>{"2:08:30", "29:08:30", "30:08:30", "31:08:30"}));
}

TEST_P(TnUtilConfiguracaoFenwoTest, LoadsAgainOnlyOnceTheLoadIsThirtyMinutesOld) {
  if (IsSkipped()) return;
  Rotina({.codigo = 2, .quantidade = 15});
  EXPECT_TRUE(tabela_.DeveRecarregar());
  EXPECT_EQ(Entradas(tabela_.GetRotinas(*con_)), (std::vector<std::string>{"2:08:00"}));

  Exec("DELETE FROM ZABRIFENWOROTINA");
  // One second short of 30 minutes: the deleted row must still be served from memory.
  clock_.Advance(29min + 59s);
  EXPECT_FALSE(tabela_.DeveRecarregar());
  EXPECT_EQ(Entradas(tabela_.GetRotinas(*con_)), (std::vector<std::string>{"2:08:00"})) << "not read again";

  Rotina({.codigo = 3, .quantidade = 15});
  // Completes the 30 minutes, so this call sees both the deletion and the new row of code 3.
  clock_.Advance(1s);
  EXPECT_EQ(Entradas(tabela_.GetRotinas(*con_)), (std::vector<std::string>{"3:08:30"})) << "re-anchored at 08:30";
}

TEST_P(TnUtilConfiguracaoFenwoTest, AfterMidnightTheNextLoadComputesTheNewDay) {
  if (IsSkipped()) return;
  clock_.SetSystemNow(platform::db::testing::LocalTime(2024, 5, 14, 23, 50, 0));
  Rotina({.codigo = 2, .quantidade = 5, .dias = "15"});
  EXPECT_EQ(Entradas(tabela_.GetRotinas(*con_)), (std::vector<std::string>{"2:-"})) << "the 14th is not in the list";
  // The advance crosses midnight and makes the reload due in one step, so the list "15" now
  // matches the day.
  clock_.Advance(30min);  // 00:20 of the 15th
  const auto& rotinas = tabela_.GetRotinas(*con_);
  ASSERT_EQ(rotinas.size(), 1u);
  // Compares the full date, because Entradas shows only the hour and would not reveal times
  // computed for the 14th.
  EXPECT_EQ(db::DataHoraParaTexto(rotinas[0].DataExecucao.front()), "2024-05-15 00:20:00");
}

TEST_P(TnUtilConfiguracaoFenwoTest, AFailedLoadIsRaisedAndTriedAgainAtTheNextCall) {
  if (IsSkipped()) return;
  Rotina({.codigo = 2, .quantidade = 60});
  // Renaming the table away makes the routine query fail; renaming it back later restores the same
  // row.
  Exec("ALTER TABLE ZABRIFENWOROTINA RENAME TO ZABRIFENWOROTINA_X");
  try {
    tabela_.GetRotinas(*con_);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // database's own error text open.
    EXPECT_EQ(std::string(e.what()).rfind("Erro ao Carregar as Rotinas do Fenwo!\r\n", 0), 0u) << e.what();
  }
  EXPECT_TRUE(tabela_.DeveRecarregar());
  Exec("ALTER TABLE ZABRIFENWOROTINA_X RENAME TO ZABRIFENWOROTINA");
  // The same table object recovers at once: the clock has not moved, and no earlier load time
  // stands in the way.
  EXPECT_EQ(Entradas(tabela_.GetRotinas(*con_)), (std::vector<std::string>{"2:08:00"}));
}

VEMO_NOS_DOIS_BANCOS(TnUtilConfiguracaoFenwoTest);

}  // namespace
}  // namespace jobs::scheduler
