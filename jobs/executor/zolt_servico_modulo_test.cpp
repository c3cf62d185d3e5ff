/*
 * Checks what TZoltServicoModulo returns for process runs, record queries and object data, and
 * that each of those paths gives the request lock back. The first test needs no database: it
 * registers two process functions and counts lock entries on a fake host. The others share a
 * fixture which loads demo data, fixes the clock and installs a connection module and an action
 * catalogue that the whole process sees, so the fixture has to clear them again. Answers are
 * compared as exact text where the wording matters, and otherwise parsed and compared by member.
 */
#include "jobs/executor/zolt_servico_modulo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/db/connection.h"
#include "platform/db/testing/local_time.h"
#include "platform/db/testing/test_databases.h"
#include "platform/rest/http_types.h"
#include "platform/rest/json.h"
#include "product/data_module.h"
#include "product/dataset.h"
#include "product/message_form.h"
#include "product/object_registry.h"
#include "product/process_runner.h"
#include "product/product_actions.h"
#include "product/product_demo.h"
#include "product/product_model.h"
#include "product/testing/named_class.h"
#include "worker/testing/fake_service_host.h"
#include "worker/testing/query_page.h"

namespace jobs::executor {
namespace {

namespace db = platform::db;
namespace json = platform::json;
using worker::testing::Coluna;
using worker::testing::FakeServiceHost;
using worker::testing::Lista;
using worker::testing::Sequencia;
using worker::testing::Textos;

// ---- ProcessoExecutar -------------------------------------------------------------

TEST(TZoltServicoModuloProcessoTest, BodyAsReceivedExactFlagAndTheLockReleasedOnError) {
  // Returns the parameters and the flag it was handed, so one expected text shows both how the
  // body was read and how the "requerido" text became a bool.
  product::RegistrarProcesso("TesteEcoExecutor", [](json::Object& doc, bool requerido) {
    json::Object r;
    r["Parametros"] = doc;
    r["Requerido"] = requerido;
    return json::Value(std::move(r));
  });
  // Fails from inside the process, which is the path where a lock taken by the service could be
  // left held.
  product::RegistrarProcesso("TesteFalhaExecutor",
                             [](json::Object&, bool) -> json::Value { throw std::runtime_error("processo falhou"); });
  FakeServiceHost host;
  TZoltServicoModulo servico(host);
  struct Caso {
    const char* requerido;
    std::string corpo;
    const char* resposta;
  } casos[] = {
      {"Sim", " \t\r\n ", R"({"Parametros":{},"Requerido":true})"},
      {"sim", "{}", R"({"Parametros":{},"Requerido":false})"},
      {"SIM", R"({"a":1})", R"({"Parametros":{"a":1},"Requerido":false})"},
      // No code-page round trip: a letter Windows-1252 lacks arrives as sent
      // (values trimmed by the value correction).
      {"Sim", "{\"nome\":\" \xC5\x9F\xE2\x82\xAC \"}", "{\"Parametros\":{\"nome\":\"\xC5\x9F\xE2\x82\xAC\"},\"Requerido\":true}"},
  };
  // Only the exact spelling "Sim" gives true; "sim" and "SIM" run the process with false. A body
  // of nothing but white space reaches the process as an empty object.
  for (const Caso& c : casos) {
    EXPECT_EQ(json::Serialize(servico.ProcessoExecutar("TesteEcoExecutor", c.requerido, c.corpo)), c.resposta)
        << c.requerido << " " << c.corpo;
  }
  // The worker's form of the same call passes the body through the code page.
  worker::TVemoServicoModulo worker(host);
  // casos[3] is the code-page row. Its first letter has no place in Windows-1252 and comes back as
  // "?", while the euro sign has one and survives.
  EXPECT_EQ(json::Serialize(worker.ProcessoExecutar("TesteEcoExecutor", "Sim", casos[3].corpo)),
            R"({"Parametros":{"nome":"?€"},"Requerido":true})");

  // The process's own exception leaves the service with its type unchanged.
  EXPECT_THROW(servico.ProcessoExecutar("TesteFalhaExecutor", "Sim", "{}"), std::runtime_error);
  try {
    // Uses try and catch because the status is inspected; the failure line is reached only if the
    // call returns normally.
    servico.ProcessoExecutar("TesteEcoExecutor", "Sim", "{nao json");
    ADD_FAILURE() << "a body that is no JSON ran";
  } catch (const platform::rest::HttpError& e) {
    EXPECT_EQ(e.status(), 400);
  }
  // Depth 0 after the two throwing calls shows that every entry was paired with a leave.
  EXPECT_EQ(host.Profundidade(), 0);
  // Four table rows, one call through the worker's class, the failing process and the malformed
  // body make 7. The malformed body is therefore rejected after the lock has been entered, not
  // before.
  EXPECT_EQ(host.TentativasEntrar(), 7);
  // The registrations are made through a free function and outlive this test, so both names get an
  // empty function in place of the lambdas above.
  product::RegistrarProcesso("TesteEcoExecutor", {});
  product::RegistrarProcesso("TesteFalhaExecutor", {});
}

// ---- ConsultaPegar and PegarDadosObjeto over the demo database ---------------------


// Federal debts as a company-specific registry: both additional filters apply
// to it under the name of the federal debts query.
class DMDebitosDaEmpresa : public product::TnDMClientDataSetBasePesqBrisel {
 public:
  // The alias T_T in the table text is the one DeclararCampos puts before its columns. The join
  // keeps debts whose company exists in EMPRESA, and the key has two parts because it combines
  // company and debt code.
  DMDebitosDaEmpresa()
      : TnDMClientDataSetBasePesqBrisel("TnDMDebitosDaEmpresa", "DEBITOFEDERAL T_T",
                                        "INNER JOIN (SELECT CODIGOEMPRESA FROM EMPRESA) TZ USING (CODIGOEMPRESA)") {
    FetchMode = 2;
    ChavePrimaria = "CODIGOEMPRESA;CODIGODEBITO";
  }

