// A request trace for tests: off, or on into the folder the test set. Tests only.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "jobs/server/forwarding.h"

namespace jobs::server::testing {

// Thread rule: set the folder before the code under test runs.
class FakeRequestTrace final : public RequestTrace {
 public:
  std::atomic<bool> enabled{false};
  // With a trailing "/".
  std::string folder;

  bool Enabled(std::string_view) override { return enabled.load(); }
  std::string Folder() override { return folder; }
};

}  // namespace jobs::server::testing
