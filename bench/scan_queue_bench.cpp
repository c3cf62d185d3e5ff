// The job scheduler's scan and queue.
//
// BM_Varredura: one scan pass of the schedule scanner (its test entry, the
// pass the loop runs once a minute) over 100,000 configurations of which 1,000
// are due, against the same statements run bare through the connection module
// on the same database: the scan's two queries in one read-only transaction,
// then for each due configuration, in its own transaction, the configuration
// and parameter look-ups of the routine parameters and the build writer's
// statements. The two alternate within the run, on the same rows put back
// between runs; time is the scan's, `nua_ms` the bare statements',
// `consultas_ms` the bare statements' two queries, `razao` the scan over the
// bare time of the same round (medians; the target is at most 2). On SQLite
// and, when the PostgreSQL test server runs (scripts/pg-test-server), on
// PostgreSQL.
//
// BM_Entrega*: the queue at 1,250 to 40,000 entries, one company per ten
// entries (10,000 over 1,000). `ns_por_entrada` is the time of one call per
// queued entry: it stays flat while a call is linear in the queue's length and
// doubles with each doubling of the length if it were quadratic (the linear
// fit and its error are printed too).
//   - BM_Entrega: a hand-out while eight executors hold entries, half of the
//     entries special (job 1, object 1);
//   - BM_EntregaRepresada: a hand-out that finds nothing, every company held by
//     a running special entry and nine more of it waiting: what each idle
//     executor thread pays on every poll;
//   - BM_Enfileirar: the scanner's queuing of one configuration (the
//     already-queued test, then the add at the tail).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "jobs/scheduler/job_model.h"
#include "jobs/scheduler/job_queue.h"
#include "jobs/scheduler/schedule_scanner.h"
#include "platform/os/clock.h"
#include "platform/db/connection.h"
#include "platform/db/testing/test_databases.h"

namespace {

namespace db = platform::db;
namespace pt = platform::db::testing;
using jobs::scheduler::AgendamentoPtr;
using jobs::scheduler::TnAgendamentoJobs;
using jobs::scheduler::TnFilaAgendamentoJobs;
using jobs::scheduler::TnThreadAgendamentoJobs;
using db::DataHora;
using db::Valor;
using platform::os::Clock;

// ---------------------------------------------------------------- the scan

constexpr int kConfiguracoes = 100'000;
// Every hundredth configuration is due: 990 in the window, 10 marked to run at once.
constexpr int kDevidas = kConfiguracoes / 100;
constexpr int kRodadas = 7;

// The window scanned: one minute from T0.
const DataHora kT0 = db::MontarDataHora(2030, 1, 7, 8, 0, 0);
const DataHora kFimJanela = kT0 + std::chrono::minutes(1);
constexpr const char* kT0Texto = "2030-01-07 08:00:00";

// The rows, built by the database from the numbers 1..100,000 (i):
// - i % 100 == 0: due; i % 10,000 == 0 marked to run at once (next run a day
//   later), the others with their next run inside the window;
// - i % 100 == 1: in the window, on a schedule that runs on request only;
// - i % 100 == 2: in the window, inactive (status 0);
// - i % 100 == 3: in the window, on request only by status (12);
// - i % 100 in 4..9: finished (status 5), next run in the past;
// - the rest: scheduled (status 1), next runs spread over the following ten weeks.
// One object per configuration with one parameter ("pQtdDiaAnt"), and one
// finished build, its object's last; company (i / 100) % 1,000 + 1, so the due
// ones cover 1,000 companies.
constexpr const char* kSegundos =
    "CASE WHEN i % 10000 = 0 THEN 86400 WHEN i % 100 = 0 THEN (i / 100) % 61 WHEN i % 100 < 4 THEN 30 "
    "WHEN i % 100 < 10 THEN -60 * i ELSE 60 * (2 + i) END";
constexpr const char* kStatus =
    "CASE WHEN i % 100 = 2 THEN 0 WHEN i % 100 = 3 THEN 12 WHEN i % 100 BETWEEN 4 AND 9 "
    "THEN 5 ELSE 1 END";

std::string Numeros() {
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kConfiguracoes) +
         ") ";
}

