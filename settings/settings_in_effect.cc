/*
 * Lays the rows out in two passes, the first measuring the columns and the second writing the
 * lines, and asks the parsed settings file, not the row, where each value came from.
 */
#include "settings/settings_in_effect.h"

#include <algorithm>
#include <cstdio>

#include "settings/settings.h"

namespace settings {

std::string settings_in_effect_text(const IniFile& file, const std::string& file_name,
                                    const std::vector<SettingInEffect>& rows) {
  std::size_t key_width = 0, value_width = 0;
  for (const auto& row : rows) {
    key_width = std::max(key_width, row.key.size());
    value_width = std::max(value_width, row.value.size());
  }
  // A very long value (a list of allowed exporters) does not push every source off the screen.
  value_width = std::min<std::size_t>(value_width, 40);
  std::string text;
  for (const auto& row : rows) {
    const std::string source = file.has(kSection, row.key) ? file_name : "default";
    text += "  " + row.key + std::string(key_width - row.key.size() + 2, ' ') + row.value;
    // With a width of 10, a value of 4 characters gets 10 - 4 + 2 = 8 spaces. One longer than the
    // capped width gets 2, which also keeps the unsigned subtraction from wrapping.
    text +=
        std::string(row.value.size() < value_width ? value_width - row.value.size() + 2 : 2, ' ');
    text += "(" + source + ")\n";
  }
  return text;
}

std::string seconds_text(double seconds) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", seconds);
  return buffer;
}

}  // namespace settings
