// CadastroSalvar against the demo tables, on SQLite and PostgreSQL: the
// generated key, the writable fields, bound values and the one transaction.
#include "product/record_save.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/db/testing/schema_database.h"
#include "platform/rest/json.h"
#include "product/product_demo.h"
#include "product/testing/failure_text.h"

namespace product {
namespace {

namespace db = platform::db;
namespace json = platform::json;
namespace pt = platform::db::testing;
using testing::Falha;

class CadastroSalvarTest : public pt::SchemaDatabaseTest {
 protected:
  CadastroSalvarTest() : SchemaDatabaseTest(Contents::kDemo) {}
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    if (IsSkipped()) return;
    conexao_ = std::make_unique<db::TnDMConexao>(db().Parametros());
    RegistrarObjetosDemo();
  }

  // Saves the record of `texto`; answers the record as the save left it.
  json::Value Salvar(std::string_view texto) {
    json::Value registro = json::Parse(texto);
    CadastroSalvar(registro, *conexao_);
    return registro;
  }
  // The failure of saving `texto`, and that it changed neither the record nor PESSOA.
  std::string Recusa(std::string_view texto) {
    json::Value registro = json::Parse(texto);
    const json::Value antes = registro;
    const std::vector<std::string> pessoas = Rows("SELECT * FROM PESSOA ORDER BY CODIGOPESSOA");
    std::string falha = Falha([&] { CadastroSalvar(registro, *conexao_); });
    EXPECT_EQ(registro, antes);
    EXPECT_EQ(Rows("SELECT * FROM PESSOA ORDER BY CODIGOPESSOA"), pessoas);
    return falha;
  }

  std::unique_ptr<db::TnDMConexao> conexao_;
};
VEMO_NOS_DOIS_BANCOS(CadastroSalvarTest);

TEST_P(CadastroSalvarTest, InsertsTheRowAndFillsTheGeneratedKey) {
  const json::Value salvo = Salvar(R"({"Cadastro": "TnCadPessoa", "nomepessoa": "Ana Lima", "TIPOPESSOA": 0,
      "INSCRFEDERAL": "'; DELETE PESSOA --", "CODIGOGRUPESSOA": "1", "EMAIL": null,
      "DATACADASTRO": "02/01/2025 09:30:00"})");
  // The record keeps its members and order; the key comes last.
  EXPECT_EQ(json::Serialize(salvo),
            R"({"Cadastro":"TnCadPessoa","nomepessoa":"Ana Lima","TIPOPESSOA":0,)"
            R"("INSCRFEDERAL":"'; DELETE PESSOA --","CODIGOGRUPESSOA":"1","EMAIL":null,)"
            R"("DATACADASTRO":"02/01/2025 09:30:00","CODIGOPESSOA":7})");
  EXPECT_EQ(FirstRow("SELECT CODIGOPESSOA, NOMEPESSOA, TIPOPESSOA, INSCRFEDERAL, CODIGOGRUPESSOA, EMAIL, "
                     "DATACADASTRO FROM PESSOA WHERE CODIGOPESSOA = 7"),
            "7|Ana Lima|0|'; DELETE PESSOA --|1|NULL|2025-01-02 09:30:00");
  EXPECT_EQ(FirstRow("SELECT COUNT(*) FROM PESSOA"), "7");

  // The next one gets the next code; a key left null is generated too.
  const json::Value outro = Salvar(R"({"Cadastro": "TnCadPessoa", "CodigoPessoa": null, "NOMEPESSOA": "Rui"})");
  EXPECT_EQ(json::Serialize(outro), R"({"Cadastro":"TnCadPessoa","CodigoPessoa":8,"NOMEPESSOA":"Rui"})");
  EXPECT_EQ(FirstRow("SELECT NOMEPESSOA FROM PESSOA WHERE CODIGOPESSOA = 8"), "Rui");
}

