/*
 * Looks up switches by scanning the stored arguments in order on each query; nothing is parsed
 * ahead or cached, and the first match wins. The lookups all rest on Find: Int parses what it
 * returns, Port checks the range of Int's result, and StrictPort refuses malformed text before
 * handing over to Port.
 */
#include "platform/os/switches.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/os/ascii.h"

namespace platform::os {
namespace {

// Splits one argument into name and value when it is a switch for `name`.
std::optional<std::string_view> MatchSwitch(std::string_view arg, std::string_view name) {
  if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-' && arg[0] != '\\')) return std::nullopt;
  arg.remove_prefix(1);
  // Only the first colon splits: "/host:a:1" gives the name "host" and the value "a:1".
  size_t colon = arg.find(':');
  std::string_view arg_name = arg.substr(0, colon);
  if (!ascii::IEquals(arg_name, name)) return std::nullopt;
  if (colon == std::string_view::npos) return std::string_view{};
  std::string_view value = arg.substr(colon + 1);
  // The size check keeps a lone quote from counting as both the opening and the closing one.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

std::vector<std::string> SplitList(std::string_view text, std::string_view separators) {
  std::vector<std::string> out;
  size_t start = 0;
  // At start == size the last piece is empty and dropped; end + 1 then passes the size and ends
  // the loop, as for "a;".
  while (start <= text.size()) {
    size_t end = text.find_first_of(separators, start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view item = ascii::Trim(text.substr(start, end - start));
    if (!item.empty()) out.emplace_back(item);
    start = end + 1;
  }
  return out;
}

Switches::Switches(std::vector<std::string> args) : args_(std::move(args)) {}

Switches Switches::FromArgv(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  return Switches(std::move(args));
}

Switches Switches::FromCurrentProcess() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t pos = 0;
  bool first = true;
  // Arguments in cmdline end with a NUL. The first piece is the program itself and is skipped;
  // empty arguments are kept.
  while (pos < raw.size()) {
    size_t end = raw.find('\0', pos);
    if (end == std::string::npos) end = raw.size();
    if (!first) args.emplace_back(raw.substr(pos, end - pos));
    first = false;
    pos = end + 1;
  }
  return Switches(std::move(args));
}

std::optional<std::string> Switches::Find(std::string_view name) const {
  // Otherwise an argument such as "/:x" would match the empty name.
  if (name.empty()) return std::nullopt;
  for (const std::string& arg : args_) {
    if (auto value = MatchSwitch(arg, name)) return std::string(*value);
  }
  return std::nullopt;
}

bool Switches::Has(std::string_view name) const { return Find(name).has_value(); }

std::string Switches::Value(std::string_view name, std::string_view def) const {
  auto value = Find(name);
  return value ? *value : std::string(def);
}

int64_t Switches::Int(std::string_view name, int64_t def) const {
  auto value = Find(name);
  if (!value) return def;
  return ascii::ParseInt64(*value).value_or(def);
}

namespace {

[[noreturn]] void PortaInvalida(std::string_view name, std::string_view value) {
  throw std::invalid_argument(std::string(name) + " inválida: " + std::string(value) + " (de 0 a 65535)");
}

}  // namespace

int64_t Switches::Port(std::string_view name, int64_t def) const {
  const int64_t port = Int(name, def);
  // The default is checked too, so a `def` out of range throws even when the switch is missing.
  if (port < 0 || port > 65535) PortaInvalida(name, std::to_string(port));
  return port;
}

int64_t Switches::StrictPort(std::string_view name, int64_t def) const {
  const std::optional<std::string> value = Find(name);
  // "80x" is refused here, while "70000" parses and is refused by Port.
  if (value && !ascii::Trim(*value).empty() && !ascii::ParseInt64(*value)) PortaInvalida(name, *value);
  return Port(name, def);
}

}  // namespace platform::os
