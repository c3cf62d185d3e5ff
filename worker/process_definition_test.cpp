/*
 * Checks where grouped parameters land in a form layout and what the process document says about a
 * process, mostly by comparing serialised JSON, so the order of members counts too. The layout
 * tests work on plain arrays and need no database. The document and look-up tests run on a fixture
 * that prepares a database, a connection module and a registered look-up form. Each of them sets
 * its state (INI file, selection, external variables, parameters) first, then calls the function
 * and reads back the JSON and, in some tests, the parameters it changed. That state is
 * process-wide, so the fixture resets it between tests.
 */
#include "worker/process_definition.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/program_paths.h"
#include "product/forms.h"
#include "product/object_registry.h"
#include "product/param_web.h"
#include "platform/db/testing/schema_database.h"

namespace worker {
namespace {

namespace json = platform::json;
namespace db = platform::db;

// ---------------------------------------------------------------- layout

json::Object Item(std::string_view nome) {
  // The label is the name with an "L" in front, so an expected text shows whether the label stayed
  // in DisplayLabel or moved to DisplayLabelDef.
  json::Object o;
  o["Name"] = nome;
  o["DisplayLabel"] = "L" + std::string(nome);
  return o;
}

// The value at a "/"-separated path of members and indexes, serialised; "-"
// when the path does not exist.
std::string Em(const json::Value& raiz, std::string_view caminho) {
  // Walks down one part at a time without copying the nodes; v ends at the value that is
  // serialised.
  const json::Value* v = &raiz;
  size_t inicio = 0;
  // An empty path skips the loop and gives the whole root. After the last part inicio is one past
  // the length, which ends the loop: for "0/linhas" (8 characters) it goes 0, 2, 9.
  while (inicio <= caminho.size() && !caminho.empty()) {
    size_t fim = caminho.find('/', inicio);
    if (fim == std::string_view::npos) fim = caminho.size();
    const std::string parte(caminho.substr(inicio, fim - inicio));
    if (v->is_array()) {
      // On an array the part must start with a number: std::stoul throws for a member name instead
      // of giving "-". An index past the end does give "-".
      const size_t i = std::stoul(parte);
      if (i >= v->as_array().size()) return "-";
      v = &v->as_array()[i];
    } else if (v->is_object() && v->as_object().contains(parte)) {
      v = &v->as_object().at(parte);
    } else {
      return "-";
    }
    inicio = fim + 1;
  }
  // The result is JSON text, so an expected string needs its own quotes, as in "G" with the quotes
  // included, while numbers and booleans stand bare.
  return json::Serialize(*v);
}

// A width of 0 stands for a column without its own width; the cases below expect such a column to
// come out 12 wide.
product::TAccordionConfig Cfg(std::string grupo, std::string coluna, std::string linha, int largura = 0,
                         bool obrigatorio = false) {
  return {std::move(grupo), std::move(coluna), std::move(linha), largura, obrigatorio};
}

// Compares the full text, which pins the member order as well. The empty line caption leaves no
// title, so the data takes all 12 columns. The cell's DisplayLabel becomes false and its text
// moves to DisplayLabelDef.
TEST(AddFieldOuGrupo, FirstFieldBuildsTheGroupInItsOrder) {
  json::Array layout;
  AddFieldOuGrupo(layout, Cfg("G", "C1", ""), Item("pA"), "Sep", true);
  EXPECT_EQ(json::Serialize(layout),
            R"([{"GrupoColunas":true,"Separador":"Sep","InputType":"grupo","GrupoNome":"G","NumeroColunas":12,)"
            R"("MultiColuna":true,"colunas":[{"caption":"C1","numerocolunas":12,"required":false}],)"
            R"("linhas":[{"caption":"","GroupFields":[{"Name":"pA","DisplayLabel":false,"DisplayLabelDef":"LpA"}]}],)"
            R"("linhascomtitulo":false,"colunasdados":12,"colunastitulos":0,"criarDivTitulo":false,)"
            R"("FormMultiColuna":true}])");
}

// Each case replays its steps on one layout and then checks only the listed paths, so a case names
// just the members it is about.
TEST(AddFieldOuGrupo, CasesOfPlacementAndWidths) {
  struct Passo {
    product::TAccordionConfig cfg;
    std::string campo;
    std::string separador;
  };
  struct Caso {
    const char* nome;
    bool multi;
    std::vector<Passo> passos;
    std::vector<std::pair<std::string, std::string>> esperado;  // path, JSON
  };
  // 22 and 23 characters, two of them two bytes long (24 and 25 bytes).
  const std::string cap22 = std::string(20, 'a') + "çã";
  // The limit lies between 22 and 23 characters. The two accented letters make the byte lengths 24
  // and 25, so a width computed from bytes would not give 1 for the shorter caption.
  const std::string cap23 = std::string(21, 'a') + "çã";
  // The third step of the title width: 22 characters give 1, 23 give 2 and 45 give 3, which fits
  // one column for every 22 characters begun.
  const std::string cap45(45, 'x');
  // The cell expected where a line has no field for a column that has no width of its own.
  const std::string branco12 = R"({"Branco":true,"numerocolunas":12})";
  // In the width cases title and data add up to 12: 1 and 11, 2 and 10, 3 and 9. With multi-column
  // off the split stays 3 and 9 whatever the caption length, even when no line has a caption.
  const Caso casos[] = {
      {"no group: appended unchanged",
       true,
       {{Cfg("", "C1", "L1"), "pA", "Sep"}, {Cfg("G", "C1", "L1"), "pB", ""}, {Cfg("", "", ""), "pC", ""}},
       {{"0", R"({"Name":"pA","DisplayLabel":"LpA"})"},
        {"1/GrupoNome", R"("G")"},
        {"2", R"({"Name":"pC","DisplayLabel":"LpC"})"}}},
      {"caption of 22 characters: title width 1",
       true,
       {{Cfg("G", "C1", cap22), "pA", ""}},
       {{"0/linhascomtitulo", "true"},
        {"0/colunastitulos", "1"},
        {"0/colunasdados", "11"},
        {"0/criarDivTitulo", "true"}}},
      {"caption of 23 characters: title width 2",
       true,
       {{Cfg("G", "C1", cap23), "pA", ""}},
       {{"0/colunastitulos", "2"}, {"0/colunasdados", "10"}}},
      {"a short caption still takes 1, the longest wins",
       true,
       {{Cfg("G", "C1", "Ano"), "pA", ""}, {Cfg("G", "C1", cap45), "pB", ""}, {Cfg("G", "C1", ""), "pC", ""}},
       {{"0/colunastitulos", "3"}, {"0/colunasdados", "9"}, {"0/linhascomtitulo", "true"}}},
      {"short caption alone",
       true,
       {{Cfg("G", "C1", "Ano"), "pA", ""}},
       {{"0/colunastitulos", "1"}}},
      {"multi-column off, no captions: 3 and 9",
       false,
       {{Cfg("G", "C1", ""), "pA", ""}},
       {{"0/linhascomtitulo", "false"},
        {"0/colunastitulos", "3"},
        {"0/colunasdados", "9"},
        {"0/criarDivTitulo", "true"},
        {"0/FormMultiColuna", "false"},
        {"0/MultiColuna", "true"}}},
      {"multi-column off, long caption: still 3 and 9",
       false,
       {{Cfg("G", "C1", cap45), "pA", ""}},
       {{"0/linhascomtitulo", "true"}, {"0/colunastitulos", "3"}, {"0/colunasdados", "9"}}},
      {"blank cells take their column widths",
       true,
       {{Cfg("G", "C1", "L1", 3), "pA", ""},
        {Cfg("G", "C2", "L1"), "pB", ""},
        {Cfg("G", "C3", "L1", 5), "pC", ""},
        {Cfg("G", "C2", "L2"), "pD", ""}},
       {{"0/linhas/1/GroupFields",
         R"([{"Branco":true,"numerocolunas":3},{"Name":"pD","DisplayLabel":false,"DisplayLabelDef":"LpD"},)"
         R"({"Branco":true,"numerocolunas":5}])"},
        {"0/linhas/0/GroupFields/1/Name", R"("pB")"},
        {"0/colunas/1/numerocolunas", "12"}}},
      {"second field of the same cell replaces the first",
       true,
       {{Cfg("G", "C1", "L1"), "pA", ""}, {Cfg("G", "C2", "L1"), "pB", ""}, {Cfg("G", "C1", "L1"), "pC", ""}},
       {{"0/linhas/0/GroupFields/0/Name", R"("pC")"},
        {"0/linhas/0/GroupFields/1/Name", R"("pB")"},
        {"0/linhas/0/GroupFields/2", "-"},
        {"0/linhas/1", "-"}}},
      {"a later column does not extend earlier lines until they are filled again",
       true,
       {{Cfg("G", "C1", "L1"), "pA", ""}, {Cfg("G", "C2", "L2"), "pB", ""}},
       {{"0/linhas/0/GroupFields/1", "-"},
        {"0/linhas/1/GroupFields/0", branco12},
        {"0/linhas/1/GroupFields/1/Name", R"("pB")"}}},
      {"an earlier line refilled gets the later column",
       true,
       {{Cfg("G", "C1", "L1"), "pA", ""}, {Cfg("G", "C2", "L2"), "pB", ""}, {Cfg("G", "C1", "L1"), "pC", ""}},
       {{"0/linhas/0/GroupFields/0/Name", R"("pC")"}, {"0/linhas/0/GroupFields/1", branco12}}},
      {"a required field makes its column required",
       true,
       {{Cfg("G", "C1", "L1"), "pA", ""}, {Cfg("G", "C1", "L2", 0, true), "pB", ""},
        {Cfg("G", "C2", "L1", 4, true), "pC", ""}, {Cfg("G", "C2", "L2", 4, false), "pD", ""}},
       {{"0/colunas",
         R"([{"caption":"C1","numerocolunas":12,"required":true},)"
         R"({"caption":"C2","numerocolunas":4,"required":true}])"}}},
      {"fields of a group join it past other items; separator only from the first",
       true,
       {{Cfg("G1", "C1", "L1"), "pA", ""}, {Cfg("", "", ""), "pX", ""}, {Cfg("G2", "C1", "L1"), "pB", "S2"},
        {Cfg("G1", "C1", "L2"), "pC", "S1"}},
       {{"0/Separador", "-"},
        {"0/linhas/1/GroupFields/0/Name", R"("pC")"},
        {"1/Name", R"("pX")"},
        {"2/Separador", R"("S2")"},
        {"3", "-"}}},
  };
  // The layout is new for each case but shared by its steps, because later fields must find the
  // group, column and line that earlier ones created.
  for (const Caso& c : casos) {
    json::Array layout;
    for (const Passo& p : c.passos) AddFieldOuGrupo(layout, p.cfg, Item(p.campo), p.separador, c.multi);
    // Built after the last step, so the paths are read from the finished layout; every path
    // therefore starts with the index of a top-level item.
    const json::Value raiz(layout);
    for (const auto& [caminho, esperado] : c.esperado)
      EXPECT_EQ(Em(raiz, caminho), esperado) << c.nome << ": " << caminho;
  }
}

// Placing an item in a group rewrites its DisplayLabel. The parameter is taken by value, so the
// caller's object must still hold the original label afterwards.
TEST(AddFieldOuGrupo, TheCallersItemIsACopy) {
  json::Array layout;
  json::Object item = Item("pA");
  AddFieldOuGrupo(layout, Cfg("G", "C1", "L1"), item, "", true);
  EXPECT_EQ(json::Serialize(item), R"({"Name":"pA","DisplayLabel":"LpA"})");
}

// ---------------------------------------------------------------- process documents

template <class Base>
class Processo : public Base {
 public:
  // The default class name is also the INI section and the CONFIGUSUARIO key used by the tests
  // below; changing it here means changing it there.
  explicit Processo(std::string classe = "TnTesteProcesso") : Base(std::move(classe)) {}
  // Gives back the item inside the process's list, not the argument. Tests keep this reference to
  // see what the call changed, in one case across further additions, so the list must not move its
  // items when it grows.
  product::TnpqParamItem& Add(product::TnpqParamItem p) { return this->parametros_.Adicionar(std::move(p)); }
  bool TemFormProprio() const override { return form_proprio; }
  // Read through TemFormProprio. When true, a parameter process reports VisualDinamico as true,
  // while a report still gives false.
  bool form_proprio = false;
};
using ProcessoParam = Processo<product::TnDMPowerParam>;
using ProcessoAreaTrabalho = Processo<product::TnDMPowerParamAreaTrabalho>;
using ProcessoRelatorio = Processo<product::TnDMReport>;

// The name is copied into Name before it is moved into ComponentName; the other order would leave
// Name with a moved-from string.
product::TnpqParamItem Param(std::string nome, std::string texto = {}) {
  product::TnpqParamItem p;
  p.Name = nome;
  p.ComponentName = std::move(nome);
  p.Texto = std::move(texto);
  p.DisplayLabel = "Rótulo";
  return p;
}

// The establishments as the look-up form of the tests reads them.
class EstabTeste : public product::TnDMClientDataSet {
 public:
  // The alias T_T in the table text is the one the fields' Origem uses, so the two must change
  // together. The key lists the company first, in the same order as the look-up key fields of the
  // tests.
  EstabTeste() : TnDMClientDataSet("TnTesteEstab", "ESTAB T_T") { ChavePrimaria = "CODIGOEMPRESA;CODIGOESTAB"; }

