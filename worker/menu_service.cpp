/*
 * Answers one request over a catalogue of actions as a JSON tree, a JSON list or a JMeter test
 * plan in XML. A call enters through ExecutarMenusPegar, which takes the service frame, reads the
 * request inside it and hands both the request and the process's catalogue to MontarMenus. There
 * the kind is narrowed once to a signed byte, two texts of the request pick the shape, and one
 * builder walks the catalogue. The HTTP registration asks the same mode function for the content
 * type, so that body and header agree. Between calls only an empty catalogue is kept, for use when
 * the process has none.
 */
#include "worker/menu_service.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/os/ascii.h"
#include "platform/os/text.h"
#include "platform/rest/http_types.h"
#include "platform/rest/json.h"
#include "platform/rest/rest_server.h"
#include "product/tree_builder.h"
#include "worker/general_services.h"

namespace worker {

namespace json = platform::json;
namespace rest = platform::rest;
namespace ascii = platform::ascii;

namespace {

constexpr int kQuantPorUsuarioPadrao = 100;
constexpr std::string_view kContentTypeXml = "text/xml; charset=UTF-8";

// The requested kind as the packages keep it: one byte, read signed.
int8_t TipoObjeto(int64_t tipo) { return static_cast<int8_t>(static_cast<uint8_t>(tipo & 0xFF)); }

// The two hooks of the tree builder for one call.
class TObjOnCopiarInformacoes {
 public:
  explicit TObjOnCopiarInformacoes(int8_t tipo) : tipo_(tipo) {}

  // Only the actions of the requested kind; -1 has no special meaning here.
  void DoAntesCriar(const product::Action& origem, json::Array*& /*destino_pai*/, bool& pode) const {
    // The tag is compared at its full width, while tipo_ has been narrowed. A request for 258
    // therefore becomes kind 2 and matches tag 2, but an action whose own tag is 258 is not taken.
    pode = origem.tag == tipo_;
  }
  void DoDepoisCriar(const product::Action& origem, json::Object* destino) const {
    if (destino) (*destino)["Name"] = NomeCurtoAction(origem.Name());
  }

