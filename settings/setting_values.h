// Typed readers of optional settings: a value that is present must be well formed, an absent
// one gives the default.
//
//   bool echo = read_flag(ini, "EchoStatements", true);  // "no" -> false; "maybe" throws
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "settings/ini_file.h"

namespace settings {

// "yes", "true", "on", "1" or "no", "false", "off", "0", in any letter case. Throws
// SettingsError naming the key and the value for anything else.
bool read_flag(const IniFile& file, std::string_view key, bool absent);

// A TCP port, 0 to 65535 (0: any free one); nullopt when absent.
std::optional<std::uint16_t> read_port(const IniFile& file, std::string_view key);

// Seconds, not negative, with an optional fraction.
double read_seconds(const IniFile& file, std::string_view key, double absent);

}  // namespace settings
