/*
 * Checks the menu service over a small catalogue of twelve actions, first through MontarMenus
 * alone and then through the HTTP method and the interface call. Lists and trees are compared as
 * exact text, whereas plans are parsed with libxml2 and questioned by XPath, so those checks
 * concern structure and values after entities are resolved. The fixture publishes its own
 * catalogue as the process's and withdraws it after each test. The fake host counts entries into
 * the frame and its depth, which shows that each served call enters once and leaves, even when it
 * fails.
 */
#include "worker/menu_service.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/rest/http_types.h"
#include "platform/rest/json.h"
#include "platform/rest/logging.h"
#include "platform/rest/rest_client.h"
#include "platform/rest/rest_server.h"
#include "platform/rest/testing/method_request.h"
#include "product/product_actions.h"
#include "worker/testing/fake_service_host.h"
#include "worker/testing/service_server.h"

namespace worker {
namespace {

namespace json = platform::json;
namespace rest = platform::rest;
namespace log = platform::log;
using Textos = std::vector<std::string>;

// A plan read back by a strict XML parser (a malformed document is refused),
// questioned with XPath.
class PlanoLido {
 public:
  // The parser is not asked to recover, so malformed text gives a null document, and the flags
  // keep it from printing messages or using the network. The document is built in memory;
  // "plano.jmx" is only the name it goes by.
  explicit PlanoLido(const std::string& xml)
      : doc_(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "plano.jmx", nullptr,
                           XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
             xmlFreeDoc) {}

  bool Lido() const { return doc_ != nullptr; }

  double Numero(const std::string& xpath) const {
    const auto r = Avaliar(xpath);
    // -1 marks an expression that could not be evaluated; a count is never negative, so the two
    // cannot be confused.
    return r ? xmlXPathCastToNumber(r.get()) : -1;
  }
  // The text of every node the expression selects, in document order.
  Textos Valores(const std::string& xpath) const {
    Textos textos;
    const auto r = Avaliar(xpath);
    // A result that is not a node set, or holds no nodes, gives an empty list and not a failure.
    if (!r || !r->nodesetval) return textos;
    for (int i = 0; i < r->nodesetval->nodeNr; ++i) {
      // Returns a fresh copy that the caller has to release with xmlFree. For an attribute node it
      // gives the value, so the same method serves elements and attributes.
      xmlChar* t = xmlNodeGetContent(r->nodesetval->nodeTab[i]);
      textos.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
      xmlFree(t);
    }
    return textos;
  }
  std::string Valor(const std::string& xpath) const {
    const Textos v = Valores(xpath);
    // Insists on exactly one match. Otherwise it returns a text such as "<0 nodes>", which equals
    // no expected value and shows the number of matches in the failure message.
    return v.size() == 1 ? v[0] : "<" + std::to_string(v.size()) + " nodes>";
  }
  // The samplers of each thread group, in order.
  std::vector<Textos> Grupos() const {
    std::vector<Textos> grupos;
    // A failed evaluation gives -1, and the loop then does not run.
    const int n = static_cast<int>(Numero("count(/jmeterTestPlan/hashTree/hashTree/ThreadGroup)"));
    // XPath positions start at 1, so the loop does too.
    for (int i = 1; i <= n; ++i) {
      // The samplers are not descendants of the ThreadGroup element. The path steps to the
      // hashTree right after the group, finds the controller in it, and steps again to the
      // hashTree after the controller.
      grupos.push_back(Valores("/jmeterTestPlan/hashTree/hashTree/ThreadGroup[" + std::to_string(i) +
                               "]/following-sibling::hashTree[1]/GenericController/following-sibling::hashTree[1]"
                               "/HTTPSamplerProxy/@testname"));
    }
    return grupos;
  }

 private:
  // The context is freed on return while the result lives on. Its nodes still belong to doc_, so a
  // result must not outlive this object.
  std::unique_ptr<xmlXPathObject, void (*)(xmlXPathObjectPtr)> Avaliar(const std::string& xpath) const {
    std::unique_ptr<xmlXPathContext, void (*)(xmlXPathContextPtr)> ctx(xmlXPathNewContext(doc_.get()),
                                                                        xmlXPathFreeContext);
    return {xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(xpath.c_str()), ctx.get()), xmlXPathFreeObject};
  }