 private:
  int8_t tipo_;  // FTipo
};

// The hooks and the target array are declared before the builder, so they are destroyed after it;
// the builder's callbacks refer to both.
std::string Arvore(const product::TnActionList& catalogo, int8_t tipo) {
  const TObjOnCopiarInformacoes hooks(tipo);
  json::Array arvore;
  product::TnGerenteArvore gerente;
  gerente.SetObjLista(catalogo);
  gerente.SetObjArvore(arvore);
  // Captures the hooks by reference, which holds because Gerar runs within this function.
  gerente.SetOnAntesCriar([&hooks](const product::Action& a, json::Array*& pai, bool& pode) {
    hooks.DoAntesCriar(a, pai, pode);
  });
  gerente.SetOnDepoisCriar([&hooks](const product::Action& a, json::Object* no) { hooks.DoDepoisCriar(a, no); });
  // Source, target and both hooks must be set by now, as this step fills `arvore`. When no action
  // passes the filter the array stays empty and the answer is "[]".
  gerente.Gerar();
  return json::Serialize(arvore);
}

// The list and the plan take every action for -1.
bool Selecionada(const product::Action& action, int8_t tipo) { return tipo == -1 || action.tag == tipo; }

// Builds the text by hand because the spacing is part of the answer: two actions give
// [["CadPessoa", 2],["TransfSaldo", 3]]. The order is that of the catalogue.
std::string Lista(const product::TnActionList& catalogo, int8_t tipo) {
  // A blank after the comma inside a pair, none between pairs. Component names
  // are identifiers, so escaping changes nothing for them; it keeps the text
  // JSON whatever the catalogue holds.
  std::string texto = "[";
  for (int i = 0; i < catalogo.Count(); ++i) {
    const product::Action& action = catalogo.Actions(i);
    if (!Selecionada(action, tipo)) continue;
    // The text starts as "[" alone, so a size above 1 means a pair has already been written.
    // Testing the index instead would put a comma in front when the first actions are filtered
    // out.
    if (texto.size() > 1) texto += ',';
    texto += "[\"";
    json::AppendEscaped(texto, NomeCurtoAction(action.Name()));
    // Writes the whole tag, not its low byte: an action of kind 258 shows as 258.
    texto += "\", " + std::to_string(action.tag) + "]";
  }
  return texto + "]";
}

// ---- The load-test plan ----------------------------------------------------------

// `texto` with the five characters XML gives a meaning escaped.
std::string EscaparXml(std::string_view texto) {
  std::string saida;
  // The result goes into element text and into double-quoted attributes alike, so one escaping has
  // to serve both places.
  platform::os::AppendMarkupEscaped(saida, texto, /*apostrophe=*/true);
  return saida;
}

// Appends a block of the plan's fixed text, its lines ended by CR LF.
void Anexar(std::string& saida, std::string_view bloco) {
  // Turns "a\nb" into "a\r\nb". Text that already holds CR LF would get a second CR, so finished
  // pieces are appended with += and not passed through here again.
  for (char c : bloco) {
    if (c == '\n') saida += '\r';
    saida += c;
  }
}

// One request of the plan. The path and the body are XML text already (their
// entities stand); the short name goes between `antes` and `depois`.
struct Requisicao {
  std::string_view metodo;
  // NomeSampler also cuts its three server letters out of this text, so changing the start of a
  // path changes the sampler names too.
  std::string_view antes;
  std::string_view depois;
  std::string_view corpo;
};

// Does not depend on the kind: Plano sends it for any selected action when object data is asked
// for. The other three are chosen by RequisicaoDoTipo.
constexpr Requisicao kDadosObjetos{"GET", "/TVemoDMDadosObjetos/pegar?_AActionName=", "", ""};
// The entities are for the XML file; a parser gives back plain ampersands and quotes, so the body
// read from the plan is {"Filter":{}}. Escaping these fields once more would put the entities
// themselves into the request.
constexpr Requisicao kConsulta{"GET", "/TVemoDMConsulta/pegar?_AActionName=",
                               "&amp;_AsEcho=1&amp;_AiDisplayStart=0&amp;_AiDisplayLength=10",
                               "{&quot;Filter&quot;:{}}"};
constexpr Requisicao kProcesso{"POST", "/TVemoDMProcesso/ProcessoExecutar?_AActionName=",
                               "&amp;_AValorRondomicoParaRequerido=Sim", "{}"};
constexpr Requisicao kRelatorio{
    "POST", "/TVemoDMRelatorio/Executar?_AActionName=",
    "&amp;_ATipoRetorno=nrwexCsv&amp;_ABase64=false&amp;_AValorRondomicoParaRequerido=Sim",
    "{&quot;ReportFor&quot;:&apos;1&apos;,&quot;oStep_1&quot;:&apos;-1&apos;}"};

// The kind-specific request of an action, by the low byte of its kind.
const Requisicao* RequisicaoDoTipo(int64_t tag) {
  // The cast keeps the low byte: 258 is 0x102 and gives 2, the query request, while -1 gives 255
  // and falls to the default. The pointer refers to a constant of this namespace, so the caller
  // neither frees it nor has to worry about its lifetime.
  switch (static_cast<uint8_t>(tag)) {
    case 2: return &kConsulta;
    case 3: return &kProcesso;
    case 4: return &kRelatorio;
    // Null tells Plano that the kind has no request of its own; such an action appears in the plan
    // only through its object-data request.
    default: return nullptr;
  }
}

// The kind, the server ("dad", "con", "pro", "rel": characters 9 to 11 of the
// path) and six characters of the short name (past a leading "T"), lower-cased.
std::string NomeSampler(int64_t tag, std::string_view caminho, std::string_view nome_curto) {
  // Only the length of this piece is used: 1 when the name begins with a capital T, otherwise 0.
  const std::string_view inicio = nome_curto.substr(0, nome_curto.starts_with('T') ? 1 : 0);
  // A shorter name is taken whole, since substr stops at the end: "Largo" stays five letters.
  // "TransfSaldo" loses its T and gives "ransfS".
  const std::string_view seis = nome_curto.substr(inicio.size(), 6);
  // Index 8 follows "/TVemoDM", so "/TVemoDMConsulta/..." gives "Con". The size test is needed
  // because substr throws when it starts past the end.
  const std::string_view servidor = caminho.size() > 8 ? caminho.substr(8, 3) : std::string_view();
  // For kind 3, the process path and "TransfSaldo" this gives "3_pro_ransfs". Names need not be
  // unique: ConsultaA and ConsultaB both end in "consul".
  return ascii::ToLower(std::to_string(tag) + "_" + std::string(servidor) + "_" + std::string(seis));
}

// Leaves three elements open, jmeterTestPlan and two nested hashTree, which kFim closes after the
// groups and collectors. In a JMeter file the children of an element sit in the hashTree that
// follows it, hence the empty <hashTree/> after each childless element. The samplers leave domain
// and port blank and so take the defaults set here, localhost and 8080.
constexpr std::string_view kCabecalho = R"(<?xml version="1.0" encoding="UTF-8"?>
<jmeterTestPlan version="1.2" properties="5.0" jmeter="5.2.1">
  <hashTree>
    <TestPlan guiclass="TestPlanGui" testclass="TestPlan" testname="Plano de Teste" enabled="true">
      <stringProp name="TestPlan.comments"></stringProp>
      <boolProp name="TestPlan.functional_mode">false</boolProp>
      <boolProp name="TestPlan.serialize_threadgroups">false</boolProp>
      <elementProp name="TestPlan.user_defined_variables" elementType="Arguments" guiclass="ArgumentsPanel" testclass="Arguments" testname="Variáveis Definidas Pelo Usuário" enabled="true">
        <collectionProp name="Arguments.arguments"/>
      </elementProp>
      <stringProp name="TestPlan.user_define_classpath"></stringProp>
    </TestPlan>
    <hashTree>
      <HeaderManager guiclass="HeaderPanel" testclass="HeaderManager" testname="Gerenciador de Cabeçalhos HTTP" enabled="true">
        <collectionProp name="HeaderManager.headers">
          <elementProp name="" elementType="Header">
            <stringProp name="Header.name">Cache-Control</stringProp>
            <stringProp name="Header.value">max-age=0</stringProp>
          </elementProp>
          <elementProp name="" elementType="Header">
            <stringProp name="Header.name">Accept-Language</stringProp>
            <stringProp name="Header.value">pt-BR,pt;q=0.8,en-US;q=0.6,en;q=0.4</stringProp>
          </elementProp>
          <elementProp name="" elementType="Header">
            <stringProp name="Header.name">Accept</stringProp>
            <stringProp name="Header.value">text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8</stringProp>
          </elementProp>
          <elementProp name="" elementType="Header">
            <stringProp name="Header.name">User-Agent</stringProp>
            <stringProp name="Header.value">Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/28.0.1500.72 Safari/537.36</stringProp>
          </elementProp>
          <elementProp name="" elementType="Header">
            <stringProp name="Header.name">Accept-Encoding</stringProp>
            <stringProp name="Header.value">gzip,deflate,sdch</stringProp>
          </elementProp>
        </collectionProp>
      </HeaderManager>
      <hashTree/>
      <ConfigTestElement guiclass="HttpDefaultsGui" testclass="ConfigTestElement" testname="Padrões de Requisição HTTP" enabled="true">
        <elementProp name="HTTPsampler.Arguments" elementType="Arguments" guiclass="HTTPArgumentsPanel" testclass="Arguments" testname="Variáveis Definidas Pelo Usuário" enabled="true">
          <collectionProp name="Arguments.arguments"/>
        </elementProp>
        <stringProp name="HTTPSampler.domain">localhost</stringProp>
        <stringProp name="HTTPSampler.port">8080</stringProp>
        <stringProp name="HTTPSampler.protocol"></stringProp>
        <stringProp name="HTTPSampler.contentEncoding"></stringProp>
        <stringProp name="HTTPSampler.path"></stringProp>
        <stringProp name="HTTPSampler.concurrentPool">4</stringProp>
        <stringProp name="HTTPSampler.connect_timeout">6000000</stringProp>
        <stringProp name="HTTPSampler.response_timeout">6000000</stringProp>
      </ConfigTestElement>
      <hashTree/>
)";

// One thread and one loop, so each group sends its samplers once per run. The block ends inside
// two open hashTree elements, the group's and the controller's; the samplers go into the inner
// one.
constexpr std::string_view kInicioGrupo = R"(      <ThreadGroup guiclass="ThreadGroupGui" testclass="ThreadGroup" testname="Grupo de Usuários" enabled="true">
        <stringProp name="ThreadGroup.on_sample_error">continue</stringProp>
        <elementProp name="ThreadGroup.main_controller" elementType="LoopController" guiclass="LoopControlPanel" testclass="LoopController" testname="Controlador de Iteração" enabled="true">
          <boolProp name="LoopController.continue_forever">false</boolProp>
          <stringProp name="LoopController.loops">1</stringProp>
        </elementProp>
        <stringProp name="ThreadGroup.num_threads">1</stringProp>
        <stringProp name="ThreadGroup.ramp_time">1</stringProp>
        <boolProp name="ThreadGroup.scheduler">false</boolProp>
        <stringProp name="ThreadGroup.duration"></stringProp>
        <stringProp name="ThreadGroup.delay"></stringProp>
        <boolProp name="ThreadGroup.same_user_on_next_iteration">true</boolProp>
      </ThreadGroup>
      <hashTree>
        <GenericController guiclass="LogicControllerGui" testclass="GenericController" testname="Controlador Simples" enabled="true"/>
        <hashTree>
)";

