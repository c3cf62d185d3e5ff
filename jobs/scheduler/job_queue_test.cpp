/*
 * Checks the entry model and the hand-out rules of the job queue. The rule tests follow one path:
 * entries are added at the head or the tail, GetAgendamentoExecutor promotes one or answers
 * nullptr, and the entry stays in the queue until RemoverAgendamento. Time comes from a fake clock
 * that the tests move by hand, so the limits of the company breach are hit to the millisecond. The
 * later tests cover the reservation a producer holds between its check and its add, and the close
 * that waits for it. Real threads appear where the subject is a race or a blocking call.
 */
#include "jobs/scheduler/job_queue.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "jobs/scheduler/job_model.h"
#include "platform/os/scope_exit.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/wait.h"
#include "platform/db/testing/local_time.h"

namespace jobs::scheduler {
namespace {

using namespace std::chrono_literals;
using platform::os::testing::FakeClock;
using platform::db::MontarDataHora;

// With the defaults the entry has object 0 and company 0, so it is not special whatever its job.
// Its one routine carries a "cfg" value that names no configuration; the entry counts for the one
// in its own codes, (job, cfg).
AgendamentoPtr Entrada(int32_t job, int64_t cfg, int32_t objeto = 0, int32_t empresa = 0) {
  auto a = std::make_shared<TnAgendamentoJobs>(job, cfg);
  a->CodigoJobObjeto = objeto;
  a->CodigoEmpresa = empresa;
  a->ObjectListRotina.push_back({"{\"cfg\":" + std::to_string(cfg) + "}", false});
  return a;
}

// A special entry (job 1, object 1) of `empresa`.
AgendamentoPtr Especial(int64_t cfg, int32_t empresa) { return Entrada(1, cfg, 1, empresa); }

// Both codes must match: 1/2 and 2/1 each have one half right and are still ordinary, as is the
// -1/0 of a run-now entry.
TEST(JobModel, OnlyJobOneWithObjectOneIsSpecial) {
  struct Caso {
    int32_t job, objeto;
    bool especial;
  } casos[] = {{1, 1, true}, {1, 2, false}, {2, 1, false}, {-1, 0, false}};
  for (const Caso& c : casos) {
    EXPECT_EQ(Entrada(c.job, 1, c.objeto)->Especial(), c.especial) << c.job << "/" << c.objeto;
  }
}

TEST(JobModel, AgoraIsTheLocalWallTimeOfTheClock) {
  // A zone away from UTC, with summer time, so that a UTC reading shows.
  const char* antes = getenv("TZ");
  // Copied before setenv runs, because the text getenv points to may change or go away with the
  // next change of the environment.
  const std::string tz_antes = antes ? antes : "";
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  // Runs however the test is left, so later tests see the zone they started with. A variable that
  // was not set before is removed again, not left as an empty text, and tzset makes the C library
  // read the restored value.
  platform::os::ScopeExit restaurar([&] {
    if (antes) setenv("TZ", tz_antes.c_str(), 1); else unsetenv("TZ");
    tzset();
  });
  FakeClock clock;
  // January is one hour ahead of UTC and July two, so 8:30 local is 7:30 or 6:30 in UTC. A UTC
  // reading fails in both months, and a fixed offset of one hour fails in July.
  for (int mes : {1, 7}) {
    clock.SetSystemNow(platform::db::testing::LocalTime(2024, mes, 1, 8, 30, 15, 250));
    EXPECT_EQ(Agora(clock), MontarDataHora(2024, mes, 1, 8, 30, 15, 250)) << mes;
  }
}

// The breach rule counts whole minutes, so 179,999 ms must give 2 and 180,000 ms must give 3. The
// difference has no sign: swapping the two times gives the same 3.
TEST(JobModel, MinutosEntreDropsFractionsInEitherOrder) {
  const DataHora t0 = MontarDataHora(2024, 5, 1, 23, 58, 30);
  EXPECT_EQ(MinutosEntre(t0 + 2min + 59s + 999ms, t0), 2);
  EXPECT_EQ(MinutosEntre(t0 + 3min, t0), 3);
  EXPECT_EQ(MinutosEntre(t0, t0 + 3min), 3);  // across midnight, earlier first
  EXPECT_EQ(MinutosEntre(t0, t0), 0);
}

// The clock is declared before the queue because the queue keeps a reference to it: members are
// built in this order and destroyed in reverse, so the clock outlives the queue.
class FilaTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  TnFilaAgendamentoJobs fila_{clock_};
};

TEST_F(FilaTest, EmptyQueueHandsOutNothing) {
  EXPECT_EQ(fila_.GetAgendamentoExecutor(1), nullptr);
  EXPECT_FALSE(fila_.AgendamentoJaAdicionado(1, 1));
}

TEST_F(FilaTest, PromotionMarksTheEntryAndKeepsItQueued) {
  auto a = Entrada(2, 10);
  fila_.Adicionar(a, false);
  EXPECT_FALSE(fila_.Copiar(*a).Processando);

  ASSERT_EQ(fila_.GetAgendamentoExecutor(1), a);
  EXPECT_TRUE(fila_.Copiar(*a).Processando);
  // Equality holds because the fake clock has not moved since the promotion; with a running clock
  // the two readings could differ.
  EXPECT_EQ(fila_.MarksForTest(*a).DataHoraPromocao, Agora(clock_));
  EXPECT_EQ(fila_.Entradas().size(), 1u);
  EXPECT_TRUE(fila_.AgendamentoJaAdicionado(2, 10)) << "a processing entry still counts";
  EXPECT_EQ(fila_.GetAgendamentoExecutor(1), nullptr) << "handed out once";

  fila_.RemoverAgendamento(a);
  EXPECT_TRUE(fila_.Entradas().empty());
  EXPECT_FALSE(fila_.AgendamentoJaAdicionado(2, 10));
}

using FilaDeathTest = FilaTest;

// An entry's marks answer to one queue's lock: debug builds stop a reach for
// them under another queue's.
TEST_F(FilaDeathTest, AnEntrysMarksAnswerOnlyToTheQueueThatMarkedIt) {
  auto a = Entrada(2, 10);
  fila_.Adicionar(a, false);
  EXPECT_FALSE(fila_.MarksForTest(*a).Processando);
#ifdef NDEBUG
  GTEST_SKIP() << "checked in debug builds";
#else
  // Built on the same clock, so the queue is the one thing that differs. The first MarksForTest
  // above went through the queue that took the entry and passes; the same reach through this one
  // must end the process.
  TnFilaAgendamentoJobs outra(clock_);
  EXPECT_DEATH(outra.MarksForTest(*a), "check failed");
#endif
}

TEST_F(FilaTest, ConfigurationCodesCompareInFull64Bits) {
  // This is 4294967301, whose low 32 bits are 5. Were the code cut to 32 bits anywhere on the way,
  // the question for configuration 5 below would wrongly find this entry.
  const int64_t grande = (int64_t{1} << 32) + 5;
  fila_.Adicionar(Entrada(2, grande), false);
  EXPECT_TRUE(fila_.AgendamentoJaAdicionado(2, grande));
  EXPECT_FALSE(fila_.AgendamentoJaAdicionado(2, 5));
  EXPECT_FALSE(fila_.AgendamentoJaAdicionado(3, grande));
}

// The second entry goes in at the head and so comes out first. Adding a queued object again
// neither doubles it nor moves it, even when the head is asked for, and a null entry leaves the
// size at 2.
TEST_F(FilaTest, HeadAndTailOrderAndNoDuplicates) {
  auto cauda = Entrada(2, 1);
  auto cabeca = Entrada(2, 2);
  fila_.Adicionar(cauda, false);
  fila_.Adicionar(cabeca, true);
  fila_.Adicionar(cauda, true);   // the same object again, at the head: ignored
  fila_.Adicionar(cauda, false);
  EXPECT_EQ(fila_.Entradas(), (std::vector<AgendamentoPtr>{cabeca, cauda}));
  fila_.Adicionar(nullptr, false);
  EXPECT_EQ(fila_.Entradas().size(), 2u);

  EXPECT_EQ(fila_.GetAgendamentoExecutor(1), cabeca);
  EXPECT_EQ(fila_.GetAgendamentoExecutor(1), cauda);
}

TEST_F(FilaTest, DammedCompanyBreaksThroughAtThreeWholeMinutes) {
  auto primeiro = Especial(1, 7);
  auto segundo = Especial(2, 7);
  fila_.Adicionar(primeiro, false);
  fila_.Adicionar(segundo, false);
  ASSERT_EQ(fila_.GetAgendamentoExecutor(1), primeiro);

  // 179,999 ms since the first entry was taken, which counts as two whole minutes. The rule asks
  // for more than two, so the company is still held; the one millisecond added below makes it
  // three.
  clock_.Advance(2min + 59s + 999ms);
  EXPECT_EQ(fila_.GetAgendamentoExecutor(1), nullptr) << "2:59 is two whole minutes";
  EXPECT_FALSE(fila_.Copiar(*segundo).Processando);

  clock_.Advance(1ms);
  EXPECT_EQ(fila_.GetAgendamentoExecutor(1), segundo) << "3:00 breaks through";
  // The breach does not end or unmark the entry that overran: from here on company 7 has two
  // special entries processing.
  EXPECT_TRUE(fila_.Copiar(*primeiro).Processando);
  EXPECT_TRUE(fila_.Copiar(*segundo).Processando);
}

// The breach measures elapsed time: the wall clock going back or forward an
// hour (summer time) neither lets the second entry through early nor holds it.
TEST_F(FilaTest, BreachIgnoresChangesOfTheWallClock) {
  for (auto salto : {-1h, 1h}) {
    SCOPED_TRACE(salto.count());
    FakeClock clock;
    TnFilaAgendamentoJobs fila(clock);
    auto primeiro = Especial(1, 7);
    auto segundo = Especial(2, 7);
    fila.Adicionar(primeiro, false);
    fila.Adicionar(segundo, false);
    ASSERT_EQ(fila.GetAgendamentoExecutor(1), primeiro);
    clock.Advance(1min);
    // Moves the wall clock alone; the elapsed time stays at one minute. Read from the wall clock,
    // the distance would be 61 minutes after the jump forward and 59 after the jump back, and
    // either would open the breach at once.
    clock.SetSystemNow(clock.SystemNow() + salto);
    EXPECT_EQ(fila.GetAgendamentoExecutor(1), nullptr) << "one minute has passed";
    clock.Advance(2min);
    EXPECT_EQ(fila.GetAgendamentoExecutor(1), segundo) << "three minutes have passed";
  }
}

// Taken at minute 0, a lets b through at minute 3. At minute 4 the count runs from b and stands at
// 1, so c waits; at minute 6 it stands at 3 and c goes, with a and b both still processing.
TEST_F(FilaTest, BreachCountsFromTheCompanysLastProcessingSpecialEntry) {
  auto a = Especial(1, 7);
  auto b = Especial(2, 7);
  auto c = Especial(3, 7);
  for (auto& e : {a, b, c}) fila_.Adicionar(e, false);
  ASSERT_EQ(fila_.GetAgendamentoExecutor(1), a);
  clock_.Advance(3min);
  ASSERT_EQ(fila_.GetAgendamentoExecutor(1), b);
  // a was taken four minutes ago, but b, later in the queue, holds the company.
  clock_.Advance(1min);
  EXPECT_EQ(fila_.GetAgendamentoExecutor(1), nullptr);
  clock_.Advance(2min);
  EXPECT_EQ(fila_.GetAgendamentoExecutor(1), c);
}

TEST_F(FilaTest, FreeCompanyOvertakesADammedOne) {
  auto ocupada = Especial(1, 7);
  auto represada = Especial(2, 7);
  auto livre = Especial(3, 8);
  for (auto& e : {ocupada, represada, livre}) fila_.Adicionar(e, false);
  ASSERT_EQ(fila_.GetAgendamentoExecutor(1), ocupada);

  // The dammed entry of company 7 is passed over but keeps its place. The hand-out looks further
  // down the queue instead of stopping at the first entry it cannot give, so company 8 does not
  // wait for company 7.
  EXPECT_EQ(fila_.GetAgendamentoExecutor(1), livre);
  EXPECT_EQ(fila_.GetAgendamentoExecutor(1), nullptr);

  // Once the company is free its waiting special entry goes.
  fila_.RemoverAgendamento(ocupada);
  EXPECT_EQ(fila_.GetAgendamentoExecutor(1), represada);
}

TEST_F(FilaTest, EntriesThatAreNotSpecialRunBesideABusyCompany) {
  auto especial = Especial(1, 7);
  auto objeto2 = Entrada(1, 2, 2, 7);  // job 1, object 2
  auto job2 = Entrada(2, 3, 1, 7);     // job 2, object 1
  auto outro_especial = Especial(4, 7);
  // The second special entry is queued ahead of the two ordinary ones, so each hand-out below has
  // to step over it. Company 7 is busy for special entries alone: sharing job 1 or object 1 with
  // them is not enough to be held back.
  for (auto& e : {especial, outro_especial, objeto2, job2}) fila_.Adicionar(e, false);
  ASSERT_EQ(fila_.GetAgendamentoExecutor(1), especial);
  EXPECT_EQ(fila_.GetAgendamentoExecutor(1), objeto2);
  EXPECT_EQ(fila_.GetAgendamentoExecutor(1), job2);
  EXPECT_EQ(fila_.GetAgendamentoExecutor(1), nullptr);
}

TEST_F(FilaTest, GenericProcessEntryBlocksEveryHandOutUntilRemoved) {
  auto anterior = Entrada(2, 1);
  auto depois = Entrada(2, 2);
  auto generico = Entrada(-1, -1);
  generico->ExecutorProcessoGenerico = true;
  fila_.Adicionar(anterior, false);
  fila_.Adicionar(depois, false);
  ASSERT_EQ(fila_.GetAgendamentoExecutor(1), anterior);
  // Put at the head after another entry was taken: the generic-process entry does not wait for
  // running work to end. Once it is processing, removing the other running entry changes nothing;
  // the block ends when the generic one itself is removed.
  fila_.Adicionar(generico, true);

  EXPECT_EQ(fila_.GetAgendamentoExecutor(1), generico) << "taken while another entry runs";
  EXPECT_EQ(fila_.GetAgendamentoExecutor(1), nullptr);
  fila_.RemoverAgendamento(anterior);
  EXPECT_EQ(fila_.GetAgendamentoExecutor(1), nullptr);

  fila_.RemoverAgendamento(generico);
  EXPECT_EQ(fila_.GetAgendamentoExecutor(1), depois);
}

TEST_F(FilaTest, ClearingWaitingEntriesLeavesOnlyProcessingOnes) {
  auto a = Entrada(2, 1), b = Entrada(2, 2), c = Entrada(2, 3), d = Entrada(2, 4), e = Entrada(2, 5),
       f = Entrada(2, 6);
  // The queue is built around two promotions. d is taken while it is alone, then c, b and a go in
  // at the head in turn, so a is first and is taken next. Adding e and f at the tail leaves
  // waiting entries on both sides of d.
  fila_.Adicionar(d, false);
  ASSERT_EQ(fila_.GetAgendamentoExecutor(1), d);
  fila_.Adicionar(c, true);
  fila_.Adicionar(b, true);
  fila_.Adicionar(a, true);
  ASSERT_EQ(fila_.GetAgendamentoExecutor(1), a);
  fila_.Adicionar(e, false);
  fila_.Adicionar(f, false);
  ASSERT_EQ(fila_.Entradas(), (std::vector<AgendamentoPtr>{a, b, c, d, e, f}));

  // Waiting runs between and after the processing entries: b c, then e f.
  fila_.LimparDisponiveisExecucao();
  EXPECT_EQ(fila_.Entradas(), (std::vector<AgendamentoPtr>{a, d}));
  EXPECT_EQ(fila_.GetAgendamentoExecutor(1), nullptr);
}

// Eight executor threads take and give back entries at once: each entry is
// handed out exactly once, and no company ever has two special entries
// processing (no clock moves, so there is no breach).
TEST_F(FilaTest, ConcurrentHandOutGivesEachEntryOnce) {
  constexpr int kEntradas = 2000;
  constexpr int kEmpresas = 13;
  constexpr int kThreads = 8;
  for (int i = 0; i < kEntradas; ++i) {
    const int32_t empresa = i % kEmpresas;
    // Each third entry is special and each fifth goes in at the head, spread over 13 companies, so
    // threads meet dammed companies at many places in the queue. The configuration code is the
    // loop index, which makes each entry countable at the end.
    fila_.Adicionar(i % 3 == 0 ? Especial(i, empresa) : Entrada(2, i, 1, empresa), (i % 5) == 0);
  }

  std::atomic<int> entregues{0};
  std::atomic<int> especiais_ao_mesmo_tempo[kEmpresas] = {};
  std::atomic<bool> violou{false};
  std::vector<std::vector<int64_t>> recebidas(kThreads);
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The loop ends on the count of finished entries, not on a null answer: null may just mean
      // that the waiting special entries belong to companies that are busy at this moment.
      while (entregues.load() < kEntradas) {
        AgendamentoPtr a = fila_.GetAgendamentoExecutor(static_cast<uint32_t>(t));
        if (!a) {
          std::this_thread::yield();
          continue;
        }
        const bool especial = a->Especial();
        // fetch_add answers the value before the addition, so anything but 0 means another thread
        // holds a special entry of the same company right now.
        if (especial && especiais_ao_mesmo_tempo[a->CodigoEmpresa].fetch_add(1) != 0) violou = true;
        // Each thread writes to its own list, so the lists need no lock; they are read after the
        // threads are joined.
        recebidas[t].push_back(a->CodigoJobCFG);
        // Lowered before the entry is removed. The removal frees the company, and another thread
        // could take its next special entry and raise the counter before this one had lowered it,
        // which would look like a violation.
        if (especial) especiais_ao_mesmo_tempo[a->CodigoEmpresa].fetch_sub(1);
        fila_.RemoverAgendamento(a);
        entregues.fetch_add(1);
      }
    });
  }
  // Destroying a std::jthread joins it, so all eight are done before the results are read.
  threads.clear();

  EXPECT_FALSE(violou.load());
  std::multiset<int64_t> todas;
  for (auto& r : recebidas) todas.insert(r.begin(), r.end());
  ASSERT_EQ(todas.size(), static_cast<size_t>(kEntradas));
  for (int i = 0; i < kEntradas; ++i) EXPECT_EQ(todas.count(i), 1u) << i;
  EXPECT_TRUE(fila_.Entradas().empty());
}

}  // namespace
}  // namespace jobs::scheduler

