#include "jobs/server/executor_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "jobs/server/testing/fake_executor.h"
#include "platform/os/process.h"
#include "platform/os/process_table.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/wait.h"
#include "platform/rest/logging.h"

namespace jobs::server {
namespace {

namespace log = platform::log;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Not;
using platform::os::testing::FakeClock;
using std::chrono::milliseconds;
using testing::FakeExecutorLauncher;

constexpr char kTempoLimite[] = "Tempo limite de 600 segundos aguardando client disponivel.";

class ExecutorPoolTest : public ::testing::Test {
 protected:
  ExecutorPoolTest() : fake(clock), estado([this](int) { return portas_ocupadas.load(); }) {
    clock.SetInstantWaits();
  }

  std::unique_ptr<TZoltGerenteClient> NovoPool(LancadorExecutor l) {
    OpcoesPool o;
    o.lancador = std::move(l);
    o.vigia = milliseconds(0);  // instant waits: the tests drive every check
    o.chave = [this] {
      platform::MutexLock lock(chave_mu);
      return chave;
    };
    return std::make_unique<TZoltGerenteClient>(clock, o, estado);
  }
  std::unique_ptr<TZoltGerenteClient> NovoPool() { return NovoPool(fake.Lancador()); }
  void TrocarChave(std::string c) {
    platform::MutexLock lock(chave_mu);
    chave = std::move(c);
  }
  static bool EmUso(TZoltGerenteClient& pool, const ServerAppPtr& c) {
    platform::RecursiveMutexLock lock(pool.Lock());
    return c->MarcasPool(pool.Lock()).FRun;
  }
  static bool Morto(TZoltGerenteClient& pool, const ServerAppPtr& c) {
    platform::RecursiveMutexLock lock(pool.Lock());
    return c->MarcasPool(pool.Lock()).FMorto;
  }
  static std::string Mensagem(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no exception)";
  }

  FakeClock clock;
  FakeExecutorLauncher fake;
  std::atomic<bool> portas_ocupadas{false};
  EstadoPool estado;
  platform::Mutex chave_mu;
  std::string chave GUARDED_BY(chave_mu) = "ZoltExe_Cxdemo";
};

TEST_F(ExecutorPoolTest, RunClientsLeavesIdleExecutorsWithCountedNames) {
  auto pool = NovoPool();
  pool->RunClients(3);
  ASSERT_EQ(pool->Count(), 3);
  EXPECT_EQ(pool->ClientCount(), 3);
  std::vector<std::string> bases;
  pool->ComLista([&](const std::vector<ServerAppPtr>& lista) REQUIRES(pool->Lock()) {
    for (const ServerAppPtr& c : lista) {
      bases.push_back(c->FNameBase);
      EXPECT_FALSE(c->MarcasPool(pool->Lock()).FRun);
      EXPECT_TRUE(c->Iniciado());
    }
  });
  EXPECT_THAT(bases, ElementsAre("ZoltExe_Cxdemo_i0_t1", "ZoltExe_Cxdemo_i1_t2", "ZoltExe_Cxdemo_i2_t3"));
  EXPECT_EQ(fake.Carregados().size(), 3u);
  // Three different reserved ports.
  std::vector<int> portas = fake.Portas();
  std::sort(portas.begin(), portas.end());
  EXPECT_EQ(std::unique(portas.begin(), portas.end()), portas.end());
}

TEST_F(ExecutorPoolTest, ReuseFollowsKeyAndFlags) {
  auto pool = NovoPool();
  ServerAppPtr a = pool->GetClient(false, false);
  EXPECT_TRUE(EmUso(*pool, a));
  pool->Parar(a);
  EXPECT_FALSE(EmUso(*pool, a));

  // An idle executor of the key is handed out again, for ordinary and job calls.
  EXPECT_EQ(pool->GetClient(false, false), a);
  pool->Parar(a);
  EXPECT_EQ(pool->GetClient(true, false), a);
  pool->Parar(a);
  EXPECT_EQ(pool->GetClient(false, true), a);
  pool->Parar(a);
  EXPECT_EQ(fake.Inicios().size(), 1u);

  // A job call that wants a new one never reuses.
  ServerAppPtr b = pool->GetClient(true, true);
  EXPECT_NE(b, a);
  EXPECT_FALSE(EmUso(*pool, a));
  pool->Parar(b);

  // Another key (another database) never takes them.
  TrocarChave("ZoltExe_Cxoutra");
  ServerAppPtr c = pool->GetClient(false, false);
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);
  EXPECT_EQ(c->FKeyStr, "ZoltExe_Cxoutra");
  EXPECT_EQ(pool->Count(), 3);