// T0 moved by `segundos` (an SQL expression), as each database writes it.
std::string DesdeT0(pt::DatabaseKind banco, const std::string& segundos) {
  if (banco == pt::DatabaseKind::kSqlite) return "datetime('" + std::string(kT0Texto) + "', (" + segundos + ") || ' seconds')";
  return "TIMESTAMP '" + std::string(kT0Texto) + "' + (" + segundos + ") * INTERVAL '1 second'";
}

void CarregarConfiguracoes(db::TnSQLConnection& con, pt::DatabaseKind banco) {
  con.StartTransaction(1);
  for (int job = 2; job <= 6; ++job) {
    const db::Parametros p{{"j", job}};
    con.ExecuteDirect(
        "INSERT INTO JOBAGENDA (CODIGOJOB, CODIGOJOBAGENDA, SOBDEMANDA, UNIDADE, QUANTIDADE) "
        "VALUES (:j, 1, '0', 1, 1), (:j, 2, '1', 1, 1)",
        p);
    con.ExecuteDirect("INSERT INTO JOBOBJETO (CODIGOJOB, CODIGOJOBOBJETO, NOMECLASSE) VALUES (:j, 1, :c)",
                      {{"j", job}, {"c", "TnDPJob" + std::to_string(job) + "Objeto1"}});
  }
  con.ExecuteDirect("INSERT INTO JOBPARAMETRO (CODIGOJOBPARAMETRO, PARAMETRO) VALUES (1, 'pQtdDiaAnt')");
  const std::string job = "2 + (i / 100) % 5";  // the due ones too spread over the five jobs
  con.ExecuteDirect(Numeros() +
                    "INSERT INTO JOBCONFIGURACAO (CODIGOJOB, CODIGOJOBCFG, CODIGOJOBAGENDA, CODIGOEMPRESA, "
                    "CODIGOESTAB, EXECUTARIMEDIATO, DATAHORAPROXEXEC, STATUS) SELECT " +
                    job + ", i, CASE WHEN i % 100 = 1 THEN 2 ELSE 1 END, (i / 100) % 1000 + 1, i % 7 + 1, " +
                    "CASE WHEN i % 10000 = 0 THEN '1' ELSE '0' END, " + DesdeT0(banco, kSegundos) + ", " + kStatus +
                    " FROM n");
  con.ExecuteDirect(Numeros() +
                    "INSERT INTO JOBCONFIGURACAODET (CODIGOJOB, CODIGOJOBCFG, CODIGOJOBOBJETO, CODIGOBUILDULTIMO) "
                    "SELECT " +
                    job + ", i, 1, i FROM n");
  con.ExecuteDirect(Numeros() +
                    "INSERT INTO JOBCONFIGURACAODETPARAM (CODIGOJOB, CODIGOJOBCFG, CODIGOJOBOBJETO, "
                    "CODIGOJOBPARAMETRO, VALOR) SELECT " +
                    job + ", i, 1, 1, '1' FROM n");
  con.ExecuteDirect(Numeros() +
                    "INSERT INTO JOBBUILD (CODIGOBUILD, CODIGOJOB, CODIGOJOBCFG, CODIGOJOBOBJETO, STATUS, "
                    "DATAHORAEXECUCAO, DATAHORAFIM) SELECT i, " +
                    job + ", i, 1, 5, " + DesdeT0(banco, "-86400") + ", " + DesdeT0(banco, "-86340") + " FROM n");
  con.ExecuteDirect("UPDATE JOBBUILDSEQUENCIA SET ULTIMOCODIGOBUILD = :u", {{"u", kConfiguracoes}});
  con.Commit(1);
  con.ExecuteDirect("ANALYZE");
}

// Puts back what a pass wrote: its builds, the statuses, the objects' last builds, the sequence.
void Restaurar(db::TnSQLConnection& con) {
  const db::Parametros p{{"u", kConfiguracoes}};
  con.StartTransaction(1);
  con.ExecuteDirect("DELETE FROM JOBBUILD WHERE CODIGOBUILD > :u", p);
  con.ExecuteDirect("UPDATE JOBCONFIGURACAO SET STATUS = 1 WHERE STATUS = 10");
  con.ExecuteDirect("UPDATE JOBCONFIGURACAODET SET CODIGOBUILDULTIMO = CODIGOJOBCFG WHERE CODIGOBUILDULTIMO > :u", p);
  con.ExecuteDirect("UPDATE JOBBUILDSEQUENCIA SET ULTIMOCODIGOBUILD = :u", p);
  con.Commit(1);
}

