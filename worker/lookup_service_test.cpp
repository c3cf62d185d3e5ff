// The company and person look-ups against the demo tables, on SQLite (kind 0:
// company names compared with LIKE) and PostgreSQL (kind 1: with "="), in both
// forms.
#include "worker/lookup_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/db/connection.h"
#include "platform/db/testing/test_databases.h"
#include "platform/rest/json.h"
#include "platform/rest/logging.h"
#include "platform/rest/rest_client.h"
#include "platform/rest/rest_server.h"
#include "worker/servico_modulo.h"
#include "worker/testing/fake_service_host.h"
#include "worker/testing/service_server.h"

namespace worker {
namespace {

namespace db = platform::db;
namespace json = platform::json;
namespace log = platform::log;
namespace rest = platform::rest;
using db::testing::DatabasesTest;
using testing::FakeServiceHost;

TEST(LookupService, TaxNumberKindFollowsItsLength) {
  struct Caso {
    std::string numero;
    int tipo;
  };
  const std::vector<Caso> casos = {
      {"94821993597", 0},  {" 94821993597 ", 0}, {"123456789012", 2},        {"52601815000120", 1},
      {"948.219.935-97", 1}, {"1234567890", 1},  {"52.601.815/0001-20", 1}, {"", 1},
  };
  for (const Caso& c : casos) EXPECT_EQ(TipoInscricaoPorTamanho(c.numero), c.tipo) << "[" << c.numero << "]";
}

TEST(LookupService, AnAmpersandStandingAloneIsKeptInTheNamePattern) {
  struct Caso {
    std::string nome;
    std::string padrao;
  };
  const std::vector<Caso> casos = {
      {"A&B", "A_B"},     {"A & B", "A & B"}, {"&B", "_B"},           {"A&", "A_"},
      {"&", "&"},         {"A &B", "A _B"},   {"A& B", "A_ B"},       {"P&M & Filhos", "P_M & Filhos"},
      {"100%_A", "100%_A"},
  };
  for (const Caso& c : casos) EXPECT_EQ(PadraoNomeEmpresa(c.nome), c.padrao) << c.nome;
}

// The demo database with the branches the cases need:
//   5/1  "Padaria PxM Ltda"               11.222.333/0001-81  ("P&M" on kind 0 finds it)
//   6/1  "Lima x Rocha Transportes Ltda"  44.555.666/0001-10  ("Lima & Rocha" never does)
//   1/3  a work-site number (kind 2)      12.345.67890/12
//   4/2  the number of branch 1/1         52.601.815/0001-20  (two companies)
//   1/4  the number of branch 1/2         52.601.815/0002-00  (two branches of one company)
// and person 7 of group 1, a foreign number that is no valid tax number.
class LookupServiceTest : public DatabasesTest {
 protected:
  void SetUp() override {
    DatabasesTest::SetUp();
    if (IsSkipped()) return;
    db().CarregarDemo();
    conexao_ = std::make_unique<db::TnDMConexao>(db().Parametros());
    for (const char* sql : {
             "INSERT INTO EMPRESA (CODIGOEMPRESA, NOMEEMPRESA) VALUES (5, 'Padaria PxM Ltda')",
             "INSERT INTO EMPRESA (CODIGOEMPRESA, NOMEEMPRESA) VALUES (6, 'Lima x Rocha Transportes Ltda')",
             "INSERT INTO ESTAB (CODIGOEMPRESA, CODIGOESTAB, NOMEESTAB, INSCRFEDERAL) VALUES "
             "(5, 1, 'Padaria', '11.222.333/0001-81'), (6, 1, 'Lima', '44.555.666/0001-10'), "
             "(1, 3, 'Obra', '12.345.67890/12'), (4, 2, 'Oficina', '52.601.815/0001-20'), "
             "(1, 4, 'Centro 2', '52.601.815/0002-00')",
             "INSERT INTO PESSOA (CODIGOPESSOA, NOMEPESSOA, INSCRFEDERAL, CODIGOGRUPESSOA) VALUES "
             "(7, 'Foreign Ltd', 'EX-123', 1)",
             "INSERT INTO GRUPESSOACONTACTB (CODIGOGRUPESSOA, CODIGOPESSOA, CONTACTBCLI, CONTACTBFOR) VALUES "
             "(1, 7, 1777, 2777)",
         }) {
      conexao_->ExecutarSQLDireto(sql);
    }
    host_.conexao = conexao_.get();
    rest_ = std::make_unique<rest::RestServer>("root", host_.clock());
    AdicionarServicosConsultaCadastral(*rest_, host_);
  }

