// The INI reader (platform/os/ini_file.h) over any file text: every section and
// key read the ways the programs read them, then one value written and read
// back, as the settings tools rewrite a file someone edited by hand.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/os/check.h"
#include "platform/os/ini_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  platform::os::IniFile ini = platform::os::IniFile::FromText(text);
  for (const std::string& section : ini.Sections()) {
    CHECK(ini.SectionExists(section));
    for (const std::string& key : ini.Keys(section)) {
      CHECK(ini.KeyExists(section, key));
      ini.ReadString(section, key);
      ini.ReadInteger(section, key, -1);
      ini.ReadBool(section, key, false);
    }
  }
  const std::string before = ini.ToText();
  CHECK(platform::os::IniFile::FromText(before).Sections() == ini.Sections());

  const std::string section = ini.Sections().empty() ? "config" : ini.Sections().front();
  try {
    ini.WriteString(section, "Chave", "valor novo");
    CHECK(ini.ReadString(section, "Chave") == "valor novo");
    const platform::os::IniFile again = platform::os::IniFile::FromText(ini.ToText());
    CHECK(again.ReadString(section, "Chave") == "valor novo");
    ini.EraseSection(section);
  } catch (const std::invalid_argument&) {
    // A section name read from the file may not be writable (a "]" in it).
  }
  return 0;
}
