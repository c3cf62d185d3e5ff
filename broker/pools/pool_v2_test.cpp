/*
 * Drives TPirelServers2 inside one process against fake nodes that answer over real loopback HTTP.
 * A test builds a pool, registers nodes with it and asks for clients; the pool's calls arrive at
 * the node's control object, which records the clone names for the test to compare. The heartbeat
 * registry is shared: nodes write their clones' heartbeats to it and the pool reads liveness and
 * metadata from it. Time comes from a fake clock whose waits return at once and are recorded, so
 * long time-outs can be checked exactly. Except in the thread test, expiry runs only when a test
 * calls for it.
 */
#include "broker/pools/pool_v2.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "broker/core/heartbeat_registry.h"
#include "broker/core/statistics.h"
#include "broker/pools/testing/fake_pool2_settings.h"
#include "broker/pools/testing/fake_worker_settings.h"
#include "broker/pools/testing/traced_recycler.h"
#include "platform/cipher/cipher.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/free_port.h"
#include "platform/os/testing/wait.h"
#include "platform/rest/rest_server.h"
#include "platform/rest/testing/loopback.h"
#include "product/startup.h"

namespace broker::pools {
namespace {

namespace json = platform::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using platform::os::testing::FakeClock;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::FakePool2Settings;
using testing::FakeWorkerSettings;

// A node's control service. CloneStart answers the next port of its range;
// with a registry it stands for a clone that starts at once: the clone's
// heartbeat reaches the registry and the clone's port is the node's own
// (whose time stamp answers).
class FakeNodeControl final : public contracts::InCloneControl {
 public:
  // `primeira_porta` matters only without a registry, when ports are counted up from it. With a
  // registry the answer is porta_propria, and proxima_ is left alone.
  FakeNodeControl(int primeira_porta, broker::core::TPirelWorkerRegistry* registro, std::string apelido)
      : registro_(registro), apelido_(std::move(apelido)), proxima_(primeira_porta) {}

  void CloneStart(const std::string& nome, const json::Value&, json::Value& data, const json::Value&) override {
    platform::MutexLock lock(mu_);
    iniciados.push_back(nome);
    // The call itself succeeds and the failure travels in the answer's "Erro" and "mensagem"
    // members. The name is already in iniciados by then, so a refused start is still recorded as
    // asked for.
    if (sem_base) {
      data = json::Object{{"mensagem", "Falha ao criar, base demo não encontrada."}, {"Erro", true}};
      return;
    }
    const int porta = registro_ != nullptr ? porta_propria.load() : proxima_++;
    // The heartbeat is in the registry before the answer leaves, so a pool that then waits for the
    // clone finds it alive already.
    if (registro_ != nullptr) registro_->AtualizarHeartbeatClient(nome, apelido_, porta, nullptr);
    data = json::Object{{"Porta", porta}, {"mensagem", "Iniciado"}, {"commandline", ""}, {"PID", 4000}};
  }
  // A job controller that serves no job server for the database.
  std::atomic<bool> sem_base{false};
  // Filled in by FakeNode once its server has a port; atomic because the service reads it while
  // handling requests.
  std::atomic<int> porta_propria{0};
  void CloneFinalize(const std::string& nome) override {
    platform::MutexLock lock(mu_);
    finalizados.push_back(nome);
  }
  void Reiniciar() override { ++reinicios; }
  void Finalizar() override { ++finalizacoes; }
  json::Value Alive() override { return "{\"Alive\":true}"; }
  json::Value CPUPercent() override { return 0; }
  void GetInfo(json::Value& info) override {
    // Reaches the pool as a failed call to this node, while the other control calls keep working.
    if (falhar_info) throw std::runtime_error("nó fora");
    info = json::Object{{"Porta", "9000"}, {"Processos", json::Array()}, {"CPU", 3}};
  }
  void AtualizarTrace(bool, const std::string&) override {}

  // Answers a copy made under the lock, so a test can compare it while HTTP requests may still be
  // adding names.
  std::vector<std::string> Iniciados() {
    platform::MutexLock lock(mu_);
    return iniciados;
  }
  std::vector<std::string> Finalizados() {
    platform::MutexLock lock(mu_);
    return finalizados;
  }

  std::atomic<int> reinicios{0};
  std::atomic<int> finalizacoes{0};
  std::atomic<bool> falhar_info{false};

 private:
  // Not owned; null marks a node whose clones send no heartbeat.
  broker::core::TPirelWorkerRegistry* const registro_;
  const std::string apelido_;
  platform::Mutex mu_;
  int proxima_ GUARDED_BY(mu_);
  std::vector<std::string> iniciados GUARDED_BY(mu_);
  std::vector<std::string> finalizados GUARDED_BY(mu_);
};

// The node's control service on a loopback port.
struct FakeNode {
  // The server must be running before its port is known, so porta_propria is set last. That is
  // early enough because the pool learns of the node only after this constructor has returned.
  FakeNode(platform::os::Clock& clock, int primeira_porta, broker::core::TPirelWorkerRegistry* registro,
           const std::string& apelido)
      : controle(std::make_shared<FakeNodeControl>(primeira_porta, registro, apelido)) {
    auto root = std::make_shared<platform::rest::RestServer>("root", clock);
    root->AddInterface(contracts::CloneControlService(controle, platform::rest::ExecutionMode::kHttpThread));
    http = std::make_unique<platform::rest::testing::LoopbackServer>(std::vector<platform::rest::RestServerPtr>{root});
    controle->porta_propria = http->port();
  }
  uint16_t port() const { return http->port(); }

  // Declared before http, so on destruction the server goes first and this reference to the
  // control object is dropped after it.
  std::shared_ptr<FakeNodeControl> controle;
  std::unique_ptr<platform::rest::testing::LoopbackServer> http;
};

// Records what the pool asks of the recycle policy.
class FakeRecycler final : public PoolRecycler {
 public:
  // Returns at once instead of draining and notes name, seconds and the numeric recycle layer. A
  // client marked crLifetime with a drain time of 7 gives "drain <name> 7 4".
  void DrenarERegistrar(TnServerApp& client, int drain_s, std::stop_token) override {
    platform::MutexLock lock(mu_);
    eventos.push_back("drain " + client.FName() + " " + std::to_string(drain_s) + " " +
                      std::to_string(static_cast<int>(client.FCamadaRecycle.load())));
  }
  void RemoverWorker(std::string_view nome) override {
    platform::MutexLock lock(mu_);
    eventos.push_back("remover " + std::string(nome));
  }
  std::vector<std::string> Eventos() {
    platform::MutexLock lock(mu_);
    return eventos;
  }

 private:
  platform::Mutex mu_;
  std::vector<std::string> eventos GUARDED_BY(mu_);
};

// The defaults lead to the job key "VemoExe_Cxdemoana". Another user gives a job or API client
// another key, while cloud clients share one key per connection.
json::Value Sessao(const std::string& conexao = "demo", const std::string& usuario = "ana") {
  return json::Object{{"Conexao", conexao}, {"Usuario", usuario}, {"ConectionText", "texto"}};
}

class Pool2Test : public ::testing::Test {
 protected:
  // Waits that return at once let the pool's search passes and its 30 s launch wait run without
  // real delay.
  Pool2Test() : registro_(clock_), stats_(clock_, [](std::string_view) {}) {
    clock_.SetInstantWaits();
    worker_settings_.new_balancing = true;
  }

