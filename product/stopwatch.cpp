/*
 * Keeps a mark read from a clock and writes the time passed since then as text; each reading asks
 * the clock again and leaves the mark in place.
 */
#include "product/stopwatch.h"

#include <fmt/format.h>

#include <chrono>

namespace product {

std::string TempoFinalFormat(os::Clock::Duration elapsed) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (ms < 0) ms = 0;
  // Hours take no modulo, so they run past a day: 93,780,000 ms gives 26:03:00.000.
  return fmt::format("{:02}:{:02}:{:02}.{:03}", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60, ms % 1000);
}

TnTempo::TnTempo(os::Clock& clock) : clock_(&clock), inicio_(clock.Now()) {}

void TnTempo::TempoInicio() { inicio_ = clock_->Now(); }

os::Clock::Duration TnTempo::Decorrido() const { return clock_->Now() - inicio_; }

int64_t TnTempo::DecorridoMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Decorrido()).count();
}

std::string TnTempo::TempoFinal() const { return TempoFinalFormat(Decorrido()); }

}  // namespace product