 protected:
  // Declares just the two key columns. Origem carries the alias, as in "T_T.CODIGOEMPRESA",
  // because the joined side TZ has a column of that name too.
  void DeclararCampos(product::ClientDataSet& ds) override {
    for (const char* nome : {"CODIGOEMPRESA", "CODIGODEBITO"}) {
      product::Field f;
      f.FieldName = nome;
      f.DisplayLabel = nome;
      f.DataType = product::FieldType::ftInteger;
      f.Origem = std::string("T_T.") + nome;
      ds.AdicionarCampo(std::move(f));
    }
  }
};

// A process module that shows a message while it is made.
class DMAviso : public product::TnDMPower {
 public:
  // Shows the message from the constructor, so a caller sees it only if it is already listening
  // before the module is made.
  DMAviso() : TnDMPower("TnDMAvisoExecutor") { product::MostrarMensagem("Aviso C:\\x"); }
};

// servico_ is built from host_, so host_ has to stay declared before it.
class TZoltServicoModuloTest : public db::testing::DatabasesTest {
 protected:
  void SetUp() override {
    DatabasesTest::SetUp();
    // A skip raised in the base SetUp returns only from that function; without this check the demo
    // data would be loaded for a database that is not there.
    if (IsSkipped()) return;
    db().CarregarDemo();
    auto con = db().Conectar();
    con->StartTransaction(1);
    // 25 people for the query form's window.
    for (int i = 1; i <= 25; ++i) {
      // Pads numbers below 10, so the order of names equals the order of codes: 2007 is "lote 07"
      // and 2012 is "lote 12". The window rows of the query test depend on this.
      con->ExecuteDirect("INSERT INTO PESSOA (CODIGOPESSOA, NOMEPESSOA) VALUES (:c, :n)",
                         {{"c", 2000 + i}, {"n", std::string(i < 10 ? "lote 0" : "lote ") + std::to_string(i)}});
    }
    // Holds a single backslash in TELEFONE and a filled EMAIL, which the object test uses to check
    // escaping and ignored fields.
    con->ExecuteDirect(
        "INSERT INTO PESSOA (CODIGOPESSOA, NOMEPESSOA, EMAIL, TELEFONE) VALUES (3000, 'Barra', 'b@x', 'C:\\pasta')");
    con->Commit(1);

    // Which debts count as overdue depends on the current time, so the clock is fixed and the
    // expected rows do not change with the day of the run.
    host_.relogio_proprio.SetSystemNow(db::testing::LocalTime(2026, 6, 15, 12, 0, 0));
    db::DefinirDMConexao(std::make_unique<db::TnDMConexao>(db().Parametros()));
    host_.conexao = db::nDMConexao();
    product::RegistrarProdutoDemo(classes_);
    // debitos_ carries this same class name, so the action registered below for
    // nCtrDCDebitoFederalDARF leads to DMDebitosDaEmpresa.
    product::RegistrarFabrica("TnDebitosDaEmpresa", {nullptr, [] { return std::make_unique<DMDebitosDaEmpresa>(); }});
    product::RegistrarFabrica("TnAvisoExecutor", {nullptr, [] { return std::make_unique<DMAviso>(); }});
    Acao("actTnCadEstab", classes_.Find("TnCadEstab").get());
    Acao("actTnConsultaPessoa", classes_.Find("TnConsultaPessoa").get());
    Acao("actTnCadPessoa", classes_.Find("TnCadPessoa").get());
    Acao("actnCtrDCDebitoFederalDARF", &debitos_);
    // This action has no class, which leaves the factory registered under the same short name as
    // the way to the module.
    Acao("actTnAvisoExecutor", nullptr);
    // Hands out the address of a fixture member; TearDown must withdraw it before the fixture is
    // destroyed.
    product::SetFnActionListDireitos(&catalogo_);
  }