// What a pass must leave: one build awaiting an executor, one object naming
// it and one configuration awaiting it per due configuration. Empty when it
// did; else what is wrong.
std::string Conferir(db::TnSQLConnection& con) {
  const db::Parametros p{{"u", kConfiguracoes}};
  auto contar = [&](const char* sql) { return con.Abrir(sql, p)->Fields(0).AsInteger(); };
  const int64_t builds = contar("SELECT COUNT(*) FROM JOBBUILD WHERE CODIGOBUILD > :u AND STATUS = 10");
  const int64_t objetos = contar("SELECT COUNT(*) FROM JOBCONFIGURACAODET WHERE CODIGOBUILDULTIMO > :u");
  const int64_t aguardando = contar("SELECT COUNT(*) FROM JOBCONFIGURACAO WHERE STATUS = 10");
  if (builds == kDevidas && objetos == kDevidas && aguardando == kDevidas) return {};
  return std::to_string(builds) + " builds, " + std::to_string(objetos) + " objects and " +
         std::to_string(aguardando) + " configurations awaiting an executor, not " + std::to_string(kDevidas);
}

// What the new builds hold, summed over their columns (their times left out):
// the scan and the bare statements must write the same rows.
std::string Assinatura(db::TnSQLConnection& con) {
  db::ResultSetPtr ds = con.Abrir(
      "SELECT COUNT(DISTINCT CODIGOJOBCFG), SUM(CODIGOJOB), SUM(CODIGOJOBOBJETO), SUM(CODIGOJOBAGENDA), "
      "SUM(TIPOROTINA), SUM(CODIGOEMPRESA), SUM(CODIGOESTAB), SUM(DURACAO), COUNT(CODIGOBUILDFILHO), "
      "COUNT(MENSAGEMERRO), COUNT(DATAHORAFIM), MIN(DATAINI), MAX(DATAFIM), "
      "MIN(NOMEJOBPAI || NOMEJOBFILHO || EHMOVERARQUIVO || PASTAARQUIVO || FINALIZARJOB || INICIAR || CONTEUDO || "
      "NOMEEXECUTOR), MAX(NOMEJOBPAI || NOMEJOBFILHO || EHMOVERARQUIVO || PASTAARQUIVO || FINALIZARJOB || INICIAR || "
      "CONTEUDO || NOMEEXECUTOR) FROM JOBBUILD WHERE CODIGOBUILD > :u",
      {{"u", kConfiguracoes}});
  std::string texto;
  for (int i = 0; i < ds->FieldCount(); ++i) texto += (i ? ", " : "") + ds->Fields(i).AsString();
  return texto;
}

// The routine parameters' look-ups.
constexpr const char* kSqlConfiguracao =
    "SELECT CODIGOJOBAGENDA, CODIGOEMPRESA, CODIGOESTAB FROM JOBCONFIGURACAO "
    "WHERE CODIGOJOB = :pCodigoJob AND CODIGOJOBCFG = :pCodigoJobCfg";
constexpr const char* kSqlParametros =
    "SELECT JP.PARAMETRO, DP.VALOR FROM JOBCONFIGURACAODETPARAM DP "
    "JOIN JOBPARAMETRO JP ON JP.CODIGOJOBPARAMETRO = DP.CODIGOJOBPARAMETRO "
    "WHERE DP.CODIGOJOB = :pCodigoJob AND DP.CODIGOJOBCFG = :pCodigoJobCfg AND DP.CODIGOJOBOBJETO = :pObjetoJob "
    "ORDER BY DP.CODIGOJOBPARAMETRO";
