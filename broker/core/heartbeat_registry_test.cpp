/*
 * Checks the registry's liveness limit, key rules, snapshot layout, metadata times and counters.
 * Most tests use a fixture that joins a new registry to a fake clock, so ages and formatted times
 * are exact and nothing waits. Time moves only when a test advances that clock. The last test
 * works on the process-wide registry instead, and finalises it so that no state stays behind.
 */
#include "broker/core/heartbeat_registry.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/os/testing/fake_clock.h"
#include "platform/db/testing/local_time.h"

namespace broker::core {
namespace {

namespace json = platform::json;
using namespace std::chrono_literals;

// Local 05/03/2024 07:08:09.
DateTime HoraLocal() { return platform::db::testing::LocalTime(2024, 3, 5, 7, 8, 9); }

class CoreRegistry : public ::testing::Test {
 protected:
  CoreRegistry() { clock_.SetSystemNow(HoraLocal()); }

  // Declared before the registry, which keeps a reference to it: members are built in this order
  // and destroyed in reverse, so the clock outlives its user.
  platform::os::testing::FakeClock clock_;
  TPirelWorkerRegistry registry_{clock_};
};

TEST_F(CoreRegistry, NodeIsAliveUntil45SecondsAndKeepsItsTimeAfterwards) {
  EXPECT_FALSE(registry_.EstaAtivo("N1"));
  EXPECT_EQ(registry_.GetUltimoHeartbeatStr("N1"), "");
  registry_.AtualizarHeartbeat("N1", json::Object{{"CPU", 12}});
  // 44,900 ms is under the 45,000 ms limit; the 100 ms added below bring the age to exactly the
  // limit, which already counts as dead.
  clock_.Advance(44900ms);
  EXPECT_TRUE(registry_.EstaAtivo("N1"));
  EXPECT_EQ(json::Get(registry_.GetWorkerSnapshot("N1"), "HeartbeatAtivo"), json::Value(true));
  clock_.Advance(100ms);
  EXPECT_FALSE(registry_.EstaAtivo("N1"));
  EXPECT_EQ(json::Get(registry_.GetWorkerSnapshot("N1"), "HeartbeatAtivo"), json::Value(false));
  // A dead node keeps its entry, so the time of its last heartbeat can still be read.
  EXPECT_EQ(registry_.GetUltimoHeartbeatStr("N1"), "05/03/2024 07:08:09");

  registry_.AtualizarHeartbeat("N1", json::Object{});  // a new heartbeat revives it
  EXPECT_TRUE(registry_.EstaAtivo("N1"));
  // The two advances add up to 45 seconds, and 07:08:09 plus 45 seconds is 07:08:54.
  EXPECT_EQ(registry_.GetUltimoHeartbeatStr("N1"), "05/03/2024 07:08:54");
}

TEST_F(CoreRegistry, ClientIsAliveUntil45SecondsAndStaysRegistered) {
  registry_.AtualizarHeartbeatClient("Cli", "N1", 9001, json::Object{});
  clock_.Advance(44900ms);
  EXPECT_TRUE(registry_.ClienteEstaAtivo("cli"));
  clock_.Advance(100ms);
  EXPECT_FALSE(registry_.ClienteEstaAtivo("cli"));
  EXPECT_TRUE(registry_.ClienteRegistrado("CLI"));
  EXPECT_EQ(registry_.GetUltimoHeartbeatClientStr("cLi"), "05/03/2024 07:08:09");

  registry_.RemoverCliente("CLI");
  EXPECT_FALSE(registry_.ClienteRegistrado("cli"));
  EXPECT_EQ(registry_.GetUltimoHeartbeatClientStr("cli"), "");
  EXPECT_TRUE(registry_.GetClienteSnapshot("cli").empty());
}

TEST_F(CoreRegistry, ClientNamesFoldAsciiCaseButNodeAliasesDoNot) {
  registry_.AtualizarHeartbeatClient("Empresa-Ç1", "N1", 1, json::Object{});
  // Both spellings fold to "empresa-Ç1", so this heartbeat replaces the first one and the host
  // becomes N2.
  registry_.AtualizarHeartbeatClient("EMPRESA-Ç1", "N2", 2, json::Object{});
  EXPECT_EQ(json::GetString(registry_.GetClienteSnapshot("empresa-Ç1"), "ApelidoWorker"), "N2");
  // Only A-Z fold: a non-ASCII letter keeps its case.
  EXPECT_FALSE(registry_.ClienteRegistrado("empresa-ç1"));

  registry_.AtualizarHeartbeat("No", json::Object{{"x", 1}});
  EXPECT_TRUE(registry_.EstaAtivo("No"));
  EXPECT_FALSE(registry_.EstaAtivo("NO"));
  EXPECT_TRUE(registry_.GetWorkerSnapshot("no").empty());
}

TEST_F(CoreRegistry, SnapshotsAppendTheirMembersInOrder) {
  registry_.AtualizarHeartbeatClient("c1", "N1", 9001, json::Object{{"Memoria", 512}});
  EXPECT_EQ(json::Serialize(registry_.GetClienteSnapshot("c1")),
            R"({"Memoria":512,"HeartbeatAtivo":true,"ApelidoWorker":"N1","Porta":9001})");

  // A member the data already has, in whatever case, moves to the end with the
  // registry's value.
  registry_.AtualizarHeartbeat("N1", json::Object{{"heartbeatativo", "x"}, {"Porta", 1}});
  // The posted "heartbeatativo" gives way to the registry's own value. "Porta" stays as posted,
  // because node snapshots add only "HeartbeatAtivo"; a client snapshot would replace it.
  EXPECT_EQ(json::Serialize(registry_.GetWorkerSnapshot("N1")), R"({"Porta":1,"HeartbeatAtivo":true})");
}

TEST_F(CoreRegistry, DataThatIsNotAnObjectIsKeptUnderDados) {
  // Null data yields no "Dados" member at all, unlike the array below, which is kept whole under
  // it.
  registry_.AtualizarHeartbeat("A", json::Value(nullptr));
  registry_.AtualizarHeartbeat("B", json::Array{1, 2});
  EXPECT_EQ(json::Serialize(registry_.GetWorkerSnapshot("A")), R"({"HeartbeatAtivo":true})");
  EXPECT_EQ(json::Serialize(registry_.GetWorkerSnapshot("B")), R"({"Dados":[1,2],"HeartbeatAtivo":true})");
}

TEST_F(CoreRegistry, StoredDataIsACopy) {
  json::Object dados{{"v", 1}};
  registry_.AtualizarHeartbeat("N1", dados);
  // Changes the caller's object after the call; the snapshot must still show 1.
  dados["v"] = 2;
  EXPECT_EQ(json::GetInt(registry_.GetWorkerSnapshot("N1"), "v"), 1);
}

TEST_F(CoreRegistry, MetadataKeepsTheFirstRegistrationTime) {
  TnClientMetadata meta;
  meta.FName = "Cliente1";
  meta.Porta = 9001;
  registry_.RegistrarClienteMetadata(meta);
  auto primeiro = registry_.GetClienteMetadata("CLIENTE1");
  ASSERT_TRUE(primeiro);
  ASSERT_TRUE(primeiro->PrimeiroRegistroDT);
  EXPECT_EQ(*primeiro->PrimeiroRegistroDT, HoraLocal());  // unset: stamped now

  // Keeps the candidates apart: the stored time is 07:08:09, the given one 07:13:09 and the
  // current one 07:18:09, so the comparison shows which was used.
  clock_.Advance(10min);
  meta.Porta = 9002;
  meta.PrimeiroRegistroDT = HoraLocal() + 5min;  // an earlier value wins over a given one
  registry_.RegistrarClienteMetadata(meta);
  auto segundo = registry_.GetClienteMetadata("cliente1");
  ASSERT_TRUE(segundo);
  EXPECT_EQ(segundo->Porta, 9002);
  EXPECT_EQ(segundo->PrimeiroRegistroDT, primeiro->PrimeiroRegistroDT);

  // Removal also forgets the first registration time, which lets the next registration bring its
  // own.
  registry_.RemoverClienteMetadata("CLIENTE1");
  EXPECT_FALSE(registry_.PossuiClienteMetadata("cliente1"));
  EXPECT_FALSE(registry_.GetClienteMetadata("cliente1"));

  // A given time is kept when there is no earlier record.
  meta.PrimeiroRegistroDT = HoraLocal() - 1h;
  registry_.RegistrarClienteMetadata(meta);
  EXPECT_EQ(registry_.GetClienteMetadata("cliente1")->PrimeiroRegistroDT, HoraLocal() - 1h);
}

TEST_F(CoreRegistry, MetadataWithAnEmptyNameIsIgnored) {
  TnClientMetadata meta;
  meta.Porta = 1;
  registry_.RegistrarClienteMetadata(meta);
  EXPECT_FALSE(registry_.PossuiClienteMetadata(""));
  registry_.RemoverClienteMetadata("");  // no effect, no failure
}

TEST_F(CoreRegistry, ReinjectionCounters) {
  registry_.RegistrarReinjecaoOk();
  registry_.RegistrarReinjecaoOk();
  EXPECT_EQ(json::Serialize(registry_.GetReinjecaoStats()),
            R"({"Ok":2,"SemMetadata":0,"SemWorker":0,"JaPresente":0})");
  registry_.RegistrarReinjecaoSemMetadata();
  registry_.RegistrarReinjecaoSemWorker();
  registry_.RegistrarReinjecaoSemWorker();
  registry_.RegistrarReinjecaoJaPresente();
  // Ok is still 2, so reading the counters does not reset them.
  EXPECT_EQ(json::Serialize(registry_.GetReinjecaoStats()),
            R"({"Ok":2,"SemMetadata":1,"SemWorker":2,"JaPresente":1})");
}

TEST_F(CoreRegistry, ConcurrentHeartbeatsAndQuestions) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // The threads share the ten keys c0 to c9, so they keep replacing and reading the same
        // entries.
        const std::string nome = "c" + std::to_string(i % 10);
        registry_.AtualizarHeartbeatClient(nome, "N" + std::to_string(t), i, json::Object{{"i", i}});
        registry_.AtualizarHeartbeat(nome, json::Object{});
        registry_.GetClienteSnapshot(nome);
        registry_.RegistrarReinjecaoOk();
      }
    });
  }
  // Destroying a jthread joins it, so the checks below run after the last write. Four threads of
  // 200 rounds give 800.
  threads.clear();
  EXPECT_EQ(registry_.ReinjecaoStats().Ok, 800);
  // The fake clock never advanced, so each entry has age zero. The upper-case "C" reaches the keys
  // through the case folding.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(registry_.ClienteEstaAtivo("C" + std::to_string(i)));
}

TEST(CoreRegistryProcess, OneRegistryUntilFinalised) {
  TPirelWorkerRegistry* vistos[4] = {};
  {
    std::vector<std::jthread> threads;
    // Each thread writes only its own slot, and the end of the block joins them before the slots
    // are compared.
    for (auto& visto : vistos) threads.emplace_back([&visto] { visto = &PegarWorkerRegistry(); });
  }
  for (auto* visto : vistos) EXPECT_EQ(visto, vistos[0]);
  // Marks this registry with a count. The address could not tell old from new, since the allocator
  // may reuse it, but a count back at 0 does.
  PegarWorkerRegistry().RegistrarReinjecaoOk();
  FinalizarWorkerRegistry();
  EXPECT_EQ(PegarWorkerRegistry().ReinjecaoStats().Ok, 0);  // a fresh one
  // Frees the second registry, which the check above created.
  FinalizarWorkerRegistry();
}

}  // namespace
}  // namespace broker::core