  // The interface form's answers, in process.
  std::string Empresa(const std::string& organizacao, const std::string& inscr, const std::string& horacent = {}) {
    return json::AsString(TVemoServicoModulo(host_).PegarDadosEmpresa(organizacao, inscr, horacent));
  }
  json::Value Pessoa(const std::string& dados) { return TVemoServicoModulo(host_).PegarDadosPessoa(dados); }

  rest::Response Metodo(const std::string& metodo, const std::string& query, const std::string& body = {}) {
    rest::Request req;
    req.method = body.empty() ? "GET" : "POST";
    req.path = "/root/" + metodo;
    req.query = query;
    req.url = req.path + "?" + query;
    req.params = rest::ParseQuery(query);
    req.body = body;
    return rest_->Handle(req);
  }

  bool Kind0() const { return !EhPostgres(); }

  std::unique_ptr<db::TnDMConexao> conexao_;
  FakeServiceHost host_;
  std::unique_ptr<rest::RestServer> rest_;
};
VEMO_NOS_DOIS_BANCOS(LookupServiceTest);

std::string Achou(const std::string& empresa, const std::string& estab) {
  return R"({"CodigoEmpresa": ")" + empresa + R"(", "CodigoEstab": ")" + estab + R"("})";
}
std::string Erro(const std::string& texto) { return R"({"Erro": ")" + texto + R"("})"; }

TEST_P(LookupServiceTest, CompanyLookUpAnswers) {
  struct Caso {
    std::string organizacao;  // as the interface receives it: URL-encoded
    std::string inscr;
    std::string horacent;
    std::string esperado;
  };
  const std::string nenhuma = "Não foi encontrada no Orvane uma filial ";
  const std::vector<Caso> casos = {
      // 12 characters: a work site (kind 2).
      {"null", "123456789012", "", Achou("1", "3")},
      {"null", "123456789012", "true", R"({"CodigoEmpresa": "1", "CodigoEstab": "3", "HORACENT": "1"})"},
      {"null", "123456789012", "True", Achou("1", "3")},
      {"null", "123456789012", "1", Achou("1", "3")},
      // 11 characters: a person's number (kind 0); company 3's setting is null.
      {"null", "94821993597", "true", R"({"CodigoEmpresa": "3", "CodigoEstab": "2", "HORACENT": "0"})"},
      // Formatted (18 characters: kind 1), trimmed; company 4 has no setting row.
      {"null", " 39.099.603/0001-28 ", "true", R"({"CodigoEmpresa": "4", "CodigoEstab": "1", "HORACENT": "0"})"},
      // Names with an ampersand, alone and not.
      {"Lima+%26+Rocha+Transportes+Ltda", "13186091000143", "", Achou("3", "1")},
      {"Padaria+P%26M+Ltda", "90830166000128", "", Achou("2", "1")},
      {"Lima+%26+Rocha+Transportes+Ltda", "44555666000110", "",
       Erro(nenhuma + R"(da organização \"Lima & Rocha Transportes Ltda\" e com a inscrição federal )"
                      R"(\"44.555.666/0001-10\")")},
      // Kind 0 compares with LIKE: "&" between letters stands for any one letter.
      {"Padaria+P%26M+Ltda", "11222333000181", "",
       Kind0() ? Achou("5", "1")
               : Erro(nenhuma + R"(da organização \"Padaria P&M Ltda\" e com a inscrição federal )"
                                R"(\"11.222.333/0001-81\")")},
      // No branch, with and without organisation.
      {"null", "00000000000191", "", Erro(nenhuma + R"(com a inscrição federal \"00.000.000/0001-91\")")},
      {"Oficina+Ponte+Nova+Ltda", "13186091000143", "",
       Erro(nenhuma + R"(da organização \"Oficina Ponte Nova Ltda\" e com a inscrição federal )"
                      R"(\"13.186.091/0001-43\")")},
      // Two branches: of two companies, narrowed by the name, of one company.
      {"null", "52601815000120", "",
       Erro(R"(Existem diversas filiais que possuem a inscrição federal \"52.601.815/0001-20\")")},
      {"Ferragens+Vale+Alto+Ltda", "52601815000120", "", Achou("1", "1")},
      {"Ferragens+Vale+Alto+Ltda", "52601815000200", "",
       Erro(R"(Existem diversas filiais da organização \"Ferragens Vale Alto Ltda\" que possuem a inscrição )"
            R"(federal \"52.601.815/0002-00\")")},
      // Request values are bound: a quote changes no condition.
      {"x'+OR+'1'%3D'1", "52601815000200", "",
       Erro(nenhuma + R"(da organização \"x' OR '1'='1\" e com a inscrição federal \"52.601.815/0002-00\")")},
      {"null", "52601815000200' OR '1'='1", "",
       Erro(nenhuma + R"(com a inscrição federal \"52601815000200' OR '1'='1\")")},
  };
  for (const Caso& c : casos) {
    EXPECT_EQ(Empresa(c.organizacao, c.inscr, c.horacent), c.esperado)
        << c.organizacao << " " << c.inscr << " " << c.horacent;
  }
  EXPECT_EQ(host_.Profundidade(), 0);
  EXPECT_EQ(host_.TentativasEntrar(), static_cast<int>(casos.size()));
}

TEST_P(LookupServiceTest, ACraftedOrganisationStaysInsideTheErrorText) {
  const std::vector<std::string> organizacoes = {
      R"(x", "CodigoEmpresa": "1)",
      R"(x\)",
      R"(x\", "CodigoEmpresa": "1)",
      "linha\r\nnova\t\x01",
      R"(A"B)",
  };
  for (const std::string& org : organizacoes) {
    const std::string texto = Empresa(org, "00000000000191");
    ASSERT_TRUE(texto.starts_with(R"({"Erro": ")")) << texto;
    const json::Value doc = json::Parse(texto);
    ASSERT_EQ(doc.as_object().size(), 1u) << texto;
    EXPECT_EQ(json::GetString(doc, "Erro"), "Não foi encontrada no Orvane uma filial da organização \"" + org +
                                                "\" e com a inscrição federal \"00.000.000/0001-91\"")
        << texto;
  }
  // A plain quote reads as the clients have always seen it: preceded by a backslash.
  EXPECT_NE(Empresa(R"(A"B)", "00000000000191").find(R"(\"A\"B\")"), std::string::npos);
}

TEST_P(LookupServiceTest, CompanyLookUpMethodFormAndFailures) {
  // The REST layer decodes once and the service once more.
  const rest::Response r = Metodo("VemoDmDadosGeraisPegarDadosEmpresa",
                                  "_AOrganization=Padaria%2BP%2526M%2BLtda&_AInscrFederal=90830166000128&horacent=true");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"CodigoEmpresa": "2", "CodigoEstab": "1", "HORACENT": "0"})");

  {
    log::CaptureForTest captura(log::kError);
    const rest::Response falta = Metodo("VemoDmDadosGeraisPegarDadosEmpresa", "_AOrganization=null");
    EXPECT_EQ(falta.status, 400);
    EXPECT_TRUE(captura.Contains(log::kError, "PegarDadosEmpresa Erro: Missing parameter _AInscrFederal"));
  }
  {
    // A failure of the interface form: logged as the method form's, raised.
    FakeServiceHost sem_conexao;
    log::CaptureForTest captura(log::kError);
    EXPECT_THROW(TVemoServicoModulo(sem_conexao).PegarDadosEmpresa("null", "123456789012", ""),
                 std::runtime_error);
    const auto linhas = captura.Lines();
    ASSERT_EQ(linhas.size(), 1u);
    EXPECT_EQ(linhas[0].level, log::kError);
    EXPECT_EQ(linhas[0].text, "PegarDadosEmpresa Erro: O programa não tem módulo de conexão");
    EXPECT_EQ(sem_conexao.Profundidade(), 0);
  }
  EXPECT_EQ(host_.Profundidade(), 0);
}

