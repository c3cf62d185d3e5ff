/*
 * Gates executor calls on the API token stored in the database. A validator copies that token
 * once, at construction, and compares later calls with the copy. The request form of SecureClient
 * takes the token and two flags out of the request, validates, and then asks the caller's function
 * for an executor; the other form is given the token and passes both flags as false. An exception
 * while a flag is read is shown and the flag counts as false, while a refused token and the pool's
 * own exceptions reach the caller.
 */
#include "jobs/server/token_validator.h"


#include <exception>
#include <utility>

#include "platform/os/ascii.h"
#include "platform/cipher/cipher.h"
#include "platform/db/connection.h"
#include "platform/rest/json.h"
#include "platform/rest/logging.h"

namespace jobs::server {
namespace {

namespace json = platform::json;
namespace log = platform::log;

constexpr std::string_view kInstancia = "TnTokenValidador";

bool EhBranco(std::string_view texto) { return platform::ascii::Trim(texto).empty(); }

void Exibir(const ExibirErro& exibir, std::string_view texto) {
  if (exibir) {
    exibir(texto);
  } else {
    log::Write(log::kError, kInstancia, texto);
  }
}

// The value of the first query item named `nome` (any case), decoded.
std::string ItemDaQuery(const platform::rest::Request& request, std::string_view nome) {
  for (const auto& [n, v] : request.params) {
    if (platform::ascii::IEquals(n, nome)) return v;
  }
  return {};
}

// The packages' text-to-Boolean rule: "true" in any case, or a number other than 0.
bool TextoVerdadeiro(std::string_view texto) {
  texto = platform::ascii::Trim(texto);
  if (platform::ascii::IEquals(texto, "true")) return true;
  double numero = 0;
  // The number is looked at only after a successful parse, so "-0.5" gives true, while "0" and
  // "sim" give false.
  return platform::ascii::ParseDouble(texto, numero) && numero != 0;
}

}  // namespace

std::string LerTokenArmazenado() {
  platform::db::TnDMConexao* conexao = platform::db::nDMConexao();
  if (conexao == nullptr) return {};
  platform::db::ResultSetPtr ds = conexao->ExecutarSQL("select TOKENAPIVEMO from OPCAOSISTEMA");
  if (!ds || ds->Eof() || ds->FieldCount() == 0) return {};
  return ds->Fields(0).AsString();
}

TnTokenValidador::TnTokenValidador() : TnTokenValidador(LerTokenArmazenado()) {}

// The flag is computed from the member, since the parameter has already been moved from. This
// relies on FDataBaseToken being declared before tem_token_ in the class.
TnTokenValidador::TnTokenValidador(std::string token_armazenado)
    : FDataBaseToken(std::move(token_armazenado)), tem_token_(!EhBranco(FDataBaseToken)) {
  if (!tem_token_) {
    log::Write(log::kWarning, kInstancia,
               "Nenhum token da API configurado: as chamadas aos executores não são verificadas.");
  }
}

bool TnTokenValidador::ValidateToken(std::string_view token) const {
  if (!tem_token_) return true;
  // The length may show; the content must not.
  if (platform::cipher::ConstantTimeEquals(token, FDataBaseToken)) return true;
  throw ETokenApiInvalido();
}

std::string TokenDaRequisicao(const platform::rest::Request& request) {
  // The lower-cased copy serves only the search; the value comes from the parsed items, with its
  // case kept. The longer name must be tested first, because "_tokenapi" also contains "tokenapi".
  const std::string query = platform::ascii::ToLower(request.query);
  // "_tokenapi" anywhere selects that item, even when it is absent.
  if (query.find("_tokenapi") != std::string::npos) return ItemDaQuery(request, "_tokenapi");
  if (query.find("tokenapi") != std::string::npos) return ItemDaQuery(request, "tokenapi");
  return {};
}

bool LerEhExecutorJobs(std::string_view body, const ExibirErro& exibir) {
  try {
    json::Value doc = json::ParseOrNull(body);
    if (!doc.is_object()) return false;
    const json::Value* v = json::Find(doc, "pEhExecutorJobs");
    if (v == nullptr || v->is_null()) return false;
    return TextoVerdadeiro(json::AsString(*v, "0"));
  } catch (const std::exception& e) {
    Exibir(exibir, std::string("Erro ao ler o parâmetro \"pEhExecutorJobs\": \r\n") + e.what());
    return false;
  }
}

bool LerCriarNovoClient(const platform::rest::Request& request, const ExibirErro& exibir) {
  try {
    return platform::ascii::IEquals(ItemDaQuery(request, "_ACriarNovoClient"), "sim");
  } catch (const std::exception& e) {
    Exibir(exibir, std::string("Erro ao ler o parâmetro \"_ACriarNovoClient\": \r\n") + e.what());
    return false;
  }
}

ServerAppPtr SecureClient(platform::rest::Context& ctx, const TnTokenValidador& validador, const GetClientFunction& obter,
                            const ExibirErro& exibir) {
  const platform::rest::Request& request = ctx.request();
  const std::string token = TokenDaRequisicao(request);
  const bool job = LerEhExecutorJobs(request.body, exibir);
  // Short-circuits, so novo is never true without job, and a non-job call does not read the query
  // flag at all.
  const bool novo = job && LerCriarNovoClient(request, exibir);
  // A mismatch throws, so the result can be ignored and obter below is not reached.
  validador.ValidateToken(token);
  ServerAppPtr client = obter(job, novo);
  if (!client) ctx.Returns(std::string(kAcessoNegado), 401);
  return client;
}

// There is no context to answer 401 on, so an empty pointer from obter goes back to the caller,
// who must check for it.
ServerAppPtr SecureClient(std::string_view token, const TnTokenValidador& validador, const GetClientFunction& obter) {
  validador.ValidateToken(token);
  return obter(false, false);
}

}  // namespace jobs::server
