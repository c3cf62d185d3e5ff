// The object data service: describes one catalogue action's object (a registry
// form, a dataset form or a process parameter form) to the web client so that
// it can draw its input form, with the values of one stored record and the
// establishments of a company when asked.
//
// Two forms share one body: the method service /root/VemoDMDadosObjetosPegar
// (URL parameters, HTTP threads) and TVemoServicoModulo::PegarDadosObjeto
// (main thread). Both run in the service frame with the message collector
// installed; the document itself is built by MontarDadosObjeto, which needs
// neither, so that the job executor can serve the same answer in its own frame.
//
// Also here: the helpers other services use (CriarJSONStringEscapada,
// GetEstabListByEmpresa, PegarInputOpcional).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/rest/json.h"
#include "product/tax_number.h"
#include "worker/service_frame.h"

namespace platform::db {
class TnDMConexao;
}
namespace platform::rest {
class Context;
class RestServer;
}  // namespace platform::rest

namespace worker {

// ---- Helpers shared with other services (safe for concurrent use) --------------

// A JSON string value of `texto` with every "\" doubled; the serialiser then
// escapes it as usual, so the client reads two backslashes where there was one.
platform::json::Value CriarJSONStringEscapada(std::string_view texto);

// The federal registration without its formatting (the packages' routine).
using product::LimparStrToInscricaoFederal;

// The establishments of company `codigo_empresa`, one object per row of ESTAB:
// Codigo, Nome ("<name> - <short name>", each trimmed), InscricaoFederal
// (LimparStrToInscricaoFederal), texts escaped (CriarJSONStringEscapada) unless
// `dobrar_barras` is false, in establishment code order.
// The code is bound as a parameter; a code that is not a whole number matches
// no company (CODIGOEMPRESA is an integer column). A failure is logged as
// "GetEstabListByEmpresa(<code>) Erro: <message>" and raised again. Runs on
// `conexao`'s main connection: callers hold the container lock.
platform::json::Array GetEstabListByEmpresa(platform::db::TnDMConexao& conexao,
                                            std::string_view codigo_empresa, bool dobrar_barras = true);

// The URL parameter `nome` (name matched ignoring case), or the empty text when
// the request does not carry it.
std::string PegarInputOpcional(const platform::rest::Context& ctx, std::string_view nome);

// ---- The document ------------------------------------------------------------------

enum class FormaServico { kMetodo, kInterface };

// What one call asks for.
struct PedidoDadosObjeto {
  std::string action_name;     // without its "act" prefix
  std::string chave_registro;  // primary-key values of a stored record; empty: none
  std::string campos_ignorar;  // field names joined by "|" whose values are not sent
  // The company whose establishments are listed; nullopt: no EstabList.
  std::optional<std::string> codigo_empresa;
};

// Where the call runs. The callbacks are read while the document is built.
struct AmbienteDadosObjeto {
  FormaServico forma = FormaServico::kMetodo;
  // Interface form: open through the action's form (nConfig's UtilizarShowForm);
  // otherwise the data module alone. The method form always opens the form.
  bool utilizar_show_form = true;
  // Establishment lists run here; required when a company code is asked for.
  platform::db::TnDMConexao* conexao = nullptr;
  // The product version text (OrvaneVersao).
  std::function<std::string()> versao;
  // The text the message collector holds so far (Message, and the tail of a
  // failure's message).
  std::function<std::string()> mensagens;
  // Texts with every "\" doubled (CriarJSONStringEscapada), as the worker's
  // clients read them; the job executor sends them as they are.
  bool dobrar_barras = true;
};

// Builds the answer document and returns its JSON text. Opens the action's
// object (a missing action fails), loads the record, fills the field entries
// and frees the object again on every way out. A failure once the object is
// being opened carries "\r\n\r\n" + the collected messages after its message.
// Not logged here. Uses the product's data modules and the message hook: the
// caller serialises (the container lock).
std::string MontarDadosObjeto(const PedidoDadosObjeto& pedido, const AmbienteDadosObjeto& ambiente);

// ---- The service in the worker's frame ------------------------------------------

// The whole call of either form: enters the frame, installs the collector
// (messages appended), reads the request with `ler_pedido` (its failures count
// as the call's), builds the document on the host's connection module and
// version. A failure is logged as "VemoDMDadosObjetosPegar Erro: <message>\r\n"
// and raised again; the frame is left either way. The interface form reads
// UtilizarShowForm from nConfig. Safe for concurrent use (the frame serialises).
std::string ExecutarPegarDadosObjeto(ServiceHost& host, FormaServico forma,
                                     const std::function<PedidoDadosObjeto()>& ler_pedido);

// What another caller of the body changes (the job executor's module service:
// the method form, its own log instance, texts not doubled).
struct VarianteDadosObjeto {
  FormaServico forma = FormaServico::kMetodo;
  // The log instance of the failure line; empty: the form's service class.
  std::string_view instancia;
  bool dobrar_barras = true;
};
std::string ExecutarPegarDadosObjeto(ServiceHost& host, const VarianteDadosObjeto& variante,
                                     const std::function<PedidoDadosObjeto()>& ler_pedido);

// The interface form's request: an empty company code asks for no list.
PedidoDadosObjeto PedidoDaInterface(std::string action_name, std::string chave_registro,
                                    std::string campos_ignorar, std::string codigo_empresa);

// Adds /root/VemoDMDadosObjetosPegar to `server`: _AActionName required,
// _AChavePrimariaRegistroCarregar and _ACamposIgnorar optional, EstabList
// whenever _ACodigoEmpresaForEstabList is present (even empty); answers the
// document with status 200. `host` must outlive the server. Call while
// configuring the server.
void AdicionarServicoDadosObjeto(platform::rest::RestServer& server, ServiceHost& host);

}  // namespace worker