  // The executor is found by its full name.
  EXPECT_EQ(pool->PorNome(c->FName()), c);
  EXPECT_EQ(pool->PorNome(c->FNameBase), nullptr);
}

TEST_F(ExecutorPoolTest, LimitsOfOrdinaryAndJobCalls) {
  auto pool = NovoPool();
  std::vector<ServerAppPtr> todos;
  for (int i = 0; i < 256; ++i) todos.push_back(pool->GetClient(false, false));
  ASSERT_EQ(pool->Count(), 256);

  {
    log::CaptureForTest captura(log::kInfo);
    clock.TakeWaits();
    EXPECT_EQ(Mensagem([&] { pool->GetClient(false, false); }), kTempoLimite);
    EXPECT_EQ(pool->Count(), 256);
    std::vector<milliseconds> waits = clock.TakeWaits();
    EXPECT_THAT(waits, Each(milliseconds(100)));
    EXPECT_EQ(waits.size(), 6010u);  // 100 ms steps until more than 600 whole seconds
    int aguardando = 0;
    for (const auto& l : captura.Lines()) aguardando += l.text == "Aguardando liberação do client." ? 1 : 0;
    EXPECT_EQ(aguardando, 200);  // one line every 3 s
  }

  // A release while waiting is taken.
  int passos = 0;
  clock.SetInstantWaits([&](int) {
    if (++passos == 50) pool->Parar(todos[7]);
  });
  EXPECT_EQ(pool->GetClient(false, false), todos[7]);
  clock.SetInstantWaits();

  // Job calls start executors while at most 384 exist.
  {
    log::CaptureForTest captura(log::kInfo);
    while (pool->Count() < 385) todos.push_back(pool->GetClient(true, false));
    EXPECT_TRUE(captura.Contains(log::kInfo, "Criado client específico para o Jobs."));
  }
  EXPECT_EQ(Mensagem([&] { pool->GetClient(true, false); }), kTempoLimite);
  EXPECT_EQ(pool->Count(), 385);
  EXPECT_EQ(fake.Inicios().size(), 385u);
}

TEST_F(ExecutorPoolTest, NoFreePortGivesUpAfterElevenAttempts) {
  portas_ocupadas = true;
  auto pool = NovoPool();
  EXPECT_EQ(Mensagem([&] { pool->GetClient(false, false); }), "Não foi possível carregar o Client.");
  EXPECT_EQ(clock.TakeWaits(), std::vector<milliseconds>(11, milliseconds(100)));
  EXPECT_TRUE(fake.Inicios().empty());
  EXPECT_EQ(pool->Count(), 0);
}

TEST_F(ExecutorPoolTest, FailedStartsEndTheirExecutorsAndGiveTheirPortsBack) {
  LancadorExecutor l = fake.Lancador();
  l.tentativas = 2;
  fake.pronto = false;
  auto pool = NovoPool(l);
  EXPECT_EQ(Mensagem([&] { pool->GetClient(false, false); }),
            "Falha ao criar executável local, tempo limite atingido.");
  EXPECT_EQ(fake.Inicios().size(), 11u);
  for (const auto& p : fake.Processos()) EXPECT_TRUE(p->ended);
  EXPECT_EQ(pool->Count(), 0);
  EXPECT_EQ(estado.portas.HandedOutCount(), 0u);

  // A program that cannot start: its error after eleven attempts.
  fake.falha_inicio = "cannot start ZoltExe: No such file or directory";
  EXPECT_EQ(Mensagem([&] { pool->GetClient(false, false); }), fake.falha_inicio);
  EXPECT_EQ(estado.portas.HandedOutCount(), 0u);
}

