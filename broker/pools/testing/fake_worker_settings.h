// WorkerSettings whose answers the test sets; the defaults are those of a
// broker without a connection module. Tests only.
#pragma once

#include <string>

#include "broker/pools/worker_connection.h"

namespace broker::pools::testing {

// Thread rule: set the values before the code under test runs.
class FakeWorkerSettings final : public WorkerSettings {
 public:
  bool log_enabled = false;
  std::string connection_switches;
  std::string product = "Orvane";
  bool may_write_logs = false;
  int connection_kind = -1;
  bool service_mode = false;
  bool new_balancing = false;
  std::string connection_ini;

  bool LogEnabled() override { return log_enabled; }
  std::string ConnectionSwitches() override { return connection_switches; }
  std::string Product() override { return product; }
  bool MayWriteLogs() override { return may_write_logs; }
  int ConnectionKind() override { return connection_kind; }
  bool ServiceMode() override { return service_mode; }
  bool NewBalancing() override { return new_balancing; }
  std::string ConnectionIniPath() override { return connection_ini; }
};

}  // namespace broker::pools::testing
