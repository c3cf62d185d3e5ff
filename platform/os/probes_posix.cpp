/*
 * Reads machine and process figures from procfs, sysfs and libc calls, and turns CPU tick counters
 * into percentages. The two samplers keep earlier counters under mu_ and read /proc before they
 * take the lock; a share is the growth of one counter over the growth of the machine's total.
 * SampleAll and Retain also drop kept samples by binary search, so both need sorted pid lists. A
 * source that cannot be read gives an empty result, zero or a fallback value.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <limits.h>
#include <linux/magic.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <utility>

#include "platform/os/probes.h"
#include "platform/os/process_table.h"

namespace platform::os {
namespace {

// Splits "  12 34 56" into numbers; stops at the first non-number.
std::vector<uint64_t> Numbers(std::string_view text) {
  // " 16384 kB" gives {16384}: from_chars fails on the unit and ends the loop. A number too large
  // for 64 bits ends it too, keeping those before it.
  std::vector<uint64_t> result;
  for (;;) {
    size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc()) break;
    result.push_back(value);
    text.remove_prefix(static_cast<size_t>(end - text.data()));
  }
  return result;
}

// The first line of a small file (sysfs), without its line break.
bool ReadFirstLine(const std::string& path, std::string& line) {
  std::ifstream in(path);
  return static_cast<bool>(std::getline(in, line));
}

double Percent(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) * 100.0 / static_cast<double>(whole);
}

}  // namespace

std::optional<CpuTimes> ReadCpuTimes(const std::string& proc_root) {
  auto text = ReadSmallFile(proc_root + "/stat");
  if (!text || !text->starts_with("cpu ")) return std::nullopt;
  std::string_view line(*text);
  // The length is counted from after the four characters of "cpu ". Without a line break, npos - 4
  // is still far longer than the text, and substr cuts it to what is there.
  line = line.substr(4, line.find('\n') - 4);
  // user nice system idle iowait irq softirq steal [guest guest_nice]; guest
  // time is already counted in user and nice.
  std::vector<uint64_t> columns = Numbers(line);
  if (columns.size() < 4) return std::nullopt;
  CpuTimes times;
  // Stops after steal, so guest time is not added twice. For "100 0 50 800 50 0 0 0 20 0" the
  // total is 1000 and idle is 850.
  for (size_t i = 0; i < std::min<size_t>(columns.size(), 8); ++i) times.total += columns[i];
  times.idle = columns[3] + (columns.size() > 4 ? columns[4] : 0);
  return times;
}

CpuSampler::CpuSampler(std::string proc_root) : root_(std::move(proc_root)) {
  // A failed read leaves zeros, so the next good sample measures from boot.
  last_ = ReadCpuTimes(root_).value_or(CpuTimes{});
}

double CpuSampler::Sample() {
  auto now = ReadCpuTimes(root_);
  if (!now) return 0.0;
  MutexLock lock(mu_);
  CpuTimes last = std::exchange(last_, *now);
  if (now->total <= last.total) return 0.0;
  uint64_t total = now->total - last.total;
  // The kernel's iowait counter can go down; the unsigned difference would then wrap, so a drop
  // counts as no idle time.
  uint64_t idle = now->idle > last.idle ? now->idle - last.idle : 0;
  // With 200 ticks passed and 150 of them idle, the answer is 25. The min keeps the subtraction
  // from wrapping when idle grew more than the total.
  return Percent(total - std::min(idle, total), total);
}

std::vector<pid_t> ListProcessIds(const std::string& proc_root) {
  std::vector<pid_t> pids;
  DIR* dir = ::opendir(proc_root.c_str());
  if (dir == nullptr) return pids;
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    pid_t pid = 0;
    auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be the number; from_chars alone would also accept a name that merely
    // starts with digits.
    if (error == std::errc() && end == name.data() + name.size() && pid > 0) pids.push_back(pid);
  }
  ::closedir(dir);
  // readdir promises no order, and SampleAll relies on this one for its binary search.
  std::sort(pids.begin(), pids.end());
  return pids;
}

ProcessCpuSampler::ProcessCpuSampler(std::string proc_root) : root_(std::move(proc_root)) {}

double ProcessCpuSampler::UpdateLocked(pid_t pid, uint64_t machine, uint64_t process) {
  Last& last = samples_[pid];  // a new one is zero: measures from the start
  if (machine < last.machine) return 0.0;  // older than the kept sample
  // The new sample is kept even when the answer below is 0. A reused pid with fewer ticks than its
  // predecessor thus answers 0 once and is measured from there afterwards.
  const Last previous = std::exchange(last, Last{machine, process});
  if (machine == previous.machine || process < previous.process) return 0.0;
  // From a kept machine 1000 and process 50 to 1400 and 150, this is 100 of 400 ticks, or 25
  // percent.
  return Percent(process - previous.process, machine - previous.machine);
}

double ProcessCpuSampler::Sample(pid_t pid) {
  auto machine = ReadCpuTimes(root_);
  auto stat = ReadProcStat(root_, pid);
  if (!machine || !stat) return 0.0;
  MutexLock lock(mu_);
  return UpdateLocked(pid, machine->total, stat->utime_ticks + stat->stime_ticks);
}

double ProcessCpuSampler::SampleAll() {
  // Read once, so that all shares of this pass use the same machine total and can be added up.
  const auto machine = ReadCpuTimes(root_);
  std::vector<pid_t> alive;  // ascending, as listed
  std::vector<uint64_t> ticks;
  for (pid_t pid : ListProcessIds(root_)) {
    // A process that ends between the listing and its stat is left out.
    if (auto stat = ReadProcStat(root_, pid)) {
      alive.push_back(pid);
      ticks.push_back(stat->utime_ticks + stat->stime_ticks);
    }
  }
  MutexLock lock(mu_);
  // Done before the check of machine, so ended processes are dropped even when the machine's line
  // could not be read.
  std::erase_if(samples_, [&](const auto& entry) {
    return !std::binary_search(alive.begin(), alive.end(), entry.first);
  });
  if (!machine) return 0.0;
  double total = 0;
  for (size_t i = 0; i < alive.size(); ++i) total += UpdateLocked(alive[i], machine->total, ticks[i]);
  return total;
}

void ProcessCpuSampler::Retain(const std::vector<pid_t>& running) {
  // The caller's list may be in any order, and binary_search needs it sorted.
  std::vector<pid_t> sorted = running;
  std::sort(sorted.begin(), sorted.end());
  MutexLock lock(mu_);
  std::erase_if(samples_, [&](const auto& entry) {
    return !std::binary_search(sorted.begin(), sorted.end(), entry.first);
  });
}

size_t ProcessCpuSampler::SampledCountForTest() {
  MutexLock lock(mu_);
  return samples_.size();
}

std::optional<MemoryStatus> ReadMemoryStatus(const std::string& proc_root) {
  auto text = ReadSmallFile(proc_root + "/meminfo");
  if (!text) return std::nullopt;
  // Lines "Name:   value kB".
  auto kib = [&](std::string_view name) -> std::optional<uint64_t> {
    std::string_view all(*text);
    for (size_t at = 0; at < all.size();) {
      size_t end = all.find('\n', at);
      std::string_view line = all.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
      // The colon test keeps a longer name with the same beginning from matching; the size test
      // makes the index valid.
      if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
        std::vector<uint64_t> value = Numbers(line.substr(name.size() + 1));
        if (value.empty()) return std::nullopt;
        return value[0];
      }
      if (end == std::string_view::npos) break;
      at = end + 1;
    }
    return std::nullopt;
  };
  auto total = kib("MemTotal");
  if (!total) return std::nullopt;
  // Kernels before 3.14 lack MemAvailable; MemFree is the nearest figure there.
  auto available = kib("MemAvailable");
  if (!available) available = kib("MemFree");
  MemoryStatus status;
  status.total_bytes = *total * 1024;
  // Capped at the total, as in load_percent below, where the unsigned subtraction would otherwise
  // wrap.
  status.available_bytes = std::min(available.value_or(0), *total) * 1024;
  status.commit_charge_bytes = kib("Committed_AS").value_or(0) * 1024;
  status.commit_limit_bytes = kib("CommitLimit").value_or(0) * 1024;
  // With 16000 kB in total and 6000 available, 1000000 / 16000 gives 62. When neither available
  // figure is found, the load reads 100.
  status.load_percent =
      *total == 0 ? 0 : static_cast<int>((*total - std::min(available.value_or(0), *total)) * 100 / *total);
  return status;
}

// sysconf answers -1 on failure, which becomes 1 here, so callers can divide by the result.
int LogicalProcessors() { return std::max<long>(::sysconf(_SC_NPROCESSORS_ONLN), 1); }

int PhysicalCores(const std::string& cpu_root) {
  DIR* dir = ::opendir(cpu_root.c_str());
  if (dir == nullptr) return LogicalProcessors();
  std::vector<std::pair<std::string, std::string>> cores;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    // Takes cpu0 or cpu12 and passes over neighbours such as cpufreq and cpuidle.
    if (name.size() < 4 || name.substr(0, 3) != "cpu" ||
        !std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const std::string topology = cpu_root + "/" + std::string(name) + "/topology/";
    std::string package, core;
    if (!ReadFirstLine(topology + "physical_package_id", package) || !ReadFirstLine(topology + "core_id", core)) {
      continue;
    }
    cores.emplace_back(package, core);
  }
  ::closedir(dir);
  // Core ids repeat across packages, hence the pairs, and unique removes only adjacent duplicates,
  // hence the sort. Four processors with pairs (0,0), (0,1), (0,0), (0,1) give 2 cores.
  std::sort(cores.begin(), cores.end());
  const auto count = std::unique(cores.begin(), cores.end()) - cores.begin();
  return count > 0 ? static_cast<int>(count) : LogicalProcessors();
}

int OpenFileCount(pid_t pid, const std::string& proc_root) {
  if (pid <= 0) return 0;
  const std::string path = proc_root + "/" + std::to_string(pid) + "/fd";
  // procfs (Linux 6.2 on) answers the count as the folder's size: one call
  // instead of a walk that names every descriptor (the job server counts an
  // executor's on every forwarded call). Older kernels answer 0 there.
  struct statfs fs {};
  struct stat st {};
  // The file system check matters for fixture folders: on an ordinary disk a directory's size is
  // not its number of entries, so those go to the walk below.
  if (::statfs(path.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC && ::stat(path.c_str(), &st) == 0 &&
      st.st_size > 0) {
    return static_cast<int>(st.st_size);
  }
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return 0;
  int count = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") ++count;
  }
  ::closedir(dir);
  return count;
}

std::string HostName() {
  // One byte more than gethostname may fill, so a name cut short still ends in a zero.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::vector<std::string> LocalIPv4Addresses(bool include_loopback) {
  std::vector<std::string> others, loopback;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs may list an interface without an address, so the null test must come before
    // sa_family is read.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_UP) == 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) continue;
    std::vector<std::string>& into = (i->ifa_flags & IFF_LOOPBACK) != 0 ? loopback : others;
    if (std::find(into.begin(), into.end(), text) == into.end()) into.emplace_back(text);
  }
  ::freeifaddrs(list);
  if (include_loopback) others.insert(others.end(), loopback.begin(), loopback.end());
  return others;
}

std::string LocalAddress() {
  std::vector<std::string> addresses = LocalIPv4Addresses(true);
  // Loopback comes last in the list, so the front is an outside address if there is one.
  return addresses.empty() ? std::string("127.0.0.1") : addresses.front();
}

}  // namespace platform::os
