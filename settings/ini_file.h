// Reader of INI settings files with the rules our settings authors rely on.
//
//   IniFile ini = IniFile::read("config.ini");   // throws SettingsError on a malformed file
//   std::string port = ini.get("DEFAULT", "Port");  // throws SettingsError naming the key
//
// Section names keep their case; entry names are compared without regard to case. Values are
// expanded ("%(name)s", "%%") only when looked up, so a stray "%" in an unused value does no harm.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace settings {

// Any failure of reading the file or of looking up a value. The text says what and where.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class IniFile {
 public:
  // Reads the file at `path`. A file that is missing or cannot be read counts as empty.
  static IniFile read(const std::string& path);

  // Parses `text` as the content of a file named `file_name` (the name is used in errors).
  static IniFile parse(std::string_view text, const std::string& file_name);

  // The value of `key` in `section`, expanded. Throws SettingsError when the section has no
  // such entry (the error names the key) or when the expansion fails.
  std::string get(const std::string& section, std::string_view key) const;

  // True when `section` has an entry named `key` (in any letter case).
  bool has(const std::string& section, std::string_view key) const;

  // The entry names of `section`, lower-cased, in sorted order; none when there is no such
  // section.
  std::vector<std::string> keys(const std::string& section) const;

 private:
  // Lower-cased entry name -> raw (unexpanded) value.
  using Entries = std::map<std::string, std::string>;

  std::string expand(const Entries& entries, const std::string& section, std::string_view key,
                     const std::string& raw, int depth) const;

  std::map<std::string, Entries> sections_;
  std::string file_name_ = "the settings file";
};

}  // namespace settings