  // The pool gets plain pointers to the fixture's members, so it must not outlive the test; the
  // tests hold it in a local variable. Without `thread`, no pass runs behind the test's back and
  // the counts stay predictable.
  std::unique_ptr<TPirelServers2> NovoPool(bool thread = false, PoolRecycler* recycler = nullptr) {
    TPirelServers2::Deps d;
    d.settings = &settings_;
    d.registro = &registro_;
    d.conexoes.settings = &worker_settings_;
    d.estatisticas = &stats_;
    d.recycler = recycler != nullptr ? recycler : &recycler_;
    d.thread_expiracao = thread;
    return std::make_unique<TPirelServers2>(std::move(d), clock_);
  }

  // A node registered in the pool. Job clones need no heartbeat; the clones
  // of the other types start at once unless `clones_vivos` is false.
  FakeNode& Registrar(TPirelServers2& pool, const std::string& apelido, int reserva_ini, int reserva_fim,
                      TnTipoApp tipo = TnTipoApp::taWorkerJobs, bool clones_vivos = true) {
    // Job nodes get no registry even when `clones_vivos` is true, so their clones answer ports
    // counted up from `reserva_ini`.
    const bool vivo = clones_vivos && tipo != TnTipoApp::taWorkerJobs;
    // Held by pointer so that the reference returned here stays valid when a later registration
    // makes the vector grow.
    nodes_.push_back(std::make_unique<FakeNode>(clock_, reserva_ini, vivo ? &registro_ : nullptr, apelido));
    FakeNode& no = *nodes_.back();
    pool.IncluirEscravo(tipo, "127.0.0.1", no.port(), 0, reserva_ini, reserva_fim, "", "1.0", apelido);
    return no;
  }

  // `multipla` asks for a client that may be shared with other callers instead of one taken for
  // this caller alone.
  ServerAppPtr Job(TPirelServers2& pool, const std::string& usuario = "ana", bool multipla = false) {
    return pool.GetClient(TnTipoApp::taWorkerJobs, "", Sessao("demo", usuario), "", multipla);
  }