// Closes the controller's tree and then the group's, matching the two left open by kInicioGrupo.
constexpr std::string_view kFimGrupo = R"(        </hashTree>
      </hashTree>
)";

// The save configuration of the result collectors, in its order: the value
// of the plain views and that of the assertion view (null: not written).
struct ItemConfiguracao {
  std::string_view nome;
  // Kept as text and not as a bool, because one item takes "0" and a null has to mean that the
  // element is left out.
  const char* simples;
  const char* asercoes;
};

// The rows are written in this order. Seven of the 30 have a null in the plain column, so a plain
// view gets 23 elements and the assertion view all 30.
constexpr ItemConfiguracao kConfiguracaoResultados[] = {
    {"time", "true", "true"},
    {"latency", "true", "true"},
    {"timestamp", "true", "true"},
    {"success", "true", "true"},
    {"label", "true", "true"},
    {"code", "true", "true"},
    {"message", "true", "true"},
    {"threadName", "true", "true"},
    {"dataType", "true", "true"},
    {"encoding", "false", "true"},
    {"assertions", "true", "true"},
    {"subresults", "true", "true"},
    {"responseData", "false", "true"},
    {"samplerData", "false", "true"},
    {"xml", "false", "true"},
    {"fieldNames", "false", "false"},
    {"responseHeaders", "false", "false"},
    {"requestHeaders", "false", "false"},
    {"responseDataOnError", "false", "false"},
    {"saveAssertionResultsFailureMessage", "false", "true"},
    {"assertionsResultsToSave", "0", "0"},
    {"bytes", "true", "true"},
    {"sentBytes", nullptr, "true"},
    {"url", nullptr, "true"},
    {"fileName", nullptr, "true"},
    {"hostname", nullptr, "true"},
    {"threadCounts", "true", "true"},
    {"sampleCount", nullptr, "true"},
    {"idleTime", nullptr, "true"},
    {"connectTime", nullptr, "true"},
};

