// The data modules and forms against the demo tables, on SQLite and PostgreSQL:
// the paged open and its count, the filter builder, the order check, record
// loads by key, pictures, look-ups, and the grid and query forms.
#include "product/data_module.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/db/testing/schema_database.h"
#include "product/action_opening.h"
#include "product/dataset.h"
#include "product/field_types.h"
#include "product/forms.h"
#include "product/param_bag.h"
#include "product/product_actions.h"
#include "product/product_demo.h"
#include "product/sql_filter.h"
#include "product/testing/failure_text.h"

namespace product {

namespace db = platform::db;
namespace {

namespace pt = platform::db::testing;
using testing::Falha;

// Moves a module into a pointer of its concrete type. The cast comes before release(), so a module
// of another type is still owned by dm and is freed on return, and the caller gets null.
template <typename T>
std::unique_ptr<T> Como(DataModulePtr dm) {
  auto* raw = dynamic_cast<T*>(dm.get());
  if (!raw) return nullptr;
  dm.release();
  return std::unique_ptr<T>(raw);
}

// Reads display texts from the loaded window only, in its current order, and leaves the cursor at
// the end. Callers must move it again before reading a current record.
std::vector<std::string> Coluna(ClientDataSet& ds, std::string_view campo) {
  std::vector<std::string> out;
  for (ds.First(); !ds.Eof(); ds.Next()) out.push_back(ds.FieldByName(campo).DisplayText());
  return out;
}

class DataModulesTest : public pt::SchemaDatabaseTest {
 protected:
  DataModulesTest() : SchemaDatabaseTest(Contents::kDemo) {}
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    // A skip inside the base SetUp only returns from that function, so it has to be checked here
    // before db() is used.
    if (IsSkipped()) return;
    // Modules reach the database through this process-wide connection; without one their
    // statements fail with EDatabaseError.
    db::DefinirDMConexao(std::make_unique<db::TnDMConexao>(db().Parametros()));
    RegistrarObjetosDemo();
  }
  // Runs after skipped tests too. It drops the connection so that the next test sets up its own.
  void TearDown() override { db::DefinirDMConexao(nullptr); }

  void Executar(std::string_view sql, const db::Parametros& params = {}) { db::nDMConexao()->ExecutarSQLDireto(sql, params); }

  // Branches 10 to 39 of company 2, named "Filial NN".
  void MaisFiliais() {
    // Adds 30 rows, all to company 2, so the counts below can be worked out from the six seed
    // branches plus these.
    for (int i = 10; i < 40; ++i) {
      Executar("INSERT INTO ESTAB (CODIGOEMPRESA, CODIGOESTAB, NOMEESTAB) VALUES (2, :e, :n)",
               {{"e", i}, {"n", "Filial " + std::to_string(i)}});
    }
  }

