/*
 * Finds a switch in a command line by plain text search and cuts out what follows it. Lookups go
 * through After, which gives the offset just behind the first match, or npos when there is none;
 * the value readers differ in the tail they ask for and in what ends the value. The offset is at
 * most the line's length, so substr on it cannot throw.
 */
#include "platform/os/process_switches.h"

#include <cstdint>

#include "platform/os/ascii.h"

namespace platform::os {

size_t ProcessSwitches::After(std::string_view name, std::string_view tail) const {
  const std::string texto = "/" + std::string(name) + std::string(tail);
  const size_t at = ascii::IFind(line_, texto);
  return at == std::string_view::npos ? at : at + texto.size();
}

bool ProcessSwitches::Mentions(std::string_view name) const { return After(name, "") != std::string_view::npos; }

std::optional<ProcessSwitches::Quoted> ProcessSwitches::QuotedValue(std::string_view name) const {
  const size_t start = After(name, ":\"");
  if (start == std::string_view::npos) return std::nullopt;
  const size_t end = line_.find('"', start);
  const std::string_view valor = line_.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  return Quoted{std::string(ascii::Trim(valor)), end != std::string_view::npos};
}

int64_t ProcessSwitches::LeadingNumber(std::string_view name) const {
  const size_t start = After(name, ":");
  if (start == std::string_view::npos) return 0;
  int64_t n = 0;
  for (size_t i = start; i < line_.size() && line_[i] >= '0' && line_[i] <= '9'; ++i) {
    // Tested before the next digit goes in: up to this bound n * 10 + 9 still fits, above it the
    // sum could overflow.
    if (n > (INT64_MAX - 9) / 10) return 0;
    n = n * 10 + (line_[i] - '0');
  }
  return n;
}

std::optional<std::string_view> ProcessSwitches::UpToNextSwitch(std::string_view name) const {
  const size_t start = After(name, ":");
  if (start == std::string_view::npos) return std::nullopt;
  const size_t end = line_.find('/', start);
  return ascii::Trim(line_.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

}  // namespace platform::os