  // Comes first because the registry and the statistics are constructed from it. nodes_ comes last
  // and so is destroyed first, while the registry that the fake nodes write to still exists.
  FakeClock clock_;
  broker::core::TPirelWorkerRegistry registro_;
  broker::core::Statistics stats_;
  FakePool2Settings settings_;
  FakeWorkerSettings worker_settings_;
  FakeRecycler recycler_;
  std::vector<std::unique_ptr<FakeNode>> nodes_;
};

// ---- Nodes ---------------------------------------------------------------------------------

TEST_F(Pool2Test, EligibilityTable) {
  // The fields follow the order of the table's columns: target, keywords, route, client limit and
  // count, memory and processor use, then the two limits and the expected answer.
  struct Caso {
    const char* nome;
    std::string alvo;
    std::string palavras;
    std::string rota;
    int limite;
    int clientes;
    int memoria;
    int cpu;
    int limite_memoria;
    int limite_cpu;
    bool elegivel;
  };
  // The rows probe both sides of a boundary where there is one: 2 of 3 clients passes and 3 of 3
  // does not. The zero rows show that 0 means no limit for clients, but refuses everything for
  // memory and processor, because the test there is "at or above".
  const std::vector<Caso> casos = {
      {"livre", "", "", "X", 0, 0, 0, 0, 80, 100, true},
      {"alvo igual sem caixa", "NO1", "", "", 0, 0, 0, 0, 80, 100, true},
      {"alvo diferente", "outro", "", "", 0, 0, 0, 0, 80, 100, false},
      {"palavra a", "", "A;B", "a", 0, 0, 0, 0, 80, 100, true},
      {"palavra B", "", "A;B", "B", 0, 0, 0, 0, 80, 100, true},
      {"palavra ausente", "", "A;B", "C", 0, 0, 0, 0, 80, 100, false},
      {"espaco fica na parte", "", "A; B", "B", 0, 0, 0, 0, 80, 100, false},
      {"palavras em branco", "", "  ", "C", 0, 0, 0, 0, 80, 100, true},
      {"limite 0 nao limita", "", "", "", 0, 500, 0, 0, 80, 100, true},
      {"no limite", "", "", "", 3, 3, 0, 0, 80, 100, false},
      {"abaixo do limite", "", "", "", 3, 2, 0, 0, 80, 100, true},
      {"memoria no limite", "", "", "", 0, 0, 80, 0, 80, 100, false},
      {"cpu no limite", "", "", "", 0, 0, 0, 100, 80, 100, false},
      {"limite de memoria 0", "", "", "", 0, 0, 0, 0, 0, 100, false},
      {"limite de cpu 0", "", "", "", 0, 0, 0, 0, 80, 0, false},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    TnWorker::Dados d;
    d.Nome = "no1";
    d.KeyWords = c.palavras;
    d.LimiteClients = c.limite;
    // No server is needed: a node makes its control connection on first use, and eligibility never
    // asks for it.
    TnWorker no(d, clock_);
    no.FCountClients = c.clientes;
    no.Memoria = c.memoria;
    no.Processador = c.cpu;
    settings_.limite_memoria = c.limite_memoria;
    settings_.limite_cpu = c.limite_cpu;
    EXPECT_EQ(WorkerElegivel(c.alvo, no, settings_, c.rota), c.elegivel);
  }
}

TEST_F(Pool2Test, NodesAreChosenByClientsThenCpuThenMemory) {
  auto pool = NovoPool();
  EXPECT_THAT([&] { pool->BalanceWorker(TnTipoApp::taWorkerApi, "", ""); },
              ::testing::ThrowsMessage<std::runtime_error>("Nenhum worker conectado. Tente novamente mais tarde."));
  // These hosts are never contacted, since choosing a node uses only the figures stored in it.
  for (const char* apelido : {"A", "B", "C"}) {
    pool->IncluirEscravo(TnTipoApp::taWorkerApi, std::string("host-") + apelido, 9000, 0, 1, 10, "", "1", apelido);
  }
  auto no = [&](const std::string& apelido) { return pool->PegarWorkerPorApelido(apelido); };
  no("A")->FCountClients = 1;
  no("B")->Processador = 20;
  no("C")->Processador = 20;
  no("C")->Memoria = 10;
  // B: no clients, less memory than C at the same CPU.
  EXPECT_EQ(pool->BalanceWorker(TnTipoApp::taWorkerApi, "", "")->APelido, "B");
  // Choosing a node already counts the coming client on it, which is what sends the next call to
  // another node. The counts go from A1 B0 C0 to A1 B1 C0, and after C is chosen all three stand
  // at one.
  EXPECT_EQ(no("B")->FCountClients.load(), 1);
  EXPECT_EQ(pool->BalanceWorker(TnTipoApp::taWorkerApi, "", "")->APelido, "C");
  // All at one client: A has the lowest CPU.
  EXPECT_EQ(pool->BalanceWorker(TnTipoApp::taWorkerApi, "", "")->APelido, "A");
  // A target name skips the others, ignoring case.
  EXPECT_EQ(pool->BalanceWorker(TnTipoApp::taWorkerApi, "HOST-C", "")->APelido, "C");
  std::vector<std::string> ordem;
  // The list keeps the order of the last choice, which was sorted before C was counted: B and C
  // had one client and A two. Sorted by the present figures, A would come before C, as both now
  // have two clients and A uses less processor.
  for (const WorkerPtr& w : pool->Workers(TnTipoApp::taWorkerApi)) ordem.push_back(w->APelido);
  EXPECT_THAT(ordem, ElementsAre("B", "C", "A"));
  // B and C, at 20, are now over the limit, so A is chosen although it has the most clients or as
  // many as any other.
  settings_.limite_cpu = 10;
  EXPECT_EQ(pool->BalanceWorker(TnTipoApp::taWorkerApi, "", "")->APelido, "A");
  // At the limit A is refused too. The message differs from the one for an empty pool, because
  // nodes are registered but none is eligible.
  no("A")->Processador = 10;
  EXPECT_THAT([&] { pool->BalanceWorker(TnTipoApp::taWorkerApi, "", ""); },
              ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("Nao foi encontrado um worker")));
}

TEST_F(Pool2Test, RegistrationKeepsTheFirstAndRemovalDropsClientsWithoutCallingTheNode) {
  auto pool = NovoPool();
  FakeNode& no = Registrar(*pool, "N1", 20000, 20009);
  // Same type, host and port as N1, with every other value different, so the checks below show
  // that nothing of the second registration was taken over.
  pool->IncluirEscravo(TnTipoApp::taWorkerJobs, "127.0.0.1", no.port(), 5, 1, 2, "X", "2.0", "outro");
  ASSERT_EQ(pool->Workers(TnTipoApp::taWorkerJobs).size(), 1u);
  // This shared pointer keeps the node readable after the pool has dropped it, so its count can
  // still be checked.
  WorkerPtr w = pool->Workers(TnTipoApp::taWorkerJobs)[0];
  EXPECT_EQ(w->APelido, "N1");
  EXPECT_EQ(w->LimiteClients, 0);
  EXPECT_EQ(w->ReservaFim, 20009);
  EXPECT_EQ(w->KeyWords(), "");

  ServerAppPtr app = Job(*pool);
  EXPECT_TRUE(registro_.PossuiClienteMetadata(app->FName()));
  EXPECT_EQ(w->FCountClients.load(), 1);
  // Another server text for the same port is another node; removing it leaves N1.
  pool->RemoverEscravo(TnTipoApp::taWorkerJobs, "localhost", no.port());
  EXPECT_EQ(pool->GetQtdWorkersAtivos(), 1);
  pool->RemoverEscravo(TnTipoApp::taWorkerJobs, "127.0.0.1", no.port());
  EXPECT_TRUE(pool->Workers(TnTipoApp::taWorkerJobs).empty());
  EXPECT_EQ(pool->GetQtdWorkersAtivos(), 0);
  EXPECT_EQ(w->FCountClients.load(), 0);
  // The node was not asked to end the clone; the pool settled its own count, its list and the
  // registry's metadata.
  EXPECT_TRUE(no.controle->Finalizados().empty());
  EXPECT_FALSE(registro_.PossuiClienteMetadata(app->FName()));
  EXPECT_TRUE(app->Terminado());
}

TEST_F(Pool2Test, LoopStepsThatFailDropTheNode) {
  auto pool = NovoPool();
  FakeNode& a = Registrar(*pool, "A", 20000, 20001);
  FakeNode& b = Registrar(*pool, "B", 20010, 20011);
  // The CPU value comes back as the first member of A's entry below, ahead of the members the pool
  // adds.
  registro_.AtualizarHeartbeat("A", json::Object{{"CPU", 7}});
  b.controle->falhar_info = true;
  // A is alive: its last heartbeat; B is asked and fails, so it leaves the pool.
  json::Object r = pool->GetSlaveStatistics({});
  ASSERT_EQ(r.at("Escravos").as_array().size(), 1u);
  const json::Object& info = r.at("Escravos").as_array()[0].as_object();
  std::vector<std::string> membros;
  for (const auto& m : info) membros.emplace_back(m.key());
  EXPECT_THAT(membros, ElementsAre("CPU", "HeartbeatAtivo", "TipoEscravo", "NomeEscravo", "IP", "Porta", "Versao"));
  EXPECT_EQ(json::GetString(info, "TipoEscravo"), "Worker Jobs");
  EXPECT_EQ(json::GetInt(info, "Porta"), a.port());
  ASSERT_EQ(pool->Workers(TnTipoApp::taWorkerJobs).size(), 1u);
  EXPECT_EQ(pool->Workers(TnTipoApp::taWorkerJobs)[0]->APelido, "A");
  // The failed call to B must be reported exactly once; the sum leaves open which of the two error
  // lists receives it.
  EXPECT_EQ(stats_.OutrosErros().size() + stats_.ErrosDeRequisicao().size(), 1u);

  pool->ReiniciarEscravos();
  // The alias is matched without regard to case. One restart came from the call for all nodes and
  // one from this call, hence two.
  pool->ReiniciarWorker("a");
  EXPECT_EQ(a.controle->reinicios.load(), 2);
  // Ending a node also takes it out of the pool, after the node has received the call.
  pool->FinalizarWorker("A");
  EXPECT_EQ(a.controle->finalizacoes.load(), 1);
  EXPECT_TRUE(pool->Workers(TnTipoApp::taWorkerJobs).empty());
}

TEST_F(Pool2Test, FilesAreForwardedToCloudNodesOnlyUnderTheirTempFolder) {
  auto pool = NovoPool();
  // A cloud node whose temp folder route echoes what reached it.
  auto root = std::make_shared<platform::rest::RestServer>("root", clock_);
  // Requests outside the temp folder route go on to normal dispatch, so the log calls further down
  // get the server's own answer rather than the echo.
  root->SetEntryHook([](platform::rest::Context& ctx, const std::function<void()>& dispatch) {
    if (ctx.request().path.rfind("/root/ArquivoTemp/", 0) != 0) return dispatch();
    ctx.Returns(ctx.request().method + " " + ctx.request().path + " " + ctx.request().body + " " +
                    std::string(platform::rest::FindHeader(ctx.request().headers, "X-Teste")),
                201, "text/csv");
  });
  platform::rest::testing::LoopbackServer no({root});
  // Both entries lead to the same port and differ in name and type, so a refusal for "NoApi" can
  // only come from the pool's choice of node.
  pool->IncluirEscravo(TnTipoApp::taWorkerCloud, "NoNuvem", no.port(), 0, 1, 2, "", "1", "C1");
  pool->IncluirEscravo(TnTipoApp::taWorkerApi, "NoApi", no.port(), 0, 1, 2, "", "1", "A1");
  // Turns a raised error into its text, so refusals and successes can both be compared as strings;
  // the response is copied only on success.
  auto chamar = [&](const std::string& caminho, platform::rest::Response* resposta = nullptr) -> std::string {
    platform::rest::Request req;
    req.method = "POST";
    req.body = "corpo";
    req.headers.push_back({"X-Teste", "sim"});
    platform::rest::Context ctx(*root, req);
    try {
      pool->ReturnFileFromWorker(ctx, caminho);
    } catch (const std::exception& e) {
      return e.what();
    }
    if (resposta != nullptr) *resposta = ctx.response();
    return "ok";
  };
  const std::string b64api = platform::cipher::Base64Encode("NoApi");
  // The node is registered, but as an API node, so it is reported as not found with the whole
  // requested path in the message.
  EXPECT_EQ(chamar(b64api + "/a.csv"), "Servidor não encontrado ou inexistente: " + b64api + "/a.csv");
  // Encoded in lower case although the node is "NoNuvem". Getting the path error below, and not
  // the "not found" one, shows that the name matched regardless of case.
  const std::string b64 = platform::cipher::Base64Encode("nonuvem");
  // Covers parent steps with either slash, a parent step after a harmless folder, absolute paths,
  // a drive letter and the empty path. The host "NoNuvem" need not be reachable, because the path
  // is refused before any call.
  for (const std::string ruim : {"../a.csv", "x/../../a.csv", "/etc/passwd", "\\etc\\passwd", "x\\..\\a", "C:/a", ""}) {
    SCOPED_TRACE(ruim);
    EXPECT_THAT(chamar(b64 + "/" + ruim), HasSubstr("Caminho de arquivo inválido"));
  }
  // Reached: a cloud node on loopback.
  pool->IncluirEscravo(TnTipoApp::taWorkerCloud, "127.0.0.1", no.port(), 0, 1, 2, "", "1", "C2");
  platform::rest::Response resposta;
  // Two dots inside a file name are no parent step, so "a..b.csv" must pass where "../a.csv" does
  // not.
  ASSERT_EQ(chamar(platform::cipher::Base64Encode("127.0.0.1") + "/pasta/a..b.csv", &resposta), "ok");
  EXPECT_EQ(resposta.status, 201);
  EXPECT_EQ(resposta.body, "POST /root/ArquivoTemp/pasta/a..b.csv corpo sim");
  EXPECT_EQ(resposta.content_type, "text/csv");
  // The offered file name is the last part of the path, without the folder "pasta".
  EXPECT_EQ(platform::rest::FindHeader(resposta.headers, "Content-Disposition"), "inline; filename=\"a..b.csv\"");

  // Logs: no API or cloud node with the alias; a node that fails.
  EXPECT_EQ(json::Serialize(pool->ListarLogsWorker("nenhum", "x")), R"({"Itens":[]})");
  EXPECT_EQ(pool->DownloadLogWorker("nenhum", "x").status, 404);
  // The node's own answer comes back unchanged (it serves no such service here).
  EXPECT_EQ(pool->DownloadLogWorker("c2", "x").status, 400);
  EXPECT_TRUE(json::Get(pool->ListarLogsWorker("c2", "x"), "Erro").is_string());
  // A node that cannot be reached: 500.
  pool->IncluirEscravo(TnTipoApp::taWorkerApi, "127.0.0.1", platform::os::testing::FreeLoopbackPort(), 0, 1, 2, "",
                       "1", "morto");
  EXPECT_EQ(pool->DownloadLogWorker("morto", "x").status, 500);
}

// ---- Clients -------------------------------------------------------------------------------

TEST_F(Pool2Test, KeysTable) {
  auto pool = NovoPool();
  const json::Value s = Sessao("DeMo", "Ana");
  // Connection and user are put in lower case and joined: "DeMo" and "Ana" end as "demoana". A
  // cloud key leaves the user out, and while modules are shared it leaves the module "CTB" out
  // too.
  EXPECT_EQ(pool->MontarChaveClient(TnTipoApp::taWorkerCloud, "CTB", s), "Cxdemo");
  EXPECT_EQ(pool->MontarChaveClient(TnTipoApp::taWorkerApi, "CTB", s), "VemoExe_Cxdemoana");
  EXPECT_EQ(pool->MontarChaveClient(TnTipoApp::taWorkerJobs, "CTB", s), "VemoExe_Cxdemoana");
  // A type outside the known ones gives an empty key.
  EXPECT_EQ(pool->MontarChaveClient(static_cast<TnTipoApp>(7), "CTB", s), "");
  settings_.desabilitar_compartilhar = true;
  EXPECT_EQ(pool->MontarChaveClient(TnTipoApp::taWorkerCloud, "CTB", s), "ctb_Cxdemo");
}

TEST_F(Pool2Test, IdleClientIsReusedAndBusyKeysWaitThe81Passes) {
  auto pool = NovoPool();
  FakeNode& no = Registrar(*pool, "N1", 20000, 20009);
  ServerAppPtr a = Job(*pool);
  // The base name is the key followed by two running numbers; the second client below gets _i2_t2.
  EXPECT_EQ(a->FNameBase, "VemoExe_Cxdemoana_i1_t1");
  EXPECT_TRUE(a->FRun());
  EXPECT_EQ(a->Porta.load(), 20000);
  EXPECT_EQ(a->UltimaRequest(), "Inicializando");

  // One busy client, below minimoexe: a new one at once, no wait.
  clock_.TakeWaits();
  ServerAppPtr b = Job(*pool);
  EXPECT_NE(a, b);
  EXPECT_EQ(b->FNameBase, "VemoExe_Cxdemoana_i2_t2");
  EXPECT_TRUE(clock_.TakeWaits().empty());

  // Two busy clients: every pass of loopbuscaexe + 1 waits tempobuscaexems.
  ServerAppPtr c = Job(*pool);
  // loopbuscaexe is 80 here, so 81 passes of 50 ms are made, 4050 ms in clock time, before a third
  // client is created for the busy key.
  EXPECT_EQ(clock_.TakeWaits(), std::vector<milliseconds>(81, milliseconds(50)));
  EXPECT_EQ(pool->GetQtdWorkersAtivos(), 3);
  EXPECT_EQ(no.controle->Iniciados().size(), 3u);

  // An idle client is taken and runs again.
  pool->PararClient(*b);
  // Comparing pointers shows that the same object comes back. The number of started clones staying
  // at three confirms that the node was not asked for a new one.
  EXPECT_EQ(Job(*pool), b);
  EXPECT_TRUE(b->FRun());
  EXPECT_TRUE(clock_.TakeWaits().empty());
  EXPECT_EQ(no.controle->Iniciados().size(), 3u);

  // A shared request takes a running client and leaves it not running.
  ServerAppPtr d = Job(*pool, "ana", true);
  // Which running client is shared is left open. Handing it out clears its running mark, so a
  // later request can take it as idle.
  EXPECT_TRUE(d == a || d == b || d == c);
  EXPECT_FALSE(d->FRun());
  EXPECT_EQ(pool->GetQtdWorkersAtivos(), 3);

  // A marked client is not handed out.
  for (const ServerAppPtr& x : {a, b, c}) pool->PararClient(*x);
  for (const ServerAppPtr& x : {a, b, c}) x->FDeveSerReciclado = true;
  // Shortens the search to three passes. The three stopped clients are marked, so the search finds
  // none to hand out and a fourth client is made after three waits.
  settings_.loop_busca_exe = 2;
  ServerAppPtr e = Job(*pool);
  EXPECT_TRUE(e != a && e != b && e != c);
  EXPECT_EQ(clock_.TakeWaits().size(), 3u);
}

TEST_F(Pool2Test, FailedCreationRestoresTheNodeCount) {
  auto pool = NovoPool();
  // A range whose end lies below its start holds no port, so creation fails after the node has
  // been chosen and counted. The count has to return to 0, or the node would look busier than it
  // is in later choices.
  Registrar(*pool, "N1", 10, 5);
  EXPECT_THAT([&] { Job(*pool); }, ::testing::ThrowsMessage<std::runtime_error>(
                                       "Worker \"127.0.0.1\": sem portas disponiveis no intervalo 10-5."));
  EXPECT_EQ(pool->Workers(TnTipoApp::taWorkerJobs)[0]->FCountClients.load(), 0);
  EXPECT_EQ(pool->GetQtdWorkersAtivos(), 0);
}

TEST_F(Pool2Test, ClientLaunchFailureEndsTheClient) {
  auto pool = NovoPool();
  // An API node whose clone never sends a heartbeat: the 30 s wait fails.
  FakeNode& no = Registrar(*pool, "N1", 20000, 20000, TnTipoApp::taWorkerApi, false);
  EXPECT_THROW(pool->GetClient(TnTipoApp::taWorkerApi, "", Sessao(), "", false), std::runtime_error);
  EXPECT_EQ(pool->GetQtdWorkersAtivos(), 0);
  EXPECT_EQ(pool->Workers(TnTipoApp::taWorkerApi)[0]->FCountClients.load(), 0);
  // The clone had been started on the node before the wait failed, so the node must be told to end
  // it.
  EXPECT_EQ(no.controle->Finalizados().size(), 1u);
  // Its port came back: the next client gets it again.
  EXPECT_EQ(pool->Workers(TnTipoApp::taWorkerApi)[0]->GetPortaDisponivel(), 20000);

  // A job client whose controller has no job server for the database is ended too.
  FakeNode& jobs = Registrar(*pool, "J1", 20100, 20101);
  jobs.controle->sem_base = true;
  // The error flag in the node's answer becomes a typed exception for the caller, and the client
  // made for the request is taken back from the pool and from the node's count.
  EXPECT_THROW(Job(*pool), product::EZoltBaseNaoEncontrada);
  EXPECT_EQ(pool->GetQtdWorkersAtivos(), 0);
  EXPECT_EQ(pool->PegarWorkerPorApelido("J1")->FCountClients.load(), 0);
}

TEST_F(Pool2Test, DroppingEndsOnceAndReturnsCountAndPort) {
  auto pool = NovoPool();
  FakeNode& no = Registrar(*pool, "N1", 20000, 20001);
  WorkerPtr w = pool->Workers(TnTipoApp::taWorkerJobs)[0];
  ServerAppPtr job = Job(*pool);
  // A job client is never dropped here.
  pool->DerrubarClient(job, true, true);
  EXPECT_EQ(pool->GetQtdWorkersAtivos(), 1);
  EXPECT_FALSE(job->Terminado());

  // FinalizeRemoto: found once, its count and port come back.
  EXPECT_EQ(pool->FinalizeRemoto("nenhum", "N1"), R"({"Status":"Não Encontrado"})");
  EXPECT_EQ(pool->FinalizeRemoto(job->FName(), "n1"), R"({"Status":"Encontrado"})");
  // The first call removed the client, so the same name is no longer found; the node therefore
  // receives a single CloneFinalize for it.
  EXPECT_EQ(pool->FinalizeRemoto(job->FName(), "n1"), R"({"Status":"Não Encontrado"})");
  EXPECT_THAT(no.controle->Finalizados(), ElementsAre(job->FName()));
  EXPECT_EQ(w->FCountClients.load(), 0);

  // A cloud client dropped twice is ended once; the port it got from its node goes back.
  FakeNode& nuvem = Registrar(*pool, "C1", 20100, 20101, TnTipoApp::taWorkerCloud);
  ServerAppPtr cloud = pool->GetClient(TnTipoApp::taWorkerCloud, "CTB", Sessao(), "", false);
  WorkerPtr c1 = pool->PegarWorkerPorApelido("C1");
  EXPECT_EQ(c1->FCountClients.load(), 1);
  // The client's port is the one the clone reported in its answer, not the 20100 that was reserved
  // when it was created.
  EXPECT_EQ(cloud->Porta.load(), nuvem.port());
  pool->DerrubarClient(cloud, false, true);
  pool->DerrubarClient(cloud, false, true);
  EXPECT_THAT(nuvem.controle->Finalizados(), ElementsAre(cloud->FName()));
  EXPECT_EQ(c1->FCountClients.load(), 0);
  // Creating the client filled the list with 20100 and 20101 and took 20100. Dropping it put the
  // client's reported port at the back, so 20101 goes out first and then that port. A second
  // return by the repeated drop would have shown up as a count below 0 as well.
  EXPECT_EQ(c1->GetPortaDisponivel(), 20101);
  EXPECT_EQ(c1->GetPortaDisponivel(), nuvem.port());
  EXPECT_EQ(stats_.ClientsDerrubados().size(), 2u);
}

TEST_F(Pool2Test, CloudClientsOfAnotherNamingAreEndedNotLeaked) {
  auto pool = NovoPool();
  Registrar(*pool, "C1", 20100, 20109, TnTipoApp::taWorkerCloud);
  WorkerPtr c1 = pool->PegarWorkerPorApelido("C1");
  ServerAppPtr a = pool->GetClient(TnTipoApp::taWorkerCloud, "CTB", Sessao(), "", false);
  // Stopped so that it is idle; a running client would not be handed to the request for the other
  // module.
  pool->PararClient(*a);
  // Modules shared: "Cx" names are reused.
  EXPECT_EQ(pool->GetClient(TnTipoApp::taWorkerCloud, "FIS", Sessao(), "", false), a);
  pool->PararClient(*a);
  // Each module its own key: a module's client is reused within its key.
  settings_.desabilitar_compartilhar = true;
  // The new key "ctb_Cxdemo" has a list of its own, so the idle client under "Cxdemo" is not found
  // and a second one is made on C1.
  ServerAppPtr m = pool->GetClient(TnTipoApp::taWorkerCloud, "CTB", Sessao(), "", false);
  EXPECT_EQ(m->FKeyStr, "ctb_Cxdemo");
  pool->PararClient(*m);
  EXPECT_EQ(pool->GetClient(TnTipoApp::taWorkerCloud, "CTB", Sessao(), "", false), m);
  // A client of another naming in the key's list leaves it and is ended (m,
  // running, is passed over).
  ClientListPtr lista = pool->Lista("ctb_Cxdemo");
  ASSERT_NE(lista, nullptr);
  // Built by hand and without dependencies, to stand for a client whose name does not start with
  // the key of the list it is put in.
  auto legado = std::make_shared<TnServerApp>(ServerAppDeps{}, clock_);
  legado->FTipo = TnTipoApp::taWorkerCloud;
  legado->Adotar("legado_1", "127.0.0.1");
  legado->Worker = c1;
  // The count is raised by hand because this client did not come through the pool's choice of
  // node. Ending it lowers the count again: 3 becomes 2, and the new client brings it back to 3.
  c1->FCountClients.fetch_add(1);
  lista->AddClient(Client2{legado, c1});
  EXPECT_EQ(c1->FCountClients.load(), 3);
  ServerAppPtr novo = pool->GetClient(TnTipoApp::taWorkerCloud, "CTB", Sessao(), "", false);
  EXPECT_NE(novo, m);
  // What remains is m, still running, and the new client.
  EXPECT_EQ(lista->Count(), 2u);
  EXPECT_TRUE(legado->Terminado());
  EXPECT_EQ(c1->FCountClients.load(), 3);
  EXPECT_THAT(nodes_.back()->controle->Finalizados(), ElementsAre("legado_1"));
}

TEST_F(Pool2Test, CloudSessionWithoutConnectionIsRefusedBeforeAnythingIsMade) {
  auto pool = NovoPool();
  Registrar(*pool, "C1", 20100, 20109, TnTipoApp::taWorkerCloud);
  // Has a user code but no "Conexao" member, which is what the pool refuses for cloud clients.
  const json::Value sem = json::Object{{"CodigoUsuario", 5}};
  EXPECT_THAT([&] { pool->GetClient(TnTipoApp::taWorkerCloud, "CTB", sem, "", false); },
              ::testing::ThrowsMessage<std::runtime_error>(std::string(product::sSessaoSemConexaoWorker)));
  // -171 skips the check.
  EXPECT_NO_THROW(pool->GetClient(TnTipoApp::taWorkerCloud, "CTB", json::Object{{"CodigoUsuario", -171}}, "", false));
  // The one client is that of the accepted session, so the refused request left nothing behind.
  EXPECT_EQ(pool->TotalClient(), 1);
  // The target node is named in Base64.
  EXPECT_THAT([&] { pool->GetClient(TnTipoApp::taWorkerCloud, "CTB", Sessao("x"), platform::cipher::Base64Encode("outro"), false); },
              ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("Nao foi encontrado um worker")));
}

