// A switch whose value may carry a credential (a broker URL with a password)
// goes on a child's command line enciphered, as "/<name>C:"<cipher text>"",
// the form of /usuC and /senC; the child reads it back as "/<name>:<value>"
// before it looks at its switches.
//
//   args.push_back(SwitchCifravel("ServidorHttp", valor, tem_senha));              // parent
//   const Switches s = DecifrarSwitches(Switches::FromArgv(argc, argv), {"ServidorHttp"});  // child
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/switches.h"

namespace platform::cipher {

// "/<name>:<value>" as it stands, or, when `cifrar`, "/<name>C:"<Cripto(value)>"".
std::string SwitchCifravel(std::string_view name, std::string_view value, bool cifrar);

// `switches` with each "/<name>C:<cipher text>" of `names` (any switch prefix
// and letter case) replaced by "/<name>:<plain text>"; the others stay as they
// were. Throws CipherError when such a value does not decipher.
os::Switches DecifrarSwitches(const os::Switches& switches, std::initializer_list<std::string_view> names);

// A program's own switches (argv[1..]) through DecifrarSwitches; nullopt, with
// the reason on standard error, when a value does not decipher.
std::optional<os::Switches> LerSwitchesDecifrados(int argc, const char* const* argv,
                                                  std::initializer_list<std::string_view> names);

}  // namespace platform::cipher