TEST_P(LookupServiceTest, PersonLookUpAddsTheAccounts) {
  struct Caso {
    std::string dados;
    std::string esperado;  // empty: the document unchanged
  };
  const std::vector<Caso> casos = {
      // Members keep their order; the accounts come last.
      {R"({"Filter":{"CODIGOEMPRESA":1,"INSCRFEDERAL":"18190937863"},"Outro":"x"})",
       R"({"Filter":{"CODIGOEMPRESA":1,"INSCRFEDERAL":"18190937863"},"Outro":"x","CONTACTBCLI":1121,"CONTACTBFOR":2111})"},
      // Code as text; a null supplier account reads -1.
      {R"({"Filter":{"CODIGOEMPRESA":"1","INSCRFEDERAL":"657.975.432-06"}})",
       R"({"Filter":{"CODIGOEMPRESA":"1","INSCRFEDERAL":"657.975.432-06"},"CONTACTBCLI":1123,"CONTACTBFOR":-1})"},
      // Stored as digits only, asked formatted.
      {R"({"Filter":{"CODIGOEMPRESA":2,"INSCRFEDERAL":"911.862.527-40"}})",
       R"({"Filter":{"CODIGOEMPRESA":2,"INSCRFEDERAL":"911.862.527-40"},"CONTACTBCLI":1303,"CONTACTBFOR":2303})"},
      // A company sharing another's group; a firm's number asked as digits.
      {R"({"Filter":{"CODIGOEMPRESA":3,"INSCRFEDERAL":"08246281000250"}})",
       R"({"Filter":{"CODIGOEMPRESA":3,"INSCRFEDERAL":"08246281000250"},"CONTACTBCLI":1302,"CONTACTBFOR":2302})"},
      // No valid tax number: compared as sent.
      {R"({"Filter":{"CODIGOEMPRESA":1,"INSCRFEDERAL":"EX-123"}})",
       R"({"Filter":{"CODIGOEMPRESA":1,"INSCRFEDERAL":"EX-123"},"CONTACTBCLI":1777,"CONTACTBFOR":2777})"},
      // The person has no accounts in the group.
      {R"({"Filter":{"CODIGOEMPRESA":1,"INSCRFEDERAL":"31948757443"}})",
       R"({"Filter":{"CODIGOEMPRESA":1,"INSCRFEDERAL":"31948757443"},"CONTACTBCLI":-1,"CONTACTBFOR":-1})"},
      // Members of those names are overwritten where they stand.
      {R"({"contactbcli":"velho","Filter":{"CODIGOEMPRESA":1,"INSCRFEDERAL":"18190937863"},"CONTACTBFOR":0})",
       R"({"contactbcli":1121,"Filter":{"CODIGOEMPRESA":1,"INSCRFEDERAL":"18190937863"},"CONTACTBFOR":2111})"},
      // No group (company 4), no such company, no such person: unchanged.
      {R"({"Filter":{"CODIGOEMPRESA":4,"INSCRFEDERAL":"18190937863"}})", ""},
      {R"({"Filter":{"CODIGOEMPRESA":99,"INSCRFEDERAL":"18190937863"}})", ""},
      {R"({"Filter":{"CODIGOEMPRESA":1,"INSCRFEDERAL":"' OR ''='"}})", ""},
      {R"({"Filter":{"CODIGOEMPRESA":1}})", ""},
  };
  for (const Caso& c : casos) {
    const std::string esperado = c.esperado.empty() ? c.dados : c.esperado;
    EXPECT_EQ(json::Serialize(Pessoa(c.dados)), esperado) << c.dados;
    const rest::Response r = Metodo("VemoDmDadosGeraisPegarDadosPessoa", "", c.dados);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, esperado);
  }
  EXPECT_EQ(host_.Profundidade(), 0);
}

