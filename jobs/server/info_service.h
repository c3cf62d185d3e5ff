// The information service of the two `TnInfo` servers ("root" and "TnInfo"):
// `Info` answers the server's information document, whole or by section, with
// no token and no active request.
//
// Sections, chosen by the URL parameter text (lower-cased; items holding
// "tokenapi" are dropped first). Empty gives all of them in this order:
// "Versao", "InfoBancoDados", "InfoServicos", "InfoErros", "RequestsAtivas",
// "Erros", "EstatisticasRequests", "ServerInfo", "Processos". Otherwise
// "requestsativas" gives "RequestsAtivas" and "Erros", "totalrequests"
// "EstatisticasRequests", "infoservidor" "ServerInfo", "processos"
// "Processos"; any other text an empty object.
//
//   AdicionarServicoInfo(container.Servidor("TnInfo"),
//                        FontesInfoDoContainer(container, estatisticas, erros, config));
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/pools/process_report.h"
#include "jobs/server/forwarding.h"
#include "jobs/server/zolt_statistics.h"
#include "platform/os/process_table.h"
#include "platform/rest/json.h"

namespace jobs::server {

class TZoltDMBase;
class TZoltDMServerContainer;

// The configuration values the document shows; read at each request.
using LeitorConfigInfo = std::function<ConfigInfoServidor()>;

// What the document is built from. Every reader runs at each request, on the
// HTTP threads, and must be safe for concurrent use.
struct FontesInfo {
  explicit FontesInfo(ZoltEstatisticas& e) : estatisticas(e) {}

  ZoltEstatisticas& estatisticas;  // must outlive the service
  LeitorConfigInfo config;         // required for "ServerInfo"
  // The error ring ("InfoErros", "Erros"); none reads as a ring without entries.
  const TnErrosRequest* erros = nullptr;
  // "InfoServicos"; an empty object when unset.
  std::function<platform::json::Object()> servicos;
  // "InfoBancoDados". Default: InfoBancoDadosJSON.
  std::function<platform::json::Value()> banco;
  // The machine's processes and physical memory in bytes. Default: /proc.
  std::function<std::vector<platform::os::ProcessInfo>()> processos;
  std::function<uint64_t()> memoria_maquina;
};

// The document for `param`; empty text when building it fails.
std::string InfoJSON(std::string_view param, const FontesInfo& fontes);

// The packages' connection module as {"Nome", "Tipo" (connection kind),
// "Driver" ("sqlite" or "postgres")}; {} without a module.
platform::json::Value InfoBancoDadosJSON();

// The process report of every program cuts credentials the same way.
using broker::pools::RemoverCredenciais;

// The process list (`ListarProcessosJSON`): {"Executaveis": [...], "Totais":
// [...]}. Listed are the processes whose executable name (or, without one, the
// command line), upper-cased, starts with "VEMO" or "ZOLT", each as {"Nome"
// (command line lower-cased, credentials removed), "Base" (after "/con:" up to
// the next blank, quotes dropped), "Inicio" (start time, "dd/mm/yyyy
// hh:nn:ss"), "Threads", "PID", "Memoria" (resident memory, "<MB> MB"),
// "MemoriaTotal" (the machine's memory, "<MB> MB")}, all texts. "Totais" has
// {"Base", "Total"} per distinct non-blank base in name order, then
// {"Base": "Total", "Total": processes with a base}.
platform::json::Object ListarProcessosJSON(const std::vector<platform::os::ProcessInfo>& processos,
                                           uint64_t memoria_maquina);

// "InfoServicos" of `container`: one member per business REST server
// ("VemoDMMenus", "VemoDMRelatorio", "VemoDMConsulta", "VemoDMDadosGerais",
// "VemoDMDadosObjetos", "VemoDMCadastros", "VemoDMIntegracao",
// "VemoDMProcesso", "ZoltDMJobs"), each {"Root", "Servicos": [names]}.
platform::json::Object InfoServicosJSON(TZoltDMServerContainer& container);

// The sources of a running server: the container's business servers, the
// process's error ring (ErrosRequest), the connection module and /proc.
// `container` and `estatisticas` must outlive the service.
FontesInfo FontesInfoDoContainer(TZoltDMServerContainer& container, ZoltEstatisticas& estatisticas,
                                 TnErrosRequest& erros, LeitorConfigInfo config);

// Adds `Info` to `servidor`. Before the listener serves.
void AdicionarServicoInfo(TZoltDMBase& servidor, FontesInfo fontes);

}  // namespace jobs::server
