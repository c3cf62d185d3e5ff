// Machine probes of the broker: the machine's process ids, each process's CPU
// share since its previous sample, the machine's CPU use as the sum of those
// shares, and its physical memory. Everything is read from /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/probes.h"

namespace broker::core {

// Thread rule: every method is safe for concurrent use. /proc is read outside
// the sampler's lock; a sample older than one another caller stored meanwhile
// counts 0, so no interval is counted twice.
class BrokerProbes {
 public:
  // Reads the /proc mounted at `proc_root` (a fixture folder in tests). Takes a
  // first sample of every process, so the first CPUPercentTotal measures from
  // the construction.
  explicit BrokerProbes(std::string proc_root = "/proc");
  BrokerProbes(const BrokerProbes&) = delete;
  BrokerProbes& operator=(const BrokerProbes&) = delete;

  // Process ids of the machine, ascending; empty when they cannot be listed.
  std::vector<pid_t> ListarPIDs();
  // The process's CPU share, in percent of the machine's CPU time (all
  // processors), since its previous sample; a process's first sample measures
  // from its start. 0 for a process that has ended or cannot be read.
  double CPUPercentProcesso(pid_t pid);
  // Drops the samples of every process not in `pids` (ascending).
  void LimparProcessosFinalizados(const std::vector<pid_t>& pids);
  // The machine's physical memory in MiB, truncated; 0 when it cannot be read.
  int64_t MemoriaTotalMB();
  // The machine's CPU use in percent, two decimals: ListarPIDs, then
  // LimparProcessosFinalizados with them, then the sum of their shares.
  double CPUPercentTotal();

  size_t AmostrasForTest();

 private:
  const std::string root_;
  platform::os::ProcessCpuSampler amostras_;
};

// The process's probes on /proc, created on first use and never destroyed
// (node-control threads may ask during exit). Create it at program start, so
// that the first real CPU figure measures from then.
BrokerProbes& Probes();

}  // namespace broker::core