  std::unique_ptr<TnDMClientDataSet> Estab() { return Como<TnDMClientDataSet>(CriarDM("TnCadEstab", nullptr, "")); }
};
VEMO_NOS_DOIS_BANCOS(DataModulesTest);

TEST_P(DataModulesTest, PagedOpenFetchesOnlyTheWindowAndCountsTheWholeResult) {
  MaisFiliais();
  auto dm = Estab();
  SqlCondition filtro;
  // Parametro stores the value in the condition and returns its placeholder, so text and bound
  // value stay together when filtro is used for both the open and the count.
  filtro.Acrescentar("T_T.CODIGOEMPRESA = " + filtro.Parametro(2));
  dm->Abrir();
  // A length of 10 after the first 20 records: branch 1 and 10 to 28 are skipped.
  dm->AbrirPaginado(filtro, "T_T.CODIGOESTAB", "", "", "", "", "", 10, 20);
  ClientDataSet& ds = dm->DataSet();
  EXPECT_EQ(ds.WindowCount(), 10);
  ds.First();
  EXPECT_EQ(ds.RecNo(), 21);
  // Branch 1 and 10..39 in order: record 21 is branch 29.
  EXPECT_EQ(Coluna(ds, "CODIGOESTAB"),
            (std::vector<std::string>{"29", "30", "31", "32", "33", "34", "35", "36", "37", "38"}));
  // The count ignores the window: branch 1 plus the 30 added ones.
  EXPECT_EQ(dm->QuantRegistros(filtro, "", "", "", "", ""), 31);

  // No length: everything after the start.
  dm->AbrirPaginado(filtro, "T_T.CODIGOESTAB desc", "", "", "", "", "", 0, 28);
  EXPECT_EQ(Coluna(ds, "CODIGOESTAB"), (std::vector<std::string>{"11", "10", "1"}));

  // The start is checked before any SQL is built, so the failure is the paging error and not one
  // from the database.
  EXPECT_EQ(Falha([&] { dm->AbrirPaginado(filtro, "", "", "", "", "", "", 10, -1); }),
            "EnErroPaginacao: Início da página inválido: -1 (deve ser zero ou mais)");
}

TEST_P(DataModulesTest, OrderTextIsCheckedBeforeItIsWritten) {
  auto dm = Estab();
  const SqlCondition nenhum;
  // The blank order is accepted too: it is trimmed to nothing and no ORDER BY is written.
  for (const char* ordem : {"T_T.CODIGOEMPRESA desc, T_T.CODIGOESTAB DESC", "NOMEESTAB asc", " "}) {
    EXPECT_NO_THROW(dm->AbrirPaginado(nenhum, ordem, "", "", "", "", "", 5, 0)) << ordem;
  }
  // Order text goes into the statement itself and cannot be bound, so anything beyond column names
  // with one optional direction must be refused: a position number, a subquery, a trailing comma,
  // a name of three parts, a comment.
  for (const char* ordem : {"NOMEESTAB; DELETE FROM ESTAB", "1", "NOMEESTAB desc desc", "(SELECT 1)",
                            "NOMEESTAB,", "a.b.c", "NOMEESTAB -- x"}) {
    EXPECT_EQ(Falha([&] { dm->AbrirPaginado(nenhum, ordem, "", "", "", "", "", 5, 0); }),
              "EnErroOrdenacao: Ordenação inválida: " + std::string(ordem));
  }
  // All six seed branches are still there, so the DELETE in the refused text never ran.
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
  // These counts span every company, as no company condition is added. "38.." finds only 38 and
  // 39, while "1;2;99" finds the six seed branches and nothing for 99.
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
    Field& f = dm->DataSet().FieldByName(c.campo);
    SqlCondition filtro;
    // FilterInterval gets the same condition that receives its text, because the values it binds
    // must be in the parameters sent with that text.
    filtro.Acrescentar(FilterInterval(filtro, f.Origem, TipoInclusaoDoCampo(f.DataType), c.valor, false));
    // A quote in the text would mean that a value had been written into the statement instead of
    // bound.
    EXPECT_EQ(filtro.Texto().find('\''), std::string::npos) << c.valor;
    EXPECT_EQ(dm->QuantRegistros(filtro, "", "", "", "", ""), c.quantos) << c.campo << " " << c.valor;
  }
  // The plain-value form of a registry filter, as the query service writes it,
  // plus its additional filters: the company join leaves the unqualified names
  // unambiguous.
  SqlCondition filtro;
  filtro.Acrescentar("CODIGOEMPRESA=" + ValorParaSQL(filtro, "3", FieldType::ftInteger));
  filtro.Acrescentar(" and ((DATAINATIVACAO is null)  or (DATAINATIVACAO >=" +
                     ValorParaSQL(filtro, "01/01/2024", FieldType::ftDate) + "))");
  // TZ is the company table's alias, which comes from the module's own joins; the join arguments
  // below are empty.
  filtro.Acrescentar(" and ( TZ.CodigoEmpresa = 3 ) ");
  EXPECT_EQ(dm->QuantRegistros(filtro, "", "", "", "", ""), 2);
  // Of the two matches, descending order and a length of 1 keep branch 2. Its inactivation date,
  // 30/06/2024, passes the second half of the date condition.
  dm->AbrirPaginado(filtro, "CODIGOESTAB desc", "", "", "", "", "", 1, 0);
  EXPECT_EQ(Coluna(dm->DataSet(), "NOMEESTAB"), std::vector<std::string>{"Armazem Lima"});
  SqlCondition injecao;
  injecao.Acrescentar("NOMEESTAB=" + ValorParaSQL(injecao, "x' OR '1'='1", FieldType::ftString));
  EXPECT_EQ(dm->QuantRegistros(injecao, "", "", "", "", ""), 0);

