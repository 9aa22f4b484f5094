// Feeds arbitrary bytes to the settings reader and looks up every key the programs use.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "settings/ini_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto file = settings::IniFile::parse(
        std::string_view(reinterpret_cast<const char*>(data), size), "config.ini");
    for (const char* key : {"OrganizationId", "Port", "EndPoint", "AuthToken", "a", "b"}) {
      try {
        file.get("DEFAULT", key);
      } catch (const settings::SettingsError&) {
      }
    }
  } catch (const settings::SettingsError&) {
  }
  return 0;
}
