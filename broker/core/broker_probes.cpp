#include "broker/core/broker_probes.h"

#include <cmath>
#include <utility>

namespace broker::core {

TnProbes::TnProbes(std::string proc_root) : root_(std::move(proc_root)), amostras_(root_) {
  amostras_.SampleAll();
}

std::vector<pid_t> TnProbes::ListarPIDs() { return platform::os::ListProcessIds(root_); }

double TnProbes::CPUPercentProcesso(pid_t pid) { return amostras_.Sample(pid); }

void TnProbes::LimparProcessosFinalizados(const std::vector<pid_t>& pids) { amostras_.Retain(pids); }

int64_t TnProbes::MemoriaTotalMB() {
  auto memoria = platform::os::ReadMemoryStatus(root_);
  if (!memoria) return 0;
  return static_cast<int64_t>(memoria->total_bytes >> 20);
}

double TnProbes::CPUPercentTotal() { return std::round(amostras_.SampleAll() * 100.0) / 100.0; }

size_t TnProbes::AmostrasForTest() { return amostras_.SampledCountForTest(); }

TnProbes& Probes() {
  static TnProbes* probes = new TnProbes();
  return *probes;
}

}  // namespace broker::core