// Stands beside the thread groups and not inside one, so JMeter applies it to the samplers of all
// groups. The key "Asserion.test_strings" is spelt this way by JMeter itself; with the spelling
// corrected the text to look for would not be found. The text reads {"Erro once parsed.
constexpr std::string_view kAsercao = R"(      <ResponseAssertion guiclass="AssertionGui" testclass="ResponseAssertion" testname="Asserções de Resposta" enabled="true">
        <collectionProp name="Asserion.test_strings">
          <stringProp name="1811857257">{&quot;Erro</stringProp>
        </collectionProp>
        <stringProp name="Assertion.custom_message"></stringProp>
        <stringProp name="Assertion.test_field">Assertion.response_data</stringProp>
        <boolProp name="Assertion.assume_success">false</boolProp>
        <intProp name="Assertion.test_type">6</intProp>
      </ResponseAssertion>
      <hashTree/>
)";

struct Coletor {
  std::string_view guiclass;
  // Goes into an attribute as it stands, so it must hold no character that XML requires to be
  // escaped.
  std::string_view testname;
  bool habilitado;
  bool asercoes;  // the assertion view: errors logged, its own save configuration
  // Empty means that the view writes no file. Unlike the other texts of this type it is escaped
  // when written.
  std::string_view arquivo;
};

