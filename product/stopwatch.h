// The packages' stopwatch (`TempoInicio`, `TempoFinal`) and its elapsed-time
// text, measured on the monotonic clock.
#pragma once

#include <cstdint>
#include <string>

#include "platform/os/clock.h"

namespace product {

namespace os = platform::os;

// Elapsed time as "hh:nn:ss.zzz" (hours grow past two digits when needed;
// negative durations read as zero), e.g. "00:00:01.250" or "26:03:00.000".
std::string TempoFinalFormat(os::Clock::Duration elapsed);

// A stopwatch mark. One thread at a time; copies are independent marks.
class TnTempo {
 public:
  // Started at construction.
  explicit TnTempo(os::Clock& clock);

  // Restarts the mark now.
  void TempoInicio();
  // Time since the mark.
  os::Clock::Duration Decorrido() const;
  int64_t DecorridoMs() const;
  // Time since the mark, as TempoFinalFormat writes it.
  std::string TempoFinal() const;

 private:
  os::Clock* clock_;
  os::Clock::MonoTime inicio_;
};

// A mark started now; TempoFinal gives its elapsed text.
inline TnTempo TempoInicio(os::Clock& clock) { return TnTempo(clock); }
inline std::string TempoFinal(const TnTempo& mark) { return mark.TempoFinal(); }

}  // namespace product
