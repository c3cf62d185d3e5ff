/*
 * Checks the web parameter helpers, first without a database and then through a fixture that
 * installs a connection module. The field tests compare serialized JSON, so member order and null
 * values count as well as content. The external variables, the program folder, the connection
 * module and the request counter are shared by the whole process; the tests that change the first
 * three reset them, and the counter test assumes no starting number. The database tests store rows
 * or set a selection on the module and then read them back through the helpers.
 */
#include "product/param_web.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "platform/db/testing/schema_database.h"
#include "platform/os/program_paths.h"
#include "platform/os/testing/temp_dir.h"
#include "platform/rest/logging.h"

namespace product {

namespace db = platform::db;
namespace json = platform::json;
namespace os = platform::os;

namespace {

// A look-up parameter as a process declares it.
TnpqParamItem ParametroLookup() {
  // Value stays null and KeyFieldControls empty, so the expected field takes "12" from Texto and
  // shows null for the key controls.
  TnpqParamItem p;
  p.Name = "pCodigoPessoa";
  p.ComponentName = "pCodigoPessoa";
  p.DisplayLabel = "Pessoa";
  p.DataType = FieldType::ftInteger;
  p.DisplayWidth = 8;
  p.Required = true;
  p.Texto = "12";
  p.Definicao.dicionario = "DicPessoa";
  p.Definicao.max_length = 10;
  p.Definicao.tipo_controle = TnTipoControle::ntcLinkEdit;
  p.Definicao.link_lookup_dataset_nome = "nConsultaPessoa";
  p.Definicao.link_lookup_key_fields = "CODIGOPESSOA";
  p.Definicao.link_key_fields = "CODIGOPESSOA";
  p.Definicao.link_lookup_result_field = "NOMEPESSOA";
  p.Definicao.link_lookup_multi_selecao = true;
  p.Definicao.hint = "Código da pessoa";
  p.Definicao.tipo_data = TnTipoData::ntdNenhum;
  return p;
}

TEST(CriarCampo, MembersInTheOrderTheWebClientReads) {
  const json::Object campo = TnUtilParamWeb::CriarCampo(ParametroLookup(), false);
  // The whole text is compared, so a member moved in CriarCampo fails here even if its value is
  // right.
  EXPECT_EQ(json::Serialize(campo),
            R"({"Visible":true,"Dicionario":"DicPessoa","Name":"pCodigoPessoa","DisplayLabel":"Pessoa",)"
            R"("DataType":"ftInteger","MaxLength":10,"DisplayWidth":8,"TipoControle":"ntcLinkEdit",)"
            R"("NomesValoresList":[],"LinkLookupDataSetNome":"nConsultaPessoa",)"
            R"("LinkLookupKeyFields":"CODIGOPESSOA","LinkKeyFields":"CODIGOPESSOA",)"
            R"("LinkLookupResultField":"NOMEPESSOA","LinkLookupMultiSelecao":true,"Required":true,)"
            R"("Hint":"Código da pessoa","TipoData":"ntdNenhum","Valor":"12","KeyFieldControls":null})");
}

TEST(CriarCampo, ValueListsValuesAndKeyControls) {
  // `lista`, `valor_esperado` and `controles` hold serialized JSON, so a text is expected with its
  // quotes and an absent value as the word null.
  struct Caso {
    const char* nome;
    std::vector<NameValue> definicao;
    std::string opcoes;
    db::Valor valor;
    std::string texto;
    std::string key_field_controls;
    const char* lista;
    const char* valor_esperado;
    const char* controles;
  };
  // In the second case the six lines yield three options: the blank line, the "=4" line and the
  // end after the last break give nothing, "Dois" serves as both name and value, and "3=Três=3"
  // splits at its first "=".
  const Caso casos[] = {
      {"definition list wins over the options", {{"Sim", "S"}, {"Não", "N"}}, "1=Um", db::Valor(), "x", "",
       R"([{"nvNome":"Sim","nvValor":"S"},{"nvNome":"Não","nvValor":"N"}])", R"("x")", "null"},
      {"options, CR LF, blank lines, a line without '=', one without a name", {},
       "1=Um\r\n\r\nDois\n=4\n3=Três=3\n", db::Valor(), "", "",
       R"([{"nvNome":"1","nvValor":"Um"},{"nvNome":"Dois","nvValor":"Dois"},{"nvNome":"3","nvValor":"Três=3"}])",
       R"("")", "null"},
      {"a value wins over the text", {}, "", db::Valor(int64_t{7}), "3", "pEmpresa;pEstab", "[]", R"("7")",
       R"("pEmpresa;pEstab")"},
      {"a text value", {}, "", db::Valor("A;B"), "", "", "[]", R"("A;B")", "null"},
  };
  for (const Caso& c : casos) {
    TnpqParamItem p;
    p.Name = "pX";
    p.Definicao.nomes_valores = c.definicao;
    p.Opcoes = c.opcoes;
    p.Value = c.valor;
    p.Texto = c.texto;
    p.KeyFieldControls = c.key_field_controls;
    // The flag is true here and false in the test above; CriarCampo does not read it, so neither
    // result depends on it.
    const json::Object campo = TnUtilParamWeb::CriarCampo(p, true);
    EXPECT_EQ(json::Serialize(json::Get(campo, "NomesValoresList")), c.lista) << c.nome;
    EXPECT_EQ(json::Serialize(json::Get(campo, "Valor")), c.valor_esperado) << c.nome;
    EXPECT_EQ(json::Serialize(json::Get(campo, "KeyFieldControls")), c.controles) << c.nome;
  }
}

TEST(VariaveisExternas, ExistOnlyWhileSet) {
  // An earlier test in the same process may have left variables behind, so the store is emptied
  // before its first check.
  ExternalVariables::Limpar();
  EXPECT_FALSE(ExternalVariables::Existe());
  EXPECT_EQ(ExternalVariables::Valor("pAno_Pad"), "");
  ExternalVariables::Definir("pAno_Pad", "2024");
  EXPECT_TRUE(ExternalVariables::Existe());
  EXPECT_EQ(ExternalVariables::Valor("PANO_PAD"), "2024");
  // The store exists at this point, yet an unknown name still reads as empty text rather than
  // failing.
  EXPECT_EQ(ExternalVariables::Valor("pMes_Pad"), "");
  ExternalVariables::Limpar();
  EXPECT_FALSE(ExternalVariables::Existe());
  EXPECT_EQ(ExternalVariables::Valor("pAno_Pad"), "");
}

TEST(DicionarioCloud, ByPrefixIgnoringCase) {
  EXPECT_TRUE(EhDicionarioDiretorioCloud("cloud:dic/fpa"));
  EXPECT_TRUE(EhDicionarioDiretorioCloud("CLOUD:"));
  // The prefix counts only at the start of the text, and the next case shows that its colon is
  // required.
  EXPECT_FALSE(EhDicionarioDiretorioCloud("/opt/dic/cloud:"));
  EXPECT_FALSE(EhDicionarioDiretorioCloud("cloud"));
  EXPECT_FALSE(EhDicionarioDiretorioCloud(""));
}

TEST(ModuloCfg, ReadsTheFileOfTheProgramFolder) {
  os::testing::TempDir dir;
  // Has to come before the calls below, which look for their files in the program folder at the
  // time of the call.
  os::SetProgramFolderForTest(dir.path().string());
  std::ofstream(dir.path() / "ModuloCfg.ini") << "[TnDPExemplo]\npAno=2023\n";
  std::ofstream(dir.path() / "Outro.ini") << "[S]\nk=v\n";
  // An empty name selects ModuloCfg.ini; the different letter case shows that sections and keys
  // are found regardless of it.
  EXPECT_EQ(CriarINIModuloCfg("")->ReadString("tndpexemplo", "PANO"), "2023");
  EXPECT_EQ(CriarINIModuloCfg("Outro.ini")->ReadString("S", "k"), "v");
  // A missing file does not throw: the object is still returned and the caller's default applies.
  EXPECT_EQ(CriarINIModuloCfg("Falta.ini")->ReadString("S", "k", "def"), "def");
  os::SetProgramFolderForTest({});
}

TEST(RequestTemp, NewIdsAreDistinctAcrossThreads) {
  const int64_t primeiro = TnUtilRequestTemp::NewID();
  // Other tests may already have taken numbers, so the first one seen here need not be 1.
  EXPECT_GE(primeiro, 1);
  EXPECT_EQ(TnUtilRequestTemp::NewID(), primeiro + 1);

  // Each thread appends to its own inner list, and the outer vector is not resized while they run,
  // so the lists need no lock.
  std::vector<std::vector<int64_t>> por_thread(4);
  {
    // The jthreads join when this block ends, so the lists are complete before they are read
    // below.
    std::vector<std::jthread> threads;
    for (auto& ids : por_thread)
      threads.emplace_back([&ids] {
        for (int i = 0; i < 500; ++i) ids.push_back(TnUtilRequestTemp::NewID());
      });
  }
  std::set<int64_t> todos;
  for (const auto& ids : por_thread) todos.insert(ids.begin(), ids.end());
  // 4 threads of 500 calls give 2000 numbers; a set drops duplicates, so a smaller size would mean
  // that a number was issued twice.
  EXPECT_EQ(todos.size(), 2000u);
  // primeiro + 1 was used up by the second call above, so all later numbers must be greater.
  EXPECT_GT(*todos.begin(), primeiro + 1);
}

TEST(SemModulo, NoSelectionAndNoConfiguration) {
  // With no module both helpers return early: there is no selection to search and no query is run.
  db::DefinirDMConexao(nullptr);
  EXPECT_FALSE(TnUtilParamWeb::BuscarValorSelecao("pCodigoEmpresa", "").has_value());
  EXPECT_EQ(json::Serialize(LerConfigUsuarioCloud("TnDPExemplo")), "{}");
}

// ---------------------------------------------------------------- on the databases

class ParamWebDbTest : public platform::db::testing::SchemaDatabaseTest {
 protected:
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the module
    // would still be built for a skipped test.
    if (IsSkipped()) return;
    db::DefinirDMConexao(std::make_unique<db::TnDMConexao>(db().Parametros()));
  }
  // The module is process-wide; clearing it keeps one test's connection and selection out of the
  // next.
  void TearDown() override { db::DefinirDMConexao(nullptr); }

