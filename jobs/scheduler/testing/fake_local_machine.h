// This machine for tests: the name and addresses the test set. Tests only.
#pragma once

#include <string>
#include <vector>

#include "jobs/scheduler/orchestrator.h"

namespace jobs::scheduler::testing {

// Thread rule: set the values before the code under test runs.
class FakeLocalMachine final : public LocalMachine {
 public:
  std::string name;
  std::vector<std::string> addresses;

  std::string Name() override { return name; }
  std::vector<std::string> Addresses() override { return addresses; }
};

}  // namespace jobs::scheduler::testing
