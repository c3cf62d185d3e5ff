// DESIGN
// ------
// Thread: one scanner thread per activation of job processing. It owns its
// database connection and shares only the queue (under the queue's lock).
//
// Loop: the window starts where the activation's overdue step stopped
// recording due times (else at 0) and ends at the start instant. Each pass
// queues the generic-process entry once, then scans [start, end] (bounds
// included) on the first pass and afterwards whenever at least the scan
// period (by default one whole minute) separates the bounds, and moves the
// start to the end. A window that starts at 0 starts at its end: that first
// scan covers only the start instant. The pass then waits half the period
// (by default 30 steps of one second) on the injected clock and sets the end
// to now. A failed pass waits too, logs, and keeps both
// bounds, so the same window is scanned again. Consecutive windows share a
// bound: a configuration found twice is kept out by the queue's already-queued
// test.
//
// Scan: the due configurations and their objects are read whole in one
// read-only transaction, then walked in memory: immediate ones first, then the
// others. Each configuration is one write transaction: its builds awaiting an
// executor are committed only when every object was added, and its entry goes
// to the queue after the commit, so a configuration that fails leaves no build
// waiting for an executor that will never come. It then gets a not-processed
// build that carries the error, in a transaction of its own, and its immediate
// mark is cleared (as a run would), so an immediate configuration that keeps
// failing is not written again at every scan; the scan goes on; a failure of
// that write fails the pass.
//
// The queue's check and add are one: each configuration is reserved in the
// queue before its builds are written, and the reservation goes with the add
// (or is dropped on failure), so no other producer queues it in between.
//
// Shutdown: Parar asks the loop to stop (seen at the head of the loop and at
// every wait step) and joins it; the connection is closed after that.
#include "jobs/scheduler/schedule_scanner.h"

#include <time.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include "broker/core/masking.h"
#include "jobs/scheduler/build_inclusion.h"
#include "platform/os/scope_exit.h"
#include "jobs/model/job_package.h"
#include "product/date_time.h"
#include "product/nconfig.h"
#include "platform/rest/json.h"

