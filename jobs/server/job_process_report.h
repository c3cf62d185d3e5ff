// The job family's process report (`ListarProcessosEscravos` of the job
// programs): the job server and executor processes of this machine, each with
// its command line (credentials removed), start, threads and memory; or, in a
// program that keeps a slave registry, the processes its slaves reported,
// with the usage this program's cache keeps of their clients and counts per
// database and module. The job executor's node control answers it under
// `Processos` of `GetInfo`.
//
//   JobReportOptions opcoes;  // Zolt: its cache and its slave registry
//   platform::json::Object doc = ListarProcessosJobs(switches, *tabela, opcoes);
//
// The rules that differ from the worker's report: a controller (a command line
// up to its connection switch holding "/servidorhttp:") gets `Acoes` false,
// and ZoltExe never asks for slave statistics.
#pragma once

#include <functional>
#include <string_view>

#include "platform/os/process_table.h"
#include "platform/os/switches.h"
#include "platform/rest/json.h"

namespace broker::core {
class TPirelCache;
}

namespace jobs::server {

// The switch that makes ZoltExe a controller: its entries are not acted on.
inline constexpr std::string_view kMarcaControladorJobs = "/servidorhttp:";

struct JobReportOptions {
  // Usage records that enrich the slaves' entries; not owned, must outlive the
  // call. None: no entry is enriched.
  broker::core::TPirelCache* cache = nullptr;
  // The slave registry's statistics (`GetSlaveStatistics`). None: `Slaves` is
  // null and the entries are this machine's.
  std::function<platform::json::Value()> slave_statistics;
};

// The report of the running program: this machine's process table, `Apelido`
// and `IpEscravo` of `switches`, the program's folder and name. Safe for
// concurrent use when the options' objects are.
platform::json::Object ListarProcessosJobs(const platform::os::Switches& switches,
                                           platform::os::ProcessTable& processes,
                                           const JobReportOptions& options = {});

}  // namespace jobs::server