TEST_F(ExecutorPoolTest, DerubarClientActsOnceAndGivesThePortBack) {
  auto pool = NovoPool();
  ServerAppPtr a = pool->GetClient(false, false);
  ServerAppPtr b;  // held by another call
  std::thread([&] { b = pool->GetClient(false, false); }).join();
  pool->Parar(a);
  const int porta = a->Porta;
  ASSERT_TRUE(estado.portas.HandedOut(porta));

  clock.TakeWaits();
  pool->DerubarClient(a);
  pool->DerubarClient(a);
  EXPECT_TRUE(clock.TakeWaits().empty());  // released: no wait for a holder
  EXPECT_EQ(fake.Processos().at(0)->kills, 1);
  EXPECT_TRUE(Morto(*pool, a));
  EXPECT_FALSE(estado.portas.HandedOut(porta));
  EXPECT_EQ(pool->Count(), 1);
  EXPECT_EQ(pool->PorNome(a->FName()), nullptr);
  EXPECT_THROW(a->Rest(), std::runtime_error);  // never started again

  // Held by another call: the pool waits 100 x 50 ms for its holder, then
  // lets go; the holder's late release does no harm.
  pool->Derrubar(b);
  EXPECT_EQ(clock.TakeWaits(), std::vector<milliseconds>(100, milliseconds(50)));
  pool->Parar(b);
  EXPECT_EQ(pool->Count(), 0);
  EXPECT_EQ(estado.portas.HandedOutCount(), 0u);

  // A new executor takes the first index of the emptied list and the next count.
  ServerAppPtr c = pool->GetClient(false, false);
  EXPECT_NE(c, a);
  EXPECT_EQ(c->FNameBase, "ZoltExe_Cxdemo_i0_t3");
}

TEST_F(ExecutorPoolTest, FinalizarEndsEveryExecutorAndRefusesMore) {
  auto pool = NovoPool();
  ServerAppPtr ocupado = pool->GetClient(false, false);
  ServerAppPtr livre = pool->GetClient(false, false);
  pool->Parar(livre);
  clock.TakeWaits();

  pool->Finalizar();
  // One shared wait for the holder, not one per executor.
  EXPECT_EQ(clock.TakeWaits().size(), 100u);
  for (const auto& p : fake.Processos()) EXPECT_EQ(p->kills, 1);
  EXPECT_EQ(pool->Count(), 0);
  EXPECT_EQ(estado.portas.HandedOutCount(), 0u);
  EXPECT_THROW(ocupado->Rest(), std::runtime_error);
  pool->Parar(ocupado);

  EXPECT_EQ(Mensagem([&] { pool->GetClient(false, false); }), "Não foi possível carregar o Client.");
  EXPECT_EQ(fake.Inicios().size(), 2u);
  pool.reset();  // the destructor ends nothing twice
  for (const auto& p : fake.Processos()) EXPECT_EQ(p->kills, 1);
}

TEST_F(ExecutorPoolTest, DestructorEndsEveryExecutor) {
  auto pool = NovoPool();
  pool->RunClients(2);
  pool.reset();
  ASSERT_EQ(fake.Processos().size(), 2u);
  for (const auto& p : fake.Processos()) EXPECT_EQ(p->kills, 1);
  EXPECT_EQ(estado.portas.HandedOutCount(), 0u);
}

TEST_F(ExecutorPoolTest, ThirtyTwoThreadsNeverShareAnExecutor) {
  auto pool = NovoPool();
  platform::Mutex mu;
  std::map<TnServerApp*, std::shared_ptr<std::atomic<int>>> em_uso;
  auto contador = [&](TnServerApp* c) {
    platform::MutexLock lock(mu);
    auto& p = em_uso[c];
    if (!p) p = std::make_shared<std::atomic<int>>(0);
    return p;
  };
  std::atomic<int> violacoes{0};
  std::atomic<int> entregas{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 32; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 40; ++i) {
          ServerAppPtr c = pool->GetClient(false, false);
          auto n = contador(c.get());
          if (n->fetch_add(1) != 0) ++violacoes;
          if (!EmUso(*pool, c)) ++violacoes;
          std::this_thread::yield();
          n->fetch_sub(1);
          ++entregas;
          pool->Parar(c);
        }
      });
    }
  }
  EXPECT_EQ(violacoes, 0);
  EXPECT_EQ(entregas, 32 * 40);
  EXPECT_LE(pool->Count(), 32);
  EXPECT_EQ(static_cast<size_t>(pool->Count()), fake.Inicios().size());
}