  std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> doc_;
};

// What an XPath expression gives in a plan: a text, or a number for count(...).
struct CasoXPath {
  std::string xpath;
  // For an expression that begins with count( this must be a number in text form, as Conferir
  // converts it.
  std::string valor;
};

// Uses EXPECT and not ASSERT, so one wrong value does not hide the others; each message carries
// the expression it came from.
void Conferir(const PlanoLido& plano, const std::vector<CasoXPath>& casos) {
  for (const CasoXPath& c : casos) {
    if (c.xpath.starts_with("count(")) {
      EXPECT_EQ(plano.Numero(c.xpath), std::stod(c.valor)) << c.xpath;
    } else {
      EXPECT_EQ(plano.Valor(c.xpath), c.valor) << c.xpath;
    }
  }
}

TEST(NomeCurtoActionTest, ModulePrefixThenAct) {
  const std::pair<const char*, const char*> casos[] = {
      {"npmnABCDactFoo", "Foo"}, {"actFoo", "Foo"},   {"actTnCadPessoa", "TnCadPessoa"},
      {"NPMNABCDactFoo", "NABCDactFoo"},  // the module prefix is case-sensitive
      {"npmnactX", ""},          {"ac", ""},         {"", ""},
  };
  // The input is added to the message because several cases share the empty result.
  for (const auto& [nome, curto] : casos) EXPECT_EQ(NomeCurtoAction(nome), curto) << nome;
}

// Fills the catalogue, publishes it and registers the service anew for each test. Expected texts
// and counts throughout rely on the actions below and on their order, so adding one changes many
// of them.
class MenusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Seven actions of one kind, enough to show full groups and a remainder: a size of 3 splits
    // them into 3, 3 and 1.
    for (char c = 'A'; c <= 'G'; ++c) Adicionar(std::string("actConsulta") + c, "Consultas\\Gerais", 2);
    Adicionar("actTransfSaldo", "Processos", 3);
    // The one name with a module prefix, and a category of two levels, which becomes two nested
    // folders in the tree.
    Adicionar("npmnFOLHactRelFolha", "Folha\\Relatórios", 4);
    Adicionar("actTnCadPessoa", "Cadastros", 1);
    // Shows the difference between the shapes: -1 selects everything in the list and the plan, but
    // only this action in the tree.
    Adicionar("actMenosUm", "Outros", -1);
    Adicionar("actLargo", "Outros", 0x102);  // a kind whose low byte is 2
    // Hands over the address of a member, so it has to be withdrawn before the fixture is
    // destroyed.
    product::SetFnActionListDireitos(&catalogo_);
    rest_ = std::make_unique<rest::RestServer>("root", host_.clock());
    AdicionarServicoMenus(*rest_, host_);
  }
  // Without this the process would keep a pointer to a catalogue that no longer exists, and a
  // later test could read it.
  void TearDown() override { product::SetFnActionListDireitos(nullptr); }

  void Adicionar(std::string nome, std::string categoria, int64_t tag) {
    product::Action& a = catalogo_.Criar(std::move(nome));
    // Takes the name back from the action, since the parameter has been moved from.
    a.caption = "Caption de " + a.Name();
    a.category = std::move(categoria);
    a.tag = tag;
  }

  // Calls MontarMenus directly, with no frame and no server, so it does not add to the host's
  // entry count. Arguments left out are empty, just like absent inputs.
  std::string Menus(int64_t tipo, std::string teste, std::string soh_lista = {}, std::string dados = {},
                    std::string quant = {}) {
    return MontarMenus(catalogo_, {.tipo = tipo,
                                   .teste = std::move(teste),
                                   .soh_lista = std::move(soh_lista),
                                   .dados_objetos = std::move(dados),
                                   .quant_por_usuario = std::move(quant)});
  }

  // Goes through the registered service: the inputs are read from the query text and the frame is
  // entered, neither of which Menus does.
  rest::Response Metodo(const std::string& query) {
    return rest::testing::HandleMethod(*rest_, "GET", "/root/VemoDMMenusPegar", query);
  }

  // Declared before rest_ and therefore destroyed after it, as the service keeps a pointer to the
  // host.
  testing::FakeServiceHost host_;
  product::TnActionList catalogo_;
  std::unique_ptr<rest::RestServer> rest_;
};

