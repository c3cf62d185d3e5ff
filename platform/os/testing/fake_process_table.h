// A ProcessTable whose processes the test sets up. Kill ends a process (it leaves
// the table) and is recorded; a snapshot can be made to fail.
#pragma once

#include <algorithm>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/os/mutex.h"
#include "platform/os/process_table.h"

namespace platform::os::testing {

// Thread rule: safe for concurrent use.
class FakeProcessTable final : public ProcessTable {
 public:
  // Adds or replaces the process `info.pid`.
  void Add(ProcessInfo info) {
    MutexLock lock(mu_);
    processes_[info.pid] = std::move(info);
  }
  // A process with just the fields the reaper and the reports look at.
  void Add(pid_t pid, std::string exe_name, std::string command_line, pid_t ppid = 1) {
    ProcessInfo info;
    info.pid = pid;
    info.ppid = ppid;
    info.exe_name = std::move(exe_name);
    info.command_line = std::move(command_line);
    info.threads = 1;
    info.state = 'S';
    Add(std::move(info));
  }
  // The process ends by itself.
  void Remove(pid_t pid) {
    MutexLock lock(mu_);
    processes_.erase(pid);
  }
  // A process that Kill cannot end (it stays in the table).
  void MakeUnkillable(pid_t pid) {
    MutexLock lock(mu_);
    unkillable_.push_back(pid);
  }
  // The next `count` calls of List throw, as when /proc cannot be read.
  void FailNextLists(int count) {
    MutexLock lock(mu_);
    failing_lists_ = count;
  }
  // Pids passed to Kill, and those KillIfStartedAt signalled, in call order.
  std::vector<pid_t> Killed() {
    MutexLock lock(mu_);
    return killed_;
  }

  std::vector<ProcessInfo> List() override {
    MutexLock lock(mu_);
    if (failing_lists_ > 0) {
      --failing_lists_;
      throw std::system_error(std::make_error_code(std::errc::permission_denied), "fake process table");
    }
    std::vector<ProcessInfo> result;
    for (const auto& [pid, info] : processes_) result.push_back(info);
    return result;
  }
  std::optional<std::string> CommandLine(pid_t pid) override {
    MutexLock lock(mu_);
    auto it = processes_.find(pid);
    if (it == processes_.end()) return std::nullopt;
    return it->second.command_line;
  }
  bool Alive(pid_t pid) override {
    MutexLock lock(mu_);
    auto it = processes_.find(pid);
    return it != processes_.end() && it->second.state != 'Z';
  }
  bool Kill(pid_t pid) override {
    MutexLock lock(mu_);
    killed_.push_back(pid);
    if (processes_.count(pid) == 0) return false;
    if (std::find(unkillable_.begin(), unkillable_.end(), pid) == unkillable_.end()) processes_.erase(pid);
    return true;
  }
  std::optional<std::chrono::system_clock::time_point> StartTime(pid_t pid) override {
    MutexLock lock(mu_);
    auto it = processes_.find(pid);
    if (it == processes_.end() || it->second.state == 'Z') return std::nullopt;
    return it->second.start_time;
  }
  bool KillIfStartedAt(pid_t pid, std::chrono::system_clock::time_point start_time) override {
    {
      MutexLock lock(mu_);
      auto it = processes_.find(pid);
      if (it == processes_.end() || it->second.start_time != start_time) return false;
    }
    return Kill(pid);
  }

 private:
  Mutex mu_;
  std::map<pid_t, ProcessInfo> processes_ GUARDED_BY(mu_);
  std::vector<pid_t> unkillable_ GUARDED_BY(mu_);
  std::vector<pid_t> killed_ GUARDED_BY(mu_);
  int failing_lists_ GUARDED_BY(mu_) = 0;
};

}  // namespace platform::os::testing
