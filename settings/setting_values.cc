/*
 * Converts optional text settings into a flag, a port or a number of seconds. Each reader first
 * asks has(): an absent key gives the default or nullopt, while a present one must convert as a
 * whole or a SettingsError is thrown.
 */
#include "settings/setting_values.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>
#include <string>

#include "settings/settings.h"

namespace settings {

bool read_flag(const IniFile& file, std::string_view key, bool absent) {
  if (!file.has(kSection, key)) return absent;
  const std::string value = file.get(kSection, key);
  // Matching uses a lower-cased copy, so the error can show the value as written.
  std::string lower = value;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  constexpr std::array<std::string_view, 4> kYes = {"yes", "true", "on", "1"};
  constexpr std::array<std::string_view, 4> kNo = {"no", "false", "off", "0"};
  if (std::find(kYes.begin(), kYes.end(), lower) != kYes.end()) return true;
  if (std::find(kNo.begin(), kNo.end(), lower) != kNo.end()) return false;
  throw SettingsError("'" + std::string(key) + "' must be yes or no, not '" + value + "'");
}

std::optional<std::uint16_t> read_port(const IniFile& file, std::string_view key) {
  if (!file.has(kSection, key)) return std::nullopt;
  const std::string value = file.get(kSection, key);
  unsigned long port = 0;
  std::size_t used = 0;
  try {
    // `used` receives the count of characters converted: "80x" gives 80 with 2 used of 3, and is
    // refused below.
    port = std::stoul(value, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // stoul accepts a sign and wraps negative numbers, so the range check alone would not do.
  if (used == 0 || used != value.size() || value[0] == '-' || value[0] == '+' || port > 65535) {
    throw SettingsError("'" + std::string(key) + "' must be a port number (0-65535), not '" +
                        value + "'");
  }
  return static_cast<std::uint16_t>(port);
}

double read_seconds(const IniFile& file, std::string_view key, double absent) {
  if (!file.has(kSection, key)) return absent;
  const std::string value = file.get(kSection, key);
  double seconds = -1;
  std::size_t used = 0;
  try {
    seconds = std::stod(value, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // Written as !(seconds >= 0) to refuse NaN too, which stod reads from "nan"; the upper bound
  // refuses infinity.
  if (used == 0 || used != value.size() || !(seconds >= 0) || seconds > 1e6) {
    throw SettingsError("'" + std::string(key) + "' must be a number of seconds, not '" + value +
                        "'");
  }
  return seconds;
}

}  // namespace settings