// ---- Expiry, recycling, re-injection, health ---------------------------------------------------

TEST_F(Pool2Test, ExpiryTable) {
  auto pool = NovoPool();
  struct Caso {
    const char* nome;
    TnTipoApp tipo;
    bool rodando;
    bool processo;
    std::string ultima;
    std::chrono::seconds ocioso;
    int heartbeat;  // 0 never, 1 alive, 2 lost
    bool marcado;
    bool expira;
  };
  // An idle client expires after more than 10 minutes, not at exactly 10. A running one expires
  // only as a cloud client: after 60 s when its last request is a light one, otherwise after 60
  // minutes, and not while it is marked as in process. A recycle mark or a lost heartbeat takes
  // effect only on a stopped client, and one that never sent a heartbeat is not treated as lost.
  const std::vector<Caso> casos = {
      {"ocioso exatamente 10 min", TnTipoApp::taWorkerApi, false, false, "", minutes(10), 0, false, false},
      {"ocioso mais de 10 min", TnTipoApp::taWorkerApi, false, false, "", minutes(10) + seconds(1), 0, false, true},
      {"marcado e parado", TnTipoApp::taWorkerApi, false, false, "", seconds(0), 1, true, true},
      {"marcado rodando", TnTipoApp::taWorkerApi, true, false, "", seconds(0), 1, true, false},
      {"heartbeat perdido", TnTipoApp::taWorkerApi, false, false, "", seconds(0), 2, false, true},
      {"heartbeat perdido rodando", TnTipoApp::taWorkerApi, true, false, "", seconds(0), 2, false, false},
      {"nunca registrado", TnTipoApp::taWorkerApi, false, false, "", seconds(60), 0, false, false},
      {"cloud leve 61 s", TnTipoApp::taWorkerCloud, true, false, "getFavoritos", seconds(61), 1, false, true},
      {"cloud leve 60 s", TnTipoApp::taWorkerCloud, true, false, "GETFAVORITOS", seconds(60), 1, false, false},
      {"cloud notificacoes nao e leve", TnTipoApp::taWorkerCloud, true, false, "BUSCARNOTIFICACOES", seconds(61), 1,
       false, false},
      {"cloud outra 60 min", TnTipoApp::taWorkerCloud, true, false, "Consulta", minutes(60), 1, false, false},
      {"cloud outra mais de 60 min", TnTipoApp::taWorkerCloud, true, false, "Consulta", minutes(60) + seconds(1), 1,
       false, true},
      {"cloud em processo", TnTipoApp::taWorkerCloud, true, true, "Consulta", minutes(120), 1, false, false},
      {"api rodando nunca", TnTipoApp::taWorkerApi, true, false, "Consulta", minutes(600), 1, false, false},
      {"jobs rodando nunca", TnTipoApp::taWorkerJobs, true, false, "", minutes(600), 1, false, false},
  };
  int i = 0;
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    // The client is never added to the pool; ClientExpirado judges the object it is given together
    // with the registry's heartbeats.
    auto app = std::make_shared<TnServerApp>(ServerAppDeps{}, clock_);
    // A new name per row keeps the heartbeat of one row from counting for the next.
    const std::string nome = "cliente" + std::to_string(++i);
    app->Adotar(nome, "127.0.0.1");
    app->FTipo = c.tipo;
    app->SetFRun(c.rodando);
    app->FProcesso = c.processo;
    app->SetUltimaRequest(c.ultima);
    app->FDeveSerReciclado = c.marcado;
    // Sent before the clock moves, so it has aged by the time of the check; the live case sends
    // its heartbeat after the move.
    if (c.heartbeat == 2) registro_.AtualizarHeartbeatClient(nome, "N1", 0, nullptr);
    app->ReiniciarUltimoUso();
    // A lost heartbeat needs at least 46 s to pass. Those rows have an idle time of 0, so the
    // larger value, 46 s, is used; it is far below the 10 minutes, which leaves the heartbeat as
    // the only reason to expire.
    clock_.Advance(c.heartbeat == 2 ? std::max<std::chrono::seconds>(c.ocioso, seconds(46)) : c.ocioso);
    if (c.heartbeat == 1) registro_.AtualizarHeartbeatClient(nome, "N1", 0, nullptr);
    EXPECT_EQ(pool->ClientExpirado(*app), c.expira);
  }
}

