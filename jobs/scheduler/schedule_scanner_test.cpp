#include "jobs/scheduler/schedule_scanner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "jobs/scheduler/job_queue.h"
#include "platform/db/testing/schema_database.h"
#include "platform/db/connection.h"
#include "jobs/model/job_package.h"
#include "platform/db/testing/test_databases.h"
#include "platform/rest/json.h"

namespace jobs::scheduler {
namespace {

namespace db = platform::db;
namespace pt = platform::db::testing;
using namespace std::chrono_literals;
using db::DataHora;
using db::Valor;
using Chave = std::pair<int32_t, int64_t>;

// Every scan of these tests runs at 2024-05-01 08:00:00 local time.
const DataHora kT0 = db::MontarDataHora(2024, 5, 1, 8, 0, 0);

constexpr int kAwaiting = static_cast<int>(jobs::model::TnStatusBuildJob::kAguardandoExecutor);
constexpr int kNaoProcessado = static_cast<int>(jobs::model::TnStatusBuildJob::kNaoProcessado);

struct Build {
  int32_t objeto = 0;
  int status = 0;
  std::string mensagem;
  DataHora execucao{};
  DataHora data_ini{};
};

class ScheduleScannerTest : public pt::SchemaDatabaseTest {
 protected:
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    if (IsSkipped()) return;
    // Schedules of job 2: 1 runs at its times, 2 has no on-demand value, 3 runs on request only.
    for (int job : {2, 3, 5, 9}) {
      Exec("INSERT INTO JOBAGENDA (CODIGOJOB, CODIGOJOBAGENDA, SOBDEMANDA, UNIDADE, QUANTIDADE) "
           "VALUES (:j, 1, '0', 3, 1)",
           {{"j", job}});
      for (int objeto : {1, 2, 3}) {
        Exec("INSERT INTO JOBOBJETO (CODIGOJOB, CODIGOJOBOBJETO, NOMECLASSE) VALUES (:j, :o, :c)",
             {{"j", job}, {"o", objeto}, {"c", Classe(job, objeto)}});
      }
    }
    Exec("INSERT INTO JOBAGENDA (CODIGOJOB, CODIGOJOBAGENDA, SOBDEMANDA, UNIDADE, QUANTIDADE) "
         "VALUES (2, 2, NULL, 3, 1), (2, 3, '1', NULL, NULL)");
  }

  static std::string Classe(int job, int objeto) {
    return "TnDPJob" + std::to_string(job) + "Objeto" + std::to_string(objeto);
  }

  // A configuration with the given objects (in the order given).
  void Configuracao(int32_t job, int64_t cfg, Valor prox, int status = 1, std::string imediato = "0",
                    int agenda = 1, std::vector<int> objetos = {1}, int empresa = 7, int estab = 3) {
    Exec("INSERT INTO JOBCONFIGURACAO (CODIGOJOB, CODIGOJOBCFG, CODIGOJOBAGENDA, CODIGOEMPRESA, CODIGOESTAB, "
         "EXECUTARIMEDIATO, DATAHORAPROXEXEC, STATUS) VALUES (:j, :c, :a, :e, :s, :i, :p, :st)",
         {{"j", job}, {"c", Valor(cfg)}, {"a", agenda}, {"e", empresa}, {"s", estab}, {"i", imediato},
          {"p", prox}, {"st", status}});
    for (int objeto : objetos) {
      Exec("INSERT INTO JOBCONFIGURACAODET (CODIGOJOB, CODIGOJOBCFG, CODIGOJOBOBJETO) VALUES (:j, :c, :o)",
           {{"j", job}, {"c", Valor(cfg)}, {"o", objeto}});
    }
  }

  std::vector<Build> Builds(int32_t job, int64_t cfg) {
    auto ds = con_->Abrir(
        "SELECT CODIGOJOBOBJETO, STATUS, MENSAGEMERRO, DATAHORAEXECUCAO, DATAINI FROM JOBBUILD "
        "WHERE CODIGOJOB = :j AND CODIGOJOBCFG = :c ORDER BY CODIGOBUILD",
        {{"j", job}, {"c", Valor(cfg)}});
    std::vector<Build> out;
    for (; !ds->Eof(); ds->Next()) {
      Build b;
      b.objeto = static_cast<int32_t>(ds->FieldByName("CODIGOJOBOBJETO").AsInteger());
      b.status = static_cast<int>(ds->FieldByName("STATUS").AsInteger());
      b.mensagem = ds->FieldByName("MENSAGEMERRO").AsString();
      const Valor& quando = ds->FieldByName("DATAHORAEXECUCAO");
      if (!quando.IsNull()) b.execucao = quando.AsDateTime();
      const Valor& inicio = ds->FieldByName("DATAINI");
      if (!inicio.IsNull()) b.data_ini = inicio.AsDateTime();
      out.push_back(std::move(b));
    }
    return out;
  }

