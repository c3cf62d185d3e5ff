// DESIGN
// ------
// Runs once per activation, on the activating thread and the orchestrator's
// connection, after the crash recovery and before any scheduler or executor
// thread of that activation exists; no lock is taken.
//
// The overdue rows are read whole in one read-only transaction, with the
// current time T bound (taken once), and so are the due times of each
// overdue configuration from its next run up to T. Each row is one write
// transaction: one build per due time, then the configuration's next run set
// to its first due time at or after T, so a row that fails leaves neither a
// build nor a moved next run behind. Every object of a configuration records
// the same due times, read before any was written.
//
// Each due time of a configuration thus ends as one record: the crash
// recovery before this step already moved the next run past the due time its
// cancelled build stands for, everything before T is recorded here, and the
// scanner's first window starts at T.
//
// Configurations whose build failed are set inactive at the end, with one
// statement whose conditions are grouped in brackets and whose codes are bound.
#include "jobs/scheduler/overdue_builds.h"

#include <exception>
#include <stdexcept>
#include <string_view>

#include "jobs/scheduler/job_model.h"
#include "jobs/model/job_package.h"
#include "product/date_time.h"
#include "product/package_logs.h"
#include "platform/rest/logging.h"

namespace jobs::scheduler {

namespace log = platform::log;
namespace db = platform::db;
using db::TipoCampo;
using jobs::model::TnStatusBuildJob;
using db::Valor;
using db::ValorParaSQL;

namespace {

constexpr int kTransacao = 1;

std::string LiteralInativo() {
  return ValorParaSQL(Valor(static_cast<int>(TnStatusBuildJob::kInativo)), TipoCampo::kInteger);
}

std::string SqlConfiguracoesVencidas() {
  return "SELECT JC.CODIGOJOB, JCD.CODIGOJOBOBJETO, JC.CODIGOJOBCFG, JC.CODIGOJOBAGENDA, JC.DATAHORAPROXEXEC "
         "FROM JOBCONFIGURACAO JC JOIN JOBCONFIGURACAODET JCD ON JCD.CODIGOJOB = JC.CODIGOJOB "
         "AND JCD.CODIGOJOBCFG = JC.CODIGOJOBCFG JOIN JOBAGENDA AG ON AG.CODIGOJOB = JC.CODIGOJOB "
         "AND AG.CODIGOJOBAGENDA = JC.CODIGOJOBAGENDA "
         "WHERE (JC.DATAHORAPROXEXEC < :pDATAHORAPROXEXEC) AND (AG.SOBDEMANDA IS NULL OR AG.SOBDEMANDA <> " +
         ValorParaSQL(Valor(jobs::model::TnDicSimNaoHelper::AsString(jobs::model::TnDicSimNao::kSim)), TipoCampo::kString) +
         ") AND (JC.STATUS <> " + LiteralInativo() +
         ") ORDER BY JC.CODIGOJOBAGENDA, JC.CODIGOJOB, JCD.CODIGOJOBOBJETO, JC.CODIGOJOBCFG";
}

// The failed configurations as the log names them: "(CODIGOJOB = 7 and
// CODIGOJOBCFG = 2) or (...)", one term per failed row.
std::string TextoFiltro(const std::vector<std::pair<int64_t, int64_t>>& falhas) {
  std::string filtro;
  for (const auto& [job, cfg] : falhas) {
    if (!filtro.empty()) filtro += " or ";
    filtro += "(CODIGOJOB = " + std::to_string(job) + " and CODIGOJOBCFG = " + std::to_string(cfg) + ")";
  }
  return filtro;
}

}  // namespace

DataHora TnBuildVemoInativoJobs::IncluirBuildsVemoInativo() {
  const Carga carga = CarregarConfiguracoesVencidas();
  if (carga.linhas.empty()) return carga.agora;
  const std::string hoje = product::FormatDateTime(product::FormatSettings().short_date_format, product::Date(clock_));
  for (const auto& [chave, v] : carga.vencimentos) {
    if (v.completo) continue;
    GerarLog("Job " + std::to_string(chave.first) + "/" + std::to_string(chave.second) + ": mais de " +
                 std::to_string(kMaximoVencimentosRegistrados) +
                 " execuções vencidas; as seguintes não foram registradas.",
             log::kWarning, clock_);
  }
  Falhas falhas;
  for (const Linha& linha : carga.linhas) {
    try {
      IncluirBuildInativo(linha, carga.vencimentos.at({linha.codigo_job, linha.codigo_job_cfg}), hoje);
    } catch (const std::exception& e) {
      falhas.emplace_back(linha.codigo_job, linha.codigo_job_cfg);
      GerarLog("Erro ao mover Job para Inativo\r\n" + TextoFiltro(falhas) + "\r\n" + e.what(), log::kError, clock_);
    }
  }
  if (!falhas.empty()) DesativarForcadamente(falhas);
  return carga.agora;
}

TnBuildVemoInativoJobs::Carga TnBuildVemoInativoJobs::CarregarConfiguracoesVencidas() {
  Carga carga;
  carga.agora = Agora(clock_);
  const DataHora agora = carga.agora;
  std::vector<Linha>& linhas = carga.linhas;
  connection_.StartTransaction(kTransacao, false);
  try {
    // The time is always bound, on either database.
    db::ResultSetPtr ds =
        db::ExecutarSQL(SqlConfiguracoesVencidas(), {{"pDATAHORAPROXEXEC", Valor(agora)}}, connection_);
    for (; !ds->Eof(); ds->Next()) {
      Linha l;
      l.codigo_job = ds->FieldByName("CODIGOJOB").AsInteger();
      l.codigo_job_objeto = ds->FieldByName("CODIGOJOBOBJETO").AsInteger();
      l.codigo_job_cfg = ds->FieldByName("CODIGOJOBCFG").AsInteger();
      l.codigo_job_agenda = ds->FieldByName("CODIGOJOBAGENDA").AsString();
      linhas.push_back(std::move(l));
    }
    for (const Linha& l : linhas) {
      const std::pair<int64_t, int64_t> chave{l.codigo_job, l.codigo_job_cfg};
      if (carga.vencimentos.contains(chave)) continue;
      carga.vencimentos.emplace(
          chave, jobs::model::VencimentosAte(connection_, l.codigo_job, l.codigo_job_cfg, agora, kMaximoVencimentosRegistrados));
    }
    connection_.Commit(kTransacao);
  } catch (const std::exception& e) {
    RollBackSemFalha(kTransacao, connection_);
    throw std::runtime_error(std::string("Erro ao Carregar os Dados da Configuração!\r\n") + e.what());
  }
  return carga;
}

void TnBuildVemoInativoJobs::IncluirBuildInativo(const Linha& linha, const jobs::model::VencimentosConfiguracao& vencimentos,
                                                 const std::string& hoje) {
  jobs::model::MembrosBuildNovo membros;
  membros.codigo_job = static_cast<int32_t>(linha.codigo_job);
  membros.codigo_job_cfg = linha.codigo_job_cfg;
  membros.codigo_job_objeto = static_cast<int32_t>(linha.codigo_job_objeto);
  membros.codigo_job_agenda = linha.codigo_job_agenda;
  membros.data_ini = hoje;
  membros.data_fim = hoje;
  product::TnpqPowerParam bag;
  jobs::model::AdicionarMembrosBuildNovo(bag, membros);

  connection_.StartTransaction(kTransacao);
  try {
    jobs::model::TZoltsBuscarBuilds writer(bag, clock_);
    writer.SetConnection(connection_);
    for (DataHora vencimento : vencimentos.datas) {
      writer.InserirBuildNaoProcessado(TnStatusBuildJob::kNaoProcessadoInativo, vencimento);
    }
    // The writer moved the next run past the current time; the due times from
    // T on belong to the scanner's first window.
    if (vencimentos.proxima) {
      jobs::model::DefinirProximaExecucao(connection_, linha.codigo_job, linha.codigo_job_cfg, *vencimentos.proxima);
    }
    connection_.Commit(kTransacao);
  } catch (...) {
    RollBackSemFalha(kTransacao, connection_);
    throw;
  }
}

void TnBuildVemoInativoJobs::DesativarForcadamente(const Falhas& falhas) {
  const std::string inativo = LiteralInativo();
  std::string condicao;
  db::Parametros params;
  for (size_t i = 0; i < falhas.size(); ++i) {
    const std::string n = std::to_string(i);
    if (!condicao.empty()) condicao += " OR ";
    condicao += "(CODIGOJOB = :pCodigoJob" + n + " AND CODIGOJOBCFG = :pCodigoJobCfg" + n + ")";
    params.push_back({"pCodigoJob" + n, Valor(static_cast<long long>(falhas[i].first))});
    params.push_back({"pCodigoJobCfg" + n, Valor(static_cast<long long>(falhas[i].second))});
  }
  const std::string filtro = TextoFiltro(falhas);
  try {
    connection_.StartTransaction(kTransacao);
    try {
      connection_.ExecuteDirect("UPDATE JOBCONFIGURACAO SET STATUS = " + inativo + " WHERE (STATUS <> " + inativo +
                                    ") AND (" + condicao + ")",
                                params);
      connection_.Commit(kTransacao);
    } catch (...) {
      RollBackSemFalha(kTransacao, connection_);
      throw;
    }
    GerarLog("Jobs " + filtro + " Desativados Forçadamente!", kNivelEnter, clock_);
  } catch (const std::exception& e) {
    GerarLog(e.what(), log::kError, clock_);
  }
}

}  // namespace jobs::scheduler
