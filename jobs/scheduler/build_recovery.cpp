// DESIGN
// ------
// Runs once per activation, on the activating thread and the orchestrator's
// connection, before any scheduler or executor thread of that activation
// exists; no lock is taken.
//
// Each writing step is its own transaction, so a step that fails leaves the
// tables as they were and the next step still runs. Step 3 reads the pending
// builds and the period parameters of their objects whole, in read-only
// transactions, then closes the builds one by one, each in a transaction of
// its own: a build whose closing fails is rolled back alone and stays pending
// for the next activation.
//
// The cancellation text is written as JSON with its line break escaped, so
// the build writer reads its "Error" member and records the build as failed.
//
// Each due time of a configuration ends as one record. A cancelled build that
// was queued for its configuration's next run is that due time's record, so
// its closing moves the next run one step on, in the same transaction; the
// overdue step then records the due times after it, up to the activation.
#include "jobs/scheduler/build_recovery.h"

#include <time.h>

#include <chrono>
#include <exception>
#include <optional>
#include <set>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "jobs/scheduler/job_model.h"
#include "jobs/model/job_package.h"
#include "product/date_time.h"
#include "product/package_logs.h"
#include "platform/rest/json.h"
#include "platform/rest/logging.h"

namespace jobs::scheduler {

namespace json = platform::json;
namespace log = platform::log;
namespace db = platform::db;
using db::TipoCampo;
using db::ResultSetPtr;
using jobs::model::TnStatusBuildJob;
using db::Valor;
using db::ValorParaSQL;

namespace {

constexpr int kTransacao = 1;

std::string LiteralStatus(TnStatusBuildJob status) {
  return ValorParaSQL(Valor(static_cast<int>(status)), TipoCampo::kInteger);
}

std::string LiteralSimNao(jobs::model::TnDicSimNao valor) {
  return ValorParaSQL(Valor(jobs::model::TnDicSimNaoHelper::AsString(valor)), TipoCampo::kString);
}

// Processing and awaiting an executor, as "(2, 10)".
std::string StatusPendentes() {
  return "(" + LiteralStatus(TnStatusBuildJob::kProcessando) + ", " +
         LiteralStatus(TnStatusBuildJob::kAguardandoExecutor) + ")";
}

std::string SqlBuildsPendentes() {
  return "SELECT JB.CODIGOJOB, JB.CODIGOJOBCFG, JB.CODIGOJOBOBJETO, JB.CODIGOBUILD, JC.CODIGOJOBAGENDA, "
         "JC.DATAHORAPROXEXEC, JB.DATAHORAEXECUCAO FROM JOBBUILD JB JOIN JOBCONFIGURACAO JC ON JC.CODIGOJOB = JB.CODIGOJOB "
         "AND JC.CODIGOJOBCFG = JB.CODIGOJOBCFG WHERE JB.STATUS IN " +
         StatusPendentes() + " ORDER BY JB.CODIGOJOB, JB.CODIGOJOBCFG, JB.CODIGOJOBOBJETO, JB.CODIGOBUILD";
}

std::string SqlParametrosPendentes() {
  return "SELECT DP.CODIGOJOB, DP.CODIGOJOBCFG, DP.CODIGOJOBOBJETO, JB.CODIGOBUILD, JP.PARAMETRO, DP.VALOR "
         "FROM JOBBUILD JB JOIN JOBCONFIGURACAODETPARAM DP ON DP.CODIGOJOB = JB.CODIGOJOB "
         "AND DP.CODIGOJOBCFG = JB.CODIGOJOBCFG AND DP.CODIGOJOBOBJETO = JB.CODIGOJOBOBJETO "
         "JOIN JOBPARAMETRO JP ON JP.CODIGOJOBPARAMETRO = DP.CODIGOJOBPARAMETRO WHERE UPPER(JP.PARAMETRO) IN (" +
         ValorParaSQL(Valor("PPERIDOCOMPETENCIA"), TipoCampo::kString) + ", " +
         ValorParaSQL(Valor("PQTDDIAANT"), TipoCampo::kString) + ") AND JB.STATUS IN " + StatusPendentes() +
         " ORDER BY DP.CODIGOJOB, DP.CODIGOJOBCFG, DP.CODIGOJOBOBJETO, JB.CODIGOBUILD";
}

struct BuildPendente {
  int64_t codigo_job = 0;
  int64_t codigo_job_cfg = 0;
  int64_t codigo_job_objeto = 0;
  int64_t codigo_build = 0;
  std::string codigo_job_agenda;
  Valor data_hora_prox_exec;
  Valor data_hora_execucao;  // when the build was queued, or started
};

using ChaveBuild = std::tuple<int64_t, int64_t, int64_t, int64_t>;

ChaveBuild Chave(const BuildPendente& b) {
  return {b.codigo_job, b.codigo_job_cfg, b.codigo_job_objeto, b.codigo_build};
}

// Whether the build was written (or taken) once its configuration's next run
// had come: then it is that due time's run. A run asked for ahead of it (run
// now, run immediately) covers no due time.
bool CobreProximaExecucao(const BuildPendente& b) {
  return !b.data_hora_prox_exec.IsNull() && !b.data_hora_execucao.IsNull() &&
         b.data_hora_prox_exec.AsDateTime() <= b.data_hora_execucao.AsDateTime();
}


}  // namespace

std::string ConteudoBuildCancelado() {
  const std::string texto(kMensagemBuildCancelado);
  json::Value valor;
  valor = texto;
  return "{\"Error\": " + json::Serialize(valor) + "}";
}

void TnMoverBuildFalhaJobs::MoverJobsProcessandoParaFalha() {
  DespriorizarAgendamentos();
  ExcluirBuildsDuplicados();
  FalharBuildsPendentes();
  AjustarConfiguracoesAgendado();
}

int64_t TnMoverBuildFalhaJobs::ExecutarPasso(const std::string& sql) {
  connection_.StartTransaction(kTransacao);
  try {
    const int64_t n = connection_.ExecuteDirect(sql);
    connection_.Commit(kTransacao);
    return n;
  } catch (...) {
    RollBackSemFalha(kTransacao, connection_);
    throw;
  }
}

// A failed step goes to the program's log at error level as well: the job log
// is written only while its setting is on.
void TnMoverBuildFalhaJobs::DespriorizarAgendamentos() {
  try {
    const int64_t n = ExecutarPasso("UPDATE JOBCONFIGURACAO SET EXECUTARIMEDIATO = " +
                                    LiteralSimNao(jobs::model::TnDicSimNao::kNao) +
                                    " WHERE EXECUTARIMEDIATO = " + LiteralSimNao(jobs::model::TnDicSimNao::kSim));
    GerarLog(std::to_string(n) + " Jobs despriorizados!", log::kInfo, clock_);
  } catch (const std::exception& e) {
    GerarLog(std::string("Erro ao despriorizar agendamentos:\r\n") + e.what(), log::kError, clock_);
  }
}

void TnMoverBuildFalhaJobs::ExcluirBuildsDuplicados() {
  try {
    const int64_t n = ExecutarPasso(
        "DELETE FROM JOBBUILD WHERE STATUS IN " + StatusPendentes() +
        " AND CODIGOBUILD < (SELECT MAX(JB2.CODIGOBUILD) FROM JOBBUILD JB2 WHERE JB2.CODIGOJOBCFG = "
        "JOBBUILD.CODIGOJOBCFG AND JB2.CODIGOJOB = JOBBUILD.CODIGOJOB AND JB2.STATUS IN " +
        StatusPendentes() + " ) ");
    GerarLog(std::to_string(n) + " Jobs duplicados excluídos!", log::kInfo, clock_);
  } catch (const std::exception& e) {
    GerarLog(std::string("Erro ao excluír jobbuilds duplicados:\r\n") + e.what(), log::kError, clock_);
  }
}

void TnMoverBuildFalhaJobs::FalharBuildsPendentes() {
  // A load: one read-only transaction; its failure ends the recovery.
  auto carregar = [this](const std::string& sql) {
    connection_.StartTransaction(kTransacao, false);
    try {
      ResultSetPtr ds = db::ExecutarSQL(sql, {}, connection_);
      connection_.Commit(kTransacao);
      return ds;
    } catch (const std::exception& e) {
      RollBackSemFalha(kTransacao, connection_);
      throw std::runtime_error("Erro ao carregar os dados!\r\n" + sql + "\r\n" + e.what());
    }
  };

  std::vector<BuildPendente> builds;
  {
    ResultSetPtr master = carregar(SqlBuildsPendentes());
    for (; !master->Eof(); master->Next()) {
      BuildPendente b;
      b.codigo_job = master->FieldByName("CODIGOJOB").AsInteger();
      b.codigo_job_cfg = master->FieldByName("CODIGOJOBCFG").AsInteger();
      b.codigo_job_objeto = master->FieldByName("CODIGOJOBOBJETO").AsInteger();
      b.codigo_build = master->FieldByName("CODIGOBUILD").AsInteger();
      b.codigo_job_agenda = master->FieldByName("CODIGOJOBAGENDA").AsString();
      b.data_hora_prox_exec = master->FieldByName("DATAHORAPROXEXEC");
      b.data_hora_execucao = master->FieldByName("DATAHORAEXECUCAO");
      builds.push_back(std::move(b));
    }
  }
  if (builds.empty()) return;

  // The builds with period parameters; only these get a period of their own.
  std::set<ChaveBuild> com_periodo;
  {
    ResultSetPtr detail = carregar(SqlParametrosPendentes());
    for (; !detail->Eof(); detail->Next()) {
      com_periodo.insert({detail->FieldByName("CODIGOJOB").AsInteger(), detail->FieldByName("CODIGOJOBCFG").AsInteger(),
                          detail->FieldByName("CODIGOJOBOBJETO").AsInteger(),
                          detail->FieldByName("CODIGOBUILD").AsInteger()});
    }
  }
  GerarLog("Foi identificado " + std::to_string(builds.size()) +
          " registro(s) de JobBuild com status processando ou aguardando executor",
      log::kInfo, clock_);

  const std::string nao = std::string(jobs::model::TnDicSimNaoHelper::AsString(jobs::model::TnDicSimNao::kNao));
  const std::string sim = std::string(jobs::model::TnDicSimNaoHelper::AsString(jobs::model::TnDicSimNao::kSim));
  const std::string conteudo = ConteudoBuildCancelado();
  for (const BuildPendente& b : builds) {
    try {
      GerarLog("Movendo build PROCESSANDO para FALHA!", log::kInfo, clock_);
      connection_.StartTransaction(kTransacao);
      try {
        std::optional<jobs::model::PeriodoExecucao> periodo;
        if (com_periodo.contains(Chave(b))) {
          // The period is counted from the run the configuration was waiting for.
          const DataHora base =
              b.data_hora_prox_exec.IsNull() ? Agora(clock_) : b.data_hora_prox_exec.AsDateTime();
          const jobs::model::PeriodoExecucao p =
              jobs::model::GetPeriodoExecucao(connection_, static_cast<int32_t>(b.codigo_job), b.codigo_job_cfg,
                                      static_cast<int32_t>(b.codigo_job_objeto), base);
          if (p.encontrado) periodo = p;
        }
        const std::string objeto = std::to_string(b.codigo_job_objeto);
        product::TnpqPowerParam bag;
        bag.Set("pNomeJobPai", "");
        bag.Set("pNomeJobFilho", "");
        bag.Set("pCodigoBuild", std::to_string(b.codigo_build));
        bag.Set("pCodigoBuildFilho", "0");
        bag.Set("pCodigoJob", std::to_string(b.codigo_job));
        bag.Set("pTipoRotina", objeto);
        bag.Set("pObjetoJob", objeto);
        bag.Set("pEhMoverArquivo", nao);
        bag.Set("pPastaArquivo", "");
        bag.Set("pCodigoJobAgenda", b.codigo_job_agenda);
        bag.Set("pFinalizarJob", sim);
        bag.Set("pIniciar", sim);
        bag.Set("pCodigoEmpresa", "0");
        bag.Set("pCodigoEstab", "0");
        bag.Set("pConteudo", conteudo);
        bag.Set("pDuracao", "0");
        bag.Set("pCodigoJobCfg", std::to_string(b.codigo_job_cfg));
        bag.Set("pNomeExecutor", "");
        if (periodo) {
          bag.Set("ParamDataIni", jobs::model::TextoData(periodo->inicio));
          bag.Set("ParamDataFim", jobs::model::TextoData(periodo->fim));
        }
        jobs::model::TZoltsBuscarBuilds writer(bag, clock_);
        writer.SetConnection(connection_);
        writer.UpdateBuild();
        // The cancelled run stands for the due time it was queued for: the
        // next run moves one step past it, so the overdue step that follows
        // records only the due times after it.
        if (CobreProximaExecucao(b)) {
          jobs::model::MoverProximaExecucao(connection_, b.codigo_job, b.codigo_job_cfg, b.data_hora_prox_exec.AsDateTime());
        }
        connection_.Commit(kTransacao);
      } catch (...) {
        RollBackSemFalha(kTransacao, connection_);
        throw;
      }
    } catch (const std::exception& e) {
      GerarLog("Falha ao mover build (Job " + std::to_string(b.codigo_job) + "/Build " + std::to_string(b.codigo_build) +
              "): " + e.what(),
          log::kError, clock_);
    }
  }
}

void TnMoverBuildFalhaJobs::AjustarConfiguracoesAgendado() {
  try {
    // "AS": SQLite takes the alias of an UPDATE only in that form; PostgreSQL takes both.
    const int64_t n =
        ExecutarPasso("UPDATE JOBCONFIGURACAO AS JC SET STATUS = " + LiteralStatus(TnStatusBuildJob::kAgendado) +
                      " WHERE JC.STATUS IN " + StatusPendentes());
    GerarLog(std::to_string(n) + " Jobs ajustados para AGENDADO!", log::kInfo, clock_);
  } catch (const std::exception& e) {
    GerarLog("Erro ao mover jobs aguardando executor/processando da tabela JobConfiguracao!\r\n" + std::string(e.what()),
        log::kError, clock_);
  }
}

}  // namespace jobs::scheduler
