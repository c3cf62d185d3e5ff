/*
 * Tests the balancer from its parts up to whole walks. The eligibility and failure rules are
 * called directly, the four orders are compared by server alias, and GetWorker and LocateClient
 * run against fake nodes that answer with a port, a refusal or a failure. Slave statistics come
 * from a fake registry, and the CPU strategy's one-minute rule is driven by advancing the
 * fixture's clock. A server is eligible only if its alias is in the statistics and the key's list
 * exists, so tests that expect a client set up both first.
 */
#include "jobs/server/zolt_balancer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "jobs/server/testing/fake_zolt_slaves.h"
#include "jobs/server/testing/zolt_pool_fixture.h"
#include "product/startup.h"

namespace jobs::server {
namespace {

namespace json = platform::json;
using ::testing::ElementsAre;
using testing::FakeZoltNode;
using testing::FakeZoltSlaves;

// Conexao is the field CheckFalha quotes in its database message.
json::Value Sessao(std::string_view conexao) { return json::Object{{"Conexao", std::string(conexao)}, {"Usuario", "ana"}}; }

// One element of the "Escravos" array, with the four fields ValidarRecursosWorker reads.
json::Value Estatistica(std::string_view apelido, double cpu, double memoria, double total) {
  return json::Object{{"NomeEscravo", std::string(apelido)}, {"CPU", cpu}, {"Memoria", memoria}, {"TotalClient", total}};
}

class ZoltBalancerTest : public testing::ZoltPoolFixture {
 protected:
  // The context keeps a pointer to slaves_, and a ZoltBalancerCall copies the statistics at first
  // use, so SetEstatisticas must run before a call's first eligibility test.
  ZoltBalancerTest() { ctx_.slaves = &slaves_; }
  // Port 0 serves tests that contact no node. A limit of 0 does not block creation: OrdersOfTrial
  // puts two clients on such a server.
  ZoltServerPtr Servidor(std::string nome, std::string apelido, int porta = 0, int limite = 0) {
    ZoltServerPtr s = TZoltServer::CreateNew(ctx_, std::move(nome), porta, limite, 9100, 9199);
    s->SetApelido(std::move(apelido));
    return s;
  }
  // Reduces an order to aliases, because servers in a test may share one name.
  std::vector<std::string> Apelidos(const std::vector<TZoltBalancer::Tentativa>& ordem) {
    std::vector<std::string> r;
    for (const auto& t : ordem) r.push_back(t.servidor->GetApelido());
    return r;
  }