TEST_F(Pool2Test, ExpiryPassEndsExpiredClientsOutsideTheLocks) {
  auto pool = NovoPool();
  FakeNode& no = Registrar(*pool, "N1", 20000, 20009);
  WorkerPtr w = pool->Workers(TnTipoApp::taWorkerJobs)[0];
  // Three users give three keys, so the requests create three clients without any search passes.
  ServerAppPtr marcado = Job(*pool, "ana");
  ServerAppPtr ocioso = Job(*pool, "bia");
  ServerAppPtr ativo = Job(*pool, "caio");
  marcado->FCamadaRecycle = TnCamadaRecycle::crLifetime;
  marcado->FDeveSerReciclado = true;
  pool->PararClient(*marcado);
  pool->PararClient(*ocioso);
  settings_.drain_s = 7;
  // Eleven minutes is past the idle limit of ten for the two stopped clients; the third is a
  // running job client, which does not expire by time.
  clock_.Advance(minutes(11));
  pool->FinalizarExpirados();
  EXPECT_EQ(pool->GetQtdWorkersAtivos(), 1);
  EXPECT_TRUE(pool->ContemClient(ativo->FName()));
  // Only the marked client is drained, with the 7 seconds set above and layer number 4. Both leave
  // the recycle policy, each under its own name.
  EXPECT_THAT(recycler_.Eventos(),
              ElementsAre("drain " + marcado->FName() + " 7 4", "remover " + marcado->FName(), "remover " + ocioso->FName()));
  // Compared without order: what matters is that the node ended both clients, not which came
  // first.
  EXPECT_THAT(no.controle->Finalizados(), ::testing::UnorderedElementsAre(marcado->FName(), ocioso->FName()));
  EXPECT_EQ(w->FCountClients.load(), 1);
  EXPECT_FALSE(registro_.PossuiClienteMetadata(ocioso->FName()));
  EXPECT_TRUE(registro_.PossuiClienteMetadata(ativo->FName()));
}

