// Where the runtime packages keep their settings.
//
// One INI file in the program folder, "Orvane.ini", holds the packages' flags and
// values (see nconfig.h for each key and its default). The connection INI
// "Orvane.conexao.ini" sits beside it.
#pragma once

#include <string>
#include <string_view>

namespace platform::settings {

inline constexpr std::string_view kSettingsFileName = "Orvane.ini";
inline constexpr std::string_view kConnectionFileName = "Orvane.conexao.ini";

// Section of the cipher's installation secret and its key. Every program and
// machine of one installation must share the same value.
inline constexpr std::string_view kCipherSection = "Cripto";
inline constexpr std::string_view kCipherSecretKey = "SegredoInstalacao";

// Full path of the settings INI (program folder + kSettingsFileName).
std::string SettingsIniPath();
// Full path of the connection INI: the file in the program folder whose name
// equals kConnectionFileName without regard to case; the canonical name when none.
std::string ConnectionIniPath();

}  // namespace platform::settings