  FakeZoltSlaves slaves_;
};

TEST_F(ZoltBalancerTest, EligibilityTable) {
  // The call copies the thread's current request in its constructor, so this request must begin
  // before the loop builds any call. The keyword cases match against "Executar".
  auto request = stats_.IniciarRequest("Executar", "", "");
  struct Caso {
    std::string descricao;
    std::string filtro;
    std::string keywords;
    bool lista_existe;
    json::Value estatisticas;
    bool valido;
  };
  // Below all three limits, so a refusal in a case that uses it comes from the filter, the
  // keywords or the missing list.
  const json::Value leve = json::Object{{"Escravos", json::Array{Estatistica("n1", 10, 10, 1)}}};
  const std::vector<Caso> casos = {
      {"eligible", "", "", true, leve, true},
      {"filter in another case", "NODE-A", "", true, leve, true},
      {"another server asked for", "node-b", "", true, leve, false},
      {"keywords name the request", "", "Processo;EXECUTAR", true, leve, true},
      {"keywords do not name it", "", "Processo;Consulta", true, leve, false},
      {"blank keywords accept all", "", "  ", true, leve, true},
      {"first call for the key", "", "", false, leve, false},
      {"no statistics yet", "", "", true, json::Value(), false},
      {"missing from the statistics", "", "", true,
       json::Object{{"Escravos", json::Array{Estatistica("n2", 1, 1, 1)}}}, false},
      {"CPU at the limit", "", "", true, json::Object{{"Escravos", json::Array{Estatistica("N1", 90, 1, 1)}}}, false},
      {"memory at the limit", "", "", true, json::Object{{"Escravos", json::Array{Estatistica("n1", 1, 90, 1)}}},
       false},
      {"clients at the limit", "", "", true, json::Object{{"Escravos", json::Array{Estatistica("n1", 1, 1, 50)}}},
       false},
      {"the last element decides", "", "", true,
       json::Object{{"Escravos", json::Array{Estatistica("n1", 1, 1, 1), Estatistica("n1", 95, 1, 1)}}}, false},
  };
  for (const Caso& c : casos) {
    // A new server per case, so no keywords or key lists carry over from the case before.
    ZoltServerPtr s = Servidor("node-a", "n1");
    s->SetKeyWords(c.keywords);
    // Without this, WorkerValido makes the list itself and returns false, whatever the other
    // columns say.
    if (c.lista_existe) s->PegarListaKey("k");
    slaves_.SetEstatisticas(c.estatisticas);
    ZoltBalancerCall call(ctx_, c.filtro, "k", Sessao("demo"));
    EXPECT_EQ(TZoltBalancer::WorkerValido(call, *s), c.valido) << c.descricao;
    // The first call for a key makes its list: the next one finds it.
    if (!c.lista_existe) EXPECT_NE(s->ListaExistente("k"), nullptr) << c.descricao;
  }
}

TEST_F(ZoltBalancerTest, CreateClientKeepsTheLimitAndNeedsAPort) {
  // A limit of 2, so the third creation on the existing list is the one refused.
  ZoltServerPtr s = Servidor("node-a", "n1", 0, 2);
  EXPECT_EQ(s->CriarClientRemoto("k", Sessao("demo")), nullptr);  // no list for the key yet
  s->PegarListaKey("k");
  ServerAppPtr a = s->CriarClientRemoto("k", Sessao("demo"));
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->IsRemote);
  EXPECT_EQ(a->RemoteServer.lock(), s);
  EXPECT_EQ(a->FNameBase, "k_i0_t1");
  EXPECT_EQ(json::GetString(a->FSession, "Conexao"), "demo");
  // The client is marked as running from its creation, although nothing has started it: that is
  // left to Rest, which CheckResult calls.
  EXPECT_TRUE(s->MarcasForTest(a).FRun);
  EXPECT_EQ(s->MarcasForTest(a).FUltimaRequest, "Inicializando");
  EXPECT_FALSE(a->Iniciado());
  ASSERT_TRUE(s->CriarClientRemoto("k", Sessao("demo")));
  EXPECT_EQ(s->CriarClientRemoto("k", Sessao("demo")), nullptr);  // two of two
}

TEST_F(ZoltBalancerTest, OrdersOfTrial) {
  FakeZoltNode n1(clock_), n2(clock_), n3(clock_);
  // The three servers share a name and differ in port and alias.
  ZoltServerPtr a = Servidor("127.0.0.1", "a", n1.Porta());
  ZoltServerPtr b = Servidor("127.0.0.1", "b", n2.Porta());
  ZoltServerPtr c = Servidor("127.0.0.1", "c", n3.Porta());
  const std::vector<ZoltServerPtr> lista = {a, b, c};
  ZoltBalancerCall call(ctx_, "", "k", Sessao("demo"));
  BalancerTable& tabela = ctx_.Balanceadores();

  auto ordem = tabela.Estrategia(TTipoBalanceamento::tpbLimiteCon).Ordem(call, lista, false);
  EXPECT_THAT(Apelidos(ordem), ElementsAre("a", "b", "c"));
  EXPECT_EQ(ordem[0].linha, "TZoltBlancerLimiteCon");
  EXPECT_EQ(tabela.Estrategia(TTipoBalanceamento::tpbLimiteCon).Ordem(call, lista, true)[0].linha,
            "TZoltBlancerLimiteCon.LocateClient");

  // Random: each server once; one server left is taken without a draw.
  TZoltBalancer& aleatorio = tabela.Estrategia(TTipoBalanceamento::tpbAleatorio);
  ordem = aleatorio.Ordem(call, lista, false);
  std::vector<std::string> vistos = Apelidos(ordem);
  // The order is random, so only the set of aliases can be checked.
  EXPECT_EQ(std::set<std::string>(vistos.begin(), vistos.end()), (std::set<std::string>{"a", "b", "c"}));
  // The first draw is among three servers, so the index is 0, 1 or 2; the last entry is always 0
  // de 1.
  EXPECT_THAT(ordem[0].linha, ::testing::MatchesRegex("TZoltBlancerAleatorio: [0-2] de 3"));
  EXPECT_EQ(ordem[2].linha, "TZoltBlancerAleatorio: 0 de 1");
  EXPECT_EQ(aleatorio.Ordem(call, {b}, true)[0].linha, "TZoltBlancerAleatorio LocateClient: 0 de 1");

  // Fewest clients first.
  b->PegarListaKey("k");
  b->CriarClientRemoto("k", Sessao("demo"));
  b->CriarClientRemoto("k", Sessao("demo"));
  a->PegarListaKey("k");
  a->CriarClientRemoto("k", Sessao("demo"));
  // The counts are now a 1, b 2 and c 0, hence c, a, b.
  ordem = tabela.Estrategia(TTipoBalanceamento::tpbExecutores).Ordem(call, lista, false);
  EXPECT_THAT(Apelidos(ordem), ElementsAre("c", "a", "b"));
  EXPECT_EQ(ordem[0].linha, "TZoltBlancerDinamicoPorExecutor");

  // Lowest CPU first, at most once a minute, and never in the first minute.
  n1.SetCpu(json::Object{{"CPU", 70.4}, {"Memoria", 1}});  // the job executor's answer
  // A bare number, while the other two nodes answer with an object: CPUPercent has to read both
  // forms. The readings 70.4, 40 and 55 for a, b, c sort as b, c, a.
  n2.SetCpu(40);                                           // a worker's
  n3.SetCpu(json::Object{{"CPU", 55}, {"Memoria", 1}});
  TZoltBalancer& cpu = tabela.Estrategia(TTipoBalanceamento::tpbCPU);
  EXPECT_THAT(Apelidos(cpu.Ordem(call, lista, false)), ElementsAre("a", "b", "c"));
  // Zero calls show that list order was kept without asking any node.
  EXPECT_EQ(n1.CpuCalls(), 0);
  // Exactly one minute is enough, since OrdenarAgora refuses only a shorter interval.
  clock_.Advance(std::chrono::minutes(1));
  ordem = cpu.Ordem(call, lista, false);
  EXPECT_THAT(Apelidos(ordem), ElementsAre("b", "c", "a"));
  EXPECT_EQ(ordem[0].linha, "TZoltBlancerDinamicoPorCPU");
  // Each node read once for the sort.
  EXPECT_EQ(n1.CpuCalls() + n2.CpuCalls() + n3.CpuCalls(), 3);
  // Still within the minute of the last sort, so list order returns although the CPU readings have
  // not changed.
  EXPECT_THAT(Apelidos(cpu.Ordem(call, lista, true)), ElementsAre("a", "b", "c"));
  // A node that does not answer fails the sort.
  clock_.Advance(std::chrono::minutes(1));
  n2.Fail(true);
  // The minute has passed again, so the nodes are read, and the failed reading reaches the caller
  // instead of falling back to list order.
  EXPECT_THROW(cpu.Ordem(call, lista, false), std::exception);
  // No strategy is stored under 7, so the table's lookup throws.
  EXPECT_THROW(ctx_.Balanceadores().Estrategia(static_cast<TTipoBalanceamento>(7)), std::out_of_range);
}

TEST_F(ZoltBalancerTest, CheckFalhaPrecedence) {
  ZoltBalancerCall call(ctx_, "", "k", Sessao("Demo"));
  EXPECT_NO_THROW(TZoltBalancer::CheckFalha(call));
  // Both flags are set to show that the database failure is tested first and hides the port
  // failure.
  call.teve_erro_limite_porta = true;
  call.teve_base_nao_encontrada = true;
  try {
    TZoltBalancer::CheckFalha(call);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Base da dados \"Demo\" não está ativa no Jobs.");
  }
  // The database failure is thrown without a journal entry; only the limit failure writes one.
  EXPECT_TRUE(stats_.ErrosDeRequisicao().empty());
  call.teve_base_nao_encontrada = false;
  try {
    TZoltBalancer::CheckFalha(call);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    // No request was begun in this test, so the call's request is empty and the expected message
    // is built from an empty name.
    EXPECT_EQ(e.what(), product::FormatarLimiteClients(""));
  }
  ASSERT_EQ(stats_.ErrosDeRequisicao().size(), 1u);
  EXPECT_EQ(stats_.ErrosDeRequisicao()[0].Methodo, "-GetClient");
}

