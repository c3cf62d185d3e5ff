// The data modules and forms against the demo tables, on SQLite and PostgreSQL:
// the paged open and its count, the filter builder, the order check, record
// loads by key, pictures, look-ups, the grid and query forms, and the opening
// of the demo objects.
#include "product/data_modules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/db/testing/test_databases.h"
#include "product/product_actions.h"
#include "product/product_demo.h"

namespace product {

namespace db = platform::db;
namespace {

namespace pt = platform::db::testing;

// The class name and message of what `f` throws; empty when it does not.
template <typename F>
std::string Falha(F&& f) {
  try {
    // Only exceptions derived from std::exception are turned into text; anything else passes
    // through and fails the calling test. A normal return gives an empty string, so comparing with
    // an expected message also catches a call that should have thrown and did not.
    f();
  } catch (const std::exception& e) {
    return NomeClasseExcecao(e) + ": " + e.what();
  }
  return {};
}

// Moves ownership from the general module pointer to one of the concrete type T. The caller gets
// null when the module is not a T, so a wrong class shows up as a null pointer and not as a bad
// cast.
template <typename T>
std::unique_ptr<T> Como(TnDMPtr dm) {
  auto* raw = dynamic_cast<T*>(dm.get());
  if (!raw) return nullptr;
  // Ownership is given up only after the cast has succeeded. On the early return above, dm still
  // owns the module and destroys it.
  dm.release();
  return std::unique_ptr<T>(raw);
}

// Reads one column as display texts, so numbers are compared as strings such as "29". It walks the
// loaded window only, not the whole result, and leaves the cursor at Eof; a test that needs a
// current record afterwards has to position the dataset again.
std::vector<std::string> Coluna(TnClientDataSet& ds, std::string_view campo) {
  std::vector<std::string> out;
  for (ds.First(); !ds.Eof(); ds.Next()) out.push_back(ds.FieldByName(campo).DisplayText());
  return out;
}

// ---- Without a database -------------------------------------------------------

TEST(DataSetTest, FieldLookupsFailWithThePackagesClassAndText) {
  TnClientDataSet ds;
  TnField f;
  f.FieldName = "NOME";
  ds.AdicionarCampo(f);
  // Comparing addresses shows that the lookup by name ignores case and returns the very field held
  // at index 0, not a copy.
  EXPECT_EQ(&ds.FieldByName("nome"), &ds.Fields(0));
  EXPECT_EQ(Falha([&] { ds.FieldByName("NOMEX"); }), "EDatabaseError: Field 'NOMEX' not found");
  EXPECT_EQ(Falha([&] { ds.Fields(1); }), "EListError: List index out of bounds (1)");
  EXPECT_EQ(Falha([&] { ds.Fields(-1); }), "EListError: List index out of bounds (-1)");
  // A standard exception that is not one of the package's own classes is reported under the
  // general name "Exception".
  EXPECT_EQ(NomeClasseExcecao(std::runtime_error("x")), "Exception");
}

TEST(DataSetTest, WindowKeepsAbsoluteRecordNumbersAndNavigates) {
  TnClientDataSet ds;
  TnField f;
  f.FieldName = "N";
  f.DataType = TFieldType::ftInteger;
  ds.AdicionarCampo(f);
  // The three rows are a window that starts after 20 records of a result of 50. The first row is
  // therefore record 20 + 1 = 21 and the last is 23, while RecordCount gives the 50 of the whole
  // result.
  ds.Carregar({{db::Valor(21)}, {db::Valor(22)}, {db::Valor(23)}}, 20, 50);
  EXPECT_EQ(ds.RecordCount(), 50);
  EXPECT_EQ(ds.RecNo(), 21);
  ds.Last();
  EXPECT_EQ(ds.RecNo(), 23);
  EXPECT_EQ(ds.Fields(0).AsString(), "23");
  // From record 23 the first two steps reach 22 and 21. The third has nowhere to go and is the one
  // that sets Bof.
  ds.Prior();
  ds.Prior();
  ds.Prior();
  EXPECT_TRUE(ds.Bof());
  // SetRecNo takes the absolute number, so 22 selects the second row of the window and not a
  // twenty-second row.
  ds.SetRecNo(22);
  EXPECT_EQ(ds.Fields(0).AsString(), "22");
  ds.SetRecNo(24);  // outside the window
  EXPECT_TRUE(ds.Eof());
  // With no current record a field reads as null; it does not keep the value of the last record
  // visited.
  EXPECT_TRUE(ds.Fields(0).IsNull());
  ds.EmptyDataSet();
  EXPECT_TRUE(ds.Eof() && ds.Bof());
  EXPECT_EQ(ds.RecNo(), 0);
}

TEST(DataSetTest, DisplayTextsByType) {
  struct Caso {
    TFieldType tipo;
    db::Valor valor;
    std::string texto;
  };
  // Dates show as day/month/year whether the value is a date or an ISO text, and a date-time at
  // midnight drops its time part. Currency uses a decimal comma without trailing zeros, so 830.10
  // gives "830,1", while punctuation in a string field is left as it is.
  const Caso casos[] = {
      {TFieldType::ftDate, db::Valor(db::MontarDataHora(2024, 4, 30)), "30/04/2024"},
      {TFieldType::ftDate, db::Valor("2024-04-30 00:00:00"), "30/04/2024"},
      {TFieldType::ftDateTime, db::Valor(db::MontarDataHora(2024, 4, 30, 8, 5, 9)), "30/04/2024 08:05:09"},
      {TFieldType::ftDateTime, db::Valor(db::MontarDataHora(2024, 4, 30)), "30/04/2024"},
      {TFieldType::ftCurrency, db::Valor(1520.75), "1520,75"},
      {TFieldType::ftCurrency, db::Valor(*db::Decimal::Ler("830.10")), "830,1"},
      {TFieldType::ftInteger, db::Valor(42), "42"},
      {TFieldType::ftString, db::Valor("a,b.c"), "a,b.c"},
      {TFieldType::ftString, db::Valor(), ""},
  };
  for (const Caso& c : casos) {
    TnClientDataSet ds;
    TnField f;
    f.FieldName = "C";
    f.DataType = c.tipo;
    ds.AdicionarCampo(f);
    ds.Carregar({{c.valor}}, 0, 1);
    EXPECT_EQ(ds.Fields(0).DisplayText(), c.texto) << NomeFieldType(c.tipo);
  }
}

TEST(FiltroTest, IntervalsAndListsBindEveryValue) {
  struct Caso {
    std::string valor;
    TnTipoInclusao tipo;
    // Passed on as the last argument of FilterInterval. When true, the result starts with " and "
    // so that it can follow a condition already written; compare "10.." with "..20" below.
    bool tem_filtro;
    std::string texto;
    size_t parametros;
  };
  // Single values are gathered in one IN list and each range becomes its own comparison, joined
  // with "or". For "1;5..7" the 1 takes :f1 and the bounds 5 and 7 take :f2 and :f3, hence three
  // parameters. A range open at one end binds one value. A list with no values, such as ";",
  // becomes a condition that is never true, so it selects nothing instead of everything.
  const Caso casos[] = {
      {"10..20", TnTipoInclusao::ntiNumero, false, "((T_T.C >= :f1 and T_T.C <= :f2))", 2},
      {"..20", TnTipoInclusao::ntiNumero, false, "((T_T.C <= :f1))", 1},
      {"10..", TnTipoInclusao::ntiNumero, true, " and ((T_T.C >= :f1))", 1},
      {"1;2;3", TnTipoInclusao::ntiNumero, false, "(T_T.C IN (:f1,:f2,:f3))", 3},
      {"1;5..7", TnTipoInclusao::ntiNumero, false, "(T_T.C IN (:f1) or (T_T.C >= :f2 and T_T.C <= :f3))", 3},
      {"a'b;c", TnTipoInclusao::ntiTexto, false, "(T_T.C IN (:f1,:f2))", 2},
      {";", TnTipoInclusao::ntiTexto, false, "(1 = 0)", 0},
  };
  for (const Caso& c : casos) {
    // The condition numbers its own placeholders, so a new one is needed per case for the
    // numbering to start again at :f1.
    TnCondicaoSQL cond;
    EXPECT_EQ(FilterInterval(cond, "T_T.C", c.tipo, c.valor, c.tem_filtro), c.texto) << c.valor;
    EXPECT_EQ(cond.Params().size(), c.parametros) << c.valor;
  }
  TnCondicaoSQL cond;
  // A column name is written into the SQL text and cannot be bound as a parameter, so one that is
  // not a plain name has to be refused. The search with rfind at position 0 tests only the start
  // of the message, leaving the rest of its wording free.
  EXPECT_EQ(Falha([&] { FilterInterval(cond, "C; DROP TABLE X", TnTipoInclusao::ntiNumero, "1", false); })
                .rfind("EnErroFiltro: ", 0),
            0u);
  // Both bounds of a range are converted: the 1 is accepted here, and the error names the bound
  // that failed, not the whole "1..x".
  EXPECT_EQ(Falha([&] { FilterInterval(cond, "C", TnTipoInclusao::ntiNumero, "1..x", false); }),
            "EConvertError: 'x' is not a valid floating point value");
  EXPECT_EQ(Falha([&] { ValorParaSQL(cond, "31/02/2024", TFieldType::ftDate); }),
            "EConvertError: '31/02/2024' is not a valid date");
}

TEST(FiltroTest, ValuesConvertToTheFieldType) {
  TnCondicaoSQL cond;
  // ValorParaSQL stores the converted value in the condition and returns only its placeholder. The
  // caller has to place that placeholder in the text, which is why the condition's text is still
  // empty at the end of this test.
  EXPECT_EQ(ValorParaSQL(cond, " 12 ", TFieldType::ftInteger), ":f1");
  // Brazilian notation: the dot groups thousands and the comma marks decimals, so the bound value
  // is 1234.5.
  ValorParaSQL(cond, "1.234,5", TFieldType::ftCurrency);
  ValorParaSQL(cond, "30/04/2024", TFieldType::ftDate);
  ValorParaSQL(cond, "2024-04-30 08:00:00", TFieldType::ftDateTime);
  ValorParaSQL(cond, "x' OR '1'='1", TFieldType::ftString);
  // A fatal check, because the lines below index the list up to 4.
  ASSERT_EQ(cond.Params().size(), 5u);
  EXPECT_EQ(cond.Params()[0].valor, db::Valor(12));
  EXPECT_EQ(cond.Params()[1].valor, db::Valor(1234.5));
  EXPECT_EQ(cond.Params()[2].valor, db::Valor(db::MontarDataHora(2024, 4, 30)));
  EXPECT_EQ(cond.Params()[3].valor, db::Valor(db::MontarDataHora(2024, 4, 30, 8)));
  EXPECT_EQ(cond.Params()[4].valor, db::Valor("x' OR '1'='1"));
  EXPECT_TRUE(cond.Texto().empty());
}

// ---- Opening the demo objects ---------------------------------------------------

class ObjetosDemoTest : public ::testing::Test {
 protected:
  // This runs before each test of the fixture, so registering the same objects again within one
  // process has to work.
  void SetUp() override { RegistrarObjetosDemo(); }
};

TEST_F(ObjetosDemoTest, ShowFormGivesEachClassItsFormAndModule) {
  // The class is found by taking "act" off the action's name: "actTnCadEstab" leads to TnCadEstab,
  // and the error for "actTnNaoExiste" below names TnNaoExiste.
  TnAction estab("actTnCadEstab");
  TnFormPtr form = ShowForm(estab, "TVemoExeDMServico", TnFormStyle::fsNormal);
  auto* grid = dynamic_cast<TnFrmConGridInativo*>(form.get());
  ASSERT_NE(grid, nullptr);
  EXPECT_EQ(grid->ChkInativos.Name, "chkOcultarInativos");
  EXPECT_EQ(grid->ChkInativos.Caption, "Ocultar inativos");
  EXPECT_EQ(grid->CampoDataInativacao, "DATAINATIVACAO");
  auto* dm = dynamic_cast<TnDMClientDataSetBasePesqBrisel*>(grid->DM());
  ASSERT_NE(dm, nullptr);
  EXPECT_EQ(dm->FetchMode, 2);
  EXPECT_EQ(dm->ChavePrimaria, "CODIGOEMPRESA;CODIGOESTAB");
  // Form and module refer to each other: the form gives its module through DM(), and the module
  // gives the form back here.
  EXPECT_EQ(dm->Form(), form.get());
  EXPECT_NE(dm->RegistroAtualizacao(), nullptr);

  // A module without a form of its own is shown in a plain form that owns it.
  TnAction darf("actnCtrDCDebitoFederalDARF");
  darf.caption = "Débitos federais (DARF)";
  // grid and dm point into the form held until now, so they must not be used once form is
  // reassigned.
  form = ShowForm(darf, "", TnFormStyle::fsNormal);
  EXPECT_EQ(form->ClassName(), "TnFrmDM");
  EXPECT_EQ(form->Caption, "Débitos federais (DARF)");
  ASSERT_NE(dynamic_cast<TnDMClientDataSet*>(form->DM()), nullptr);
  EXPECT_EQ(form->DM()->ClassName(), "TnCtrDCDebitoFederalDARF");

  TnAction nada("actTnNaoExiste");
  EXPECT_EQ(Falha([&] { ShowForm(nada, "", TnFormStyle::fsNormal); }),
            "Exception: A classe TnNaoExiste não tem formulário nem módulo de dados");
}

TEST_F(ObjetosDemoTest, CriarDMTakesTheNameWithOrWithoutT) {
  TnDMPtr dm = CriarDM("nCtrDCDebitoFederalDARF", nullptr, "");
  ASSERT_NE(dm, nullptr);
  EXPECT_EQ(dm->ClassName(), "TnCtrDCDebitoFederalDARF");
  EXPECT_EQ(dm->Form(), nullptr);
  // The name looked up is not always the class created: asking for TnCadEstab gives a module whose
  // own class name is TnDMCadEstab.
  EXPECT_EQ(CriarDM("TnCadEstab", nullptr, "")->ClassName(), "TnDMCadEstab");
  EXPECT_EQ(Falha([] { CriarDM("nNada", nullptr, ""); }), "Exception: Módulo de dados nNada não encontrado");
  EXPECT_NE(dynamic_cast<TnFrmConsulta*>(CriarFormConsulta("TnConsultaPessoa").get()), nullptr);
  // The name is known, since CriarDM accepts it above, but it has no query form. That gives null,
  // whereas CriarDM throws for a name it cannot find.
  EXPECT_EQ(CriarFormConsulta("TnCadEstab"), nullptr);  // not a query form
}

TEST_F(ObjetosDemoTest, ProcessFormHasParameterControlsAndSeparators) {
  TnAction acao("actTnDPExemplo");
  TnFormPtr form = ShowForm(acao, "", TnFormStyle::fsNormal);
  ASSERT_NE(dynamic_cast<TnFrmVisPower*>(form.get()), nullptr);
  // Collects the controls in form order, a separator as "|" plus its text and the others by field
  // name. One comparison then checks the order, the grouping and that nothing is missing or extra.
  std::vector<std::string> ordem;
  for (auto& c : form->Controles) {
    if (dynamic_cast<TnFraGrupoSeparador*>(c.get())) {
      ordem.push_back("|" + c->Texto);
    } else {
      ASSERT_NE(c->Campo, nullptr);
      ASSERT_NE(c->Parametro, nullptr);
      // A parameter control is tied to a field and a parameter at once, and both must carry the
      // same name, since the control is looked up by field name further down.
      EXPECT_EQ(c->Campo->FieldName, c->Parametro->Name);
      ordem.push_back(c->NomeCampo);
    }
  }
  EXPECT_EQ(ordem, (std::vector<std::string>{"pCodigoEmpresa", "pDataInicial", "pDataFinal", "|Filtros", "pTipo",
                                             "pCodigoPessoa", "|Outros", "pObservacao"}));
  auto* pessoa = dynamic_cast<TnFraCtrlLinkEdit*>(form->ControlePorCampo("pCodigoPessoa"));
  ASSERT_NE(pessoa, nullptr);
  EXPECT_EQ(pessoa->Campo->Definicao.link_lookup_dataset_nome, "nConsultaPessoa");
  EXPECT_EQ(static_cast<int>(pessoa->Campo->Definicao.tipo_controle), 5);
  const auto& opcoes = form->ControlePorCampo("pTipo")->Campo->Definicao.nomes_valores;
  ASSERT_EQ(opcoes.size(), 4u);
  EXPECT_EQ(opcoes[3].nome, "Personalizar");
  EXPECT_EQ(form->ControlePorCampo("pTipo")->Parametro->Kind, 2);

  auto* dm = dynamic_cast<TnDMPowerParam*>(form->DM());
  ASSERT_NE(dm, nullptr);
  // The two dates share a group and a line but differ in column, which places them side by side as
  // one period.
  const TAccordionConfig& a = dm->Parametros()->PorNome("pDataFinal")->GetAccordionConfig();
  EXPECT_EQ(a.grupo, dm->Parametros()->PorNome("pDataInicial")->GetAccordionConfig().grupo);
  EXPECT_EQ(a.linha, dm->Parametros()->PorNome("pDataInicial")->GetAccordionConfig().linha);
  EXPECT_NE(a.coluna, dm->Parametros()->PorNome("pDataInicial")->GetAccordionConfig().coluna);
  // The module's own form, built without being shown.
  TnDMPtr so = CriarDM("nDPExemplo", nullptr, "");
  ASSERT_TRUE(so->TemFormProprio());
  // The module remembers the form it creates and returns the same pointer from Form(). The test
  // receives a plain pointer and does not delete it.
  TnForm* proprio = so->CriarFormProprio();
  ASSERT_NE(dynamic_cast<TnFrmVisPower*>(proprio), nullptr);
  EXPECT_EQ(proprio->Caption, "Processo de exemplo");
  EXPECT_EQ(so->Form(), proprio);
}

// ---- Against the demo database ------------------------------------------------------

class DataModulesTest : public pt::BancosTest {
 protected:
  void SetUp() override {
    pt::BancosTest::SetUp();
    // The base set-up may skip the test, but a skip only marks it and does not leave this
    // function. Without the return, the lines below would go on to use the database.
    if (IsSkipped()) return;
    db().CarregarDemo();
    // The connection is global: Executar and the picture test reach it through nDMConexao(). It is
    // installed from the parameters of the database under test, so each run works on its own one.
    db::DefinirDMConexao(std::make_unique<db::TnDMConexao>(db().Parametros()));
    RegistrarObjetosDemo();
  }
  // Clears the global connection so that it does not outlive the test. GoogleTest also calls this
  // after a skipped set-up, when none was installed by it.
  void TearDown() override { db::DefinirDMConexao(nullptr); }