// The build writer's.
constexpr const char* kSqlSequencia =
    "UPDATE JOBBUILDSEQUENCIA SET ULTIMOCODIGOBUILD = CASE "
    "WHEN ULTIMOCODIGOBUILD >= (SELECT COALESCE(MAX(CODIGOBUILD), 0) FROM JOBBUILD) THEN ULTIMOCODIGOBUILD + 1 "
    "ELSE (SELECT COALESCE(MAX(CODIGOBUILD), 0) FROM JOBBUILD) + 1 END "
    "WHERE CODIGO = 1";
constexpr const char* kSqlCodigo = "SELECT ULTIMOCODIGOBUILD FROM JOBBUILDSEQUENCIA WHERE CODIGO = 1";
constexpr const char* kSqlBuild =
    "INSERT INTO JOBBUILD (CODIGOBUILD, STATUS, DATAHORAEXECUCAO, DATAHORAFIM, CODIGOJOB, CODIGOJOBCFG, "
    "CODIGOJOBOBJETO, CODIGOJOBAGENDA, CODIGOBUILDFILHO, NOMEJOBPAI, NOMEJOBFILHO, TIPOROTINA, EHMOVERARQUIVO, "
    "PASTAARQUIVO, FINALIZARJOB, INICIAR, DATAINI, DATAFIM, CODIGOEMPRESA, CODIGOESTAB, CONTEUDO, DURACAO, "
    "NOMEEXECUTOR, MENSAGEMERRO) VALUES (:CODIGOBUILD, :STATUS, :DATAHORAEXECUCAO, :DATAHORAFIM, :CODIGOJOB, "
    ":CODIGOJOBCFG, :CODIGOJOBOBJETO, :CODIGOJOBAGENDA, :CODIGOBUILDFILHO, :NOMEJOBPAI, :NOMEJOBFILHO, :TIPOROTINA, "
    ":EHMOVERARQUIVO, :PASTAARQUIVO, :FINALIZARJOB, :INICIAR, :DATAINI, :DATAFIM, :CODIGOEMPRESA, :CODIGOESTAB, "
    ":CONTEUDO, :DURACAO, :NOMEEXECUTOR, :MENSAGEMERRO)";
constexpr const char* kSqlUltimoBuild =
    "UPDATE JOBCONFIGURACAODET SET CODIGOBUILDULTIMO = :pCodigoBuild "
    "WHERE CODIGOJOB = :pCodigoJob AND CODIGOJOBCFG = :pCodigoJobCfg AND CODIGOJOBOBJETO = :pObjetoJob";
constexpr const char* kSqlAguardando =
    "UPDATE JOBCONFIGURACAO SET STATUS = :pAguardando "
    "WHERE CODIGOJOB = :pCodigoJob AND CODIGOJOBCFG = :pCodigoJobCfg AND STATUS NOT IN (:pInativo, :pSobDemanda)";

double Milissegundos(Clock::MonoTime desde) {
  return std::chrono::duration<double, std::milli>(Clock::Real().Now() - desde).count();
}

