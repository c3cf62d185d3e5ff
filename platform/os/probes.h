// Machine probes: CPU use, memory, open descriptors, host name and addresses.
//
// The probes that read /proc take its root as a parameter, so that tests can
// point them at a fixture folder with fixed stat and meminfo contents.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/mutex.h"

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
  Mutex mu_;
  CpuTimes last_ GUARDED_BY(mu_);
};

// The machine's process ids: the numeric entries of <root>, ascending, without
// reading anything inside them (a process table reads stat, cmdline and exe of
// each). Empty when the folder cannot be read.
std::vector<pid_t> ListProcessIds(const std::string& proc_root = "/proc");

// Per-process CPU share: the process's user and system time since its previous
// sample, over the machine's CPU time (all processors) in the same interval, in
// percent; the shares of all processes add up to the machine's use. A process's
// first sample measures from its start against the time since boot.
// Thread rule: safe for concurrent use. /proc is read before the lock is taken;
// the lock only covers the kept samples. A sample older than the one kept
// (another caller's, read later and stored first) answers 0 and is not kept,
// so no interval is counted twice.
class ProcessCpuSampler {
 public:
  explicit ProcessCpuSampler(std::string proc_root = "/proc");
  ProcessCpuSampler(const ProcessCpuSampler&) = delete;
  ProcessCpuSampler& operator=(const ProcessCpuSampler&) = delete;

  // 0 for a process that has ended or cannot be read.
  double Sample(pid_t pid);
  // The machine's CPU use as the sum of the shares of every process of
  // ListProcessIds, each since its previous sample; the samples of processes
  // that ended are dropped. Reads only the machine's and each process's stat.
  // 0 when /proc cannot be read.
  double SampleAll();
  // Drops the samples of every pid not in `running`.
  void Retain(const std::vector<pid_t>& running);
  size_t SampledCountForTest();

 private:
  struct Last {
    uint64_t machine = 0;
    uint64_t process = 0;
  };
  // Stores the new sample and answers the share since the kept one.
  double UpdateLocked(pid_t pid, uint64_t machine, uint64_t process) REQUIRES(mu_);

  const std::string root_;
  Mutex mu_;
  std::map<pid_t, Last> samples_ GUARDED_BY(mu_);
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
// Distinct cores (package and core id) of the processors under <root>
// (cpuN/topology); LogicalProcessors() when the topology cannot be read.
int PhysicalCores(const std::string& cpu_root = "/sys/devices/system/cpu");

// Entries of <root>/<pid>/fd; 0 for an ended process or without permission.
int OpenFileCount(pid_t pid, const std::string& proc_root = "/proc");

// This machine's host name; empty when it cannot be read.
std::string HostName();

// IPv4 addresses of the interfaces that are up, as dotted text in interface
// order; loopback addresses come last, or not at all without `include_loopback`.
std::vector<std::string> LocalIPv4Addresses(bool include_loopback = true);
// The machine's local address as other machines see it: the first of
// LocalIPv4Addresses, else "127.0.0.1".
std::string LocalAddress();

}  // namespace platform::os
