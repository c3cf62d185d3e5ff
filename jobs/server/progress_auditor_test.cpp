/*
 * Checks the progress auditor against a simulated clock, real request statistics and an in-memory
 * pool, so hours of running time pass at once and no executor process is started. A test builds a
 * Banca, starts requests, moves the clock, then sends reports or audits and compares the JSON
 * answer with what the pool, the cloud callback and the error journal recorded. The auditor reads
 * local time once, when it is built, so the clock has to be set before that. Expiry is compared by
 * the minute unless a test shortens the unit, which is why many checks sit at second 59 and at the
 * next full minute.
 */
#include "jobs/server/progress_auditor.h"

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "jobs/server/executor_connection.h"
#include "jobs/server/server_container.h"
#include "platform/os/mutex.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/db/testing/local_time.h"

namespace jobs::server {
namespace {

namespace json = platform::json;
using broker::core::Statistics;
using platform::os::testing::FakeClock;

// Both names are in the routine catalogue, with limits of 20 minutes (OCR) and 5 minutes (event
// monitor). The "Demo" names used below are outside it and get 480 minutes.
constexpr std::string_view kOcr = "TnDPFenwoLeituraOCR";
constexpr std::string_view kMonitorEvento = "TnDPFenwoMonitorTransmissaoEvento";

// 12 June 2024 (no daylight-saving change near it) at the given local time;
// minutes and seconds past their range carry over.
platform::os::Clock::WallTime HoraLocal(int hora, int minuto, int segundo = 0) {
  // mktime normalises the fields, so HoraLocal(8, 480, 59) is 16:00:59 on the same day. Callers
  // can therefore add a limit in minutes straight to the start time.
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 5;
  tm.tm_mday = 12;
  tm.tm_hour = hora;
  tm.tm_min = minuto;
  tm.tm_sec = segundo;
  // A negative value lets mktime work out whether daylight saving applies, so the hour is right in
  // the time zone of whatever machine runs the test.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// A pool of named executors that are never started; Derrubar takes the
// executor out and records its name, or throws `falha_derrubar` when set.
class FakePool final : public ExecutorPool {
 public:
  explicit FakePool(platform::os::Clock& clock) : clock_(clock) {}

  // The default launcher is enough because the auditor only looks executors up and ends them.
  // Adding a name twice replaces the first executor.
  void Adicionar(const std::string& nome) {
    platform::MutexLock lock(mu_);
    clients_[nome] = std::make_shared<TnServerApp>(LancadorExecutor{}, clock_);
  }
  std::vector<std::string> Derrubados() {
    platform::MutexLock lock(mu_);
    return derrubados_;
  }
  std::string falha_derrubar;

  void Finalizar() override {}
  // The auditor never asks for a new executor, so a call here is a test failure made visible:
  // inside an audit it would surface as an error text in the answer.
  ServerAppPtr GetClient(bool, bool) override { throw std::runtime_error("sem executores"); }
  int Count() override {
    platform::MutexLock lock(mu_);
    return static_cast<int>(clients_.size());
  }
  void Parar(const ServerAppPtr&) override {}
  // Finds the executor by identity, not by name, as the auditor hands back the pointer it got from
  // PorNome. An executor that is no longer in the map changes nothing, so a name is recorded once
  // per executor really taken out.
  void Derrubar(const ServerAppPtr& client) override {
    // Thrown before the map is touched, so a failed ending leaves the executor in the pool. The
    // text is read without the lock and must be set before audits start.
    if (!falha_derrubar.empty()) throw std::runtime_error(falha_derrubar);
    platform::MutexLock lock(mu_);
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
      if (it->second == client) {
        derrubados_.push_back(it->first);
        clients_.erase(it);
        return;
      }
    }
  }
  // Exact, case-sensitive lookup. Null for an unknown name leads the auditor to its "sem client
  // associado" branch.
  ServerAppPtr PorNome(std::string_view nome) override {
    platform::MutexLock lock(mu_);
    auto it = clients_.find(std::string(nome));
    return it == clients_.end() ? nullptr : it->second;
  }
  void RunClients(int64_t) override {}

 private:
  platform::os::Clock& clock_;
  platform::Mutex mu_;
  std::map<std::string, ServerAppPtr> clients_ GUARDED_BY(mu_);
  std::vector<std::string> derrubados_ GUARDED_BY(mu_);
};

// The statistics' requests in progress, a pool with the executors "exec-1"
// and "exec-2", and the cloud reports the auditor sends. The clock starts at 08:00.
struct Banca {
  explicit Banca(OpcoesAuditor opcoes = {}) {
    // Has to come before the auditor is built: the auditor takes its local starting time from the
    // clock in its constructor and later adds only monotonic time to it.
    clock.SetSystemNow(HoraLocal(8, 0));
    pool.Adicionar("exec-1");
    pool.Adicionar("exec-2");
    // Replaces any callback in the given options, so no test reaches the real cloud report. It
    // runs inside an audit, on the auditing thread, and captures this, so the Banca must stay
    // where it was built.
    opcoes.notificar_cloud = [this](std::string_view texto) {
      platform::MutexLock lock(mu);
      if (!falha_nuvem.empty()) throw std::runtime_error(falha_nuvem);
      nuvem.emplace_back(texto);
    };
    auditor = std::make_unique<TAuditorProgressosJobs>(estatisticas, clock, std::move(opcoes));
  }

