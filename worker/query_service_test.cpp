/*
 * Exercises the query service at three levels: its pure helpers for paging order, lower-casing and
 * action names, direct calls to ConsultarAcao, and requests dispatched through a REST server. The
 * shared fixture fills a demo database with companies, branches and people whose codes and names
 * are arranged so that an expected page can be worked out by hand, then installs the global
 * connection and action catalogue the service looks up. Answers are parsed from JSON and compared
 * as lists of column texts, together with member order, totals, error text and trace lines. The
 * small modules and forms declared here reach behaviour the demo classes do not cover, such as a
 * failing column text or field names that differ from their columns. Registration has to precede
 * the request, and the globals are cleared when a test ends.
 */
#include "worker/query_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "contracts/servico_modulo.h"
#include "platform/db/connection.h"
#include "product/data_module.h"
#include "product/dataset.h"
#include "product/field_types.h"
#include "product/forms.h"
#include "product/object_registry.h"
#include "product/message_form.h"
#include "product/product_actions.h"
#include "product/product_demo.h"
#include "product/product_model.h"
#include "platform/db/testing/local_time.h"
#include "platform/db/testing/test_databases.h"
#include "platform/rest/http_types.h"
#include "platform/rest/json.h"
#include "platform/rest/rest_server.h"
#include "platform/rest/testing/method_request.h"
#include "worker/testing/fake_service_host.h"
#include "worker/testing/query_page.h"
#include "worker/testing/service_server.h"

namespace worker {
namespace {

namespace db = platform::db;
namespace json = platform::json;
namespace rest = platform::rest;
using worker::testing::FakeServiceHost;
using worker::testing::ServiceServer;
using testing::Coluna;
using testing::Lista;
using testing::Membros;
using testing::Sequencia;
using testing::Textos;

// ---- Pieces -------------------------------------------------------------------------

// The order of a paged fetch: column expressions (the names the filters use,
// which may differ from the field names), the key last as a tie-breaker.
TEST(OrdemPaginadaTest, ColumnExpressionsWithTheKeyLast) {
  // The positions matter: EMPRESA is 0, FILIAL 1, NOME 2 and CALCULADO 3, and the order column in
  // the cases below is one of these indexes. CALCULADO has no column expression, which is how a
  // field that is not read from the database is represented here.
  product::ClientDataSet ds;
  for (const auto& [nome, origem] : {std::pair{"EMPRESA", "T_T.CODIGOEMPRESA"}, std::pair{"FILIAL", "T_T.CODIGOESTAB"},
                                     std::pair{"NOME", "T_T.NOMEESTAB"}, std::pair{"CALCULADO", ""}}) {
    product::Field f;
    f.FieldName = nome;
    f.Origem = origem;
    ds.AdicionarCampo(std::move(f));
  }
  // A campo of -1 means no order column, so the key alone decides. The key is a list separated by
  // semicolons, where empty parts, a lone "~", surrounding blanks and letter case must not disturb
  // the result: "EMPRESA;;FILIAL" gives the same order as "EMPRESA;FILIAL".
  struct Caso {
    const char* chave;
    int campo;
    bool desc;
    const char* ordem;
  } casos[] = {
      {"EMPRESA;FILIAL", -1, true, "T_T.CODIGOEMPRESA desc,T_T.CODIGOESTAB desc"},
      {"EMPRESA;FILIAL", -1, false, "T_T.CODIGOEMPRESA,T_T.CODIGOESTAB"},
      {"EMPRESA;FILIAL;", -1, true, "T_T.CODIGOEMPRESA desc,T_T.CODIGOESTAB desc"},  // no lone " desc"
      {"EMPRESA;;FILIAL", -1, true, "T_T.CODIGOEMPRESA desc,T_T.CODIGOESTAB desc"},
      {"empresa; Filial", -1, false, "T_T.CODIGOEMPRESA,T_T.CODIGOESTAB"},
      {"EMPRESA;~", -1, true, "T_T.CODIGOEMPRESA desc"},
      {"CODIGOPESSOA", -1, true, "CODIGOPESSOA desc"},  // no such field: the name as it is
      {"~", -1, true, ""},
      {"", -1, true, ""},
      // An order field is followed by the key, in the same direction.
      {"EMPRESA;FILIAL", 2, false, "T_T.NOMEESTAB,T_T.CODIGOEMPRESA,T_T.CODIGOESTAB"},
      {"EMPRESA;FILIAL", 2, true, "T_T.NOMEESTAB desc,T_T.CODIGOEMPRESA desc,T_T.CODIGOESTAB desc"},
      {"EMPRESA;FILIAL", 1, false, "T_T.CODIGOESTAB,T_T.CODIGOEMPRESA"},  // a key field is named once
      {"", 2, true, "T_T.NOMEESTAB desc"},
      {"FILIAL", 3, false, "CALCULADO,T_T.CODIGOESTAB"},  // not read from the database: its name
  };
  for (const Caso& c : casos) {
    EXPECT_EQ(OrdemPaginada(ds, c.campo, c.chave, c.desc), c.ordem) << c.chave << " " << c.campo << " " << c.desc;
  }
  // Index 4 is one past the last field. It is refused with an exception instead of falling back to
  // the key order.
  EXPECT_THROW(OrdemPaginada(ds, 4, "FILIAL", false), product::EnErroPacote);
}

// The two lowerings must stay different. The method form turns "É" into "é", while the interface
// form changes A to Z alone and leaves "É" as it is, so the same filter text can find a record
// through one form and miss it through the other.
TEST(MinusculasTest, MethodFormLowersAccentedLettersInterfaceFormAsciiOnly) {
  // The literals with hexadecimal escapes are split in two because such an escape takes in all the
  // hex digits that follow: written together, "\x92A" would be read as a single, too large
  // character. The multiplication sign has no lower case and stays in both results.
  struct Caso {
    const char* texto;
    const char* local;
    const char* interface;
  } casos[] = {
      {"ÉLIDA Conceição", "élida conceição", "Élida conceição"},
      {"ÀÁÂÃÄÇÑÕÖÜ×Ÿ", "àáâãäçñõöü×ÿ", "ÀÁÂÃÄÇÑÕÖÜ×Ÿ"},
      {"ŁÓDŹ ŐZ", "łódź őz", "ŁÓdŹ Őz"},
      {"ΑΒΓ ДЖЁ", "αβγ джё", "ΑΒΓ ДЖЁ"},
      {"%Loja\xC6\x92" "A\xC2\x81", "%loja\xC6\x92" "a\xC2\x81", "%lojaa"},  // U+0192 and U+0081 dropped
      {"caf\xE9 X", "caf\xE9 x", "caf\xE9 x"},                                // not UTF-8: the byte stays
      {"", "", ""},
  };
  for (const Caso& c : casos) {
    EXPECT_EQ(MinusculasLocale(c.texto), c.local) << c.texto;
    EXPECT_EQ(MinusculasInterface(c.texto), c.interface) << c.texto;
  }
}

// The resolved name depends on the request body as well as on the name. With an empty Filter the
// per-branch event query becomes the general one, but a Filter holding codigoEstab keeps the name
// as it came. The plan-of-accounts name is matched whatever its case, and an unlisted name passes
// through unchanged.
TEST(ResolverNomeAcaoTest, ProductRenames) {
  struct Caso {
    const char* nome;
    const char* corpo;
    const char* resolvido;
  } casos[] = {
      {"nctbdcplanoespec", "{}", "NCTBDCPLANOESPECHOLVI"},
      {"NCTBDCPLANOESPEC", "{}", "NCTBDCPLANOESPECHOLVI"},
      {"nFPADCEventoBriselPorFilial", R"({"Filter":{}})", "NFPADCEVENTOBRISEL"},
      {"nFPADCEventoBriselPorFilial", R"({"Filter":{"codigoEstab":"1"}})", "nFPADCEventoBriselPorFilial"},
      {"TnCadEstab", "{}", "TnCadEstab"},
  };
  for (const Caso& c : casos) EXPECT_EQ(ResolverNomeAcao(c.nome, c.corpo), c.resolvido) << c.nome;
}

// ---- The service over the demo database ----------------------------------------------

OpcoesConsulta Opcoes(FormaConsulta forma, bool show_form = true,
                      std::function<void(std::string_view)> trace = {}) {
  // Fields not set here, such as the row bound, keep their defaults; a test that needs another
  // bound changes the returned object. An empty trace function means that the caller does not
  // collect trace lines.
  OpcoesConsulta o;
  o.forma = forma;
  o.utilizar_show_form = show_form;
  o.trace = std::move(trace);
  return o;
}

// A process module whose opening shows two messages (the answer keeps the last).
class TnDPTesteAviso : public product::TnDMPower {
 public:
  // The messages are raised in the constructor, so whatever collects them for the answer must be
  // in place before the module is created. The second text holds quotes to show that they arrive
  // escaped in the JSON.
  TnDPTesteAviso() : TnDMPower("TnDPTesteAviso") {
    product::MostrarMensagem("primeiro aviso");
    product::MostrarMensagem("Processo \"sem\" consulta");
  }
};

// Branches through a module with a grid form of its own, whose last column
// cannot show branch 5.
class TnDMEstabGradePropria : public product::TnDMClientDataSet {
 public:
  TnDMEstabGradePropria() : TnDMClientDataSet("TnDMEstabGradePropria", "ESTAB T_T") {
    // Fetch mode 2 is the paged mode, in which the database orders the records by the key or the
    // chosen column. The query forms further down use mode 0 and walk their own search result
    // instead.
    FetchMode = 2;
    ChavePrimaria = "CODIGOEMPRESA;CODIGOESTAB";
  }
  bool TemFormProprio() const override { return true; }
  // The form is built on the first call and kept in form_proprio_, so later calls return the same
  // object. The caller receives a plain pointer and must not delete it; the module stays the
  // owner.
  product::ProductForm* CriarFormProprio() override {
    if (!form_proprio_) {
      auto form = std::make_unique<product::TnFrmConGrid>("TnFrmEstabGradePropria");
      form->SetDM(this);
      form_proprio_ = std::move(form);
      SetForm(form_proprio_.get());
    }
    return form_proprio_.get();
  }