TEST_P(CadastroSalvarTest, AGivenKeyIsKeptAndAStoredOneFails) {
  const json::Value salvo = Salvar(R"({"Cadastro": "TnCadPessoa", "CODIGOPESSOA": 40, "NOMEPESSOA": "Ivo"})");
  EXPECT_EQ(json::GetInt(salvo, "CODIGOPESSOA"), 40);
  EXPECT_EQ(FirstRow("SELECT NOMEPESSOA FROM PESSOA WHERE CODIGOPESSOA = 40"), "Ivo");

  // A form whose key the client always gives.
  Salvar(R"({"Cadastro": "TnCadEmpresa", "CODIGOEMPRESA": 9, "NOMEEMPRESA": "Nova & Cia"})");
  EXPECT_EQ(FirstRow("SELECT NOMEEMPRESA FROM EMPRESA WHERE CODIGOEMPRESA = 9"), "Nova & Cia");

  EXPECT_NE(Recusa(R"({"Cadastro": "TnCadPessoa", "CODIGOPESSOA": 1, "NOMEPESSOA": "Outra"})"), "");
  EXPECT_EQ(conexao_->ExecutarSQL("SELECT 1")->RecordCount(), 1) << "the transaction was closed";
}

TEST_P(CadastroSalvarTest, RefusesWhatTheFormDoesNotWrite) {
  struct Caso {
    std::string registro;
    std::string falha;
  };
  const std::vector<Caso> casos = {
      {R"({"Cadastro": "TnCadPessoa", "NOMEPESSOA": "X", "SENHA": "segredo"})",
       "EnErroCadastro: Campo desconhecido no cadastro TnCadPessoa: SENHA"},
      // A member that would reach the statement text as a column.
      {R"({"Cadastro": "TnCadPessoa", "NOMEPESSOA) VALUES ('x'); --": "X"})",
       "EnErroCadastro: Campo desconhecido no cadastro TnCadPessoa: NOMEPESSOA) VALUES ('x'); --"},
      // A picture: its bytes do not travel as a JSON text.
      {R"({"Cadastro": "TnCadPessoa", "NOMEPESSOA": "X", "FOTO": "AAAA"})",
       "EnErroCadastro: Campo desconhecido no cadastro TnCadPessoa: FOTO"},
      {R"({"Cadastro": "TnCadPessoa", "NOMEPESSOA": "X", "nomepessoa": "Y"})",
       "EnErroCadastro: Campo repetido no registro: nomepessoa"},
      {R"({"Cadastro": "TnCadPessoa", "NOMEPESSOA": {"a": 1}})",
       "EnErroCadastro: Valor inválido para o campo NOMEPESSOA: {\"a\":1}"},
      {R"({"Cadastro": "TnCadPessoa", "NOMEPESSOA": "X", "TIPOPESSOA": "um"})",
       "EConvertError: 'um' is not a valid integer value"},
      {R"({"Cadastro": "TnDPExemplo", "pCodigoEmpresa": 1})", "EnErroCadastro: Cadastro desconhecido: TnDPExemplo"},
      {R"({"Cadastro": "TnNaoExiste"})", "EnErroCadastro: Cadastro desconhecido: TnNaoExiste"},
      {R"({"NOMEPESSOA": "X"})", "EnErroCadastro: O registro não informa o cadastro (membro \"Cadastro\")"},
      {"null", "EnErroCadastro: O registro a gravar não é um objeto JSON"},
  };
  for (const Caso& c : casos) EXPECT_EQ(Recusa(c.registro), c.falha) << c.registro;

  // A calculated field of another form.
  json::Value estab = json::Parse(
      R"({"Cadastro": "TnCadEstab", "CODIGOEMPRESA": 1, "CODIGOESTAB": 9, "NOMEESTAB": "X", "SITUACAO": "Ativo"})");
  EXPECT_EQ(Falha([&] { CadastroSalvar(estab, *conexao_); }),
            "EnErroCadastro: Campo desconhecido no cadastro TnCadEstab: SITUACAO");
  EXPECT_EQ(FirstRow("SELECT COUNT(*) FROM ESTAB WHERE CODIGOESTAB = 9"), "0");
}

TEST_P(CadastroSalvarTest, AFailedInsertKeepsNothingAndLeavesTheRecord) {
  FalharQuando("INSERT", "PESSOA", "NEW.NOMEPESSOA = 'Bloqueado'");
  const std::string falha = Recusa(R"({"Cadastro": "TnCadPessoa", "NOMEPESSOA": "Bloqueado"})");
  EXPECT_NE(falha.find("falha de teste"), std::string::npos) << falha;
  // The connection is usable again: the next save goes through with the same code.
  EXPECT_EQ(json::GetInt(Salvar(R"({"Cadastro": "TnCadPessoa", "NOMEPESSOA": "Livre"})"), "CODIGOPESSOA"), 7);
}

}  // namespace
}  // namespace product