 protected:
  void DeclararCampos(product::ClientDataSet& ds) override {
    for (auto [nome, tipo] : {std::pair{"CODIGOEMPRESA", product::FieldType::ftInteger},
                              std::pair{"CODIGOESTAB", product::FieldType::ftInteger},
                              std::pair{"NOMEESTAB", product::FieldType::ftString}}) {
      product::Field f;
      f.FieldName = nome;
      f.DisplayLabel = nome;
      f.DataType = tipo;
      f.Origem = std::string("T_T.") + nome;
      ds.AdicionarCampo(std::move(f));
    }
  }
};

// Items refer to the look-up form by this name, while its factory is registered with a "T" in
// front.
constexpr const char* kConsulta = "nTesteConsultaEstab";

// Anything that is not an object gives an empty list, so a comparison fails with a readable
// difference instead of throwing.
std::vector<std::string> Membros(const json::Value& v) {
  std::vector<std::string> out;
  if (v.is_object())
    for (const auto& m : v.as_object()) out.emplace_back(m.key());
  return out;
}

// Gives each test a database with two companies and three establishments, a connection module on
// it, no external variables and the look-up form registered.
class ProcessDefinitionTest : public db::testing::SchemaDatabaseTest {
 protected:
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    // A skip in the base SetUp returns only from that function, so without this check the lines
    // below would go on to use a database that was not set up.
    if (IsSkipped()) return;
    // The program folder is the database's folder, the same one EscreverIni writes to, so the INI
    // file is found there.
    platform::os::SetProgramFolderForTest(db().Pasta());
    Exec("INSERT INTO EMPRESA (CODIGOEMPRESA, NOMEEMPRESA) VALUES (1, 'Um'), (2, 'Dois')");
    // Establishment 2 exists in both companies under different names, so a look-up of 2 shows
    // which company was used. Establishment 1 exists only in company 1 and can be found by its
    // code alone.
    Exec("INSERT INTO ESTAB (CODIGOEMPRESA, CODIGOESTAB, NOMEESTAB) VALUES (1, 1, 'Matriz'), (1, 2, 'Filial'), "
         "(2, 2, 'Outra Filial')");
    db::DefinirDMConexao(std::make_unique<db::TnDMConexao>(db().Parametros()));
    product::ExternalVariables::Limpar();
    // Registers two makers under one name: the first builds the form and gives it its own data
    // module, the second builds the data module alone.
    product::RegistrarFabrica(std::string("T") + kConsulta, {[] {
                                                          auto form = std::make_unique<product::TnFrmConsulta>(
                                                              std::string("T") + kConsulta);
                                                          form->SetDMProprio(std::make_unique<EstabTeste>());
                                                          return product::ProductFormPtr(std::move(form));
                                                        },
                                                        [] { return product::DataModulePtr(std::make_unique<EstabTeste>()); }});
  }
  // Undoes the process-wide settings of SetUp. It also runs after a skipped SetUp, so it must work
  // when nothing was set.
  void TearDown() override {
    product::ExternalVariables::Limpar();
    db::DefinirDMConexao(nullptr);
    platform::os::SetProgramFolderForTest({});
  }