  void TearDown() override {
    product::SetFnActionListDireitos(nullptr);
    db::DefinirDMConexao(nullptr);
  }

  // Stores the bare pointer in the action, so the class has to live as long as the catalogue is
  // used.
  void Acao(const std::string& nome, const product::ProductClass* classe) { catalogo_.Criar(nome).classe = classe; }

  // Takes the sort column last, with -1 as default, although the service expects it before the
  // body. Each call also checks that the lock is free; an answer that is no string is recorded as
  // a failure and returned as empty text.
  std::string Consultar(const std::string& acao, const std::string& echo, int inicio, int quantidade,
                        const std::string& corpo, int ordem = -1) {
    const json::Value v = servico_.ConsultaPegar(acao, echo, inicio, quantidade, ordem, corpo);
    EXPECT_TRUE(v.is_string());
    EXPECT_EQ(host_.Profundidade(), 0);
    return v.is_string() ? std::string(v.as_string()) : std::string();
  }

  FakeServiceHost host_;
  TZoltServicoModulo servico_{host_};
  product::TnClassList classes_;
  product::testing::NamedClass debitos_{"TnDebitosDaEmpresa"};
  product::TnActionList catalogo_;
};

// The exact answers of the failures and of a module without a dataset.
TEST_P(TZoltServicoModuloTest, ConsultaPegarAnswersExactly) {
  struct Caso {
    const char* acao;
    const char* corpo;
    const char* resposta;
  } casos[] = {
      {"TnCadEstab", "{}", R"({"sEcho":"3","Erro":"Exception: Filter Obrigatório não encontrado"})"},
      // Not an object: read as a body without "Filter".
      {"TnCadEstab", "[1,2]", R"({"sEcho":"3","Erro":"Exception: Filter Obrigatório não encontrado"})"},
      {"TnCadEstab", "{\"Filter\":", R"({"sEcho":"3","Erro":"Exception: Filter Obrigatório não encontrado"})"},
      // No client dataset: the echo and the message the module showed.
      {"TnAvisoExecutor", "{}", R"({"sEcho":"3","Message":"Aviso C:\\x"})"},
  };
  for (const Caso& c : casos) EXPECT_EQ(Consultar(c.acao, "3", 0, 10, c.corpo), c.resposta) << c.acao << c.corpo;
  // No message handler may stay installed after a call, or a later message would be delivered to a
  // query that has ended.
  EXPECT_FALSE(product::TemOnAntesMostrarMessage());
}

// Windows, filters and order of the method form, run by the executor's service.
TEST_P(TZoltServicoModuloTest, ConsultaPegarVariants) {
  // Ends in two closing braces. The "verified" row cuts off the last one to append two more
  // members to the same object.
  const std::string debitos = R"({"Filter":{"CODIGOEMPRESA":"1"},"caller":"nCtrRRDebitoFederal",
      "parametersContext":{"CODIGOEMPRESA":"1"}})";
  // Each row gives a window and the rows expected from it. Start 0 and length 10 over 25 people
  // gives 2001 to 2010; start 20 and length 0 gives 2021 to 2025. "LOTE%" finds names stored in
  // lower case, so the filter ignores case.
  struct Caso {
    const char* nome;
    const char* acao;
    const char* echo;
    int inicio, quantidade, ordem;
    std::string corpo;
    const char* coluna;
    Textos linhas;
    int total;
    Textos filtros;  // offered, and active
  } casos[] = {
      // The query form (not paged) walks its window from record start + 1.
      {"not paged", "TnConsultaPessoa", "1", 0, 10, -1, R"({"Filter":{"NOMEPESSOA":"LOTE%"}})", "CODIGOPESSOA",
       Sequencia(2001, 2010), 25, {}},
      {"length 0 is the rest", "TnConsultaPessoa", "1", 20, 0, -1, R"({"Filter":{"NOMEPESSOA":"lote%"}})",
       "CODIGOPESSOA", Sequencia(2021, 2025), 25, {}},
      // Debts of company 1 due before 2026-06-15 12:00 and not settled.
      {"two filters at once", "nCtrDCDebitoFederalDARF", "1", 0, 10, -1, debitos, "CODIGODEBITO", {"1", "2"}, 2,
       {"debitosVencidosQuitados", "filtrarPorEmpresa"}},
      {"verified, none active", "nCtrDCDebitoFederalDARF", "1", 0, 10, -1,
       debitos.substr(0, debitos.size() - 1) + R"(,"verifyAdditionalFilters":"1","additionalFiltersActive":""})",
       "CODIGODEBITO", Sequencia(1, 5), 5, {}},
      // SITUACAO (field 6) is calculated: the key order stays.
      {"calculated sort column", "TnCadEstab", "1", 0, 10, 6,
       R"({"Filter":{"CODIGOEMPRESA":"1"},"verifyAdditionalFilters":"1"})", "CODIGOESTAB", Sequencia(1, 2), 2, {}},
      {"hostile value", "TnCadEstab", "1", 0, 10, -1,
       R"({"Filter":{"NOMEESTAB":"x' OR '1'='1"},"verifyAdditionalFilters":"1"})", "CODIGOESTAB", {}, 0, {}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    const std::string texto = Consultar(c.acao, c.echo, c.inicio, c.quantidade, c.corpo, c.ordem);
    const json::Value r = json::Parse(texto);
    // Stops the test here because an error answer has none of the members that the next lines
    // read.
    ASSERT_EQ(json::Find(r, "Erro"), nullptr) << texto;
    EXPECT_EQ(Coluna(r, c.coluna), c.linhas);
    // Counts the rows of this window, while RecordCount counts the whole result: 10 against 25 in
    // the first row.
    EXPECT_EQ(json::Get(r, "iTotalDisplayRecords"), json::Value(c.linhas.size()));
    EXPECT_EQ(json::Get(r, "RecordCount"), json::Value(c.total));
    // One expected list serves for both members, so every row asserts that the offered filters are
    // exactly the active ones.
    EXPECT_EQ(Lista(r, "additionalFilters"), c.filtros);
    EXPECT_EQ(Lista(r, "additionalFiltersActive"), c.filtros);
  }
  // The labels come in the order of the filter names, so a caller can match the two lists by
  // position.
  const std::string dois = Consultar("nCtrDCDebitoFederalDARF", "1", 0, 10, debitos);
  EXPECT_NE(dois.find(R"("additionalFiltersLabels":["Omitir Débitos Não Vencidos e Quitados",)"
                      R"("Cadastros Especificos da Empresa"])"),
            std::string::npos)
      << dois;
  // The hostile value reached the database as a value: the branches are all there.
  EXPECT_EQ(db().Conectar()->Abrir("SELECT COUNT(*) FROM ESTAB WHERE CODIGOEMPRESA = 1")->Fields(0).AsInteger(),
            static_cast<int64_t>(Coluna(json::Parse(Consultar("TnCadEstab", "1", 0, 100,
                                                               R"({"Filter":{"CODIGOEMPRESA":"1"}})")),
                                        "CODIGOESTAB")
                                     .size()));
  // The module's own steps are traced, not the request.
  const Textos log = host_.Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "ini");
  EXPECT_NE(std::find(log.begin(), log.end(), "EmptyDataSetCadastro"), log.end());
}