 protected:
  // Declares three database columns and then the calculated one. The order is significant: when
  // the last column fails, the three texts before it have already been written for that row.
  void DeclararCampos(product::ClientDataSet& ds) override {
    for (const char* nome : {"CODIGOEMPRESA", "CODIGOESTAB", "NOMEESTAB"}) {
      product::Field f;
      f.FieldName = nome;
      f.DisplayLabel = nome;
      f.DataType = std::string_view(nome) == "NOMEESTAB" ? product::FieldType::ftString : product::FieldType::ftInteger;
      f.Origem = std::string("T_T.") + nome;
      ds.AdicionarCampo(std::move(f));
    }
    product::Field falha;
    falha.FieldName = "FALHA";
    falha.FieldKind = product::FieldSource::fkInternalCalc;
    // The callback keeps a pointer to the dataset that also receives the field, so it stays valid
    // as long as the dataset remains at its address. It has to be a pointer to the dataset itself,
    // since the callback reads the record that is current when the text is asked for.
    product::ClientDataSet* dados = &ds;
    // Throws while the text is being produced, not while the data is fetched. The query itself
    // therefore succeeds and the failure arrives in the middle of writing the rows, at the record
    // whose CODIGOESTAB is 5.
    falha.OnGetText = [dados](const product::Field&) -> std::string {
      if (dados->FieldByName("CODIGOESTAB").AsString() == "5") throw std::runtime_error("texto indisponível");
      return "ok";
    };
    ds.AdicionarCampo(std::move(falha));
  }
};

// A module of the test over any table: each field's name and column
// expression, which may differ.
struct CampoTeste {
  // Both texts are held as pointers, not copies, so they must outlive the module. String literals,
  // as used throughout this document, satisfy that.
  const char* nome;
  const char* coluna;
  product::FieldType tipo = product::FieldType::ftInteger;
};

// The base is a parameter so that the same field list can be put on a product module with its own
// filter rules as well as on the plain dataset module.
template <typename Base = product::TnDMClientDataSet>
class TestDataModule : public Base {
 public:
  TestDataModule(std::string classe, std::string tabela, std::string joins, int fetch_mode, std::string chave,
            std::vector<CampoTeste> campos)
      : Base(std::move(classe), std::move(tabela), std::move(joins)), campos_(std::move(campos)) {
    // The members belong to a base that depends on the template parameter, so they are found only
    // through "this->"; the bare names would not compile.
    this->FetchMode = fetch_mode;
    this->ChavePrimaria = std::move(chave);
  }

 protected:
  // Reads campos_, which is initialised after the Base constructor has finished. Fields must
  // therefore be declared after construction, never from within the constructor of the base.
  void DeclararCampos(product::ClientDataSet& ds) override {
    for (const CampoTeste& c : campos_) {
      product::Field f;
      f.FieldName = c.nome;
      f.DisplayLabel = c.nome;
      f.DataType = c.tipo;
      f.Origem = c.coluna;
      ds.AdicionarCampo(std::move(f));
    }
  }

 private:
  std::vector<CampoTeste> campos_;
};

// Registers class `classe`: a query form (its own search, fetch mode 0) over
// a test module of `tabela`, filtering by the fields `filtro`.
template <typename Base = product::TnDMClientDataSet>
void RegistrarFormularioConsulta(const std::string& classe, std::string tabela, std::string joins, std::string chave,
                                 std::vector<CampoTeste> campos, std::string filtro) {
  // The factory runs later, once this function has returned, so it captures its arguments by
  // value. Capturing by reference would leave it with dead strings. The first slot creates a form
  // and the second a module; here the module comes inside the form, so the second is null.
  product::RegistrarFabrica(classe, {[=]() -> product::ProductFormPtr {
                                   auto form = std::make_unique<product::TnFrmConsulta>(classe);
                                   // The form takes ownership of its module. The arguments are
                                   // copied into it, not moved, because the factory can be called
                                   // more than once and needs them intact each time.
                                   form->SetDMProprio(std::make_unique<TestDataModule<Base>>("TnDM" + classe, tabela, joins,
                                                                                        0, chave, campos));
                                   form->DefinirCamposFiltro(filtro);
                                   return form;
                                 },
                                 nullptr});
}

// Fixture for the service over a real database. It owns the host, the class list, the action
// catalogue and the server, and it publishes two of the things the service needs through
// process-wide setters, which is why setting up and tearing down must stay paired.
class ConsultaTest : public db::testing::DatabasesTest {
 protected:
  // The order of steps is deliberate: data is committed before the service's connection is made,
  // and the demo classes are registered before the actions that look them up. The service is added
  // to the server last, when the host already has its clock and connection.
  void SetUp() override {
    DatabasesTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so this one has to check for it;
    // going on would use a database that was not prepared.
    if (IsSkipped()) return;
    db().CarregarDemo();
    auto con = db().Conectar();
    // The rows are written in one transaction and committed below. The service reads through
    // another connection, which would not see them before the commit.
    con->StartTransaction(1);
    // Company 900: 35 branches whose names sort the other way round from their codes.
    con->ExecuteDirect("INSERT INTO EMPRESA (CODIGOEMPRESA, NOMEEMPRESA) VALUES (900, 'Paginas Ltda')");
    // Branch i is named "Filial " plus 36 - i in two digits: branch 1 is "Filial 35" and branch 35
    // is "Filial 01". Code order and name order are thus exact opposites, and a test can tell from
    // the codes alone which one was applied. Without the leading zero "Filial 9" would sort after
    // "Filial 10".
    for (int i = 1; i <= 35; ++i) {
      con->ExecuteDirect(
          "INSERT INTO ESTAB (CODIGOEMPRESA, CODIGOESTAB, NOMEESTAB, APELIDOESTAB) VALUES (900, :e, :n, :a)",
          {{"e", i}, {"n", "Filial " + Dois(36 - i)}, {"a", "Apelido " + Dois(i)}});
    }
    // Company 901: an active branch, one inactive since long ago and one that becomes inactive.
    con->ExecuteDirect("INSERT INTO EMPRESA (CODIGOEMPRESA, NOMEEMPRESA) VALUES (901, 'Inativos Ltda')");
    // The dates lie far on either side of the test clock in 2026. Branch 2 counts as inactive,
    // while branch 3 has a date but is still active, which separates "has a date" from "the date
    // has passed".
    con->ExecuteDirect(
        "INSERT INTO ESTAB (CODIGOEMPRESA, CODIGOESTAB, NOMEESTAB, DATAINATIVACAO) VALUES "
        "(901, 1, 'Ativa', NULL), (901, 2, 'Fechada', '2001-01-01 00:00:00'), "
        "(901, 3, 'Fechando', '2999-01-01 00:00:00')");

    // People 1001..1035 for the query form's pages, stored in lower case so
    // that lower() reads them alike on both databases.
    for (int i = 1; i <= 35; ++i) {
      // Person 1000 + i is named "pagina " plus i, so unlike the branches, people have names and
      // codes that run the same way: the 21st record is person 1021 in either order.
      con->ExecuteDirect("INSERT INTO PESSOA (CODIGOPESSOA, NOMEPESSOA) VALUES (:c, :n)",
                         {{"c", 1000 + i}, {"n", "pagina " + Dois(i)}});
    }
    // The stored name starts with a lower-case accented letter. A search for "ÉLIDA%" finds it
    // only if the filter text has its accent lowered too, which is the difference between the two
    // request forms.
    con->ExecuteDirect("INSERT INTO PESSOA (CODIGOPESSOA, NOMEPESSOA) VALUES (1100, 'élida teste')");
    con->Commit(1);

    // A fixed clock makes the overdue and inactive filters give the same rows on whatever day the
    // tests run.
    host_.relogio_proprio.SetSystemNow(db::testing::LocalTime(2026, 6, 15, 12, 0, 0));
    // The connection is handed to a global that owns it from here on; the host gets the pointer
    // read back from that global, so both refer to the same connection object.
    db::DefinirDMConexao(std::make_unique<db::TnDMConexao>(db().Parametros()));
    host_.conexao = db::nDMConexao();
    product::RegistrarProdutoDemo(classes_);
    // The null first slot says that there is no form factory; the second creates a module. A
    // module registered this way is opened without a form class of its own.
    product::RegistrarFabrica("TnDPTesteAviso", {nullptr, [] { return std::make_unique<TnDPTesteAviso>(); }});
    Acao("actTnCadEstab", "TnCadEstab");
    product::RegistrarFabrica("TnTesteGradePropria", {nullptr, [] { return std::make_unique<TnDMEstabGradePropria>(); }});
    // An action without a class still works because its name, less the leading "act", is the name
    // under which a factory was registered. A request carries the name without "act": asking for
    // "TnTesteGradePropria" reaches "actTnTesteGradePropria".
    Acao("actTnDPTesteAviso", nullptr);
    Acao("actTnTesteGradePropria", nullptr);
    Acao("actTnConsultaPessoa", "TnConsultaPessoa");
    Acao("actnCtrDCDebitoFederalDARF", "TnCtrDCDebitoFederalDARF");
    // The product's plan-of-accounts query runs under another name.
    Acao("actNCTBDCPLANOESPECHOLVI", "TnCadEstab");
    // The global now points at a member of this fixture, so TearDown has to clear it before the
    // fixture is destroyed.
    product::SetFnActionListDireitos(&catalogo_);
    AdicionarServicoConsulta(servidor_, host_);
  }

