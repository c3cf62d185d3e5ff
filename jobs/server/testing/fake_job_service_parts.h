// The job server's parts for tests of its job service: each answers what the
// test set, none until then. Tests only.
#pragma once

#include <atomic>
#include <cstdint>

#include "jobs/server/job_service.h"

namespace jobs::server::testing {

// Thread rule: safe for concurrent use; the test may change a part between calls.
class FakeJobServiceParts final : public JobServiceParts {
 public:
  std::atomic<ProcessamentoJobs*> processing{nullptr};
  std::atomic<AuditorProgressos*> auditor{nullptr};
  std::atomic<ExecutorPool*> pool{nullptr};
  std::atomic<int64_t> local_port{0};

  ProcessamentoJobs* Processing() override { return processing.load(); }
  AuditorProgressos* Auditor() override { return auditor.load(); }
  ExecutorPool* Pool() override { return pool.load(); }
  int64_t LocalPort() override { return local_port.load(); }
};

}  // namespace jobs::server::testing
