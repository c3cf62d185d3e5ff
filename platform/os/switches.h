// Command-line switches as every program reads them: "/name:value", "-name:value"
// or "\name:value", the name matched without regard to ASCII case. A switch with no
// ":" is present with an empty value; a value wrapped in double quotes loses them
// ("/nome:"a b"" reads as `a b`, the form a node puts on a clone's command line).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/ascii.h"

namespace platform::os {

// Switch names, blanks and numbers follow the rules of platform/os/ascii.h,
// which readers of switches and INI values use too.

// The items of a list separated by any of `separators`, trimmed of blanks;
// empty items are dropped ("a; ;b" → a, b).
std::vector<std::string> SplitList(std::string_view text, std::string_view separators);

// Immutable after construction: safe for concurrent reads.
class Switches {
 public:
  Switches() = default;
  // `args` are the program's arguments without the program itself (argv[1..]).
  explicit Switches(std::vector<std::string> args);
  static Switches FromArgv(int argc, const char* const* argv);
  // The arguments of the running process, read from /proc/self/cmdline (no
  // switches when it cannot be read).
  static Switches FromCurrentProcess();

  // True when a switch of that name is given, with or without a value.
  bool Has(std::string_view name) const;
  // The value of the first switch of that name ("" for a switch without ":"), or
  // nullopt when the switch is missing.
  std::optional<std::string> Find(std::string_view name) const;
  // The value, or `def` when the switch is missing. A present empty value wins.
  std::string Value(std::string_view name, std::string_view def = {}) const;
  // The value as an integer; `def` when missing or not a decimal integer.
  int64_t Int(std::string_view name, int64_t def) const;
  // A TCP port: Int(name, def), and throws std::invalid_argument with a clear
  // message for an integer outside 0..65535 (a listener could never bind it).
  int64_t Port(std::string_view name, int64_t def) const;
  // Port(name, def), and a value that is not a decimal integer is refused the
  // same way instead of reading as missing (a blank value still does): for a
  // port the program would otherwise listen on in place of the one asked for.
  int64_t StrictPort(std::string_view name, int64_t def) const;

  // The arguments as given (quotes kept): a restart rebuilds its command line from them.
  const std::vector<std::string>& Args() const { return args_; }

 private:
  std::vector<std::string> args_;
};

}  // namespace platform::os
