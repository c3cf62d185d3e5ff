// Process table: the machine's processes as /proc shows them, for the orphan
// reaper, the process reports and the "is that executor still running" checks.
//
// Reached through the ProcessTable interface so that tests replace it
// (platform/os/testing/fake_process_table.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::os {

// One process of a snapshot.
struct ProcessInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  // File name of the executable (no folder): /proc/<pid>/exe, else the name the
  // kernel keeps for the process, else the first argument.
  std::string exe_name;
  // The arguments joined with one blank, each as written (quotes kept).
  std::string command_line;
  int threads = 0;
  uint64_t resident_bytes = 0;
  std::chrono::system_clock::time_point start_time;
  char state = '?';  // R, S, D, Z, T, ... as /proc/<pid>/stat gives it
};

// Thread rule: every method is safe for concurrent use.
class ProcessTable {
 public:
  ProcessTable() = default;
  ProcessTable(const ProcessTable&) = delete;
  ProcessTable& operator=(const ProcessTable&) = delete;
  virtual ~ProcessTable() = default;

  // Every process, ascending by pid. Processes that end during the scan are
  // left out. Throws std::system_error when the table itself cannot be read.
  virtual std::vector<ProcessInfo> List() = 0;
  // Command line of one process as in ProcessInfo; nullopt when it is gone or
  // cannot be read.
  virtual std::optional<std::string> CommandLine(pid_t pid) = 0;
  // As ProcessAlive (process.h): a zombie is dead.
  virtual bool Alive(pid_t pid) = 0;
  // As KillProcess (process.h): SIGKILL of that one process.
  virtual bool Kill(pid_t pid) = 0;
  // The start time of `pid` as List gives it; nullopt when it is gone or a zombie.
  virtual std::optional<std::chrono::system_clock::time_point> StartTime(pid_t pid) = 0;
  // SIGKILL of `pid` only while it is still the process that started at
  // `start_time`: an id reused since a listing is left alone. Where the kernel
  // has pidfds, one holds the process between the check and the signal. True
  // when the signal was sent.
  virtual bool KillIfStartedAt(pid_t pid, std::chrono::system_clock::time_point start_time) = 0;
};

using ProcessTablePtr = std::unique_ptr<ProcessTable>;

// The table of the /proc mounted at `proc_root` (a fixture folder in tests).
ProcessTablePtr NewProcessTable(std::string proc_root = "/proc");

// The fields of /proc/<pid>/stat that the table and the CPU probes read.
struct ProcStat {
  pid_t pid = 0;
  std::string name;  // the kernel's short name (at most 15 characters)
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
  uint64_t utime_ticks = 0;
  uint64_t stime_ticks = 0;
  int threads = 0;
  uint64_t start_ticks = 0;  // clock ticks after boot
  int64_t rss_pages = 0;
};

// Parses the text of a /proc/<pid>/stat file; nullopt when malformed.
std::optional<ProcStat> ParseProcStat(std::string_view text);
// Reads and parses <proc_root>/<pid>/stat; nullopt when gone or unreadable.
std::optional<ProcStat> ReadProcStat(const std::string& proc_root, pid_t pid);
// Whole content of a small file (the /proc files report size 0, so they are
// read to EOF); nullopt when it cannot be opened or read.
std::optional<std::string> ReadSmallFile(const std::string& path);

}  // namespace platform::os
