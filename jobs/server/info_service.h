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
//   ServerInfoSources leituras(container, config);
//   InfoServiceInputs fontes(estatisticas, leituras);
//   fontes.erros = &erros;
//   AdicionarServicoInfo(container.Servidor("TnInfo"), fontes);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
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
using InfoConfigReader = std::function<ServerInfoConfig()>;

// What the document reads of the server and its machine, at each request.
// Thread rule: safe for concurrent use (the HTTP threads read it).
class InfoSources {
 public:
  virtual ~InfoSources() = default;
  // "ServerInfo"'s configuration values.
  virtual ServerInfoConfig Config() = 0;
  // "InfoServicos".
  virtual platform::json::Object Services() = 0;
  // "InfoBancoDados".
  virtual platform::json::Value Database() = 0;
  // The machine's processes and its physical memory in bytes ("Processos").
  virtual std::vector<platform::os::ProcessInfo> Processes() = 0;
  virtual uint64_t MachineMemory() = 0;
};

// What the document is built from. The references must outlive the service.
struct InfoServiceInputs {
  InfoServiceInputs(ZoltEstatisticas& e, InfoSources& l) : estatisticas(e), leituras(l) {}

  ZoltEstatisticas& estatisticas;
  InfoSources& leituras;
  // The error ring ("InfoErros", "Erros"); none reads as a ring without entries.
  const RequestErrors* erros = nullptr;
};

// The document for `param`; empty text when building it fails.
std::string InfoJSON(std::string_view param, const InfoServiceInputs& fontes);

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

// The sources of a running server: `config`, the container's business
// servers (InfoServicosJSON), the connection module (InfoBancoDadosJSON) and
// /proc. `container` must outlive it.
class ServerInfoSources final : public InfoSources {
 public:
  ServerInfoSources(TZoltDMServerContainer& container, InfoConfigReader config)
      : container_(container), config_(std::move(config)) {}
  ServerInfoConfig Config() override { return config_(); }
  platform::json::Object Services() override { return InfoServicosJSON(container_); }
  platform::json::Value Database() override { return InfoBancoDadosJSON(); }
  std::vector<platform::os::ProcessInfo> Processes() override;
  uint64_t MachineMemory() override;

 private:
  TZoltDMServerContainer& container_;
  const InfoConfigReader config_;
};

// Adds `Info` to `servidor`. Before the listener serves.
void AdicionarServicoInfo(TZoltDMBase& servidor, InfoServiceInputs fontes);

// How long `Sleep` waits for its URL parameter text: a decimal number of
// milliseconds; 1000 when empty or not a number, none when negative; at most
// `limite` (nConfig's LimiteSleepMs, as the worker's sleep services), so that
// an outside caller cannot hold an HTTP thread and the stop for ever.
std::chrono::milliseconds EsperaSleep(std::string_view param, std::chrono::milliseconds limite);

// Adds the diagnosis routes to `servidor`. Before the listener serves;
// `deps` must stay valid while it serves.
//   Perf1, Perf2  IServicoModulo.nInfoPerf1 / nInfoPerf2 on an executor (token
//                 check; the executor is given back), the value as text
//   Echo          the URL parameter text, as plain text ("TnInfo.Echo" active)
//   Sleep         EsperaSleep on deps' clock, then the URL parameter text
//                 ("TnInfo.Sleep" active)
void AdicionarServicosDiagnostico(TZoltDMBase& servidor, std::shared_ptr<const ForwardingDeps> deps);

}  // namespace jobs::server
