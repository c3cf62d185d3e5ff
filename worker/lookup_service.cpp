/*
 * Answers two registry look-ups: the branch that holds a federal inscription, and the accounting
 * accounts of a person within a company's person group. A registered method reads the request, an
 * Executar function enters the service frame and takes the host's connection, and a Montar
 * function runs the queries and builds the answer. The company look-up reports no match or several
 * matches as an "Erro" document. The person look-up hands back the document it received, with
 * account members added once both group and person are found.
 */
#include "worker/lookup_service.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>

#include "platform/db/connection.h"
#include "platform/os/ascii.h"
#include "platform/os/utf8.h"
#include "platform/rest/http_types.h"
#include "platform/rest/rest_server.h"
#include "product/tax_number.h"
#include "worker/general_services.h"
#include "worker/object_data_service.h"

namespace worker {

namespace db = platform::db;
namespace rest = platform::rest;
namespace json = platform::json;
namespace ascii = platform::ascii;

namespace {

// Ends inside its WHERE clause on purpose: MontarDadosEmpresa appends the optional name condition,
// the order and the limit.
constexpr std::string_view kSqlFiliais =
    "SELECT E.CODIGOEMPRESA, E.CODIGOESTAB FROM ESTAB E "
    "INNER JOIN EMPRESA M ON M.CODIGOEMPRESA = E.CODIGOEMPRESA "
    "WHERE E.INSCRFEDERAL = :InscrFederal";
constexpr std::string_view kSqlHoraCent = "SELECT HORACENT FROM CFGEMPRESAFPA WHERE CODIGOEMPRESA = :CodigoEmpresa";
constexpr std::string_view kSqlGrupo = "SELECT CODIGOGRUPESSOA FROM CFGPLANOESPEC WHERE CODIGOEMPRESA = :CodigoEmpresa";
// Matches the number as given or as cleaned by LimparStrToInscricaoFederal. The order matters
// because only the first row is read, so the lowest code wins when several people match.
constexpr std::string_view kSqlPessoa =
    "SELECT CODIGOPESSOA FROM PESSOA WHERE INSCRFEDERAL = :InscrFederal OR INSCRFEDERAL = :Digitos "
    "ORDER BY CODIGOPESSOA";
constexpr std::string_view kSqlContas =
    "SELECT CONTACTBCLI, CONTACTBFOR FROM GRUPESSOACONTACTB "
    "WHERE CODIGOGRUPESSOA = :CodigoGrupo AND CODIGOPESSOA = :CodigoPessoa";

// The connection stays the host's. Both callers already hold the frame when they ask for it.
db::TnDMConexao& ConexaoDoHost(ServiceHost& host) {
  db::TnDMConexao* con = host.Conexao();
  if (!con) throw std::runtime_error("O programa não tem módulo de conexão");
  return *con;
}

// An object of text members written with a blank after each colon and each
// comma, as the clients of the company look-up have always received it; names
// and values escaped as the JSON writer escapes them, so no value can add
// members of its own.
std::string ObjetoDeTextos(std::initializer_list<std::pair<std::string_view, std::string_view>> membros) {
  std::string texto = "{";
  for (const auto& [nome, valor] : membros) {
    // A length of 1 means only the opening brace is there, so the first member gets no comma. Two
    // members give {"CodigoEmpresa": "1", "CodigoEstab": "2"}, with codes quoted as text.
    if (texto.size() > 1) texto += ", ";
    texto += '"';
    json::AppendEscaped(texto, nome);
    texto += "\": \"";
    json::AppendEscaped(texto, valor);
    texto += '"';
  }
  texto += '}';
  return texto;
}

// A stored value as an integer; -1 when it is missing, null or not a whole
// number.
int64_t InteiroOuMenosUm(const db::Valor* valor) {
  if (!valor || valor->IsNull()) return -1;
  if (valor->IsInteger()) return valor->AsInteger();
  if (valor->IsString()) return ascii::ParseInt64(ascii::Trim(valor->AsString())).value_or(-1);
  return -1;
}

// No row and an unusable value both give -1, which the callers take as "not found"; a stored -1
// therefore counts as not found too.
int64_t PrimeiroInteiro(db::TnDMConexao& conexao, std::string_view sql, const db::Parametros& params) {
  db::ResultSetPtr rs = conexao.ExecutarSQL(sql, params);
  return rs->Eof() ? -1 : InteiroOuMenosUm(&rs->Fields(0));
}

// Filter.CODIGOEMPRESA: a number or a text holding one.
int64_t CodigoEmpresaDoFiltro(const json::Value& filtro) {
  const json::Value& v = json::Get(filtro, "CODIGOEMPRESA");
  std::optional<int64_t> codigo;
  // A number not held as a 64-bit integer, such as 1.5, fills neither branch and ends in the
  // exception, as does text that does not parse.
  if (v.is_int64()) codigo = v.get_int64();
  if (const auto* s = v.if_string()) codigo = ascii::ParseInt64(ascii::Trim(std::string_view(s->data(), s->size())));
  if (!codigo) throw std::runtime_error("Filter.CODIGOEMPRESA não é um número inteiro: " + json::Serialize(v));
  return *codigo;
}

}  // namespace

// ---- Company look-up ---------------------------------------------------------------

int TipoInscricaoPorTamanho(std::string_view inscr_federal) {
  // Counts characters, not digits, after trimming, so punctuation adds to the length. Any length
  // other than 11 or 12, zero included, gives 1.
  switch (platform::utf8::CountCharacters(ascii::Trim(inscr_federal))) {
    case 11:
      return 0;
    case 12:
      return 2;
    default:
      return 1;
  }
}

// Builds the LIKE pattern for a company name: an '&' touching other text becomes '_', which
// matches any single character, while one standing alone between blanks or at an end is kept. "A&B
// & C" becomes "A_B & C".
std::string PadraoNomeEmpresa(std::string_view organizacao) {
  std::string padrao(organizacao);
  for (size_t i = 0; i < organizacao.size(); ++i) {
    if (organizacao[i] != '&') continue;
    const bool sozinho = (i == 0 || organizacao[i - 1] == ' ') &&
                         (i + 1 == organizacao.size() || organizacao[i + 1] == ' ');
    if (!sozinho) padrao[i] = '_';
  }
  return padrao;
}

std::string MontarDadosEmpresa(db::TnDMConexao& conexao, const PedidoDadosEmpresa& pedido) {
  const std::string organizacao = rest::UrlDecode(pedido.organization);
  // The literal text "null" switches the name condition off; an empty name does not, and is still
  // compared.
  const bool com_organizacao = organizacao != "null";
  const std::string_view inscr = ascii::Trim(pedido.inscr_federal);
  const std::string formatada = product::FormatarInscrFederal(TipoInscricaoPorTamanho(inscr), inscr);

  std::string sql(kSqlFiliais);
  db::Parametros params = {{"InscrFederal", formatada}};
  if (com_organizacao) {
    // Only connection type 0 gets the pattern; the others compare the decoded name with "=".
    // Either way the name travels as a bound parameter, never as SQL text.
    if (conexao.PegarTipoCon() == 0) {
      sql += " AND M.NOMEEMPRESA LIKE :Organizacao";
      params.push_back({"Organizacao", PadraoNomeEmpresa(organizacao)});
    } else {
      sql += " AND M.NOMEEMPRESA = :Organizacao";
      params.push_back({"Organizacao", organizacao});
    }
  }
  // Two rows tell every outcome apart.
  sql += " ORDER BY E.CODIGOEMPRESA, E.CODIGOESTAB LIMIT 2";
  db::ResultSetPtr filiais = conexao.ExecutarSQL(sql, params);

  const std::string da_organizacao = com_organizacao ? "da organização \"" + organizacao + "\"" : std::string();
  if (filiais->RecordCount() == 0) {
    return ObjetoDeTextos({{"Erro", "Não foi encontrada no Orvane uma filial " +
                                        (com_organizacao ? da_organizacao + " e " : std::string()) +
                                        "com a inscrição federal \"" + formatada + "\""}});
  }
  if (filiais->RecordCount() > 1) {
    return ObjetoDeTextos({{"Erro", "Existem diversas filiais " +
                                        (com_organizacao ? da_organizacao + " " : std::string()) +
                                        "que possuem a inscrição federal \"" + formatada + "\""}});
  }

  // Kept as a database value so that the next query binds it with its own type; the text copy is
  // for the answer.
  const db::Valor codigo_empresa = filiais->Fields(0);
  const std::string empresa = codigo_empresa.AsString();
  const std::string estab = filiais->Fields(1).AsString();
  // Only the exact text "true" adds HORACENT; with anything else the second query is not run.
  if (pedido.horacent != "true") return ObjetoDeTextos({{"CodigoEmpresa", empresa}, {"CodigoEstab", estab}});
  db::ResultSetPtr cfg = conexao.ExecutarSQL(kSqlHoraCent, {{"CodigoEmpresa", codigo_empresa}});
  std::string horacent = cfg->Eof() ? std::string() : cfg->Fields(0).AsString();
  // A company without a configuration row and one with an empty value both answer "0".
  if (horacent.empty()) horacent = "0";
  return ObjetoDeTextos({{"CodigoEmpresa", empresa}, {"CodigoEstab", estab}, {"HORACENT", horacent}});
}

// The request is read through a callback so that a failure in reading it also happens inside the
// frame and reaches the same handler. Unwinding leaves the frame before the handler runs.
// LogarERelancar must not return, since nothing after it supplies a result.
std::string ExecutarPegarDadosEmpresa(ServiceHost& host, const std::function<PedidoDadosEmpresa()>& ler_pedido) {
  try {
    FrameGuard frame(host);
    const PedidoDadosEmpresa pedido = ler_pedido();
    return MontarDadosEmpresa(ConexaoDoHost(host), pedido);
  } catch (...) {
    LogarERelancar("PegarDadosEmpresa");
  }
}

// ---- Person look-up ----------------------------------------------------------------

json::Value MontarDadosPessoa(db::TnDMConexao& conexao, std::string_view dados) {
  json::Value doc = json::Parse(dados);
  const json::Value* filtro = json::Find(doc, "Filter");
  if (!filtro || !filtro->is_object()) throw std::runtime_error("O documento não tem o objeto \"Filter\"");
  const int64_t codigo_empresa = CodigoEmpresaDoFiltro(*filtro);
  std::string inscr = json::GetString(*filtro, "INSCRFEDERAL");
  // A number that passes the check is replaced by its Numero() form; one that fails is searched
  // for as received, not rejected.
  if (product::TnInscricaoFederal verificada; verificada.Verificar(inscr)) inscr = verificada.Numero();

  const int64_t grupo = PrimeiroInteiro(conexao, kSqlGrupo, {{"CodigoEmpresa", db::Valor(codigo_empresa)}});
  // A missing group, like a missing person below, is no error: the caller gets its document back
  // without the account members.
  if (grupo == -1) return doc;
  const int64_t pessoa = PrimeiroInteiro(
      conexao, kSqlPessoa, {{"InscrFederal", inscr}, {"Digitos", product::LimparStrToInscricaoFederal(inscr)}});
  if (pessoa == -1) return doc;

  db::ResultSetPtr contas = conexao.ExecutarSQL(
      kSqlContas, {{"CodigoGrupo", db::Valor(grupo)}, {"CodigoPessoa", db::Valor(pessoa)}});
  // With group and person known, both members are always written, and -1 stands for a missing row
  // or account. Absent members thus mean that the search stopped earlier.
  const bool achou = !contas->Eof();
  json::Object& obj = doc.as_object();
  json::Set(obj, "CONTACTBCLI", InteiroOuMenosUm(achou ? &contas->Fields(0) : nullptr));
  json::Set(obj, "CONTACTBFOR", InteiroOuMenosUm(achou ? &contas->Fields(1) : nullptr));
  return doc;
}

// Parsing happens inside the frame as well, and exceptions go straight to the caller without
// passing through LogarERelancar.
json::Value ExecutarPegarDadosPessoa(ServiceHost& host, std::string_view dados) {
  FrameGuard frame(host);
  return MontarDadosPessoa(ConexaoDoHost(host), dados);
}

// ---- Method forms ------------------------------------------------------------------

void AdicionarServicosConsultaCadastral(rest::RestServer& server, ServiceHost& host) {
  // The handlers keep this pointer, so the host must outlive the server.
  ServiceHost* h = &host;
  server.AddMethod("VemoDmDadosGeraisPegarDadosEmpresa", [h](rest::Context& ctx) {
    // Capturing the context by reference works because the callback is called before
    // ExecutarPegarDadosEmpresa returns.
    std::string resposta = ExecutarPegarDadosEmpresa(*h, [&ctx] {
      return PedidoDadosEmpresa{.organization = ctx.InputUtf8("_AOrganization"),
                                .inscr_federal = ctx.InputUtf8("_AInscrFederal"),
                                .horacent = PegarInputOpcional(ctx, "horacent")};
    });
    // "Erro" documents also leave with status 200, so clients must look at the members to tell the
    // outcome.
    ctx.Returns(std::move(resposta), 200, std::string(rest::kContentTypeJson));
  });
  server.AddMethod("VemoDmDadosGeraisPegarDadosPessoa", [h](rest::Context& ctx) {
    ctx.Returns(json::Serialize(ExecutarPegarDadosPessoa(*h, ctx.request().body)), 200,
                std::string(rest::kContentTypeJson));
  });
}

}  // namespace worker
