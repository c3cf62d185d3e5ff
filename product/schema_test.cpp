// Loads data/schema.sql and data/seed.sql on SQLite and PostgreSQL through the
// connection module and runs the statements of the services and the job
// scheduler against them, with bound values: every column they name must exist,
// read back with the type its readers expect and compare the way they compare it.
#include <boost/crc.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/db/connection.h"
#include "platform/db/testing/schema_database.h"
#include "platform/os/clock.h"
#include "platform/os/process.h"

namespace product {

namespace db = platform::db;
namespace os = platform::os;

namespace {

namespace pt = platform::db::testing;
using Linhas = std::vector<std::string>;

// Checks the demo data and the SQL that runs on it, then the script that builds a demo file. The
// SchemaTest cases send statements through the fixture's Rows and Exec and compare row texts, with
// columns joined by "|" and nulls shown as NULL, or affected-row counts. Their expected values
// restate the seed rows, so a change to the seed usually needs a change here too. Several tests
// modify rows and then read them back, so the order of statements inside a test matters.
// DemoDbScriptTest instead runs the script as a child process and opens its result through the INI
// file.
class SchemaTest : public pt::SchemaDatabaseTest {
 protected:
  SchemaTest() : SchemaDatabaseTest(Contents::kDemo) {}
};
VEMO_NOS_DOIS_BANCOS(SchemaTest);

// A statement the splitter drops or a table left empty shows up here.
TEST_P(SchemaTest, EveryTableHoldsItsSeedRows) {
  // Exact counts, so adding a seed row means updating its number here. Unquoted names ignore case
  // on both databases, which is why the spellings can be mixed.
  const std::pair<const char*, int> tabelas[] = {
      {"EMPRESA", 4},           {"ESTAB", 6},
      {"CFGEMPRESAFPA", 3},     {"PESSOA", 6},
      {"GRUPESSOA", 2},         {"CFGPLANOESPEC", 3},
      {"GRUPESSOACONTACTB", 6}, {"SequenciaProcessos", 3},
      {"ParmoOcorrenciaPesquisa", 3}, {"MD5ATRIBSROBO", 2},
      {"ZABRIPUBLICACAOOCORRENCIA", 1}, {"LIBERACAORELATORIOHOLVI", 3},
      {"OPCAOSISTEMA", 1},      {"JobConfigServico", 1},
      {"JOBAGENDA", 4},         {"JOBOBJETO", 4},
      {"JOBCONFIGURACAO", 6},   {"JOBCONFIGURACAODET", 7},
      {"JOBPARAMETRO", 3},      {"JOBCONFIGURACAODETPARAM", 4},
      {"JOBBUILD", 4},          {"ZABRIFENWOROTINA", 6},
      {"DEBITOFEDERAL", 7},     {"CONFIGUSUARIO", 1},
  };
  for (const auto& [tabela, linhas] : tabelas) {
    EXPECT_EQ(Rows(std::string("SELECT COUNT(*) FROM ") + tabela), Linhas{std::to_string(linhas)}) << tabela;
  }
}

// What each reader relies on: yes/no marks are texts, codes and minutes are
// integers (64-bit where the scheduler says so), date-times read as date-times.
TEST_P(SchemaTest, ColumnsReadWithTheTypesTheirReadersExpect) {
  struct Caso {
    const char* sql;
    enum { kTexto, kInteiro, kDataHora } tipo;
  };
  const Caso casos[] = {
      {"SELECT EXECUTARIMEDIATO FROM JOBCONFIGURACAO WHERE CODIGOJOB = 2 AND CODIGOJOBCFG = 1", Caso::kTexto},
      {"SELECT SOBDEMANDA FROM JOBAGENDA WHERE CODIGOJOB = 2 AND CODIGOJOBAGENDA = 1", Caso::kTexto},
      {"SELECT HABILITADO FROM JobConfigServico", Caso::kTexto},
      {"SELECT FUNCIONALIDADEATIVA FROM ZABRIFENWOROTINA WHERE CODIGOROTINA = 5", Caso::kTexto},
      {"SELECT HASH FROM ZABRIFENWOROTINA WHERE CODIGOROTINA = 5", Caso::kTexto},
      {"SELECT IdHolvi FROM ParmoOcorrenciaPesquisa WHERE CodigoOcorrencia = 1", Caso::kTexto},
      {"SELECT INSCRFEDERAL FROM ESTAB WHERE CODIGOEMPRESA = 1 AND CODIGOESTAB = 1", Caso::kTexto},
      {"SELECT STATUS FROM JOBCONFIGURACAO WHERE CODIGOJOB = 2 AND CODIGOJOBCFG = 1", Caso::kInteiro},
      {"SELECT CODIGOJOBCFG FROM JOBCONFIGURACAO WHERE CODIGOJOB = 9", Caso::kInteiro},
      {"SELECT HORAINICIO FROM ZABRIFENWOROTINA WHERE CODIGOROTINA = 13", Caso::kInteiro},
      {"SELECT UNIDADE FROM ZABRIFENWOROTINA WHERE CODIGOROTINA = 13", Caso::kInteiro},
      {"SELECT CODIGOGRUPESSOA FROM CFGPLANOESPEC WHERE CODIGOEMPRESA = 1", Caso::kInteiro},
      {"SELECT CONTACTBCLI FROM GRUPESSOACONTACTB WHERE CODIGOGRUPESSOA = 1 AND CODIGOPESSOA = 1", Caso::kInteiro},
      {"SELECT PORTA FROM JobConfigServico", Caso::kInteiro},
      {"SELECT DATAHORAPROXEXEC FROM JOBCONFIGURACAO WHERE CODIGOJOB = 2 AND CODIGOJOBCFG = 1", Caso::kDataHora},
      {"SELECT DATAINICIAL FROM LIBERACAORELATORIOHOLVI WHERE CODIGOLIBERACAO = 1", Caso::kDataHora},
  };
  for (const auto& caso : casos) {
    auto ds = con_->Abrir(caso.sql);
    // Fields(0) needs a current row, so a query that finds nothing ends the test here instead of
    // reading past the end.
    ASSERT_FALSE(ds->Eof()) << caso.sql;
    const db::Valor& v = ds->Fields(0);
    switch (caso.tipo) {
      case Caso::kTexto: EXPECT_TRUE(v.IsString()) << caso.sql; break;
      case Caso::kInteiro: EXPECT_TRUE(v.IsInteger()) << caso.sql; break;
      case Caso::kDataHora: EXPECT_TRUE(v.IsDateTime()) << caso.sql; break;
    }
  }
  // 4294967297 is 2^32 + 1: a reader that cut the code to 32 bits would give 1, so this row shows
  // that the full 64 bits survive.
  EXPECT_EQ(Rows("SELECT CODIGOJOBCFG FROM JOBCONFIGURACAO WHERE CODIGOJOB = 9"), Linhas{"4294967297"});
}

// The company look-up: branch by formatted tax number, optionally narrowed by
// the company name (LIKE on kind 0, "=" otherwise); values always bound.
TEST_P(SchemaTest, CompanyLookupFindsBranchesByTaxNumberAndName) {
  const std::string base =
      "SELECT E.CODIGOEMPRESA, E.CODIGOESTAB FROM ESTAB E "
      "JOIN EMPRESA EM ON EM.CODIGOEMPRESA = E.CODIGOEMPRESA WHERE E.INSCRFEDERAL = :inscr";
  struct Caso {
    const char* inscr;
    const char* comparacao;  // "" for no name
    const char* organizacao;
    Linhas esperado;
  };
  // Under LIKE the "_" stands for any one character, so "P_M" finds "P&M"; under "=" the name must
  // be identical. Both conditions must hold, so a tax number paired with another company's name
  // finds nothing. The number is compared as formatted text: the same digits without punctuation
  // do not match, and the text with quotes is just a value that no branch has.
  const Caso casos[] = {
      {"90.830.166/0001-28", "", "", {"2|1"}},
      {"90.830.166/0001-28", "LIKE", "Padaria P_M Ltda", {"2|1"}},
      {"90.830.166/0001-28", "=", "Padaria P&M Ltda", {"2|1"}},
      {"13.186.091/0001-43", "LIKE", "Lima & Rocha Transportes Ltda", {"3|1"}},
      {"13.186.091/0001-43", "LIKE", "Lima _ Rocha Transportes Ltda", {"3|1"}},
      {"52.601.815/0001-20", "=", "Padaria P&M Ltda", {}},
      {"948.219.935-97", "", "", {"3|2"}},
      {"90830166000128", "", "", {}},
      {"x' OR '1'='1", "", "", {}},
  };
  for (const auto& caso : casos) {
    std::string sql = base;
    db::Parametros params{{"inscr", caso.inscr}};
    if (*caso.comparacao) {
      // An operator cannot be bound, so it is joined into the text, and it comes only from the
      // table above. The condition and its parameter are added together, which keeps the
      // placeholders and the bound list in step.
      sql += std::string(" AND EM.NOMEEMPRESA ") + caso.comparacao + " :org";
      params.push_back({"org", caso.organizacao});
    }
    EXPECT_EQ(Rows(sql, params), caso.esperado) << caso.inscr << " " << caso.organizacao;
  }
  const std::string horacent = "SELECT HORACENT FROM CFGEMPRESAFPA WHERE CODIGOEMPRESA = :empresa";
  // A text bound to the integer company code must match like a number on both databases.
  EXPECT_EQ(Rows(horacent, {{"empresa", "1"}}), Linhas{"1"});
  // Company 3 has a row whose value is null, while company 4 has no row at all; readers must be
  // able to tell the two apart.
  EXPECT_EQ(Rows(horacent, {{"empresa", 3}}), Linhas{"NULL"});
  EXPECT_EQ(Rows(horacent, {{"empresa", 4}}), Linhas{});
}

// The person look-up: the company's group, the person by formatted number or
// by its digits, then the person's accounts within that group.
TEST_P(SchemaTest, PersonLookupFollowsTheCompanyGroup) {
  // The company leads to its group, and the group to the accounts and the person. The joins are
  // inner, so a company without a group gives no rows. The number is tried in both forms because
  // the stored rows are not uniform: person 6 is found only through the digits.
  const std::string sql =
      "SELECT P.CODIGOPESSOA, G.CONTACTBCLI, G.CONTACTBFOR FROM CFGPLANOESPEC C "
      "JOIN GRUPESSOACONTACTB G ON G.CODIGOGRUPESSOA = C.CODIGOGRUPESSOA "
      "JOIN PESSOA P ON P.CODIGOPESSOA = G.CODIGOPESSOA "
      "WHERE C.CODIGOEMPRESA = :empresa AND (P.INSCRFEDERAL = :inscr OR P.INSCRFEDERAL = :digitos)";
  struct Caso {
    int empresa;
    const char* inscr;
    const char* digitos;
    Linhas esperado;
  };
  const Caso casos[] = {
      {1, "181.909.378-63", "18190937863", {"1|1121|2111"}},
      {1, "657.975.432-06", "65797543206", {"3|1123|NULL"}},
      {2, "911.862.527-40", "91186252740", {"6|1303|2303"}},  // stored as digits
      {3, "08.246.281/0001-79", "08246281000179", {"2|1301|2301"}},  // shared group
      {1, "08.246.281/0002-50", "08246281000250", {}},  // not in the group of company 1
      {4, "181.909.378-63", "18190937863", {}},  // company without a group
  };
  for (const auto& caso : casos) {
    EXPECT_EQ(Rows(sql, {{"empresa", caso.empresa}, {"inscr", caso.inscr}, {"digitos", caso.digitos}}),
              caso.esperado)
        << caso.empresa << " " << caso.inscr;
  }
}

// The activity ids are texts: any id binds on both databases and matches only
// itself; the status is stored as sent.
TEST_P(SchemaTest, ActivityStatusUpdateMatchesTheTextIdInTheThreeTables) {
  // The same id is kept under a different column name in each table; the order here is the order
  // of the counts in Caso::linhas.
  const char* updates[] = {
      "UPDATE ParmoOcorrenciaPesquisa SET StatusArquivo = :Status WHERE IdHolvi = :IdHolvi",
      "UPDATE MD5ATRIBSROBO SET MD5STATUSHOLVI = :Status WHERE MD5IDHOLVI = :IdHolvi",
      "UPDATE ZABRIPUBLICACAOOCORRENCIA SET STATUSHOLVI = :Status WHERE HOLVIID = :IdHolvi",
  };
  // The quotes and the semicolon must come back unchanged, which holds only if the status travels
  // as a bound value.
  const std::string status = "Concluido 'ok'; x' OR '1'='1";
  struct Caso {
    const char* id;
    std::vector<int64_t> linhas;
  };
  // The counts are rows changed per table: hv-1002 is in the first two tables but not in the
  // third, hence {1, 1, 0}. The id "1" matches nothing, since ids are not the numeric codes of the
  // rows.
  const Caso casos[] = {
      {"hv-1001", {1, 1, 1}},
      {"hv-1002", {1, 1, 0}},
      {"x' OR '1'='1", {0, 0, 0}},
      {"1", {0, 0, 0}},
  };
  for (const auto& caso : casos) {
    // The three updates share one transaction, so the tables change together for each id.
    con_->StartTransaction(1);
    std::vector<int64_t> linhas;
    for (const char* update : updates) linhas.push_back(Exec(update, {{"Status", status}, {"IdHolvi", caso.id}}));
    con_->Commit(1);
    EXPECT_EQ(linhas, caso.linhas) << caso.id;
  }
  // The first two occurrences were matched by the two known ids; the third keeps its seeded
  // status, so no update reached further than its id. The parentheses around Linhas are needed
  // because the macro would otherwise split its arguments at the commas inside the braces.
  EXPECT_EQ(Rows("SELECT StatusArquivo FROM ParmoOcorrenciaPesquisa ORDER BY CodigoOcorrencia"),
            (Linhas{status, status, "Processado"}));
  EXPECT_EQ(Rows("SELECT STATUSHOLVI FROM ZABRIPUBLICACAOOCORRENCIA"), Linhas{status});
}

// The report check: released periods of a company's branches for one category.
TEST_P(SchemaTest, ReleasedPeriodsAreSelectedByCategoryCompanyAndBranches) {
  const std::string sql =
      "SELECT CODIGOESTAB, DATAINICIAL, DATAFINAL FROM LIBERACAORELATORIOHOLVI "
      "WHERE CATEGORIA = :cat AND CODIGOEMPRESA = :emp AND CODIGOESTAB IN (:e1, :e2) ORDER BY CODIGOESTAB";
  // Codes bound as texts here and as integers in the next query must both compare correctly with
  // the integer columns.
  EXPECT_EQ(Rows(sql, {{"cat", "1"}, {"emp", "1"}, {"e1", "1"}, {"e2", "2"}}),
            (Linhas{"1|2024-01-01 00:00:00|2024-06-30 00:00:00", "2|2024-01-01 00:00:00|2024-03-31 00:00:00"}));
  EXPECT_EQ(Rows(sql, {{"cat", 2}, {"emp", 1}, {"e1", 2}, {"e2", 3}}), Linhas{});
}

// The scanner's configuration query with the window bound as date-times: the
// seeded times must compare equal to bound values at the window's bounds.
TEST_P(SchemaTest, ScanFindsTheConfigurationsDueInTheWindow) {
  // A configuration is picked by any of three conditions: its time is inside the window, its
  // status is neither 0 nor 12 and its schedule is not on request; or it is marked to run now and
  // its status is not 0; or its status is 4 and its time is not after the window's end. The last
  // two ignore the window's start and the on-request mark. The end of the window appears twice in
  // the text but is bound once, by name.
  const std::string sql =
      "SELECT JC.CODIGOJOB, JC.CODIGOJOBCFG FROM JOBCONFIGURACAO JC "
      "JOIN JOBAGENDA JA ON JA.CODIGOJOB = JC.CODIGOJOB AND JA.CODIGOJOBAGENDA = JC.CODIGOJOBAGENDA "
      "WHERE (JC.DATAHORAPROXEXEC BETWEEN :pDataIniRange AND :pDataFimRange AND JC.STATUS NOT IN (0, 12) "
      "AND ((JA.SOBDEMANDA = '0') OR (JA.SOBDEMANDA IS NULL))) "
      "OR (JC.EXECUTARIMEDIATO = '1' AND JC.STATUS <> 0) "
      "OR ((JC.DATAHORAPROXEXEC <= :pDataFimRange) AND (JC.STATUS IN (4))) "
      "ORDER BY JC.EXECUTARIMEDIATO DESC, JC.CODIGOJOBAGENDA, JC.CODIGOJOB, JC.CODIGOJOBCFG";
  auto scan = [&](db::DataHora ini, db::DataHora fim) {
    return Rows(sql, {{"pDataIniRange", ini}, {"pDataFimRange", fim}});
  };
  auto jan6 = [](unsigned h, unsigned m, unsigned s = 0) { return db::MontarDataHora(2025, 1, 6, h, m, s); };

  struct Caso {
    db::DataHora ini, fim;
    Linhas esperado;
  };
  // BETWEEN includes both ends, so a window of a single instant finds what is due exactly then.
  // Configuration (2, 2) is due at 06:30: the window ending at 06:30:00 has it, the one ending at
  // 06:29:59 does not.
  const Caso casos[] = {
      {jan6(6, 0), jan6(6, 0), {"2|1", "9|4294967297"}},  // the first pass: one instant
      {jan6(6, 0), jan6(6, 30), {"2|1", "2|2", "9|4294967297"}},
      {jan6(6, 0, 1), jan6(6, 29, 59), {}},
      {jan6(6, 30), jan6(7, 30), {"2|2"}},  // (2, 3) runs on request only
      {db::MontarDataHora(2025, 2, 1, 8), db::MontarDataHora(2025, 2, 1, 8), {}},  // inactive, request only
  };
  for (const auto& caso : casos) {
    EXPECT_EQ(scan(caso.ini, caso.fim), caso.esperado)
        << db::DataHoraParaTexto(caso.ini) << " - " << db::DataHoraParaTexto(caso.fim);
  }

  // The run-now mark comes first whatever the window; status 4 is due once its time has come.
  Exec("UPDATE JOBCONFIGURACAO SET EXECUTARIMEDIATO = '1' WHERE CODIGOJOB = 3 AND CODIGOJOBCFG = 2");
  // Configuration (2, 3) is on request, so the window condition never picks it; with status 4 the
  // third condition does, from 07:00 on.
  Exec("UPDATE JOBCONFIGURACAO SET STATUS = 4 WHERE CODIGOJOB = 2 AND CODIGOJOBCFG = 3");
  // At 06:59 only the run-now configuration appears, because (2, 3) has one minute to go.
  EXPECT_EQ(scan(jan6(6, 59), jan6(6, 59)), Linhas{"3|2"});
  // The run-now mark is the first sort key, so job 3 comes before job 2.
  EXPECT_EQ(scan(jan6(7, 0), jan6(7, 0)), (Linhas{"3|2", "2|3"}));
}

// The overdue query at activation: strictly before now, not on request, not inactive.
TEST_P(SchemaTest, OverdueConfigurationsAreStrictlyBeforeNow) {
  // The join gives one row per detail, as job|object|configuration, so a configuration with two
  // objects appears twice: (2, 1) gives "2|1|1" and "2|2|1". The object sorts before the
  // configuration, which puts "2|1|2" between them.
  const std::string sql =
      "SELECT JC.CODIGOJOB, JCD.CODIGOJOBOBJETO, JC.CODIGOJOBCFG FROM JOBCONFIGURACAO JC "
      "JOIN JOBCONFIGURACAODET JCD ON JCD.CODIGOJOB = JC.CODIGOJOB AND JCD.CODIGOJOBCFG = JC.CODIGOJOBCFG "
      "JOIN JOBAGENDA AG ON AG.CODIGOJOB = JC.CODIGOJOB AND AG.CODIGOJOBAGENDA = JC.CODIGOJOBAGENDA "
      "WHERE JC.DATAHORAPROXEXEC < :pDATAHORAPROXEXEC AND (AG.SOBDEMANDA IS NULL OR AG.SOBDEMANDA <> '1')"
      "AND JC.STATUS <> 0 ORDER BY JC.CODIGOJOBAGENDA, JC.CODIGOJOB, JCD.CODIGOJOBOBJETO, JC.CODIGOJOBCFG";
  auto vencidas = [&](db::DataHora agora) { return Rows(sql, {{"pDATAHORAPROXEXEC", agora}}); };
  // At exactly 06:00 the configurations due at 06:00 are not overdue yet; the scan above, whose
  // bounds are inclusive, takes them at that instant.
  EXPECT_EQ(vencidas(db::MontarDataHora(2025, 1, 6, 6, 0)), Linhas{});
  // A fraction of a second later they are overdue, so both databases must keep that fraction in
  // the comparison.
  EXPECT_EQ(vencidas(db::MontarDataHora(2025, 1, 6, 6, 0, 0, 1)), (Linhas{"2|1|1", "2|2|1", "9|1|4294967297"}));
  // Weeks later (2, 3), due on January 6 at 07:00, is still absent because its schedule is on
  // request.
  EXPECT_EQ(vencidas(db::MontarDataHora(2025, 3, 1)), (Linhas{"2|1|1", "2|1|2", "2|2|1", "3|1|2", "9|1|4294967297"}));
}

// Crash recovery: older pending builds of a configuration go (also one that a
// detail row still names as its last build), the newest stays, the pending
// configurations are scheduled again; the cancelled build keeps its parameters.
TEST_P(SchemaTest, RecoveryKeepsOnlyTheNewestPendingBuildOfEachConfiguration) {
  const std::string insert =
      "INSERT INTO JOBBUILD (CODIGOBUILD, CODIGOJOB, CODIGOJOBCFG, CODIGOJOBOBJETO, STATUS, DATAHORAEXECUCAO) "
      "VALUES (:b, :j, :c, :o, :s, :d)";
  const db::DataHora quando = db::MontarDataHora(2025, 1, 6, 6, 0, 2);
  struct Build {
    int codigo, job;
    // Must be 64-bit to hold the code 4294967297 used for build 13.
    int64_t cfg;
    int objeto, status;
  };
  // Builds 10, 11 and 12 belong to configuration (2, 1), and 13 to job 9. All have status 2 or 10,
  // the pair that the statements below treat as pending.
  for (const Build& b : {Build{10, 2, 1, 1, 10}, Build{11, 2, 1, 2, 2}, Build{12, 2, 1, 1, 10},
                         Build{13, 9, 4294967297, 1, 2}}) {
    Exec(insert, {{"b", b.codigo}, {"j", b.job}, {"c", b.cfg}, {"o", b.objeto}, {"s", b.status}, {"d", quando}});
  }
  // Build 10 is about to be deleted while this row names it, so the delete works only if no
  // foreign key guards the column.
  Exec("UPDATE JOBCONFIGURACAODET SET CODIGOBUILDULTIMO = 10 WHERE CODIGOJOB = 2 AND CODIGOJOBCFG = 1 "
       "AND CODIGOJOBOBJETO = 1");
  Exec("UPDATE JOBCONFIGURACAO SET STATUS = 10 WHERE CODIGOJOB = 2 AND CODIGOJOBCFG = 1");

  con_->StartTransaction(1);
  // No configuration is marked to run now in the seed, so nothing changes; the statement only has
  // to run on both databases.
  EXPECT_EQ(Exec("UPDATE JOBCONFIGURACAO SET EXECUTARIMEDIATO = '0' WHERE EXECUTARIMEDIATO = '1'"), 0);
  // The newest number is taken per job and configuration, without regard to the object. For (2, 1)
  // it is 12, so 10 and 11 go, although 11 is for another object. Build 13 is the newest of its
  // own configuration and stays; a maximum over the whole table would be 13 and would remove 12
  // too.
  EXPECT_EQ(Exec("DELETE FROM JOBBUILD WHERE STATUS IN (2, 10) AND CODIGOBUILD < "
                 "(SELECT MAX(JB2.CODIGOBUILD) FROM JOBBUILD JB2 WHERE JB2.CODIGOJOBCFG = JOBBUILD.CODIGOJOBCFG "
                 "AND JB2.CODIGOJOB = JOBBUILD.CODIGOJOB AND JB2.STATUS IN (2, 10))"),
            2);
  con_->Commit(1);
  EXPECT_EQ(Rows("SELECT CODIGOBUILD FROM JOBBUILD WHERE STATUS IN (2, 10) ORDER BY CODIGOBUILD"),
            (Linhas{"12", "13"}));
  // The seeded builds have other statuses, so they are untouched even though their numbers are
  // lower.
  EXPECT_EQ(Rows("SELECT CODIGOBUILD FROM JOBBUILD WHERE STATUS NOT IN (2, 10) ORDER BY CODIGOBUILD"),
            (Linhas{"1", "2", "3", "4"}));

  // Parameters are joined through job, configuration and object, not through the build number, so
  // deleting builds 10 and 11 loses none and build 12 finds both. UPPER is needed because the
  // names are stored in mixed case and PostgreSQL compares texts case-sensitively.
  EXPECT_EQ(Rows("SELECT DP.CODIGOJOBOBJETO, JB.CODIGOBUILD, JP.PARAMETRO, DP.VALOR FROM JOBBUILD JB "
                 "JOIN JOBCONFIGURACAODETPARAM DP ON DP.CODIGOJOB = JB.CODIGOJOB AND DP.CODIGOJOBCFG = JB.CODIGOJOBCFG "
                 "AND DP.CODIGOJOBOBJETO = JB.CODIGOJOBOBJETO "
                 "JOIN JOBPARAMETRO JP ON JP.CODIGOJOBPARAMETRO = DP.CODIGOJOBPARAMETRO "
                 "WHERE UPPER(JP.PARAMETRO) IN ('PPERIDOCOMPETENCIA', 'PQTDDIAANT') AND JB.STATUS IN (2, 10) "
                 "ORDER BY DP.CODIGOJOB, DP.CODIGOJOBCFG, DP.CODIGOJOBOBJETO, JB.CODIGOBUILD, DP.CODIGOJOBPARAMETRO"),
            (Linhas{"1|12|pPeridoCompetencia|1", "1|12|pQtdDiaAnt|5"}));

  // The column after SET has no alias in front because PostgreSQL does not accept one there. Only
  // (2, 1) was set to 10 above, hence one row.
  EXPECT_EQ(Exec("UPDATE JOBCONFIGURACAO AS JC SET STATUS = 1 WHERE JC.STATUS IN (2, 10)"), 1);
  EXPECT_EQ(Rows("SELECT STATUS FROM JOBCONFIGURACAO WHERE CODIGOJOB = 2 AND CODIGOJOBCFG = 1"), Linhas{"1"});
}

TEST_P(SchemaTest, ForeignKeysRefuseOrphansButLetBuildsGo) {
  // This test opens no transaction: in PostgreSQL a refused statement makes the later ones in the
  // same transaction fail as well.
  EXPECT_THROW(Exec("INSERT INTO ESTAB (CODIGOEMPRESA, CODIGOESTAB, NOMEESTAB) VALUES (99, 1, 'Sem empresa')"),
               db::EnErroConexao);
  // Configuration (2, 1) exists, so the row is an orphan through object 7.
  EXPECT_THROW(Exec("INSERT INTO JOBCONFIGURACAODET (CODIGOJOB, CODIGOJOBCFG, CODIGOJOBOBJETO) VALUES (2, 1, 7)"),
               db::EnErroConexao);
  EXPECT_THROW(Exec("DELETE FROM EMPRESA WHERE CODIGOEMPRESA = 1"), db::EnErroConexao);
  // Builds named as the last build of a detail row, and builds of a removed configuration, may go.
  EXPECT_EQ(Exec("DELETE FROM JOBBUILD WHERE CODIGOBUILD = 1"), 1);
  // The rows are removed from the parameters up to the configuration, so that no row is deleted
  // while others still hang from it.
  EXPECT_EQ(Exec("DELETE FROM JOBCONFIGURACAODETPARAM WHERE CODIGOJOB = 3 AND CODIGOJOBCFG = 2"), 1);
  EXPECT_EQ(Exec("DELETE FROM JOBCONFIGURACAODET WHERE CODIGOJOB = 3 AND CODIGOJOBCFG = 2"), 1);
  EXPECT_EQ(Exec("DELETE FROM JOBCONFIGURACAO WHERE CODIGOJOB = 3 AND CODIGOJOBCFG = 2"), 1);
  // Build 3 still carries the code of the removed configuration: the delete neither cascades to
  // builds nor clears their columns.
  EXPECT_EQ(Rows("SELECT CODIGOJOBCFG FROM JOBBUILD WHERE CODIGOBUILD = 3"), Linhas{"2"});
}

// The catalogue reads the sequences with "select *" and finds the columns by
// their mixed-case names (PostgreSQL gives them in lower case).
TEST_P(SchemaTest, SequencesAreReadInCodeOrderByTheirMixedCaseNames) {
  auto ds = con_->Abrir("Select * from SequenciaProcessos order by CodigoSequencia");
  Linhas lidas;
  // The name passed to FieldByName must be matched without regard to case, or this loop would find
  // no such column on PostgreSQL.
  for (; !ds->Eof(); ds->Next()) {
    lidas.push_back(ds->FieldByName("CodigoSequencia").AsString() + " - " +
                    ds->FieldByName("NomeSequencia").AsString());
  }
  EXPECT_EQ(lidas, (Linhas{"1 - Calculo da folha mensal", "2 - Fechamento de ferias",
                           "5 - Provisao do decimo terceiro"}));
}

// The routine table loads only rows whose hash matches their definition and
// whose window, unit and step are valid: the demo routines must pass.
TEST_P(SchemaTest, AutomationRoutinesAreValidAndCarryTheHashOfTheirDefinition) {
  auto ds = con_->Abrir("SELECT * FROM ZABRIFENWOROTINA ORDER BY CODIGOROTINA, SEQ");
  int linhas = 0;
  for (; !ds->Eof(); ds->Next(), ++linhas) {
    const std::string codigo = ds->FieldByName("CODIGOROTINA").AsString();
    // The hash covers the code, a "|" and the class, so changing either in the seed means
    // computing it again. The window, unit and step are not part of it.
    const std::string definicao = codigo + "|" + ds->FieldByName("CLASSE").AsString();
    boost::crc_32_type crc;
    crc.process_bytes(definicao.data(), definicao.size());
    // The CRC-32 is stored as unsigned decimal text; it can reach 4294967295, which a signed
    // 32-bit integer could not hold.
    EXPECT_EQ(ds->FieldByName("HASH").AsString(), std::to_string(crc.checksum())) << definicao;
    EXPECT_GE(ds->FieldByName("HORAINICIO").AsInteger(), 0) << definicao;
    // Minutes of the day: 23 * 60 + 59 = 1439 is the last one.
    EXPECT_LE(ds->FieldByName("HORAFIM").AsInteger(), 1439) << definicao;
    EXPECT_GE(ds->FieldByName("UNIDADE").AsInteger(), 1) << definicao;
    EXPECT_LE(ds->FieldByName("UNIDADE").AsInteger(), 3) << definicao;
    EXPECT_GE(ds->FieldByName("QUANTIDADE").AsInteger(), 1) << definicao;
    EXPECT_FALSE(ds->FieldByName("PERIODICIDADEDIA").AsString().empty()) << definicao;
  }
  // An empty table would pass the loop without a single check, so the number of rows is verified
  // too.
  EXPECT_EQ(linhas, 6);
  EXPECT_EQ(Rows("SELECT CODIGOROTINA, SEQ FROM ZABRIFENWOROTINA WHERE FUNCIONALIDADEATIVA <> '1'"), Linhas{"20|1"});
}

TEST_P(SchemaTest, OptionsRowAndJobServiceRowAreReadAsTheServersReadThem) {
  // A null in an existing row reads as "NULL"; a missing row would give an empty list and fail.
  EXPECT_EQ(Rows("select TOKENAPIVEMO from OPCAOSISTEMA"), Linhas{"NULL"});
  EXPECT_EQ(Rows("select GRINOURL from opcaosistema"), Linhas{"NULL"});
  EXPECT_EQ(Rows("SELECT HABILITADO, HOST, PORTA, QUANTIDADETHREADS FROM JobConfigServico"),
            Linhas{"1|localhost|8080|2"});
  // Zero rows means that the column exists and that the seeded row is not marked as processing.
  EXPECT_EQ(Exec("UPDATE OPCAOSISTEMA SET PROCESSANDOFENWO = '0' WHERE PROCESSANDOFENWO = '1'"), 0);
}

// scripts/demo-db builds a file that the connection module opens through the
// section the script writes.
class DemoDbScriptTest : public ::testing::Test {
 protected:
  // A skip ends SetUp at once and the test body does not run, so the null pasta_ and spawner_ are
  // not used. Of the test database, only its folder serves these tests.
  void SetUp() override {
    if (!TemSqlite3()) GTEST_SKIP() << "the sqlite3 command is not installed (scripts/setup installs it)";
    pasta_ = pt::TestDatabase::Criar(pt::DatabaseKind::kSqlite);
    spawner_ = os::NewProcessSpawner(os::Clock::Real());
  }

