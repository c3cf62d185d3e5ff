/*
 * Joins the program folder to each INI name with no separator of its own, so both paths rely on
 * ProgramFolder() ending in one.
 */
#include "platform/settings/settings.h"

#include <filesystem>
#include <system_error>

#include "platform/os/ascii.h"
#include "platform/os/program_paths.h"

namespace platform::settings {

std::string SettingsIniPath() { return os::ProgramFolder() + std::string(kSettingsFileName); }

std::string ConnectionIniPath() {
  const std::string folder = os::ProgramFolder();
  std::error_code ec;
  // A folder that cannot be opened gives no entries, leaving the canonical name.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (ascii::IEquals(name, kConnectionFileName)) return folder + name;
  }
  return folder + std::string(kConnectionFileName);
}

}  // namespace platform::settings