  // A forwarded routine call of `acao` in progress on `client` (none when empty).
  Statistics::RequestAtiva Iniciar(std::string_view acao, std::string_view client) {
    // The action name is deliberately the second item of the query text, so the auditor has to
    // find it by name. Callers keep the returned object in a local variable for as long as the
    // request should count as in progress.
    auto ativa = estatisticas.IniciarRequest("TZoltDMJobs.ProcessoExecutar",
                                             "_ADerrubarClient=nao&_AActionName=" + std::string(acao),
                                             R"({"pEhExecutorJobs":"True"})", true);
    // Skipped for an empty name, which leaves the request without an executor. The call names no
    // request, so it follows directly on the start of the one it is meant for.
    if (!client.empty()) estatisticas.AtualizarRequestAtiva(client, "", "", "");
    return ativa;
  }
  // Moves both the wall and the monotonic time forward to that local time.
  void Em(int hora, int minuto, int segundo = 0) {
    // The arguments are a target time, not a step: from 08:00:30, Em(8, 5) advances 4 minutes 30
    // seconds. The target must not lie before the current time.
    clock.Advance(std::chrono::duration_cast<platform::os::Clock::Duration>(HoraLocal(hora, minuto, segundo) -
                                                                             clock.SystemNow()));
  }
  std::vector<std::string> Itens(const json::Value& resposta) {
    std::vector<std::string> out;
    // Needs an answer that carries "Itens"; the one given without a pool has none and is compared
    // as whole text instead.
    for (const json::Value& v : json::Get(resposta, "Itens").as_array()) out.emplace_back(v.as_string());
    return out;
  }
  std::vector<std::string> Nuvem() {
    platform::MutexLock lock(mu);
    return nuvem;
  }

