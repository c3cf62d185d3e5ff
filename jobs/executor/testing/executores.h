// What the job programs' end-to-end tests read of the process table.
#pragma once

#include <sys/types.h>

#include <vector>

#include "platform/os/process_table.h"

namespace jobs::executor::testing {

// The executors that the job server `zolt` started and that still run
// (its children named ZoltExe, zombies left out).
inline std::vector<pid_t> ExecutoresDe(pid_t zolt) {
  std::vector<pid_t> pids;
  for (const auto& p : platform::os::NewProcessTable()->List()) {
    if (p.ppid == zolt && p.exe_name == "ZoltExe" && p.state != 'Z') pids.push_back(p.pid);
  }
  return pids;
}

}  // namespace jobs::executor::testing