  // The overdue-debts filter over the debt module: open and overdue only.
  auto darf = Como<TnDMClientDataSet>(CriarDM("nCtrDCDebitoFederalDARF", nullptr, ""));
  SqlCondition vencidos;
  vencidos.Acrescentar("(SITUACAODEBITO <> 3 and DATAVENCIMENTO < " +
                       ValorParaSQL(vencidos, "2025-01-01 12:00:00", FieldType::ftDateTime) + ") ");
  // A length and a start of 0 load every match, so the list below is the whole result and not a
  // page of it.
  darf->AbrirPaginado(vencidos, "CODIGOEMPRESA, CODIGODEBITO", "", "", "", "", "", 0, 0);
  EXPECT_EQ(Coluna(darf->DataSet(), "DESCRICAO"),
            (std::vector<std::string>{"IRPJ 1o trimestre 2024", "CSLL 1o trimestre 2024", "IRPJ 2o trimestre 2024"}));
}

TEST_P(DataModulesTest, RecordLoadsByCompositeKeyWithDisplayTexts) {
  auto dm = Estab();
  // Key values follow the order of ChavePrimaria, CODIGOEMPRESA then CODIGOESTAB: company 3,
  // branch 2.
  ASSERT_TRUE(dm->CarregarRegistro("3;2", 0));
  ClientDataSet& ds = dm->DataSet();
  EXPECT_EQ(ds.FieldByName("NOMEESTAB").AsString(), "Armazem Lima");
  EXPECT_EQ(ds.FieldByName("DATAINATIVACAO").DisplayText(), "30/06/2024");
  EXPECT_EQ(ds.FieldByName("SITUACAO").DisplayText(), "Inativo");
  EXPECT_EQ(ds.FieldByName("SITUACAO").FieldKind, FieldSource::fkInternalCalc);
  // A key that matches no record, and keys that cannot name one (a value
  // short, one too many, a value not of its field's type): no record, no failure.
  for (const char* chave : {"2;2", "3", "3;2;1", "3;x"}) {
    SCOPED_TRACE(chave);
    // A good record is loaded again before each bad key, so an empty dataset afterwards shows that
    // the failed load cleared it. "2;2" gets as far as the query, "3" and "3;2;1" stop at the
    // count of values, and "3;x" stops when the text is converted.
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
  // The length is given because the literal holds a zero byte, where the constructor would
  // otherwise stop. The loop then adds every byte value, 266 bytes in all.
  std::string foto("BM\0\x01\xff\\x'\"\n", 10);
  for (int i = 0; i < 256; ++i) foto.push_back(static_cast<char>(i));
  // ValorBinario is told the driver because the test runs on both databases.
  Executar("UPDATE PESSOA SET FOTO = :foto WHERE CODIGOPESSOA = 2",
           {{"foto", ValorBinario(foto, db::nDMConexao()->Parametros().driver)}});
  Action acao("actTnCadPessoa");
  ProductFormPtr form = ShowForm(acao, "", FormStyle::fsNormal);
  auto* dm = dynamic_cast<TnDMClientDataSet*>(form->DM());
  ASSERT_NE(dm, nullptr);
  ASSERT_TRUE(dm->RegistroAtualizacao()->CarregarRegistro("2", 0));
  const Field& f = dm->DataSet().FieldByName("FOTO");
  EXPECT_EQ(f.DataType, FieldType::ftGraphic);
  EXPECT_EQ(f.Definicao.tipo_controle, TnTipoControle::ntcImagem);
  // The comparison covers length as well as content, so a picture cut at its zero byte would fail.
  EXPECT_EQ(f.Value().AsString(), foto);
}

// The test never asks for the descriptions: CarregarRegistro refreshes them itself when the module
// is shown in a TnFrmVisDataSet.
TEST_P(DataModulesTest, DatasetFormDescribesLookUpsOfTheLoadedRecord) {
  Action acao("actTnCadPessoa");
  ProductFormPtr form = ShowForm(acao, "", FormStyle::fsNormal);
  ASSERT_NE(dynamic_cast<TnFrmVisDataSet*>(form.get()), nullptr);
  auto* grupo = dynamic_cast<TnFraCtrlLinkEdit*>(form->ControlePorCampo("CODIGOGRUPESSOA"));
  ASSERT_NE(grupo, nullptr);
  EXPECT_EQ(dynamic_cast<TnFraCtrlLinkEdit*>(form->ControlePorCampo("NOMEPESSOA")), nullptr);
  auto* dm = dynamic_cast<TnDMClientDataSet*>(form->DM());
  ASSERT_TRUE(dm->CarregarRegistro("4", 0));
  EXPECT_EQ(grupo->Descricao, "Cadastro compartilhado");
  ASSERT_TRUE(dm->CarregarRegistro("5", 0));  // no group
  // Record 4 left a description in this control, so a load without a group has to clear it.
  EXPECT_EQ(grupo->Descricao, "");
  const auto& tipos = dm->DataSet().FieldByName("TIPOPESSOA").Definicao.nomes_valores;
  EXPECT_EQ(tipos.size(), 3u);
  EXPECT_EQ(dm->DataSet().FieldByName("EMAIL").Definicao.grupo, "Contato");
}

TEST_P(DataModulesTest, LocalizarBindsTheKeyAndChecksTheNames) {
  auto empresas = Como<TnDMClientDataSet>(CriarDM("nCadEmpresa", nullptr, ""));
  ASSERT_NE(empresas, nullptr);
  EXPECT_EQ(empresas->Localizar("CODIGOEMPRESA", {db::Valor(2)}, "NOMEEMPRESA"), db::Valor("Padaria P&M Ltda"));
  // The field name is found without regard to case, and the text "3" is converted to the key's
  // type before it is bound.
  EXPECT_EQ(empresas->Localizar("codigoempresa", {db::Valor("3")}, "APELIDOEMPRESA"), db::Valor("Lima & Rocha"));
  EXPECT_EQ(empresas->Localizar("CODIGOEMPRESA", {db::Valor(9)}, "NOMEEMPRESA"), std::nullopt);
  // "2x" does not convert to the key's type, so the answer is nullopt before any statement runs.
  EXPECT_EQ(empresas->Localizar("CODIGOEMPRESA", {db::Valor("2x")}, "NOMEEMPRESA"), std::nullopt);
  EXPECT_EQ(empresas->Localizar("NOMEEMPRESA", {db::Valor("x' OR '1'='1")}, "CODIGOEMPRESA"), std::nullopt);
  // The result field is looked up among the module's fields first, so this text never reaches a
  // statement.
  EXPECT_EQ(Falha([&] { empresas->Localizar("CODIGOEMPRESA", {db::Valor(1)}, "1; DROP TABLE EMPRESA"); }),
            "EDatabaseError: Field '1; DROP TABLE EMPRESA' not found");
  auto estab = Estab();
  // Names and values pair by position: company 1, branch 2. Different numbers of each would throw.
  EXPECT_EQ(estab->Localizar("CODIGOEMPRESA;CODIGOESTAB", {db::Valor(1), db::Valor(2)}, "APELIDOESTAB"),
            db::Valor("Filial Centro"));
}

TEST_P(DataModulesTest, GridColumnSelectionSortsTheWindow) {
  Action acao("actTnCadEmpresa");
  ProductFormPtr form = ShowForm(acao, "", FormStyle::fsNormal);
  auto* grid = dynamic_cast<TnFrmConGrid*>(form.get());
  ASSERT_NE(grid, nullptr);
  auto* dm = dynamic_cast<TnDMClientDataSet*>(grid->DM());
  dm->Abrir();
  // The empty filter and the zeros load all companies, so the sorts below work on the full list.
  dm->AbrirPaginado({}, "", "", "", "", "", "", 0, 0);
  ClientDataSet& ds = dm->DataSet();
  grid->SelecionarColuna(2);  // APELIDOEMPRESA: a new column sorts descending
  EXPECT_EQ(Coluna(ds, "CODIGOEMPRESA"), (std::vector<std::string>{"1", "4", "2", "3"}));
  grid->SelecionarColuna(2);  // the same column again: the other way
  EXPECT_EQ(Coluna(ds, "CODIGOEMPRESA"), (std::vector<std::string>{"3", "2", "4", "1"}));
  // Going back to another column starts descending again; the direction is not carried over from
  // column 2.
  grid->SelecionarColuna(0);
  EXPECT_EQ(Coluna(ds, "CODIGOEMPRESA"), (std::vector<std::string>{"4", "3", "2", "1"}));
  EXPECT_EQ(Falha([&] { grid->SelecionarColuna(4); }), "EListError: List index out of bounds (4)");
}

TEST_P(DataModulesTest, QueryFormSearchReadsTheRequestedWindow) {
  // Adds 25 people with codes 10 to 34, so in code order record number n has code n + 9.
  for (int i = 10; i < 35; ++i) {
    Executar("INSERT INTO PESSOA (CODIGOPESSOA, NOMEPESSOA) VALUES (:c, :n)",
             {{"c", i}, {"n", "Pessoa Teste " + std::to_string(i)}});
  }
  ProductFormPtr f = CriarFormConsulta("TnConsultaPessoa");
  auto* form = dynamic_cast<TnFrmConsulta*>(f.get());
  ASSERT_NE(form, nullptr);
  // A name that is no field of the module gets no control, so that the query
  // service can name the field it has no control for; the others get theirs.
  form->DefinirCamposFiltro("NOMEPESSOA;NADA");
  EXPECT_NE(form->PegarFraControlPorNomeCampo("NOMEPESSOA"), nullptr);
  EXPECT_EQ(form->PegarFraControlPorNomeCampo("NADA"), nullptr);
  EXPECT_EQ(form->PainelFiltro().size(), 1u);
  form->DefinirCamposFiltro("NOMEPESSOA;CODIGOPESSOA");
  // Taken after the second DefinirCamposFiltro, which sets the panel anew; the lookup ignores
  // case.
  TnFraControle* nome = form->PegarFraControlPorNomeCampo("nomepessoa");
  ASSERT_NE(nome, nullptr);
  nome->Texto = "pessoa teste%";
  form->MatchMode1.Checked = false;  // partial
  ClientDataSet& ds = dynamic_cast<TnDMClientDataSet*>(form->DM())->DataSet();

  // Asks for 10 records after the first 20. Only 5 of the 25 remain, so the window is shorter than
  // the length asked, while RecordCount still gives the full total. Record 21 has code 30.
  form->Pesquisar(nome, {20, 10, false});
  EXPECT_EQ(ds.RecordCount(), 25);
  EXPECT_EQ(ds.WindowCount(), 5);
  ds.First();
  EXPECT_EQ(ds.RecNo(), 21);
  EXPECT_EQ(ds.FieldByName("CODIGOPESSOA").AsString(), "30");
  // Only the name appears: the CODIGOPESSOA control is still empty and adds no condition.
  EXPECT_EQ(form->Filtro().condicao.Texto(), "lower(T_T.NOMEPESSOA) LIKE :f1");

  // With the last argument true, the window is counted from the end: records 23 to 25, codes 32 to
  // 34.
  form->Pesquisar(nome, {0, 3, true});  // the last three
  ds.Last();
  EXPECT_EQ(ds.RecNo(), 25);
  EXPECT_EQ(Coluna(ds, "CODIGOPESSOA"), (std::vector<std::string>{"32", "33", "34"}));

  // A range on a second control, and an exact (not partial) text.
  form->PegarFraControlPorNomeCampo("CODIGOPESSOA")->Texto = "12..13";
  // The name filter is still set, so both controls apply together; a length of 0 asks for all
  // matches.
  form->Pesquisar(nome, {0, 0, false});
  EXPECT_EQ(Coluna(ds, "CODIGOPESSOA"), (std::vector<std::string>{"12", "13"}));
  form->PegarFraControlPorNomeCampo("CODIGOPESSOA")->Texto = "";
  // "pessoa teste 1" begins ten of the names, 10 to 19, but equals none, so finding nothing proves
  // that the match is exact. Case is still ignored, as the full name below shows.
  nome->Texto = "pessoa teste 1";
  form->MatchMode1.Checked = true;
  form->Pesquisar(nome, {0, 0, false});
  EXPECT_EQ(ds.RecordCount(), 0);
  nome->Texto = "pessoa teste 12";
  form->Pesquisar(nome, {0, 0, false});
  EXPECT_EQ(Coluna(ds, "CODIGOPESSOA"), std::vector<std::string>{"12"});
  nome->Texto = "x' or '1'='1";
  form->Pesquisar(nome, {0, 0, false});
  EXPECT_EQ(ds.RecordCount(), 0);
  // rfind with position 0 tests only the start of the text, so the error's class is checked and
  // its wording is left open.
  EXPECT_EQ(Falha([&] { form->Pesquisar(nome, {-1, 10, false}); }).rfind("EnErroPaginacao: ", 0), 0u);
}

}  // namespace
}  // namespace product