  // Declaration order matters: the statistics, the pool and the auditor keep references to the
  // clock, and the auditor also uses the statistics and, through its callback, the cloud fields.
  // Being last, the auditor is destroyed first.
  FakeClock clock;
  Statistics estatisticas{clock, [](std::string_view) {}};
  FakePool pool{clock};
  platform::Mutex mu;
  std::vector<std::string> nuvem GUARDED_BY(mu);
  std::string falha_nuvem GUARDED_BY(mu);
  std::unique_ptr<TAuditorProgressosJobs> auditor;
};

// Covers the splitting rules on which the deadline keys rest: a wrong action name would give a
// request the wrong limit or hide it from reports.
TEST(ValorParametro, TakesTheFirstExactNameAndNothingElse) {
  struct Caso {
    std::string_view texto;
    std::string_view esperado;
  };
  const Caso casos[] = {
      {"_ADerrubarClient=nao&_AActionName=TnDPFenwoLeituraOCR&x=1", "TnDPFenwoLeituraOCR"},
      {"_AActionName=a=b&_AActionName=c", "a=b"},  // first item, split at its first "="
      {"_aactionname=Demo", ""},                   // names compare exactly
      {"x_AActionName=Demo", ""},
      {"_AActionName=Demo%20Eco", "Demo%20Eco"},  // not decoded
      {"_AActionName", ""},
      {"", ""},
  };
  for (const Caso& c : casos) EXPECT_EQ(ValorParametro(c.texto, "_AActionName"), c.esperado) << c.texto;
}

// A request started at 08:00:30 without any report is ended at the first audit
// in the minute after its limit, compared to the minute.
TEST(AuditorProgressos, DeadlineByActionComparedToTheMinute) {
  struct Caso {
    std::string_view acao;
    int limite;
  };
  const Caso casos[] = {
      {"DemoTravar", 480},                             // not a catalogue routine
      {"tndpfenwoleituraocr", 480},                    // names match exactly
      {kMonitorEvento, 5},                             // type 5
      {"TnDPFenwoImportarDocumentosDestinados", 180},  // type 19
      {kOcr, 20},                                      // type 13
      {"TnDPFenwoImportarNotasFiscais", 10},           // another catalogue routine
  };
  // A fresh Banca per case keeps the deadlines, the ended executors and the clock of one action
  // out of the next.
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.acao);
    Banca b;
    b.Em(8, 0, 30);
    auto ativa = b.Iniciar(c.acao, "exec-1");
    EXPECT_EQ(b.auditor->LimiteAcao(c.acao), std::chrono::minutes(c.limite));

    // With the 5-minute limit the deadline is 08:05:30. At 08:05:59 it is 29 seconds past, but
    // both times are cut to 08:05 and equal minutes do not expire; at 08:06:00 they differ.
    b.Em(8, c.limite, 59);
    EXPECT_TRUE(b.Itens(b.auditor->AuditarProgressos(&b.pool)).empty());
    EXPECT_TRUE(b.pool.Derrubados().empty());

    b.Em(8, c.limite + 1, 0);
    EXPECT_EQ(b.Itens(b.auditor->AuditarProgressos(&b.pool)).size(), 1u);
    EXPECT_EQ(b.pool.Derrubados(), std::vector<std::string>{"exec-1"});
  }
}

// Deadlines run on the monotonic clock: the spring change moves local time an
// hour on, and a run started before it is still given its whole 480 minutes.
TEST(AuditorProgressos, ADaylightSavingChangeEndsNoRunEarly) {
  // Set before the Banca, whose constructor already converts local times, and restored after it is
  // gone.
  platform::db::testing::TestTimeZone fuso("CET-1CEST,M3.5.0,M10.5.0/3");
  Banca b;
  // 01:30, before the change.
  b.clock.SetSystemNow(platform::db::testing::LocalTime(2024, 3, 31, 1, 30, 0));
  auto ativa = b.Iniciar("DemoTravar", "exec-1");

  // Measured on the wall the run would look 481 minutes old and be ended here. The auditor counts
  // the 421 minutes of monotonic time.
  b.clock.Advance(std::chrono::hours(7) + std::chrono::minutes(1));  // 09:31 on the wall, 421 minutes run
  EXPECT_TRUE(b.Itens(b.auditor->AuditarProgressos(&b.pool)).empty());
  EXPECT_TRUE(b.pool.Derrubados().empty());

  // The wall now shows 10:31, which is 541 minutes after 01:30, yet the item must say 481: elapsed
  // minutes come from the same monotonic line as the deadlines.
  b.clock.Advance(std::chrono::hours(1));  // 481 minutes run
  const std::vector<std::string> itens = b.Itens(b.auditor->AuditarProgressos(&b.pool));
  ASSERT_EQ(itens.size(), 1u);
  EXPECT_NE(itens[0].find("Tempo de Execucao: 481 minuto(s)"), std::string::npos) << itens[0];
  EXPECT_EQ(b.pool.Derrubados(), std::vector<std::string>{"exec-1"});
}

