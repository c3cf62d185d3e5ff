// DESIGN
// ------
// Runs once per activation, on the activating thread and the orchestrator's
// connection, after the crash recovery and before any scheduler or executor
// thread of that activation exists; no lock is taken.
//
// The overdue rows are read whole in one read-only transaction, with the
// current time bound (taken once). Each row's build is one write transaction:
// the build writer also moves the configuration's next run past now, so a row
// that fails leaves neither a build nor a moved next run behind. The rows of
// the other objects of the same configuration still carry the next run read
// at load, so each object gets the same missed time.
//
// Configurations whose build failed are set inactive at the end, with one
// statement whose conditions are grouped in brackets and whose codes are bound.
#include "jobs/scheduler/overdue_builds.h"

#include <exception>
#include <stdexcept>
#include <string_view>

#include "jobs/scheduler/job_model.h"
#include "platform/packages/job_package.h"
#include "platform/packages/package_logs.h"
#include "platform/packages/util.h"
#include "platform/rest/logging.h"

namespace jobs::scheduler {

namespace log = platform::log;
namespace pkg = platform::packages;
using pkg::TipoCampo;
using pkg::TnStatusBuildJob;
using pkg::Valor;
using pkg::ValorParaSQL;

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
         ValorParaSQL(Valor(pkg::TnDicSimNaoHelper::AsString(pkg::TnDicSimNao::kSim)), TipoCampo::kString) +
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

void TnBuildVemoInativoJobs::IncluirBuildsVemoInativo() {
  const std::vector<Linha> linhas = CarregarConfiguracoesVencidas();
  if (linhas.empty()) return;
  const std::string hoje = pkg::FormatDateTime(pkg::FormatSettings().short_date_format, pkg::Date(clock_));
  Falhas falhas;
  for (const Linha& linha : linhas) {
    try {
      IncluirBuildInativo(linha, hoje);
    } catch (const std::exception& e) {
      falhas.emplace_back(linha.codigo_job, linha.codigo_job_cfg);
      GerarLog("Erro ao mover Job para Inativo\r\n" + TextoFiltro(falhas) + "\r\n" + e.what(), log::kError, clock_);
    }
  }
  if (!falhas.empty()) DesativarForcadamente(falhas);
}

std::vector<TnBuildVemoInativoJobs::Linha> TnBuildVemoInativoJobs::CarregarConfiguracoesVencidas() {
  const DataHora agora = Agora(clock_);
  std::vector<Linha> linhas;
  connection_.StartTransaction(kTransacao, false);
  try {
    // The time is always bound, on either database.
    pkg::TnDataSetPtr ds =
        pkg::ExecutarSQL(SqlConfiguracoesVencidas(), {{"pDATAHORAPROXEXEC", Valor(agora)}}, connection_);
    connection_.Commit(kTransacao);
    for (; !ds->Eof(); ds->Next()) {
      Linha l;
      l.codigo_job = ds->FieldByName("CODIGOJOB").AsInteger();
      l.codigo_job_objeto = ds->FieldByName("CODIGOJOBOBJETO").AsInteger();
      l.codigo_job_cfg = ds->FieldByName("CODIGOJOBCFG").AsInteger();
      l.codigo_job_agenda = ds->FieldByName("CODIGOJOBAGENDA").AsString();
      l.data_hora_prox_exec = ds->FieldByName("DATAHORAPROXEXEC").AsDateTime();
      linhas.push_back(std::move(l));
    }
  } catch (const std::exception& e) {
    RollBackSemFalha(kTransacao, connection_);
    throw std::runtime_error(std::string("Erro ao Carregar os Dados da Configuração!\r\n") + e.what());
  }
  return linhas;
}

void TnBuildVemoInativoJobs::IncluirBuildInativo(const Linha& linha, const std::string& hoje) {
  pkg::MembrosBuildNovo membros;
  membros.codigo_job = static_cast<int32_t>(linha.codigo_job);
  membros.codigo_job_cfg = linha.codigo_job_cfg;
  membros.codigo_job_objeto = static_cast<int32_t>(linha.codigo_job_objeto);
  membros.codigo_job_agenda = linha.codigo_job_agenda;
  membros.data_ini = hoje;
  membros.data_fim = hoje;
  pkg::TnpqPowerParam bag;
  pkg::AdicionarMembrosBuildNovo(bag, membros);

  connection_.StartTransaction(kTransacao);
  try {
    pkg::TZoltsBuscarBuilds writer(bag);
    writer.SetConnection(connection_);
    writer.InserirBuildNaoProcessado(TnStatusBuildJob::kNaoProcessadoInativo, linha.data_hora_prox_exec);
    connection_.Commit(kTransacao);
  } catch (...) {
    RollBackSemFalha(kTransacao, connection_);
    throw;
  }
}

void TnBuildVemoInativoJobs::DesativarForcadamente(const Falhas& falhas) {
  const std::string inativo = LiteralInativo();
  std::string condicao;
  pkg::Parametros params;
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