// GetWorker over nodes: a node without the database and one without a free
// port are passed over and leave no client; a node that fails is dropped from
// the list; the first node that answers a port gets the started client.
TEST_F(ZoltBalancerTest, GetWorkerWalksPastClassifiedFailuresAndDropsFailedNodes) {
  FakeZoltNode sem_base(clock_), sem_porta(clock_), quebrado(clock_), bom(clock_);
  // This answer must end up as EZoltBaseNaoEncontrada, which sets the flag checked below.
  sem_base.Answer(json::Object{{"mensagem", "Falha ao criar, base demo não encontrada."}, {"Erro", true}});
  // Port 0 stands for a node with no free port and must set teve_erro_limite_porta.
  sem_porta.AnswerPort(0);
  quebrado.Fail(true);
  // The good node hands out the port of the fixture's fake server, so the client has something to
  // reach when it starts.
  bom.AnswerPort(fake_.PortaHttp());
  // The good node comes last, so list order makes the walk pass both refusals before it succeeds.
  std::vector<ZoltServerPtr> lista = {Servidor("127.0.0.1", "a", sem_base.Porta()),
                                      Servidor("127.0.0.1", "b", sem_porta.Porta()),
                                      Servidor("127.0.0.1", "c", bom.Porta())};
  // Includes d, which is created only near the end: an alias missing here would be refused before
  // its node was tried.
  slaves_.SetEstatisticas(FakeZoltSlaves::Leves({"a", "b", "c", "d"}));
  for (const auto& s : lista) s->PegarListaKey("k");

  ZoltBalancerCall call(ctx_, "", "k", Sessao("demo"));
  ServerAppPtr app = ctx_.Balanceadores().Estrategia(TTipoBalanceamento::tpbLimiteCon).GetWorker(call, lista);
  ASSERT_TRUE(app);
  EXPECT_TRUE(app->Iniciado());
  EXPECT_EQ(app->Porta, fake_.PortaHttp());
  EXPECT_EQ(app->RemoteServer.lock(), lista[2]);
  EXPECT_TRUE(call.teve_base_nao_encontrada);
  EXPECT_TRUE(call.teve_erro_limite_porta);
  // Classified failures do not make a server invalid, so `lista` still has three entries and its
  // indexes stay usable below.
  EXPECT_TRUE(call.invalidos.empty());
  // The passed-over nodes keep no client; the session reached the nodes.
  EXPECT_EQ(lista[0]->ListaExistente("k")->size(), 0u);
  EXPECT_EQ(lista[1]->ListaExistente("k")->size(), 0u);
  ASSERT_EQ(bom.Starts().size(), 1u);
  EXPECT_EQ(bom.Starts()[0].first, app->FName());
  EXPECT_EQ(json::GetString(bom.Starts()[0].second, "Conexao"), "demo");
  // An idle client is found again on its node.
  lista[2]->PararClient(app);
  bool teve = false;
  int total = 0;
  // A new call, so the flags set by the first walk do not carry over.
  ZoltBalancerCall outra(ctx_, "", "k", Sessao("demo"));
  EXPECT_EQ(ctx_.Balanceadores().Estrategia(TTipoBalanceamento::tpbLimiteCon).LocateClient(outra, lista, teve, total),
            app);
  EXPECT_TRUE(teve);
  // a and b are searched first but hold no clients, so only c's client is counted.
  EXPECT_EQ(total, 1);

  // Without a node that can serve: the database failure wins.
  std::vector<ZoltServerPtr> so_falhas = {lista[1], lista[0]};
  ZoltBalancerCall falha(ctx_, "", "k", Sessao("demo"));
  EXPECT_THROW(ctx_.Balanceadores().Estrategia(TTipoBalanceamento::tpbLimiteCon).GetWorker(falha, so_falhas),
               std::runtime_error);

  // A node that fails unexpectedly ends the walk and leaves the list.
  ZoltServerPtr d = Servidor("127.0.0.1", "d", quebrado.Porta());
  d->PegarListaKey("k");
  // The failing node stands before a good one, so the null result below shows that the walk
  // stopped at d and did not try the next server.
  std::vector<ZoltServerPtr> com_quebrado = {d, lista[2]};
  ZoltBalancerCall queda(ctx_, "", "k", Sessao("demo"));
  // Null rather than an exception, because an unexpected failure sets neither flag and CheckFalha
  // has nothing to throw.
  EXPECT_EQ(ctx_.Balanceadores().Estrategia(TTipoBalanceamento::tpbLimiteCon).GetWorker(queda, com_quebrado),
            nullptr);
  EXPECT_THAT(queda.invalidos, ElementsAre(d));
  EXPECT_THAT(com_quebrado, ElementsAre(lista[2]));
  // The failed client was also taken off d's own list, so it holds no place there.
  EXPECT_EQ(d->ListaExistente("k")->size(), 0u);
}

}  // namespace
}  // namespace jobs::server
