/*
 * Checks the automation queue by itself, then the due test as a plain function, then the scheduler
 * that joins the two over a database table and a clock moved by hand. The queue tests hand in bare
 * resources and compare the listing as short texts. The first scheduler test makes its checks on
 * its own thread, so their result is there on return; the second runs the loop in its thread and
 * must wait for the check counter before it reads the queue or the table.
 */
#include "jobs/scheduler/resource_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "jobs/model/routine_types.h"
#include "jobs/scheduler/testing/fenwo_rows.h"
#include "platform/db/testing/schema_database.h"
#include "platform/os/testing/wait.h"
#include "product/package_logs.h"

namespace jobs::scheduler {
namespace {

namespace db = platform::db;
using namespace std::chrono_literals;

// Sets just the three fields the queue reads. They must be set here, since the returned pointer is
// to a const resource.
RecursoPtr Recurso(std::string classe, TnTipoRotinaFenwo tipo, bool prioridade = false) {
  auto r = std::make_shared<TnRecursoZabriFenwo>();
  r->Classe = std::move(classe);
  r->TipoRotinaFenwo = tipo;
  r->Prioridade = prioridade;
  return r;
}

// "<class>[*]" per queued resource, * when running.
std::vector<std::string> Fila(const TnFilaZabriFenwo& fila) {
  std::vector<std::string> r;
  for (const CopiaRecurso& c : fila.Entradas()) r.push_back(c.Classe + (c.Executando ? "*" : ""));
  return r;
}

TEST(TnFilaZabriFenwo, QueuesEachClassOnceWithPriorityFirstAndHandsEachOutOnce) {
  TnFilaZabriFenwo fila;
  EXPECT_TRUE(fila.AdicionarSeAusente(Recurso("A", 2)));
  EXPECT_TRUE(fila.AdicionarSeAusente(Recurso("B", 13)));
  EXPECT_TRUE(fila.AdicionarSeAusente(Recurso("M", 5, true)));
  EXPECT_FALSE(fila.AdicionarSeAusente(Recurso("A", 2))) << "waiting";
  EXPECT_EQ(Fila(fila), (std::vector<std::string>{"M", "A", "B"}));

  // M is at the head but its type, 5, is not asked for, so the search passes it and takes A, which
  // stands before B.
  const RecursoPtr a = fila.Buscar({2, 13});
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Classe, "A");
  EXPECT_FALSE(fila.AdicionarSeAusente(Recurso("A", 2))) << "running";
  EXPECT_EQ(fila.Buscar({2}), nullptr) << "A is running, and nothing else is of type 2";
  EXPECT_EQ(fila.Buscar({5, 13})->Classe, "M");
}

TEST(TnFilaZabriFenwo, AReleasedResourceIsTakenAgainAndARemovedOneIsGone) {
  TnFilaZabriFenwo fila;
  fila.AdicionarSeAusente(Recurso("A", 2));
  fila.AdicionarSeAusente(Recurso("B", 2));
  const RecursoPtr a = fila.Buscar({2});
  const RecursoPtr b = fila.Buscar({2});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->Classe, "B") << "A is running";
  EXPECT_EQ(fila.Buscar({2}), nullptr);
  EXPECT_EQ(Fila(fila), (std::vector<std::string>{"A*", "B*"}));
  fila.Liberar(a);
  // The queue matches by pointer, not by class, so this must be the same object that was released.
  EXPECT_EQ(fila.Buscar({2}), a);
  fila.Remover(a);
  fila.Remover(a);  // harmless once gone
  fila.Liberar(a);
  EXPECT_EQ(Fila(fila), (std::vector<std::string>{"B*"}));
}

TEST(DeveExecutarAgora, NeedsApprovalActivityAndARunTimeInTheMinutesChecked) {
  const DataHora t = db::MontarDataHora(2024, 5, 1, 8, 0, 0);
  TnRecursoZabriFenwo r;
  r.Homologado = true;
  r.FuncionalidadeAtiva = true;
  r.DataExecucao = {t, t + 30min};
  // 08:00:59 is cut to 08:00, which equals the first run time.
  EXPECT_TRUE(DeveExecutarAgora(r, std::nullopt, t + 59s));
  // With no earlier check the minute must match exactly: 08:01 is neither 08:00 nor 08:30.
  EXPECT_FALSE(DeveExecutarAgora(r, std::nullopt, t + 1min));
  EXPECT_TRUE(DeveExecutarAgora(r, t + 27min, t + 30min)) << "a minute that passed unchecked";
  // The range is 08:01 to 08:29: 08:00 is shut out by the open lower bound and 08:30 lies past the
  // end.
  EXPECT_FALSE(DeveExecutarAgora(r, t, t + 29min)) << "the last check's own minute is not checked again";
  r.Homologado = false;
  EXPECT_FALSE(DeveExecutarAgora(r, std::nullopt, t));
  r.Homologado = true;
  r.FuncionalidadeAtiva = false;
  EXPECT_FALSE(DeveExecutarAgora(r, std::nullopt, t));
}

// The scheduler over ZABRIFENWOROTINA; the clock starts at 2024-05-01 08:00:00.
class TnThreadZabriFenwoTest : public testing::FenwoTableTest {
 protected:
  void SetUp() override {
    // The port and token must be set before Agendador is called, because the scheduler keeps its
    // own copy of the configuration.
    FenwoTableTest::SetUp();
    rec_.porta_http = 8123;
    rec_.token_api = "tk";
  }

