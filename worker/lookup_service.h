// The company and person look-ups: an integrating client maps its own records
// onto the product's database by federal tax number.
//
// Company: the company and branch codes of the one branch that carries a tax
// number (optionally of a company of a given name), with the company's
// central-time setting on request. Person: the customer and supplier accounts
// of the person with a tax number in a company's person group, added to the
// client's document.
//
// Each exists as a method service (/root/VemoDmDadosGeraisPegarDadosEmpresa,
// /root/VemoDmDadosGeraisPegarDadosPessoa; HTTP threads) and as a
// TVemoServicoModulo method (main thread), sharing one body run in the service
// frame. Every value from the request is a bound parameter.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/rest/json.h"
#include "worker/service_frame.h"

namespace platform::db {
class TnDMConexao;
}
namespace platform::rest {
class RestServer;
}

namespace worker {

// ---- Company look-up ---------------------------------------------------------------

// One call's inputs as the client sent them.
struct PedidoDadosEmpresa {
  std::string organization;   // URL-encoded once more; "null": no organisation
  std::string inscr_federal;  // the tax number, formatted or not
  std::string horacent;       // exactly "true" asks for HORACENT
};

// The tax-number kind a number of that many characters (after trimming) is
// formatted with: 11 gives 0, 12 gives 2, any other count 1.
int TipoInscricaoPorTamanho(std::string_view inscr_federal);

// The LIKE pattern of a company name: every "&" that does not stand alone
// between blanks (or the text's ends) becomes "_": "A&B" finds "A&B" and
// "AxB", "A & B" stays as it is. The name's own "%" and "_" stay wildcards.
std::string PadraoNomeEmpresa(std::string_view organizacao);

// The answer text: {"CodigoEmpresa": "<code>", "CodigoEstab": "<code>"} (and
// "HORACENT": "<setting or 0>" when asked) for exactly one branch, else
// {"Erro": "<text>"} naming the organisation and the formatted number; a blank
// after each colon and comma, every value escaped as JSON. Runs on
// `conexao`'s main connection: callers hold the container lock. Throws when a
// statement fails.
std::string MontarDadosEmpresa(platform::db::TnDMConexao& conexao, const PedidoDadosEmpresa& pedido);

// The whole call of either form: enters the frame, reads the request with
// `ler_pedido` (a missing parameter fails the call), answers the text. A
// failure is logged as "PegarDadosEmpresa Erro: <message>" (both forms alike)
// and raised again. Safe for concurrent use (the frame serialises).
std::string ExecutarPegarDadosEmpresa(ServiceHost& host, const std::function<PedidoDadosEmpresa()>& ler_pedido);

// ---- Person look-up ----------------------------------------------------------------

// The document `dados` (blank: "{}") with the top-level members "CONTACTBCLI"
// and "CONTACTBFOR" set (integers, -1 when not stored) when member "Filter"'s
// CODIGOEMPRESA has a person group and INSCRFEDERAL (formatted or as digits)
// names a person; otherwise unchanged. Throws for a text that is not JSON, a
// document without an object "Filter" or a company code that is not an
// integer, and when a statement fails. Callers hold the container lock.
platform::json::Value MontarDadosPessoa(platform::db::TnDMConexao& conexao, std::string_view dados);

// The whole call of either form in the frame; failures are raised, not logged.
// Safe for concurrent use.
platform::json::Value ExecutarPegarDadosPessoa(ServiceHost& host, std::string_view dados);

// ---- Method forms ------------------------------------------------------------------

// Adds /root/VemoDmDadosGeraisPegarDadosEmpresa (_AOrganization and
// _AInscrFederal required, horacent optional) and
// /root/VemoDmDadosGeraisPegarDadosPessoa (the body) to `server`; both answer
// JSON with status 200. `host` must outlive the server. Call while configuring
// the server.
void AdicionarServicosConsultaCadastral(platform::rest::RestServer& server, ServiceHost& host);

}  // namespace worker
