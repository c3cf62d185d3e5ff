// A descriptor probe for tests: every executor has the pid set here (0: none
// started, so the check is off), whose process has the name and the open
// descriptors set here, against the limit set here. Tests only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "jobs/server/forwarding.h"

namespace jobs::server::testing {

// Thread rule: set the values before the code under test runs.
class FakeDescriptorProbe final : public DescriptorProbe {
 public:
  pid_t pid = 0;
  std::string executable_name;
  int descriptors = 0;
  int64_t limit = 0;

  pid_t Pid(const TnServerApp&) override { return pid; }
  std::string ExecutableName(pid_t) override { return executable_name; }
  int OpenDescriptors(pid_t) override { return descriptors; }
  int64_t Limit() override { return limit; }
};

}  // namespace jobs::server::testing
