// The information document's sources for tests: each answers what the test
// set; the processes fail with `processes_error` when it is set. Tests only.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "jobs/server/info_service.h"

namespace jobs::server::testing {

// Thread rule: set the values before the code under test runs or between its calls.
class FakeInfoSources final : public InfoSources {
 public:
  ServerInfoConfig config{};
  platform::json::Object services;
  platform::json::Value database = platform::json::Object();
  std::vector<platform::os::ProcessInfo> processes;
  std::string processes_error;
  uint64_t machine_memory = 0;

  ServerInfoConfig Config() override { return config; }
  platform::json::Object Services() override { return services; }
  platform::json::Value Database() override { return database; }
  std::vector<platform::os::ProcessInfo> Processes() override {
    if (!processes_error.empty()) throw std::runtime_error(processes_error);
    return processes;
  }
  uint64_t MachineMemory() override { return machine_memory; }
};

}  // namespace jobs::server::testing
