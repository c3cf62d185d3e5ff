// The request counters of the program's REST entry, as node control answers
// them and the clone's idle monitor reads them: one object that the host makes
// and hands to both.
#pragma once

#include <cstdint>

namespace broker::pools {

// Thread rule: safe for concurrent use (HTTP threads and the monitor's thread).
class RequestCounters {
 public:
  virtual ~RequestCounters() = default;
  // Requests in progress.
  virtual int32_t RequestsAtivas() const = 0;
  // Whole seconds since the last request began or ended.
  virtual int64_t OciosoSegundos() const = 0;
};

}  // namespace broker::pools