  void Salvar(std::string classe, std::string configuracao) {
    db::nDMConexao()->ExecutarSQLDireto("INSERT INTO CONFIGUSUARIO (CLASSE, CONFIGURACAO) VALUES (:c, :v)",
                                    {{"c", db::Valor(std::move(classe))}, {"v", db::Valor(std::move(configuracao))}});
  }
};

TEST_P(ParamWebDbTest, ConfigUsuarioOfTheClass) {
  // The rows cover a valid object, JSON cut short, valid JSON that is not an object, an empty text
  // and a text with quotes. Only the first comes back with content; the others that are read give
  // {}.
  Salvar("TnDPExemplo", R"({"colunas":[3,1],"ordem":"desc"})");
  Salvar("TnQuebrado", R"({"colunas":[3,)");
  Salvar("TnLista", "[1,2]");
  Salvar("TnVazio", "");
  Salvar("TnCitacao", "x' OR '1'='1");

  EXPECT_EQ(json::Serialize(LerConfigUsuarioCloud("TnDPExemplo")), R"({"colunas":[3,1],"ordem":"desc"})");
  EXPECT_EQ(json::Serialize(LerConfigUsuarioCloud("TnOutro")), "{}");
  // The class name is a bound value: a quote in it matches no row.
  EXPECT_EQ(json::Serialize(LerConfigUsuarioCloud("x' OR '1'='1")), "{}");
  EXPECT_EQ(json::Serialize(LerConfigUsuarioCloud("TnVazio")), "{}");
  {
    // Captures the log from here to the end of the block, to show that the damaged row is reported
    // by its class name and not silently dropped.
    platform::log::CaptureForTest log;
    EXPECT_EQ(json::Serialize(LerConfigUsuarioCloud("TnQuebrado")), "{}");
    EXPECT_TRUE(log.Contains(platform::log::kWarning, "TnQuebrado"));
    EXPECT_EQ(json::Serialize(LerConfigUsuarioCloud("TnLista")), "{}");
  }
}

TEST_P(ParamWebDbTest, SelectionValueOfTheParameter) {
  EXPECT_FALSE(TnUtilParamWeb::BuscarValorSelecao("pCodigoEmpresa", "").has_value());
  // CodigoEmpresa appears twice, with 7 and then 9. The search stops at the first match, so 7 is
  // expected below, and the text "3" passed with the name does not alter that.
  db::nDMConexao()->DefinirSelecao(
      db::Selecao{{"CodigoEmpresa", db::Valor(int64_t{7})}, {"CODIGOESTAB", db::Valor("2")}, {"CodigoEmpresa", db::Valor(9)}});
  const std::optional<db::Valor> empresa = TnUtilParamWeb::BuscarValorSelecao("pcodigoempresa", "3");
  ASSERT_TRUE(empresa.has_value());
  EXPECT_EQ(*empresa, db::Valor(int64_t{7}));
  EXPECT_EQ(TnUtilParamWeb::BuscarValorSelecao("pCodigoEstab", ""), db::Valor("2"));
  // The name carries the "p" of a parameter: the selection's bare name is not one.
  EXPECT_FALSE(TnUtilParamWeb::BuscarValorSelecao("CodigoEmpresa", "").has_value());
  EXPECT_FALSE(TnUtilParamWeb::BuscarValorSelecao("pAno", "").has_value());
  // Removing the selection brings back the starting state, in which a name that was found a moment
  // ago has no value.
  db::nDMConexao()->DefinirSelecao(std::nullopt);
  EXPECT_FALSE(TnUtilParamWeb::BuscarValorSelecao("pCodigoEmpresa", "").has_value());
}

VEMO_NOS_DOIS_BANCOS(ParamWebDbTest);

}  // namespace
}  // namespace product