// The report at 08:05 moves the deadline from 08:05 to 08:10, so the run survives 08:10:59 and
// ends at 08:11. The second request keeps its own 480 minutes and must not be ended along with it.
TEST(AuditorProgressos, ProgressOfTheRunningExecutorMovesItsDeadline) {
  Banca b;
  auto ativa = b.Iniciar(kMonitorEvento, "exec-1");
  auto outra = b.Iniciar("DemoTravar", "exec-2");

  b.Em(8, 5);
  const json::Value resposta = b.auditor->ComunicarProgresso(kMonitorEvento, "exec-1");
  EXPECT_EQ(json::Serialize(resposta), R"({"Mensagem":"Comunicação do progresso da execução finalizado!"})");

  b.Em(8, 10, 59);
  EXPECT_TRUE(b.Itens(b.auditor->AuditarProgressos(&b.pool)).empty());
  b.Em(8, 11);
  EXPECT_EQ(b.Itens(b.auditor->AuditarProgressos(&b.pool)).size(), 1u);
  EXPECT_EQ(b.pool.Derrubados(), std::vector<std::string>{"exec-1"});
}

// Reports for another executor or another action of the same executor are not
// progress of the running request.
TEST(AuditorProgressos, ProgressOfAnotherPairChangesNothing) {
  // The original deadline is 08:05. Had one of the three reports counted, it would have moved to
  // 08:10 or later and the audit at 08:06 would end nothing.
  Banca b;
  auto ativa = b.Iniciar(kMonitorEvento, "exec-1");
  b.Em(8, 5);
  b.auditor->ComunicarProgresso(kMonitorEvento, "exec-2");
  b.auditor->ComunicarProgresso(kOcr, "exec-1");
  b.auditor->ComunicarProgresso(kMonitorEvento, "EXEC-1");
  b.Em(8, 6);
  EXPECT_EQ(b.Itens(b.auditor->AuditarProgressos(&b.pool)).size(), 1u);
  EXPECT_EQ(b.pool.Derrubados(), std::vector<std::string>{"exec-1"});
}

// Space and tab count as blank. The closing "Mensagem" is sent even with an error, so a caller has
// to look for "Error" to notice the failure.
TEST(AuditorProgressos, BlankReportAnswersTheParameterError) {
  Banca b;
  for (auto [acao, client] : {std::pair<std::string_view, std::string_view>{"", "exec-1"}, {kOcr, " \t"}}) {
    EXPECT_EQ(json::Serialize(b.auditor->ComunicarProgresso(acao, client)),
              "{\"Error\":\"Erro ao comunicar o progresso da execução!\\r\\nOs parâmetros enviados na requisição "
              "não são válidos!\",\"Mensagem\":\"Comunicação do progresso da execução finalizado!\"}");
  }
}

TEST(AuditorProgressos, ExpiredExecutorIsEndedJournaledAndReported) {
  Banca b;
  b.Em(8, 0, 30);
  auto ativa = b.Iniciar("DemoTravar", "exec-1");
  auto viva = b.Iniciar(kOcr, "exec-2");  // started now: not expired at 16:01
  b.Em(16, 0);
  // The OCR request began at 08:00:30, so its first deadline, 08:20:30, is long past. No audit ran
  // in between, and a report renews even a passed deadline: it becomes 16:20, which spares exec-2
  // at 16:01.
  EXPECT_TRUE(b.auditor->ComunicarProgresso(kOcr, "exec-2").as_object().if_contains("Error") == nullptr);

  b.Em(16, 1);
  const json::Value resposta = b.auditor->AuditarProgressos(&b.pool);
  const std::string aviso =
      "Processo: DemoTravar, Client Removido: exec-1, Inicio: 12/06/2024 08:00:30, Tempo de Execucao: 480 minuto(s)";
  EXPECT_EQ(json::Serialize(resposta),
            "{\"Itens\":[\"" + aviso + "\"],\"Mensagem\":\"Auditor de progresso finalizado!\"}");
  EXPECT_EQ(b.pool.Derrubados(), std::vector<std::string>{"exec-1"});
  EXPECT_EQ(b.Nuvem(), std::vector<std::string>{aviso});

  // The journal entry is made before the executor is ended and copies the request's parameters and
  // body, so the lost call can still be identified afterwards.
  const std::vector<broker::core::TnErrorInfo> erros = b.estatisticas.OutrosErros();
  ASSERT_EQ(erros.size(), 1u);
  EXPECT_EQ(erros[0].Erro, "Client derrubado por timeout apos 480 minuto(s) sem comunicar progresso");
  EXPECT_NE(erros[0].Methodo.find("DemoTravar"), std::string::npos);
  EXPECT_EQ(erros[0].Params, "_ADerrubarClient=nao&_AActionName=DemoTravar");
  EXPECT_EQ(erros[0].Body, R"({"pEhExecutorJobs":"True"})");
  EXPECT_TRUE(b.estatisticas.ErrosDeRequisicao().empty());  // not counted as a request error
}

