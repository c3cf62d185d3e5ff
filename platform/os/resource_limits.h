// Process resource limits a server raises at start.
#pragma once

#include <cstdint>

namespace platform::os {

// Raises the soft limit of open descriptors to the hard limit, as servers
// usually do: each connection takes one, and the inherited soft limit is often
// 1,024. Returns the soft limit in force afterwards. Call once from main,
// before threads start.
uint64_t RaiseOpenFileLimit();

// Fixes the allocator's thresholds so freed memory goes back to the system: by
// default a freed large block raises them (up to 32 MiB for mapped blocks and
// 64 MiB kept at the top of each thread's heap), so after a burst of large
// request bodies a server keeps tens of MB per thread. Blocks of 512 KiB and
// more are mapped on their own; a heap keeps at most 1 MiB of free top. Small
// allocations, the hot path, are untouched. Call once from main, before
// threads start.
void LimitAllocatorRetention();

}  // namespace platform::os
