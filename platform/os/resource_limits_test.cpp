/*
 * Lowers the soft descriptor limit, then checks that RaiseOpenFileLimit brings it back to the hard
 * one.
 */
#include "platform/os/resource_limits.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace platform::os {
namespace {

TEST(ResourceLimits, RaisesTheDescriptorSoftLimitToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < 2) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit lowered = before;
  // Half guarantees a gap to close: a hard limit of 4096 gives a soft one of 2048.
  lowered.rlim_cur = before.rlim_max / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(RaiseOpenFileLimit(), static_cast<uint64_t>(before.rlim_max));
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace platform::os