// One element is written for each row, in this order, even for the disabled one; the flag only
// sets its enabled attribute.
constexpr Coletor kColetores[] = {
    {"GraphVisualizer", "Gráfico de Resultados", true, false, ""},
    {"SummaryReport", "Relatório de Sumário", true, false, ""},
    {"AssertionVisualizer", "Resultados de Asserção", true, true, "d:\\temp\\testestudos.xml"},
    {"TableVisualizer", "Ver Resultados em Tabela", false, false, ""},
};

// Closes the three elements opened by kCabecalho, so it has to come last. The key
// "FileSaver.addTimstamp" is JMeter's own spelling and must stay.
constexpr std::string_view kFim = R"(      <ResultSaver guiclass="ResultSaverGui" testclass="ResultSaver" testname="Salvar respostas para arquivo" enabled="true">
        <stringProp name="FileSaver.filename">d:\temp\testeresult\</stringProp>
        <boolProp name="FileSaver.errorsonly">false</boolProp>
        <boolProp name="FileSaver.skipautonumber">false</boolProp>
        <boolProp name="FileSaver.skipsuffix">false</boolProp>
        <boolProp name="FileSaver.successonly">false</boolProp>
        <boolProp name="FileSaver.addTimstamp">true</boolProp>
      </ResultSaver>
      <hashTree/>
    </hashTree>
  </hashTree>
</jmeterTestPlan>
)";

// The plan of one call: samplers gathered into thread groups of `tamanho`
// (0 or less: one sampler per group). One thread.
class PlanoTeste {
 public:
  explicit PlanoTeste(int64_t tamanho) : tamanho_(tamanho) {}

  // Takes the short name raw and escapes it here, while the fields of `req` are inserted untouched
  // because they are XML text already.
  void AdicionarSampler(int64_t tag, const Requisicao& req, std::string_view nome_curto) {
    const std::string nome = EscaparXml(nome_curto);
    const std::string caminho = std::string(req.antes) + nome + std::string(req.depois);
    // The name is cut first and escaped afterwards. Cutting six characters out of escaped text
    // could split an entity such as &amp; and leave the document malformed.
    const std::string testname = EscaparXml(NomeSampler(tag, req.antes, nome_curto));
    std::string& s = samplers_;
    Anexar(s, "          <HTTPSamplerProxy guiclass=\"HttpTestSampleGui\" testclass=\"HTTPSamplerProxy\" testname=\"");
    s += testname;
    Anexar(s, R"(" enabled="true">
            <boolProp name="HTTPSampler.postBodyRaw">true</boolProp>
            <elementProp name="HTTPsampler.Arguments" elementType="Arguments">
              <collectionProp name="Arguments.arguments">
                <elementProp name="" elementType="HTTPArgument">
                  <boolProp name="HTTPArgument.always_encode">false</boolProp>
                  <stringProp name="Argument.value">)");
    s += req.corpo;
    Anexar(s, R"(</stringProp>
                  <stringProp name="Argument.metadata">=</stringProp>
                </elementProp>
              </collectionProp>
            </elementProp>
            <stringProp name="HTTPSampler.domain"></stringProp>
            <stringProp name="HTTPSampler.port"></stringProp>
            <stringProp name="HTTPSampler.protocol">http</stringProp>
            <stringProp name="HTTPSampler.contentEncoding"></stringProp>
            <stringProp name="HTTPSampler.path">)");
    s += caminho;
    Anexar(s, "</stringProp>\n            <stringProp name=\"HTTPSampler.method\">");
    s += req.metodo;
    Anexar(s, R"(</stringProp>
            <boolProp name="HTTPSampler.follow_redirects">true</boolProp>
            <boolProp name="HTTPSampler.auto_redirects">false</boolProp>
            <boolProp name="HTTPSampler.use_keepalive">true</boolProp>
            <boolProp name="HTTPSampler.DO_MULTIPART_POST">false</boolProp>
            <stringProp name="HTTPSampler.embedded_url_re"></stringProp>
            <stringProp name="HTTPSampler.connect_timeout"></stringProp>
            <stringProp name="HTTPSampler.response_timeout"></stringProp>
          </HTTPSamplerProxy>
          <hashTree/>
)");
    // The new sampler is counted before the test. With a size of 3 the third one closes the group;
    // with 0 or -5 the first already does, since 1 is not below either.
    if (++no_grupo_ >= tamanho_) FecharGrupo();
  }