// ---- List ------------------------------------------------------------------------------

TEST_F(MenusTest, ListOfShortNamesAndKindsInCatalogueOrder) {
  // The last action shows its full kind, 258, and the prefixed name appears without its module
  // part.
  const std::string todos =
      R"([["ConsultaA", 2],["ConsultaB", 2],["ConsultaC", 2],["ConsultaD", 2],["ConsultaE", 2],["ConsultaF", 2],)"
      R"(["ConsultaG", 2],["TransfSaldo", 3],["RelFolha", 4],["TnCadPessoa", 1],["MenosUm", -1],["Largo", 258]])";
  struct Caso {
    int64_t tipo;
    const char* teste;
    const char* soh_lista;
    std::string lista;
  } casos[] = {
      {-1, "Sim", "Sim", todos},
      {255, "sim", "SIM", todos},  // one byte, read signed: -1; any case of Sim
      {3, "Sim", "sim", R"([["TransfSaldo", 3]])"},
      {2, "Sim", "Sim", R"([["ConsultaA", 2],["ConsultaB", 2],["ConsultaC", 2],["ConsultaD", 2],)"
                        R"(["ConsultaE", 2],["ConsultaF", 2],["ConsultaG", 2]])"},
      {258, "Sim", "Sim", Menus(2, "Sim", "Sim")},  // the low byte is the kind asked for
      {9, "Sim", "Sim", "[]"},
  };
  for (const Caso& c : casos) {
    const std::string lista = Menus(c.tipo, c.teste, c.soh_lista);
    EXPECT_EQ(lista, c.lista) << c.tipo;
    // The list is put together by hand, so it is also parsed to prove that it is valid JSON.
    EXPECT_NO_THROW(json::Parse(lista));
  }
}

// ---- Tree ------------------------------------------------------------------------------

TEST_F(MenusTest, TreeKeepsTheKindAskedForAndNamesNodesByShortName) {
  // "Name" comes after "Caption" and "Tag" because the hook adds it once the builder has made the
  // node. Folders have no "Name".
  const std::string processos = R"([{"Caption":"Processos","Items":[)"
                                R"({"Caption":"Caption de actTransfSaldo","Tag":3,"Name":"TransfSaldo"}]}])";
  EXPECT_EQ(Menus(3, ""), processos);
  // Anything but Sim in _ATeste is the tree, whatever the other inputs say.
  EXPECT_EQ(Menus(3, "Nao", "Sim", "Soh", "2"), processos);
  EXPECT_EQ(Menus(4, ""), R"([{"Caption":"Folha","Items":[{"Caption":"Relatórios","Items":[)"
                          R"({"Caption":"Caption de npmnFOLHactRelFolha","Tag":4,"Name":"RelFolha"}]}]}])");
  // No every-kind value here: -1 takes the actions of kind -1 only.
  EXPECT_EQ(Menus(-1, ""), R"([{"Caption":"Outros","Items":[)"
                           R"({"Caption":"Caption de actMenosUm","Tag":-1,"Name":"MenosUm"}]}])");
  // Largo (258) is not of kind 2 here: no folder Outros.
  const json::Value consultas = json::Parse(Menus(2, ""));
  // Stops the test here if the number of folders is wrong, since the next line reads the first
  // one.
  ASSERT_EQ(consultas.as_array().size(), 1u);
  const json::Value& gerais = consultas.at(0).at("Items").at(0);
  EXPECT_EQ(json::GetString(gerais, "Caption"), "Gerais");
  EXPECT_EQ(gerais.at("Items").as_array().size(), 7u);
  EXPECT_EQ(Menus(9, ""), "[]");
}