  void Executar(std::string_view sql, const db::Parametros& params = {}) { db::nDMConexao()->ExecutarSQLDireto(sql, params); }

  // Branches 10 to 39 of company 2, named "Filial NN".
  void MaisFiliais() {
    // Adds 30 rows to the demo data, which the counts in the tests rely on. The numbers start at
    // 10 to keep clear of the demo branches 1 and 2.
    for (int i = 10; i < 40; ++i) {
      Executar("INSERT INTO ESTAB (CODIGOEMPRESA, CODIGOESTAB, NOMEESTAB) VALUES (2, :e, :n)",
               {{"e", i}, {"n", "Filial " + std::to_string(i)}});
    }
  }

  // Null if the registered module is not a TnDMClientDataSet, as Como defines.
  std::unique_ptr<TnDMClientDataSet> Estab() { return Como<TnDMClientDataSet>(CriarDM("TnCadEstab", nullptr, "")); }
};
// Tests written with TEST_P run only for the parameters their suite is instantiated with, so
// without this line the tests below would not run on either database.
VEMO_NOS_DOIS_BANCOS(DataModulesTest);

TEST_P(DataModulesTest, PagedOpenFetchesOnlyTheWindowAndCountsTheWholeResult) {
  MaisFiliais();
  auto dm = Estab();
  TnCondicaoSQL filtro;
  // Parametro stores the 2 and returns its placeholder before Acrescentar adds the finished text,
  // so value and text end up in the same condition.
  filtro.Acrescentar("T_T.CODIGOEMPRESA = " + filtro.Parametro(2));
  dm->Abrir();
  // The last two arguments are the length and then the start: 10 records after skipping 20.
  // Pesquisar, used further down, takes them the other way round.
  dm->AbrirPaginado(filtro, "T_T.CODIGOESTAB", "", "", "", "", "", 10, 20);
  TnClientDataSet& ds = dm->DataSet();
  EXPECT_EQ(ds.WindowCount(), 10);
  ds.First();
  EXPECT_EQ(ds.RecNo(), 21);
  // Branch 1 and 10..39 in order: record 21 is branch 29.
  EXPECT_EQ(Coluna(ds, "CODIGOESTAB"),
            (std::vector<std::string>{"29", "30", "31", "32", "33", "34", "35", "36", "37", "38"}));
  // The count takes the same filter but ignores the page: branch 1 plus the 30 added ones gives
  // 31. In the next call a start of 28 therefore leaves 3 records.
  EXPECT_EQ(dm->QuantRegistros(filtro, "", "", "", "", ""), 31);

  // No length: everything after the start.
  dm->AbrirPaginado(filtro, "T_T.CODIGOESTAB desc", "", "", "", "", "", 0, 28);
  EXPECT_EQ(Coluna(ds, "CODIGOESTAB"), (std::vector<std::string>{"11", "10", "1"}));

  EXPECT_EQ(Falha([&] { dm->AbrirPaginado(filtro, "", "", "", "", "", "", 10, -1); }),
            "EnErroPaginacao: Início da página inválido: -1 (deve ser zero ou mais)");
}

TEST_P(DataModulesTest, OrderTextIsCheckedBeforeItIsWritten) {
  auto dm = Estab();
  const TnCondicaoSQL nenhum;
  // Accepted are field names, plain or with a table alias, each with an optional direction in
  // either case, and separated by commas. A blank text means no order.
  for (const char* ordem : {"T_T.CODIGOEMPRESA desc, T_T.CODIGOESTAB DESC", "NOMEESTAB asc", " "}) {
    EXPECT_NO_THROW(dm->AbrirPaginado(nenhum, ordem, "", "", "", "", "", 5, 0)) << ordem;
  }
  // An order cannot be bound as a parameter, so its form is checked. Position numbers, doubled
  // directions, subqueries, a trailing comma, a name in three parts and comments are refused, and
  // the message repeats the text as given.
  for (const char* ordem : {"NOMEESTAB; DELETE FROM ESTAB", "1", "NOMEESTAB desc desc", "(SELECT 1)",
                            "NOMEESTAB,", "a.b.c", "NOMEESTAB -- x"}) {
    EXPECT_EQ(Falha([&] { dm->AbrirPaginado(nenhum, ordem, "", "", "", "", "", 5, 0); }),
              "EnErroOrdenacao: Ordenação inválida: " + std::string(ordem));
  }
  // The six demo branches are still there, so none of the refused texts reached the database.
  EXPECT_EQ(dm->QuantRegistros(nenhum, "", "", "", "", ""), 6);
}

TEST_P(DataModulesTest, FilterBuilderConditionsSelectTheRightRecords) {
  MaisFiliais();
  auto dm = Estab();
  dm->Abrir();
  struct Caso {
    std::string campo;
    std::string valor;
    int64_t quantos;
  };
  // The filter names no company, so a branch number counts once for each company that has it. Open
  // ranges include their bound: "38.." finds 38 and 39. The values with quotes match no name and
  // give 0, as they would match many rows if they became part of the SQL.
  const Caso casos[] = {
      {"CODIGOESTAB", "10..14", 5},
      {"CODIGOESTAB", "..2", 6},   // the six seed branches are 1 or 2
      {"CODIGOESTAB", "38..", 2},
      {"CODIGOESTAB", "1;2;99", 6},
      {"CODIGOESTAB", "1;12..13", 6},  // four branches 1, and 12 and 13
      {"NOMEESTAB", "Filial 10;Filial 11", 2},
      {"NOMEESTAB", "x' OR '1'='1", 0},
      {"NOMEESTAB", "x' OR '1'='1;y", 0},
      {"DATAINATIVACAO", "01/06/2024..31/07/2024", 1},
  };
  for (const Caso& c : casos) {
    TnField& f = dm->DataSet().FieldByName(c.campo);
    TnCondicaoSQL filtro;
    // The condition is passed in to receive the values, and its text is added from the result. The
    // field supplies both the column's origin and the type that decides how the typed text is
    // converted.
    filtro.Acrescentar(FilterInterval(filtro, f.Origem, TipoInclusaoDoCampo(f.DataType), c.valor, false));
    // No quote may appear in the SQL text, which shows that the values went into the parameters.
    EXPECT_EQ(filtro.Texto().find('\''), std::string::npos) << c.valor;
    EXPECT_EQ(dm->QuantRegistros(filtro, "", "", "", "", ""), c.quantos) << c.campo << " " << c.valor;
  }
  // The plain-value form of a registry filter, as the query service writes it,
  // plus its additional filters: the company join leaves the unqualified names
  // unambiguous.
  TnCondicaoSQL filtro;
  filtro.Acrescentar("CODIGOEMPRESA=" + ValorParaSQL(filtro, "3", TFieldType::ftInteger));
  filtro.Acrescentar(" and ((DATAINATIVACAO is null)  or (DATAINATIVACAO >=" +
                     ValorParaSQL(filtro, "01/01/2024", TFieldType::ftDate) + "))");
  filtro.Acrescentar(" and ( TZ.CodigoEmpresa = 3 ) ");
  // Company 3 has two branches that pass. Armazem Lima was closed on 30/06/2024, after the bound
  // of 01/01/2024, so it still counts, and as branch 2 it comes first in the descending page of
  // one.
  EXPECT_EQ(dm->QuantRegistros(filtro, "", "", "", "", ""), 2);
  dm->AbrirPaginado(filtro, "CODIGOESTAB desc", "", "", "", "", "", 1, 0);
  EXPECT_EQ(Coluna(dm->DataSet(), "NOMEESTAB"), std::vector<std::string>{"Armazem Lima"});
  TnCondicaoSQL injecao;
  injecao.Acrescentar("NOMEESTAB=" + ValorParaSQL(injecao, "x' OR '1'='1", TFieldType::ftString));
  EXPECT_EQ(dm->QuantRegistros(injecao, "", "", "", "", ""), 0);

  // The overdue-debts filter over the debt module: open and overdue only.
  auto darf = Como<TnDMClientDataSet>(CriarDM("nCtrDCDebitoFederalDARF", nullptr, ""));
  TnCondicaoSQL vencidos;
  vencidos.Acrescentar("(SITUACAODEBITO <> 3 and DATAVENCIMENTO < " +
                       ValorParaSQL(vencidos, "2025-01-01 12:00:00", TFieldType::ftDateTime) + ") ");
  darf->AbrirPaginado(vencidos, "CODIGOEMPRESA, CODIGODEBITO", "", "", "", "", "", 0, 0);
  EXPECT_EQ(Coluna(darf->DataSet(), "DESCRICAO"),
            (std::vector<std::string>{"IRPJ 1o trimestre 2024", "CSLL 1o trimestre 2024", "IRPJ 2o trimestre 2024"}));
}

TEST_P(DataModulesTest, RecordLoadsByCompositeKeyWithDisplayTexts) {
  auto dm = Estab();
  // The key lists its values in the order of ChavePrimaria, company and then branch, so "3;2" is
  // branch 2 of company 3.
  ASSERT_TRUE(dm->CarregarRegistro("3;2", 0));
  TnClientDataSet& ds = dm->DataSet();
  EXPECT_EQ(ds.FieldByName("NOMEESTAB").AsString(), "Armazem Lima");
  EXPECT_EQ(ds.FieldByName("DATAINATIVACAO").DisplayText(), "30/06/2024");
  EXPECT_EQ(ds.FieldByName("SITUACAO").DisplayText(), "Inativo");
  EXPECT_EQ(ds.FieldByName("SITUACAO").FieldKind, TFieldKind::fkInternalCalc);
  // A key that matches no record, and keys that cannot name one (a value
  // short, one too many, a value not of its field's type): no record, no failure.
  for (const char* chave : {"2;2", "3", "3;2;1", "3;x"}) {
    SCOPED_TRACE(chave);
    // A good record is loaded again before each bad key. Otherwise the dataset would already be
    // empty from the previous round, and IsEmpty would not prove that the failed load cleared it.
    ASSERT_TRUE(dm->CarregarRegistro("3;2", 0));
    EXPECT_FALSE(dm->CarregarRegistro(chave, 0));
    EXPECT_TRUE(ds.IsEmpty());
  }

  auto darf = Como<TnDMClientDataSet>(CriarDM("nCtrDCDebitoFederalDARF", nullptr, ""));
  ASSERT_TRUE(darf->CarregarRegistro("1;1", 0));
  EXPECT_EQ(darf->DataSet().FieldByName("DATAVENCIMENTO").DisplayText(), "30/04/2024");
  EXPECT_EQ(darf->DataSet().FieldByName("VALOR").DisplayText(), "1520,75");
}

TEST_P(DataModulesTest, PictureBytesRoundTrip) {
  // The length is given because the text holds a zero byte, at which a plain literal would end.
  // The loop then appends the 256 byte values, making 266 bytes that include quotes, a backslash
  // and bytes that are not valid text.
  std::string foto("BM\0\x01\xff\\x'\"\n", 10);
  for (int i = 0; i < 256; ++i) foto.push_back(static_cast<char>(i));
  // The driver is passed to ValorBinario because the form in which bytes are bound may depend on
  // the database.
  Executar("UPDATE PESSOA SET FOTO = :foto WHERE CODIGOPESSOA = 2",
           {{"foto", ValorBinario(foto, db::nDMConexao()->Parametros().driver)}});
  TnAction acao("actTnCadPessoa");
  TnFormPtr form = ShowForm(acao, "", TnFormStyle::fsNormal);
  auto* dm = dynamic_cast<TnDMClientDataSet*>(form->DM());
  ASSERT_NE(dm, nullptr);
  // The load goes through the update record, yet the picture is read from the module's own
  // dataset: both work on the same data.
  ASSERT_TRUE(dm->RegistroAtualizacao()->CarregarRegistro("2", 0));
  const TnField& f = dm->DataSet().FieldByName("FOTO");
  EXPECT_EQ(f.DataType, TFieldType::ftGraphic);
  EXPECT_EQ(f.Definicao.tipo_controle, TnTipoControle::ntcImagem);
  EXPECT_EQ(f.Value().AsString(), foto);
}

TEST_P(DataModulesTest, DatasetFormDescribesLookUpsOfTheLoadedRecord) {
  TnAction acao("actTnCadPessoa");
  TnFormPtr form = ShowForm(acao, "", TnFormStyle::fsNormal);
  ASSERT_NE(dynamic_cast<TnFrmVisDataSet*>(form.get()), nullptr);
  auto* grupo = dynamic_cast<TnFraCtrlLinkEdit*>(form->ControlePorCampo("CODIGOGRUPESSOA"));
  ASSERT_NE(grupo, nullptr);
  EXPECT_EQ(dynamic_cast<TnFraCtrlLinkEdit*>(form->ControlePorCampo("NOMEPESSOA")), nullptr);
  auto* dm = dynamic_cast<TnDMClientDataSet*>(form->DM());
  // Loading through the module is enough to refresh the control's description; the test makes no
  // call on the form. A record without a group must also clear the text left by the previous one.
  ASSERT_TRUE(dm->CarregarRegistro("4", 0));
  EXPECT_EQ(grupo->Descricao, "Cadastro compartilhado");
  ASSERT_TRUE(dm->CarregarRegistro("5", 0));  // no group
  EXPECT_EQ(grupo->Descricao, "");
  const auto& tipos = dm->DataSet().FieldByName("TIPOPESSOA").Definicao.nomes_valores;
  EXPECT_EQ(tipos.size(), 3u);
  EXPECT_EQ(dm->DataSet().FieldByName("EMAIL").Definicao.grupo, "Contato");
}

TEST_P(DataModulesTest, LocalizarBindsTheKeyAndChecksTheNames) {
  auto empresas = Como<TnDMClientDataSet>(CriarDM("nCadEmpresa", nullptr, ""));
  ASSERT_NE(empresas, nullptr);
  // Localizar takes the key fields, their values and the field to return. No match gives nullopt,
  // and so does a value that cannot be of the key's type, such as "2x" for a number.
  EXPECT_EQ(empresas->Localizar("CODIGOEMPRESA", {db::Valor(2)}, "NOMEEMPRESA"), db::Valor("Padaria P&M Ltda"));
  EXPECT_EQ(empresas->Localizar("codigoempresa", {db::Valor("3")}, "APELIDOEMPRESA"), db::Valor("Lima & Rocha"));
  EXPECT_EQ(empresas->Localizar("CODIGOEMPRESA", {db::Valor(9)}, "NOMEEMPRESA"), std::nullopt);
  EXPECT_EQ(empresas->Localizar("CODIGOEMPRESA", {db::Valor("2x")}, "NOMEEMPRESA"), std::nullopt);
  EXPECT_EQ(empresas->Localizar("NOMEEMPRESA", {db::Valor("x' OR '1'='1")}, "CODIGOEMPRESA"), std::nullopt);
  // Unlike a key value, an unknown name is an error: the result field is looked up among the
  // module's fields before use.
  EXPECT_EQ(Falha([&] { empresas->Localizar("CODIGOEMPRESA", {db::Valor(1)}, "1; DROP TABLE EMPRESA"); }),
            "EDatabaseError: Field '1; DROP TABLE EMPRESA' not found");
  auto estab = Estab();
  // With several key fields, names and values are paired by position: company 1, branch 2.
  EXPECT_EQ(estab->Localizar("CODIGOEMPRESA;CODIGOESTAB", {db::Valor(1), db::Valor(2)}, "APELIDOESTAB"),
            db::Valor("Filial Centro"));
}

TEST_P(DataModulesTest, GridColumnSelectionSortsTheWindow) {
  TnAction acao("actTnCadEmpresa");
  TnFormPtr form = ShowForm(acao, "", TnFormStyle::fsNormal);
  auto* grid = dynamic_cast<TnFrmConGrid*>(form.get());
  ASSERT_NE(grid, nullptr);
  auto* dm = dynamic_cast<TnDMClientDataSet*>(grid->DM());
  dm->Abrir();
  // With no filter, no order and a length of 0, the window holds the whole result, so the sorts
  // below cover all four companies.
  dm->AbrirPaginado({}, "", "", "", "", "", "", 0, 0);
  TnClientDataSet& ds = dm->DataSet();
  grid->SelecionarColuna(2);  // APELIDOEMPRESA: a new column sorts descending
  EXPECT_EQ(Coluna(ds, "CODIGOEMPRESA"), (std::vector<std::string>{"1", "4", "2", "3"}));
  grid->SelecionarColuna(2);  // the same column again: the other way
  EXPECT_EQ(Coluna(ds, "CODIGOEMPRESA"), (std::vector<std::string>{"3", "2", "4", "1"}));
  // Moving to another column starts again with descending order; the direction reached on the
  // previous column is not carried over.
  grid->SelecionarColuna(0);
  EXPECT_EQ(Coluna(ds, "CODIGOEMPRESA"), (std::vector<std::string>{"4", "3", "2", "1"}));
  EXPECT_EQ(Falha([&] { grid->SelecionarColuna(4); }), "EListError: List index out of bounds (4)");
}

TEST_P(DataModulesTest, QueryFormSearchReadsTheRequestedWindow) {
  // Creates 25 people with codes 10 to 34; the window numbers below follow from this count.
  for (int i = 10; i < 35; ++i) {
    Executar("INSERT INTO PESSOA (CODIGOPESSOA, NOMEPESSOA) VALUES (:c, :n)",
             {{"c", i}, {"n", "Pessoa Teste " + std::to_string(i)}});
  }
  TnFormPtr f = CriarFormConsulta("TnConsultaPessoa");
  auto* form = dynamic_cast<TnFrmConsulta*>(f.get());
  ASSERT_NE(form, nullptr);
  // A name that is no field of the module gets no control, so that the query
  // service can name the field it has no control for; the others get theirs.
  form->DefinirCamposFiltro("NOMEPESSOA;NADA");
  EXPECT_NE(form->PegarFraControlPorNomeCampo("NOMEPESSOA"), nullptr);
  EXPECT_EQ(form->PegarFraControlPorNomeCampo("NADA"), nullptr);
  EXPECT_EQ(form->PainelFiltro().size(), 1u);
  form->DefinirCamposFiltro("NOMEPESSOA;CODIGOPESSOA");
  // The controls are fetched after the second DefinirCamposFiltro, since that call defines the
  // filter panel anew. The lookup ignores the case of the field name.
  TnFraControle* nome = form->PegarFraControlPorNomeCampo("nomepessoa");
  ASSERT_NE(nome, nullptr);
  nome->Texto = "pessoa teste%";
  form->MatchMode1.Checked = false;  // partial
  TnClientDataSet& ds = dynamic_cast<TnDMClientDataSet*>(form->DM())->DataSet();

  // The window is start, length and whether to count from the end. Of 25 matches, skipping 20
  // leaves 5 although 10 were asked for, and the first is record 21 with code 10 + 20 = 30.
  form->Pesquisar(nome, {20, 10, false});
  EXPECT_EQ(ds.RecordCount(), 25);
  EXPECT_EQ(ds.WindowCount(), 5);
  ds.First();
  EXPECT_EQ(ds.RecNo(), 21);
  EXPECT_EQ(ds.FieldByName("CODIGOPESSOA").AsString(), "30");
  EXPECT_EQ(form->Filtro().condicao.Texto(), "lower(T_T.NOMEPESSOA) LIKE :f1");

  form->Pesquisar(nome, {0, 3, true});  // the last three
  // Counting from the end keeps the ascending order and the absolute numbers, so the last row is
  // record 25.
  ds.Last();
  EXPECT_EQ(ds.RecNo(), 25);
  EXPECT_EQ(Coluna(ds, "CODIGOPESSOA"), (std::vector<std::string>{"32", "33", "34"}));

  // A range on a second control, and an exact (not partial) text.
  form->PegarFraControlPorNomeCampo("CODIGOPESSOA")->Texto = "12..13";
  // The conditions of the two controls are combined, and start and length of 0 read the whole
  // result.
  form->Pesquisar(nome, {0, 0, false});
  EXPECT_EQ(Coluna(ds, "CODIGOPESSOA"), (std::vector<std::string>{"12", "13"}));
  // An empty text takes its control out of the search; otherwise the range 12 to 13 would still
  // limit the searches below.
  form->PegarFraControlPorNomeCampo("CODIGOPESSOA")->Texto = "";
  nome->Texto = "pessoa teste 1";
  // An exact match must cover the whole name, still ignoring case: "pessoa teste 1" does not find
  // "Pessoa Teste 10", while "pessoa teste 12" finds one person.
  form->MatchMode1.Checked = true;
  form->Pesquisar(nome, {0, 0, false});
  EXPECT_EQ(ds.RecordCount(), 0);
  nome->Texto = "pessoa teste 12";
  form->Pesquisar(nome, {0, 0, false});
  EXPECT_EQ(Coluna(ds, "CODIGOPESSOA"), std::vector<std::string>{"12"});
  nome->Texto = "x' or '1'='1";
  form->Pesquisar(nome, {0, 0, false});
  EXPECT_EQ(ds.RecordCount(), 0);
  EXPECT_EQ(Falha([&] { form->Pesquisar(nome, {-1, 10, false}); }).rfind("EnErroPaginacao: ", 0), 0u);
}

}  // namespace
}  // namespace product
