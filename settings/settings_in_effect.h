// What --check-config prints: each setting a program runs with, its value in effect and where it
// came from, the settings file or the program's default.
//
//   std::vector<SettingInEffect> rows = {{"Port", "2055"}, {"AuthToken", kHidden}};
//   std::fputs(settings_in_effect_text(ini, "config.ini", rows).c_str(), stdout);
#pragma once

#include <string>
#include <vector>

#include "settings/ini_file.h"

namespace settings {

// Shown in place of a secret (a token, a proxy's password).
inline constexpr const char* kHidden = "********";

struct SettingInEffect {
  std::string key;
  std::string value;
};

// One line per row, "  Key  value  (source)", in columns; the source is `file_name` when the
// file sets the key, "default" when it does not.
std::string settings_in_effect_text(const IniFile& file, const std::string& file_name,
                                    const std::vector<SettingInEffect>& rows);

// "yes" or "no".
inline const char* yes_no(bool value) { return value ? "yes" : "no"; }

// Seconds as the settings file gives them: "60", "0.5".
std::string seconds_text(double seconds);

}  // namespace settings