// ---- Plan ------------------------------------------------------------------------------

TEST_F(MenusTest, PlanGroupsSamplersAndNamesThem) {
  const std::string xml = Menus(2, "Sim", "", "", "3");
  const PlanoLido plano(xml);
  ASSERT_TRUE(plano.Lido()) << xml;
  const std::vector<Textos> grupos = plano.Grupos();
  // ConsultaA to ConsultaG differ only after the sixth letter of interest, so all seven samplers
  // share one name. The paths checked next are what tells them apart.
  EXPECT_EQ(grupos, (std::vector<Textos>{{"2_con_consul", "2_con_consul", "2_con_consul"},
                                         {"2_con_consul", "2_con_consul", "2_con_consul"},
                                         {"2_con_consul"}}));
  // The ampersands are plain here because the parser has resolved the &amp; of the file; an entity
  // escaped twice would show up in this comparison.
  EXPECT_EQ(plano.Valores("//HTTPSamplerProxy/stringProp[@name='HTTPSampler.path']"),
            (Textos{"/TVemoDMConsulta/pegar?_AActionName=ConsultaA&_AsEcho=1&_AiDisplayStart=0&_AiDisplayLength=10",
                    "/TVemoDMConsulta/pegar?_AActionName=ConsultaB&_AsEcho=1&_AiDisplayStart=0&_AiDisplayLength=10",
                    "/TVemoDMConsulta/pegar?_AActionName=ConsultaC&_AsEcho=1&_AiDisplayStart=0&_AiDisplayLength=10",
                    "/TVemoDMConsulta/pegar?_AActionName=ConsultaD&_AsEcho=1&_AiDisplayStart=0&_AiDisplayLength=10",
                    "/TVemoDMConsulta/pegar?_AActionName=ConsultaE&_AsEcho=1&_AiDisplayStart=0&_AiDisplayLength=10",
                    "/TVemoDMConsulta/pegar?_AActionName=ConsultaF&_AsEcho=1&_AiDisplayStart=0&_AiDisplayLength=10",
                    "/TVemoDMConsulta/pegar?_AActionName=ConsultaG&_AsEcho=1&_AiDisplayStart=0&_AiDisplayLength=10"}));

  // Every kind: one request per action of a known kind, by the low byte of its kind.
  const PlanoLido todos(Menus(-1, "Sim", "nao", "", "100"));
  ASSERT_TRUE(todos.Lido());
  ASSERT_EQ(todos.Grupos().size(), 1u);
  const Textos nomes = todos.Grupos()[0];
  // Skips the seven queries. TnCadPessoa (1) and MenosUm (-1) are missing because their kinds have
  // no request. "ransfs" has lost its leading T, and Largo is sent as a query since the low byte
  // of 258 is 2.
  EXPECT_EQ(Textos(nomes.begin() + 7, nomes.end()), (Textos{"3_pro_ransfs", "4_rel_relfol", "258_con_largo"}));

  // The group size: 100 when empty or not an integer; 0 or less closes a group after every sampler.
  const std::pair<const char*, size_t> tamanhos[] = {{"", 1}, {"tres", 1}, {"99999999999", 1}, {"7", 1},
                                                     {"6", 2}, {"1", 7},   {"0", 7},           {"-5", 7}};
  // Seven samplers in each case. A size of 7 closes the group exactly on the last one and leaves
  // no empty group behind, 6 leaves one over for a second group, and 99999999999 does not fit 32
  // bits and counts as 100.
  for (const auto& [quant, n] : tamanhos) {
    const PlanoLido p(Menus(2, "Sim", "", "", quant));
    ASSERT_TRUE(p.Lido());
    EXPECT_EQ(p.Grupos().size(), n) << quant;
  }
}

