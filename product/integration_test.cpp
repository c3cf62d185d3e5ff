// Import and export of the packages' integration over the demo tables, on
// SQLite and PostgreSQL, with their files in a temporary folder.
#include "product/integration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/db/testing/schema_database.h"
#include "platform/os/testing/temp_dir.h"
#include "platform/rest/json.h"
#include "product/field_types.h"
#include "product/product_demo.h"

namespace product {
namespace {

namespace db = platform::db;
namespace fs = std::filesystem;
namespace json = platform::json;
namespace pt = platform::db::testing;

// No "separador" is given, so ";" splits the lines, and no "registro", so the layout takes lines
// that no other layout claims. The CR LF inside the object covers layouts spread over several
// lines. With this field order "Ana Imp;0;1" reads as name "Ana Imp", TIPOPESSOA 0 and
// CODIGOGRUPESSOA 1.
constexpr std::string_view kLeiautePessoa =
    "{\"object\":\"TnCadPessoa\",\r\n\"campos\":[\"NOMEPESSOA\",\"TIPOPESSOA\",\"CODIGOGRUPESSOA\"]}\r\n";

// Gives the tests a demo database, the process-wide connection that db::nDMConexao() answers, the
// registered demo forms and a folder for staged files.
class IntegracaoTest : public pt::SchemaDatabaseTest {
 protected:
  IntegracaoTest() : SchemaDatabaseTest(Contents::kDemo) {}
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    // A skip in the base SetUp only returns from that function, so this one has to stop by itself
    // before it asks for a database that may not be there.
    if (IsSkipped()) return;
    db::DefinirDMConexao(std::make_unique<db::TnDMConexao>(db().Parametros()));
    RegistrarObjetosDemo();
  }
  void TearDown() override { db::DefinirDMConexao(nullptr); }

  // Binary mode keeps CR LF and LF exactly as the test wrote them. The stream is a temporary,
  // closed and flushed at the end of its statement, so the file is complete when its path is
  // returned. A name used twice in one test overwrites the first file.
  std::string Arquivo(const std::string& nome, std::string_view conteudo) {
    const fs::path p = temp_.path() / nome;
    std::ofstream(p, std::ios::binary) << conteudo;
    return p.string();
  }
  std::string Pasta() const { return temp_.path().string() + "/"; }
  // Starts from a request that may write; validacao_final keeps its default of false, so good
  // records are saved even when others fail. Tests that need another mode change the returned
  // copy.
  PedidoImportacao Pedido(std::string leiautes, std::string dados) {
    PedidoImportacao p;
    p.leiautes = std::move(leiautes);
    p.caminho_dados = std::move(dados);
    p.pode_alterar_dados = true;
    p.pasta_temp = Pasta();
    return p;
  }
  // Matches the whole name, which is why the tests import names of their own and can expect exact
  // counts.
  int64_t Pessoas(std::string_view nome) {
    return db::nDMConexao()
        ->ExecutarSQL("SELECT COUNT(*) FROM PESSOA WHERE NOMEPESSOA = :n", {{"n", std::string(nome)}})
        ->Fields(0)
        .AsInteger();
  }

