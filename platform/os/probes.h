// Machine probes: CPU use, memory, open descriptors, host name and addresses.
//
// The probes that read /proc take its root as a parameter, so that tests can
// point them at a fixture folder with fixed stat and meminfo contents.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::os {

// Aggregate CPU time of the machine from the "cpu" line of <root>/stat, in
// clock ticks summed over all processors.
struct CpuTimes {
  uint64_t total = 0;  // every column but guest time (already in user time)
  uint64_t idle = 0;   // idle and iowait
};
// nullopt when the file cannot be read or has no "cpu" line.
std::optional<CpuTimes> ReadCpuTimes(const std::string& proc_root = "/proc");

// Whole-machine CPU use in percent between two samples. The first sample is
// taken at construction, so the first Sample() measures from then.
// Thread rule: safe for concurrent use.
class CpuSampler {
 public:
  explicit CpuSampler(std::string proc_root = "/proc");
  CpuSampler(const CpuSampler&) = delete;
  CpuSampler& operator=(const CpuSampler&) = delete;

  // Busy share of the time since the previous sample, 0 to 100; 0 when no time
  // passed or /proc cannot be read.
  double Sample();

 private:
  const std::string root_;
  std::mutex mu_;
  CpuTimes last_;  // GUARDED_BY(mu_)
};

// Per-process CPU share: the process's user and system time since its previous
// sample, over the machine's CPU time (all processors) in the same interval, in
// percent; the shares of all processes add up to the machine's use. A process's
// first sample measures from its start against the time since boot.
// Thread rule: safe for concurrent use.
class ProcessCpuSampler {
 public:
  explicit ProcessCpuSampler(std::string proc_root = "/proc");
  ProcessCpuSampler(const ProcessCpuSampler&) = delete;
  ProcessCpuSampler& operator=(const ProcessCpuSampler&) = delete;

  // 0 for a process that has ended or cannot be read.
  double Sample(pid_t pid);
  // Drops the samples of every pid not in `running`.
  void Retain(const std::vector<pid_t>& running);
  size_t SampledCountForTest();

 private:
  struct Last {
    uint64_t machine = 0;
    uint64_t process = 0;
  };
  const std::string root_;
  std::mutex mu_;
  std::map<pid_t, Last> samples_;  // GUARDED_BY(mu_)
};

struct MemoryStatus {
  uint64_t total_bytes = 0;         // MemTotal
  uint64_t available_bytes = 0;     // MemAvailable: free physical memory
  uint64_t commit_charge_bytes = 0;  // Committed_AS
  uint64_t commit_limit_bytes = 0;   // CommitLimit
  int load_percent = 0;             // (total - available) / total, rounded down
};
// From <root>/meminfo; nullopt when it cannot be read or lacks MemTotal.
std::optional<MemoryStatus> ReadMemoryStatus(const std::string& proc_root = "/proc");

int LogicalProcessors();

// Entries of <root>/<pid>/fd; 0 for an ended process or without permission.
int OpenFileCount(pid_t pid, const std::string& proc_root = "/proc");

// This machine's host name; empty when it cannot be read.
std::string HostName();

// IPv4 addresses of the interfaces that are up, as dotted text in interface
// order; loopback addresses come last, or not at all without `include_loopback`.
std::vector<std::string> LocalIPv4Addresses(bool include_loopback = true);

}  // namespace platform::os