TEST_F(MenusTest, PlanRequestsOfEachKindAndObjectData) {
  const std::string sampler = "//HTTPSamplerProxy";
  // A size of 100 keeps all samplers in one group, under one parent. The positions used below
  // depend on that: [1] after a name would otherwise select one node in each group.
  const std::string xml = Menus(-1, "Sim", "", "sim", "100");
  const PlanoLido plano(xml);
  ASSERT_TRUE(plano.Lido()) << xml;
  // Only one action has this kind, so the name selects a single sampler, as Valor requires.
  const std::string processo = sampler + "[@testname='3_pro_ransfs']";
  const std::string relatorio = sampler + "[@testname='4_rel_relfol']";
  // Path from a sampler to its request body.
  const std::string arg = "/elementProp/collectionProp/elementProp/stringProp[@name='Argument.value']";
  // The seven queries come first with two samplers each, which fills 14 places, so TransfSaldo has
  // places 15 and 16. The total of 22 is twelve object-data requests plus ten of the kinds' own:
  // seven queries, one process, one report and Largo.
  Conferir(plano, {
      // Object data first, then the kind's own request.
      {"(" + sampler + ")[15]/@testname", "3_dad_ransfs"},
      {"(" + sampler + ")[16]/@testname", "3_pro_ransfs"},
      {sampler + "[@testname='3_dad_ransfs']/stringProp[@name='HTTPSampler.path']",
       "/TVemoDMDadosObjetos/pegar?_AActionName=TransfSaldo"},
      {sampler + "[@testname='3_dad_ransfs']/stringProp[@name='HTTPSampler.method']", "GET"},
      {sampler + "[@testname='3_dad_ransfs']" + arg, ""},
      {processo + "/stringProp[@name='HTTPSampler.path']",
       "/TVemoDMProcesso/ProcessoExecutar?_AActionName=TransfSaldo&_AValorRondomicoParaRequerido=Sim"},
      {processo + "/stringProp[@name='HTTPSampler.method']", "POST"},
      {processo + arg, "{}"},
      {relatorio + "/stringProp[@name='HTTPSampler.path']",
       "/TVemoDMRelatorio/Executar?_AActionName=RelFolha&_ATipoRetorno=nrwexCsv&_ABase64=false"
       "&_AValorRondomicoParaRequerido=Sim"},
      {relatorio + arg, R"({"ReportFor":'1',"oStep_1":'-1'})"},
      {sampler + "[@testname='2_con_consul'][1]" + arg, R"({"Filter":{}})"},
      {processo + "/stringProp[@name='HTTPSampler.protocol']", "http"},
      {processo + "/boolProp[@name='HTTPSampler.postBodyRaw']", "true"},
      // Kinds without a request of their own get the object-data one only.
      {"count(" + sampler + "[starts-with(@testname,'1_')])", "1"},
      {"count(" + sampler + "[starts-with(@testname,'-1_')])", "1"},
      {"count(" + sampler + ")", "22"},
  });

  // Soh: the object-data request alone, for every action taken.
  const PlanoLido soh(Menus(-1, "Sim", "", "SOH", "100"));
  ASSERT_TRUE(soh.Lido());
  // All twelve actions count, including kinds 1 and -1 that have no request of their own. The same
  // number on the next line shows that nothing but object-data requests was written.
  EXPECT_EQ(soh.Numero("count(//HTTPSamplerProxy)"), 12);
  EXPECT_EQ(soh.Numero("count(//HTTPSamplerProxy[contains(@testname,'_dad_')])"), 12);
}

