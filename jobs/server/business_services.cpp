// DESIGN
// Threads: every route runs on the HTTP thread that received it, several at a
// time; no route takes a lock of its own. The executor of a call is taken
// through the token check and the pool (ExecutarNoClient) and given back
// however the call ends; the pool's lock serialises the hand-out.
#include "jobs/server/business_services.h"

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <utility>

#include "contracts/process_status.h"
#include "jobs/server/server_container.h"
#include "jobs/server/zolt_base.h"
#include "platform/os/ascii.h"
#include "product/integration.h"

namespace jobs::server {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
namespace rest = platform::rest;
using contracts::IServicoModulo;


// A required 32-bit integer (the contract's Integer): missing, not a number
// or out of range is the framework's parameter error.
int32_t InputInt32(const rest::Context& ctx, std::string_view nome) {
  const int64_t v = ctx.InputInt(nome);
  // The number is read as 64 bits and checked before the cast, which would otherwise turn a larger
  // one into another value without notice: 99999999999 is refused here, 2147483647 passes.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    throw rest::InputError("Parâmetro " + std::string(nome) + " fora do intervalo de um inteiro");
  }
  return static_cast<int32_t>(v);
}

// `_AOrderBy`: -1 when empty, not a number or out of range.
int32_t OrdemConsulta(const rest::Context& ctx) {
  const std::string texto = ctx.InputUtf8OrVoid("_AOrderBy");
  int32_t v = -1;
  const char* fim = texto.data() + texto.size();
  auto [p, ec] = std::from_chars(texto.data(), fim, v);
  // Reading must end exactly at the end of the text, so "2" gives 2, while "2x" stops early and
  // "x1" reads nothing, and both give -1. A negative number is accepted as it stands, so a sent
  // "-1" looks the same as none.
  if (texto.empty() || ec != std::errc() || p != fim) return -1;
  return v;
}

// One forwarded route: `chamar` reads the parameters from the request and passes them to the
// operation in its argument order. The views point at string literals, which live as long as the
// program.
struct Rota {
  std::string_view root;
  std::string_view metodo;
  std::function<json::Value(rest::Context&, IServicoModulo&)> chamar;
  bool processo = false;  // status by StatusProcesso
};

const std::vector<Rota>& Rotas() {
  // Built once, on the first call, and never changed afterwards. The handlers keep references to
  // its elements, so the table has to stay static and must not grow or be rebuilt after routes
  // were added.
  static const std::vector<Rota> rotas = {
      {"TVemoDMMenus", "Pegar",
       [](rest::Context& c, IServicoModulo& m) {
         // InputUtf8OrVoid passes a missing parameter on as empty text; InputInt32 and InputUtf8
         // are for the required ones and end the call with a parameter error.
         return m.MenusPegar(InputInt32(c, "_ATipo"), c.InputUtf8OrVoid("_ATeste"), c.InputUtf8OrVoid("_ASohLista"),
                             c.InputUtf8OrVoid("_ADadosObjetos"), c.InputUtf8OrVoid("_AQuantPorUsuario"));
       }},
      {"TVemoDMConsulta", "Pegar",
       [](rest::Context& c, IServicoModulo& m) {
         // The body goes through unparsed as the last argument. Only the order falls back to a
         // default; the two paging numbers are required.
         return m.ConsultaPegar(c.InputUtf8("_AActionName"), c.InputUtf8("_AsEcho"), InputInt32(c, "_AiDisplayStart"),
                                InputInt32(c, "_AiDisplayLength"), OrdemConsulta(c), c.request().body);
       }},
      {"TVemoDMDadosGerais", "AtualizarStatusAtividade",
       [](rest::Context& c, IServicoModulo& m) {
         return m.AtualizarStatusAtividade(c.InputUtf8("IdHolvi"), c.InputUtf8("Status"));
       }},
      {"TVemoDMDadosGerais", "PegarDadosEmpresa",
       [](rest::Context& c, IServicoModulo& m) {
         return m.PegarDadosEmpresa(c.InputUtf8("_AOrganization"), c.InputUtf8("_AInscrFederal"),
                                    c.InputUtf8OrVoid("horacent"));
       }},
      {"TVemoDMDadosGerais", "PegarDadosPessoa",
       [](rest::Context& c, IServicoModulo& m) { return m.PegarDadosPessoa(c.request().body); }},
      {"TVemoDMDadosGerais", "PegarVersaoOrvane",
       [](rest::Context&, IServicoModulo& m) { return m.PegarVersaoOrvane(); }},
      {"TVemoDMDadosObjetos", "Pegar",
       [](rest::Context& c, IServicoModulo& m) {
         return m.PegarDadosObjeto(c.InputUtf8("_AActionName"), c.InputUtf8OrVoid("_AChavePrimariaRegistroCarregar"),
                                   c.InputUtf8OrVoid("_ACamposIgnorar"),
                                   c.InputUtf8OrVoid("_ACodigoEmpresaForEstabList"));
       }},
      {"TVemoDMCadastros", "Inserir",
       [](rest::Context& c, IServicoModulo& m) { return m.CadastrosInserir(c.request().body); }},
      {"TVemoDMRelatorio", "Executar",
       [](rest::Context& c, IServicoModulo& m) {
         return m.RelatorioExecutar(c.InputUtf8("_AActionName"), c.InputUtf8("_ATipoRetorno"),
                                    c.InputUtf8OrVoid("_ABase64"), c.InputUtf8OrVoid("_AValorRondomicoParaRequerido"),
                                    c.request().body);
       }},
      {"TVemoDMProcesso", "ProcessoExecutar",
       [](rest::Context& c, IServicoModulo& m) {
         return m.ProcessoExecutar(c.InputUtf8("_AActionName"), c.InputUtf8OrVoid("_AValorRondomicoParaRequerido"),
                                   c.request().body);
       },
       true},
  };
  return rotas;
}