  // Clears the globals so that the next test does not find this fixture's catalogue or connection.
  // It also runs after a skipped SetUp, when setting them to null changes nothing that matters.
  void TearDown() override {
    product::SetFnActionListDireitos(nullptr);
    db::DefinirDMConexao(nullptr);
  }

  // Pads to two digits for values from 1 to 99: 7 gives "07" and 36 - 1 gives "35". This keeps the
  // text order of the generated names equal to their numeric order.
  static std::string Dois(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

  // A null class creates an action that is served through a registered factory. A class name that
  // is given must already be in classes_, otherwise the test fails here, at the cause, and not
  // later in a query.
  void Acao(const std::string& nome, const char* classe) {
    product::Action& a = catalogo_.Criar(nome);
    if (classe) {
      classe_ = classes_.Find(classe);
      ASSERT_NE(classe_, nullptr) << classe;
      a.classe = classe_.get();
    }
  }

  // The method form, as the REST server dispatches it.
  rest::Response Metodo(const std::string& query, const std::string& corpo) {
    // Goes through the server's dispatch, so the parsing of URL parameters, the status code and
    // the content type are tested along with the query.
    return rest::testing::HandleMethod(servidor_, "POST", "/root/VemoDMConsultaPegar", query, corpo);
  }

  // The answer of the method form for these values, parsed.
  json::Value Consultar(const std::string& acao, const std::string& echo, int inicio, int quantidade,
                        const std::string& corpo, int ordem = -1) {
    // Action and echo are encoded because the tests pass quotes in them; unencoded, they could
    // alter the query string and not just the value.
    std::string query = "_AActionName=" + rest::UrlEncode(acao) + "&_AsEcho=" + rest::UrlEncode(echo) +
                        "&_AiDisplayStart=" + std::to_string(inicio) +
                        "&_AiDisplayLength=" + std::to_string(quantidade);
    // With -1 the parameter is left out, which tests the service's default. Any other value is
    // sent, including -2, so a negative column can be tested as an error.
    if (ordem != -1) query += "&_AOrderBy=" + std::to_string(ordem);
    rest::Response r = Metodo(query, corpo);
    // These checks do not stop the test: the fatal ones need a function that returns void. On an
    // answer that is not an object the failure is recorded and an empty object returned, so the
    // caller has something to look members up in.
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.content_type, std::string(rest::kContentTypeJson));
    json::Value v = json::ParseOrNull(r.body);
    EXPECT_TRUE(v.is_object()) << r.body;
    return v.is_object() ? v : json::Value(json::Object{});
  }

  // Counts through a new connection, independent of the one the service uses. The statement must
  // return at least one row, whose first column is the result.
  int64_t Contar(const std::string& sql) {
    auto con = db().Conectar();
    auto ds = con->Abrir(sql);
    return ds->Fields(0).AsInteger();
  }