namespace jobs::scheduler {

namespace json = platform::json;
namespace log = platform::log;
using platform::os::Clock;
using product::DateTime;
using platform::db::Parametros;
using platform::db::TipoCampo;
using platform::db::ResultSet;
using platform::db::ResultSetPtr;
using jobs::model::TnDicSimNao;
using jobs::model::TnDicSimNaoHelper;
using platform::db::TnSQLConnection;
using jobs::model::TnStatusBuildJob;
using platform::db::Valor;
using platform::db::ValorParaSQL;

namespace {

constexpr int kTransacao = 1;
// The job whose routines always end their executor.
constexpr int32_t kJobDescartaExecutor = 9;

std::string Sim() { return std::string(TnDicSimNaoHelper::AsString(TnDicSimNao::kSim)); }

std::string LiteralStatus(TnStatusBuildJob status) {
  return ValorParaSQL(Valor(static_cast<int>(status)), TipoCampo::kInteger);
}

// The due condition. The window is always bound (":pDataIniRange",
// ":pDataFimRange"); the fixed values are literals. The detail query's window
// term leaves out the on-demand test.
std::string CondicaoDevida(bool detalhe) {
  const std::string inativo = LiteralStatus(TnStatusBuildJob::kInativo);
  std::string janela = "JC.DATAHORAPROXEXEC BETWEEN :pDataIniRange AND :pDataFimRange AND JC.STATUS NOT IN (" +
                       inativo + ", " + LiteralStatus(TnStatusBuildJob::kSobDemanda) + ")";
  if (!detalhe) {
    const std::string sob_demanda = ValorParaSQL(Valor("0"), TipoCampo::kString);
    janela += " AND ((JA.SOBDEMANDA = " + sob_demanda + ") OR (JA.SOBDEMANDA IS NULL))";
  }
  const std::string imediato =
      "JC.EXECUTARIMEDIATO = " + ValorParaSQL(Valor(Sim()), TipoCampo::kString) + " AND JC.STATUS <> " + inativo;
  const std::string vencido = "(JC.DATAHORAPROXEXEC <= :pDataFimRange) AND (JC.STATUS IN (" +
                              LiteralStatus(TnStatusBuildJob::kVencido) + "))";
  return "(" + janela + ") OR (" + imediato + ") OR (" + vencido + ")";
}

constexpr std::string_view kSqlPrimeiraExecucao =
    "SELECT MIN(DATAHORAEXECUCAO) AS DATAHORAEXECUCAOMIN FROM JOBCONFIGURACAODET JBC "
    "JOIN JOBBUILD JB ON JBC.CODIGOBUILDULTIMO = JB.CODIGOBUILD "
    "WHERE JBC.CODIGOJOB = :pCodigoJob AND JBC.CODIGOJOBCFG = :pCodigoJobCfg";

// A local date-time as the wall-clock instant that FormatDateTime writes.
DateTime ParaDateTime(DataHora value) {
  using namespace std::chrono;
  const local_days dias = floor<days>(value);
  const year_month_day ymd{dias};
  const hh_mm_ss<milliseconds> hms{value - dias};
  struct tm tm {};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = static_cast<int>(hms.hours().count());
  tm.tm_min = static_cast<int>(hms.minutes().count());
  tm.tm_sec = static_cast<int>(hms.seconds().count());
  tm.tm_isdst = -1;
  return system_clock::from_time_t(mktime(&tm)) + hms.subseconds();
}

std::string TextoDataHora(DataHora value) {
  const product::LocaleFormat settings = product::FormatSettings();
  return product::FormatDateTime(settings.short_date_format + " " + settings.long_time_format,
                                            ParaDateTime(value), settings);
}

// Rolls back the open transaction; a failure here only repeats the one that
// brought us here, which the caller reports.
void RollBackQuieto(TnSQLConnection& con) {
  try {
    con.RollBack(kTransacao);
  } catch (const std::exception&) {
  }
}

}  // namespace

std::string SqlConfiguracoes() {
  return "SELECT JC.CODIGOJOB, JC.CODIGOJOBCFG, JC.CODIGOJOBAGENDA, JC.CODIGOEMPRESA, JC.CODIGOESTAB, "
         "JC.EXECUTARIMEDIATO, JC.DATAHORAPROXEXEC FROM JOBCONFIGURACAO JC "
         "JOIN JOBAGENDA JA ON JA.CODIGOJOB = JC.CODIGOJOB AND JA.CODIGOJOBAGENDA = JC.CODIGOJOBAGENDA WHERE " +
         CondicaoDevida(false) + " ORDER BY JC.EXECUTARIMEDIATO DESC, JC.CODIGOJOBAGENDA, JC.CODIGOJOB, JC.CODIGOJOBCFG";
}

std::string SqlObjetos() {
  return "SELECT JC.CODIGOJOB, JC.CODIGOJOBCFG, JO.NOMECLASSE, JO.CODIGOJOBOBJETO FROM JOBCONFIGURACAO JC "
         "JOIN JOBCONFIGURACAODET JCD ON JCD.CODIGOJOB = JC.CODIGOJOB AND JCD.CODIGOJOBCFG = JC.CODIGOJOBCFG "
         "JOIN JOBOBJETO JO ON JO.CODIGOJOB = JCD.CODIGOJOB AND JO.CODIGOJOBOBJETO = JCD.CODIGOJOBOBJETO WHERE " +
         CondicaoDevida(true) + " ORDER BY JC.EXECUTARIMEDIATO DESC, JC.CODIGOJOB, JC.CODIGOJOBCFG, JO.CODIGOJOBOBJETO";
}

TnThreadAgendamentoJobs::TnThreadAgendamentoJobs(TnFilaAgendamentoJobs& fila,
                                                 platform::db::SQLConnectionPtr connection, Clock& clock,
                                                 OpcoesAgendamento opcoes)
    : fila_(fila),
      connection_(std::move(connection)),
      con_thread_(connection_.get()),
      clock_(clock),
      opcoes_(std::move(opcoes)),
      sql_config_(SqlConfiguracoes()),
      sql_config_det_(SqlObjetos()) {
  Log("TnThreadAgendamentoJobs.Create");
}

TnThreadAgendamentoJobs::~TnThreadAgendamentoJobs() {
  Parar();
  connection_.reset();
  Log("TnThreadAgendamentoJobs.Destroy");
}

void TnThreadAgendamentoJobs::Start() {
  if (iniciado_.exchange(true)) return;
  thread_ = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

void TnThreadAgendamentoJobs::Parar() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void TnThreadAgendamentoJobs::BuscarAgendamentosForTest(DataHora ini, DataHora fim) {
  data_ini_range_ = ini;
  data_fim_range_ = fim;
  BuscarAgendamentos();
}

void TnThreadAgendamentoJobs::Log(std::string_view texto, log::Level level) { GerarLog(texto, level, clock_); }

void TnThreadAgendamentoJobs::Execute(std::stop_token stop) {
  platform::os::ScopeExit fim([this] { finalizado_.store(true); });
  data_fim_range_ = Agora(clock_);
  data_ini_range_ = std::min(opcoes_.inicio_janela, data_fim_range_);
  while (!stop.stop_requested()) {
    std::string erro;
    bool falhou = false;
    try {
      Passo();
    } catch (const std::exception& e) {
      falhou = true;
      erro = e.what();
    } catch (...) {
      falhou = true;
      erro = "erro desconhecido";
    }
    if (falhou) {
      try {
        con_thread_.ControleConexao(false);
      } catch (const std::exception&) {
      }
    }
    Esperar(stop);
    if (falhou) {
      // Both bounds stay: the next pass scans the same window again.
      Log("Erro ThreadAgendamento: " + erro, log::kError);
    } else {
      data_fim_range_ = Agora(clock_);
    }
  }
}

void TnThreadAgendamentoJobs::Passo() {
  con_thread_.ControleConexao(true);
  if (!executou_processos_genericos_) ExecutarProcessosGenericos();
  // The first window is scanned at once, however short: it starts where the
  // activation stopped recording due times.
  const auto largura = data_fim_range_ >= data_ini_range_ ? data_fim_range_ - data_ini_range_
                                                          : data_ini_range_ - data_fim_range_;
  if (!buscou_ || largura >= opcoes_.periodo) {
    if (data_ini_range_ == DataHora{}) data_ini_range_ = data_fim_range_;
    BuscarAgendamentos();
    data_ini_range_ = data_fim_range_;
    buscou_ = true;
  }
  con_thread_.ControleConexao(false);
}

void TnThreadAgendamentoJobs::Esperar(std::stop_token stop) {
  using std::chrono::milliseconds;
  constexpr milliseconds kPasso{1000};
  // Never less than a millisecond: a zero period must not spin.
  for (milliseconds resta = std::max(opcoes_.periodo / 2, milliseconds(1)); resta > milliseconds(0);
       resta -= kPasso) {
    if (stop.stop_requested() || !clock_.SleepFor(std::min(resta, kPasso), stop)) return;
  }
}

void TnThreadAgendamentoJobs::BuscarAgendamentos() {
  Log("TnThreadAgendamentoJobs.BuscarAgendamentos: " + TextoDataHora(data_ini_range_) + " - " +
      TextoDataHora(data_fim_range_));
  TnSQLConnection& con = con_thread_.GetReceivedConnection();
  const Parametros janela{{"pDataIniRange", Valor(data_ini_range_)}, {"pDataFimRange", Valor(data_fim_range_)}};

  std::vector<Configuracao> configuracoes;
  ObjetosPorConfiguracao objetos;
  con.StartTransaction(kTransacao, false);
  try {
    ResultSetPtr cur_config = platform::db::ExecutarSQL(sql_config_, janela, con);
    for (ResultSet& ds = *cur_config; !ds.Eof(); ds.Next()) {
      Configuracao c;
      c.codigo_job = static_cast<int32_t>(ds.FieldByName("CODIGOJOB").AsInteger());
      c.codigo_job_cfg = ds.FieldByName("CODIGOJOBCFG").AsInteger();
      c.codigo_job_agenda = static_cast<int32_t>(ds.FieldByName("CODIGOJOBAGENDA").AsInteger());
      c.codigo_empresa = static_cast<int32_t>(ds.FieldByName("CODIGOEMPRESA").AsInteger());
      c.codigo_estab = static_cast<int32_t>(ds.FieldByName("CODIGOESTAB").AsInteger());
      c.executar_imediato = ds.FieldByName("EXECUTARIMEDIATO").AsString();
      const Valor& prox = ds.FieldByName("DATAHORAPROXEXEC");
      if (!prox.IsNull()) c.data_hora_prox_exec = prox.AsDateTime();
      configuracoes.push_back(std::move(c));
    }
    platform::db::DestruirSQL(cur_config);
    if (!configuracoes.empty()) {
      ResultSetPtr cur_det = platform::db::ExecutarSQL(sql_config_det_, janela, con);
      for (ResultSet& ds = *cur_det; !ds.Eof(); ds.Next()) {
        const auto chave = std::make_pair(static_cast<int32_t>(ds.FieldByName("CODIGOJOB").AsInteger()),
                                          ds.FieldByName("CODIGOJOBCFG").AsInteger());
        Objeto o;
        o.nome_classe = ds.FieldByName("NOMECLASSE").AsString();
        o.codigo_job_objeto = static_cast<int32_t>(ds.FieldByName("CODIGOJOBOBJETO").AsInteger());
        objetos[chave].push_back(std::move(o));
      }
    }
    con.Commit(kTransacao);
  } catch (...) {
    RollBackQuieto(con);
    throw;
  }
  if (configuracoes.empty()) return;
  PercorrerConfiguracoes(configuracoes, objetos, true);
  PercorrerConfiguracoes(configuracoes, objetos, false);
}

void TnThreadAgendamentoJobs::PercorrerConfiguracoes(const std::vector<Configuracao>& configuracoes,
                                                     const ObjetosPorConfiguracao& objetos, bool imediato) {
  static const std::vector<Objeto> kNenhum;
  const std::string sim = Sim();
  for (const Configuracao& cfg : configuracoes) {
    // Anything but yes is not immediate, so every due row is walked once.
    if ((cfg.executar_imediato == sim) != imediato) continue;
    // Held from the check to the add: a run-now of the same configuration
    // cannot be queued while this one's builds are written.
    ReservaFila reserva = fila_.Reservar(cfg.codigo_job, cfg.codigo_job_cfg);
    if (!reserva.Reservada()) continue;
    const auto it = objetos.find({cfg.codigo_job, cfg.codigo_job_cfg});
    const std::vector<Objeto>& objs = it == objetos.end() ? kNenhum : it->second;
    const Objeto* atual = nullptr;
    try {
      AdicionarAgendamento(cfg, objs, atual, std::move(reserva));
    } catch (const std::exception& e) {
      AdicionarBuildErro(cfg, atual, e.what());
    }
  }
}

void TnThreadAgendamentoJobs::AdicionarAgendamento(const Configuracao& cfg, const std::vector<Objeto>& objetos,
                                                   const Objeto*& atual, ReservaFila reserva) {
  Log("TnThreadAgendamentoJobs.AdicionarAgendamento - Inicio", log::kTrace);
  auto agendamento = std::make_shared<TnAgendamentoJobs>(cfg.codigo_job, cfg.codigo_job_cfg);
  TnSQLConnection& con = con_thread_.GetReceivedConnection();
  const std::string sim = Sim();
  con.StartTransaction(kTransacao);
  try {
    for (const Objeto& objeto : objetos) {
      atual = &objeto;
      Log("Adicionando rotina no agendamento");
      agendamento->CodigoEmpresa = cfg.codigo_empresa;
      agendamento->CodigoEstab = cfg.codigo_estab;
      agendamento->ExecutarImediato = cfg.executar_imediato == sim;
      agendamento->CodigoJobObjeto = objeto.codigo_job_objeto;

      jobs::model::TnZabriProcDadoRecuperaParam dados;
      dados.codigo_job = cfg.codigo_job;
      dados.codigo_job_cfg = cfg.codigo_job_cfg;
      dados.codigo_job_objeto = objeto.codigo_job_objeto;
      dados.data_ini_range = data_ini_range_;
      dados.data_fim_range = data_fim_range_;
      dados.nome_classe = objeto.nome_classe;
      dados.connection = &con;
      dados.ehExecutorJobs = true;
      TnRotinaJobs rotina;
      rotina.Parametros = jobs::model::TZoltRecuperaParametro::GetJson(dados, clock_);
      // Object parameters are the customer's; a password among them stays out of the log.
      Log("Parâmetros: " + broker::core::LimparSenhas(rotina.Parametros));

      rotina.DescartaVemo = DescartaVemo(cfg.codigo_job);
      Log(std::string("Descartar ZoltExe: ") + (rotina.DescartaVemo ? "Sim" : "Não"));

      Log("Criando build");
      TnInclusaoBuildJobs(con, clock_).AdicionarBuildAguardandoExecutor(rotina);
      agendamento->ObjectListRotina.push_back(std::move(rotina));
    }
    con.Commit(kTransacao);
  } catch (...) {
    RollBackQuieto(con);
    throw;
  }
  if (!fila_.Adicionar(std::move(agendamento), false, std::move(reserva))) {
    // A stop closed the queue meanwhile; it deletes the builds awaiting an executor.
    Log("TnThreadAgendamentoJobs.AdicionarAgendamento - Fila encerrada");
  }
  Log("TnThreadAgendamentoJobs.AdicionarAgendamento - Fim", log::kTrace);
}

bool TnThreadAgendamentoJobs::DescartaVemo(int32_t codigo_job) const {
  const bool reaproveitar = opcoes_.reaproveitar_executor
                                ? opcoes_.reaproveitar_executor()
                                : product::nConfig().GetReaproveitarExecutorJobs();
  return !reaproveitar || codigo_job == kJobDescartaExecutor;
}

void TnThreadAgendamentoJobs::AdicionarBuildErro(const Configuracao& cfg, const Objeto* objeto,
                                                 const std::string& mensagem) {
  const std::string hoje = product::FormatDateTime(
      product::FormatSettings().short_date_format, product::Date(clock_));
  jobs::model::MembrosBuildNovo membros;
  membros.codigo_job = cfg.codigo_job;
  membros.codigo_job_cfg = cfg.codigo_job_cfg;
  membros.codigo_job_objeto = objeto != nullptr ? objeto->codigo_job_objeto : 0;
  membros.codigo_job_agenda = std::to_string(cfg.codigo_job_agenda);
  membros.data_ini = hoje;
  membros.data_fim = hoje;
  json::Object o;
  jobs::model::AdicionarMembrosBuildNovo(o, membros);
  o["pMensagemErro"] = mensagem;
  const std::string params = json::Serialize(o);

  TnSQLConnection& con = con_thread_.GetReceivedConnection();
  con.StartTransaction(kTransacao);
  try {
    DataHora primeira = cfg.data_hora_prox_exec;
    ResultSetPtr ds = platform::db::ExecutarSQL(
        kSqlPrimeiraExecucao,
        {{"pCodigoJob", Valor(cfg.codigo_job)}, {"pCodigoJobCfg", Valor(cfg.codigo_job_cfg)}}, con);
    if (!ds->Eof()) {
      const Valor& minima = ds->FieldByName("DATAHORAEXECUCAOMIN");
      if (!minima.IsNull()) primeira = minima.AsDateTime();
    }
    TnInclusaoBuildJobs(con, clock_).AdicionarBuildNaoProcessado(params, primeira);
    // As a run would: an immediate configuration that cannot be queued would
    // otherwise be found, and fail, at every scan.
    jobs::model::LimparExecutarImediato(con, cfg.codigo_job, cfg.codigo_job_cfg);
    con.Commit(kTransacao);
  } catch (...) {
    RollBackQuieto(con);
    throw;
  }
}

void TnThreadAgendamentoJobs::ExecutarProcessosGenericos() {
  // Marked done also when queuing failed: the entry is never queued twice.
  platform::os::ScopeExit fim([this] {
    Log("TnThreadAgendamentoJobs.ExecutarProcessosGenericos");
    executou_processos_genericos_ = true;
  });
  auto agendamento = std::make_shared<TnAgendamentoJobs>(-1, -1);
  agendamento->ExecutorProcessoGenerico = true;
  TnRotinaJobs rotina;
  rotina.Parametros = "{}";
  rotina.DescartaVemo = true;
  agendamento->ObjectListRotina.push_back(std::move(rotina));
  fila_.Adicionar(std::move(agendamento), true);
}

}  // namespace jobs::scheduler