TEST_F(ExecutorPoolTest, EndingOnesOwnExecutorWaitsForNobody) {
  auto pool = NovoPool();
  // A call that ends the executor it holds (a fatal answer, _ADerrubarClient).
  ServerAppPtr a = pool->GetClient(false, false);
  clock.TakeWaits();
  pool->Derrubar(a);
  EXPECT_TRUE(clock.TakeWaits().empty());
  EXPECT_EQ(fake.Processos().at(0)->kills, 1);
  EXPECT_FALSE(EmUso(*pool, a));
  pool->Parar(a);  // a late release does no harm

  // Starts that fail are ended by the creating call: no wait for itself.
  LancadorExecutor l = fake.Lancador();
  l.tentativas = 1;
  auto falhando = NovoPool(l);
  fake.pronto = false;
  EXPECT_EQ(Mensagem([&] { falhando->GetClient(false, false); }),
            "Falha ao criar executável local, tempo limite atingido.");
  EXPECT_THAT(clock.TakeWaits(), Not(Contains(milliseconds(50))));
  fake.pronto = true;

  // Ended by someone else (the audit) while a call holds it: the wait ends as
  // soon as the holder, seeing its call fail, ends it in turn.
  platform::Mutex mu;
  platform::CondVar cv;
  ServerAppPtr b;
  bool obtido = false;
  bool terminar = false;
  std::thread portador([&] {
    ServerAppPtr meu = pool->GetClient(false, false);
    platform::MutexLock lock(mu);
    b = meu;
    obtido = true;
    cv.NotifyAll();
    cv.Wait(mu, [&]() REQUIRES(mu) { return terminar; });
    pool->Derrubar(meu);
  });
  ServerAppPtr alvo;
  {
    platform::MutexLock lock(mu);
    cv.Wait(mu, [&]() REQUIRES(mu) { return obtido; });
    alvo = b;
  }
  int esperas = 0;
  clock.SetInstantWaits([&](int) {
    if (++esperas != 3) return;
    {
      platform::MutexLock lock(mu);
      terminar = true;
      cv.NotifyAll();
    }
    portador.join();
  });
  clock.TakeWaits();
  pool->Derrubar(alvo);
  EXPECT_EQ(clock.TakeWaits(), std::vector<milliseconds>(3, milliseconds(50)));
  EXPECT_EQ(pool->Count(), 0);
}

TEST_F(ExecutorPoolTest, AnIdleExecutorWhoseProcessEndedIsReplacedNotHandedOut) {
  auto pool = NovoPool();
  ServerAppPtr a = pool->GetClient(false, false);
  const int porta = a->Porta;
  pool->Parar(a);
  fake.Processos().at(0)->ended = true;  // killed from outside

  ServerAppPtr b = pool->GetClient(false, false);
  EXPECT_NE(b, a);
  EXPECT_TRUE(fake.Processos().at(0)->reaped);
  EXPECT_TRUE(Morto(*pool, a));
  EXPECT_EQ(pool->Count(), 1);
  EXPECT_EQ(fake.Inicios().size(), 2u);
  EXPECT_FALSE(estado.portas.HandedOut(porta));
  EXPECT_TRUE(b->ProcessoAtivo());
}

TEST_F(ExecutorPoolTest, APortThatAnotherProgramAnswersIsSkipped) {
  int sondagens = 0;
  fake.sondar = [&](int porta, milliseconds limite) -> std::optional<IdentidadeExecutor> {
    // Another job server's executor took the first port before ours bound it.
    if (++sondagens == 1) return IdentidadeExecutor{"ZoltExe_Cxoutra_i0_t1_17_13_45_07_089", "outra"};
    return fake.SondaFalsa(porta, limite);
  };
  auto pool = NovoPool();
  ServerAppPtr a = pool->GetClient(false, false);
  ASSERT_EQ(fake.Portas().size(), 2u);
  EXPECT_NE(fake.Portas()[0], fake.Portas()[1]);
  EXPECT_EQ(a->Porta, fake.Portas()[1]);
  EXPECT_EQ(fake.Processos().at(0)->kills, 1);  // ours, which could not listen there, is ended
  EXPECT_EQ(fake.Carregados().size(), 1u);       // the other program was never asked to load
  EXPECT_EQ(pool->Count(), 1);
}