  platform::os::testing::TempDir temp_{"integracao"};
};
VEMO_NOS_DOIS_BANCOS(IntegracaoTest);

TEST_P(IntegracaoTest, ImportSavesTheLinesOfItsLayoutAndReportsTheOthers) {
  const std::string leiaute = Arquivo("l", kLeiautePessoa);
  const std::string dados = Arquivo("d", "Ana Imp;0;1\r\nBia Imp;1;1\r\n\r\nMal Imp;0\r\n");
  PedidoImportacao p = Pedido(leiaute, dados);

  // Checked only, then all or nothing: the bad line keeps every line out.
  p.pode_alterar_dados = false;
  EXPECT_EQ(json::Serialize(ImportarArquivos(p, *db::nDMConexao())),
            R"({"Registros":3,"Gravados":0,"Erros":[{"Linha":4,"Erro":"A linha tem 2 valores; o leiaute TnCadPessoa espera 3"}]})");
  p.pode_alterar_dados = true;
  // With validacao_final one bad record out of three holds back the two good ones; the table is
  // queried as well, so the answer's count is not taken on its word.
  p.validacao_final = true;
  EXPECT_EQ(json::GetInt(ImportarArquivos(p, *db::nDMConexao()), "Gravados"), 0);
  EXPECT_EQ(Pessoas("Ana Imp"), 0);

  // This is the third import of the same file. Counts of exactly 1 below also show that the two
  // earlier runs left no rows behind.
  p.validacao_final = false;
  const json::Value r = ImportarArquivos(p, *db::nDMConexao());
  EXPECT_EQ(json::GetInt(r, "Gravados"), 2) << json::Serialize(r);
  EXPECT_EQ(Pessoas("Ana Imp"), 1);
  EXPECT_EQ(Pessoas("Bia Imp"), 1);
}

TEST_P(IntegracaoTest, TaggedLayoutsAndDataModules) {
  // The tag takes the first value and is not a field: "P|Tag Um|0" leaves "Tag Um" and 0 for the
  // two fields. The line starting with "X" has no layout to claim it and becomes an error instead
  // of being dropped silently.
  const std::string l1 = Arquivo("l1", R"({"object":"TnCadPessoa","campos":["NOMEPESSOA","TIPOPESSOA"],"registro":"P","separador":"|"})");
  const std::string dados = Arquivo("d", "P|Tag Um|0\nX|Tag Dois|0\n");
  const json::Value r = ImportarArquivos(Pedido(l1, dados), *db::nDMConexao());
  EXPECT_EQ(json::GetInt(r, "Gravados"), 1) << json::Serialize(r);
  EXPECT_EQ(json::Serialize(json::Get(r, "Erros")), R"([{"Linha":2,"Erro":"Nenhum leiaute lê esta linha"}])");
  EXPECT_EQ(Pessoas("Tag Um"), 1);

  // One good record, one with a member that is no field of the form, and a bare number. All three
  // count as records; the last two each add an error without stopping the first from being saved.
  PedidoImportacao dm = Pedido("", Arquivo("j", R"([{"NOMEPESSOA":"Json Um","TIPOPESSOA":0},{"CAMPONENHUM":1},2])"));
  dm.data_module = "TnCadPessoa";
  const json::Value rj = ImportarArquivos(dm, *db::nDMConexao());
  EXPECT_EQ(json::GetInt(rj, "Registros"), 3);
  EXPECT_EQ(json::GetInt(rj, "Gravados"), 1) << json::Serialize(rj);
  EXPECT_EQ(json::Get(rj, "Erros").as_array().size(), 2u);
  EXPECT_EQ(Pessoas("Json Um"), 1);
}

TEST_P(IntegracaoTest, FilesOutsideTheTempFolderAndBadLayoutsAreRefused) {
  platform::os::testing::TempDir fora;
  std::ofstream(fora.path() / "d") << "x;0;1\n";
  const std::string leiaute = Arquivo("l", kLeiautePessoa);
  // An absolute path outside the folder, a path that starts inside it and climbs out with "..",
  // and a missing file inside it. The outside file has a well-formed line, so its content gives no
  // reason for the refusal.
  for (const std::string& dados : {(fora.path() / "d").string(), Pasta() + "../" + fora.path().filename().string() + "/d",
                                   Pasta() + "nenhum"}) {
    EXPECT_THROW(ImportarArquivos(Pedido(leiaute, dados), *db::nDMConexao()), EnErroPacote) << dados;
  }
  EXPECT_THROW(ImportarArquivos(Pedido(Arquivo("ruim", "nao json"), Arquivo("d", "a;0;1")), *db::nDMConexao()),
               EnErroPacote);
  EXPECT_THROW(ExportarArquivo("", "TnNadaDisso", "", Pasta(), *db::nDMConexao()), EnErroPacote);
  // The filter has to be a JSON object, so a piece of SQL is refused instead of becoming part of
  // the query.
  EXPECT_THROW(ExportarArquivo("", "TnCadPessoa", "NOMEPESSOA = 'x' OR 1=1", Pasta(), *db::nDMConexao()),
               EnErroPacote);
}

TEST_P(IntegracaoTest, ExportWritesTheLayoutsFieldsOfTheFilteredRows) {
  ImportarArquivos(Pedido(Arquivo("l", kLeiautePessoa), Arquivo("d", "Exp Um;1;1\nExp Dois;0;1\n")),
                   *db::nDMConexao());
  // The layout is the file "l" staged by the import above. The data came in with LF line ends,
  // while the expected export ends its line with CR LF.
  const std::string caminho =
      ExportarArquivo(Pasta() + "l", "", R"({"NOMEPESSOA":"Exp Um"})", Pasta(), *db::nDMConexao());
  EXPECT_EQ(fs::path(caminho).parent_path(), temp_.path());
  std::ifstream f(caminho, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "Exp Um;1;1\r\n");

  // All rows, more than one page's worth.
  for (int i = 0; i < 600; ++i) {
    db::nDMConexao()->ExecutarSQLDireto("INSERT INTO PESSOA (CODIGOPESSOA, NOMEPESSOA, TIPOPESSOA) VALUES (:c, :n, 0)",
                                        {{"c", 10000 + i}, {"n", "Muitos " + std::to_string(i)}});
  }
  // Counts the demo rows and the two imported ones along with the 600 inserted here, since an
  // empty filter exports them all.
  const int64_t total = db::nDMConexao()->ExecutarSQL("SELECT COUNT(*) FROM PESSOA")->Fields(0).AsInteger();
  std::ifstream todos(ExportarArquivo("", "TnCadPessoa", "", Pasta(), *db::nDMConexao()), std::ios::binary);
  std::vector<std::string> linhas;
  for (std::string l; std::getline(todos, l);) linhas.push_back(l);
  EXPECT_EQ(static_cast<int64_t>(linhas.size()), total);
  // Pages neither repeat nor skip a row.
  EXPECT_EQ(std::set<std::string>(linhas.begin(), linhas.end()).size(), linhas.size());
}

// Each case runs with and without the folder's trailing slash. "a.txt" is never created, so a path
// need not exist to count as inside, while the empty path, "." and the folder itself do not count.
TEST(CaminhoDentroDe, Table) {
  platform::os::testing::TempDir pasta;
  const std::string p = pasta.path().string();
  fs::create_directories(pasta.path() / "sub");
  const struct {
    std::string caminho;
    bool dentro;
  } casos[] = {
      {"a.txt", true},        {p + "/a.txt", true}, {"sub/../a.txt", true}, {"../a.txt", false},
      {"/etc/passwd", false}, {"", false},          {".", false},           {p, false},
      {p + "x/a", false},  // a sibling folder sharing the prefix
  };
  for (const auto& c : casos) {
    EXPECT_EQ(!CaminhoDentroDe(p + "/", c.caminho).empty(), c.dentro) << c.caminho;
    EXPECT_EQ(!CaminhoDentroDe(p, c.caminho).empty(), c.dentro) << c.caminho;
  }
}

}  // namespace
}  // namespace product