// The request stays in progress until its call ends; its executor is gone, so
// each audit records the request again, without a cloud report.
TEST(AuditorProgressos, ExpiredRequestWithoutExecutorIsRecordedAtEachAudit) {
  // Two ways to have no executor: "exec-9" is a name the pool does not know, and an empty name is
  // never looked up.
  Banca b;
  auto ativa = b.Iniciar("DemoTravar", "exec-9");
  auto sem_client = b.Iniciar("DemoDormir", "");
  b.Em(16, 1);
  const std::string esperado_9 =
      "Processo: DemoTravar, requisicao expirada apos 481 minuto(s) sem client associado, Inicio: 12/06/2024 08:00:00";
  const std::string esperado_vazio =
      "Processo: DemoDormir, requisicao expirada apos 481 minuto(s) sem client associado, Inicio: 12/06/2024 08:00:00";
  for (int i = 0; i < 2; ++i) {
    // Newest request first.
    EXPECT_EQ(b.Itens(b.auditor->AuditarProgressos(&b.pool)), (std::vector<std::string>{esperado_vazio, esperado_9}));
  }
  // Two requests recorded by each of two audits make four entries.
  EXPECT_EQ(b.estatisticas.OutrosErros().size(), 4u);
  EXPECT_TRUE(b.Nuvem().empty());
  EXPECT_TRUE(b.pool.Derrubados().empty());
  EXPECT_EQ(b.pool.Count(), 2);
}

TEST(AuditorProgressos, FailuresToEndOrToReportBecomeTheItem) {
  {
    Banca b;
    // An executor that cannot be ended fails only its own item: the error text takes the item's
    // place and still goes to the cloud, while the answer as a whole carries no "Error".
    b.pool.falha_derrubar = "sem permissao";
    auto ativa = b.Iniciar("DemoTravar", "exec-1");
    b.Em(16, 1);
    const json::Value resposta = b.auditor->AuditarProgressos(&b.pool);
    EXPECT_EQ(b.Itens(resposta), std::vector<std::string>{"Erro ao Remover o Client exec-1: sem permissao"});
    EXPECT_EQ(b.Nuvem(), b.Itens(resposta));
    EXPECT_EQ(resposta.as_object().if_contains("Error"), nullptr);
  }
  {
    Banca b;
    {
      // The lock must be released before the audit, because the cloud callback takes the same one.
      platform::MutexLock lock(b.mu);
      b.falha_nuvem = "broker fora";
    }
    auto ativa = b.Iniciar("DemoTravar", "exec-1");
    b.Em(16, 1);
    // The executor is already gone when the cloud report fails, so the item keeps its success text
    // and gains the failure at its end.
    EXPECT_EQ(b.Itens(b.auditor->AuditarProgressos(&b.pool)),
              std::vector<std::string>{"Processo: DemoTravar, Client Removido: exec-1, Inicio: 12/06/2024 08:00:00, "
                                       "Tempo de Execucao: 481 minuto(s), Erro ao notificar o Cloud: broker fora"});
    EXPECT_EQ(b.pool.Derrubados(), std::vector<std::string>{"exec-1"});
  }
}

