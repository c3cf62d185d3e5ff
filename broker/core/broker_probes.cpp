/*
 * Forwards each probe to the platform's /proc readers; one sampler holds the CPU samples that the
 * share, total and purge calls work on.
 */
#include "broker/core/broker_probes.h"

#include <cmath>
#include <utility>

namespace broker::core {

// The sampler takes root_, as proc_root is already moved from; root_ must stay declared before
// amostras_.
BrokerProbes::BrokerProbes(std::string proc_root) : root_(std::move(proc_root)), amostras_(root_) {
  amostras_.SampleAll();
}

std::vector<pid_t> BrokerProbes::ListarPIDs() { return platform::os::ListProcessIds(root_); }

double BrokerProbes::CPUPercentProcesso(pid_t pid) { return amostras_.Sample(pid); }

void BrokerProbes::LimparProcessosFinalizados(const std::vector<pid_t>& pids) { amostras_.Retain(pids); }

int64_t BrokerProbes::MemoriaTotalMB() {
  auto memoria = platform::os::ReadMemoryStatus(root_);
  if (!memoria) return 0;
  // Bytes to MiB, remainder dropped: 16777727 kB gives 16384.
  return static_cast<int64_t>(memoria->total_bytes >> 20);
}

// Rounds the sum to hundredths: 30.0435 becomes 30.04.
double BrokerProbes::CPUPercentTotal() { return std::round(amostras_.SampleAll() * 100.0) / 100.0; }

size_t BrokerProbes::AmostrasForTest() { return amostras_.SampledCountForTest(); }

BrokerProbes& Probes() {
  static BrokerProbes* probes = new BrokerProbes();
  return *probes;
}

}  // namespace broker::core