  std::unique_ptr<TnThreadAgendamentoJobs> Scanner(bool reaproveitar = true, DataHora inicio_janela = {}) {
    OpcoesAgendamento opcoes;
    opcoes.inicio_janela = inicio_janela;
    opcoes.reaproveitar_executor = [reaproveitar] { return reaproveitar; };
    return std::make_unique<TnThreadAgendamentoJobs>(fila_, db().Conectar(), clock_, std::move(opcoes));
  }

  // The configuration entries of the queue, head first (the generic entry left out).
  std::vector<AgendamentoPtr> Entradas() {
    std::vector<AgendamentoPtr> out;
    for (const AgendamentoPtr& a : fila_.Entradas()) {
      if (!a->ExecutorProcessoGenerico) out.push_back(a);
    }
    return out;
  }
  std::set<Chave> Chaves() {
    std::set<Chave> out;
    for (const AgendamentoPtr& a : Entradas()) out.insert({a->CodigoJob, a->CodigoJobCFG});
    return out;
  }

  TnFilaAgendamentoJobs fila_{clock_};
};

// Which configurations one scan of [T0, T0 + 1 min] finds: status, on-demand
// schedule, immediate flag and next run against the window's bounds.
TEST_P(ScheduleScannerTest, DueConditionTable) {
  struct Caso {
    int status;
    int agenda;  // 1: SOBDEMANDA '0', 2: NULL, 3: '1'
    const char* imediato;
    std::optional<std::chrono::seconds> prox;  // from T0; nullopt: no next run
    bool devida;
    const char* porque;
  };
  const Caso casos[] = {
      {1, 1, "0", -1s, false, "just before the window"},
      {1, 1, "0", 0s, true, "at the window start"},
      {1, 1, "0", 30s, true, "inside the window"},
      {1, 1, "0", 60s, true, "at the window end"},
      {1, 1, "0", 61s, false, "just after the window"},
      {1, 2, "0", 30s, true, "no on-demand value"},
      {1, 3, "0", 30s, false, "on request only"},
      {0, 1, "0", 30s, false, "inactive"},
      {0, 1, "1", 30s, false, "inactive, also when immediate"},
      {12, 1, "0", 30s, false, "on request only by status"},
      {12, 1, "1", 7200s, true, "on request only, immediate"},
      {1, 3, "1", 7200s, true, "on-demand schedule, immediate"},
      {1, 1, "1", std::nullopt, true, "immediate without a next run"},
      {4, 1, "0", -86400s, true, "overdue a day ago"},
      {4, 3, "0", 60s, true, "overdue at the window end, on request only"},
      {4, 1, "0", 61s, false, "overdue status, next run after the window"},
      {1, 1, "S", 30s, true, "immediate flag neither yes nor no, in the window"},
      {1, 1, "S", 7200s, false, "immediate flag neither yes nor no, outside"},
  };
  int64_t cfg = 100;
  std::map<int64_t, const Caso*> por_cfg;
  for (const Caso& c : casos) {
    Valor prox = c.prox ? Valor(kT0 + *c.prox) : Valor();
    Configuracao(2, ++cfg, prox, c.status, c.imediato, c.agenda);
    por_cfg[cfg] = &c;
  }

  Scanner()->BuscarAgendamentosForTest(kT0, kT0 + 1min);

  for (const auto& [codigo, c] : por_cfg) {
    SCOPED_TRACE(std::string(c->porque) + " (configuration " + std::to_string(codigo) + ")");
    EXPECT_EQ(fila_.AgendamentoJaAdicionado(2, codigo), c->devida);
    const std::vector<Build> builds = Builds(2, codigo);
    if (c->devida) {
      ASSERT_EQ(builds.size(), 1u);
      EXPECT_EQ(builds[0].status, kAwaiting);
    } else {
      EXPECT_TRUE(builds.empty());
    }
  }
  for (const AgendamentoPtr& a : Entradas()) EXPECT_EQ(a->ObjectListRotina.size(), 1u);
}

TEST_P(ScheduleScannerTest, AddsImmediateFirstRoutinesInObjectOrderOncePerConfiguration) {
  const Valor dentro(kT0 + 10s);
  Configuracao(2, 1, dentro, 1, "0", 1, {3, 1, 2}, 7, 3);  // objects stored out of order
  Configuracao(3, 5, dentro, 1, "1", 1, {2}, 8, 4);        // immediate: ahead of the others
  Configuracao(5, 1, dentro, 1, "0", 1, {});               // no objects
  Configuracao(2, 2, dentro);                              // already queued below
  // 2^32 + 1 beside 1: both are queued, whatever 32 bits would say.
  Configuracao(9, 1, dentro);
  Configuracao(9, 4294967297, dentro);
  auto ja_na_fila = std::make_shared<TnAgendamentoJobs>(2, 2);
  fila_.Adicionar(ja_na_fila, false);

  Scanner()->BuscarAgendamentosForTest(kT0, kT0 + 1min);

  const std::vector<AgendamentoPtr> entradas = Entradas();
  std::vector<Chave> ordem;
  for (const AgendamentoPtr& a : entradas) ordem.push_back({a->CodigoJob, a->CodigoJobCFG});
  EXPECT_EQ(ordem, (std::vector<Chave>{{2, 2}, {3, 5}, {2, 1}, {5, 1}, {9, 1}, {9, 4294967297}}));
  EXPECT_EQ(entradas[0], ja_na_fila);
  EXPECT_TRUE(entradas[0]->ObjectListRotina.empty());
  EXPECT_TRUE(Builds(2, 2).empty());

  const TnAgendamentoJobs& imediata = *entradas[1];
  EXPECT_TRUE(imediata.ExecutarImediato);
  EXPECT_EQ(imediata.CodigoEmpresa, 8);

  const TnAgendamentoJobs& a = *entradas[2];
  EXPECT_FALSE(a.ExecutarImediato);
  EXPECT_FALSE(fila_.MarksForTest(a).Processando);
  EXPECT_EQ(a.CodigoEmpresa, 7);
  EXPECT_EQ(a.CodigoEstab, 3);
  EXPECT_EQ(a.CodigoJobObjeto, 3);  // the highest object
  ASSERT_EQ(a.ObjectListRotina.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const TnRotinaJobs& rotina = a.ObjectListRotina[static_cast<size_t>(i)];
    EXPECT_EQ(platform::json::GetString(platform::json::Parse(rotina.Parametros), "ACTIONNAME"),
              Classe(2, i + 1));
    EXPECT_FALSE(rotina.DescartaVemo);
  }
  std::vector<std::pair<int32_t, int>> builds;
  for (const Build& b : Builds(2, 1)) builds.push_back({b.objeto, b.status});
  EXPECT_EQ(builds, (std::vector<std::pair<int32_t, int>>{{1, kAwaiting}, {2, kAwaiting}, {3, kAwaiting}}));

  const TnAgendamentoJobs& sem_objetos = *entradas[3];
  EXPECT_TRUE(sem_objetos.ObjectListRotina.empty());
  EXPECT_TRUE(Builds(5, 1).empty());

  for (size_t i : {4u, 5u}) {
    ASSERT_EQ(entradas[i]->ObjectListRotina.size(), 1u);
    EXPECT_TRUE(entradas[i]->ObjectListRotina[0].DescartaVemo) << "job 9 always ends its executor";
  }
  EXPECT_EQ(Builds(9, 4294967297).size(), 1u);

  // The next scan finds them all again: nothing is added twice.
  Scanner()->BuscarAgendamentosForTest(kT0, kT0 + 1min);
  EXPECT_EQ(Entradas().size(), entradas.size());
  EXPECT_EQ(Builds(2, 1).size(), 3u);
}

TEST_P(ScheduleScannerTest, SettingOffEndsEveryExecutor) {
  Configuracao(2, 1, Valor(kT0), 1, "0", 1, {1, 2});
  Scanner(/*reaproveitar=*/false)->BuscarAgendamentosForTest(kT0, kT0);
  const std::vector<AgendamentoPtr> entradas = Entradas();
  ASSERT_EQ(entradas.size(), 1u);
  ASSERT_EQ(entradas[0]->ObjectListRotina.size(), 2u);
  for (const TnRotinaJobs& r : entradas[0]->ObjectListRotina) EXPECT_TRUE(r.DescartaVemo);
}

// The second object of configuration (2, 7) cannot get its build: the
// configuration is not queued, keeps no build awaiting an executor and gets
// one not-processed build carrying the error; the scan goes on.
TEST_P(ScheduleScannerTest, FailingConfigurationGetsOneErrorBuildAndScanGoesOn) {
  pt::CriarGatilhoDeFalha(*con_, "recusar_build", "INSERT", "JOBBUILD",
                          "NEW.CODIGOJOB = 2 AND NEW.CODIGOJOBCFG = 7 AND NEW.CODIGOJOBOBJETO = 2 AND NEW.STATUS = 10",
                          "objeto recusado");
  const DataHora prox = kT0 + 5s;
  Configuracao(2, 7, Valor(prox), 1, "0", 1, {1, 2});
  Configuracao(2, 8, Valor(prox), 1, "0", 1, {1});
  // The first object's last build ran at 06:00: the error build's date.
  const DataHora ultima = db::MontarDataHora(2024, 5, 1, 6, 0, 0);
  Exec("INSERT INTO JOBBUILD (CODIGOBUILD, CODIGOJOB, CODIGOJOBCFG, CODIGOJOBOBJETO, STATUS, DATAHORAEXECUCAO) "
       "VALUES (900, 2, 7, 1, 5, :d)",
       {{"d", Valor(ultima)}});
  Exec("UPDATE JOBCONFIGURACAODET SET CODIGOBUILDULTIMO = 900 WHERE CODIGOJOB = 2 AND CODIGOJOBCFG = 7 "
       "AND CODIGOJOBOBJETO = 1");

  Scanner()->BuscarAgendamentosForTest(kT0, kT0 + 1min);

  EXPECT_EQ(Chaves(), (std::set<Chave>{{2, 8}}));
  const std::vector<Build> builds = Builds(2, 7);
  ASSERT_EQ(builds.size(), 2u);  // the old one and the error build
  EXPECT_EQ(builds[0].status, 5);
  const Build& erro = builds[1];
  EXPECT_EQ(erro.status, kNaoProcessado);
  EXPECT_EQ(erro.objeto, 2);  // the object being added when it failed
  EXPECT_NE(erro.mensagem.find("objeto recusado"), std::string::npos) << erro.mensagem;
  EXPECT_EQ(erro.execucao, ultima);
  EXPECT_EQ(erro.data_ini, db::MontarDataHora(2024, 5, 1)) << "today, on the scanner's clock";
  ASSERT_EQ(Builds(2, 8).size(), 1u);
  EXPECT_EQ(Builds(2, 8)[0].status, kAwaiting);
}

// An immediate configuration whose queuing fails gets its error build once:
// the error clears its immediate mark, as a run would, so the next scans do
// not find it again (its next run is a day away).
TEST_P(ScheduleScannerTest, AnImmediateConfigurationThatCannotBeQueuedGetsOneErrorBuild) {
  pt::CriarGatilhoDeFalha(*con_, "recusar_build", "INSERT", "JOBBUILD",
                          "NEW.CODIGOJOB = 2 AND NEW.CODIGOJOBCFG = 7 AND NEW.STATUS = 10", "objeto recusado");
  Configuracao(2, 7, Valor(kT0 + 24h), 1, "1", 1, {1});
  for (int scan = 0; scan < 3; ++scan) {
    Scanner()->BuscarAgendamentosForTest(kT0 + scan * 1min, kT0 + (scan + 1) * 1min);
  }
  const std::vector<Build> builds = Builds(2, 7);
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_EQ(builds[0].status, kNaoProcessado);
  EXPECT_TRUE(Entradas().empty());
  auto cfg = con_->Abrir("SELECT EXECUTARIMEDIATO FROM JOBCONFIGURACAO WHERE CODIGOJOB = 2 AND CODIGOJOBCFG = 7");
  EXPECT_EQ(cfg->FieldByName("EXECUTARIMEDIATO").AsString(), "0");
}

// Each routine carries the code of the build written for it, so its job
// processor finishes that build and no other routine's.
TEST_P(ScheduleScannerTest, EachRoutineNamesTheBuildWrittenForIt) {
  Configuracao(2, 1, Valor(kT0), 1, "0", 1, {1, 2});
  Scanner()->BuscarAgendamentosForTest(kT0, kT0);
  const std::vector<AgendamentoPtr> entradas = Entradas();
  ASSERT_EQ(entradas.size(), 1u);
  std::vector<int64_t> codigos;
  auto ds = con_->Abrir("SELECT CODIGOBUILD FROM JOBBUILD WHERE CODIGOJOB = 2 AND CODIGOJOBCFG = 1 "
                        "ORDER BY CODIGOJOBOBJETO");
  for (; !ds->Eof(); ds->Next()) codigos.push_back(ds->Fields(0).AsInteger());
  ASSERT_EQ(codigos.size(), 2u);
  ASSERT_EQ(entradas[0]->ObjectListRotina.size(), 2u);
  for (size_t i = 0; i < codigos.size(); ++i) {
    const TnRotinaJobs& rotina = entradas[0]->ObjectListRotina[i];
    EXPECT_EQ(rotina.CodigoBuild, codigos[i]);
    EXPECT_EQ(platform::json::GetString(platform::json::Parse(rotina.Parametros), "pCodigoBuild"),
              std::to_string(codigos[i]));
  }
}

// A configuration another producer is queuing (a run-now writing its build)
// is left to it: no entry, no build of the scanner's.
TEST_P(ScheduleScannerTest, AConfigurationBeingQueuedByAnotherProducerIsLeftToIt) {
  Configuracao(2, 1, Valor(kT0));
  Configuracao(2, 2, Valor(kT0));
  ReservaFila reserva = fila_.Reservar(2, 1);
  ASSERT_TRUE(reserva.Reservada());
  Scanner()->BuscarAgendamentosForTest(kT0, kT0);
  EXPECT_EQ(Chaves(), (std::set<Chave>{{2, 2}}));
  EXPECT_TRUE(Builds(2, 1).empty());
}

// The loop on a fake clock whose waits return at once: after each pass (30
// waits of one second) the test looks at the queue, and may change the
// database before the next pass.
TEST_P(ScheduleScannerTest, WindowMovesByWholeMinutesAndIsScannedAgainAfterAFailure) {
  Configuracao(2, 1, Valor(kT0));         // A: the start instant
  Configuracao(2, 2, Valor(kT0 + 20s));   // B: not scanned 30 s later, found by the minute since
  Configuracao(2, 3, Valor(kT0 + 60s));   // E: on the bound of two windows
  Configuracao(2, 4, Valor(kT0 + 90s));   // C: in the window whose scan fails
  Configuracao(2, 5, Valor(kT0 + 140s));  // D: after the failed window's end

  constexpr int kPassos = 7;
  std::vector<std::set<Chave>> depois_do_passo(kPassos + 1);
  std::vector<size_t> genericas(kPassos + 1);
  std::promise<void> feito;
  auto scanner = Scanner();
  clock_.SetInstantWaits([&](int esperas) {
    if (esperas % 30 != 0 || esperas / 30 > kPassos) return;
    const int passo = esperas / 30;
    depois_do_passo[static_cast<size_t>(passo)] = Chaves();
    for (const AgendamentoPtr& a : fila_.Entradas()) {
      if (a->ExecutorProcessoGenerico) ++genericas[static_cast<size_t>(passo)];
    }
    // Runs on the scanner's thread between its passes, while it holds no transaction.
    if (passo == 4) Exec("ALTER TABLE JOBAGENDA RENAME TO JOBAGENDA_FORA");
    if (passo == 5) Exec("ALTER TABLE JOBAGENDA_FORA RENAME TO JOBAGENDA");
    if (passo == kPassos) feito.set_value();
  });
  scanner->Start();
  feito.get_future().wait();
  scanner->Parar();
  EXPECT_TRUE(scanner->Finalizado());

  const std::set<Chave> a = {{2, 1}};
  const std::set<Chave> abe = {{2, 1}, {2, 2}, {2, 3}};
  const std::set<Chave> abec = {{2, 1}, {2, 2}, {2, 3}, {2, 4}};
  EXPECT_EQ(depois_do_passo[1], a) << "the first scan covers the start instant";
  EXPECT_EQ(depois_do_passo[2], a) << "30 s later no whole minute has passed";
  EXPECT_EQ(depois_do_passo[3], abe) << "the minute since the start";
  EXPECT_EQ(depois_do_passo[4], abe);
  EXPECT_EQ(depois_do_passo[5], abe) << "the scan failed";
  EXPECT_EQ(depois_do_passo[6], abec) << "the failed window again, not beyond its end";
  EXPECT_EQ(depois_do_passo[7], (std::set<Chave>{{2, 1}, {2, 2}, {2, 3}, {2, 4}, {2, 5}}));
  for (int passo = 1; passo <= kPassos; ++passo) EXPECT_EQ(genericas[static_cast<size_t>(passo)], 1u);
  EXPECT_TRUE(fila_.Entradas().front()->ExecutorProcessoGenerico);
  EXPECT_EQ(Builds(2, 3).size(), 1u) << "found by two scans, added once";
  for (std::chrono::milliseconds espera : clock_.TakeWaits()) EXPECT_EQ(espera, 1s);
}

// A shorter scan period: a pass every half period, in waits of at most one
// second, and a scan once the window is a whole period wide.
TEST_P(ScheduleScannerTest, AShorterPeriodScansOncePerPeriodAndPassesEveryHalf) {
  Configuracao(2, 1, Valor(kT0));       // the start instant
  Configuracao(2, 2, Valor(kT0 + 2s));  // in the first period
  Configuracao(2, 3, Valor(kT0 + 4s));  // in the second

  constexpr int kPassos = 5;
  std::vector<std::set<Chave>> depois_do_passo(kPassos + 1);
  std::promise<void> feito;
  OpcoesAgendamento opcoes;
  opcoes.periodo = 3s;
  opcoes.reaproveitar_executor = [] { return true; };
  TnThreadAgendamentoJobs scanner(fila_, db().Conectar(), clock_, std::move(opcoes));
  clock_.SetInstantWaits([&](int esperas) {
    if (esperas % 2 != 0 || esperas / 2 > kPassos) return;
    depois_do_passo[static_cast<size_t>(esperas / 2)] = Chaves();
    if (esperas / 2 == kPassos) feito.set_value();
  });
  scanner.Start();
  feito.get_future().wait();
  scanner.Parar();

  const std::set<Chave> um = {{2, 1}};
  const std::set<Chave> dois = {{2, 1}, {2, 2}};
  EXPECT_EQ(depois_do_passo[1], um) << "the start instant";
  EXPECT_EQ(depois_do_passo[2], um) << "1.5 s: half a period";
  EXPECT_EQ(depois_do_passo[3], dois) << "3 s: the first whole period";
  EXPECT_EQ(depois_do_passo[4], dois);
  EXPECT_EQ(depois_do_passo[5], (std::set<Chave>{{2, 1}, {2, 2}, {2, 3}})) << "6 s: the second";
  const std::vector<std::chrono::milliseconds> esperas = clock_.TakeWaits();
  ASSERT_GE(esperas.size(), 2u * kPassos);
  for (size_t i = 0; i < 2u * kPassos; ++i) EXPECT_EQ(esperas[i], i % 2 == 0 ? 1000ms : 500ms) << i;
}

// The activation recorded the runs due before T0 - 5 s and the scanner starts
// at T0: its first scan, at once, covers everything since, bounds included.
TEST_P(ScheduleScannerTest, FirstWindowStartsWhereTheActivationStoppedRecording) {
  Configuracao(2, 1, Valor(kT0 - 5s));   // the recording's own instant
  Configuracao(2, 2, Valor(kT0 - 3s));   // due between the recording and the start
  Configuracao(2, 3, Valor(kT0));        // the start instant
  Configuracao(2, 4, Valor(kT0 - 6s));   // recorded by the activation
  Configuracao(2, 5, Valor(kT0 + 1s));   // not due yet

  std::promise<void> feito;
  std::set<Chave> primeiro_passo;
  auto scanner = Scanner(true, kT0 - 5s);
  clock_.SetInstantWaits([&](int esperas) {
    if (esperas != 1) return;
    primeiro_passo = Chaves();
    feito.set_value();
  });
  scanner->Start();
  feito.get_future().wait();
  scanner->Parar();
  EXPECT_EQ(primeiro_passo, (std::set<Chave>{{2, 1}, {2, 2}, {2, 3}}));
}

TEST_P(ScheduleScannerTest, StopEndsTheWaitAndTheLoop) {
  auto scanner = Scanner();
  EXPECT_FALSE(scanner->Iniciado());
  EXPECT_FALSE(scanner->Finalizado());
  scanner->Start();
  EXPECT_TRUE(scanner->Iniciado());
  clock_.WaitForWaiters(1);  // the first pass is over and it waits on the clock
  EXPECT_FALSE(scanner->Finalizado());
  scanner->Parar();
  EXPECT_TRUE(scanner->Finalizado());
  ASSERT_EQ(fila_.Entradas().size(), 1u);
  EXPECT_TRUE(fila_.Entradas().front()->ExecutorProcessoGenerico);
  EXPECT_TRUE(fila_.Entradas().front()->ObjectListRotina.at(0).DescartaVemo);
}

VEMO_NOS_DOIS_BANCOS(ScheduleScannerTest);

}  // namespace
}  // namespace jobs::scheduler