  FakeServiceHost host_;
  product::TnClassList classes_;
  std::shared_ptr<const product::ProductClass> classe_;
  product::TnActionList catalogo_;
  // Takes its clock from host_, so host_ has to stay declared above it: members are constructed in
  // the order of their declaration.
  rest::RestServer servidor_{"root", host_.clock()};
};

// Company 900 without the additional filters (they are tested on their own).
constexpr const char* kEmpresa900 = R"({"Filter":{"CODIGOEMPRESA":"900"},"verifyAdditionalFilters":"1"})";

// Starting at record 20 skips branches 1 to 20 and a length of 10 gives 21 to 30. The two totals
// differ on purpose: iTotalDisplayRecords counts the rows in this answer, 10, and RecordCount
// those of the whole filtered result, 35.
TEST_P(ConsultaTest, AnswerMembersInOrderWithPageAndTotal) {
  const json::Value r = Consultar("TnCadEstab", "7", 20, 10, kEmpresa900);
  // The member order is part of what is compared, not just the set of names, so moving a member in
  // the answer fails here.
  EXPECT_EQ(Membros(r), (Textos{"sEcho", "aoColumns", "aoLabels", "aaData", "iTotalDisplayRecords", "RecordCount",
                                "additionalFilters", "additionalFiltersLabels", "additionalFiltersActive", "Message"}));
  EXPECT_EQ(json::Get(r, "sEcho"), json::Value("7"));
  EXPECT_EQ(Lista(r, "aoColumns"), (Textos{"CODIGOEMPRESA", "CODIGOESTAB", "NOMEESTAB", "APELIDOESTAB",
                                           "INSCRFEDERAL", "DATAINATIVACAO", "SITUACAO"}));
  EXPECT_EQ(Lista(r, "aoLabels")[1], "Estabelecimento");
  EXPECT_EQ(Coluna(r, "CODIGOESTAB"), Sequencia(21, 30));
  EXPECT_EQ(Coluna(r, "SITUACAO"), Textos(10, "Ativo"));
  EXPECT_EQ(json::Get(r, "iTotalDisplayRecords"), json::Value(10));
  EXPECT_EQ(json::Get(r, "RecordCount"), json::Value(35));
  EXPECT_EQ(json::Get(r, "Message"), json::Value(""));
  // A depth of zero together with at least one attempt to enter shows that the host was really
  // entered and then left again. The connection's own control must likewise be switched on again
  // after the request.
  EXPECT_EQ(host_.Profundidade(), 0);
  EXPECT_GT(host_.TentativasEntrar(), 0);
  EXPECT_TRUE(db::nDMConexao()->ControleConexaoLigado());
}

// Pages, orders and filters on the branch grid (fetch mode 2, a grid form).
TEST_P(ConsultaTest, PagesOrdersAndFiltersOfTheGrid) {
  // The echo doubles as the direction: exactly "desc" means descending, and "DESC" does not.
  // Column positions count from 0, so 2 is NOMEESTAB and 6 the calculated SITUACAO. By name
  // ascending, the first page of three is "Filial 01" to "Filial 03", which are branches 35, 34
  // and 33.
  struct Caso {
    const char* nome;
    const char* acao;
    const char* echo;
    int inicio, quantidade, ordem;
    std::string corpo;
    Textos estabs;
    int total;
  } casos[] = {
      {"key order", "TnCadEstab", "1", 0, 5, -1, kEmpresa900, Sequencia(1, 5), 35},
      {"capital DESC is ascending", "TnCadEstab", "DESC", 0, 3, -1, kEmpresa900, Sequencia(1, 3), 35},
      // A grid form walks forward: the page of the descending key.
      {"desc without a column", "TnCadEstab", "desc", 0, 3, -1, kEmpresa900, Sequencia(35, 33), 35},
      {"last page is short", "TnCadEstab", "1", 30, 10, -1, kEmpresa900, Sequencia(31, 35), 35},
      {"length 0 is every record", "TnCadEstab", "1", 32, 0, -1, kEmpresa900, Sequencia(33, 35), 35},
      // Names run the other way round from the codes; the grid sorts the page
      // by the column once (descending) for "desc" and twice otherwise.
      {"name column", "TnCadEstab", "1", 0, 3, 2, kEmpresa900, Sequencia(35, 33), 35},
      {"name column desc", "TnCadEstab", "desc", 0, 3, 2, kEmpresa900, Sequencia(1, 3), 35},
      {"calculated column ignored", "TnCadEstab", "1", 0, 3, 6, kEmpresa900, Sequencia(1, 3), 35},
      {"range", "TnCadEstab", "1", 0, 10, -1,
       R"({"Filter":{"CODIGOEMPRESA":"900","CODIGOESTAB":"12..14"},"verifyAdditionalFilters":"1"})",
       Sequencia(12, 14), 3},
      {"list", "TnCadEstab", "1", 0, 10, -1,
       R"({"Filter":{"CODIGOEMPRESA":"900","CODIGOESTAB":"2;7;30"},"verifyAdditionalFilters":"1"})",
       {"2", "7", "30"}, 3},
      {"list of ranges", "TnCadEstab", "1", 0, 10, -1,
       R"({"Filter":{"codigoempresa":"900","CODIGOESTAB":"1..2;34.."},"verifyAdditionalFilters":"1"})",
       {"1", "2", "34", "35"}, 4},
      {"plain text value", "TnCadEstab", "1", 0, 10, -1,
       R"({"Filter":{"NOMEESTAB":"Filial 01"},"verifyAdditionalFilters":"1"})", {"35"}, 1},
      {"quote in a value", "TnCadEstab", "1", 0, 10, -1,
       R"({"Filter":{"NOMEESTAB":"x' OR '1'='1"},"verifyAdditionalFilters":"1"})", {}, 0},
      {"quote in a list", "TnCadEstab", "1", 0, 10, -1,
       R"({"Filter":{"NOMEESTAB":"a;x') OR ('1'='1"},"verifyAdditionalFilters":"1"})", {}, 0},
      {"renamed action", "nctbdcplanoespec", "1", 0, 2, -1, kEmpresa900, Sequencia(1, 2), 35},
  };
  // The count is taken before and after the cases, so a filter value that escaped its quotes and
  // changed the table would be noticed even if its own answer looked right.
  const int64_t estabs = Contar("SELECT COUNT(*) FROM ESTAB");
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    const json::Value r = Consultar(c.acao, c.echo, c.inicio, c.quantidade, c.corpo, c.ordem);
    EXPECT_EQ(json::Find(r, "Erro"), nullptr) << json::Serialize(r);
    EXPECT_EQ(Coluna(r, "CODIGOESTAB"), c.estabs);
    // The short last page shows the difference between the totals: starting at 30 with length 10,
    // five rows are left, so this is 5 while RecordCount stays 35.
    EXPECT_EQ(json::Get(r, "iTotalDisplayRecords"), json::Value(c.estabs.size()));
    EXPECT_EQ(json::Get(r, "RecordCount"), json::Value(c.total));
  }
  EXPECT_EQ(Contar("SELECT COUNT(*) FROM ESTAB"), estabs);
}

// Failures after the answer started: status 200, what was written, then "Erro".
TEST_P(ConsultaTest, FailuresAreAnsweredInErro) {
  // The branch grid has seven columns, 0 to 6, so 7 is the first index out of range. The negative
  // case uses -2 because -1 means that no column was chosen. A field name holding SQL is looked up
  // as a field and refused before it can become part of a statement.
  struct Caso {
    const char* nome;
    const char* acao;
    int inicio, ordem;
    const char* corpo;
    const char* erro;  // the whole Erro text, or its start when it ends in "*"
  } casos[] = {
      {"no Filter", "TnCadEstab", 0, -1, R"({"filtro":{}})", "Exception: Filter Obrigatório não encontrado"},
      {"Filter not an object", "TnCadEstab", 0, -1, R"({"Filter":"CODIGOESTAB=1"})",
       "Exception: Filter Obrigatório não encontrado"},
      {"body not an object", "TnCadEstab", 0, -1, "[1,2]",
       "Exception: O corpo da requisição não é um objeto JSON"},
      {"body not JSON", "TnCadEstab", 0, -1, "{\"Filter\":", "Exception: O corpo da requisição não é um objeto JSON"},
      {"unknown action", "TnNaoExiste", 0, -1, "{\"Filter\":{}}", "Exception: Ação \"actTnNaoExiste\" não encontrada"},
      {"unknown field", "TnCadEstab", 0, -1, R"({"Filter":{"NAOEXISTE":"1"}})",
       "EDatabaseError: Field 'NAOEXISTE' not found"},
      {"field name with SQL", "TnCadEstab", 0, -1, R"({"Filter":{"1=1 or CODIGOESTAB":"1"}})",
       "EDatabaseError: Field '1=1 or CODIGOESTAB' not found"},
      {"value not a number", "TnCadEstab", 0, -1, R"({"Filter":{"CODIGOESTAB":"1 or 1=1"}})", "EConvertError: *"},
      {"negative start", "TnCadEstab", -1, -1, kEmpresa900, "EnErroPaginacao: *"},
      {"order column out of range", "TnCadEstab", 0, 7, kEmpresa900, "EListError: List index out of bounds (7)"},
      {"negative order column", "TnCadEstab", 0, -2, kEmpresa900, "EListError: List index out of bounds (-2)"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    const json::Value r = Consultar(c.acao, "e", c.inicio, 10, c.corpo, c.ordem);
    const Textos membros = Membros(r);
    // At least the echo and the error must be present. The check is fatal because front and back
    // are read next, and they are undefined on an empty list.
    ASSERT_GE(membros.size(), 2u) << json::Serialize(r);
    EXPECT_EQ(membros.front(), "sEcho");
    EXPECT_EQ(membros.back(), "Erro");
    // These failures come before the first row, so the row array must not have been opened; a
    // failure among the rows is tested separately and does leave one.
    EXPECT_EQ(json::Find(r, "aaData"), nullptr) << json::Serialize(r);
    EXPECT_EQ(json::Find(r, "Message"), nullptr);
    const std::string erro = json::GetString(r, "Erro");
    const std::string_view esperado = c.erro;
    // A trailing star compares the beginning only, for errors whose remaining text is not fixed
    // here. The star itself is cut off before the comparison.
    if (esperado.ends_with('*')) {
      EXPECT_TRUE(erro.starts_with(esperado.substr(0, esperado.size() - 1))) << erro;
    } else {
      EXPECT_EQ(erro, esperado);
    }
    // The host must be left on the error path too, otherwise the depth would grow with each failed
    // request.
    EXPECT_EQ(host_.Profundidade(), 0);
  }
}

TEST_P(ConsultaTest, TextsAreEscapedAndTheAnswerStaysUtf8) {
  // The name mixes what JSON has to escape, namely quotes, a backslash, a tab, a line break and a
  // control character, with accented letters. It must come back unchanged after writing and
  // parsing.
  auto con = db().Conectar();
  con->ExecuteDirect("INSERT INTO EMPRESA (CODIGOEMPRESA, NOMEEMPRESA) VALUES (902, 'Textos')");
  const std::string nome = "Aspas \"x\" \\ barra\ttab\nlinha \x01 ção";
  // The nickname depends on the database: SQLite accepts the lone byte E9, which is not valid
  // UTF-8, while PostgreSQL is given the proper two-byte letter. The first must still lead to a
  // valid answer, with the byte replaced.
  con->ExecuteDirect("INSERT INTO ESTAB (CODIGOEMPRESA, CODIGOESTAB, NOMEESTAB, APELIDOESTAB) VALUES (902, 1, :n, :a)",
                     {{"n", nome}, {"a", EhPostgres() ? std::string("caf\xC3\xA9") : std::string("caf\xE9")}});
  const json::Value r =
      Consultar("TnCadEstab", "\"eco\"", 0, 10, R"({"Filter":{"CODIGOEMPRESA":"902"},"verifyAdditionalFilters":"1"})");
  EXPECT_EQ(json::Get(r, "sEcho"), json::Value("\"eco\""));
  EXPECT_EQ(Coluna(r, "NOMEESTAB"), Textos{nome});
  // A byte stored in another encoding (SQLite keeps it) becomes U+FFFD.
  EXPECT_EQ(Coluna(r, "APELIDOESTAB"), Textos{EhPostgres() ? "caf\xC3\xA9" : "caf\xEF\xBF\xBD"});
}

TEST_P(ConsultaTest, MissingFilterAnswersExactly) {
  // The body is compared as text, not parsed, which also fixes the spacing, the member order and
  // the accents being written as plain UTF-8. The echo was written before the failure and
  // therefore stays in front of the error.
  rest::Response r = Metodo("_AActionName=TnCadEstab&_AsEcho=3&_AiDisplayStart=0&_AiDisplayLength=10", "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"sEcho":"3","Erro":"Exception: Filter Obrigatório não encontrado"})");
}

TEST_P(ConsultaTest, ModuleWithoutDataSetAnswersEchoAndLastMessage) {
  // The body is empty, yet the request succeeds: a module without a dataset needs no Filter. The
  // "%22" in the echo is decoded to a quote and escaped again in the JSON.
  rest::Response r = Metodo("_AActionName=TnDPTesteAviso&_AsEcho=x%22y&_AiDisplayStart=0&_AiDisplayLength=10", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"sEcho":"x\"y","Message":"Processo \"sem\" consulta"})");
  // Collecting the messages needs a process-wide hook during the request. It must be gone
  // afterwards, or messages of later work would still end up in it.
  EXPECT_FALSE(product::TemOnAntesMostrarMessage());
}

TEST_P(ConsultaTest, AdditionalFiltersOfTheBranchGrid) {
  // Without verifyAdditionalFilters the service offers the filters that fit and applies them at
  // once; with it, just those the request lists as active are applied. The company may come as a
  // number or as text with blanks around it, but "abc" yields no company filter. An unknown name
  // such as "x" in the active list is passed over.
  struct Caso {
    const char* nome;
    std::string corpo;
    Textos oferecidos;
    Textos estabs;  // of company 901
  } casos[] = {
      {"offered and on", R"({"Filter":{},"parametersContext":{"CODIGOEMPRESA":" 901 "}})",
       {"filtrarPorEmpresa", "chkOcultarInativos"}, {"1", "3"}},
      {"no company", R"({"Filter":{"CODIGOEMPRESA":"901"},"parametersContext":{"CODIGOEMPRESA":"abc"}})",
       {"chkOcultarInativos"}, {"1", "3"}},
      {"verified, none active", R"({"Filter":{"CODIGOEMPRESA":"901"},"verifyAdditionalFilters":"1",
          "additionalFiltersActive":"","parametersContext":{"CODIGOEMPRESA":901}})",
       {}, {"1", "2", "3"}},
      {"verified, inactive ones hidden", R"({"Filter":{"CODIGOEMPRESA":"901"},"verifyAdditionalFilters":"1",
          "additionalFiltersActive":"x;chkOcultarInativos"})",
       {}, {"1", "3"}},
      {"verified, company on", R"({"Filter":{},"verifyAdditionalFilters":"1",
          "additionalFiltersActive":"filtrarPorEmpresa","parametersContext":{"CODIGOEMPRESA":"901"}})",
       {}, {"1", "2", "3"}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    const json::Value r = Consultar("TnCadEstab", "1", 0, 50, c.corpo);
    ASSERT_EQ(json::Find(r, "Erro"), nullptr) << json::Serialize(r);
    // A verified request gets empty lists back even where a filter took effect, so the effect has
    // to be seen in the rows. Otherwise, what is offered and what is active are the same list.
    EXPECT_EQ(Lista(r, "additionalFilters"), c.oferecidos);
    EXPECT_EQ(Lista(r, "additionalFiltersActive"), c.oferecidos);
    Textos rotulos;
    for (const std::string& k : c.oferecidos) {
      rotulos.push_back(k == "filtrarPorEmpresa" ? "Cadastros Especificos da Empresa" : "Ocultar inativos");
    }
    EXPECT_EQ(Lista(r, "additionalFiltersLabels"), rotulos);
    // Checks that no other company slipped in. In the first case the Filter is empty, so the
    // company filter alone limits the rows to 901.
    EXPECT_EQ(Coluna(r, "CODIGOEMPRESA"), Textos(c.estabs.size(), "901"));
    EXPECT_EQ(Coluna(r, "CODIGOESTAB"), c.estabs);
    EXPECT_EQ(json::Get(r, "RecordCount"), json::Value(c.estabs.size()));
  }
}