TEST_F(MenusTest, PlanDocumentAroundTheGroups) {
  const std::string xml = Menus(9, "Sim");  // no action of kind 9
  const PlanoLido plano(xml);
  ASSERT_TRUE(plano.Lido()) << xml;
  // No sampler was added, so there is no group at all, not even an empty one, and the rest of the
  // document must still be well formed.
  EXPECT_EQ(plano.Numero("count(//ThreadGroup)"), 0);
  // Every line ends with CR LF.
  for (size_t i = xml.find('\n'); i != std::string::npos; i = xml.find('\n', i + 1)) {
    // The test on i comes first, because i - 1 would wrap around for a line feed at the very
    // start.
    ASSERT_TRUE(i > 0 && xml[i - 1] == '\r') << "line feed alone at " << i;
  }
  EXPECT_TRUE(xml.ends_with("</jmeterTestPlan>\r\n"));
  EXPECT_TRUE(xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"));

  // The inner tree, where the header manager, the defaults, the assertion and the collectors are
  // siblings.
  const std::string raiz = "/jmeterTestPlan/hashTree/hashTree/";
  // XPath counts from 1, so ResultCollector[3] is the assertion view and [4] the disabled table.
  // The counts of 23 and 30 follow from the configuration table: seven of its 30 rows are left out
  // for the plain views.
  Conferir(plano, {
      {"/jmeterTestPlan/@jmeter", "5.2.1"},
      {"/jmeterTestPlan/@properties", "5.0"},
      {"/jmeterTestPlan/hashTree/TestPlan/@testname", "Plano de Teste"},
      {"/jmeterTestPlan/hashTree/TestPlan/elementProp/@testname", "Variáveis Definidas Pelo Usuário"},
      {raiz + "HeaderManager/@testname", "Gerenciador de Cabeçalhos HTTP"},
      {raiz + "HeaderManager//elementProp[4]/stringProp[@name='Header.value']",
       "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/28.0.1500.72 Safari/537.36"},
      {raiz + "HeaderManager//elementProp[5]/stringProp[@name='Header.name']", "Accept-Encoding"},
      {raiz + "ConfigTestElement/@testname", "Padrões de Requisição HTTP"},
      {raiz + "ConfigTestElement/stringProp[@name='HTTPSampler.domain']", "localhost"},
      {raiz + "ConfigTestElement/stringProp[@name='HTTPSampler.port']", "8080"},
      {raiz + "ConfigTestElement/stringProp[@name='HTTPSampler.concurrentPool']", "4"},
      {raiz + "ResponseAssertion/@testname", "Asserções de Resposta"},
      {raiz + "ResponseAssertion/collectionProp[@name='Asserion.test_strings']/stringProp[@name='1811857257']",
       "{\"Erro"},
      {raiz + "ResponseAssertion/intProp[@name='Assertion.test_type']", "6"},
      {raiz + "ResultCollector[3]/@testname", "Resultados de Asserção"},
      {raiz + "ResultCollector[3]/boolProp[@name='ResultCollector.error_logging']", "true"},
      {raiz + "ResultCollector[3]/stringProp[@name='filename']", "d:\\temp\\testestudos.xml"},
      {raiz + "ResultCollector[3]/objProp/value/connectTime", "true"},
      {raiz + "ResultCollector[1]/objProp/value/responseData", "false"},
      {raiz + "ResultCollector[1]/objProp/value/assertionsResultsToSave", "0"},
      {raiz + "ResultCollector[3]/objProp/value/saveAssertionResultsFailureMessage", "true"},
      {raiz + "ResultCollector[4]/@testname", "Ver Resultados em Tabela"},
      {raiz + "ResultCollector[4]/@enabled", "false"},
      {raiz + "ResultSaver/stringProp[@name='FileSaver.filename']", "d:\\temp\\testeresult\\"},
      {raiz + "ResultSaver/boolProp[@name='FileSaver.addTimstamp']", "true"},
      // The assertion view saves seven items more.
      {"count(" + raiz + "ResultCollector[1]/objProp/value/*)", "23"},
      {"count(" + raiz + "ResultCollector[3]/objProp/value/*)", "30"},
      {"count(" + raiz + "ResultCollector[4]/objProp/value/connectTime)", "0"},
  });
  EXPECT_EQ(plano.Valores(raiz + "ResultCollector/@testname"),
            (Textos{"Gráfico de Resultados", "Relatório de Sumário", "Resultados de Asserção",
                    "Ver Resultados em Tabela"}));
  // Each element of the inner tree is followed by its own (empty) hashTree.
  EXPECT_EQ(plano.Numero("count(" + raiz + "*[not(self::hashTree)])"), 8);
  // Accepts a hashTree that holds only white space. Equal totals show that no element lacks its
  // tree, which JMeter needs to read the file.
  EXPECT_EQ(plano.Numero("count(" + raiz + "hashTree[not(node()[not(self::text())])])"), 8);
}

// ---- The service in both forms ------------------------------------------------------------

TEST_F(MenusTest, MethodFormAnswersInTheFrame) {
  rest::Response r = Metodo("_ATipo=3&_ATeste=Sim&_ASohLista=Sim");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"([["TransfSaldo", 3]])");
  EXPECT_EQ(r.content_type, rest::kContentTypeJson);
  EXPECT_EQ(Metodo("_ATipo=3").body, Menus(3, ""));
  // "Soh" gives one sampler for each of the seven queries, and a size of 3 makes three groups of
  // them.
  r = Metodo("_ATipo=2&_ATeste=Sim&_AQuantPorUsuario=3&_ADadosObjetos=Soh");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.content_type.starts_with("text/xml")) << r.content_type;
  EXPECT_EQ(PlanoLido(r.body).Grupos().size(), 3u);
  // One entry for each of the three calls to Metodo; the direct call to Menus adds none.
  EXPECT_EQ(host_.TentativasEntrar(), 3);
  // Back to zero, so each entry was matched by an exit.
  EXPECT_EQ(host_.Profundidade(), 0);

  // Before the first Carregar there is no catalogue: nothing to list.
  product::SetFnActionListDireitos(nullptr);
  // The service stays registered and answers an empty list instead of failing.
  EXPECT_EQ(Metodo("_ATipo=-1&_ATeste=Sim&_ASohLista=Sim").body, "[]");
  EXPECT_EQ(Metodo("_ATipo=-1").body, "[]");
}