namespace jobs::scheduler {
namespace {

// The codes are -1/-1, as in a run-now entry, so the configuration it stands for can come from the
// parameters alone.
AgendamentoPtr Rodar(std::string parametros) {
  auto a = std::make_shared<TnAgendamentoJobs>(-1, -1);
  a->ObjectListRotina.push_back({std::move(parametros), false});
  return a;
}

// 4294967297 is 2^32 + 1, so the code in the parameters must be read in 64 bits. Job and
// configuration are both needed: with one missing, with parameters that are not JSON, or with no
// routine at all, the entry stands for no configuration.
TEST(JobModel, AnEntryRunsTheConfigurationOfItsCodesOrOfItsRunNowParameters) {
  using Chave = std::optional<ChaveConfiguracao>;
  struct Caso {
    const char* nome;
    AgendamentoPtr agendamento;
    Chave chave;
  } casos[] = {
      {"own codes", Entrada(2, 10), ChaveConfiguracao{2, 10}},
      {"run-now naming one in texts", Rodar(R"({"pCodigoJob":"2","pCodigoJobCfg":"4294967297"})"),
       ChaveConfiguracao{2, 4294967297}},
      {"run-now naming one in numbers, any case", Rodar(R"({"PCODIGOJOB":2,"pcodigojobcfg":10})"),
       ChaveConfiguracao{2, 10}},
      {"run-now of a bare action", Rodar(R"({"ACTIONNAME":"DemoEco"})"), std::nullopt},
      {"run-now naming a job only", Rodar(R"({"pCodigoJob":"2"})"), std::nullopt},
      {"not JSON", Rodar("x"), std::nullopt},
      {"no routine", std::make_shared<TnAgendamentoJobs>(-1, -1), std::nullopt},
  };
  for (const Caso& c : casos) EXPECT_EQ(ConfiguracaoDoAgendamento(*c.agendamento), c.chave) << c.nome;
}

// One configuration is queued once: the check and the add of a producer hold
// it between them, and a run-now entry stands for the configuration it names.
TEST_F(FilaTest, AReservedOrQueuedConfigurationIsRefusedToEveryOtherProducer) {
  using Estado = ReservaFila::Estado;
  ReservaFila reserva = fila_.Reservar(2, 10);
  ASSERT_TRUE(reserva.Reservada());
  EXPECT_TRUE(fila_.AgendamentoJaAdicionado(2, 10)) << "held while its builds are written";
  EXPECT_EQ(fila_.Reservar(2, 10).estado(), Estado::kJaNaFila);
  // The reservation is a temporary that ends with this statement, and its destructor gives the
  // configuration back; that is why the next line finds 2/11 free.
  EXPECT_TRUE(fila_.Reservar(2, 11).Reservada()) << "another configuration";
  EXPECT_FALSE(fila_.AgendamentoJaAdicionado(2, 11)) << "a dropped reservation frees it";

  // The move hands the configuration from the reservation to the entry. A plain Adicionar would
  // leave the reservation held by this test until its end.
  EXPECT_TRUE(fila_.Adicionar(Entrada(2, 10), false, std::move(reserva)));
  EXPECT_EQ(fila_.Entradas().size(), 1u);
  EXPECT_EQ(fila_.Reservar(2, 10).estado(), Estado::kJaNaFila) << "the entry holds it now";

  fila_.Adicionar(Rodar(R"({"ACTIONNAME":"DemoEco","pCodigoJob":"3","pCodigoJobCfg":"1"})"), true);
  EXPECT_TRUE(fila_.AgendamentoJaAdicionado(3, 1));
  EXPECT_EQ(fila_.Reservar(3, 1).estado(), Estado::kJaNaFila);
  fila_.Adicionar(Rodar("{}"), true);
  EXPECT_FALSE(fila_.AgendamentoJaAdicionado(-1, -1)) << "entries naming no configuration block nothing";
}

// One thread reserves; the others are refused whether they ask while the reservation is held or
// after the entry is queued, because both states answer kJaNaFila. The count is therefore 1 for
// whatever order the threads run in.
TEST_F(FilaTest, ProducersRacingForOneConfigurationQueueItOnce) {
  std::vector<std::thread> produtores;
  std::atomic<int> adicionados{0};
  for (int i = 0; i < 8; ++i) {
    produtores.emplace_back([&] {
      ReservaFila r = fila_.Reservar(2, 10);
      if (!r.Reservada()) return;
      std::this_thread::yield();  // the builds are written here
      if (fila_.Adicionar(Entrada(2, 10), false, std::move(r))) ++adicionados;
    });
  }
  for (auto& t : produtores) t.join();
  EXPECT_EQ(adicionados.load(), 1);
  EXPECT_EQ(fila_.Entradas().size(), 1u);
}

// A stop closes the queue: nothing more is reserved or added, and the close
// returns once the reservations taken before are over.
TEST_F(FilaTest, AClosedQueueTakesNothingAndWaitsForTheReservationsOut) {
  ReservaFila reserva = fila_.Reservar(2, 1);
  ASSERT_TRUE(reserva.Reservada());
  std::atomic<bool> fechou{false};
  std::thread parada([&] {
    fila_.Fechar();
    fechou = true;
  });
  // Fechada turns true while Fechar is still waiting for the reservation. Waiting for it here
  // makes sure the close has begun before the refusals below are checked.
  ASSERT_TRUE(platform::os::testing::WaitForCondition([&] { return fila_.Fechada(); }));
  EXPECT_EQ(fila_.Reservar(3, 1).estado(), ReservaFila::Estado::kFechada);
  EXPECT_FALSE(fechou.load()) << "a reservation is still out";
  // The add is refused because the queue is closed, yet it still takes the reservation. That ends
  // the wait inside Fechar, without which the join below would not return.
  EXPECT_FALSE(fila_.Adicionar(Entrada(2, 1), false, std::move(reserva)));
  parada.join();
  EXPECT_TRUE(fechou.load());
  EXPECT_FALSE(fila_.Adicionar(Entrada(4, 1), true));
  EXPECT_TRUE(fila_.Entradas().empty());
}

}  // namespace
}  // namespace jobs::scheduler
