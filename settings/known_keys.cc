/*
 * Compares each key of the DEFAULT section with the two tables of known keys and turns those found
 * in neither into a bounded list of warning lines.
 */
#include "settings/known_keys.h"

#include <algorithm>
#include <cctype>

#include "settings/settings.h"

namespace settings {
namespace {

// The sizes must be compared first, since std::equal reads as many characters of b as a has. The
// casts keep negative chars out of std::tolower.
bool same_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::vector<std::string> unknown_key_warnings(const IniFile& file) {
  std::vector<std::string> lines;
  std::size_t unnamed = 0;
  for (const std::string& key : file.keys(kSection)) {
    const auto is_key = [&](std::string_view k) { return same_ignoring_case(k, key); };
    const bool known = std::any_of(std::begin(kKnownKeys), std::end(kKnownKeys), is_key) ||
                       std::any_of(std::begin(kLimitKeys), std::end(kLimitKeys), is_key);
    if (known) continue;
    // With 25 unknown keys, 20 get a line and 5 are counted, giving 21 lines.
    if (lines.size() == kNamedUnknownKeys) {
      ++unnamed;
      continue;
    }
    lines.push_back(std::string(kSettingsFile) + ": unknown key '" + key +
                    "' is ignored (misspelled?)");
  }
  if (unnamed > 0) {
    lines.push_back(std::string(kSettingsFile) + ": " + std::to_string(unnamed) +
                    " more unknown keys are ignored");
  }
  return lines;
}

}  // namespace settings