TEST(AuditorProgressos, AnswersWithoutPoolOrWithNothingExpired) {
  Banca b;
  auto ativa = b.Iniciar("DemoTravar", "exec-1");
  EXPECT_EQ(json::Serialize(b.auditor->AuditarProgressos(&b.pool)),
            R"({"Itens":[],"Mensagem":"Auditor de progresso finalizado!"})");
  // The request has expired by now, but without a pool the audit returns before it looks at any
  // request, so nothing is journaled or reported.
  b.Em(16, 1);
  EXPECT_EQ(json::Serialize(b.auditor->AuditarProgressos(nullptr)),
            R"({"Mensagem":"Não foi possível acessar o gerente de clients!"})");
  EXPECT_TRUE(b.pool.Derrubados().empty());
  EXPECT_TRUE(b.estatisticas.OutrosErros().empty());
  EXPECT_TRUE(b.Nuvem().empty());
}

// An end-to-end run shortens the limits to seconds.
TEST(AuditorProgressos, ShortenedLimitsAndUnit) {
  OpcoesAuditor opcoes;
  opcoes.limite_fora_catalogo = std::chrono::seconds(2);
  opcoes.unidade_comparacao = std::chrono::seconds(1);
  Banca b(opcoes);
  auto ativa = b.Iniciar("DemoTravar", "exec-1");
  // The report at 08:00:02 sets the deadline to 08:00:04. Equal seconds do not expire, so the run
  // ends at 08:00:05; with the default unit of a minute it would last until 08:01.
  b.Em(8, 0, 2);
  b.auditor->ComunicarProgresso("DemoTravar", "exec-1");  // now 08:00:04
  b.Em(8, 0, 4);
  EXPECT_TRUE(b.Itens(b.auditor->AuditarProgressos(&b.pool)).empty());
  b.Em(8, 0, 5);
  EXPECT_EQ(b.Itens(b.auditor->AuditarProgressos(&b.pool)).size(), 1u);
  EXPECT_EQ(b.pool.Derrubados(), std::vector<std::string>{"exec-1"});
}

// Reports from several threads, requests coming and going, and audits at the
// same time: only the executor without progress is ended, once.
TEST(AuditorProgressos, ConcurrentReportsAndAudits) {
  Banca b;
  auto parada = b.Iniciar("DemoTravar", "exec-1");
  // Starting the OCR request at 15:50 gives it until 16:10, so it survives even an audit at 16:01
  // that runs before the first report. The clock stands still while the threads run.
  b.Em(15, 50);
  auto ativa = b.Iniciar(kOcr, "exec-2");
  b.Em(16, 1);

  constexpr int kAuditorias = 30;
  std::vector<json::Value> auditorias;
  std::vector<std::string> erros_relato;
  platform::Mutex erros_mu;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 100; ++i) {
          const json::Value r = b.auditor->ComunicarProgresso(kOcr, "exec-2");
          if (r.as_object().if_contains("Error") != nullptr) {
            // Four threads may append here, hence the lock; the audit answers are written by a
            // single thread and read after all have been joined at the end of the block.
            platform::MutexLock lock(erros_mu);
            erros_relato.push_back(json::Serialize(r));
          }
          b.auditor->ComunicarProgresso("DemoEco", "exec-3");
        }
      });
    }
    threads.emplace_back([&] {
      // Each request ends with its loop pass, so reports for exec-3 sometimes find the pair and
      // sometimes not. Both cases must answer without an error.
      for (int i = 0; i < 100; ++i) auto curta = b.Iniciar("DemoEco", "exec-3");
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kAuditorias; ++i) auditorias.push_back(b.auditor->AuditarProgressos(&b.pool));
    });
  }

  EXPECT_TRUE(erros_relato.empty());
  EXPECT_EQ(b.pool.Derrubados(), std::vector<std::string>{"exec-1"});
  int removidos = 0;
  for (const json::Value& a : auditorias) {
    EXPECT_EQ(a.as_object().if_contains("Error"), nullptr);
    for (const std::string& item : b.Itens(a)) {
      // One audit removes exec-1; the later ones find the request still in progress without its
      // executor. Both texts begin with the same process name, so each audit yields exactly one
      // matching item.
      EXPECT_NE(item.find("Processo: DemoTravar,"), std::string::npos) << item;
      if (item.find("Client Removido: exec-1") != std::string::npos) ++removidos;
    }
    EXPECT_EQ(b.Itens(a).size(), 1u);
  }
  EXPECT_EQ(removidos, 1);
}

}  // namespace
}  // namespace jobs::server