TEST_P(TZoltServicoModuloTest, PegarDadosObjetoVariants) {
  // Known only as "actT" + name; no key: nothing loaded; no company: no list.
  json::Value r = json::Parse(json::AsString(servico_.PegarDadosObjeto("nCadPessoa", "", "", "")));
  // The answer reports the catalogue's full action name, not the shorter one that was asked for.
  EXPECT_EQ(json::GetString(r, "Name"), "actTnCadPessoa");
  EXPECT_FALSE(json::GetBool(r, "RegistroCarregado"));
  ASSERT_FALSE(json::Get(r, "Fields").as_array().empty());
  for (const json::Value& campo : json::Get(r, "Fields").as_array()) {
    EXPECT_EQ(json::Find(campo, "ValorRegistroOrvane"), nullptr) << json::Serialize(campo);
  }
  EXPECT_EQ(json::Find(r, "EstabList"), nullptr);
  EXPECT_EQ(json::Find(r, "Message"), nullptr);

  // A loaded record: the two ignored fields (lower case, "|") have no value;
  // texts keep their single backslash.
  r = json::Parse(json::AsString(servico_.PegarDadosObjeto("TnCadPessoa", "3000", "nomepessoa|email", "1")));
  EXPECT_TRUE(json::GetBool(r, "RegistroCarregado"));
  // Collects the fields that carry a value. Person 3000 has a name and an e-mail stored, so their
  // absence from this list comes from the ignore argument and not from empty columns.
  Textos com_valor;
  for (const json::Value& campo : json::Get(r, "Fields").as_array()) {
    if (json::Find(campo, "ValorRegistroOrvane")) com_valor.push_back(json::GetString(campo, "Name"));
    if (json::GetString(campo, "Name") == "TELEFONE") {
      EXPECT_EQ(json::GetString(campo, "ValorRegistroOrvane"), "C:\\pasta");
    }
  }
  EXPECT_EQ(com_valor, (Textos{"CODIGOPESSOA", "TELEFONE"}));
  // The company argument "1" is what brings the branch list; the first call passed none and got no
  // such member.
  EXPECT_FALSE(json::Get(r, "EstabList").as_array().empty());

  // A message shown while the object is made, after a blank line pair.
  r = json::Parse(json::AsString(servico_.PegarDadosObjeto("TnAvisoExecutor", "", "", "")));
  EXPECT_EQ(json::GetString(r, "Message"), "\r\n\r\nAviso C:\\x");

  // An unknown name throws here, whereas ConsultaPegar reports its failures inside the answer. The
  // lock must be free in this case too.
  EXPECT_THROW(servico_.PegarDadosObjeto("TnNaoExiste", "", "", ""), std::exception);
  EXPECT_EQ(host_.Profundidade(), 0);
  EXPECT_FALSE(product::TemOnAntesMostrarMessage());
}

// The TEST_P cases above run only for parameter values supplied by an instantiation, so they need
// this line.
VEMO_NOS_DOIS_BANCOS(TZoltServicoModuloTest);

}  // namespace
}  // namespace jobs::executor
