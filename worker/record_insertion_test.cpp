// The record-insertion service in both forms over the demo tables: the record
// comes back completed, and a refused record changes nothing.
#include "worker/record_insertion.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/db/connection.h"
#include "platform/db/testing/schema_database.h"
#include "platform/rest/json.h"
#include "platform/rest/rest_client.h"
#include "platform/rest/rest_server.h"
#include "product/product_demo.h"
#include "worker/servico_modulo.h"
#include "worker/testing/fake_service_host.h"
#include "worker/testing/service_server.h"

namespace worker {
namespace {

namespace db = platform::db;
namespace json = platform::json;
namespace rest = platform::rest;
using testing::FakeServiceHost;

class RecordInsertionTest : public db::testing::SchemaDatabaseTest {
 protected:
  RecordInsertionTest() : SchemaDatabaseTest(Contents::kDemo) {}
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    if (IsSkipped()) return;
    conexao_ = std::make_unique<db::TnDMConexao>(db().Parametros());
    host_.conexao = conexao_.get();
    product::RegistrarObjetosDemo();
    rest_ = std::make_unique<rest::RestServer>("root", host_.clock());
    AdicionarServicoCadastros(*rest_, host_);
  }

  rest::Response Metodo(const std::string& body) {
    rest::Request req;
    req.method = "POST";
    req.path = "/root/VemoDMCadastrosInserir";
    req.url = req.path;
    req.body = body;
    return rest_->Handle(req);
  }

  std::unique_ptr<db::TnDMConexao> conexao_;
  FakeServiceHost host_;
  std::unique_ptr<rest::RestServer> rest_;
};
VEMO_NOS_DOIS_BANCOS(RecordInsertionTest);

TEST_P(RecordInsertionTest, AnswersTheSavedRecordWithItsKey) {
  const rest::Response r =
      Metodo(R"({"q": 1, "p": {"Cadastro": "TnCadPessoa", "NOMEPESSOA": "Ana Lima", "TIPOPESSOA": 0}})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"Cadastro":"TnCadPessoa","NOMEPESSOA":"Ana Lima","TIPOPESSOA":0,"CODIGOPESSOA":7})");
  EXPECT_EQ(FirstRow("SELECT NOMEPESSOA, TIPOPESSOA FROM PESSOA WHERE CODIGOPESSOA = 7"), "Ana Lima|0");

  // The interface form: the same body, the record's text as the result.
  const json::Value texto = TVemoServicoModulo(host_).CadastrosInserir(
      R"({"p": {"Cadastro": "TnCadPessoa", "NOMEPESSOA": "Rui"}})");
  EXPECT_EQ(texto, json::Value(R"({"Cadastro":"TnCadPessoa","NOMEPESSOA":"Rui","CODIGOPESSOA":8})"));
  EXPECT_EQ(host_.TentativasEntrar(), 2);
  EXPECT_EQ(host_.Profundidade(), 0);
}

TEST_P(RecordInsertionTest, ARefusedRecordFailsTheCallAndWritesNothing) {
  const std::string antes = FirstRow("SELECT COUNT(*) FROM PESSOA");
  struct Caso {
    std::string body;
    std::string erro;
  };
  const Caso casos[] = {
      // A blank body, or one without "p", hands the save a null record.
      {"", "O registro a gravar não é um objeto JSON"},
      {R"({"P2": {}})", "O registro a gravar não é um objeto JSON"},
      {R"({"p": {"Cadastro": "TnCadPessoa", "NOMEPESSOA": "X", "SALDO": 10}})",
       "Campo desconhecido no cadastro TnCadPessoa: SALDO"},
  };
  for (const Caso& c : casos) {
    const rest::Response r = Metodo(c.body);
    EXPECT_EQ(r.status, 500) << c.body;
    EXPECT_EQ(json::GetString(json::Parse(r.body), "errorText"), c.erro) << c.body;
  }
  EXPECT_EQ(FirstRow("SELECT COUNT(*) FROM PESSOA"), antes);
  EXPECT_EQ(host_.Profundidade(), 0);
}

TEST_P(RecordInsertionTest, InterfaceFormThroughTheServer) {
  testing::ServiceServer server(host_);
  auto cliente = server.Client();
  const json::Array resultado =
      cliente->CallInterface("ServicoModulo", "CadastrosInserir",
                             json::Array{json::Value(R"({"p": {"Cadastro": "TnCadEmpresa", "CODIGOEMPRESA": 9,
                                                              "NOMEEMPRESA": "Nova"}})")});
  ASSERT_EQ(resultado.size(), 1u);
  EXPECT_EQ(resultado[0], json::Value(R"({"Cadastro":"TnCadEmpresa","CODIGOEMPRESA":9,"NOMEEMPRESA":"Nova"})"));
  EXPECT_EQ(FirstRow("SELECT NOMEEMPRESA FROM EMPRESA WHERE CODIGOEMPRESA = 9"), "Nova");
  EXPECT_THROW(cliente->CallInterface("ServicoModulo", "CadastrosInserir", json::Array{json::Value("")}),
               rest::RemoteError);
}

}  // namespace
}  // namespace worker