// The pass as bare statements: what the scanner sends, with the values bound
// straight from the rows read. Answers the milliseconds of its two queries.
double VarreduraNua(db::TnSQLConnection& con) {
  const Clock::MonoTime inicio = Clock::Real().Now();
  const db::Parametros janela{{"pDataIniRange", kT0}, {"pDataFimRange", kFimJanela}};
  con.StartTransaction(1, false);
  // The scanner's own two statements.
  static const std::string sql_devidas = jobs::scheduler::SqlConfiguracoes();
  static const std::string sql_objetos = jobs::scheduler::SqlObjetos();
  db::ResultSetPtr devidas = con.Abrir(sql_devidas, janela);
  db::ResultSetPtr objetos = con.Abrir(sql_objetos, janela);
  con.Commit(1);
  const double consultas = Milissegundos(inicio);
  std::map<std::pair<int64_t, int64_t>, std::vector<int64_t>> por_configuracao;
  for (; !objetos->Eof(); objetos->Next()) {
    por_configuracao[{objetos->Fields(0).AsInteger(), objetos->Fields(1).AsInteger()}].push_back(
        objetos->Fields(3).AsInteger());
  }
  const DataHora agora = db::ParaDataHoraLocal(Clock::Real().SystemNow());
  const DataHora hoje = DataHora(std::chrono::floor<std::chrono::days>(agora));
  for (; !devidas->Eof(); devidas->Next()) {
    const Valor job = devidas->Fields(0);
    const Valor cfg = devidas->Fields(1);
    con.StartTransaction(1);
    try {
      for (int64_t objeto : por_configuracao[{job.AsInteger(), cfg.AsInteger()}]) {
        db::ResultSetPtr c = con.Abrir(kSqlConfiguracao, {{"pCodigoJob", job}, {"pCodigoJobCfg", cfg}});
        db::ResultSetPtr p =
            con.Abrir(kSqlParametros, {{"pCodigoJob", job}, {"pCodigoJobCfg", cfg}, {"pObjetoJob", Valor(objeto)}});
        benchmark::DoNotOptimize(p->RecordCount());
        con.ExecuteDirect(kSqlSequencia);
        const Valor codigo = con.Abrir(kSqlCodigo)->Fields(0);
        con.ExecuteDirect(kSqlBuild, {{"CODIGOBUILD", codigo},
                                      {"STATUS", 10},
                                      {"DATAHORAEXECUCAO", agora},
                                      {"DATAHORAFIM", nullptr},
                                      {"CODIGOJOB", job},
                                      {"CODIGOJOBCFG", cfg},
                                      {"CODIGOJOBOBJETO", Valor(objeto)},
                                      {"CODIGOJOBAGENDA", c->Fields(0)},
                                      {"CODIGOBUILDFILHO", nullptr},
                                      {"NOMEJOBPAI", ""},
                                      {"NOMEJOBFILHO", ""},
                                      {"TIPOROTINA", Valor(objeto)},
                                      {"EHMOVERARQUIVO", "1"},
                                      {"PASTAARQUIVO", ""},
                                      {"FINALIZARJOB", "1"},
                                      {"INICIAR", "1"},
                                      {"DATAINI", hoje - std::chrono::days(1)},
                                      {"DATAFIM", hoje},
                                      {"CODIGOEMPRESA", c->Fields(1)},
                                      {"CODIGOESTAB", c->Fields(2)},
                                      {"CONTEUDO", "{}"},
                                      {"DURACAO", 0},
                                      {"NOMEEXECUTOR", ""},
                                      {"MENSAGEMERRO", nullptr}});
        con.ExecuteDirect(
            kSqlUltimoBuild,
            {{"pCodigoBuild", codigo}, {"pCodigoJob", job}, {"pCodigoJobCfg", cfg}, {"pObjetoJob", Valor(objeto)}});
        con.ExecuteDirect(
            kSqlAguardando,
            {{"pAguardando", 10}, {"pCodigoJob", job}, {"pCodigoJobCfg", cfg}, {"pInativo", 0}, {"pSobDemanda", 12}});
      }
      con.Commit(1);
    } catch (...) {
      con.RollBack(1);
      throw;
    }
  }
  return consultas;
}

// One database of the scan: loaded once, shared by the runs on it.
struct BaseVarredura {
  explicit BaseVarredura(pt::DatabaseKind banco) : db(pt::TestDatabase::Criar(banco)), fila(Clock::Real()) {
    db->CarregarArquivoSql("data/schema.sql");
    admin = db->Conectar();
    CarregarConfiguracoes(*admin, banco);
    nua = db->Conectar();
    scanner = std::make_unique<TnThreadAgendamentoJobs>(fila, db->Conectar(), Clock::Real());
  }
  std::unique_ptr<pt::TestDatabase> db;
  db::SQLConnectionPtr admin;  // loads, puts back and checks
  db::SQLConnectionPtr nua;    // the bare statements'
  TnFilaAgendamentoJobs fila;
  std::unique_ptr<TnThreadAgendamentoJobs> scanner;  // never started: its test entry runs the pass
};

std::map<pt::DatabaseKind, std::unique_ptr<BaseVarredura>>& Bases() {
  static std::map<pt::DatabaseKind, std::unique_ptr<BaseVarredura>> bases;
  return bases;
}

