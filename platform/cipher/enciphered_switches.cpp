/*
 * Carries switch values that may hold credentials across a command line in enciphered form.
 * SwitchCifravel builds the parent's argument; in the child, DecifrarSwitches rebuilds the list
 * one argument at a time, keeping its order, and LerSwitchesDecifrados wraps that for a main
 * function. Both sides use the cipher's default key name, so parent and child need the same
 * installation secret.
 */
#include "platform/cipher/enciphered_switches.h"

#include <iostream>
#include <utility>
#include <vector>

#include "platform/cipher/cipher.h"

namespace platform::cipher {

std::string SwitchCifravel(std::string_view name, std::string_view value, bool cifrar) {
  if (!cifrar) return "/" + std::string(name) + ":" + std::string(value);
  return "/" + std::string(name) + "C:\"" + Cripto(value) + "\"";
}

os::Switches DecifrarSwitches(const os::Switches& switches, std::initializer_list<std::string_view> names) {
  std::vector<std::string> args;
  for (const std::string& arg : switches.Args()) {
    // One argument at a time, read as the switch reader reads it.
    const os::Switches one({arg});
    std::string trocado = arg;
    for (std::string_view name : names) {
      // A switch with an empty value, such as a bare /ServidorHttpC, is passed on unchanged
      // instead of failing as a bad cipher text.
      if (auto cifra = one.Find(std::string(name) + "C"); cifra && !cifra->empty()) {
        try {
          trocado = "/" + std::string(name) + ":" + DeCripto(*cifra);
        } catch (const CipherError& e) {
          // The message names the switch but leaves out its value.
          throw CipherError("the switch /" + std::string(name) + "C cannot be deciphered: " + e.what());
        }
      }
    }
    args.push_back(std::move(trocado));
  }
  return os::Switches(std::move(args));
}

std::optional<os::Switches> LerSwitchesDecifrados(int argc, const char* const* argv,
                                                  std::initializer_list<std::string_view> names) {
  try {
    return DecifrarSwitches(os::Switches::FromArgv(argc, argv), names);
  } catch (const CipherError& e) {
    std::cerr << e.what() << '\n';
    return std::nullopt;
  }
}

}  // namespace platform::cipher
