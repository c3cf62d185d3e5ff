// The query service: one page of a catalogue action's records (a query form or
// a registry data module) in the column-and-rows shape of the web client's
// grid, with the total count and the additional filters the client may switch.
//
//   /root/VemoDMConsultaPegar?_AActionName=TnCadEstab&_AsEcho=1&_AiDisplayStart=20&_AiDisplayLength=10
//   body {"Filter":{"NOMEESTAB":"%loja%"}}
//   -> {"sEcho":"1","aoColumns":[...],"aoLabels":[...],"aaData":[[...],...],
//       "iTotalDisplayRecords":10,"RecordCount":57,"additionalFilters":[...],
//       "additionalFiltersLabels":[...],"additionalFiltersActive":[...],"Message":""}
//
// One body serves the method form (TVemoExeDMServico), the interface form
// (TVemoServicoModulo.ConsultaPegar) and the job executor's module service;
// what differs between them is FormaConsulta and the options of OpcoesConsulta.
// A failure once the answer has started is answered, with status 200, in the
// member "Erro" after what was written; earlier failures are logged and raised.
//
// The core (ConsultarAcao) runs without the worker's frame, so the job
// executor can run it inside its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/db/connection.h"
#include "product/nconfig.h"
#include "worker/service_frame.h"

namespace platform::rest {
class RestServer;
}
namespace product {
class ClientDataSet;
}

namespace worker {

inline constexpr std::string_view kServicoConsulta = "VemoDMConsultaPegar";

// Where the body runs from: the method service or the module-service interface.
enum class FormaConsulta : uint8_t { kMetodo, kInterface };

// The request values, the same in both forms.
struct PedidoConsulta {
  std::string action_name;  // without the "act" prefix
  std::string s_echo;       // echoed; exactly "desc" also orders descending
  int32_t display_start = 0;
  int32_t display_length = 0;  // 0 or less: every record (up to OpcoesConsulta::limite_registros)
  int32_t order_by = -1;       // field index; -1: none
  std::string body;            // JSON object with Filter and the additional-filter members
};

struct OpcoesConsulta {
  FormaConsulta forma = FormaConsulta::kMetodo;
  // Interface form only: nConfig's UtilizarShowForm (off: the data module is
  // created alone, without its form being shown).
  bool utilizar_show_form = true;
  // The local date-time of the call: the overdue-debts and inactive-records
  // filters compare with it.
  platform::db::DataHora agora{};
  // The service's trace lines; none when empty.
  std::function<void(std::string_view)> trace;
  // The most rows one answer holds (nConfig's LimiteRegistrosConsulta); a
  // page that would hold more is answered with "Erro" (EnErroPaginacao), after
  // reading at most one row more, so the worker's memory never grows with the
  // result, whatever length the caller asks.
  int64_t limite_registros = product::kLimiteRegistrosConsultaPadrao;

  // The job executor's module service runs the method form with these three.
  // The caller's class name ShowForm receives; empty: the service's own.
  std::string_view dono_form;
  // The module's registration data is emptied once the page is written, as
  // the interface form always does.
  bool esvaziar_cadastro = false;
  // A body that is not a JSON object reads as one without "Filter", instead
  // of failing as such.
  bool corpo_invalido_sem_filtro = false;
};

// The query without the frame: resolves and opens the action, builds the
// filter, reads one page and answers the JSON text. A failure after "sEcho" is
// answered in "Erro" (the arrays left open are closed first, so the text stays
// JSON); it does not throw then. Collects the packages' messages for "Message"
// (the process's collector: call it where no other service runs, as the frame
// ensures). Uses the packages' process-wide catalogue and connection module.
std::string ConsultarAcao(const PedidoConsulta& pedido, const OpcoesConsulta& opcoes);

// The whole service inside the frame of `host`: trace lines to its local log,
// the date-time from its clock, UtilizarShowForm from nConfig for the interface
// form. A failure outside the answer is logged as
// "VemoDMConsultaPegar Erro: <message>" and raised again.
std::string ExecutarConsultaPegar(ServiceHost& host, const PedidoConsulta& pedido, FormaConsulta forma);
// The same with the variant's options: the form and the last three members of
// OpcoesConsulta are taken from `variante`, the others from the host.
std::string ExecutarConsultaPegar(ServiceHost& host, const PedidoConsulta& pedido, const OpcoesConsulta& variante);

// Adds the method service VemoDMConsultaPegar to `server`. `host` must outlive
// the server. Call while configuring the server.
void AdicionarServicoConsulta(platform::rest::RestServer& server, ServiceHost& host);

// ---- Pieces of the body, exposed for their tests (pure; safe for concurrent use) ----

// The action name after the product's renames: NCTBDCPLANOESPEC (any case)
// runs NCTBDCPLANOESPECHOLVI; NFPADCEVENTOBRISELPORFILIAL without a
// CODIGOESTAB in the body runs NFPADCEVENTOBRISEL.
std::string ResolverNomeAcao(std::string_view nome, std::string_view corpo);

// The order text of a paged fetch: the field `campo_ordem` of `ds` (none when
// -1), then each field of the primary-key list (";"-separated; a last item "~"
// and empty items are left out; a field already named is not repeated), each
// followed by " desc" when `descendente`, joined by ",". Fields are written as
// their column expressions, the names the filters use (a key name that is no
// field of `ds` as it is). The key comes last so that records equal in the
// order field keep one order on every database and the pages partition the
// result. Throws EnErroPacote("EListError") for a field index out of range.
std::string OrdemPaginada(const product::ClientDataSet& ds, int campo_ordem,
                          std::string_view chave_primaria, bool descendente);

// Lower-casing of filter values. The method form lower-cases like the
// product's locale (UTF-8: ASCII, Latin-1, Latin Extended-A, Greek and
// Cyrillic capitals); the interface form lower-cases ASCII letters only and
// then drops U+0081 and U+0192.
std::string MinusculasLocale(std::string_view texto);
std::string MinusculasInterface(std::string_view texto);

}  // namespace worker