double Mediana(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_Varredura(benchmark::State& state, pt::DatabaseKind banco) {
  std::unique_ptr<BaseVarredura>& base = Bases()[banco];
  if (!base) base = std::make_unique<BaseVarredura>(banco);
  auto medir = [](auto&& f) {
    const Clock::MonoTime inicio = Clock::Real().Now();
    f();
    return Milissegundos(inicio);
  };
  std::vector<double> varredura, nua, consultas;
  std::vector<double> razoes;  // of each pair run back to back: a machine that drifts moves both
  std::string assinaturas[2];  // the scan's, the bare statements'
  bool scanner_primeiro = true;
  for (auto _ : state) {
    // Alternate which one goes first, so neither always finds the warmer cache.
    scanner_primeiro = !scanner_primeiro;
    for (int lado = 0; lado < 2; ++lado) {
      const bool do_scanner = (lado == 0) == scanner_primeiro;
      base->fila.LimparDisponiveisExecucao();
      Restaurar(*base->admin);
      if (do_scanner) {
        varredura.push_back(medir([&] { base->scanner->BuscarAgendamentosForTest(kT0, kFimJanela); }));
        if (base->fila.Entradas().size() != static_cast<size_t>(kDevidas)) {
          state.SkipWithError("the scan did not queue every due configuration");
          return;
        }
      } else {
        nua.push_back(medir([&] { consultas.push_back(VarreduraNua(*base->nua)); }));
      }
      if (const std::string erro = Conferir(*base->admin); !erro.empty()) {
        state.SkipWithError(((do_scanner ? "scan: " : "bare statements: ") + erro).c_str());
        return;
      }
      std::string& minha = assinaturas[do_scanner ? 0 : 1];
      const std::string& outra = assinaturas[do_scanner ? 1 : 0];
      minha = Assinatura(*base->admin);
      if (!outra.empty() && minha != outra) {
        state.SkipWithError(("the scan and the bare statements wrote other builds: " + assinaturas[0] + " against " +
                             assinaturas[1])
                                .c_str());
        return;
      }
    }
    state.SetIterationTime(varredura.back() / 1000);
    razoes.push_back(varredura.back() / nua.back());
  }
  base->fila.LimparDisponiveisExecucao();
  Restaurar(*base->admin);
  state.counters["varredura_ms"] = Mediana(varredura);
  state.counters["nua_ms"] = Mediana(nua);
  state.counters["consultas_ms"] = Mediana(consultas);
  state.counters["razao"] = Mediana(razoes);
}

// ---------------------------------------------------------------- the queue

constexpr int kEntradasPorEmpresa = 10;
constexpr int kExecutores = 8;

AgendamentoPtr Entrada(int64_t cfg, int32_t empresa, bool especial) {
  auto a = std::make_shared<TnAgendamentoJobs>(especial ? 1 : 2, cfg);
  a->CodigoJobObjeto = 1;
  a->CodigoEmpresa = empresa;
  a->CodigoEstab = 1;
  a->ObjectListRotina.push_back({"{}", false});
  return a;
}

void Relatar(benchmark::State& state, int64_t entradas, double segundos) {
  state.SetComplexityN(entradas);
  const double chamadas = static_cast<double>(state.iterations());
  state.counters["ns_por_entrada"] = segundos * 1e9 / chamadas / static_cast<double>(entradas);
  state.counters["chamadas_por_s"] = chamadas / segundos;
}

// Times `f` alone in each iteration; `entre` runs between, untimed.
template <typename F, typename G>
void Cronometrar(benchmark::State& state, int64_t entradas, F&& f, G&& entre) {
  double total = 0;
  for (auto _ : state) {
    const Clock::MonoTime inicio = Clock::Real().Now();
    f();
    const double s = std::chrono::duration<double>(Clock::Real().Now() - inicio).count();
    total += s;
    state.SetIterationTime(s);
    entre();
  }
  Relatar(state, entradas, total);
}

void BM_Entrega(benchmark::State& state) {
  const int64_t n = state.range(0);
  const auto empresas = static_cast<int32_t>(n / kEntradasPorEmpresa);
  TnFilaAgendamentoJobs fila(Clock::Real());
  int64_t cfg = 0;
  for (; cfg < n; ++cfg) fila.Adicionar(Entrada(cfg, static_cast<int32_t>(cfg % empresas) + 1, cfg % 2 == 0), false);
  // The executors busy with long runs.
  for (int i = 0; i < kExecutores; ++i) fila.GetAgendamentoExecutor(static_cast<uint32_t>(i));
  AgendamentoPtr entregue;
  Cronometrar(
      state, n, [&] { entregue = fila.GetAgendamentoExecutor(kExecutores); },
      [&] {
        if (!entregue) {
          state.SkipWithError("nothing handed out");
          return;
        }
        // Its run ends at once and the scanner queues another: the length stays n.
        fila.RemoverAgendamento(entregue);
        fila.Adicionar(Entrada(cfg++, entregue->CodigoEmpresa, entregue->Especial()), false);
      });
}

void BM_EntregaRepresada(benchmark::State& state) {
  const int64_t n = state.range(0);
  const auto empresas = static_cast<int32_t>(n / kEntradasPorEmpresa);
  TnFilaAgendamentoJobs fila(Clock::Real());
  for (int64_t cfg = 0; cfg < n; ++cfg) {
    fila.Adicionar(Entrada(cfg, static_cast<int32_t>(cfg % empresas) + 1, true), false);
  }
  // The first entry of each company runs: the other nine wait for it.
  for (int32_t i = 0; i < empresas; ++i) fila.GetAgendamentoExecutor(0);
  AgendamentoPtr entregue;
  Cronometrar(
      state, n, [&] { entregue = fila.GetAgendamentoExecutor(1); },
      [&] {
        if (entregue) state.SkipWithError("a dammed entry was handed out");
      });
}

void BM_Enfileirar(benchmark::State& state) {
  const int64_t n = state.range(0);
  const auto empresas = static_cast<int32_t>(n / kEntradasPorEmpresa);
  TnFilaAgendamentoJobs fila(Clock::Real());
  int64_t cfg = 0;
  for (; cfg < n; ++cfg) fila.Adicionar(Entrada(cfg, static_cast<int32_t>(cfg % empresas) + 1, false), false);
  // A configuration not queued yet: the already-queued test walks the whole list.
  AgendamentoPtr nova = Entrada(cfg, static_cast<int32_t>(cfg % empresas) + 1, false);
  Cronometrar(
      state, n,
      [&] {
        if (!fila.AgendamentoJaAdicionado(2, cfg)) fila.Adicionar(nova, false);
      },
      [&] {
        // The head's run ends: the length stays n.
        fila.RemoverAgendamento(fila.Entradas().front());
        ++cfg;
        nova = Entrada(cfg, static_cast<int32_t>(cfg % empresas) + 1, false);
      });
}

// Past 10,000 too: the entries then no longer fit the processor's caches, and
// a linear call keeps its time per entry from there on.
void Tamanhos(benchmark::internal::Benchmark* b) {
  for (int n = 1250; n <= 40'000; n *= 2) b->Arg(n);
  b->UseManualTime()->Complexity(benchmark::oN);
}
BENCHMARK(BM_Entrega)->Apply(Tamanhos);
BENCHMARK(BM_EntregaRepresada)->Apply(Tamanhos);
BENCHMARK(BM_Enfileirar)->Apply(Tamanhos);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  auto registrar = [](const char* nome, pt::DatabaseKind banco) {
    benchmark::RegisterBenchmark(nome, BM_Varredura, banco)
        ->Iterations(kRodadas)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  };
  registrar("BM_Varredura/Sqlite", pt::DatabaseKind::kSqlite);
  if (pt::ServidorPgDeTeste()) {
    registrar("BM_Varredura/Postgres", pt::DatabaseKind::kPostgres);
  } else {
    std::fprintf(stderr,
                 "BM_Varredura/Postgres left out: no PostgreSQL test server (VEMO_TEST_PG_HOST; "
                 "scripts/pg-test-server start)\n");
  }
  benchmark::RunSpecifiedBenchmarks();
  // Before the exit: a PostgreSQL database is dropped on its server.
  Bases().clear();
  benchmark::Shutdown();
  return 0;
}