  // Routine `codigo` (its type) every `passo` minutes of the day, row `seq`.
  void Rotina(int codigo, int passo, int seq = 1, int inicio = 0) {
    FenwoTableTest::Rotina({.codigo = codigo, .seq = seq, .inicio = inicio, .quantidade = passo});
  }
  std::string Classe(int codigo) { return testing::ClasseFenwo(codigo); }
  std::unique_ptr<TnThreadZabriFenwo> Agendador() {
    return std::make_unique<TnThreadZabriFenwo>(fila_, rec_, db().Conectar(), "teste", clock_);
  }
  DataHora Minuto(int m) { return db::MontarDataHora(2024, 5, 1, 8, m, 0); }

  jobs::model::TnConfiguracoesAtualizarRec rec_;
  TnFilaZabriFenwo fila_;
};

TEST_P(TnThreadZabriFenwoTest, QueuesWhatIsDueOnceWithThePriorityRoutineFirst) {
  if (IsSkipped()) return;
  Rotina(2, 10);
  Rotina(2, 15, 2);  // a second row of the same routine, due at 08:00 too
  Rotina(13, 5);
  Rotina(5, 10);     // the event monitor: ahead of the others
  // 481 is a minute of the day: 8 * 60 + 1.
  Rotina(6, 10, 1, 481);  // its window starts at 08:01
  auto agendador = Agendador();
  agendador->AdicionarRecursoForTest(std::nullopt, Minuto(0));
  EXPECT_EQ(Fila(fila_), (std::vector<std::string>{Classe(5), Classe(2), Classe(13)}));
  const CopiaRecurso primeiro = fila_.Entradas().front();
  EXPECT_EQ(primeiro.Tipo, 5);

  RecursoPtr monitor = fila_.Buscar({5});
  ASSERT_NE(monitor, nullptr);
  EXPECT_EQ(monitor->Porta, 8123);
  EXPECT_EQ(monitor->TokenAPIVemo, "tk");
  EXPECT_EQ(monitor->NomeConexao, "teste");
  EXPECT_TRUE(monitor->Prioridade);
  // The queued resource is built anew from chosen fields, and the run times are not among them.
  EXPECT_TRUE(monitor->DataExecucao.empty());

  // 08:01: only routine 6 is due; the queued ones are not queued twice.
  fila_.Remover(fila_.Buscar({2}));
  // Routine 2 was removed and is not due at 08:01, so it stays out, while the monitor is still
  // listed as running.
  agendador->AdicionarRecursoForTest(Minuto(0), Minuto(1));
  EXPECT_EQ(Fila(fila_), (std::vector<std::string>{Classe(5) + "*", Classe(13), Classe(6)}));
  // 08:05: routine 13 again, still queued; 2 is not due.
  agendador->AdicionarRecursoForTest(Minuto(4), Minuto(5));
  EXPECT_EQ(Fila(fila_).size(), 3u);
}

TEST_P(TnThreadZabriFenwoTest, ChecksEachMinuteBoundaryAndGoesOnAfterAFailure) {
  if (IsSkipped()) return;
  Exec("INSERT INTO OPCAOSISTEMA (CODIGOOPCAOSISTEMA, PROCESSANDOFENWO) VALUES (1, '1')");
  Rotina(2, 1);
  clock_.Advance(20s);  // 08:00:20
  auto agendador = Agendador();
  agendador->Start();
  auto verificou = [&](int n) {
    // The loop raises the counter after the check has ended, failed or not, so once it reaches n
    // the queue already shows that check's result.
    return platform::os::testing::WaitForCondition([&] { return agendador->VerificacoesForTest() >= n; });
  };
  ASSERT_TRUE(verificou(1));
  EXPECT_EQ(Fila(fila_), std::vector<std::string>{Classe(2)}) << "the start's own minute is checked at once";
  EXPECT_EQ(FirstRow("SELECT PROCESSANDOFENWO FROM OPCAOSISTEMA"), "0") << "an earlier run's mark is cleared";

  // The next check comes at the boundary, 40 s later, not a minute later.
  fila_.Remover(fila_.Buscar({2}));
  clock_.Advance(40s);  // 08:01:00
  ASSERT_TRUE(verificou(2));
  EXPECT_EQ(Fila(fila_), std::vector<std::string>{Classe(2)});

  // At 08:31 the table is due a load, which fails: logged, and the loop goes on.
  fila_.Remover(fila_.Buscar({2}));
  Exec("ALTER TABLE ZABRIFENWOROTINA RENAME TO ZABRIFENWOROTINA_X");
  // The jump from 08:01 to 08:31 is within the hour a check reaches back, so it makes one check of
  // the whole gap, not thirty.
  clock_.Advance(30min);
  ASSERT_TRUE(verificou(3));
  // The load throws before the queue is touched, so nothing is added.
  EXPECT_TRUE(fila_.Entradas().empty());
  EXPECT_FALSE(agendador->Finalizado());

  Exec("ALTER TABLE ZABRIFENWOROTINA_X RENAME TO ZABRIFENWOROTINA");
  // The failed check still counts as the last one, so this check covers 08:32 alone.
  clock_.Advance(1min);  // 08:32: loads, and the routine is due at the load's minute
  ASSERT_TRUE(verificou(4));
  EXPECT_EQ(Fila(fila_), std::vector<std::string>{Classe(2)});
  agendador->Parar();  // ends its wait at once
  // Parar joins the thread, and the flag is set as the loop's function exits, so no wait is needed
  // here.
  EXPECT_TRUE(agendador->Finalizado());
}

VEMO_NOS_DOIS_BANCOS(TnThreadZabriFenwoTest);

}  // namespace
}  // namespace jobs::scheduler