  // Looks for an executable file in each PATH folder, from left to right, and passes over empty
  // entries.
  static bool TemSqlite3() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    for (size_t start = 0; start <= dirs.size();) {
      size_t end = dirs.find(':', start);
      // The last folder has no ":" after it, so it runs to the end of the text; start then moves
      // past the end and the loop stops.
      if (end == std::string::npos) end = dirs.size();
      const std::string dir = dirs.substr(start, end - start);
      if (!dir.empty() && access((dir + "/sqlite3").c_str(), X_OK) == 0) return true;
      start = end + 1;
    }
    return false;
  }

  // Runs the script; answers its exit code and keeps its error output.
  int Rodar(const std::vector<std::string>& args) {
    os::SpawnOptions options;
    options.program = pt::CaminhoFonte("scripts/demo-db");
    options.args = args;
    options.stdout_target = os::OutputTarget::Pipe();
    options.stderr_target = os::OutputTarget::Pipe();
    auto process = spawner_->Spawn(options);
    // The output is read before waiting for the end: a child that fills a pipe nobody reads would
    // block and never exit.
    saida_ = process->ReadOutput(std::chrono::minutes(2));
    auto status = process->Wait(std::chrono::minutes(2));
    if (!status) {
      // The whole group is killed so that commands started by the script do not outlive it.
      process->KillGroup();
      // The -1 alone would satisfy the tests that expect a nonzero code, so a hang is recorded as
      // a failure here.
      ADD_FAILURE() << "scripts/demo-db did not end";
      return -1;
    }
    // Death by a signal is given the shell's way, 128 plus its number: signal 9 becomes 137.
    return status->Exited() ? status->exit_code : 128 + status->signal;
  }

