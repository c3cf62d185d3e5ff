#include "broker/core/broker_probes.h"

#include <cmath>
#include <exception>
#include <utility>

namespace broker::core {

TnProbes::TnProbes(std::string proc_root)
    : root_(std::move(proc_root)), tabela_(platform::os::NewProcessTable(root_)), amostras_(root_) {
  std::lock_guard lock(mu_);
  CPUPercentTotalLocked();
}

std::vector<pid_t> TnProbes::ListarPIDs() {
  std::lock_guard lock(mu_);
  return ListarPIDsLocked();
}

std::vector<pid_t> TnProbes::ListarPIDsLocked() {
  std::vector<pid_t> pids;
  try {
    for (const platform::os::ProcessInfo& processo : tabela_->List()) pids.push_back(processo.pid);
  } catch (const std::exception&) {
    return {};  // no snapshot: an empty list, as the callers expect
  }
  return pids;  // List answers ascending
}

double TnProbes::CPUPercentProcesso(pid_t pid) {
  std::lock_guard lock(mu_);
  return amostras_.Sample(pid);
}

void TnProbes::LimparProcessosFinalizados(const std::vector<pid_t>& pids) {
  std::lock_guard lock(mu_);
  amostras_.Retain(pids);
}

int64_t TnProbes::MemoriaTotalMB() {
  auto memoria = platform::os::ReadMemoryStatus(root_);
  if (!memoria) return 0;
  return static_cast<int64_t>(memoria->total_bytes >> 20);
}

double TnProbes::CPUPercentTotal() {
  std::lock_guard lock(mu_);
  return CPUPercentTotalLocked();
}

double TnProbes::CPUPercentTotalLocked() {
  const std::vector<pid_t> pids = ListarPIDsLocked();
  amostras_.Retain(pids);
  double total = 0;
  for (pid_t pid : pids) total += amostras_.Sample(pid);
  return std::round(total * 100.0) / 100.0;
}

size_t TnProbes::AmostrasForTest() { return amostras_.SampledCountForTest(); }

TnProbes& Probes() {
  static TnProbes* probes = new TnProbes();
  return *probes;
}

}  // namespace broker::core