TEST_P(LookupServiceTest, PersonLookUpFailuresReachTheRestLayer) {
  for (const std::string dados : {"", "  ", "[1]", R"({"Filtro":{}})", R"({"Filter":"1"})",
                                  R"({"Filter":{"CODIGOEMPRESA":"um","INSCRFEDERAL":"18190937863"}})",
                                  R"({"Filter":{"INSCRFEDERAL":"18190937863"}})", "{nao e json"}) {
    EXPECT_ANY_THROW(Pessoa(dados)) << dados;
    // A blank body is sent as none: the method form reads it as "{}" too.
    rest::Request req;
    req.method = "POST";
    req.path = "/root/VemoDmDadosGeraisPegarDadosPessoa";
    req.body = dados;
    EXPECT_EQ(rest_->Handle(req).status, 500) << dados;
  }
  EXPECT_EQ(host_.Profundidade(), 0);
}

TEST_P(LookupServiceTest, InterfaceFormsThroughTheServer) {
  testing::ServiceServer server(host_);
  auto cliente = server.Client();
  const json::Array empresa = cliente->CallInterface(
      "ServicoModulo", "PegarDadosEmpresa",
      json::Array{json::Value("Lima+%26+Rocha+Transportes+Ltda"), json::Value("13.186.091/0001-43"),
                  json::Value("")});
  ASSERT_EQ(empresa.size(), 1u);
  EXPECT_EQ(empresa[0], json::Value(Achou("3", "1")));

  // The person's answer is the document itself, not its text.
  const json::Array pessoa = cliente->CallInterface(
      "ServicoModulo", "PegarDadosPessoa",
      json::Array{json::Value(R"({"Filter":{"CODIGOEMPRESA":2,"INSCRFEDERAL":"91186252740"}})")});
  ASSERT_EQ(pessoa.size(), 1u);
  EXPECT_EQ(json::Serialize(pessoa[0]),
            R"({"Filter":{"CODIGOEMPRESA":2,"INSCRFEDERAL":"91186252740"},"CONTACTBCLI":1303,"CONTACTBFOR":2303})");

  EXPECT_THROW(cliente->CallInterface("ServicoModulo", "PegarDadosPessoa", json::Array{json::Value("{}")}),
               rest::RemoteError);
  EXPECT_EQ(host_.Profundidade(), 0);
}

}  // namespace
}  // namespace worker