  // Closes what is still open and then assembles the whole text. As the closed groups are kept, a
  // second call without new samplers gives the same document.
  std::string Documento() {
    // Saves the samplers left after the last full group: seven with a size of 3 make groups of 3,
    // 3 and 1. The test on the count keeps an empty group out when nothing was added or the last
    // group closed exactly.
    if (no_grupo_ > 0) FecharGrupo();
    std::string doc;
    Anexar(doc, kCabecalho);
    // Already has its CR LF from FecharGrupo, so it must not go through Anexar again.
    doc += grupos_;
    Anexar(doc, "\n");
    Anexar(doc, kAsercao);
    for (const Coletor& c : kColetores) {
      Anexar(doc, "      <ResultCollector guiclass=\"");
      doc += c.guiclass;
      doc += "\" testclass=\"ResultCollector\" testname=\"";
      doc += c.testname;
      doc += c.habilitado ? "\" enabled=\"true\">" : "\" enabled=\"false\">";
      Anexar(doc, "\n        <boolProp name=\"ResultCollector.error_logging\">");
      doc += c.asercoes ? "true" : "false";
      Anexar(doc, "</boolProp>\n        <objProp>\n          <name>saveConfig</name>\n");
      Anexar(doc, "          <value class=\"SampleSaveConfiguration\">\n");
      for (const ItemConfiguracao& item : kConfiguracaoResultados) {
        const char* valor = c.asercoes ? item.asercoes : item.simples;
        // A null value leaves the whole element out, which differs from writing "false".
        if (!valor) continue;
        // This line bypasses Anexar and so has to write its own CR LF.
        doc += "            <" + std::string(item.nome) + ">" + valor + "</" + std::string(item.nome) + ">\r\n";
      }
      Anexar(doc, "          </value>\n        </objProp>\n        <stringProp name=\"filename\">");
      doc += EscaparXml(c.arquivo);
      Anexar(doc, "</stringProp>\n      </ResultCollector>\n      <hashTree/>\n");
    }
    Anexar(doc, kFim);
    return doc;
  }

 private:
  // Wraps the gathered samplers as one thread group and starts the next one empty. It does not
  // check for an empty group; both callers make sure that there is at least one sampler.
  void FecharGrupo() {
    Anexar(grupos_, kInicioGrupo);
    grupos_ += samplers_;
    Anexar(grupos_, kFimGrupo);
    samplers_.clear();
    no_grupo_ = 0;
  }

  int64_t tamanho_;
  std::string samplers_;  // of the group being filled
  std::string grupos_;    // the closed thread groups
  // Number of samplers in samplers_; zero exactly when that text is empty.
  int64_t no_grupo_ = 0;
};

// Has no way to report a bad number, so it falls back to the default: empty, "tres" and
// "99999999999" all give 100, the last because it parses but does not fit 32 bits. Zero and
// negative numbers pass unchanged and are dealt with by PlanoTeste.
int64_t QuantPorUsuario(std::string_view texto) {
  const std::optional<int64_t> n = ascii::ParseInt64(texto);
  // An Integer of the packages: anything wider is not a number either.
  if (!n || *n < INT32_MIN || *n > INT32_MAX) return kQuantPorUsuarioPadrao;
  return *n;
}

// Adds up to two samplers for each selected action. "Sim" puts the object-data request before the
// kind's own, "Soh" leaves only the object-data one, and any other text leaves only the kind's
// own. Ten actions of kinds with a request and two without give 22 samplers for "Sim", 12 for
// "Soh" and 10 otherwise.
std::string Plano(const product::TnActionList& catalogo, const PedidoMenus& pedido, int8_t tipo) {
  const bool dados_objetos = ascii::IEquals(pedido.dados_objetos, "Sim") || ascii::IEquals(pedido.dados_objetos, "Soh");
  const bool soh_dados_objetos = ascii::IEquals(pedido.dados_objetos, "Soh");
  PlanoTeste plano(QuantPorUsuario(pedido.quant_por_usuario));
  for (int i = 0; i < catalogo.Count(); ++i) {
    const product::Action& action = catalogo.Actions(i);
    if (!Selecionada(action, tipo)) continue;
    const std::string nome = NomeCurtoAction(action.Name());
    if (dados_objetos) plano.AdicionarSampler(action.tag, kDadosObjetos, nome);
    // Placed after the object-data request, so "Soh" drops only the kind's own one.
    if (soh_dados_objetos) continue;
    if (const Requisicao* req = RequisicaoDoTipo(action.tag)) plano.AdicionarSampler(action.tag, *req, nome);
  }
  return plano.Documento();
}