TEST_F(Pool2Test, MemoryPressureRecyclesTheLargestIdleClient) {
  auto pool = NovoPool();
  Registrar(*pool, "N1", 20000, 20009);
  ServerAppPtr a = Job(*pool, "ana");
  ServerAppPtr b = Job(*pool, "bia");
  ServerAppPtr c = Job(*pool, "caio");
  // The pressure is the highest share, even of a running client; MB 0 is never a candidate.
  c->FMemoriaPorcentagem = 70;
  c->FMemoriaMB = 900;
  pool->PararClient(*a);
  pool->PararClient(*b);
  // The pressure is 70, but the only candidates, a and b, still report 0 MB, and c is running, so
  // nothing is recycled.
  pool->ReciclarPorPressaoMemoria();
  EXPECT_EQ(pool->GetQtdWorkersAtivos(), 3);
  a->FMemoriaMB = 300;
  b->FMemoriaMB = 500;
  // The pressure must be above the ideal value: 70 against 70 still recycles nothing.
  settings_.memoria_ideal = 70;
  pool->ReciclarPorPressaoMemoria();
  EXPECT_EQ(pool->GetQtdWorkersAtivos(), 3);
  // Now 70 is above 50. Of the idle clients b, with 500 MB, is larger than a, with 300; c has 900
  // but is running. One pass ends one client.
  settings_.memoria_ideal = 50;
  pool->ReciclarPorPressaoMemoria();
  EXPECT_EQ(pool->GetQtdWorkersAtivos(), 2);
  EXPECT_FALSE(pool->ContemClient(b->FName()));
  EXPECT_EQ(b->FCamadaRecycle.load(), TnCamadaRecycle::crPressao);
  EXPECT_TRUE(b->Terminado());
  // 300 is the drain time in seconds and 6 the number of crPressao, which the pool set on the
  // client before draining it.
  EXPECT_THAT(recycler_.Eventos(), ElementsAre("drain " + b->FName() + " 300 6", "remover " + b->FName()));
}

