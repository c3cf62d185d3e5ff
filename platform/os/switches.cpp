#include "platform/os/switches.h"

#include <charconv>
#include <fstream>
#include <iterator>

namespace platform::os {
namespace {

// Splits one argument into name and value when it is a switch for `name`.
std::optional<std::string_view> MatchSwitch(std::string_view arg, std::string_view name) {
  if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-' && arg[0] != '\\')) return std::nullopt;
  arg.remove_prefix(1);
  size_t colon = arg.find(':');
  std::string_view arg_name = arg.substr(0, colon);
  if (!EqualsIgnoreCase(arg_name, name)) return std::nullopt;
  if (colon == std::string_view::npos) return std::string_view{};
  std::string_view value = arg.substr(colon + 1);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  const char* blanks = " \t\r\n";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

std::vector<std::string> SplitList(std::string_view text, std::string_view separators) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(separators, start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view item = TrimBlanks(text.substr(start, end - start));
    if (!item.empty()) out.emplace_back(item);
    start = end + 1;
  }
  return out;
}

std::optional<int64_t> ParseInteger(std::string_view text) {
  text = TrimBlanks(text);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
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
  return ParseInteger(*value).value_or(def);
}

}  // namespace platform::os