enum class Modo { kArvore, kLista, kPlano };

// The one place where the shape is decided. MontarMenus uses it for the body and the HTTP handler
// for the content type, so a new shape has to be added here to keep the two in step.
Modo ModoDoPedido(const PedidoMenus& pedido) {
  // An empty `teste` ends here as well, and soh_lista is then not looked at.
  if (!ascii::IEquals(pedido.teste, "Sim")) return Modo::kArvore;
  return ascii::IEquals(pedido.soh_lista, "Sim") ? Modo::kLista : Modo::kPlano;
}

}  // namespace

std::string NomeCurtoAction(std::string_view nome) {
  // The limit on the length matters because remove_prefix beyond the end is undefined. "npmnactX"
  // has exactly 8 characters and becomes empty.
  if (nome.starts_with("npmn")) nome.remove_prefix(std::min<size_t>(8, nome.size()));
  // The three characters are dropped without checking that they are "act": "NPMNABCDactFoo", whose
  // prefix does not match in capitals, becomes "NABCDactFoo". "ac" becomes empty.
  nome.remove_prefix(std::min<size_t>(3, nome.size()));
  return std::string(nome);
}

std::string MontarMenus(const product::TnActionList& catalogo, const PedidoMenus& pedido) {
  const int8_t tipo = TipoObjeto(pedido.tipo);
  switch (ModoDoPedido(pedido)) {
    case Modo::kArvore: return Arvore(catalogo, tipo);
    case Modo::kLista: return Lista(catalogo, tipo);
    // Leaves the switch for the return below, so that the function ends in a return on every path.
    case Modo::kPlano: break;
  }
  return Plano(catalogo, pedido, tipo);
}

std::string ExecutarMenusPegar(ServiceHost& host, const std::function<PedidoMenus()>& ler_pedido) {
  // The frame is entered inside the try, so that a failure to enter it is logged too.
  try {
    // Destroyed on the way out of the try block, so after a failure the frame has already been
    // left when the handler logs it.
    FrameGuard frame(host);
    // Read inside the frame and the try, so a bad parameter is logged under this service's name
    // like any other failure.
    const PedidoMenus pedido = ler_pedido();
    // Takes the place of a null catalogue, so the builders can rely on a reference. It is built
    // once and never changed, so calls can share it.
    static const product::TnActionList kVazio;
    const product::TnActionList* catalogo = product::FnActionListDireitos();
    // The answer is complete before the guard is destroyed, so the catalogue is read only while
    // the frame is held.
    return MontarMenus(catalogo ? *catalogo : kVazio, pedido);
  } catch (...) {
    // Raises the exception again after logging, which is why no return follows.
    LogarERelancar(kServicoMenus);
  }
}

void AdicionarServicoMenus(rest::RestServer& server, ServiceHost& host) {
  // The handler runs long after this function has returned, so it holds a pointer to the host;
  // this is why the host must outlive the server.
  ServiceHost* h = &host;
  server.AddMethod(std::string(kServicoMenus), [h](rest::Context& ctx) {
    // Set by the reader below, because the request exists only inside ExecutarMenusPegar. If
    // reading fails the exception passes over Returns and the value is not used.
    bool plano = false;
    std::string resposta = ExecutarMenusPegar(*h, [&ctx, &plano] {
      PedidoMenus p;
      // Raises when the value is missing or not a number, unlike the OrVoid readers below, which
      // give an empty text for an absent input.
      p.tipo = ctx.InputInt("_ATipo");
      p.teste = ctx.InputUtf8OrVoid("_ATeste");
      p.soh_lista = ctx.InputUtf8OrVoid("_ASohLista");
      p.dados_objetos = ctx.InputUtf8OrVoid("_ADadosObjetos");
      p.quant_por_usuario = ctx.InputUtf8OrVoid("_AQuantPorUsuario");
      plano = ModoDoPedido(p) == Modo::kPlano;
      return p;
    });
    // Reached only when the call succeeded; failures leave as exceptions and get their status from
    // the server.
    ctx.Returns(std::move(resposta), 200, std::string(plano ? kContentTypeXml : rest::kContentTypeJson));
  });
}

}  // namespace worker