// The interface form opens the module alone when UtilizarShowForm is off; a
// grid form then still sorts the page, but "desc" walks it backwards.
TEST_P(ConsultaTest, InterfaceFormWithoutShowFormWalksDescBackwards) {
  // Descending by name, the page holds branches 1, 2 and 3. Whether they are written in that order
  // or as 3, 2, 1 depends on the form that is open: the demo grid, when shown, walks forward, and
  // otherwise "desc" walks from the last record. A module with its own grid still sorts, but is
  // walked backwards.
  struct Caso {
    const char* acao;
    FormaConsulta forma;
    bool show_form;
    Textos estabs;
  } casos[] = {
      // The page of descending names is 1, 2, 3; a grid sorts it once (descending).
      {"TnCadEstab", FormaConsulta::kMetodo, true, Sequencia(1, 3)},
      {"TnCadEstab", FormaConsulta::kInterface, true, Sequencia(1, 3)},
      {"TnCadEstab", FormaConsulta::kInterface, false, Sequencia(3, 1)},  // no form
      {"TnTesteGradePropria", FormaConsulta::kInterface, false, Sequencia(3, 1)},  // its own grid
      {"TnTesteGradePropria", FormaConsulta::kMetodo, true, Sequencia(3, 1)},      // shown in a plain form
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(std::string(c.acao) + " " + std::to_string(static_cast<int>(c.forma)) + " " +
                 std::to_string(c.show_form));
    Textos trace;
    // ConsultarAcao is called directly because the choice of form and the trace are options that a
    // request URL does not carry.
    const std::string texto = ConsultarAcao(
        {.action_name = c.acao, .s_echo = "desc", .display_start = 0, .display_length = 3, .order_by = 2,
         .body = kEmpresa900},
        Opcoes(c.forma, c.show_form, [&](std::string_view l) { trace.emplace_back(l); }));
    const json::Value r = json::Parse(texto);
    ASSERT_EQ(json::Find(r, "Erro"), nullptr) << texto;
    EXPECT_EQ(Coluna(r, "CODIGOESTAB"), c.estabs);
    // The shown form is traced; the interface form also traces the module's emptying.
    Textos esperado = {"ini", "MainAction"};
    if (c.show_form) esperado.push_back("ShowForm");
    // The traced condition shows two rules at once: the filter names the column expression, not
    // the field, and the value is a bound parameter, not text inside the SQL.
    esperado.push_back("MontarFiltroInt T_T.CODIGOEMPRESA=:f1");
    for (const char* l : {"PegarOrderBy", "FetchRegistros", "AJSONArrayaoColumns", "AJSONArrayDados"}) {
      esperado.push_back(l);
    }
    if (c.forma == FormaConsulta::kInterface) esperado.push_back("EmptyDataSetCadastro");
    esperado.push_back("fim");
    EXPECT_EQ(trace, esperado);
  }
}

// A failure while the rows are written: the rows so far, the open arrays
// closed, then "Erro"; the answer stays JSON.
TEST_P(ConsultaTest, FailureInsideTheRowsKeepsTheAnswerJson) {
  // No order column is given, so rows come in key order and branch 5 is the fifth row. Its last
  // column throws, hence four whole rows and a fifth with three of its four texts. The totals and
  // the message would have followed the rows, so they are absent.
  const json::Value r = Consultar("TnTesteGradePropria", "1", 0, 10, kEmpresa900);
  EXPECT_EQ(Membros(r), (Textos{"sEcho", "aoColumns", "aoLabels", "aaData", "Erro"}));
  EXPECT_EQ(json::GetString(r, "Erro"), "Exception: texto indisponível");
  const json::Array& linhas = json::Get(r, "aaData").as_array();
  ASSERT_EQ(linhas.size(), 5u);
  // The expected name follows from the fixture: branch 4 is "Filial " plus 36 - 4, which is 32.
  EXPECT_EQ(linhas[3], json::Parse(R"(["900","4","Filial 32","ok"])"));
  EXPECT_EQ(linhas[4], json::Parse(R"(["900","5","Filial 31"])"));  // as far as it was written
}

TEST_P(ConsultaTest, MethodFormTracesTheRequestMaskedAndReadsTheOrderOnlyWhenNamed) {
  // The extra token is not a parameter of the query; it is there to see that it does not reach the
  // log. The password member in the body of the first request serves the same purpose.
  const std::string query =
      "_AActionName=TnCadEstab&_AsEcho=1&_AiDisplayStart=0&_AiDisplayLength=2&token=segredo123";
  rest::Response r = Metodo(query + "&_aorderby=2", R"({"Filter":{"CODIGOEMPRESA":"900"},"senha":"s3nh4"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // "_aorderby" is not "_AOrderBy": no order column, the key order stays.
  EXPECT_EQ(Coluna(json::Parse(r.body), "CODIGOESTAB"), Sequencia(1, 2));
  // The log is read before the next requests are sent, so its last line belongs to the first one.
  // The path is at index 0, the body at 2 and the service's own trace begins at 3.
  const Textos log = host_.Log();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[0], "/root/VemoDMConsultaPegar");
  EXPECT_EQ(log[3], "ini");
  EXPECT_EQ(log.back(), "fim");
  for (const std::string& l : log) {
    EXPECT_EQ(l.find("segredo123"), std::string::npos) << l;
    EXPECT_EQ(l.find("s3nh4"), std::string::npos) << l;
  }
  // The body line must still be there: the secret values have to be masked, not hidden by dropping
  // the line.
  EXPECT_NE(log[2].find("body: "), std::string::npos);

  // With the name spelled exactly, the same request is ordered by name: branches 35 and 34 are
  // "Filial 01" and "Filial 02". A value that is not a number, as in the request after it, counts
  // as no order column and does not fail.
  r = Metodo(query + "&_AOrderBy=2", kEmpresa900);
  EXPECT_EQ(Coluna(json::Parse(r.body), "CODIGOESTAB"), Sequencia(35, 34));
  r = Metodo(query + "&_AOrderBy=dois", kEmpresa900);
  EXPECT_EQ(Coluna(json::Parse(r.body), "CODIGOESTAB"), Sequencia(1, 2));
}

