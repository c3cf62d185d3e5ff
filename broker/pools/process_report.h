// Process report of a node (`ListarProcessosEscravos`): the processes of the
// system's own family that run on this machine, each with its command line
// (credentials removed), start, threads and memory, and whether a broker may
// act on it; with counts per database and per module. Node control answers it
// in `GetInfo` and sends it with the node heartbeat. The job programs build
// theirs with the same routine and their own rules (controller marker, slave
// statistics): jobs/server/job_process_report.h.
//
//   FontesRelatorio fontes = FontesRelatorioDoProcesso(switches, tabela);
//   json::Object doc = ListarProcessosEscravos({}, fontes);
//
// Document: {"Executaveis": [...], "Totais": [{"Base","Total"}..., {"Base":
// "Total","Total":n}], "Modulos": [{"Modulo","Total"}...], "Slaves": null}.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "broker/core/broker_cache.h"
#include "broker/core/heartbeat_registry.h"
#include "broker/pools/worker_type.h"
#include "platform/os/process_table.h"
#include "platform/os/switches.h"
#include "platform/rest/json.h"

namespace broker::pools {

// The usage record the program's cache keeps of the client with that name
// (TPirelCache::GetClientInfo); nullopt when unknown. Must be safe for
// concurrent use.
using ConsultaUsoCliente = std::function<std::optional<broker::core::TnClientInfo>(const std::string& nome)>;

// What the report is built from. The readers run on the caller's thread.
struct FontesRelatorio {
  platform::os::ProcessTable* processos = nullptr;  // required; must outlive the call
  std::string pasta_programa;                       // cut from every command line
  std::string nome_escravo;                         // `NomeEscravo`
  std::string ip;                                   // `IP`
  // The packages' `GetDesabilitarCompartilharModulo`.
  bool desabilitar_compartilhar_modulo = false;
  ConsultaUsoCliente uso_cliente;  // none: no client is known
  uint64_t memoria_maquina = 0;    // `MemoriaTotal`, bytes
  // The API worker's and the job programs' entries get `Acoes` false when
  // their `Nome` holds this text (any case): the worker's controller switch;
  // the job programs' controller runs with "/servidorhttp:".
  std::string controller_marker = "/controlador";
  // This program's executable file name. VemoExe and ZoltExe (any case, with
  // or without ".exe") never ask for slave statistics.
  std::string program_name;
  // The slave registry's statistics (`GetSlaveStatistics`: an object whose
  // `Escravos` holds each slave's `Processos` report); none: `Slaves` is null.
  // When they list a slave, the report holds the slaves' entries instead of
  // this machine's (the job programs' rules: each entry enriched from
  // `uso_cliente`, every entry with a database counted).
  std::function<platform::json::Value()> slave_statistics;
  // The broker's own merge of its slaves' reports: an entry whose `IP` and
  // `PID` pair another node already reported is left out, and each entry gets
  // `UltimoHeartbeat`, `HeartbeatAtivo` and `TemHeartbeat` from this registry
  // (its client's heartbeat, else its node's). None: the job programs' merge.
  // Not owned; must outlive the call.
  broker::core::TPirelWorkerRegistry* heartbeats = nullptr;
};

// The sources of the running process: this machine's process table, the
// program folder, `Apelido` (else the IP) and `IpEscravo` (else the machine's
// local address) of `switches`, the packages' settings, the machine's memory
// and this program's name. No client usage and no slave statistics: the
// caller sets `uso_cliente` and `slave_statistics` when it has them.
FontesRelatorio FontesRelatorioDoProcesso(const platform::os::Switches& switches,
                                          platform::os::ProcessTable& processos);

// The report for the worker types `tipos` (empty means taWorkerCloud and
// taWorkerApi): taWorkerCloud lists the broker family and the login helper,
// taWorkerApi the API worker (VemoExe) family, taWorkerJobs the job programs.
// A process table that cannot be read gives no entries. With slave statistics
// that list a slave, the entries are the slaves' (see FontesRelatorio). Safe
// for concurrent use when the sources are.
platform::json::Object ListarProcessosEscravos(std::span<const TnTipoApp> tipos, const FontesRelatorio& fontes);

// The value of the switch `nome` (given without prefix, "nome") when it is
// quoted: the text between the double quote after "<prefix>nome:" and the next
// double quote; "" otherwise. The prefix is "/", "-" or "\", any case.
std::string ValorAspasSwitch(std::string_view linha, std::string_view nome);

// `ExtrairNomeLinhaComando`: the quoted value of the `/nome:` switch.
std::string ExtrairNomeLinhaComando(std::string_view linha);

// The usage record of the client that the command line names (its quoted
// `/nome:` value); none when the name holds no "_", when there is no `consulta`
// or when it knows no such client.
std::optional<broker::core::TnClientInfo> PegarClientInfoLinhaComando(std::string_view linha,
                                                                      const ConsultaUsoCliente& consulta);

// The id of the first process of the table (in its order) whose command line
// holds `texto`, compared without regard to ASCII case; 0 when none does, when
// `texto` is empty or when the table cannot be read. Safe for concurrent use.
uint32_t PegarPIDPelaLinhaComando(std::string_view texto, platform::os::ProcessTable& processos);

// A command line without the credential switches: every `usu`, `sen`, `usuc`
// and `senc` switch (prefix "/", "-" or "\", any case, where a switch starts:
// at the start of the line or after a blank) is cut from its prefix up to the
// next blank that starts another switch (a quoted value first runs to its
// closing quote), or to the end. The passwords of the URLs left on the line
// (`/servidorhttp` brokers, a connection URL) go too, as
// broker::core::LimparSenhasDeUrl removes them. Safe for concurrent use.
std::string RemoverCredenciais(std::string_view linha);

}  // namespace broker::pools