// Through the recycle policy: the marked client drains until the time-out, its
// event is counted under its node and traced, and its node ends it.
TEST_F(Pool2Test, ExpiryDrainsAndReportsAMarkedClientThroughThePolicy) {
  // Declared before the pool, so it is destroyed after it; the pool holds only a pointer to the
  // recycler.
  testing::TracedRecycler recycle(clock_, stats_);
  auto pool = NovoPool(false, &recycle.Recycler());
  FakeNode& no = Registrar(*pool, "N1", 20000, 20009);
  ServerAppPtr marcado = Job(*pool, "ana");
  ServerAppPtr ocioso = Job(*pool, "bia");
  marcado->FCamadaRecycle = TnCamadaRecycle::crAnomalia;
  marcado->FDeveSerReciclado = true;
  marcado->FMemoriaMB = 800;
  pool->PararClient(*marcado);
  pool->PararClient(*ocioso);
  // Gives both clients a baseline, so that the zeros checked after the pass show that the policy
  // forgot them.
  recycle.Politica().Manager().RegistrarAmostra(marcado->FName(), 300);
  recycle.Politica().Manager().RegistrarAmostra(ocioso->FName(), 300);
  auto request = stats_.IniciarRequest("/home/Consulta", "", "");
  // Ties the open request to the marked client. It does not finish during the pass, so the drain
  // has something to wait for and runs into its time-out.
  stats_.AtualizarRequestAtiva(marcado->FName(), "", "", "");
  settings_.drain_s = 1;
  clock_.TakeWaits();
  clock_.Advance(minutes(11));
  pool->FinalizarExpirados();

  // A drain time of 1 second is spent as four waits of 250 ms. The unmarked client adds no wait,
  // as it is not drained.
  EXPECT_EQ(clock_.TakeWaits(), std::vector<milliseconds>(4, milliseconds(250)));
  EXPECT_EQ(pool->GetQtdWorkersAtivos(), 0);
  EXPECT_THAT(no.controle->Finalizados(), ::testing::UnorderedElementsAre(marcado->FName(), ocioso->FName()));
  EXPECT_EQ(recycle.Politica().Manager().GetBaseline(marcado->FName()), 0);
  EXPECT_EQ(recycle.Politica().Manager().GetBaseline(ocioso->FName()), 0);
  EXPECT_EQ(recycle.Contadores().Valor("N1|B-anomalia"), 1);
  const std::string spans = recycle.Exportado();
  EXPECT_THAT(spans, HasSubstr(R"({"key":"apelido","value":{"stringValue":"N1"}})"));
  EXPECT_THAT(spans, HasSubstr(R"({"key":"worker","value":{"stringValue":")" + marcado->FName() + "\"}}"));
  EXPECT_THAT(spans, HasSubstr(R"({"key":"memoriaMB","value":{"intValue":"800"}})"));
  EXPECT_THAT(spans, HasSubstr(R"({"key":"requestsDrenadas","value":{"intValue":"1"}})"));
  EXPECT_THAT(spans, HasSubstr(R"({"key":"timeoutDrain","value":{"stringValue":"True"}})"));
  EXPECT_THAT(spans, HasSubstr(R"("status":{"code":2})"));
  // An idle client that was not marked ends without a recycle event, so no span carries its name.
  EXPECT_THAT(spans, Not(HasSubstr(ocioso->FName())));
}