TEST_P(ConsultaTest, BadUrlParametersFailBeforeTheAnswer) {
  // These fail while the parameters are read, before any JSON is begun, so the status is 400 and
  // the text names the parameter. The last length is 2^32 + 1, which would become 1 if cut to 32
  // bits; it has to be refused instead.
  struct Caso {
    const char* query;
    const char* trecho;
  } casos[] = {
      {"_AsEcho=1&_AiDisplayStart=0&_AiDisplayLength=10", "_AActionName"},
      {"_AActionName=TnCadEstab&_AiDisplayStart=0&_AiDisplayLength=10", "_AsEcho"},
      {"_AActionName=TnCadEstab&_AsEcho=1&_AiDisplayStart=zero&_AiDisplayLength=10", "_AiDisplayStart"},
      {"_AActionName=TnCadEstab&_AsEcho=1&_AiDisplayStart=0", "_AiDisplayLength"},
      {"_AActionName=TnCadEstab&_AsEcho=1&_AiDisplayStart=0&_AiDisplayLength=4294967297", "_AiDisplayLength"},
  };
  for (const Caso& c : casos) {
    rest::Response r = Metodo(c.query, kEmpresa900);
    EXPECT_EQ(r.status, 400) << c.query << " -> " << r.body;
    EXPECT_NE(r.body.find(c.trecho), std::string::npos) << r.body;
  }
  // A request refused this early must leave the host and the connection as they were, just like
  // one that ran.
  EXPECT_EQ(host_.Profundidade(), 0);
  EXPECT_TRUE(db::nDMConexao()->ControleConexaoLigado());
}

// The query form searches and walks its window (fetch mode other than 2).
TEST_P(ConsultaTest, PagesAndFiltersOfTheQueryForm) {
  // The query form handles "desc" differently from the grid: with start 20 and length 10 it gives
  // the last ten records, 1035 down to 1026, and the start has no effect. Length 0 runs to the
  // end, and a start past the end gives no rows but still the full total of 35.
  struct Caso {
    const char* nome;
    FormaConsulta forma;
    const char* echo;
    int inicio, quantidade;
    std::string filtro;
    Textos pessoas;
    int total;
  } casos[] = {
      {"page 3 of 10", FormaConsulta::kMetodo, "1", 20, 10, R"({"NOMEPESSOA":"pagina%"})", Sequencia(1021, 1030),
       35},
      {"interface page", FormaConsulta::kInterface, "1", 20, 10, R"({"NOMEPESSOA":"PAGINA%"})",
       Sequencia(1021, 1030), 35},
      {"desc walks from the last record", FormaConsulta::kMetodo, "desc", 20, 10, R"({"NOMEPESSOA":"pagina%"})",
       Sequencia(1035, 1026), 35},
      {"length 0 is the rest", FormaConsulta::kMetodo, "1", 30, 0, R"({"NOMEPESSOA":"pagina%"})",
       Sequencia(1031, 1035), 35},
      {"start past the end", FormaConsulta::kMetodo, "1", 40, 10, R"({"NOMEPESSOA":"pagina%"})", {}, 35},
      {"pattern anywhere", FormaConsulta::kMetodo, "1", 0, 10, R"({"NOMEPESSOA":"%GINA 1%"})",
       Sequencia(1010, 1019), 10},
      {"range", FormaConsulta::kMetodo, "1", 0, 10, R"({"CODIGOPESSOA":"1021..1023"})", Sequencia(1021, 1023), 3},
      {"list", FormaConsulta::kMetodo, "1", 0, 10, R"({"CODIGOPESSOA":"1002;1100"})", {"1002", "1100"}, 2},
      {"quote in a value", FormaConsulta::kMetodo, "1", 0, 10, R"({"NOMEPESSOA":"x' OR '1'='1"})", {}, 0},
      {"accented capital, method", FormaConsulta::kMetodo, "1", 0, 10, R"({"NOMEPESSOA":"ÉLIDA%"})", {"1100"}, 1},
      {"accented capital, interface", FormaConsulta::kInterface, "1", 0, 10, R"({"NOMEPESSOA":"ÉLIDA%"})", {}, 0},
      {"U+0192 dropped, interface", FormaConsulta::kInterface, "1", 0, 10, "{\"NOMEPESSOA\":\"\u00e9lida\u0192%\"}",
       {"1100"}, 1},
      {"U+0192 kept, method", FormaConsulta::kMetodo, "1", 0, 10, "{\"NOMEPESSOA\":\"\u00e9lida\u0192%\"}", {}, 0},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    // Calls the function directly because both request forms are compared here, and the method
    // route covers one of them. The Filter object is put together from the case, so a case states
    // just its fields.
    const std::string texto = ConsultarAcao({.action_name = "TnConsultaPessoa",
                                             .s_echo = c.echo,
                                             .display_start = c.inicio,
                                             .display_length = c.quantidade,
                                             .order_by = -1,
                                             .body = R"({"Filter":)" + c.filtro + "}"},
                                            Opcoes(c.forma));
    const json::Value r = json::Parse(texto);
    ASSERT_EQ(json::Find(r, "Erro"), nullptr) << texto;
    EXPECT_EQ(Coluna(r, "CODIGOPESSOA"), c.pessoas);
    EXPECT_EQ(json::Get(r, "iTotalDisplayRecords"), json::Value(c.pessoas.size()));
    EXPECT_EQ(json::Get(r, "RecordCount"), json::Value(c.total));
    EXPECT_TRUE(Lista(r, "additionalFilters").empty());
  }
  // A query form looks for a control of the field, so an unknown name fails with the form's own
  // message and not with the dataset's "not found" error.
  const json::Value r = Consultar("TnConsultaPessoa", "1", 0, 10, R"({"Filter":{"NAOEXISTE":"x"}})");
  EXPECT_EQ(json::GetString(r, "Erro"), "Exception: Controle do campo NAOEXISTE não encontrado.");
  EXPECT_TRUE(json::GetString(Consultar("TnConsultaPessoa", "1", -1, 10, R"({"Filter":{"NOMEPESSOA":"p%"}})"), "Erro")
                  .starts_with("EnErroPaginacao: "));
}

// A module without a form (shown in a plain form): "desc" reads the page of the
// descending key and writes it from its last record.
TEST_P(ConsultaTest, DebtsModuleOrdersDescendingAndShowsDefinitionTexts) {
  const std::string corpo = R"({"Filter":{},"verifyAdditionalFilters":"1"})";
  // Joins company and debt into one text such as "1/5", since debt codes repeat between companies.
  // Stopping at the shorter list turns a missing column into a failed comparison instead of a read
  // past the end.
  const auto chaves = [](const json::Value& r) {
    Textos out;
    const Textos empresas = Coluna(r, "CODIGOEMPRESA"), debitos = Coluna(r, "CODIGODEBITO");
    for (size_t i = 0; i < empresas.size() && i < debitos.size(); ++i) out.push_back(empresas[i] + "/" + debitos[i]);
    return out;
  };
  // The seven debts are 1/1 to 1/5, 2/1 and 2/2. The descending page of three is 2/2, 2/1, 1/5,
  // and writing it from its last record gives 1/5, 2/1, 2/2. Starting from the ascending page
  // would give the first debts instead.
  json::Value r = Consultar("nCtrDCDebitoFederalDARF", "desc", 0, 3, corpo);
  EXPECT_EQ(chaves(r), (Textos{"1/5", "2/1", "2/2"}));
  EXPECT_EQ(json::Get(r, "RecordCount"), json::Value(7));
  // "Desc" is not exactly "desc", so the order stays ascending.
  r = Consultar("nCtrDCDebitoFederalDARF", "Desc", 0, 3, corpo);
  EXPECT_EQ(chaves(r), (Textos{"1/1", "1/2", "1/3"}));

  // Opened without its form being shown, the names-values definitions give the texts.
  r = json::Parse(ConsultarAcao({.action_name = "nCtrDCDebitoFederalDARF", .s_echo = "1", .display_start = 0,
                                 .display_length = 3, .order_by = -1, .body = corpo},
                                Opcoes(FormaConsulta::kInterface, false)));
  EXPECT_EQ(Coluna(r, "SITUACAODEBITO"), (Textos{"Aberto", "Parcelado", "Quitado"}));
  // Shown in a form, the same three records give the stored codes 1, 2 and 3 in place of the
  // texts. Which of the two appears depends on how the module was opened, not on the data.
  r = Consultar("nCtrDCDebitoFederalDARF", "1", 0, 3, corpo);
  EXPECT_EQ(Coluna(r, "SITUACAODEBITO"), (Textos{"1", "2", "3"}));
}