// Serves a file from this program's own disk, so it works without an executor and is not a row of
// Rotas().
void Download(rest::Context& ctx, const ForwardingDeps& deps, const std::string& pasta_programa) {
  const rest::Request& r = ctx.request();
  // Held in a named local so that it lives until the function ends, whichever return is taken; an
  // unnamed result would be destroyed on this line.
  auto ativa = deps.estatisticas.IniciarRequest("TVemoDMProcesso.Download", r.query, r.body);
  const std::string caminho = CaminhoDownload(pasta_programa, ctx.InputUtf8("filename"));
  if (caminho.empty()) {
    ctx.Returns(std::string(kNomeArquivoInvalido), 302);
    return;
  }
  std::ifstream arquivo(caminho, std::ios::binary);
  std::error_code ec;
  // Opening alone is not enough, because on some systems a folder opens as a stream too. With `ec`
  // a failed check gives false instead of throwing, so it also ends in the 404.
  if (!arquivo || !fs::is_regular_file(caminho, ec)) {
    ctx.Returns(std::string(kArquivoNaoEncontrado), 404);
    return;
  }
  // The empty braces are the end-of-stream iterator: the whole file is read into memory, byte for
  // byte thanks to the binary mode, before the answer is set.
  ctx.Returns(std::string(std::istreambuf_iterator<char>(arquivo), {}), 200, "application/octet-stream");
}

}  // namespace

std::string TextoDoValor(const json::Value& valor) {
  if (valor.is_null()) return {};
  // Returned before Serialize, which would add quotes and escapes: the string abc answers abc, not
  // "abc".
  if (valor.is_string()) return std::string(valor.get_string());
  return json::Serialize(valor);
}

int StatusProcesso(std::string_view resposta) {
  // The executor's own rule: a forwarded process answers as the executor's would.
  static const std::vector<std::string> textos = contracts::TextosErroExecutor();
  return contracts::StatusDoResultado(resposta, textos);
}

std::string CaminhoDownload(std::string_view pasta_programa, std::string_view filename) {
  // Five is the length of "temp/". The check also keeps substr(5) below from throwing on a shorter
  // name such as "tem".
  if (filename.size() < 5) return {};
  const std::string prefixo = platform::ascii::ToLower(filename.substr(0, 5));
  if (prefixo != "temp\\" && prefixo != "temp/") return {};
  std::string relativo(filename.substr(5));
  for (char& c : relativo) {
    // Done before the path is resolved, so that ".." steps written with '\' count as folder steps:
    // "temp\sub\..\r.txt" is looked up as "sub/../r.txt".
    if (c == '\\') c = '/';
  }
  // The folder is joined without a separator, hence the trailing '/' asked of `pasta_programa`.
  // The name's own prefix was cut off, so "TEMP\r.txt" also looks in the lower-case "temp".
  return product::CaminhoDentroDe(std::string(pasta_programa) + "temp", relativo);
}

void AdicionarServicosEncaminhados(TZoltDMBase& servidor, std::shared_ptr<const ForwardingDeps> deps,
                                   std::string pasta_programa) {
  rest::RestServer& rest = servidor.Rest();
  for (const Rota& rota : Rotas()) {
    if (!platform::ascii::IEquals(rota.root, servidor.Root())) continue;
    // `rota` refers to an element of the static table, not to the loop's variable, so the
    // reference outlives this function. `deps` is copied into each handler and shares ownership.
    rest.AddMethod(std::string(rota.metodo), [deps, &rota](rest::Context& ctx) {
      std::string texto;
      // The value becomes text while the executor is still held; the status and the answer are
      // worked out after it was given back.
      ExecutarNoClient(
          ctx, [&](IServicoModulo& m) { texto = TextoDoValor(rota.chamar(ctx, m)); }, *deps);
      // Needs its own statement before Returns, because the next line moves `texto` away.
      const int status = rota.processo ? StatusProcesso(texto) : 200;
      ctx.Returns(std::move(texto), status, std::string(rest::kContentTypeJson));
    });
  }
  if (platform::ascii::IEquals(servidor.Root(), "TVemoDMProcesso")) {
    // The folder can be moved because no other handler uses it; the handler then owns its copy.
    rest.AddMethod("Download", [deps, pasta = std::move(pasta_programa)](rest::Context& ctx) {
      Download(ctx, *deps, pasta);
    });
  }
  if (platform::ascii::IEquals(servidor.Root(), "TVemoDMDadosGerais")) {
    // Published without a request context: it sets no answer of its own.
    rest.AddMethod("GetPID", [](rest::Context& ctx) { ctx.Returns({}); });
  }
}

void AdicionarServicosNegocio(TZoltDMServerContainer& container, std::shared_ptr<const ForwardingDeps> deps,
                              std::string pasta_programa) {
  // A root has to be listed here as well as in Rotas(): rows of a root missing here are never
  // added to a server. All servers share one `deps`, while the folder is copied for each, though
  // only TVemoDMProcesso keeps it.
  for (std::string_view root : {"TVemoDMMenus", "TVemoDMConsulta", "TVemoDMDadosGerais", "TVemoDMDadosObjetos",
                                "TVemoDMCadastros", "TVemoDMRelatorio", "TVemoDMProcesso"}) {
    AdicionarServicosEncaminhados(container.Servidor(root), deps, pasta_programa);
  }
}

}  // namespace jobs::server
