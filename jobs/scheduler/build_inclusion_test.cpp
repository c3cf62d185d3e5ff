/*
 * Checks how builds are added to JOBBUILD, on a database filled with the demo contents. Each test
 * hands a routine's JSON text to a TnInclusaoBuildJobs built on the fixture's connection and
 * clock, then reads the tables back with SQL, using the returned build code to find the new row.
 * The cases cover a build awaiting an executor, a not-processed build and texts that must be
 * refused.
 */
#include "jobs/scheduler/build_inclusion.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "jobs/model/job_package.h"
#include "platform/db/testing/schema_database.h"

namespace jobs::scheduler {
namespace {

namespace db = platform::db;
namespace pt = platform::db::testing;

class BuildInclusionTest : public pt::SchemaDatabaseTest {
 protected:
  // The tests insert no configurations themselves: job 9 and configuration 2 of job 2 have to come
  // from these contents.
  BuildInclusionTest() : SchemaDatabaseTest(Contents::kDemo) {}

  // The first row of `sql`, with build `codigo` bound to :b when given.
  std::string Um(std::string_view sql, int64_t codigo = 0) {
    // Code 0 means "no build": nothing is bound, so such a statement must not contain :b.
    return FirstRow(sql, codigo ? db::Parametros{{"b", static_cast<long long>(codigo)}} : db::Parametros{});
  }
};
VEMO_NOS_DOIS_BANCOS(BuildInclusionTest);

TEST_P(BuildInclusionTest, ARoutineWithoutBagMembersStillGivesOneBuild) {
  TnInclusaoBuildJobs inclusao(*con_, clock_);
  // Here the caller owns the transaction around the adding; the other tests call without starting
  // one.
  con_->StartTransaction(1);
  const int64_t codigo = inclusao.AdicionarBuildAguardandoExecutor(R"({"ACTIONNAME": "DemoEco"})");
  con_->Commit(1);
  // The count takes in the demo's own builds: four of them plus the one added.
  EXPECT_EQ(Um("SELECT COUNT(*) FROM JOBBUILD"), "5");
  EXPECT_EQ(Um("SELECT STATUS, DATAHORAEXECUCAO FROM JOBBUILD WHERE CODIGOBUILD = :b", codigo),
            "10|2025-01-06 06:00:30");
}

TEST_P(BuildInclusionTest, TheAwaitingBuildHoldsTheRoutinesOwnParameters) {
  jobs::model::TnZabriProcDadoRecuperaParam d;
  d.codigo_job = 9;
  // 2^32 + 1: cut to 32 bits it would become 1, so the row read back shows whether the code kept
  // its full width.
  d.codigo_job_cfg = 4294967297;
  d.codigo_job_objeto = 1;
  d.connection = con_.get();
  const std::string rotina = jobs::model::TZoltRecuperaParametro::GetJson(d, clock_);
  TnInclusaoBuildJobs inclusao(*con_, clock_);
  const int64_t codigo = inclusao.AdicionarBuildAguardandoExecutor(rotina);
  EXPECT_EQ(Um("SELECT CODIGOJOB, CODIGOJOBCFG, CODIGOJOBOBJETO, TIPOROTINA, CODIGOJOBAGENDA, CODIGOEMPRESA, "
               "STATUS FROM JOBBUILD WHERE CODIGOBUILD = :b",
               codigo),
            "9|4294967297|1|1|1|1|10");
  EXPECT_EQ(Um("SELECT STATUS FROM JOBCONFIGURACAO WHERE CODIGOJOB = 9"), "10");
}

TEST_P(BuildInclusionTest, ANotProcessedBuildHasStatus3AndTheGivenFirstNextRun) {
  // The scanner's error build of a configuration whose adding failed.
  const std::string erro = R"({"pNomeJobPai": "", "pNomeJobFilho": "", "pCodigoBuild": "0", "pCodigoJob": "2",
      "pCodigoJobCfg": "2", "pObjetoJob": "1", "pTipoRotina": "1", "pEhMoverArquivo": "1", "pPastaArquivo": "",
      "pCodigoJobAgenda": "1", "pFinalizarJob": "1", "pIniciar": "1", "ParamDataIni": "2025-01-06",
      "ParamDataFim": "2025-01-06", "pCodigoEmpresa": "0", "pCodigoEstab": "0", "pConteudo": "{}",
      "pDuracao": "0", "pNomeExecutor": "", "pMensagemErro": "tabela bloqueada"})";
  TnInclusaoBuildJobs inclusao(*con_, clock_);
  const int64_t codigo = inclusao.AdicionarBuildNaoProcessado(erro, *db::TextoParaDataHora("2025-01-06 06:30:00"));
  // The code in the text is "0", yet the row is found under the returned one. The run time must be
  // the second argument, and company 0 is stored as 0, not as NULL.
  EXPECT_EQ(Um("SELECT STATUS, DATAHORAEXECUCAO, MENSAGEMERRO, CODIGOEMPRESA FROM JOBBUILD WHERE CODIGOBUILD = :b",
               codigo),
            "3|2025-01-06 06:30:00|tabela bloqueada|0");
  // Its next run (06:30, not yet due) stays.
  EXPECT_EQ(Um("SELECT DATAHORAPROXEXEC, STATUS FROM JOBCONFIGURACAO WHERE CODIGOJOB = 2 AND CODIGOJOBCFG = 2"),
            "2025-01-06 06:30:00|1");
}

TEST_P(BuildInclusionTest, ATextThatIsNotAnObjectFailsAndWritesNothing) {
  TnInclusaoBuildJobs inclusao(*con_, clock_);
  // The sequence is compared too: a code drawn and then dropped would leave the count and the
  // highest code unchanged.
  const std::string antes = Um("SELECT COUNT(*), MAX(CODIGOBUILD) FROM JOBBUILD") + "/" +
                            Um("SELECT ULTIMOCODIGOBUILD FROM JOBBUILDSEQUENCIA");
  // All but "nao json" are valid JSON, so parsing alone does not refuse them; the last is a string
  // that merely contains an object's text.
  for (const char* ruim : {"[]", "nao json", "42", "\"{}\""}) {
    EXPECT_THROW(inclusao.AdicionarBuildAguardandoExecutor(ruim), std::invalid_argument) << ruim;
    EXPECT_THROW(inclusao.AdicionarBuildNaoProcessado(ruim, *db::TextoParaDataHora("2025-01-06")),
                 std::invalid_argument)
        << ruim;
  }
  EXPECT_EQ(Um("SELECT COUNT(*), MAX(CODIGOBUILD) FROM JOBBUILD") + "/" +
                Um("SELECT ULTIMOCODIGOBUILD FROM JOBBUILDSEQUENCIA"),
            antes);
}

}  // namespace
}  // namespace jobs::scheduler
