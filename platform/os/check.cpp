/*
 * Prints the failed condition with its place, flushes stderr and aborts, so it never returns.
 */
#include "platform/os/check.h"

#include <cstdio>
#include <cstdlib>

namespace platform::os {

void CheckFailed(const char* file, int line, const char* condition) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  std::fflush(stderr);
  std::abort();
}

}  // namespace platform::os
