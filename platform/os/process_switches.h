// Switches read out of another process's command line, as the process table
// shows it (platform/os/process_table.h: the arguments joined by one blank,
// quotes kept). Such a line is read as it stands, not split into arguments: a
// switch is the first place its text "/name:" stands, ignoring ASCII case.
// The program's own switches are read by platform/os/switches.h instead.
//
//   ProcessSwitches sw(p.command_line);
//   auto nome = sw.QuotedValue("nome");        // /nome:"Cliente 1"
//   int64_t porta = sw.LeadingNumber("porta"); // /porta:9001
//
// Immutable; it keeps a view of the line, which must outlive it. Safe for
// concurrent reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::os {

class ProcessSwitches {
 public:
  explicit ProcessSwitches(std::string_view command_line) : line_(command_line) {}

  // Whether the text "/name" stands in the line (also as the start of a
  // longer switch name).
  bool Mentions(std::string_view name) const;

  struct Quoted {
    std::string value;  // trimmed of blanks
    bool closed;        // false: the line ends before the closing quote
  };
  // The value of `/name:"…"`: up to the closing quote, or to the end of the
  // line when there is none; nullopt when `/name:"` is not in the line.
  std::optional<Quoted> QuotedValue(std::string_view name) const;

  // The decimal digits right after "/name:"; 0 when the switch is missing,
  // no digit follows, or the number is too large.
  int64_t LeadingNumber(std::string_view name) const;

  // The text after "/name:" up to the next "/" (or the end), trimmed; nullopt
  // when the switch is missing.
  std::optional<std::string_view> UpToNextSwitch(std::string_view name) const;

 private:
  // Where the text after "/name" + `tail` starts; npos when it is missing.
  size_t After(std::string_view name, std::string_view tail) const;

  std::string_view line_;
};

}  // namespace platform::os