TEST_P(ConsultaTest, OverdueDebtsFilter) {
  // The filter is offered when the caller matches this query; with another caller all five debts
  // of company 1 are listed. Debts 1/1 and 1/2 are open and in instalments, while 1/3 is paid and
  // so drops out whatever its due date.
  struct Caso {
    const char* nome;
    std::string corpo;
    Textos oferecidos;
    Textos debitos;
  } casos[] = {
      // Open or in instalments, and due before now (2026-06-15 12:00).
      {"offered and on", R"({"Filter":{},"caller":"nCtrRRDebitoFederal"})", {"debitosVencidosQuitados"},
       {"1/1", "1/2", "2/1"}},
      {"with a filter", R"({"Filter":{"CODIGOEMPRESA":"1"},"caller":"nCtrRRDebitoFederal"})",
       {"debitosVencidosQuitados"}, {"1/1", "1/2"}},
      {"other caller", R"({"Filter":{"CODIGOEMPRESA":"1"},"caller":"nCtrRRDebitoGPS"})", {},
       {"1/1", "1/2", "1/3", "1/4", "1/5"}},
      {"verified, off", R"({"Filter":{"CODIGOEMPRESA":"2"},"caller":"nCtrRRDebitoFederal",
          "verifyAdditionalFilters":"1","additionalFiltersActive":""})",
       {}, {"2/1", "2/2"}},
      {"verified, on", R"({"Filter":{"CODIGOEMPRESA":"2"},"caller":"nCtrRRDebitoFederal",
          "verifyAdditionalFilters":"1","additionalFiltersActive":"debitosVencidosQuitados"})",
       {}, {"2/1"}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    const json::Value r = Consultar("nCtrDCDebitoFederalDARF", "1", 0, 10, c.corpo);
    ASSERT_EQ(json::Find(r, "Erro"), nullptr) << json::Serialize(r);
    EXPECT_EQ(Lista(r, "additionalFilters"), c.oferecidos);
    EXPECT_EQ(Lista(r, "additionalFiltersLabels"),
              c.oferecidos.empty() ? Textos{} : Textos{"Omitir Débitos Não Vencidos e Quitados"});
    EXPECT_EQ(Lista(r, "additionalFiltersActive"), c.oferecidos);
    // Rows are identified by company and debt together, because debt 1 exists in both companies.
    Textos debitos;
    const Textos empresas = Coluna(r, "CODIGOEMPRESA"), codigos = Coluna(r, "CODIGODEBITO");
    for (size_t i = 0; i < empresas.size(); ++i) debitos.push_back(empresas[i] + "/" + codigos[i]);
    EXPECT_EQ(debitos, c.debitos);
    EXPECT_EQ(json::Get(r, "RecordCount"), json::Value(c.debitos.size()));
  }
}

TEST_P(ConsultaTest, InterfaceFormThroughTheRestServer) {
  // Runs the service behind a server of its own and calls it through the contract's proxy, so the
  // interface form's arguments and result also travel through the real encoding.
  ServiceServer servidor(host_);
  auto client = servidor.Client();
  contracts::ServicoModuloProxy proxy(*client);
  const json::Value resultado = proxy.ConsultaPegar("TnCadEstab", "9", 20, 10, -1, kEmpresa900);
  // The interface form returns its answer as text: the result is a JSON string that itself
  // contains JSON and has to be parsed a second time.
  ASSERT_TRUE(resultado.is_string()) << json::Serialize(resultado);
  const json::Value r = json::Parse(resultado.as_string());
  EXPECT_EQ(json::Get(r, "sEcho"), json::Value("9"));
  EXPECT_EQ(Coluna(r, "CODIGOESTAB"), Sequencia(21, 30));
  EXPECT_EQ(json::Get(r, "RecordCount"), json::Value(35));
  EXPECT_EQ(host_.Profundidade(), 0);
}

// Pages ordered by a column whose values repeat partition the result: every
// record once, in one order, whatever the database does with equal values.
TEST_P(ConsultaTest, PagesPartitionTheResultOverANonUniqueColumn) {
  // 1000 branches share seven names, about 143 to a name, so pages of 100 are bound to split
  // groups of equal names. Without the key as a tie-breaker, a database could order equal names
  // differently from one request to the next and repeat or lose records between pages.
  constexpr int kFiliais = 1000, kNomes = 7, kPagina = 100;
  {
    // The block closes the connection before the service reads, and the commit inside it makes the
    // rows visible to the service's own connection.
    auto con = db().Conectar();
    con->StartTransaction(1);
    con->ExecuteDirect("INSERT INTO EMPRESA (CODIGOEMPRESA, NOMEEMPRESA) VALUES (903, 'Nomes Repetidos')");
    // The database generates the rows in one recursive statement, which saves a thousand inserts.
    // The remainder is a single digit, so "Filial 0" to "Filial 6" sort as text just as they do as
    // numbers.
    con->ExecuteDirect(
        "INSERT INTO ESTAB (CODIGOEMPRESA, CODIGOESTAB, NOMEESTAB) "
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kFiliais) +
        ") SELECT 903, i, 'Filial ' || (i % " + std::to_string(kNomes) + ") FROM n");
    con->Commit(1);
  }
  const std::string corpo = R"({"Filter":{"CODIGOEMPRESA":"903"},"verifyAdditionalFilters":"1"})";
  for (const char* echo : {"1", "desc"}) {
    SCOPED_TRACE(echo);
    const bool desc = std::string_view(echo) == "desc";
    // By name, then by the key, both in the page's direction.
    std::vector<int> esperado(kFiliais);
    for (int i = 0; i < kFiliais; ++i) esperado[static_cast<size_t>(i)] = i + 1;
    // The sort must be stable: the numbers start in ascending order, and ties on the remainder
    // keep it. The result begins with 7, 14, 21 and so on to 994, then 1, 8, 15. Reversing the
    // whole list afterwards turns both name and key, as the descending order does.
    std::stable_sort(esperado.begin(), esperado.end(), [](int a, int b) { return a % kNomes < b % kNomes; });
    if (desc) std::reverse(esperado.begin(), esperado.end());
    Textos lidos;
    // Ten requests read the whole result. The pages are joined as they come, without sorting, so a
    // repeated, missing or misplaced record shows up in the comparison below.
    for (int inicio = 0; inicio < kFiliais; inicio += kPagina) {
      const json::Value r = Consultar("TnCadEstab", echo, inicio, kPagina, corpo, 2);
      ASSERT_EQ(json::Find(r, "Erro"), nullptr) << json::Serialize(r);
      ASSERT_EQ(json::Get(r, "RecordCount"), json::Value(kFiliais));
      for (std::string& e : Coluna(r, "CODIGOESTAB")) lidos.push_back(std::move(e));
    }
    Textos textos;
    for (int e : esperado) textos.push_back(std::to_string(e));
    EXPECT_EQ(lidos, textos);
  }
}