  // Replaces the file's whole content. The temporary stream is closed at the end of the statement,
  // so the text is on disk before the process reads it.
  void EscreverIni(const std::string& texto) { std::ofstream(db().Pasta() + "/ModuloCfg.ini") << texto; }
  void Selecionar(db::Selecao selecao) { db::nDMConexao()->DefinirSelecao(std::move(selecao)); }

  // The items of a document without groups.
  static const json::Object& Campo(const json::Object& doc, size_t i) {
    return doc.at("Fields").as_array().at(i).as_object();
  }
};

TEST_P(ProcessDefinitionTest, TenParametersStayOnOneColumnElevenDoNot) {
  for (int n : {10, 11}) {
    ProcessoParam dm;
    for (int i = 1; i <= n; ++i) {
      product::TnpqParamItem p = Param("pP" + std::to_string(i));
      // One parameter with its own width shows both sides of the limit: with 10 parameters even
      // this 6 is left out of the document, with 11 it is kept while the others get 4.
      if (i == 2) p.NumeroColunas = 6;
      dm.Add(std::move(p));
    }
    json::Object doc;
    DefinicaoProcesso(doc, &dm, "TnTesteProcesso");
    const json::Array& campos = doc.at("Fields").as_array();
    ASSERT_EQ(campos.size(), static_cast<size_t>(n));
    if (n == 10) {
      EXPECT_FALSE(doc.contains("MultiColuna"));
      for (const json::Value& c : campos) EXPECT_FALSE(c.as_object().contains("NumeroColunas"));
    } else {
      EXPECT_EQ(Em(doc, "MultiColuna"), "true");
      EXPECT_EQ(Em(campos, "0/NumeroColunas"), "4");
      EXPECT_EQ(Em(campos, "1/NumeroColunas"), "6");
      EXPECT_EQ(Em(campos, "10/NumeroColunas"), "4");
    }
  }
}

TEST_P(ProcessDefinitionTest, DocumentMembersFollowTheCallersAndFieldsKeepsItsPlace) {
  // The row is keyed by the process's class name, and its text must come out as a JSON object, not
  // as a string.
  db::nDMConexao()->ExecutarSQLDireto("INSERT INTO CONFIGUSUARIO (CLASSE, CONFIGURACAO) VALUES (:c, :v)",
                                      {{"c", db::Valor("TnTesteProcesso")}, {"v", db::Valor(R"({"a":1})")}});
  ProcessoParam dm;
  dm.IdRequest = 42;
  dm.SuportaRequest = true;
  dm.form_proprio = true;
  json::Object doc;
  doc["Name"] = "actTnTesteProcesso";
  // A member keeps the place of its first assignment. Fields is therefore replaced by the empty
  // list where it stands, between Name and Caption, instead of moving to the end.
  doc["Fields"] = "ainda nada";
  doc["Caption"] = "Teste";
  DefinicaoProcesso(doc, &dm, "TnTesteProcesso");
  EXPECT_EQ(json::Serialize(doc),
            R"({"Name":"actTnTesteProcesso","Fields":[],"Caption":"Teste","ProcessoPadrao":true,)"
            R"("IgnorarValoresExternalVar":false,"NaoGravarIniParams":false,"IDRequest":42,"Detalhes":[],)"
            R"("ntfCadScrollBox":true,"VisualDinamico":true,"ConfigUsuario":{"a":1}})");
}

TEST_P(ProcessDefinitionTest, WorkspaceProcessAndFlags) {
  ProcessoAreaTrabalho dm;
  dm.Add(Param("pA"));
  dm.NaoGravarParametros = true;
  dm.Parametros()->IgnorarValoresExternos = true;
  json::Object doc;
  DefinicaoProcesso(doc, &dm, "");
  // Here the caller did not assign Fields, so it comes after ntfCadScrollBox. ProcessoMultiplo
  // appears for this kind of process; the previous test's document has no such member.
  EXPECT_EQ(Membros(doc), (std::vector<std::string>{"ProcessoPadrao", "IgnorarValoresExternalVar",
                                                     "NaoGravarIniParams", "ProcessoMultiplo", "IDRequest",
                                                     "Detalhes", "ntfCadScrollBox", "Fields", "VisualDinamico",
                                                     "ConfigUsuario"}));
  EXPECT_EQ(Em(doc, "ProcessoPadrao"), "false");
  EXPECT_EQ(Em(doc, "ProcessoMultiplo"), "true");
  EXPECT_EQ(Em(doc, "IgnorarValoresExternalVar"), "true");
  EXPECT_EQ(Em(doc, "NaoGravarIniParams"), "true");
  // No configuration row was inserted in this test: the member is then an empty object, neither
  // null nor absent.
  EXPECT_EQ(Em(doc, "ConfigUsuario"), "{}");
}

TEST_P(ProcessDefinitionTest, ModulesThatAreNotProcessesLeaveTheDocumentUnchanged) {
  product::TnDM simples("TnQualquer");
  EstabTeste cadastro;
  // The casts give the three pointers one type, which the braced list needs. The cases are a plain
  // module, a data set module and no module at all.
  for (product::TnDM* dm :
       {static_cast<product::TnDM*>(&simples), static_cast<product::TnDM*>(&cadastro), static_cast<product::TnDM*>(nullptr)}) {
    json::Object doc;
    doc["Name"] = "actX";
    DefinicaoProcesso(doc, dm, "X");
    EXPECT_EQ(json::Serialize(doc), R"({"Name":"actX"})");
  }
}

TEST_P(ProcessDefinitionTest, RequestIdentifier) {
  // Builds a new process for each call, so an identifier seen by two calls can't come from the
  // module itself.
  auto id = [](int64_t proprio, bool suporta) {
    ProcessoParam dm;
    dm.IdRequest = proprio;
    dm.SuportaRequest = suporta;
    json::Object doc;
    DefinicaoProcesso(doc, &dm, "");
    return doc.at("IDRequest").as_int64();
  };
  EXPECT_EQ(id(42, true), 42);
  EXPECT_EQ(id(42, false), 42);
  EXPECT_EQ(id(0, false), 0);
  // A new identifier is drawn only when the process has none and supports requests. Two draws in a
  // row differ by exactly one, so the calls above must not have used any up in between.
  const int64_t novo = id(0, true);
  EXPECT_GT(novo, 0);
  EXPECT_EQ(id(0, true), novo + 1);
}

TEST_P(ProcessDefinitionTest, ParameterValuesFromDefaultsIniAndText) {
  // One section is named after the process class, the other after the report's NomeRelatorio. The
  // {#..} marks hold character codes: {#13#10} must be read back as a line break and {#39} as an
  // apostrophe.
  EscreverIni(
      "[TnTesteProcesso]\n"
      "pObs=linha um{#13#10}linha dois{#39}\n"
      "pAno=2023\n"
      "pVazio=\n"
      "[RelEstab]\n"
      "pAno=1999\n");
  struct Caso {
    const char* nome;
    std::string texto;
    std::string padrao;  // the external "_Pad" value; empty: none set
    bool ignorar_externos = false;
    bool nao_gravar = false;
    bool cloud = false;
    bool relatorio = false;
    std::string esperado;
  };
  // The order of precedence, case by case: the external 2030 beats the INI's 2023 unless external
  // values are ignored; the INI beats the parameter's text, even with an empty value (pVazio); the
  // text, trimmed, is used when the INI has no such key. With nao_gravar or a "Cloud:" folder the
  // INI's pAno is passed over. Trimming comes before decoding, since the line break decoded from
  // {#13#10} survives at the end.
  const Caso casos[] = {
      {"pObs", "  x  ", "", false, false, false, false, "linha um\r\nlinha dois'"},
      {"pMes", "  5 ", "", false, false, false, false, "5"},
      {"pAno", "", "2030", false, false, false, false, "2030"},
      {"pAno", "", "2030", true, false, false, false, "2023"},
      {"pAno", " 7 ", "", false, true, false, false, "7"},
      {"pAno", "a{#39}b{#13#10}", "", false, true, false, false, "a'b\r\n"},
      {"pAno", "8", "", false, false, true, false, "8"},
      {"pVazio", "x", "", false, false, false, false, ""},
      {"pAno", "", "", false, false, false, true, "1999"},
  };
  for (const Caso& c : casos) {
    // Without this, the "_Pad" value of one case would still be set in the next.
    product::ExternalVariables::Limpar();
    if (!c.padrao.empty()) product::ExternalVariables::Definir(std::string(c.nome) + "_Pad", c.padrao);
    if (c.relatorio) {
      ProcessoRelatorio rel("TnTesteRel");
      // Differs from the class name on purpose of the check: both the INI section and DMClassName
      // must follow this name, not "TnTesteRel".
      rel.NomeRelatorio = "RelEstab";
      product::TnpqParamItem& p = rel.Add(Param(c.nome, c.texto));
      json::Object doc;
      DefinicaoProcesso(doc, &rel, "");
      EXPECT_EQ(p.Texto, c.esperado) << c.nome;
      EXPECT_EQ(Em(doc, "Fields/0/DMClassName"), R"("RelEstab")");
      EXPECT_EQ(Em(doc, "Fields/0/Valor"), json::Serialize(json::Value(c.esperado))) << c.nome;
      continue;
    }
    ProcessoParam processo;
    processo.NaoGravarParametros = c.nao_gravar;
    processo.Parametros()->IgnorarValoresExternos = c.ignorar_externos;
    product::TnpqParamItem item = Param(c.nome, c.texto);
    // Set before the item is added, because Add moves it into the process's list.
    if (c.cloud) item.PastaDicionario = "Cloud:dic";
    product::TnpqParamItem& p = processo.Add(std::move(item));
    json::Object doc;
    DefinicaoProcesso(doc, &processo, "");
    EXPECT_EQ(p.Texto, c.esperado) << c.nome << " " << c.texto;
    // The value is checked in the document as well as in the parameter. Serialising the expected
    // text gives it the same quotes and escapes.
    EXPECT_EQ(Em(doc, "Fields/0/Valor"), json::Serialize(json::Value(c.esperado))) << c.nome << " " << c.texto;
    EXPECT_EQ(Em(doc, "Fields/0/DMClassName"), R"("TnTesteProcesso")");
  }
}

TEST_P(ProcessDefinitionTest, SelectionValues) {
  Selecionar({{"CodigoEmpresa", db::Valor(7)}, {"CodigoEstab", db::Valor(3)}});
  for (bool ignorar : {false, true}) {
    ProcessoParam dm;
    // CODIGOEMPRESA2 only resembles pCodigoEmpresa and must not match it, so that parameter keeps
    // its Selecao flag. CODIGOESTAB does match pCodigoEstab, in spite of the letter case and the
    // leading "p".
    dm.VerificaSelecao = "CODIGOEMPRESA2;CODIGOESTAB";
    dm.Parametros()->IgnorarValoresExternos = ignorar;
    product::TnpqParamItem a = Param("pCodigoEmpresa", "1");
    a.Selecao = true;
    product::TnpqParamItem b = Param("pCodigoEstab", "2");
    b.Selecao = true;
    product::TnpqParamItem& empresa = dm.Add(std::move(a));
    product::TnpqParamItem& estab = dm.Add(std::move(b));
    dm.Add(Param("pAno", "2020"));
    json::Object doc;
    DefinicaoProcesso(doc, &dm, "");
    // The selection gives every parameter its value unless external values are ignored...
    EXPECT_EQ(Em(doc, "Fields/0/Valor"), ignorar ? R"("1")" : R"("7")") << ignorar;
    EXPECT_TRUE(empresa.Selecao);
    // ...but always the selection-checked ones, as text.
    EXPECT_EQ(Em(doc, "Fields/1/Valor"), R"("3")") << ignorar;
    // The selection holds the integer 3, but the parameter receives the text "3".
    EXPECT_EQ(estab.Value, db::Valor("3"));
    EXPECT_FALSE(estab.Selecao);
    EXPECT_EQ(Em(doc, "Fields/2/Valor"), R"("2020")") << ignorar;
  }
}

TEST_P(ProcessDefinitionTest, ItemMembersSetHereAndLayout) {
  ProcessoParam dm;
  product::TnpqParamItem a = Param("pEstab", "2");
  // The look-up members make this item get a ValorLookup; the next two have no look-up and so no
  // description.
  a.Definicao.tipo_controle = product::TnTipoControle::ntcLinkEdit;
  a.Definicao.link_lookup_dataset_nome = kConsulta;
  a.Definicao.link_lookup_key_fields = "CODIGOEMPRESA;CODIGOESTAB";
  a.Definicao.link_lookup_result_field = "NOMEESTAB";
  a.Accordion = {"Estabelecimento", "Código", "", 0, false};
  a.Separador = "Filtros";
  dm.Add(std::move(a));
  product::TnpqParamItem b = Param("pPeriodo");
  b.Kind = 2;
  // The lower-case spelling shows that the match ignores case. Only the text is blanked: the entry
  // named 2 stays in its place.
  b.Opcoes = "1=Mensal\n2=personalizar\n3=Anual\n";
  b.Separador = " ";
  dm.Add(std::move(b));
  product::TnpqParamItem c = Param("pTipo");
  // The same option without kind 2 keeps its text.
  c.Opcoes = "1=Personalizar\n";
  dm.Add(std::move(c));
  // Must come before the document is built: the item has no KeyFieldControls, so the company of
  // its key is taken from here. Company 1 with code 2 gives "Filial".
  Selecionar({{"CodigoEmpresa", db::Valor(1)}});

  json::Object doc;
  DefinicaoProcesso(doc, &dm, "");
  const json::Value raiz(doc);
  // The first parameter has an accordion group, so its item lies inside the group's table and not
  // directly in Fields.
  const json::Value& celula = doc.at("Fields").as_array().at(0).at("linhas").at(0).at("GroupFields").at(0);
  std::vector<std::string> membros = Membros(celula);
  // Stops the test here if there are fewer than eight members, because end() - 8 would otherwise
  // point before the start.
  ASSERT_GE(membros.size(), 8u);
  // Only the tail is compared, in order. DisplayLabelDef comes last because the layout adds it
  // once the item is complete.
  EXPECT_EQ(std::vector<std::string>(membros.end() - 8, membros.end()),
            (std::vector<std::string>{"KeyFieldControls", "AutoIncrementar", "ValorLookup", "Accordion", "Separador",
                                      "DMClassName", "LinkDirecionaCadastro", "DisplayLabelDef"}));
  EXPECT_EQ(Em(celula, "ValorLookup"), R"("Filial")");
  EXPECT_EQ(Em(celula, "Accordion"), R"("Estabelecimento")");
  EXPECT_EQ(Em(celula, "Separador"), R"("Filtros")");
  EXPECT_EQ(Em(raiz, "Fields/0/Separador"), R"("Filtros")");
  EXPECT_EQ(Em(celula, "AutoIncrementar"), "false");
  EXPECT_EQ(Em(celula, "LinkDirecionaCadastro"), "false");

  // No accordion and a blank separator add nothing; kind 2 loses its "Personalizar".
  EXPECT_EQ(Membros(doc.at("Fields").as_array().at(1)).back(), "LinkDirecionaCadastro");
  EXPECT_EQ(Em(raiz, "Fields/1/Accordion"), "-");
  EXPECT_EQ(Em(raiz, "Fields/1/Separador"), "-");
  EXPECT_EQ(Em(raiz, "Fields/1/ValorLookup"), "-");
  EXPECT_EQ(Em(raiz, "Fields/1/NomesValoresList"),
            R"([{"nvNome":"1","nvValor":"Mensal"},{"nvNome":"2","nvValor":""},{"nvNome":"3","nvValor":"Anual"}])");
  EXPECT_EQ(Em(raiz, "Fields/2/NomesValoresList"), R"([{"nvNome":"1","nvValor":"Personalizar"}])");
}

TEST_P(ProcessDefinitionTest, ReportsAreNeverDynamicAndReadTheirOwnConfiguration) {
  db::nDMConexao()->ExecutarSQLDireto("INSERT INTO CONFIGUSUARIO (CLASSE, CONFIGURACAO) VALUES (:c, :v)",
                                      {{"c", db::Valor("TnTesteRel")}, {"v", db::Valor(R"({"r":true})")}});
  ProcessoRelatorio rel("TnTesteRel");
  // Having its own form is what makes a parameter process dynamic, so setting it here shows that a
  // report ignores it.
  rel.form_proprio = true;
  json::Object doc;
  DefinicaoProcesso(doc, &rel, "");
  EXPECT_EQ(Em(doc, "VisualDinamico"), "false");
  EXPECT_EQ(Em(doc, "ConfigUsuario"), R"({"r":true})");

  ProcessoParam sem_form;
  json::Object doc2;
  DefinicaoProcesso(doc2, &sem_form, "");
  EXPECT_EQ(Em(doc2, "VisualDinamico"), "false");
}

TEST_P(ProcessDefinitionTest, LookUpDescriptions) {
  product::TnpqPowerParam lista;
  // These are the values that KeyFieldControls can name as parts of a composite key. pFalta, used
  // in one case, is deliberately not among them.
  lista.Adicionar(Param("pEmpresa", "2"));
  lista.Adicionar(Param("pEstab", "2"));
  lista.Adicionar(Param("pUm", "1"));
  lista.Adicionar(Param("pNove", "9"));
  lista.Adicionar(Param("pVazio", ""));
  lista.Adicionar(Param("pLista", "1;2"));
  lista.Adicionar(Param("pFaixa", "1..2"));
  struct Caso {
    const char* nome;
    std::string valor;
    std::string parametro;      // the item's Name
    std::string chaves;         // LinkLookupKeyFields
    // Without a value, the member is written to the item as null, which leaves the leading key
    // fields to the selection.
    std::optional<std::string> controles;  // KeyFieldControls
    std::optional<db::Selecao> selecao;
    std::string esperado;
  };
  const std::string ambas = "CODIGOEMPRESA;CODIGOESTAB";
  // With controls, each key part comes from the named parameter: "pEmpresa;pEstab" gives 2 and 2,
  // hence "Outra Filial". An empty or unknown part gives the composite message, and a list or
  // range in a part gives "Seleção Múltipla". Without controls, code 2 depends on the selected
  // company, whose name matches in either letter case; with no selection the last key is searched
  // alone.
  const Caso casos[] = {
      {"a list", "1;2", "pEstab", ambas, std::nullopt, std::nullopt, "Seleção Múltipla"},
      {"a range", "1..2", "pEstab", ambas, std::nullopt, std::nullopt, "Seleção Múltipla"},
      {"empty", "", "pEstab", ambas, std::nullopt, std::nullopt, ""},
      {"blank", "  ", "pEstab", ambas, std::nullopt, std::nullopt, ""},
      {"leading key from the selection", "2", "pEstab", ambas, std::nullopt,
       db::Selecao{{"CodigoEmpresa", db::Valor(2)}}, "Outra Filial"},
      {"other company in the selection", "2", "pEstab", ambas, std::nullopt,
       db::Selecao{{"CODIGOEMPRESA", db::Valor(1)}}, "Filial"},
      {"no selection: the last key alone", "1", "pUm", ambas, std::nullopt, std::nullopt, "Matriz"},
      {"not found", "9", "pNove", ambas, std::nullopt, db::Selecao{{"CodigoEmpresa", db::Valor(1)}},
       "Valor não cadastrado"},
      {"composite key from the controls", "2", "pEstab", ambas, "pEmpresa;pEstab", std::nullopt, "Outra Filial"},
      {"composite key, first value from another control", "1", "pUm", ambas, "pUm;pUm", std::nullopt, "Matriz"},
      {"composite key not found", "9", "pNove", ambas, "pUm;pNove", std::nullopt, "Valor não cadastrado"},
      {"composite key with an empty part", "2", "pEstab", ambas, "pVazio;pEstab", std::nullopt,
       "Valor composto não cadastrado"},
      {"composite key with an unknown part", "2", "pEstab", ambas, "pFalta;pEstab", std::nullopt,
       "Valor composto não cadastrado"},
      {"composite key with a list part", "2", "pEstab", ambas, "pLista;pEstab", std::nullopt, "Seleção Múltipla"},
      {"composite key with a range part", "2", "pEstab", ambas, "pFaixa;pEstab", std::nullopt, "Seleção Múltipla"},
  };
  for (const Caso& c : casos) {
    // Set for every case, including those without a selection, so that the one before does not
    // carry over.
    db::nDMConexao()->DefinirSelecao(c.selecao);
    json::Object item;
    item["Name"] = c.parametro;
    item["LinkLookupDataSetNome"] = kConsulta;
    item["LinkLookupKeyFields"] = c.chaves;
    item["LinkLookupResultField"] = "NOMEESTAB";
    item["Valor"] = c.valor;
    if (c.controles) {
      item["KeyFieldControls"] = *c.controles;
    } else {
      item["KeyFieldControls"] = nullptr;
    }
    EXPECT_EQ(DescricaoLookup(lista, item), c.esperado) << c.nome;
  }

  json::Object sem_form;
  sem_form["Name"] = "pEstab";
  // No form is registered under this name, so the look-up has nothing to create and must throw.
  sem_form["LinkLookupDataSetNome"] = "nNaoExiste";
  sem_form["Valor"] = "2";
  try {
    DescricaoLookup(lista, sem_form);
    // Without this line the test would pass when nothing is thrown.
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "falta a clientdataset");
  }
}

// Parameterised tests need an instantiation to run; this one covers all TEST_P cases of the
// fixture, so a new case needs no entry of its own.
VEMO_NOS_DOIS_BANCOS(ProcessDefinitionTest);

}  // namespace
}  // namespace worker
