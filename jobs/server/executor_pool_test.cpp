#include "jobs/server/executor_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "jobs/server/testing/fake_executor.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/rest/logging.h"

namespace jobs::server {
namespace {

namespace log = platform::log;
using ::testing::Each;
using ::testing::ElementsAre;
using platform::os::testing::FakeClock;
using std::chrono::milliseconds;
using testing::LancadorFalso;

constexpr char kTempoLimite[] = "Tempo limite de 600 segundos aguardando client disponivel.";

class ExecutorPoolTest : public ::testing::Test {
 protected:
  ExecutorPoolTest() : fake(clock), estado([this](int) { return portas_ocupadas.load(); }) {
    clock.SetInstantWaits();
  }

  std::unique_ptr<TZoltGerenteClient> NovoPool(LancadorExecutor l) {
    OpcoesPool o;
    o.lancador = std::move(l);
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
  static bool EmUso(TZoltGerenteClient& pool, const TnServerAppPtr& c) {
    platform::RecursiveMutexLock lock(pool.Lock());
    return c->FRun;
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
  LancadorFalso fake;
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
  pool->ComLista([&](const std::vector<TnServerAppPtr>& lista) {
    for (const TnServerAppPtr& c : lista) {
      bases.push_back(c->FNameBase);
      EXPECT_FALSE(c->FRun);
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
  TnServerAppPtr a = pool->GetClient(false, false);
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
  TnServerAppPtr b = pool->GetClient(true, true);
  EXPECT_NE(b, a);
  EXPECT_FALSE(EmUso(*pool, a));
  pool->Parar(b);

  // Another key (another database) never takes them.
  TrocarChave("ZoltExe_Cxoutra");
  TnServerAppPtr c = pool->GetClient(false, false);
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
  std::vector<TnServerAppPtr> todos;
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
  for (const auto& p : fake.Processos()) EXPECT_TRUE(p->terminou);
  EXPECT_EQ(pool->Count(), 0);
  EXPECT_EQ(estado.portas.HandedOutCount(), 0u);

  // A program that cannot start: its error after eleven attempts.
  fake.falha_inicio = "cannot start ZoltExe: No such file or directory";
  EXPECT_EQ(Mensagem([&] { pool->GetClient(false, false); }), fake.falha_inicio);
  EXPECT_EQ(estado.portas.HandedOutCount(), 0u);
}

TEST_F(ExecutorPoolTest, DerubarClientActsOnceAndGivesThePortBack) {
  auto pool = NovoPool();
  TnServerAppPtr a = pool->GetClient(false, false);
  TnServerAppPtr b = pool->GetClient(false, false);
  pool->Parar(a);
  const int porta = a->Porta;
  ASSERT_TRUE(estado.portas.HandedOut(porta));

  clock.TakeWaits();
  pool->DerubarClient(a);
  pool->DerubarClient(a);
  EXPECT_TRUE(clock.TakeWaits().empty());  // released: no wait for a holder
  EXPECT_EQ(fake.Processos().at(0)->mortes, 1);
  EXPECT_TRUE(a->FMorto);
  EXPECT_FALSE(estado.portas.HandedOut(porta));
  EXPECT_EQ(pool->Count(), 1);
  EXPECT_EQ(pool->PorNome(a->FName()), nullptr);
  EXPECT_THROW(a->Rest(), std::runtime_error);  // never started again

  // A held executor: the pool waits 100 x 50 ms for its holder, then lets go;
  // the holder's late release does no harm.
  pool->Derrubar(b);
  EXPECT_EQ(clock.TakeWaits(), std::vector<milliseconds>(100, milliseconds(50)));
  pool->Parar(b);
  EXPECT_EQ(pool->Count(), 0);
  EXPECT_EQ(estado.portas.HandedOutCount(), 0u);

  // A new executor takes the first index of the emptied list and the next count.
  TnServerAppPtr c = pool->GetClient(false, false);
  EXPECT_NE(c, a);
  EXPECT_EQ(c->FNameBase, "ZoltExe_Cxdemo_i0_t3");
}

TEST_F(ExecutorPoolTest, FinalizarEndsEveryExecutorAndRefusesMore) {
  auto pool = NovoPool();
  TnServerAppPtr ocupado = pool->GetClient(false, false);
  TnServerAppPtr livre = pool->GetClient(false, false);
  pool->Parar(livre);
  clock.TakeWaits();

  pool->Finalizar();
  // One shared wait for the holder, not one per executor.
  EXPECT_EQ(clock.TakeWaits().size(), 100u);
  for (const auto& p : fake.Processos()) EXPECT_EQ(p->mortes, 1);
  EXPECT_EQ(pool->Count(), 0);
  EXPECT_EQ(estado.portas.HandedOutCount(), 0u);
  EXPECT_THROW(ocupado->Rest(), std::runtime_error);
  pool->Parar(ocupado);

  EXPECT_EQ(Mensagem([&] { pool->GetClient(false, false); }), "Não foi possível carregar o Client.");
  EXPECT_EQ(fake.Inicios().size(), 2u);
  pool.reset();  // the destructor ends nothing twice
  for (const auto& p : fake.Processos()) EXPECT_EQ(p->mortes, 1);
}

TEST_F(ExecutorPoolTest, DestructorEndsEveryExecutor) {
  auto pool = NovoPool();
  pool->RunClients(2);
  pool.reset();
  ASSERT_EQ(fake.Processos().size(), 2u);
  for (const auto& p : fake.Processos()) EXPECT_EQ(p->mortes, 1);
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
          TnServerAppPtr c = pool->GetClient(false, false);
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

}  // namespace
}  // namespace jobs::server