TEST_F(MenusTest, MissingOrNonNumericKindFailsLoggedAndLeavesTheFrame) {
  for (const char* query : {"_ATeste=Sim", "_ATipo=dois", "_ATipo="}) {
    SCOPED_TRACE(query);
    // A new capture for each query, so that a line logged for an earlier one cannot satisfy the
    // check.
    log::CaptureForTest captura(log::kError);
    // The count keeps growing over the loop, so only the difference is checked.
    const int entradas = host_.TentativasEntrar();
    const rest::Response r = Metodo(query);
    EXPECT_EQ(r.status, 400);
    const std::string texto = json::GetString(json::Parse(r.body), "errorText");
    EXPECT_NE(texto.find("_ATipo"), std::string::npos) << texto;
    // The client and the log must carry the same message, the log with the service's name in
    // front.
    EXPECT_TRUE(captura.Contains(log::kError, "VemoDMMenusPegar Erro: " + texto));
    // The frame is entered before the request is read, so even a call with a bad kind counts as an
    // entry.
    EXPECT_EQ(host_.TentativasEntrar(), entradas + 1);
    EXPECT_EQ(host_.Profundidade(), 0);
  }
}

TEST_F(MenusTest, InterfaceFormThroughTheServer) {
  testing::ServiceServer server(host_);
  auto cliente = server.Client();
  // Passes all five inputs by position: kind, test, list only, object data and group size. The
  // last two stay empty.
  const auto chamar = [&](int32_t tipo, const char* teste, const char* soh_lista) {
    const json::Array r = cliente->CallInterface(
        "ServicoModulo", "MenusPegar",
        json::Array{json::Value(tipo), json::Value(teste), json::Value(soh_lista), json::Value(""), json::Value("")});
    EXPECT_EQ(r.size(), 1u);
    // EXPECT does not stop the test, so an empty reply must be caught before its first element is
    // read.
    return r.empty() ? std::string() : json::AsString(r[0]);
  };
  EXPECT_EQ(chamar(4, "Sim", "Sim"), R"([["RelFolha", 4]])");
  // The interface form must give the same text as the direct call, as both end in MontarMenus.
  EXPECT_EQ(chamar(4, "", ""), Menus(4, ""));
  EXPECT_TRUE(PlanoLido(chamar(-1, "Sim", "")).Lido());
  // Three interface calls, three entries: this form runs in the frame as well.
  EXPECT_EQ(host_.TentativasEntrar(), 3);
  EXPECT_EQ(host_.Profundidade(), 0);
}

}  // namespace
}  // namespace worker
