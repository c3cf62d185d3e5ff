// Process resource limits a server raises at start.
#pragma once

#include <cstdint>

namespace platform::os {

// Raises the soft limit of open descriptors to the hard limit, as servers
// usually do: each connection takes one, and the inherited soft limit is often
// 1,024. Returns the soft limit in force afterwards. Call once from main,
// before threads start.
uint64_t RaiseOpenFileLimit();

}  // namespace platform::os