TEST_F(ExecutorPoolTest, ConcurrentCallsNeverPassTheLimit) {
  // Calls that all find room at once: the count is checked again where the
  // executor joins the list. The port probe (between the first check and the
  // insertion) lets the first caller through only once every caller is in.
  constexpr int kChamadores = 16;
  std::atomic<bool> corrida{false};
  std::atomic<int> dentro{0};
  EstadoPool estado_lento([&](int) {
    if (corrida) platform::os::testing::WaitForCondition([&] { return dentro.load() >= kChamadores; }, 1000);
    return false;
  });
  OpcoesPool o;
  o.lancador = fake.Lancador();
  o.vigia = milliseconds(0);
  o.chave = [&] {
    if (corrida) ++dentro;
    return std::string("ZoltExe_Cxdemo");
  };
  TZoltGerenteClient pool(clock, o, estado_lento);
  std::vector<ServerAppPtr> ocupados;
  for (int i = 0; i < TZoltGerenteClient::kLimiteClients - 2; ++i) ocupados.push_back(pool.GetClient(false, false));
  corrida = true;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kChamadores; ++t) {
      threads.emplace_back([&] { Mensagem([&] { pool.GetClient(false, false); }); });
    }
  }
  EXPECT_EQ(pool.Count(), TZoltGerenteClient::kLimiteClients);
  EXPECT_EQ(fake.Inicios().size(), static_cast<size_t>(TZoltGerenteClient::kLimiteClients));
}

// The pool's own check between calls, on a clock the test moves.
class ExecutorPoolVigia : public ::testing::Test {
 protected:
  ExecutorPoolVigia() : fake(clock), estado([](int) { return false; }) {}

  std::unique_ptr<TZoltGerenteClient> NovoPool(LancadorExecutor l) {
    OpcoesPool o;
    o.lancador = std::move(l);
    o.lancador.espera_inicial = milliseconds(0);
    o.chave = [] { return std::string("ZoltExe_Cxdemo"); };
    o.vigia = std::chrono::seconds(1);
    return std::make_unique<TZoltGerenteClient>(clock, o, estado);
  }
  // Lets the pool's own check run once.
  void Vigiar() {
    clock.WaitForWaiters(1);
    clock.Advance(std::chrono::seconds(1));
  }

  FakeClock clock;
  FakeExecutorLauncher fake;
  EstadoPool estado;
};

TEST_F(ExecutorPoolVigia, AnIdleExecutorThatEndedIsReapedAndEndedWithoutACall) {
  auto pool = NovoPool(fake.Lancador());
  pool->RunClients(2);
  ServerAppPtr ocupado = pool->GetClient(false, false);
  ASSERT_EQ(pool->Count(), 2);
  for (const auto& p : fake.Processos()) p->ended = true;

  Vigiar();
  // The idle one is reaped and ended; the held one is reaped and left to its holder.
  EXPECT_TRUE(platform::os::testing::WaitForCondition([&] { return pool->Count() == 1; }));
  EXPECT_TRUE(platform::os::testing::WaitForCondition(
      [&] { return fake.Processos().at(0)->reaped && fake.Processos().at(1)->reaped; }));
  EXPECT_EQ(pool->PorNome(ocupado->FName()), ocupado);
  // The idle one's port comes back once its ending is done (after it left the count).
  EXPECT_TRUE(platform::os::testing::WaitForCondition([&] { return estado.portas.HandedOutCount() == 1u; }))
      << estado.portas.HandedOutCount();
  pool->Parar(ocupado);  // the ending of the pool waits on this clock for held ones
}

// A real child killed from outside while idle does not stay a zombie.
TEST_F(ExecutorPoolVigia, ARealExecutorKilledFromOutsideLeavesNoZombie) {
  auto pool = NovoPool(fake.LancadorComProcessosReais());
  pool->RunClients(1);
  const pid_t pid = fake.Pids().at(0);
  ASSERT_TRUE(platform::os::KillProcess(pid));
  // Dead, yet held as a zombie until someone reaps it.
  ASSERT_TRUE(platform::os::testing::WaitForCondition([&] {
    for (const auto& p : platform::os::NewProcessTable()->List()) {
      if (p.pid == pid) return p.state == 'Z';
    }
    return false;
  }));

  Vigiar();
  EXPECT_TRUE(platform::os::testing::WaitForCondition(
      [&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }))
      << "zombie " << pid;
  EXPECT_TRUE(platform::os::testing::WaitForCondition([&] { return pool->Count() == 0; }));
}

}  // namespace
}  // namespace jobs::server