// A module whose field names are not its column names: the filter, the key
// order and the order column all name the columns.
TEST_P(ConsultaTest, FieldNamesThatDifferFromTheirColumns) {
  // Registered within the test, since no other test needs it. The factory has no form, and the
  // module declares none of its own, so "desc" writes the page from its last record.
  product::RegistrarFabrica("TnTesteEstabRenomeado", {nullptr, [] {
                          return std::make_unique<TestDataModule<>>(
                              "TnTesteEstabRenomeado", "ESTAB T_T", "", 2, "EMPRESA;FILIAL",
                              std::vector<CampoTeste>{{"EMPRESA", "T_T.CODIGOEMPRESA"},
                                                      {"FILIAL", "T_T.CODIGOESTAB"},
                                                      {"NOME", "T_T.NOMEESTAB", product::FieldType::ftString}});
                        }});
  Acao("actTnTesteEstabRenomeado", nullptr);
  // The third case orders by position 2, NOME. The descending key starts with 35, 34 and 33, which
  // are written as 33, 34, 35; the descending names start with branches 1, 2 and 3, written as 3,
  // 2, 1. Using a field name as a column would fail, as ESTAB has no column called FILIAL.
  struct Caso {
    const char* nome;
    const char* echo;
    int ordem;
    const char* filtro;
    Textos filiais;
  } casos[] = {
      {"key order", "1", -1, R"({"EMPRESA":"900"})", Sequencia(1, 3)},
      // No grid form: the page of the descending key, written from its last record.
      {"key order desc", "desc", -1, R"({"EMPRESA":"900"})", Sequencia(33, 35)},
      {"order column", "1", 2, R"({"EMPRESA":"900"})", Sequencia(35, 33)},  // names run against the codes
      {"order column desc", "desc", 2, R"({"EMPRESA":"900"})", Sequencia(3, 1)},
      {"range", "1", -1, R"({"EMPRESA":"900","FILIAL":"12..20"})", Sequencia(12, 14)},
      {"plain value", "1", 2, R"({"FILIAL":"7","EMPRESA":"900"})", {"7"}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    const json::Value r = Consultar("TnTesteEstabRenomeado", c.echo, 0, 3,
                                    std::string(R"({"Filter":)") + c.filtro + "}", c.ordem);
    ASSERT_EQ(json::Find(r, "Erro"), nullptr) << json::Serialize(r);
    // The answer keeps the field names; the column expressions serve the SQL alone.
    EXPECT_EQ(Lista(r, "aoColumns"), (Textos{"EMPRESA", "FILIAL", "NOME"}));
    EXPECT_EQ(Coluna(r, "FILIAL"), c.filiais);
  }
}

// An answer holds at most the bound's rows, whatever length the caller asks:
// a page over it is answered with "Erro" before any row is written.
TEST_P(ConsultaTest, PagesOverTheRowBoundAreAnsweredWithErro) {
  // The bound applies to the rows the page would hold, not to the length asked for. Length 1000
  // from record 30 leaves five rows and passes, while length 0 from the start means all 35 and
  // fails. A negative length counts like 0, and exactly ten rows are still allowed.
  struct Caso {
    const char* nome;
    const char* acao;
    const char* echo;
    int inicio, quantidade;
    const char* corpo;
    Textos linhas;  // CODIGOESTAB or CODIGOPESSOA; none when the answer is Erro
    bool erro;
  } casos[] = {
      {"length 0 over 35", "TnCadEstab", "1", 0, 0, kEmpresa900, {}, true},
      {"length -1 over 35", "TnCadEstab", "1", 0, -1, kEmpresa900, {}, true},
      {"length past the bound", "TnCadEstab", "1", 0, 11, kEmpresa900, {}, true},
      {"length at the bound", "TnCadEstab", "1", 0, 10, kEmpresa900, Sequencia(1, 10), false},
      {"length 0, the rest at the bound", "TnCadEstab", "1", 25, 0, kEmpresa900, Sequencia(26, 35), false},
      {"long length, few left", "TnCadEstab", "1", 30, 1000, kEmpresa900, Sequencia(31, 35), false},
      {"query form, length 0", "TnConsultaPessoa", "1", 0, 0, R"({"Filter":{"NOMEPESSOA":"pagina%"}})", {}, true},
      {"query form desc, length 0", "TnConsultaPessoa", "desc", 0, 0, R"({"Filter":{"NOMEPESSOA":"pagina%"}})", {},
       true},
      {"query form, a page", "TnConsultaPessoa", "1", 20, 10, R"({"Filter":{"NOMEPESSOA":"pagina%"}})",
       Sequencia(1021, 1030), false},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    OpcoesConsulta opcoes = Opcoes(FormaConsulta::kMetodo);
    opcoes.limite_registros = 10;
    const std::string texto = ConsultarAcao({.action_name = c.acao, .s_echo = c.echo, .display_start = c.inicio,
                                             .display_length = c.quantidade, .order_by = -1, .body = c.corpo},
                                            opcoes);
    const json::Value r = json::Parse(texto);
    if (c.erro) {
      // Not even the column lists are written, so the size check must come before everything but
      // the echo.
      EXPECT_EQ(Membros(r), (Textos{"sEcho", "Erro"})) << texto;
      EXPECT_TRUE(json::GetString(r, "Erro").starts_with("EnErroPaginacao: ")) << texto;
      // The error text has to state the bound, so the caller knows what page length to ask for.
      EXPECT_NE(json::GetString(r, "Erro").find("10"), std::string::npos) << texto;
    } else {
      ASSERT_EQ(json::Find(r, "Erro"), nullptr) << texto;
      EXPECT_EQ(Coluna(r, std::string_view(c.acao) == "TnCadEstab" ? "CODIGOESTAB" : "CODIGOPESSOA"), c.linhas);
    }
  }
}

// Query forms search with the filter the service built: the additional
// filters they report active and the product's rewrite of the branch list.
TEST_P(ConsultaTest, QueryFormsApplyTheFiltersTheyReportActive) {
  {
    // Event 4 has no branch. A plain condition on the branch list would never match its NULL, so
    // it appears only if the service rewrote the filter to take in events of no branch.
    auto con = db().Conectar();
    con->ExecuteDirect(
        "CREATE TABLE EVENTOTESTE (CODIGOEVENTO INTEGER NOT NULL, CODIGOESTAB INTEGER, PRIMARY KEY (CODIGOEVENTO))");
    con->ExecuteDirect("INSERT INTO EVENTOTESTE (CODIGOEVENTO, CODIGOESTAB) VALUES (1, 1), (2, 2), (3, 3), (4, NULL)");
  }
  // This form is built on the product's own branch module so that the company filter is offered.
  // The join with USING makes the company column common to both tables, which the filter has to
  // cope with.
  RegistrarFormularioConsulta<product::TnDMClientDataSetBasePesqBrisel>(
      "TnTesteConsultaEstab", "ESTAB T_T",
      "INNER JOIN (SELECT CODIGOEMPRESA, NOMEEMPRESA FROM EMPRESA) TZ USING (CODIGOEMPRESA)", "CODIGOEMPRESA;CODIGOESTAB",
      {{"CODIGOEMPRESA", "T_T.CODIGOEMPRESA"},
       {"CODIGOESTAB", "T_T.CODIGOESTAB"},
       {"NOMEESTAB", "T_T.NOMEESTAB", product::FieldType::ftString}},
      "NOMEESTAB");
  // The class name is what ties this form to the overdue filter; the rows come from the demo
  // debts, so the expected ones can be compared with those of the debts module.
  RegistrarFormularioConsulta("TnCtrDCDebitoGPS", "DEBITOFEDERAL T_T", "", "CODIGOEMPRESA;CODIGODEBITO",
                              {{"CODIGOEMPRESA", "T_T.CODIGOEMPRESA"}, {"CODIGODEBITO", "T_T.CODIGODEBITO"}},
                              "CODIGOEMPRESA");
  RegistrarFormularioConsulta("TnFPADCEventoBriselPorFilial", "EVENTOTESTE T_T", "", "CODIGOEVENTO",
                              {{"CODIGOEVENTO", "T_T.CODIGOEVENTO"}, {"CODIGOESTAB", "T_T.CODIGOESTAB"}},
                              "CODIGOESTAB");
  Acao("actTnTesteConsultaEstab", nullptr);
  Acao("actnCtrDCDebitoGPS", nullptr);
  Acao("actnFPADCEventoBriselPorFilial", nullptr);

  // In the case with a name, "f%" matches "Fechada" and "Fechando" and leaves out "Ativa", which
  // shows that the search adds the company filter to the typed one. In the switched-off case the
  // active list is missing altogether, which counts as none active. The event case gives 1 and 2
  // by branch and 4 by its NULL.
  struct Caso {
    const char* nome;
    const char* acao;
    std::string corpo;
    Textos ativos;
    std::vector<const char*> colunas;  // joined by "/" per row
    Textos linhas;
  } casos[] = {
      {"company filter", "TnTesteConsultaEstab", R"({"Filter":{},"parametersContext":{"CODIGOEMPRESA":"901"}})",
       {"filtrarPorEmpresa"}, {"CODIGOEMPRESA", "CODIGOESTAB"}, {"901/1", "901/2", "901/3"}},
      {"company filter with a name", "TnTesteConsultaEstab",
       R"({"Filter":{"NOMEESTAB":"f%"},"parametersContext":{"CODIGOEMPRESA":"901"}})", {"filtrarPorEmpresa"},
       {"CODIGOEMPRESA", "CODIGOESTAB"}, {"901/2", "901/3"}},
      // Open or in instalments, and due before now (2026-06-15 12:00).
      {"overdue debts", "nCtrDCDebitoGPS", R"({"Filter":{},"caller":"nCtrRRDebitoGPS"})",
       {"debitosVencidosQuitados"}, {"CODIGOEMPRESA", "CODIGODEBITO"}, {"1/1", "1/2", "2/1"}},
      {"overdue debts switched off", "nCtrDCDebitoGPS",
       R"({"Filter":{"CODIGOEMPRESA":"2"},"caller":"nCtrRRDebitoGPS","verifyAdditionalFilters":"1"})", {},
       {"CODIGOEMPRESA", "CODIGODEBITO"}, {"2/1", "2/2"}},
      // The branch list also takes the events of no branch.
      {"events of the branches or of none", "nFPADCEventoBriselPorFilial", R"({"Filter":{"CODIGOESTAB":"1;2"}})", {},
       {"CODIGOEVENTO"}, {"1", "2", "4"}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    const json::Value r = Consultar(c.acao, "1", 0, 50, c.corpo);
    ASSERT_EQ(json::Find(r, "Erro"), nullptr) << json::Serialize(r);
    EXPECT_EQ(Lista(r, "additionalFiltersActive"), c.ativos);
    Textos linhas;
    // Builds one text per row from the chosen columns, for example "901/2". The first column
    // supplies the rows and the later ones are appended to it.
    for (const char* coluna : c.colunas) {
      const Textos valores = Coluna(r, coluna);
      if (linhas.empty()) {
        linhas = valores;
      } else {
        for (size_t i = 0; i < linhas.size() && i < valores.size(); ++i) linhas[i] += "/" + valores[i];
      }
    }
    EXPECT_EQ(linhas, c.linhas);
    EXPECT_EQ(json::Get(r, "RecordCount"), json::Value(c.linhas.size()));
  }
}

// A TEST_P runs only when its suite is instantiated, which happens here for the databases the
// fixture supports. Expectations that differ between the two are chosen with EhPostgres() inside
// the tests.
VEMO_NOS_DOIS_BANCOS(ConsultaTest);

}  // namespace
}  // namespace worker
