// Process report of a node (`ListarProcessosEscravos`): the processes of the
// system's own family that run on this machine, each with its command line
// (credentials removed), start, threads and memory, and whether a broker may
// act on it; with counts per database and per module. Node control answers it
// in `GetInfo` and sends it with the node heartbeat.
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

#include "platform/os/process_table.h"
#include "platform/os/switches.h"
#include "platform/rest/json.h"

namespace broker::pools {

// The worker types as the launch table numbers them.
enum class TnTipoApp : int { taWorkerCloud = 0, taWorkerApi = 1, taWorkerJobs = 2 };

// What the broker cache knows of a client's use (its `TnClientInfo`).
struct UsoCliente {
  bool ativo = false;
  std::string ultimo_uso;
  std::string first_request;
  std::string last_request;
  int64_t total_requests = 0;
  std::string last_request_params;  // shown through LimparToken
};

// The usage of the client with that name; nullopt when unknown. Must be safe
// for concurrent use.
using ConsultaUsoCliente = std::function<std::optional<UsoCliente>(const std::string& nome)>;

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
};

// The sources of the running process: this machine's process table, the
// program folder, `Apelido` (else the IP) and `IpEscravo` (else the machine's
// local address) of `switches`, the packages' settings and the machine's
// memory. No client usage: the caller sets `uso_cliente` when it has a cache.
FontesRelatorio FontesRelatorioDoProcesso(const platform::os::Switches& switches,
                                          platform::os::ProcessTable& processos);

// The report for the worker types `tipos` (empty means taWorkerCloud and
// taWorkerApi): taWorkerCloud lists the broker family and the login helper,
// taWorkerApi the API worker (VemoExe) family, taWorkerJobs the job programs.
// A process table that cannot be read gives no entries. Safe for concurrent
// use when the sources are.
platform::json::Object ListarProcessosEscravos(std::span<const TnTipoApp> tipos, const FontesRelatorio& fontes);

// The value of the switch `nome` (given without prefix, "nome") when it is
// quoted: the text between the double quote after "<prefix>nome:" and the next
// double quote; "" otherwise. The prefix is "/", "-" or "\", any case.
std::string ValorAspasSwitch(std::string_view linha, std::string_view nome);

// `ExtrairNomeLinhaComando`: the quoted value of the `/nome:` switch.
std::string ExtrairNomeLinhaComando(std::string_view linha);

// A command line without the credential switches: every `usu`, `sen`, `usuc`
// and `senc` switch (prefix "/", "-" or "\", any case, where a switch starts:
// at the start of the line or after a blank) is cut from its prefix up to the
// next blank that starts another switch (a quoted value first runs to its
// closing quote), or to the end. The passwords of the URLs left on the line
// (`/servidorhttp` brokers, a connection URL) go too, as
// broker::core::LimparSenhasDeUrl removes them. Safe for concurrent use.
std::string RemoverCredenciais(std::string_view linha);

}  // namespace broker::pools
