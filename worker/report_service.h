// The report service: runs one report of the action catalogue with the
// parameters of the request body, exports it and answers the file.
//
//   /root/VemoDMRelatorioExecutar?_AActionName=TnCtbRelEstab&_ATipoRetorno=nrwexCsv&_ABase64=false
//   body {"reportParameters":{"CODIGOEMPRESA":"1"}}
//   -> {"PageCount":1,"Size":123,"Data":"Código;Nome;...","Message":"","ErrosRelatorio":[]}
//
// One body serves the method form (TVemoExeDMServico) and the interface form
// (TVemoServicoModulo.RelatorioExecutar). Every failure of the run, the
// inputs included, is answered with status 200 in the member "Erro" after
// the members written before it; only a failure of the frame is logged as
// "VemoDMRelatorioExecutar Erro: <message>" and raised.
//
// Both report engines of the product (FastReport for report kinds 4 and 6,
// the product's own otherwise) run on product::ShowReport; they differ in how
// an export type chooses its format and in the bands they may leave out.
// The export goes to a file in the packages' temporary folder, is copied
// into the answer in pieces and removed.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/db/connection.h"
#include "platform/rest/json.h"
#include "worker/service_frame.h"

namespace platform::rest {
class RestServer;
}

namespace worker {

inline constexpr std::string_view kServicoRelatorio = "VemoDMRelatorioExecutar";

// The request values, the same in both forms.
struct PedidoRelatorio {
  std::string action_name;     // without the "act" prefix
  std::string tipo_retorno;    // an export-type name, or "npqExportN"
  std::string base64;          // "True" (any case): "Data" in Base64
  std::string valor_randomico; // "Sim" (any case): the packages fill required parameters
  std::string body;
};

// The whole service inside the frame of `host`. `ler` reads the request: in
// the method form it raises the REST layer's error for a missing URL
// parameter, which is answered in "Erro" like any failure of the run.
std::string ExecutarRelatorioExecutar(ServiceHost& host, const std::function<PedidoRelatorio()>& ler);

// Adds the method service VemoDMRelatorioExecutar to `server`. `host` must
// outlive the server. Call while configuring the server.
void AdicionarServicoRelatorio(platform::rest::RestServer& server, ServiceHost& host);

// The release-period check ("ValidationVemo") of `parametros` against the
// periods released in LIBERACAORELATORIOHOLVI; every value is bound. Throws
// std::runtime_error with the service's message for a date outside a
// released period, EnErroPacote("EConvertError") for a value that is not a
// date in the process's short date format.
void VerificarPeriodoLiberado(platform::db::TnDMConexao& conexao, const platform::json::Object& validacao,
                              const platform::json::Object& parametros);

// A date in the process's short date format (product::FormatSettings): day,
// month and year in the format's order, split at its date separator; a
// two-digit year is of this century. Throws EnErroPacote("EConvertError").
platform::db::DataHora LerDataCurta(std::string_view texto);

}  // namespace worker
