/*
 * Adjusts two process-wide settings, the open descriptor limit and the malloc thresholds.
 */
#include "platform/os/resource_limits.h"

#include <malloc.h>
#include <sys/resource.h>

namespace platform::os {

uint64_t RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    // On failure rl keeps the old values, so the result is still the limit in force; 0 means it
    // could not be read.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return static_cast<uint64_t>(rl.rlim_cur);
}

void LimitAllocatorRetention() {
  // Setting either one also turns off the dynamic adjustment.
  ::mallopt(M_MMAP_THRESHOLD, 512 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

}  // namespace platform::os