TEST_F(Pool2Test, ReinjectionCounters) {
  auto pool = NovoPool();
  FakeNode& no = Registrar(*pool, "N1", 20000, 20009);
  broker::core::TnClientMetadata meta;
  meta.FName = "VemoExe_Cxdemoana_i1_t9_x";
  meta.FKeyStr = "VemoExe_Cxdemoana";
  meta.FNameBase = "VemoExe_Cxdemoana_i1_t9";
  // Stands for the job type: the client built from this data is handed out to a job request
  // further down.
  meta.FTipoOrd = 2;
  meta.ApelidoWorker = "N1";
  meta.Porta = 20005;
  meta.PID = 77;
  auto sem = meta;
  sem.ApelidoWorker.clear();
  EXPECT_FALSE(pool->ReinjetarClient(sem));
  // The node sent no heartbeat.
  EXPECT_FALSE(pool->ReinjetarClient(meta));
  // From here on N1 counts as alive, which is what the refused attempt above lacked.
  registro_.AtualizarHeartbeat("N1", nullptr);
  auto outro = meta;
  outro.ApelidoWorker = "N2";
  registro_.AtualizarHeartbeat("N2", nullptr);
  EXPECT_FALSE(pool->ReinjetarClient(outro));  // alive, but not in the pool
  EXPECT_TRUE(pool->ReinjetarClient(meta));
  // The name is already in the pool, so the repeat is refused and counted under JaPresente rather
  // than added again.
  EXPECT_FALSE(pool->ReinjetarClient(meta));
  const broker::core::TnReinjecaoStats s = registro_.ReinjecaoStats();
  EXPECT_EQ(s.Ok, 1);
  // Three attempts failed before the first success, and two of them are counted here.
  EXPECT_EQ(s.SemWorkerAtivo, 2);
  EXPECT_EQ(s.JaPresente, 1);
  EXPECT_EQ(s.SemMetadata, 0);

  // The request's key equals the FKeyStr of the metadata, which is how the re-injected client is
  // found.
  ServerAppPtr app = Job(*pool, "ana");
  // The re-injected client is the key's idle client: reused, on its own port.
  EXPECT_EQ(app->FName(), meta.FName);
  EXPECT_EQ(app->Porta.load(), 20005);
  EXPECT_EQ(app->Rest().options().port, 20005);
  EXPECT_EQ(app->UltimaRequest(), "Reinjetado via heartbeat");
  EXPECT_TRUE(no.controle->Iniciados().empty());
  // Re-injection counts the client on its node as creation does, and reusing it adds nothing.
  EXPECT_EQ(pool->PegarWorkerPorApelido("N1")->FCountClients.load(), 1);
}

TEST_F(Pool2Test, HealthCheckMembersInOrder) {
  auto pool = NovoPool();
  // Lists the names in the order they are stored; the serialized texts below depend on that order
  // too.
  auto membros = [](const json::Object& o) {
    std::vector<std::string> m;
    for (const auto& kv : o) m.emplace_back(kv.key());
    return m;
  };
  json::Object vazio = pool->HealthCheck();
  EXPECT_THAT(membros(vazio), ElementsAre("GerenciadoresOnline", "WorkersConectados", "WorkersTotal", "ClientsOnline"));
  EXPECT_EQ(json::Serialize(vazio),
            R"({"GerenciadoresOnline":"0 de 0","WorkersConectados":false,"WorkersTotal":0,"ClientsOnline":"0 de 0"})");
  Registrar(*pool, "N1", 20000, 20009);
  Registrar(*pool, "N2", 20010, 20019, TnTipoApp::taWorkerApi);
  ServerAppPtr a = Job(*pool, "ana");
  Job(*pool, "bia");
  // Registration alone makes WorkersConectados true and raises the totals, while the online
  // figures need heartbeats, and none has arrived yet.
  EXPECT_EQ(json::Serialize(pool->HealthCheck()),
            R"({"GerenciadoresOnline":"0 de 2","WorkersConectados":true,"WorkersTotal":2,"ClientsOnline":"0 de 2"})");
  // One heartbeat for a node and one for a client move each online figure from 0 to 1; the totals
  // stay at 2.
  registro_.AtualizarHeartbeat("N2", nullptr);
  registro_.AtualizarHeartbeatClient(a->FName(), "N1", 0, nullptr);
  EXPECT_EQ(json::Serialize(pool->HealthCheck()),
            R"({"GerenciadoresOnline":"1 de 2","WorkersConectados":true,"WorkersTotal":2,"ClientsOnline":"1 de 2"})");
}

TEST_F(Pool2Test, ExpiryThreadRunsAPassEvery61Seconds) {
  // The thread's sleeps return at once; it holds at its first sleep until the
  // client exists, and after its 62nd until the test ends.
  FakeClock relogio;
  // Atomic because the callback below runs on the pool's expiry thread while the test reads and
  // sets these from its own.
  std::atomic<bool> pronto{false}, liberar{false};
  std::atomic<TPirelServers2*> alvo{nullptr};
  std::atomic<int> antes{-1}, depois{-1};
  auto aguardar = [](std::atomic<bool>& f) {
    while (!f) std::this_thread::sleep_for(milliseconds(1));
  };
  // n is the number of the sleep. Counts are taken at sleeps 61 and 62, so a pass between the two
  // shows as a change from antes to depois.
  relogio.SetInstantWaits([&](int n) {
    if (n == 1) aguardar(pronto);
    if (n == 61) antes = alvo.load()->GetQtdWorkersAtivos();
    if (n == 62) depois = alvo.load()->GetQtdWorkersAtivos();
    if (n >= 62) aguardar(liberar);
  });
  // Built here and not with NovoPool, because this pool must run on its own clock.
  // thread_expiracao keeps its default, so the thread starts with the pool.
  TPirelServers2::Deps d;
  d.settings = &settings_;
  d.registro = &registro_;
  d.conexoes.settings = &worker_settings_;
  auto pool = std::make_unique<TPirelServers2>(std::move(d), relogio);
  // Must be set before pronto: the thread reads it at its 61st sleep, which it cannot reach until
  // pronto lets it past the first.
  alvo = pool.get();
  Registrar(*pool, "N1", 20000, 20009);
  ServerAppPtr app = pool->GetClient(TnTipoApp::taWorkerJobs, "", Sessao(), "", false);
  pool->PararClient(*app);
  // Exactly ten minutes idle is not yet enough to expire, as the table test shows, so more time
  // has to pass before a pass can end the client.
  relogio.Advance(minutes(10));
  // Drops what was recorded while the client was created, so the list checked at the end holds the
  // thread's sleeps.
  relogio.TakeWaits();
  pronto = true;
  // depois starts at -1 and becomes 0 or more once the thread has reached its 62nd sleep, where it
  // is held while the checks below run.
  EXPECT_TRUE(platform::os::testing::WaitForCondition([&] { return depois.load() >= 0; }));
  // The pass ran after the 61st sleep of one second, not before.
  EXPECT_EQ(antes.load(), 1);
  EXPECT_EQ(depois.load(), 0);
  EXPECT_TRUE(app->Terminado());
  const std::vector<milliseconds> esperas = relogio.TakeWaits();
  // 62 sleeps were reached, but the first may have been recorded and dropped before pronto was
  // set, so 61 is the least that must remain.
  EXPECT_GE(esperas.size(), 61u);
  EXPECT_EQ(std::count(esperas.begin(), esperas.end(), milliseconds(1000)), static_cast<long>(esperas.size()));
  // Has to come before the reset: the thread is still held in its callback, and the pool cannot
  // shut it down until it is let go.
  liberar = true;
  pool.reset();
}

}  // namespace
}  // namespace broker::pools
