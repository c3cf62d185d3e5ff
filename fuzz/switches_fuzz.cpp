// The program's switches (platform/os/switches.h) and another process's, read
// from its command line (platform/os/process_switches.h). The input is a
// command line as /proc/<pid>/cmdline holds it: arguments separated by NUL
// bytes; the process table shows the same arguments joined by blanks.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/check.h"
#include "platform/os/process_switches.h"
#include "platform/os/switches.h"

namespace {

// Names the programs read; the ports among them are read as ports too, as is
// the first argument's own name (any text).
constexpr std::string_view kNames[] = {"nome", "con", "servidorhttp", "bind", "log", "servico", "pipename"};
constexpr std::string_view kPorts[] = {"porta", "phttps", "ReservaPortaIni", "ServerThreadPoolCount"};

void Read(const platform::os::Switches& switches, std::string_view name) {
  if (auto value = switches.Find(name)) {
    CHECK(switches.Has(name) && switches.Value(name, "padrão") == *value);
    platform::os::SplitList(*value, ";");
  } else {
    CHECK(switches.Value(name, "padrão") == "padrão");
  }
}

void ReadPort(const platform::os::Switches& switches, std::string_view name) {
  switches.Int(name, -1);
  for (auto port : {&platform::os::Switches::Port, &platform::os::Switches::StrictPort}) {
    try {
      const int64_t value = (switches.*port)(name, 8080);
      CHECK(value >= 0 && value <= 65535);
    } catch (const std::invalid_argument&) {
      // A port outside 0..65535 is refused at start.
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  std::string line;
  for (size_t pos = 0; pos <= raw.size();) {
    size_t end = raw.find('\0', pos);
    if (end == std::string_view::npos) end = raw.size();
    args.emplace_back(raw.substr(pos, end - pos));
    if (!line.empty()) line += ' ';
    line += args.back();
    pos = end + 1;
  }
  const std::string own_name = args.front().size() > 1 ? args.front().substr(1, args.front().find(':') - 1) : "";
  const platform::os::Switches switches(std::move(args));
  for (std::string_view name : kNames) Read(switches, name);
  for (std::string_view name : kPorts) ReadPort(switches, name);
  Read(switches, own_name);
  ReadPort(switches, own_name);

  const platform::os::ProcessSwitches other(line);
  for (std::string_view name : {std::string_view("nome"), std::string_view("porta"), std::string_view(own_name)}) {
    other.Mentions(name);
    other.QuotedValue(name);
    other.LeadingNumber(name);
    other.UpToNextSwitch(name);
  }
  return 0;
}