  // The callers append file names directly, so the path has to end with a separator.
  std::string Pasta() const { return pasta_->Pasta(); }

  std::unique_ptr<pt::TestDatabase> pasta_;
  os::ProcessSpawnerPtr spawner_;
  // Holds the output of the latest Rodar only; each call replaces it.
  os::ProcessOutput saida_;
};

TEST_F(DemoDbScriptTest, BuildsADatabaseTheConnectionIniOpens) {
  const std::string arquivo = Pasta() + "demo/Orvane.db";
  {
    // Another database's section stays as it is.
    std::ofstream ini(Pasta() + "orvane.conexao.INI");
    // The [DEMO] section already names another file, so the script has to update it rather than
    // add to an empty INI. The enclosing block closes the stream, which puts the text on disk
    // before the script starts.
    ini << "[outra]\nDriver=sqlite\nArquivo=/nao/existe.db\n\n[DEMO]\nArquivo=velho.db\n";
  }
  // The quote in the token must survive the script's own SQL, and port 8091 differs from the
  // seeded 8080, so both show that the options took effect. The rest depends on this run, hence
  // ASSERT.
  ASSERT_EQ(Rodar({"--ini-dir", Pasta(), "--token", "tk'1", "--job-port", "8091", arquivo}), 0) << saida_.err;

  auto con = db::TnSQLConnection::Abrir(db::LerParametrosConexao("Demo", Pasta() + "orvane.conexao.INI"));
  // The section is found as "Demo" although the INI says [DEMO], and it now names the new file
  // instead of velho.db.
  EXPECT_EQ(con->Parametros().arquivo, arquivo);
  EXPECT_EQ(pt::ReadRows(*con, "SELECT COUNT(*) FROM EMPRESA"), Linhas{"4"});
  EXPECT_EQ(pt::ReadRows(*con, "SELECT TOKENAPIVEMO FROM OPCAOSISTEMA"), Linhas{"tk'1"});
  EXPECT_EQ(pt::ReadRows(*con, "SELECT PORTA FROM JobConfigServico"), Linhas{"8091"});
  EXPECT_EQ(db::LerParametrosConexao("outra", Pasta() + "orvane.conexao.INI").arquivo, "/nao/existe.db");
  // Closed here so that this connection does not hold the file while the script runs on it again.
  con.reset();

  // An existing file is kept unless --force says otherwise.
  EXPECT_NE(Rodar({arquivo}), 0);
  EXPECT_NE(saida_.err.find("--force"), std::string::npos) << saida_.err;
  auto mantida = db::TnSQLConnection::Abrir(db::LerParametrosConexao("demo", Pasta() + "orvane.conexao.INI"));
  // The token from the first run is still there, so the refused run left the data as it was.
  EXPECT_EQ(pt::ReadRows(*mantida, "SELECT TOKENAPIVEMO FROM OPCAOSISTEMA"), Linhas{"tk'1"});
  mantida.reset();
  ASSERT_EQ(Rodar({"--force", arquivo}), 0) << saida_.err;
  auto nova = db::TnSQLConnection::Abrir(db::LerParametrosConexao("demo", Pasta() + "orvane.conexao.INI"));
  // This run gave no token, so a null here shows that the file was built anew from the seed and
  // not just kept.
  EXPECT_EQ(pt::ReadRows(*nova, "SELECT TOKENAPIVEMO FROM OPCAOSISTEMA"), Linhas{"NULL"});
}

TEST_F(DemoDbScriptTest, RefusesBadInputWithoutCreatingAnything) {
  const std::string arquivo = Pasta() + "x/Orvane.db";
  // Each case has one fault: a "]" that would end the INI section name early, a port above 65535,
  // a port that is not a number, an INI folder that does not exist, and an unknown option.
  const std::vector<std::vector<std::string>> casos = {
      {"--name", "a]b", arquivo},
      {"--job-port", "70000", arquivo},
      {"--job-port", "porta", arquivo},
      {"--ini-dir", Pasta() + "nao-existe", arquivo},
      {"--bogus", arquivo},
  };
  for (const auto& args : casos) {
    EXPECT_NE(Rodar(args), 0) << args[0];
    // A refusal must also say why on the error output, not just exit with a nonzero code.
    EXPECT_FALSE(saida_.err.empty()) << args[0];
  }
  // Checked once after all the cases, so a file left behind by any of them fails the test.
  EXPECT_FALSE(std::filesystem::exists(arquivo));
}

}  // namespace
}  // namespace product
