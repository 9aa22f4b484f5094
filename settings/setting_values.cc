#include "settings/setting_values.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "settings/settings.h"

namespace settings {

bool read_flag(const IniFile& file, std::string_view key, bool absent) {
  if (!file.has(kSection, key)) return absent;
  const std::string value = file.get(kSection, key);
  std::string lower = value;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  constexpr std::array<std::string_view, 4> kYes = {"yes", "true", "on", "1"};
  constexpr std::array<std::string_view, 4> kNo = {"no", "false", "off", "0"};
  if (std::find(kYes.begin(), kYes.end(), lower) != kYes.end()) return true;
  if (std::find(kNo.begin(), kNo.end(), lower) != kNo.end()) return false;
  throw SettingsError("'" + std::string(key) + "' must be yes or no, not '" + value + "'");
}

}  // namespace settings
