// The pool tests' common ground: a pool context over the fake executor
// launcher whose ports all read as free, the recycle thread off (tests run
// the expiry themselves), and waits that pass at once and are recorded.
// Tests only.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "broker/core/statistics.h"
#include "jobs/server/testing/fake_executor.h"
#include "jobs/server/zolt_servers.h"
#include "platform/os/testing/fake_clock.h"

namespace jobs::server::testing {

class ZoltPoolFixture : public ::testing::Test {
 protected:
  explicit ZoltPoolFixture(ZoltPoolSettings ajustes = {})
      : fake_(clock_), stats_(clock_, [](std::string_view) {}), ctx_(clock_, Lancador(), ajustes, [](int) {
          return false;
        }) {
    clock_.SetInstantWaits();
    ctx_.reciclagem_automatica = false;
  }

  // The fake launcher's, journaling into `stats_`.
  LancadorExecutor Lancador() {
    LancadorExecutor l = fake_.Lancador();
    l.estatisticas = &stats_;
    return l;
  }

  platform::os::testing::FakeClock clock_;
  FakeExecutorLauncher fake_;
  broker::core::Statistics stats_;
  ZoltPoolContext ctx_;
};

}  // namespace jobs::server::testing
